// MultiLock: equal-rank locks taken in index order, each once, released in reverse; many threads at once.
#include "thread/MultiLock.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thread/SemInternal.h"

namespace {

// Checks MultiLock on records that each pair a counter with the lock guarding it. MultiLock learns
// a record's position and lock through index_of and lock_of, so it can sort what it is given. One
// test follows order, duplicates, nulls, moving and read mode on a single thread. The other has
// several threads lock random subsets and raise the counters, then compares these with tallies
// kept outside the locks.
struct Record {
    Record(int i, int rank) : index(i), name("record " + std::to_string(i)), lock(name.c_str(), rank) {}
    int index;
    // Must stay declared before lock: members are initialised in declaration order, and the lock's
    // initialiser reads name.c_str().
    std::string name;
    Semaphore lock;
    long count = 0;  // guarded by lock
};

int index_of(Record& r) { return r.index; }
Semaphore& lock_of(Record& r) { return r.lock; }

// Each record has its own allocation, so growing the vector moves only pointers and the addresses
// of the locks stay valid. All records share one rank, which leaves the index as the only thing to
// order them by.
std::vector<std::unique_ptr<Record>> make_records(int n, int rank) {
    std::vector<std::unique_ptr<Record>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Record>(i, rank));
    return out;
}

TEST(MultiLockTest, TakesEachLockOnceInIndexOrderAndReleasesThemAll) {
    auto records = make_records(4, kRankMachine);
    // Asks for 3, null, 1, 3, 0. The null is dropped, the second 3 is merged with the first and
    // the rest is sorted, which leaves 0, 1, 3.
    std::vector<Record*> asked = {records[3].get(), nullptr, records[1].get(), records[3].get(), records[0].get()};
    {
        MultiLock held(asked, index_of, lock_of);
        std::vector<Semaphore*> expected = {&records[0]->lock, &records[1]->lock, &records[3]->lock};
        EXPECT_EQ(held.locks(), expected);
        EXPECT_EQ(ThreadLocks::current()->held_count(), 3u);
        EXPECT_STREQ(records[3]->lock.state(), "Locked Exclusive");
        EXPECT_STREQ(records[2]->lock.state(), "Unlocked");
        // The move hands over the holds without releasing them, so the source lists no locks and
        // each lock is still released just once at the end of the scope.
        MultiLock moved = std::move(held);
        EXPECT_TRUE(held.locks().empty());
        EXPECT_EQ(moved.locks().size(), 3u);
    }
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
    for (auto& r : records) EXPECT_STREQ(r->lock.state(), "Unlocked");

    MultiLock readers(asked, index_of, lock_of, MultiLock::Mode::kRead);
    MultiLock more_readers(asked, index_of, lock_of, MultiLock::Mode::kRead);  // reading again is fine
    EXPECT_EQ(records[0]->lock.reader_count(), 2);
    // Gives back only the holds of this object, so the count on record 0 falls from 2 to 1 and
    // readers keeps its own.
    more_readers.unlock();
    EXPECT_EQ(records[0]->lock.reader_count(), 1);
    readers.unlock();
    EXPECT_EQ(ThreadLocks::current()->held_count(), 0u);
}

// Every thread locks random subsets, listed in random order, and counts in each record it holds; taken
// in index order none deadlocks, and the lock checker sees no inversion.
struct ManyThreadsCase {
    const char* name;
    int rank;
};

void PrintTo(const ManyThreadsCase& c, std::ostream* os) { *os << c.name; }

class MultiLockThreads : public ::testing::TestWithParam<ManyThreadsCase> {};

TEST_P(MultiLockThreads, SubsetsInAnyListedOrderNeverDeadlock) {
    constexpr int kRecords = 8;
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    auto records = make_records(kRecords, GetParam().rank);
    std::array<long, kThreads> expected{};
    std::vector<std::thread> threads;
    std::vector<std::vector<long>> per_thread(kThreads, std::vector<long>(kRecords, 0));
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The seed depends on the thread number alone: 17 for thread 0, 7936 for thread 1.
            // Threads shuffle differently, yet each repeats its sequence on every run.
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 17u);
            // A list for each thread, so shuffling touches no shared data.
            std::vector<Record*> all;
            for (auto& r : records) all.push_back(r.get());
            for (int round = 0; round < kRounds; ++round) {
                std::shuffle(all.begin(), all.end(), rng);
                // The remainder is 0 to 6, so a subset has 2 to 8 records. With at least two locks
                // per round, the order of taking them matters.
                const size_t n = 2 + rng() % (kRecords - 1);
                std::vector<Record*> subset(all.begin(), all.begin() + static_cast<long>(n));
                MultiLock held(subset, index_of, lock_of);
                for (Record* r : subset) {
                    ++r->count;
                    // Needs no lock: thread t writes only row t, and the rows are read after the
                    // joins.
                    ++per_thread[t][static_cast<size_t>(r->index)];
                }
                expected[t] += static_cast<long>(n);
            }
        });
    }
    for (auto& th : threads) th.join();
    long total = 0;
    for (int i = 0; i < kRecords; ++i) {
        long counted = 0;
        for (int t = 0; t < kThreads; ++t) counted += per_thread[t][static_cast<size_t>(i)];
        // An increment lost because two threads held the same record would leave count below the
        // sum of the tallies.
        EXPECT_EQ(records[static_cast<size_t>(i)]->count, counted);
        total += records[static_cast<size_t>(i)]->count;
    }
    long want = 0;
    for (long e : expected) want += e;
    EXPECT_EQ(total, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiLockThreads,
                         ::testing::Values(ManyThreadsCase{"MachineLocks", kRankMachine},
                                           ManyThreadsCase{"StepLocks", kRankStep}),
                         [](const ::testing::TestParamInfo<ManyThreadsCase>& info) { return info.param.name; });

}  // namespace
