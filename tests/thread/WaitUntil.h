// Test helper: waits, without sleeping, until another thread has reached a state, within a deadline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "thread/Clock.h"

// Real time a wait is given; far above what a loaded machine needs, far below the test's time-out.
constexpr int kWaitUntilMs = 30000;

// Yields until done() holds. After timeoutMs of real time (the fake clock a test installs does not move
// by itself) the wait records a test failure and answers false, so that a lost wake-up fails the test
// instead of hanging it; callers that cannot go on without the state stop on false.
template <class Pred>
bool wait_until(Pred done, int timeoutMs = kWaitUntilMs) {
    RealClock real;
    const int64_t deadline = real.steady_ms() + timeoutMs;
    while (!done()) {
        if (real.steady_ms() >= deadline) {
            ADD_FAILURE() << "wait_until: the awaited state did not come within " << timeoutMs << " ms";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}
