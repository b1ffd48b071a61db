// Schedule results: per-machine reasons of one step's scheduling pass.
#include "job/StepScheduleResult.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// Collects one scheduling pass's reasons in a per-thread result. Opening a machine points open_ at
// its entry, in a map by name or a deque by number, and the store calls write there until another
// is opened. machineResult searches both.
thread_local std::unique_ptr<StepScheduleResult> t_current;

}  // namespace

void StepScheduleResult::setupScheduleResult() { t_current = std::make_unique<StepScheduleResult>(); }

void StepScheduleResult::clearScheduleResult() { t_current.reset(); }

StepScheduleResult* StepScheduleResult::current() { return t_current.get(); }

void StepScheduleResult::setupMachineScheduleResult(const string& machine) {
    StepScheduleResult* r = current();
    if (!r) return;
    r->open_ = &r->machines_[machine];
}

void StepScheduleResult::setupMachineScheduleResult(int number, const string& machine) {
    StepScheduleResult* r = current();
    if (!r) return;
    if (number < 0) {
        r->open_ = &r->machines_[machine];
        return;
    }
    // Opening number 4 first makes five entries; 0 to 3 keep an empty machine name until they are
    // opened.
    if (r->numbered_.size() <= static_cast<size_t>(number))
        r->numbered_.resize(static_cast<size_t>(number) + 1);
    MachineResult& m = r->numbered_[static_cast<size_t>(number)];
    if (m.machine.empty()) m.machine = machine;
    r->open_ = &m;
}

void StepScheduleResult::storeMachineResult(int code, const char* fmt, ...) {
    StepScheduleResult* r = current();
    if (!r || !r->open_) return;
    va_list ap;
    va_start(ap, fmt);
    // The measuring vsnprintf uses up ap, so the writing one needs its own copy.
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // For n = 5 this is 6 bytes, terminator included; n of 0 or below leaves one zero byte, so the
    // text becomes empty.
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(buf.data(), buf.size(), fmt, again);
    va_end(again);
    MachineResult& m = *r->open_;
    m.code = code;
    m.text = string(buf.data());
}

void StepScheduleResult::storeMachineTasksMet(int tasks) {
    StepScheduleResult* r = current();
    if (!r || !r->open_) return;
    r->open_->tasksMet = tasks;
}

const StepScheduleResult::MachineResult* StepScheduleResult::machineResult(const string& machine) const {
    // An entry opened by name wins over a numbered one, which takes a linear search.
    auto it = machines_.find(machine);
    if (it != machines_.end()) return &it->second;
    for (const MachineResult& m : numbered_)
        if (m.machine == machine) return &m;
    return nullptr;
}
