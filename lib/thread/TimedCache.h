// A small cache of look-up results that lives a bounded time on the platform clock: the user, group and host
// databases are read once per lifetime instead of once per connection, and a change to them is seen at most
// one lifetime late.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "thread/Clock.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

template <class Key, class Value>
class TimedCache {
public:
    // name names the cache's lock (a leaf: nothing is looked up under it).
    TimedCache(const char* name, int64_t lifetimeMs, size_t maxEntries = 4096)
        : lock_(name, kRankLeaf), lifetime_ms_(lifetimeMs), max_entries_(maxEntries) {}
    TimedCache(const TimedCache&) = delete;
    TimedCache& operator=(const TimedCache&) = delete;

    // The value stored for key less than a lifetime ago: true with *out set.
    bool get(const Key& key, Value* out) {
        const int64_t now = Clock::get().steady_ms();
        lock_.p();
        auto it = entries_.find(key);
        bool found = false;
        if (it != entries_.end()) {
            if (now - it->second.stored_ms < lifetime_ms_ && now >= it->second.stored_ms) {
                *out = it->second.value;
                found = true;
            } else {
                entries_.erase(it);
            }
        }
        lock_.v();
        return found;
    }

    void put(const Key& key, const Value& value) {
        const int64_t now = Clock::get().steady_ms();
        lock_.p();
        // Bounded: a full cache starts again rather than keeping names nobody asks for.
        if (entries_.size() >= max_entries_ && entries_.find(key) == entries_.end()) entries_.clear();
        entries_[key] = Entry{value, now};
        lock_.v();
    }

    void clear() {
        lock_.p();
        entries_.clear();
        lock_.v();
    }

    int64_t lifetimeMs() const { return lifetime_ms_; }

private:
    struct Entry {
        Value value;
        int64_t stored_ms = 0;
    };
    Semaphore lock_;
    const int64_t lifetime_ms_;
    const size_t max_entries_;
    std::map<Key, Entry> entries_;
};

// The lifetime of the user, group and host look-up caches: a changed /etc/passwd, /etc/group or /etc/hosts
// (or their directory service) is seen within this many milliseconds.
inline constexpr int64_t kLookupCacheLifetimeMs = 5000;
