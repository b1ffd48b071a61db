// The job modification record: its fields, its registration and its setter.
#include "net/ModifyParms.h"

#include <cstdio>

#include "job/ContextFactory.h"
#include "job/Node.h"
#include "job/ParseConsumableResourceNameCount.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "util/TextHelpers.h"

namespace {

const ContextRegistration<OxModifyParms> kRegisterModify{kTypeModifyParms};

const char* const kNames[] = {
    "UNKNOWN",        "CONSUMABLE_CPUS",  "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",   "JOB_CLASS",
    "ACCOUNT_NO",     "PREEMPTABLE",      "SYSPRIO",           "TL_SIZE",           "TL_SHAPE",
    "TL_CONNECTION",  "TL_PARTITION",     "TL_ROTATE",         "TL_REQUIREMENTS",   "RESOURCES",
    "NODE_RESOURCES", "CLUSTER_OPTION",   "DSTG_RESOURCES",    "TL_PARTITION_TYPE", "TL_USER_LIST",
    "STARTDATE",      "WALL_CLOCK_LIMIT",
};

}  // namespace

const char* modify_keyword_name(int keyword) {
    return keyword >= 1 && keyword <= 21 ? kNames[keyword] : kNames[0];
}

bool modify_keyword_is_text(int keyword) {
    switch (keyword) {
        case MODIFY_JOB_CLASS:
        case MODIFY_ACCOUNT_NO:
        case MODIFY_TL_SHAPE:
        case MODIFY_TL_PARTITION:
        case MODIFY_TL_REQUIREMENTS:
        case MODIFY_RESOURCES:
        case MODIFY_NODE_RESOURCES:
        case MODIFY_CLUSTER_OPTION:
        case MODIFY_DSTG_RESOURCES:
        case MODIFY_TL_USER_LIST:
            return true;
        default:
            return false;
    }
}

const FieldTable& OxModifyParms::field_table() {
    using P = OxModifyParms;
    static const FieldTable table("OxModifyParms", &CmdParms::field_table(),
                                  {
                                      field<&P::types_>(kSpecModifyTypes, "Types"),
                                      field<&P::steps_>(kSpecModifySteps, "Steps"),
                                      field<&P::numbers_>(kSpecModifyNumbers, "Numbers"),
                                      field<&P::text_>(kSpecModifyText, "Text"),
                                  });
    return table;
}

int setOxModifyParms(OxModifyParms& p, int keyword, const int64_t* numbers, int count, const char* text,
                     const char* stepId) {
    if (keyword < 1 || keyword > 21 || !stepId || !*stepId) return -1;
    p.types_.clear();
    p.types_.insert(keyword);
    p.steps_.clear();
    p.steps_.insert(string(stepId));
    p.numbers_.clear();
    for (int i = 0; numbers && i < count; ++i) p.numbers_.insert(numbers[i]);
    p.text_ = text ? string(text) : string();
    return 0;
}

bool step_requests_enforced(Step& step, const std::vector<string>& enforced, string* missing) {
    for (const string& name : enforced)
        if (strcasecmpx(name.c_str(), "deactivate") == 0) return true;
    const bool parallel = step.job_type_ == Step::kJobParallel;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step.nodes().list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* task = node->tasks().list().next(tc)) {
            if (parallel && task->master_) continue;
            for (const string& name : enforced) {
                if (task->getResourceReq(name.c_str(), 0) ||
                    node->resourceReqs().getResourceReq(name.c_str(), 0))
                    continue;
                if (missing) *missing = name;
                return false;
            }
        }
    }
    return true;
}

string modify_user_list(const string& text) {
    string joined;
    const char* q = text.c_str();
    while (*q) {
        while (*q == ' ' || *q == '\t') ++q;
        const char* start = q;
        while (*q && *q != ' ' && *q != '\t') ++q;
        if (q == start) continue;
        if (joined.length() > 0) joined += " ";
        joined += string(start, static_cast<size_t>(q - start));
    }
    return joined;
}

