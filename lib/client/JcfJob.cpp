// From the steps of a job command file to a Job: each keyword to its field.
#include "client/JcfJob.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

namespace {

// The step flag of a bulk-transfer step (the job dump names it).
constexpr int kStepFlagBulkXfer = 0x1000;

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
            *why = string::format("expected COPY_ALL or NAME=value, found \"%.*s\"",
                                  static_cast<int>(item.size()), item.data());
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
            *why = string::format("unknown option \"%s\"", word.c_str());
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
    } else if (n == "job_type") {
        static const int kTypes[] = {Step::kJobSerial, Step::kJobParallel, Step::kJobTorusline};
        step->job_type_ = kTypes[num];
    } else if (n == "node") {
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
    else if (n == "checkpoint") {
        static const int kCkpt[] = {3, 2, 5};  // yes, no, interval
        v->checkpoint_ = kCkpt[num];
    } else if (n == "ckpt_dir")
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
        static const char* const kSmt[] = {"no", "yes", "as_is"};
        int code = -1;
        for (int i = 0; i < 3; ++i) {
            if (equals_nocase(text.view(), kSmt[i])) code = i;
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
                    string::format("a second step named \"%s\"", step->name_.c_str()));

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
                err.add(k.line, string::format("%s = %s: %s", k.name.c_str(), k.value.c_str(), why.c_str()));
        }
        if (const JcfKeyword* k = js.find("bulkxfer"); k && k->parsed.num) step->flags_ |= kStepFlagBulkXfer;
        job->stepList().addStep(step);
        ++number;
    }
    return errors->size() == before;
}
