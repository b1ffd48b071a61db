// Per-machine connection and transaction counts.
#include "machine/TransActionCounter.h"

// Keeps independent relaxed atomic counters, so threads can count without a lock, but a sum or
// copy taken meanwhile is no snapshot: one counter may include an event whose companion is still
// missing.
void TransActionCounter::incrData(int countType) {
    if (countType < 0 || countType >= kCountTypes) return;
    counts_[countType].fetch_add(1, std::memory_order_relaxed);
}

int TransActionCounter::getData(int countType) const {
    if (countType < 0 || countType >= kCountTypes) return 0;
    return counts_[countType].load(std::memory_order_relaxed);
}

void TransActionCounter::accumData(const TransActionCounter& other) {
    for (int i = 0; i < kCountTypes; ++i)
        counts_[i].fetch_add(other.counts_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
}
