// JobKeys: the pool of 32-bit job keys that dispatched steps carry.
#pragma once

#include <vector>

#include "thread/Semaphore.h"
#include "util/BitVector.h"

class Step;

// Keys are handed out lowest free first, from 0. A key recorded for a second step (a step that arrived
// with a key another step holds) is remembered as a duplicate, so that the key stays in use until every
// holder has given it back. Thread-safe: a leaf lock guards the pool.
class JobKeys {
public:
    JobKeys();
    ~JobKeys();
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;

    unsigned createJobKey();
    // The step gives its key back; a key nobody holds is left alone.
    void returnJobKey(const Step* step, unsigned key);
    // The step carries the key already: it is in use from now on.
    void recordJobKey(const Step* step, unsigned key);
    bool inUse(unsigned key);
    int duplicateCount();

    struct DuplicateKey {
        const Step* step;
        unsigned key;
    };

private:
    Semaphore lock_;
    BitVector in_use_;
    std::vector<DuplicateKey> duplicates_;
};
