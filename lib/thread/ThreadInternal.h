// Helpers that the lib/thread sources share: the signal masks of our own threads and of children.
#pragma once

#include <csignal>

namespace thread_internal {

// The asynchronous signals that only the signal thread receives.
const sigset_t& async_signals();
// Blocks them in the calling thread (every thread the platform makes does this first).
void block_async_signals();
// In a new child before exec: an empty mask and default dispositions, as a fresh program expects.
void reset_signals_for_exec();

}  // namespace thread_internal