bool parse_modify_resources(const char* text, const char* keyword, const char* program,
                            ModifyResources* out) {
    *out = ModifyResources();
    std::vector<ConsumableResourceEntry> entries;
    string err;
    if (ParseConsumableResourceEntries(text, entries, err) != 0) {
        out->refusal = string::format(
            "%s: 2512-355 The string \"%s\" associated with the \"%s\" keyword does not contain valid "
            "consumable resources information.\n",
            program, text ? text : "", keyword);
        return false;
    }
    for (const ConsumableResourceEntry& e : entries) {
        const char* name = e.name.c_str();
        if (e.nameFlags & ConsumableResourceEntry::kNameInvalid) {
            out->refusal = string::format(
                "%s: The string \"%s\" is not a valid consumable resource name. Ignoring this resource.\n",
                program, name);
            break;
        }
        if (e.nameFlags & ConsumableResourceEntry::kNameRepeated)
            out->notes.push_back(
                string::format("%s: The consumable resource \"%s\" is specified more than once. "
                               "Accepting only the first specification.\n",
                               program, name));
        if (e.valueFlags & ConsumableResourceEntry::kValueCut) {
            out->notes.push_back(
                string::format("%s: The value associated with consumable resource \"%s\" is greater "
                               "than INT64_MAX. It is set to: %lld.\n",
                               program, name, static_cast<long long>(e.amount)));
        } else if (e.valueFlags & ConsumableResourceEntry::kValueInvalid) {
            out->refusal = string::format(
                "%s: The value associated with consumable resource \"%s\" is not valid.\n", program, name);
            break;
        }
        if (!(e.nameFlags & ConsumableResourceEntry::kNameRepeated)) out->list.push_back({e.name, e.amount});
    }
    if (out->refusal.empty()) return true;
    out->list.clear();
    return false;
}

namespace {

int64_t extended(int64_t limit, int64_t seconds) {
    constexpr int64_t kMax = 2147483647;
    if (limit == -1 || limit > kMax) return limit;
    const int64_t sum = limit + seconds;
    return sum > kMax ? kMax : sum;
}

void set_task_resource(Step& step, const char* name, int64_t amount) {
    const bool parallel = step.job_type_ == Step::kJobParallel;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step.nodes().list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* task = node->tasks().list().next(tc)) {
            if (OxResourceReq* r = task->getResourceReq(name, 0))
                r->amount_ = amount;
            else if (!(parallel && task->master_))
                task->resourceReqs().add(name, amount);
        }
    }
}

void set_statement(Step& step, const string& text, bool nodes) {
    ModifyResources parsed;
    if (!parse_modify_resources(text.c_str(), "", "", &parsed)) return;
    const std::vector<ConsumableResourceCount>& list = parsed.list;
    const bool parallel = step.job_type_ == Step::kJobParallel;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step.nodes().list().next(nc)) {
        if (nodes) {
            node->resourceReqs().clearList();
            for (const ConsumableResourceCount& r : list) node->resourceReqs().add(r.name.c_str(), r.amount);
            continue;
        }
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* task = node->tasks().list().next(tc)) {
            if (parallel && task->master_) continue;
            task->resourceReqs().clearList();
            for (const ConsumableResourceCount& r : list) task->resourceReqs().add(r.name.c_str(), r.amount);
        }
    }
}

}  // namespace

