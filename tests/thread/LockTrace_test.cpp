// Lock traces: the exact "LOCK:" texts of the traced lock forms, of the configuration lock and of the
// interval timer's synch lock, and that no trace text is built while lock tracing is off.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "log/LogTestUtil.h"
#include "thread/Clock.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"

namespace {

// Runs traced lock operations while a ScopedCapture collects the log, then compares the captured
// lines with literal texts. Two tests pin the wording of Semaphore and SemaphoreConfig on a single
// thread. The parameterised test runs one operation with the lock bit clear and again with it set,
// counting how often the lock's state is read. The last test drives an IntervalTimer with a
// FakeClock and looks at the releases of its inner lock. A capture has to be open before the
// operations it is meant to record.
constexpr uint64_t kLocks = 0x20;
constexpr uint64_t kThreads = 0x10;
using Lines = std::vector<std::string>;

// Passed as the caller's name. The expected texts below spell it out again, so a change here must
// be repeated there.
constexpr char kWho[] = "int Machine::getLastKnownVersion()";

TEST(LockTraceTest, TracedFormsNameTheCallerTheLockItsStateAndItsReaders) {
    ScopedCapture capture(1 | kLocks);
    Semaphore s("protocol lock", kRankLeaf);
    // An attempt line gives the state before the request and a Got line the state after it. The
    // second read therefore logs 1 shared lock when it asks and 2 once it has the lock.
    s.pr_traced(kWho);
    s.pr_traced(kWho);
    // The release line is built while the hold still counts: these two calls report 2 and then 1
    // shared locks, not 1 and 0.
    s.v_traced(kWho);
    s.v_traced(kWho);
    // Both reads are gone by now, so the attempt reports Unlocked with 0 shared locks. An
    // exclusive hold is not counted as a reader, hence 0 again in the next two lines.
    s.p_traced(kWho);
    s.v_traced(kWho);
    // Comparing the whole list also fails on an extra, missing or reordered line. Only attempts
    // and releases carry the "LOCK:" prefix; Got lines start with the caller.
    EXPECT_EQ(capture.sink().texts(),
              (Lines{
                  "LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for read.  Current "
                  "state is Unlocked, 0 shared locks\n",
                  "int Machine::getLastKnownVersion() : Got protocol lock read lock.  state = Shared Lock, 1 shared "
                  "locks\n",
                  "LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for read.  Current "
                  "state is Shared Lock, 1 shared locks\n",
                  "int Machine::getLastKnownVersion() : Got protocol lock read lock.  state = Shared Lock, 2 shared "
                  "locks\n",
                  "LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock.  state = Shared Lock, "
                  "2 shared locks\n",
                  "LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock.  state = Shared Lock, "
                  "1 shared locks\n",
                  "LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for write.  Current "
                  "state is Unlocked, 0 shared locks\n",
                  "int Machine::getLastKnownVersion() : Got protocol lock write lock.  state = Locked Exclusive, 0 "
                  "shared locks\n",
                  "LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock.  state = Locked "
                  "Exclusive, 0 shared locks\n",
              }));
}

TEST(LockTraceTest, ConfigurationTracesReportTheStateAroundEachStep) {
    ScopedCapture capture(1 | kLocks);
    SemaphoreConfig config;
    const char* who = "virtual void cm::config()";
    // The attempt line of this form gives the state alone; the shared count appears only once the
    // read lock is held.
    config.pr_config(who);
    config.pr_config(who);
    // Unlike v_traced, v_config reports what is left after the release: with two readers the first
    // call logs 1 remaining and the second logs Unlocked with 0.
    config.v_config(who);
    config.v_config(who);
    // The Got line for a write has no count. The release after it reads the same as that of the
    // last reader, since both leave the lock Unlocked with 0 readers.
    config.p_config(who);
    config.v_config(who);
    EXPECT_EQ(capture.sink().texts(),
              (Lines{
                  "LOCK: virtual void cm::config(): Attempting to lock Configuration for read, (Current state is "
                  "Unlocked)\n",
                  "virtual void cm::config(): Got Configuration read lock, (Current state is Shared Lock, shared "
                  "locks = 1)\n",
                  "LOCK: virtual void cm::config(): Attempting to lock Configuration for read, (Current state is "
                  "Shared Lock)\n",
                  "virtual void cm::config(): Got Configuration read lock, (Current state is Shared Lock, shared "
                  "locks = 2)\n",
                  "LOCK: virtual void cm::config(): Unlocked Configuration, (Current state is Shared Lock, remaining "
                  "shared locks = 1)\n",
                  "LOCK: virtual void cm::config(): Unlocked Configuration, (Current state is Unlocked, remaining "
                  "shared locks = 0)\n",
                  "LOCK: virtual void cm::config(): Attempting to lock Configuration for write, (Current state is "
                  "Unlocked)\n",
                  "virtual void cm::config(): Got Configuration write lock, (Current state is Locked Exclusive)\n",
                  "LOCK: virtual void cm::config(): Unlocked Configuration, (Current state is Unlocked, remaining "
                  "shared locks = 0)\n",
              }));
}

// A lock that counts how often its state text and shared count are asked for.
template <class Base>
class CountingLock : public Base {
public:
    using Base::Base;
    // Counts the call and forwards it, so the trace text stays that of the base class. This works
    // because the tracing code asks through the virtual function.
    const char* state() const override {
        ++reads;
        return Base::state();
    }
    int reader_count() const override {
        ++reads;
        return Base::reader_count();
    }
    // Mutable because both counting overrides are const. A plain int is enough, as the test uses
    // the lock from one thread.
    mutable int reads = 0;
};

// One traced operation, paired with the plain one that undoes it, so the lock is free afterwards.
struct TracedOp {
    // Also becomes the suffix of the test name, so it must be unique in the list and hold only
    // characters that googletest accepts there.
    const char* name;
    // Gets both locks and uses one of them. It is run twice on the same objects, so it must leave
    // its lock free or the second run would start from a held lock.
    std::function<void(Semaphore&, SemaphoreConfig&)> run;
};

// Lets googletest print a parameter by its name instead of dumping the bytes of the struct.
void PrintTo(const TracedOp& op, std::ostream* os) { *os << op.name; }

class LockTraceOffTest : public ::testing::TestWithParam<TracedOp> {};

TEST_P(LockTraceOffTest, BuildsNothingWhileLockTracingIsOff) {
    CountingLock<Semaphore> lock("protocol lock", kRankLeaf);
    CountingLock<SemaphoreConfig> config;
    {
        // The inner scope closes this capture before the next one opens, so the two runs do not
        // share a sink.
        ScopedCapture capture(1 | kThreads);  // other bits on, lock tracing off
        GetParam().run(lock, config);
        // Adding both counters lets one check serve all the operations; the lock that is not used
        // adds 0.
        EXPECT_EQ(lock.reads + config.reads, 0);
        EXPECT_TRUE(capture.sink().texts().empty());
    }
    // With tracing on the same operation does ask, so the count above means something.
    ScopedCapture capture(1 | kLocks);
    // The counters were still 0 after the silent run, so reads found below come from this run.
    GetParam().run(lock, config);
    EXPECT_GT(lock.reads + config.reads, 0);
    EXPECT_FALSE(capture.sink().texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ops, LockTraceOffTest,
    ::testing::Values(TracedOp{"p_traced",
                               [](Semaphore& s, SemaphoreConfig&) {
                                   s.p_traced(kWho);
                                   // The plain release writes no trace, so the lines and reads of
                                   // this case come from p_traced alone.
                                   s.v();
                               }},
                      TracedOp{"pr_traced",
                               [](Semaphore& s, SemaphoreConfig&) {
                                   s.pr_traced(kWho);
                                   s.v();
                               }},
                      TracedOp{"v_traced",
                               [](Semaphore& s, SemaphoreConfig&) {
                                   // Taken with the plain form, so that only the release is
                                   // traced.
                                   s.p();
                                   s.v_traced(kWho);
                               }},
                      TracedOp{"p_config",
                               [](Semaphore&, SemaphoreConfig& c) {
                                   c.p_config(kWho);
                                   c.v();
                               }},
                      TracedOp{"pr_config",
                               [](Semaphore&, SemaphoreConfig& c) {
                                   c.pr_config(kWho);
                                   c.v();
                               }},
                      TracedOp{"v_config",
                               [](Semaphore&, SemaphoreConfig& c) {
                                   // A read hold is enough here, because v_config releases either
                                   // kind.
                                   c.pr();
                                   c.v_config(kWho);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

class TracedTimer : public IntervalTimer {
public:
    // Stops the timer while this class is still whole. Once the base destructor runs, a virtual
    // call no longer reaches this IntervalAction and runs no longer exists.
    ~TracedTimer() override { stop(); }
    void IntervalAction() override { ++runs; }
    int runs = 0;
};

// The lines of a timer that runs its action twice and is destroyed, with flags enabled.
Lines timer_lines(uint64_t flags) {
    // Declared first and so destroyed last: the clock outlives the timer that runs on it.
    FakeClock clock;
    ScopedCapture capture(flags);
    // Made on the heap so that it can be destroyed before the texts are read; the line from its
    // destructor would otherwise be missing from the result.
    auto* t = new TracedTimer;
    t->update_interval(100);
    // Moves 200 on with an interval of 100, so the action is due twice, as the next check
    // confirms.
    clock.advance(200);
    EXPECT_EQ(t->runs, 2);
    delete t;
    return capture.sink().texts();
}

TEST(LockTraceTest, IntervalTimerTracesEveryReleaseOfItsSynchLock) {
    // Both runs log this same text, because the state is taken before the release and is exclusive
    // each time.
    const std::string after_action =
        "LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer synch.  state = Locked "
        "Exclusive, 0 shared locks\n";
    // Two actions give two releases in post_ready, and the destructor adds the third under its own
    // name.
    EXPECT_EQ(timer_lines(1 | kLocks),
              (Lines{after_action, after_action,
                     "LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval timer synch.  state = "
                     "Locked Exclusive, 0 shared locks\n"}));
    // The same timer run with another bit set must log nothing at all.
    EXPECT_TRUE(timer_lines(1 | kThreads).empty());
}

}  // namespace
