// The reasons gathered while a step is scheduled (the step's query data that the backfill scheduler sets
// are in cm/backfill/Hard_query.cpp).
#include "cm/policy/SchedulingReasons.h"

#include <utility>

#include "log/DebugFlags.h"
#include "log/Log.h"

std::deque<string> SchedulingReasons::reasons_;
std::unordered_set<std::string_view> SchedulingReasons::seen_;

void SchedulingReasons::addReason(const string& text) {
    if (!seen_.contains(text.view())) addReason(string(text));
}

void SchedulingReasons::addReason(string&& text) {
    if (seen_.contains(text.view())) return;
    reasons_.push_back(std::move(text));
    seen_.insert(reasons_.back().view());
}

void SchedulingReasons::getReport(string& out) {
    for (const string& r : reasons_) out += r;
    clear();
}

void SchedulingReasons::clear() {
    seen_.clear();
    reasons_.clear();
}
