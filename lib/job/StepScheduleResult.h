// Why a step could or could not be scheduled, machine by machine, for the status query.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "util/String.h"

// The scheduler opens one result per step it schedules and, inside it, the entry of each machine it
// considers; the fit tests then store their reasons for "the current machine" without knowing the step.
// Results are per thread: every scheduling pass runs on one thread, and a test on another thread cannot
// write into it. With no result or no machine open, storing does nothing.
class StepScheduleResult {
public:
    struct MachineResult {
        int code = 0;  // the numbered reason; 0 none stored
        string text;   // the reason's text, formatted
        int tasksMet = -1;
        string machine;  // set for an entry opened by number
    };

    // Opens a fresh result for this thread (dropping one left open).
    static void setupScheduleResult();
    // Closes this thread's result.
    static void clearScheduleResult();
    // This thread's open result, or null.
    static StepScheduleResult* current();
    // Opens the entry of the machine in the current result.
    static void setupMachineScheduleResult(const string& machine);
    // The same for the machine numbered number (>= 0), found by its number.
    static void setupMachineScheduleResult(int number, const string& machine);
    // Stores a reason for the current machine; a later reason replaces an earlier one.
    static void storeMachineResult(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static void storeMachineTasksMet(int tasks);
    // The step-wide result (code and text), which a later one replaces.
    void storeGlobalScheduleResult(int code, const string& text) {
        globalCode_ = code;
        globalText_ = text;
    }
    int globalCode() const { return globalCode_; }
    const string& globalText() const { return globalText_; }

    // The entry of a machine, or null.
    const MachineResult* machineResult(const string& machine) const;

private:
    struct NameHash {
        size_t operator()(const string& s) const noexcept { return std::hash<std::string_view>()(s.view()); }
    };
    // Every machine the scheduler looks at opens its entry, for every step: a hash look-up each.
    std::unordered_map<string, MachineResult, NameHash> machines_;
    // The entries opened by number; a deque grows without moving them.
    std::deque<MachineResult> numbered_;
    // The open machine's entry (entries never move), null before the first is opened.
    MachineResult* open_ = nullptr;
    int globalCode_ = 0;
    string globalText_;
};