bool apply_modify_to_step(Step& step, const OxModifyParms& p) {
    StepVars* v = step.stepVars();
    if (!v) return false;
    const int keyword = p.keyword();
    const int bits0 = p.types_.size() > 0 ? p.types_[0] : 0;
    const int bits1 = p.types_.size() > 1 ? p.types_[1] : 0;
    const int64_t n = p.number();
    OxLimit& limit = v->wall_clock_limit_;
    OxLimit& orig = v->requested_wall_clock_limit_;
    switch (keyword) {
        case MODIFY_CONSUMABLE_CPUS:
            set_task_resource(step, "ConsumableCpus", n);
            break;
        case MODIFY_CONSUMABLE_MEMORY:
            set_task_resource(step, "ConsumableMemory", n);
            break;
        case MODIFY_WCLIMIT_ADD_MIN:
            if (bits0 & kModifyHardChanged) {
                limit.hard_ = extended(limit.hard_, n * 60);
                orig.hard_ = extended(orig.hard_, n * 60);
            }
            if (bits0 & kModifySoftChanged) {
                limit.soft_ = extended(limit.soft_, n * 60);
                orig.soft_ = extended(orig.soft_, n * 60);
            }
            break;
        case MODIFY_WALL_CLOCK_LIMIT: {
            const int64_t hard = p.number(0), soft = p.number(1);
            if ((bits0 & kModifyHardChanged) && limit.hard_ != -1) {
                orig.hard_ = extended(orig.hard_, hard - limit.hard_);
                limit.hard_ = hard;
            }
            if (((bits0 | bits1) & kModifySoftChanged) && limit.soft_ != -1) {
                orig.soft_ = extended(orig.soft_, soft - limit.soft_);
                limit.soft_ = soft;
            }
            break;
        }
        case MODIFY_JOB_CLASS:
            v->class_name_ = p.text_;
            break;
        case MODIFY_ACCOUNT_NO:
            v->account_ = p.text_;
            break;
        case MODIFY_PREEMPTABLE:
            if (n == 0 || n == 1) v->preemptable_ = static_cast<int>(n);
            break;
        case MODIFY_SYSPRIO:
            step.sysprio_ = static_cast<int>(n);
            step.flags_ |= Step::kFlagSysprioFixed;
            break;
        case MODIFY_TL_SIZE:
            if (!v->tl_partition_.empty()) {
                v->tl_connection_ = 0;
                v->flags_ |= StepVars::kTlRotate;
                step.noTlRequirements();
            }
            v->tl_size_ = static_cast<int>(n);
            step.noTlShape();
            step.noTlPartition();
            break;
        case MODIFY_TL_SHAPE: {
            int x = 0, y = 0, z = 0;
            char extra = 0;
            if (std::sscanf(p.text_.c_str(), "%dx%dx%d%c", &x, &y, &z, &extra) != 3) break;
            if (!v->tl_partition_.empty()) {
                v->tl_connection_ = 0;
                v->flags_ |= StepVars::kTlRotate;
                step.noTlRequirements();
            }
            v->tl_shape_x_ = x;
            v->tl_shape_y_ = y;
            v->tl_shape_z_ = z;
            v->tl_size_ = 0;
            step.noTlPartition();
            break;
        }
        case MODIFY_TL_CONNECTION:
            v->tl_connection_ = static_cast<int>(n);
            break;
        case MODIFY_TL_PARTITION:
            v->tl_partition_ = p.text_;
            v->tl_size_ = 0;
            step.noTlShape();
            v->tl_connection_ = 0;
            v->flags_ |= StepVars::kTlRotate;
            step.noTlRequirements();
            break;
        case MODIFY_TL_ROTATE:
            if (n)
                v->flags_ |= StepVars::kTlRotate;
            else
                v->flags_ &= ~StepVars::kTlRotate;
            break;
        case MODIFY_TL_REQUIREMENTS:
            v->tl_requirements_ = p.text_;
            break;
        case MODIFY_TL_PARTITION_TYPE:
            v->tl_partition_type_ = static_cast<int>(n);
            break;
        case MODIFY_TL_USER_LIST:
            v->tl_user_list_ = modify_user_list(p.text_);
            break;
        case MODIFY_RESOURCES:
        case MODIFY_DSTG_RESOURCES:
            set_statement(step, p.text_, false);
            break;
        case MODIFY_NODE_RESOURCES:
            set_statement(step, p.text_, true);
            break;
        case MODIFY_CLUSTER_OPTION:
            v->cluster_option_ = p.text_;
            if (strcasecmpx(p.text_.c_str(), "scale_across") == 0)
                v->flags_ |= StepVars::kScaleAcross;
            else
                v->flags_ &= ~StepVars::kScaleAcross;
            break;
        case MODIFY_STARTDATE:
            v->start_date_ = n;
            break;
        default:
            return false;
    }
    return true;
}
