// The debug flags the Torusline classes log under.
#pragma once

#include <cstdint>

namespace tlflags {
constexpr uint64_t kTlTrace = 0x20000;   // the model's loads, the bridge calls, the partitions' life
constexpr uint64_t kTlSched = 0x100000;  // what the scheduling side reads of the model
constexpr uint64_t kLockTrace = 0x20;    // the model's and the managers' locks
}  // namespace tlflags
