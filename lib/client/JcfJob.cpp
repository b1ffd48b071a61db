// From the steps of a job command file to a Job: each keyword to its field.
#include "client/JcfJob.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <set>

#include "config/ConfigParse.h"
#include "job/Expr.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "util/TextHelpers.h"

namespace {

// The step flag of a bulk-transfer step (the job dump names it).
constexpr int kStepFlagBulkXfer = 0x1000;

// What the choices of a keyword give its field, in the order of the choices.
constexpr int kJobTypes[] = {Step::kJobSerial, Step::kJobParallel, Step::kJobTorusline};
constexpr int kCheckpoints[] = {3, 2, 5};  // yes, no, interval
const char* const kSmtChoices[] = {"no", "yes", "as_is"};

struct Errors {
    const JobCommandFile& jcf;
    std::vector<string>* out;
    std::set<std::string> seen;  // an inherited keyword would report its fault once per step

    void add(int line, const string& what) {
        string text = string::format("%s:%d: %s", jcf.name.c_str(), line, what.c_str());
        if (seen.insert(std::string(text.view())).second) out->push_back(text);
    }
};

std::vector<std::string_view> split_on(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(
            trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool valid_env_name(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// "COPY_ALL; A=1; B=2": the submitter's environment for COPY_ALL, then the assignments (a later one of a
// name replaces an earlier one).
bool fill_environment(std::string_view text, char** environ, Vector<string>* out, string* why) {
    std::vector<string> entries;
    auto put = [&entries](std::string_view entry) {
        std::string_view name = entry.substr(0, entry.find('='));
        for (string& e : entries) {
            if (e.view().substr(0, e.view().find('=')) == name) {
                e = string(entry);
                return;
            }
        }
        entries.push_back(string(entry));
    };
    for (std::string_view item : split_on(text, ';')) {
        if (item.empty()) continue;
        if (equals_nocase(item, "COPY_ALL")) {
            for (char** e = environ; e && *e; ++e) {
                if (std::strchr(*e, '=')) put(*e);
            }
            continue;
        }
        size_t eq = item.find('=');
        if (eq == std::string_view::npos || !valid_env_name(trim(item.substr(0, eq)))) {
            *why = string::format("expected COPY_ALL or NAME=value, found \"%s\"", excerpt(item).c_str());
            return false;
        }
        put(string(trim(item.substr(0, eq))) + "=" + string(trim(item.substr(eq + 1))));
    }
    Vector<string> v(static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) v[static_cast<int>(i)] = entries[i];
    *out = v;
    return true;
}

// "protocol,adapter_or_network,sharing,mode[,comm_level][,instances=n]".
bool check_network(std::string_view text, string* why) {
    std::vector<std::string_view> f = split_on(text, ',');
    bool ok = f.size() >= 4 && f.size() <= 6 && !f[0].empty() && !f[1].empty() &&
              (equals_nocase(f[2], "shared") || equals_nocase(f[2], "not_shared")) &&
              (equals_nocase(f[3], "IP") || equals_nocase(f[3], "US"));
    bool level_seen = false, instances_seen = false;
    for (size_t i = 4; ok && i < f.size(); ++i) {
        std::string_view item = f[i];
        if (item.size() > 10 && equals_nocase(item.substr(0, 10), "instances=") && !instances_seen) {
            std::string_view n = trim(item.substr(10));
            ok = (all_digits(n) && n.size() <= 9 && std::atoi(string(n).c_str()) >= 1) ||
                 equals_nocase(n, "max");
            instances_seen = true;
        } else if (!level_seen && !instances_seen &&
                   (equals_nocase(item, "LOW") || equals_nocase(item, "AVERAGE") ||
                    equals_nocase(item, "HIGH"))) {
            level_seen = true;
        } else {
            ok = false;
        }
    }
    if (!ok) *why = "expected protocol,adapter_or_network,sharing,mode[,comm_level][,instances=n]";
    return ok;
}

// "{(0,1) (2,3)}": groups of task ids, every id from 0 to n-1 once. Answers the number of groups.
int check_task_geometry(std::string_view text, int* tasks, string* why) {
    std::string_view t = trim(text);
    *why = "expected {(id,id,...) (id,...) ...} naming every task 0 to n-1 once";
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return -1;
    t = trim(t.substr(1, t.size() - 2));
    std::set<long> ids;
    int groups = 0;
    while (!t.empty()) {
        if (t.front() != '(') return -1;
        size_t close = t.find(')');
        if (close == std::string_view::npos) return -1;
        for (std::string_view id : split_on(t.substr(1, close - 1), ',')) {
            if (!all_digits(id) || id.size() > 9 || !ids.insert(std::atol(string(id).c_str())).second)
                return -1;
        }
        ++groups;
        t = trim(t.substr(close + 1));
    }
    if (groups == 0 || *ids.rbegin() != static_cast<long>(ids.size()) - 1) return -1;
    *tasks = static_cast<int>(ids.size());
    why->clear();
    return groups;
}

bool check_expression(const char* name, const string& text, string* why) {
    string statement = string(name) + " = " + text;
    EXPR* e = scan(statement.c_str(), why);
    if (!e) return false;
    free_expr(e);
    return true;
}

const char* const kMcmOptions[] = {"mcm_accumulate", "mcm_distribute", "mcm_mem_none", "mcm_mem_pref",
                                   "mcm_mem_req",    "mcm_sni_none",   "mcm_sni_pref", "mcm_sni_req"};

bool fill_mcm_affinity(std::string_view text, Vector<int>* out, string* why) {
    std::vector<int> codes;
    for (const string& word : split_list(text)) {
        int code = -1;
        for (int i = 0; i < static_cast<int>(std::size(kMcmOptions)); ++i) {
            if (equals_nocase(word.view(), kMcmOptions[i])) code = i;
        }
        if (code < 0) {
            *why = string::format("unknown option \"%s\"", excerpt(word.view()).c_str());
            return false;
        }
        codes.push_back(code);
    }
    Vector<int> v(static_cast<int>(codes.size()));
    for (size_t i = 0; i < codes.size(); ++i) v[static_cast<int>(i)] = codes[i];
    *out = v;
    return true;
}

void set_limit(OxLimit& limit, const JcfKeyword& k) {
    limit.hard_ = k.parsed.num;
    limit.soft_ = k.parsed.num2;
}

// What one keyword does to its step. step_name, executable, arguments and job_name are placed by the
// caller; a keyword with nothing to check or store here answers true.
bool apply(const JcfKeyword& k, const JcfJobOptions& opt, Step* step, StepVars* v, Node* node, Task* task,
           string* why) {
    const std::string_view n = k.name.view();
    const int64_t num = k.parsed.num;
    const string& text = k.value;
    if (n == "environment") return fill_environment(text.view(), opt.environ, &v->environment_, why);
    if (n == "input")
        v->input_file_ = text;
    else if (n == "output")
        v->output_file_ = text;
    else if (n == "error")
        v->error_file_ = text;
    else if (n == "initialdir")
        v->initial_dir_ = text;
    else if (n == "shell")
        v->shell_ = text;
    else if (n == "class")
        v->class_name_ = text;
    else if (n == "group")
        v->group_name_ = text;
    else if (n == "account_no")
        v->account_ = text;
    else if (n == "comment")
        v->comment_ = text;
    else if (n == "notification")
        v->notification_ = static_cast<int>(num);  // always error start never complete
    else if (n == "notify_user")
        v->notify_user_ = text;
    else if (n == "hold") {
        static const int kHolds[] = {Step::kFlagUserHold, Step::kFlagSystemHold,
                                     Step::kFlagUserHold | Step::kFlagSystemHold};
        step->flags_ |= kHolds[num];
    } else if (n == "user_priority")
        v->user_priority_ = static_cast<int>(num);
    else if (n == "startdate") {
        if (!jcf_date_to_time(text.view(), opt.now, &v->start_date_)) {
            *why = "expected a date [mm/dd[/[cc]yy] ]HH:MM[:SS] or yyyy-mm-dd HH:MM";
            return false;
        }
    } else if (n == "job_type")
        step->job_type_ = kJobTypes[num];
    else if (n == "node") {
        node->min_instances_ = static_cast<int>(k.parsed.num);
        node->max_instances_ = static_cast<int>(k.parsed.num2);
    } else if (n == "tasks_per_node") {
        v->tasks_per_node_ = static_cast<int>(num);
        task->instances_ = static_cast<int>(num);
    } else if (n == "total_tasks")
        v->total_tasks_ = static_cast<int>(num);
    else if (n == "node_usage")
        v->node_usage_ = num == 0 ? 0 : static_cast<int>(num) + 2;  // shared 0, not 3, slice 4
    else if (n == "blocking")
        v->blocking_ = num < 0 ? 1 : static_cast<int>(num);
    else if (n == "task_geometry") {
        int tasks = 0;
        if (check_task_geometry(text.view(), &tasks, why) < 0) return false;
        step->task_geometry_ = text;
    } else if (n == "requirements") {
        if (!check_expression("REQUIREMENTS", text, why)) return false;
        node->requirements_ = text;
    } else if (n == "preferences") {
        if (!check_expression("PREFERENCES", text, why)) return false;
        node->preferences_ = text;
    } else if (n == "dependency") {
        if (!check_expression("DEPENDENCY", text, why)) return false;
        step->dependency_ = text;
        step->flags_ |= Step::kFlagHasDependency;
    } else if (n == "resources") {
        if (task->resourceReqs().setFromStatement(text.c_str(), *why) != 0) return false;
    } else if (n == "node_resources") {
        if (node->resourceReqs().setFromStatement(text.c_str(), *why) != 0) return false;
    } else if (n == "dstg_resources") {
        ResourceReqList check;
        if (check.setFromStatement(text.c_str(), *why) != 0) return false;
        v->dstg_resources_ = text;
    } else if (n == "image_size")
        v->image_size_ = (num + 1023) / 1024;
    else if (n == "wall_clock_limit") {
        set_limit(v->wall_clock_limit_, k);
        set_limit(v->requested_wall_clock_limit_, k);
    } else if (n == "job_cpu_limit")
        set_limit(v->job_cpu_limit_, k);
    else if (n == "cpu_limit")
        set_limit(v->cpu_limit_, k);
    else if (n == "ckpt_time_limit")
        set_limit(v->ckpt_time_limit_, k);
    else if (n == "data_limit")
        set_limit(v->data_limit_, k);
    else if (n == "core_limit")
        set_limit(v->core_limit_, k);
    else if (n == "file_limit")
        set_limit(v->file_limit_, k);
    else if (n == "stack_limit")
        set_limit(v->stack_limit_, k);
    else if (n == "rss_limit")
        set_limit(v->rss_limit_, k);
    else if (n == "as_limit")
        set_limit(v->as_limit_, k);
    else if (n == "memlock_limit")
        set_limit(v->memlock_limit_, k);
    else if (n == "nproc_limit")
        set_limit(v->nproc_limit_, k);
    else if (n == "locks_limit")
        set_limit(v->locks_limit_, k);
    else if (n == "nofile_limit")
        set_limit(v->nofile_limit_, k);
    else if (n == "checkpoint")
        v->checkpoint_ = kCheckpoints[num];
    else if (n == "ckpt_dir")
        v->ckpt_dir_ = text;
    else if (n == "ckpt_file")
        v->ckpt_file_ = text;
    else if (n == "restart")
        v->restart_ = num == 0 ? 1 : 0;  // yes, no
    else if (n == "restart_from_ckpt")
        v->restart_from_ckpt_ = static_cast<int>(num);
    else if (n == "restart_on_same_nodes")
        v->restart_same_nodes_ = static_cast<int>(num);
    else if (n == "network") {
        if (!check_network(text.view(), why)) return false;
        v->network_ = text;
    } else if (n == "coschedule") {
        if (num) v->flags_ |= StepVars::kCoschedule;
    } else if (n == "reservation_id")
        v->reservation_id_ = text;
    else if (n == "preemptable")
        v->preemptable_ = static_cast<int>(num);
    else if (n == "cluster_option") {
        v->cluster_option_ = to_lower_copy(text.view());
        if (num == 1) v->flags_ |= StepVars::kScaleAcross;
    } else if (n == "large_page")
        v->large_page_ = static_cast<int>(num) + 1;  // Y 1, M 2, N 3
    else if (n == "smt") {
        int code = -1;
        for (int i = 0; i < static_cast<int>(std::size(kSmtChoices)); ++i) {
            if (equals_nocase(text.view(), kSmtChoices[i])) code = i;
        }
        if (code < 0) {
            *why = "expected yes, no or as_is";
            return false;
        }
        v->smt_ = code;
    } else if (n == "rset")
        v->rset_name_ = text;
    else if (n == "mcm_affinity_options")
        return fill_mcm_affinity(text.view(), &v->mcm_affinity_, why);
    else if (n == "task_affinity")
        v->task_affinity_ = text;
    else if (n == "cpus_per_core")
        v->cpus_per_core_ = static_cast<int>(num);
    else if (n == "parallel_threads")
        v->parallel_threads_ = static_cast<int>(num);
    else if (n == "bulkxfer")
        v->bulk_xfer_ = static_cast<int>(num);
    else if (n == "tl_size")
        v->tl_size_ = static_cast<int>(num);
    else if (n == "tl_shape") {
        std::vector<std::string_view> f = split_on(text.view(), 'x');
        v->tl_shape_x_ = std::atoi(string(f[0]).c_str());
        v->tl_shape_y_ = std::atoi(string(f[1]).c_str());
        v->tl_shape_z_ = std::atoi(string(f[2]).c_str());
    } else if (n == "tl_connection")
        v->tl_connection_ = static_cast<int>(num);  // torus, mesh, prefer_torus
    else if (n == "tl_partition")
        v->tl_partition_ = text;
    else if (n == "tl_rotate") {
        if (num == 0)
            v->flags_ |= StepVars::kTlRotate;
        else
            v->flags_ &= ~StepVars::kTlRotate;
    } else if (n == "tl_requirements") {
        if (!check_expression("TL_REQUIREMENTS", text, why)) return false;
        v->tl_requirements_ = text;
    } else if (n == "tl_partition_type")
        v->tl_partition_type_ = static_cast<int>(num);
    else if (n == "tl_user_list")
        v->tl_user_list_ = text;
    // Stand-in: machine_order is checked by the parser; the step record has no field for it until the
    // scheduler that orders machines by it is built.
    return true;
}

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool jcf_date_to_time(std::string_view raw, int64_t now, int64_t* out) {
    if (!is_jcf_date(raw)) return false;
    std::string_view text = trim(raw);
    time_t t_now = static_cast<time_t>(now);
    struct tm today {};
    localtime_r(&t_now, &today);
    struct tm when = today;
    when.tm_sec = 0;
    std::string_view clock = text;
    size_t blank = text.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        std::string_view day = text.substr(0, blank);
        clock = trim(text.substr(blank));
        std::vector<std::string_view> f = split_on(day, day.find('-') != std::string_view::npos ? '-' : '/');
        int year = today.tm_year + 1900, month = 0, mday = 0;
        if (day.find('-') != std::string_view::npos) {
            year = std::atoi(string(f[0]).c_str());
            month = std::atoi(string(f[1]).c_str());
            mday = std::atoi(string(f[2]).c_str());
        } else {
            month = std::atoi(string(f[0]).c_str());
            mday = std::atoi(string(f[1]).c_str());
            if (f.size() == 3) {
                year = std::atoi(string(f[2]).c_str());
                if (f[2].size() == 2) year += year < 70 ? 2000 : 1900;
            }
        }
        if (year < 1970 || mday > days_in_month(year, month)) return false;
        when.tm_year = year - 1900;
        when.tm_mon = month - 1;
        when.tm_mday = mday;
    }
    std::vector<std::string_view> hms = split_on(clock, ':');
    when.tm_hour = std::atoi(string(hms[0]).c_str());
    when.tm_min = std::atoi(string(hms[1]).c_str());
    when.tm_sec = hms.size() > 2 ? std::atoi(string(hms[2]).c_str()) : 0;
    when.tm_isdst = -1;
    time_t t = mktime(&when);
    if (t == static_cast<time_t>(-1)) return false;
    *out = static_cast<int64_t>(t);
    return true;
}

bool jcf_to_job(const JobCommandFile& jcf, const JcfJobOptions& options, Job* job,
                std::vector<string>* errors) {
    Errors err{jcf, errors, {}};
    const size_t before = errors->size();
    job->submit_host_ = options.submitHost;
    for (const string& line : jcf.directives) job->jcf_lines_.insert(line);
    std::set<std::string> names;
    int number = 0;
    for (const JcfStep& js : jcf.steps) {
        if (job->name_.empty()) {
            if (const JcfKeyword* k = js.find("job_name")) job->name_ = k->value;
        }
        Step* step = Step::allocate();
        step->number_ = number;
        const JcfKeyword* name = js.find("step_name");
        step->name_ = name && !name->value.empty() ? name->value : string(number);
        if (!names.insert(std::string(step->name_.view())).second)
            err.add(name ? name->line : js.first_line,
                    string::format("a second step named \"%s\"", excerpt(step->name_.view()).c_str()));

        StepVars* v = step->stepVars();
        v->shell_ = js.shell;
        v->runs_command_file_ = js.runs_script ? 1 : 0;
        v->umask_ = options.umask;
        v->initial_dir_ = options.submitDir;
        v->input_file_ = "/dev/null";
        v->output_file_ = "/dev/null";
        v->error_file_ = "/dev/null";

        Node* node = new Node();
        node->number_ = 0;
        step->nodes().insert_last(node);
        Task* task = new Task();
        task->number_ = 0;
        node->tasks().insert_last(task);
        TaskVars* tv = task->taskVars();
        tv->executable_ = js.executable;
        if (const JcfKeyword* a = js.find("arguments")) tv->arguments_ = a->value;

        for (const JcfKeyword& k : js.keywords) {
            string why;
            if (!apply(k, options, step, v, node, task, &why))
                err.add(k.line, string::format("%s = %s: %s", k.name.c_str(), excerpt(k.value.view()).c_str(),
                                               why.c_str()));
        }
        if (const JcfKeyword* k = js.find("bulkxfer"); k && k->parsed.num) step->flags_ |= kStepFlagBulkXfer;
        job->stepList().addStep(step);
        ++number;
    }
    return errors->size() == before;
}

// ---- a submitted record, held to what a job command file can say ----

namespace {

// The faults of one record, each "Step n: ...".
class RecordFaults {
public:
    explicit RecordFaults(std::vector<string>* out) : out_(out) {}
    void step(int n) { step_ = n; }
    void add(const string& what) { out_->push_back(string::format("Step %d: %s.", step_, what.c_str())); }
    void check(const char* keyword, bool ok, const string& why) {
        if (!ok) add(string::format("%s: %s", keyword, why.c_str()));
    }
    void range(const char* keyword, int64_t v, int64_t lo, int64_t hi) {
        if (v < lo || v > hi)
            add(string::format("%s = %lld is out of range (%lld to %lld)", keyword, static_cast<long long>(v),
                               static_cast<long long>(lo), static_cast<long long>(hi)));
    }
    // A number keyword within the bounds of the command file's table.
    void number(const char* keyword, int64_t v) {
        int64_t lo = 0, hi = 0;
        if (jcf_number_bounds(keyword, &lo, &hi)) range(keyword, v, lo, hi);
    }
    // The same, or 0: the field's default when the keyword is not given.
    void numberOrUnset(const char* keyword, int64_t v) {
        if (v != 0) number(keyword, v);
    }
    // A field that only the choices of its keyword (or the default) set.
    void oneOf(const char* keyword, int64_t v, std::initializer_list<int64_t> values) {
        for (int64_t ok : values)
            if (v == ok) return;
        string list;
        for (int64_t ok : values)
            list += string::format("%s%lld", list.empty() ? "" : ", ", static_cast<long long>(ok));
        add(string::format("%s = %lld is not one of %s", keyword, static_cast<long long>(v), list.c_str()));
    }
    void expression(const char* keyword, const char* name, const string& text) {
        string why;
        if (!text.empty()) check(keyword, check_expression(name, text, &why), why);
    }

private:
    std::vector<string>* out_;
    int step_ = 0;
};

// Hard and soft as parse_limit leaves them: -1 (unlimited) or a value, a soft value never above the hard one.
void copy_limit(OxLimit& from, OxLimit* to, RecordFaults& bad) {
    const char* keyword = from.keyword().c_str();
    const int64_t hard = from.hard_, soft = from.soft_;
    if (hard < -1 || soft < -1)
        bad.add(string::format("%s = %lld,%lld: a limit is unlimited (-1) or a value", keyword,
                               static_cast<long long>(hard), static_cast<long long>(soft)));
    else if (hard != -1 && (soft == -1 || soft > hard))
        bad.add(string::format("%s = %lld,%lld: the soft limit is above the hard limit", keyword,
                               static_cast<long long>(hard), static_cast<long long>(soft)));
    to->hard_ = hard;
    to->soft_ = soft;
}

// The requirements of a task or node through the statement parser that the command file's went through.
void copy_resources(ResourceReqList& from, ResourceReqList* to, const char* keyword, RecordFaults& bad) {
    string statement;
    ResourceReqList::cursor_t cur = nullptr;
    while (OxResourceReq* r = from.list().next(cur))
        statement += string::format("%s%s(%lld b)", statement.empty() ? "" : " ", r->name().c_str(),
                                    static_cast<long long>(r->amount()));
    string why;
    bad.check(keyword, to->setFromStatement(statement.c_str(), why) == 0, why);
}

void copy_vars(StepVars& f, StepVars* v, RecordFaults& bad) {
    for (string StepVars::*text :
         {&StepVars::class_name_, &StepVars::group_name_, &StepVars::account_, &StepVars::comment_,
          &StepVars::input_file_, &StepVars::output_file_, &StepVars::error_file_, &StepVars::initial_dir_,
          &StepVars::shell_, &StepVars::notify_user_, &StepVars::ckpt_dir_, &StepVars::ckpt_file_,
          &StepVars::reservation_id_, &StepVars::tl_partition_, &StepVars::tl_user_list_,
          &StepVars::rset_name_, &StepVars::task_affinity_})
        v->*text = f.*text;

    for (const string& entry : f.environment_) {
        const size_t eq = entry.view().find('=');
        if (eq == 0 || eq == std::string_view::npos)
            bad.add(string::format("environment: \"%s\" is not NAME=value", entry.c_str()));
    }
    v->environment_ = f.environment_;
    string why;
    if (!f.network_.empty()) bad.check("network", check_network(f.network_.view(), &why), why);
    v->network_ = f.network_;
    bad.expression("tl_requirements", "TL_REQUIREMENTS", f.tl_requirements_);
    v->tl_requirements_ = f.tl_requirements_;
    if (!f.dstg_resources_.empty()) {
        ResourceReqList check;
        bad.check("dstg_resources", check.setFromStatement(f.dstg_resources_.c_str(), why) == 0, why);
    }
    v->dstg_resources_ = f.dstg_resources_;
    if (!f.cluster_option_.empty() && f.cluster_option_ != "none" && f.cluster_option_ != "scale_across")
        bad.add(string::format("cluster_option = %s is not none or scale_across", f.cluster_option_.c_str()));
    v->cluster_option_ = f.cluster_option_;
    // The bits a keyword sets; scale-across goes with its cluster option.
    v->flags_ = (f.flags_ & (StepVars::kTlRotate | StepVars::kCoschedule)) |
                (f.cluster_option_ == "scale_across" ? StepVars::kScaleAcross : 0);

    bad.range("notification", f.notification_, 0, 4);
    v->notification_ = f.notification_;
    bad.number("user_priority", f.user_priority_);
    v->user_priority_ = f.user_priority_;
    bad.oneOf("checkpoint", f.checkpoint_, {kCheckpoints[0], kCheckpoints[1], kCheckpoints[2]});
    v->checkpoint_ = f.checkpoint_;
    bad.range("large_page", f.large_page_, 1, 3);
    v->large_page_ = f.large_page_;
    bad.oneOf("node_usage", f.node_usage_, {0, 2, 3, 4});
    v->node_usage_ = f.node_usage_;
    bad.range("restart", f.restart_, 0, 1);
    v->restart_ = f.restart_;
    bad.range("restart_from_ckpt", f.restart_from_ckpt_, 0, 1);
    v->restart_from_ckpt_ = f.restart_from_ckpt_;
    bad.range("restart_on_same_nodes", f.restart_same_nodes_, 0, 1);
    v->restart_same_nodes_ = f.restart_same_nodes_;
    bad.range("blocking", f.blocking_, 0, kI32Max);
    v->blocking_ = f.blocking_;
    bad.range("preemptable", f.preemptable_, 0, 1);
    v->preemptable_ = f.preemptable_;
    bad.range("smt", f.smt_, 0, static_cast<int64_t>(std::size(kSmtChoices)) - 1);
    v->smt_ = f.smt_;
    bad.numberOrUnset("cpus_per_core", f.cpus_per_core_);
    v->cpus_per_core_ = f.cpus_per_core_;
    bad.numberOrUnset("parallel_threads", f.parallel_threads_);
    v->parallel_threads_ = f.parallel_threads_;
    bad.range("bulkxfer", f.bulk_xfer_, 0, 1);
    v->bulk_xfer_ = f.bulk_xfer_;
    bad.range("startdate", f.start_date_, 0, kI64Max);
    v->start_date_ = f.start_date_;
    if (f.image_size_ != -1) bad.range("image_size", f.image_size_, 0, kI64Max / 1024 + 1);
    v->image_size_ = f.image_size_;
    bad.numberOrUnset("total_tasks", f.total_tasks_);
    v->total_tasks_ = f.total_tasks_;
    bad.numberOrUnset("tasks_per_node", f.tasks_per_node_);
    v->tasks_per_node_ = f.tasks_per_node_;
    for (int code : f.mcm_affinity_)
        bad.range("mcm_affinity_options", code, 0, static_cast<int64_t>(std::size(kMcmOptions)) - 1);
    v->mcm_affinity_ = f.mcm_affinity_;
    bad.range("runs_command_file", f.runs_command_file_, 0, 1);
    v->runs_command_file_ = f.runs_command_file_;
    // No keyword gives it: the submitting process's own, which its tasks create their files with.
    bad.range("umask", f.umask_, 0, 0777);
    v->umask_ = f.umask_;
    if (f.tl_shape_x_ || f.tl_shape_y_ || f.tl_shape_z_)
        for (int d : {f.tl_shape_x_, f.tl_shape_y_, f.tl_shape_z_}) bad.range("tl_shape", d, 1, kI32Max);
    v->tl_shape_x_ = f.tl_shape_x_;
    v->tl_shape_y_ = f.tl_shape_y_;
    v->tl_shape_z_ = f.tl_shape_z_;
    bad.numberOrUnset("tl_size", f.tl_size_);
    v->tl_size_ = f.tl_size_;
    bad.range("tl_connection", f.tl_connection_, 0, 2);
    v->tl_connection_ = f.tl_connection_;
    bad.range("tl_partition_type", f.tl_partition_type_, 0, 4);
    v->tl_partition_type_ = f.tl_partition_type_;

    // The limits in StepVars::limit order; the wall clock as asked for is the wall clock's keyword.
    for (int i = 0; i + 1 < StepVars::kLimitCount; ++i) copy_limit(f.limit(i), &v->limit(i), bad);
    v->requested_wall_clock_limit_.hard_ = v->wall_clock_limit_.hard_;
    v->requested_wall_clock_limit_.soft_ = v->wall_clock_limit_.soft_;
}

void copy_node(Node& f, Node* node, RecordFaults& bad) {
    if (f.min_instances_ < 1 || f.max_instances_ < f.min_instances_)
        bad.add(string::format("node = %d,%d: expected min[,max] with 1 <= min <= max", f.min_instances_,
                               f.max_instances_));
    node->min_instances_ = f.min_instances_;
    node->max_instances_ = f.max_instances_;
    bad.expression("requirements", "REQUIREMENTS", f.requirements_);
    node->requirements_ = f.requirements_;
    bad.expression("preferences", "PREFERENCES", f.preferences_);
    node->preferences_ = f.preferences_;
    copy_resources(f.resourceReqs(), &node->resourceReqs(), "node_resources", bad);
    if (f.tasks().count() > 1)
        bad.add(string::format("%d tasks in a node: a job command file gives one", f.tasks().count()));
    ContextList<Task>::cursor_t cur = nullptr;
    Task* from = f.tasks().list().next(cur);
    if (!from) return;
    Task* task = new Task();
    task->number_ = 0;
    node->tasks().insert_last(task);
    bad.range("tasks_per_node", from->instances_, 1, kI32Max);
    task->instances_ = from->instances_;
    if (TaskVars* tv = from->taskVars()) {
        task->taskVars()->executable_ = tv->executable_;
        task->taskVars()->arguments_ = tv->arguments_;
    }
    copy_resources(from->resourceReqs(), &task->resourceReqs(), "resources", bad);
}

void copy_step(Step& f, Step* step, RecordFaults& bad) {
    // Of the flag word only the holds; the dependency and bulk-transfer bits follow their fields.
    step->flags_ = f.flags_ & (Step::kFlagUserHold | Step::kFlagSystemHold);
    bad.oneOf("job_type", f.job_type_, {kJobTypes[0], kJobTypes[1], kJobTypes[2]});
    step->job_type_ = f.job_type_;
    if (!f.task_geometry_.empty()) {
        int tasks = 0;
        string why;
        bad.check("task_geometry", check_task_geometry(f.task_geometry_.view(), &tasks, &why) >= 0, why);
    }
    step->task_geometry_ = f.task_geometry_;
    // The dependency is the schedd's to check against the job's steps (check_dependency).
    step->dependency_ = f.dependency_;
    if (!step->dependency_.empty()) step->flags_ |= Step::kFlagHasDependency;
    if (StepVars* from = f.stepVars()) copy_vars(*from, step->stepVars(), bad);
    if (step->stepVars()->bulk_xfer_) step->flags_ |= kStepFlagBulkXfer;
    if (f.nodes().count() > 1)
        bad.add(string::format("%d nodes: a job command file gives a step one", f.nodes().count()));
    ContextList<Node>::cursor_t cur = nullptr;
    if (Node* from = f.nodes().list().next(cur)) {
        Node* node = new Node();
        node->number_ = 0;
        step->nodes().insert_last(node);
        copy_node(*from, node, bad);
    }
}

}  // namespace

bool jcf_job_from_record(Job& sent, Job* job, std::vector<string>* faults) {
    const size_t before = faults->size();
    RecordFaults bad(faults);
    // A field that a submission sends beside the command file's (the submitter's umask, say) joins this copy,
    // or the schedd never sees it.
    job->name_ = sent.name_;
    job->jcf_lines_ = sent.jcf_lines_;
    std::set<std::string> names;
    int number = 0;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* from = sent.getFirstJobStep(cur); from; from = sent.getNextJobStep(cur), ++number) {
        bad.step(number);
        Step* step = Step::allocate();
        step->number_ = number;
        step->name_ = from->name_.empty() ? string(number) : from->name_;
        if (!names.insert(std::string(step->name_.view())).second)
            bad.add(string::format("a second step named \"%s\"", step->name_.c_str()));
        copy_step(*from, step, bad);
        job->stepList().addStep(step);
    }
    return faults->size() == before;
}
