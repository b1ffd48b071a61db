// Test helper: waits, without sleeping, until another thread has reached a state.
#pragma once

#include <thread>

template <class Pred>
void wait_until(Pred done) {
    while (!done()) std::this_thread::yield();
}
