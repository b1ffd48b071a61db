// Per-machine counts of connections and transactions, for the statistics report.
#pragma once

#include <atomic>

class TransActionCounter {
public:
    // Index of each count (the countType of incrData and getData).
    enum CountType : int {
        kTotalConnections = 0,
        kFailedConnections = 1,
        kTotalInTransactions = 2,
        kFailedInTransactions = 3,
        kTotalOutTransactions = 4,
        kFailedOutTransactions = 5,
        kCountTypes = 6,
    };

    TransActionCounter() = default;
    TransActionCounter(const TransActionCounter& other) { accumData(other); }
    TransActionCounter& operator=(const TransActionCounter&) = delete;

    // A count type outside 0..5 is ignored (incrData) or reads as 0 (getData).
    void incrData(int countType);
    int getData(int countType) const;
    // Adds every count of other into this set.
    void accumData(const TransActionCounter& other);

private:
    std::atomic<int> counts_[kCountTypes] = {};
};
