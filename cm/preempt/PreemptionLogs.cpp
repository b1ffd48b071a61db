// The preemption history a step keeps and the release log of a preempted step.
#include <cstdio>
#include <ctime>
#include <string_view>

#include "cm/records/ClassRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Node.h"
#include "job/Task.h"
#include "log/Log.h"

namespace {

constexpr uint64_t kReleaseFlag = 0x100000;

// "mm/dd HH:MM:SS" in local time, two digits each; "N/A" for a negative time.
string historyTime(int64_t t) {
    // An unset time is negative, and is caught before the conversion, which would turn it into a
    // date before 1970.
    if (t < 0) return string("N/A");
    const time_t when = static_cast<time_t>(t);
    // localtime_r fills this local struct, so threads do not share a result buffer as they would
    // with localtime.
    struct tm tm {};
    if (!localtime_r(&when, &tm)) return string("N/A");
    char buf[64];
    // tm_mon counts from 0, hence the added 1: 5 January at 09:05:00 gives "01/05 09:05:00".
    snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return string(buf);
}

// The letter opens each history line, and generatePreemptionLog() recognises an earlier resumption
// by it, so "R" must not change on its own.
const char* kindText(int kind) {
    return kind == 0 ? "P" : kind == 1 ? "R" : "N/A";
}

// resumeStep() sets code 1, so its lines carry PM as their last field.
const char* stateText(int code) {
    switch (code) {
        case 0:
            return "RN";
        case 1:
            return "PM";
        case 2:
            return "ST";
        case 3:
            return "TD";
        default:
            return "N/A";
    }
}

// The task whose consumables stand for the step: any non-master task of a parallel step, else the
// master task (the first task of a serial step).
Task* representativeTask(cmStep* step) {
    // A parallel step that has only a master task yields null, while a serial step with no task
    // marked as master falls back to its first task.
    const bool parallel = step->job_type_ == Step::kJobParallel;
    Task* first = nullptr;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes().list().next(nc); n; n = step->nodes().list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().list().next(tc); t; t = n->tasks().list().next(tc)) {
            if (parallel && !t->master_) return t;
            if (!parallel && t->master_) return t;
            if (!first) first = t;
        }
    }
    return parallel ? nullptr : first;
}

}  // namespace

// Appends one line with five fields, each closed by "#": kind, event time, preemptor, estimated
// start and state. A resumption without an estimated start reads like "R#01/05
// 09:05:00#a.1#N/A#PM#". The result is always 0.
int cmStep::generatePreemptionLog() {
    const SchedulingEvent& e = sched_event_;
    string line;
    line += kindText(e.mode);
    line += "#";
    line += historyTime(e.eventTime);
    line += "#";
    line += e.preemptor;
    line += "#";
    line += historyTime(e.estimatedStart);
    line += "#";
    line += stateText(e.code);
    line += "#";
    string& history = preemption_history_;
    // Only a new resumption can replace a line, and only the last one; preemption lines are always
    // added.
    if (e.mode == 1 && !history.empty()) {
        // Consecutive resumptions keep only the newest line.
        const std::string_view h = history.view();
        // The closing newline is left out of the search, since otherwise rfind would find it
        // instead of the one before the last line. In "P#x\nR#y\n" body is 7, the newline found is
        // at 3 and the last line starts at 4, so "P#x\n" remains.
        const size_t body = h.back() == '\n' ? h.size() - 1 : h.size();
        const size_t nl = body == 0 ? std::string_view::npos : h.rfind('\n', body - 1);
        const size_t first = nl == std::string_view::npos ? 0 : nl + 1;
        // The view points into the history's own text. A new string is built from it before the
        // assignment replaces that text, and the view must not be read afterwards.
        if (h.substr(first, 2) == "R#") history = string(h.substr(0, first));
    }
    history += line;
    history += "\n";
    return 0;
}

// Writes trace lines only and changes no record. The total used in the user, group and class lines
// is the sum of the step's tasks over its machines.
void cmStep::log_preempted_resources() {
    const char* sid = id().c_str();
    std::vector<std::pair<cmMachine*, int>> tasks = machineTasks(this);
    int total = 0;
    for (const auto& [m, n] : tasks) total += n;
    cmMachine* schedd = scheddMachine();
    dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid, 1,
             schedd ? schedd->name().c_str() : "");
    dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n",
             sid, 1, total, user_ ? user_->name().c_str() : "");
    dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n",
             sid, 1, total, group_ ? group_->name().c_str() : "");
    dprintfx(kReleaseFlag,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n", sid,
             1, total, user_ ? user_->name().c_str() : "", class_ ? class_->name().c_str() : "");
    dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n",
             sid, 1, total, class_ ? class_->name().c_str() : "");
    // Without a representative task the consumables part is left out, but the machine lines still
    // follow.
    if (Task* t = representativeTask(this)) {
        dprintfx(kReleaseFlag, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
        string list;
        ContextList<OxResourceReq>::cursor_t rc = nullptr;
        for (OxResourceReq* r = t->resourceReqs().list().next(rc); r; r = t->resourceReqs().list().next(rc)) {
            char amount[32];
            // One task's amount is multiplied by all the tasks of the step: 2 per task with 8
            // tasks prints as 16.
            snprintf(amount, sizeof amount, "%lld", static_cast<long long>(r->amount() * total));
            list += r->name();
            list += "(";
            list += amount;
            list += ") ";
        }
        dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE %s\n", sid, list.c_str());
    }
    for (const auto& [m, n] : tasks) {
        dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, m->name().c_str());
        dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid,
                 1, n, m->name().c_str());
        // All the step's networks are repeated under each machine, so 3 machines and 2 networks
        // give 6 lines.
        for (const auto& u : network_usages_)
            dprintfx(kReleaseFlag, "PMPT LOG: %s RELEASE Network %llu in MACHINE %s\n", sid,
                     static_cast<unsigned long long>(u->network_id), m->name().c_str());
    }
}
