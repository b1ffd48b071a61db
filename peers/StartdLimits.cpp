// The startd's wall-clock limit watch and its report.
#include "peers/StartdLimits.h"

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/AllCommands.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/LockRanks.h"

namespace {

constexpr int kReportTries = 5;

int64_t due_at(int64_t start, int64_t limit, int64_t late) {
    if (limit < 0) return -1;
    return start + limit + late;
}

}  // namespace

StartdLimitWatch::StartdLimitWatch(int64_t lateSeconds, StillRunning still, Send send)
    : late_(lateSeconds), still_(std::move(still)), send_(std::move(send)), lock_("startd limits", kRankLeaf) {}

void StartdLimitWatch::add(const string& stepId, int64_t start, int64_t hard, int64_t soft) {
    Limits l{due_at(start, hard, late_), due_at(start, soft, late_)};
    if (l.hardDue < 0 && l.softDue < 0) return;
    lock_.p();
    steps_[std::string(stepId.view())] = l;
    lock_.v();
}

void StartdLimitWatch::shift(const string& stepId, int64_t seconds) {
    if (seconds <= 0) return;
    lock_.p();
    auto it = steps_.find(std::string(stepId.view()));
    if (it != steps_.end()) {
        if (it->second.hardDue >= 0) it->second.hardDue += seconds;
        if (it->second.softDue >= 0) it->second.softDue += seconds;
    }
    lock_.v();
}

int StartdLimitWatch::watched() {
    lock_.p();
    const int n = static_cast<int>(steps_.size());
    lock_.v();
    return n;
}

void StartdLimitWatch::check(int64_t now) {
    std::vector<string> ids;
    lock_.p();
    for (const auto& [id, l] : steps_) ids.emplace_back(id.c_str());
    lock_.v();
    if (ids.empty()) return;
    const std::vector<string> running = still_ ? still_(ids) : ids;
    std::vector<Due> due;
    lock_.p();
    for (auto it = steps_.begin(); it != steps_.end();) {
        bool runs = false;
        for (const string& r : running)
            if (r == it->first.c_str()) runs = true;
        if (!runs) {
            it = steps_.erase(it);
            continue;
        }
        Limits& l = it->second;
        // The hard limit ends the step; a soft limit passed with it goes unreported. While the step still runs
        // the report is repeated: the central manager may have extended the limit (it goes by its own).
        if (l.hardDue >= 0 && now >= l.hardDue) {
            due.push_back({string(it->first.c_str()), 2});
            l.hardDue = now + kRepeatSeconds;
            l.softDue = -1;
        } else if (l.softDue >= 0 && now >= l.softDue) {
            due.push_back({string(it->first.c_str()), 3});
            l.softDue = -1;
        }
        it = l.hardDue < 0 && l.softDue < 0 ? steps_.erase(it) : std::next(it);
    }
    lock_.v();
    for (const Due& d : due) {
        dprintfx(D_ALWAYS, "Startd: step %s passed its %s wall clock limit; reporting it to the central manager.\n",
                 d.stepId.c_str(), d.limitType == 2 ? "hard" : "soft");
        if (send_) send_(d);
    }
}

void StartdLimitWatch::IntervalAction() {
    check(Clock::get().now());
}

StepLimitReport::StepLimitReport(string stepId, int limitType)
    : OutboundTransAction(STEP_LIMIT, 1), step_id_(std::move(stepId)), limit_type_(limitType) {}

void StepLimitReport::do_command() {
    OxStream& s = *stream_;
    int type = limit_type_;
    if (!s.route(step_id_) || !s.route(type) || !s.endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    s.decode();
    int answer = 0;
    status_ = s.route(answer) ? 1 : 0;
    s.skiprecord();
    if (status_ && answer == 0)
        dprintfx(D_ALWAYS, "Startd: the central manager does not know step %s.\n", step_id_.c_str());
}

int StepLimitReport::reInit(int failures) {
    return failures < kReportTries ? 1 : 0;
}
