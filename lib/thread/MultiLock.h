// MultiLock: the locks of several records of one kind (machines, steps), taken together in index order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "thread/Semaphore.h"

// Holds the locks of several records of one rank, taken in the records' index order (a machine's
// number, a step's id), each lock once, and released in the reverse order when it goes or on unlock().
// Two records with the same index are ordered by lock address, which is as stable as the locks. With
// OX_LOCK_CHECK the checker records the order it takes them in as their index order; a thread that
// later takes two of them the other way round aborts. For example:
//   MultiLock held(machines, [](cmMachine& m) { return m.number(); },
//                  [](cmMachine& m) -> Semaphore& { return m.lock(); });
class MultiLock {
public:
    enum class Mode : char { kRead, kWrite };

    MultiLock() = default;
    // records: a range of pointers to records (null entries are skipped); index(record) answers a value
    // ordered by <; lock(record) answers the record's Semaphore&.
    template <class Records, class IndexFn, class LockFn>
    MultiLock(const Records& records, IndexFn index, LockFn lock, Mode mode = Mode::kWrite) : mode_(mode) {
        using Index = std::decay_t<decltype(index(**std::begin(records)))>;
        std::vector<std::pair<Index, Semaphore*>> keyed;
        for (const auto& record : records)
            if (record) keyed.emplace_back(index(*record), &lock(*record));
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            if (a.first < b.first) return true;
            if (b.first < a.first) return false;
            return std::less<Semaphore*>()(a.second, b.second);
        });
        std::vector<Semaphore*> in_order;
        in_order.reserve(keyed.size());
        for (auto& entry : keyed)
            if (std::find(in_order.begin(), in_order.end(), entry.second) == in_order.end())
                in_order.push_back(entry.second);
        take(std::move(in_order));
    }
    ~MultiLock() { unlock(); }

    MultiLock(MultiLock&& other) noexcept : held_(std::move(other.held_)), mode_(other.mode_) {
        other.held_.clear();
    }
    MultiLock& operator=(MultiLock&& other) noexcept;
    MultiLock(const MultiLock&) = delete;
    MultiLock& operator=(const MultiLock&) = delete;

    // Releases every lock, last taken first.
    void unlock();
    // Locks held, in the order they were taken.
    const std::vector<Semaphore*>& locks() const { return held_; }

private:
    void take(std::vector<Semaphore*> in_order);

    std::vector<Semaphore*> held_;
    Mode mode_ = Mode::kWrite;
};
