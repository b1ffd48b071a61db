// Threads: both start forms, the per-thread record, the start-failure log lines, the control lock,
// synchronize, the configuration hold and the signal thread.
#include "thread/Thread.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ostream>
#include <string>
#include <thread>

#include "log/LogTestUtil.h"
#include "thread/Event.h"
#include "thread/SemaphoreConfig.h"
#include "thread/WaitUntil.h"

namespace {

// Runs the Thread interface with real threads and checks what a start, join, detach or signal
// leaves behind. Thread bodies write into a struct on the test's stack and then post an Event, and
// the test waits for that post before it reads the struct. The thread list, the control lock, the
// installed configuration and the signal handlers belong to the whole process, so tests that start
// threads wait for the list to empty, and an installed configuration or handler is taken off again
// at the end.
constexpr uint64_t kThreadTrace = 0x10;

struct Seen {
    std::string name;
    bool record_is_own = false;
    bool had_control = false;
    int config_holds = -1;
    void* second = nullptr;
    Event done{"done"};
};

void record_thread(void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    seen->name = Thread::origin_thread->name();
    // The first test puts a non-null machine in the starter's record, so a null one here shows
    // that the new thread got neither that record nor a copy of its machine.
    seen->record_is_own = Thread::origin_thread->machine() == nullptr;
    seen->had_control = Thread::hasControl();
    if (SemaphoreConfig* config = SemaphoreConfig::process_lock()) seen->config_holds = config->held_here();
    // Has to stay last: the waiter reads the other fields, which are not atomic, as soon as it
    // wakes.
    seen->done.post_ready();
}

void record_two(void* arg, void* second) {
    static_cast<Seen*>(arg)->second = second;
    record_thread(arg);
}

void wait_for_no_threads() {
    ASSERT_TRUE(wait_until([] { return Thread::active_thread_list.count() == 0; }));
}

TEST(ThreadTest, StartsBothFormsWithTheirOwnRecord) {
    Thread::origin_thread->set_machine(reinterpret_cast<Machine*>(0x1));  // this thread's, not theirs
    Seen one, two;
    int marker = 7;
    EXPECT_GE(Thread::start(Thread::default_attrs, record_thread, &one, 0, "one"), 1);
    EXPECT_GE(Thread::start(Thread::default_attrs, record_two, &two, &marker, Thread::kWithControl, "two"), 1);
    one.done.wait();
    two.done.wait();
    EXPECT_EQ(one.name, "one");
    EXPECT_TRUE(one.record_is_own);
    EXPECT_FALSE(one.had_control);
    EXPECT_EQ(two.name, "two");
    EXPECT_EQ(two.second, &marker);
    EXPECT_TRUE(two.had_control);
    Thread::origin_thread->set_machine(nullptr);
    // done is posted from inside the body, so both threads may still be on their way out; the
    // second keeps the control lock until it ends.
    wait_for_no_threads();
    EXPECT_FALSE(Thread::hasControl());
    Thread::gainControl();  // the second thread gave it back when it ended
    Thread::loseControl();
}

TEST(ThreadTest, StartedThreadsHoldTheConfigurationForReadWhileTheyRun) {
    SemaphoreConfig config;
    SemaphoreConfig::install(&config);
    Seen seen;
    Thread::start(Thread::default_attrs, record_thread, &seen, 0, "worker");
    seen.done.wait();
    wait_for_no_threads();
    EXPECT_EQ(seen.config_holds, 1);
    // The read hold outlasts the body, so the count is sure to be 0 only after the list is empty;
    // right after done it could still be 1.
    EXPECT_EQ(config.reader_count(), 0);
    SemaphoreConfig::install(nullptr);
}

// A thread started with the control lock takes the configuration lock first, as the handlers do: while it
// waits behind a reconfiguration it holds no control, so a handler that holds the configuration for read and
// waits for the control lock cannot deadlock with the two.
TEST(ThreadTest, AThreadStartedWithControlTakesItAfterTheConfiguration) {
    SemaphoreConfig config;
    SemaphoreConfig::install(&config);
    config.p();  // a reconfiguration
    Seen seen;
    ASSERT_GE(Thread::start(Thread::default_attrs, record_thread, &seen, Thread::kWithControl, "controlled"), 1);
    // Returns although the new thread cannot get the configuration yet. Without it the handler
    // could take and release control before the new thread had begun, and the test would show
    // nothing.
    Thread::synchronize();
    std::atomic<bool> got{false};
    std::thread handler([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    // Kept for later instead of asserted here: even on failure the configuration must be released
    // and the handler joined, since destroying a joinable std::thread ends the process.
    const bool free = wait_until([&] { return got.load(); });
    config.v();
    handler.join();
    seen.done.wait();
    wait_for_no_threads();
    EXPECT_TRUE(free) << "the new thread held the control lock while it waited for the configuration";
    EXPECT_TRUE(seen.had_control);
    EXPECT_EQ(seen.config_holds, 1);
    SemaphoreConfig::install(nullptr);
}

// A start operation that answers a given code.
class FixedStarter : public Thread {
public:
    // Thread::start hands over to do_start of the caller's origin_thread, so putting this object
    // there fixes the result and no thread is made.
    explicit FixedStarter(int rc) : Thread("fixed"), rc_(rc) {}
    int do_start(ThreadAttrs&, void (*)(void*), void*, int, const char*) override { return rc_; }
    int do_start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, const char*) override { return rc_; }

private:
    int rc_;
};

struct StartLogCase {
    const char* name;
    int rc;          // the start operation's result
    uint64_t flags;  // enabled in the default printer
    bool two_args;
    const char* expected;
};

void PrintTo(const StartLogCase& c, std::ostream* os) { *os << c.name; }

class ThreadStartLogTest : public ::testing::TestWithParam<StartLogCase> {};

void wait_for_release(void* release) { static_cast<Event*>(release)->wait(); }

TEST_P(ThreadStartLogTest, LinesFollowTheResultAndTheThreadTracing) {
    const StartLogCase c = GetParam();
    wait_for_no_threads();
    Event release("release");
    // Started on an empty list, so that the log lines count exactly 1, and before origin_thread is
    // swapped, as FixedStarter would answer without making a thread to count.
    ASSERT_GE(Thread::start(Thread::default_attrs, wait_for_release, &release, 0, "running"), 1);
    FixedStarter starter(c.rc);
    Thread* own = Thread::origin_thread;
    Thread::origin_thread = &starter;
    int rc;
    std::string out;
    {
        ScopedCapture capture(c.flags);
        // The null arguments are not touched, because FixedStarter does not run the body.
        rc = c.two_args ? Thread::start(Thread::default_attrs, record_two, nullptr, nullptr, 0, "x")
                        : Thread::start(Thread::default_attrs, record_thread, nullptr, 0, "x");
        out = capture.sink().all();
    }
    Thread::origin_thread = own;
    release.post_ready();
    wait_for_no_threads();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(out, c.expected);
}

// Compared byte for byte with the output, signature included. The reason is the system's text for
// error 11, the start result -11 with its sign turned.
constexpr char kUnableOne[] =
    "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*): Unable to allocate thread, running "
    "thread count = 1.  Reason is Resource temporarily unavailable\n";

// The table shows which results speak: -11 is logged with or without the trace bit, -99 is silent
// even with it, and both 0 and 2 count as started and are logged only when 0x10 is set. The 1 |
// 0x20 row shows that another bit does not do.
INSTANTIATE_TEST_SUITE_P(
    Results, ThreadStartLogTest,
    ::testing::Values(
        StartLogCase{"OneArgMinus11", -11, 1, false, kUnableOne},
        StartLogCase{"OneArgMinus11Traced", -11, 1 | kThreadTrace, false, kUnableOne},
        StartLogCase{"TwoArgsMinus11", -11, 1, true,
                     "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*): "
                     "Unable to allocate thread, running thread count = 1.  Reason is Resource temporarily "
                     "unavailable\n"},
        StartLogCase{"Minus99IsSilent", -99, 1 | kThreadTrace, false, ""},
        StartLogCase{"TwoArgsMinus99IsSilent", -99, 1 | kThreadTrace, true, ""},
        StartLogCase{"OneArgStartedTraced", 2, 1 | kThreadTrace, false,
                     "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*): Allocated new "
                     "thread, running thread count = 1\n"},
        StartLogCase{"TwoArgsStartedTraced", 0, 1 | kThreadTrace, true,
                     "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*): "
                     "Allocated new thread, running thread count = 1\n"},
        StartLogCase{"StartedUntraced", 2, 1 | 0x20, false, ""},
        StartLogCase{"TwoArgsStartedUntraced", 2, 1, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Set by the destructor of a thread-local object of the thread that made it.
std::atomic<bool> g_local_destroyed{false};
struct LocalProbe {
    ~LocalProbe() { g_local_destroyed = true; }
};

void touch_thread_local(void*) {
    // Set up when the thread passes this line, so its destructor runs at the thread's end, after
    // the body has returned.
    thread_local LocalProbe probe;
    (void)&probe;
}

TEST(ThreadTest, JoinReturnsOnceTheThreadIsWhollyGone) {
    const int before = Thread::active_thread_list.count();
    ThreadAttrs attrs;
    attrs.detached = false;
    g_local_destroyed = false;
    const int n = Thread::start(attrs, touch_thread_local, nullptr, 0, "joined");
    ASSERT_GE(n, 1);
    EXPECT_EQ(0, Thread::join(n));
    // Nothing of the thread is left: it is off the thread list and its thread-local objects are destroyed.
    EXPECT_EQ(before, Thread::active_thread_list.count());
    EXPECT_TRUE(g_local_destroyed.load());
    EXPECT_EQ(-ESRCH, Thread::join(n));  // once only

    Seen seen;
    const int detached = Thread::start(Thread::default_attrs, record_thread, &seen, 0, "detached");
    ASSERT_GE(detached, 1);
    EXPECT_EQ(-ESRCH, Thread::join(detached));
    seen.done.wait();

    const int given_up = Thread::start(attrs, touch_thread_local, nullptr, 0, "given up");
    ASSERT_GE(given_up, 1);
    EXPECT_EQ(0, Thread::detach(given_up));
    EXPECT_EQ(-ESRCH, Thread::join(given_up));
    wait_for_no_threads();
}

TEST(ThreadTest, SynchronizeWaitsForStartedThreadsToBegin) {
    std::atomic<int> begun{0};
    Event release("release");
    struct Arg {
        std::atomic<int>* begun;
        Event* release;
    } arg{&begun, &release};
    auto body = [](void* a) {
        auto* p = static_cast<Arg*>(a);
        ++*p->begun;
        p->release->wait();
    };
    for (int i = 0; i < 3; ++i) Thread::start(Thread::default_attrs, body, &arg, 0, "sync");
    Thread::synchronize();
    // Exactly 3, since synchronize waits until all have begun and none can leave before release is
    // posted.
    EXPECT_EQ(Thread::active_thread_list.count(), 3);
    release.post_ready();
    wait_for_no_threads();
    EXPECT_EQ(begun, 3);
}

TEST(ThreadTest, ControlLockIsExclusiveAndIdempotent) {
    Thread::gainControl();
    Thread::gainControl();  // already held: nothing
    EXPECT_TRUE(Thread::hasControl());
    std::atomic<bool> other_has{false};
    auto body = [](void* a) {
        Thread::gainControl();
        *static_cast<std::atomic<bool>*>(a) = true;
        Thread::loseControl();
    };
    Thread::start(Thread::default_attrs, body, &other_has, 0, "contender");
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(other_has.load());
    // Must come before the wait for an empty list, as the contender stays blocked in gainControl
    // until then.
    Thread::loseControl();
    Thread::loseControl();  // not held: nothing
    wait_for_no_threads();
    EXPECT_TRUE(other_has.load());
}

std::atomic<int> g_signal_seen{0};
std::atomic<bool> g_on_main{true};
pthread_t g_main;
Event* g_signal_event = nullptr;

void on_usr1(int sig) {
    g_signal_seen = sig;
    g_on_main = pthread_equal(pthread_self(), g_main);
    g_signal_event->post_ready();
}

TEST(ThreadTest, RegisteredHandlerRunsOnTheSignalThread) {
    Event ev("signal");
    g_signal_event = &ev;
    g_main = pthread_self();
    Thread::SignalHandler before = Thread::register_signal_handler(SIGUSR1, on_usr1);
    EXPECT_EQ(before, nullptr);
    // kill aims at the process, not at one thread, so the check of g_on_main shows which side took
    // the signal.
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ev.wait();
    EXPECT_EQ(g_signal_seen, SIGUSR1);
    EXPECT_FALSE(g_on_main);
    // Taking the handler off answers the one that was set, and keeps it from posting to ev after
    // this test has returned.
    EXPECT_EQ(Thread::register_signal_handler(SIGUSR1, nullptr), &on_usr1);
    // SIGPIPE is ignored: a write to a closed pipe fails instead of ending the process.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    close(fds[1]);
}

TEST(ThreadDeathTest, UnregisteredSignalGetsItsDefaultAction) {
    // The threadsafe style runs the child as a fresh execution of the test program rather than a
    // bare fork, which matters in a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Thread::initialize();
            kill(getpid(), SIGTERM);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// A state that never comes fails the test after the deadline instead of hanging it.
TEST(WaitUntilTest, GivesUpAfterItsDeadline) {
    // wait_until must both record a failure and answer false: the macro accepts exactly one
    // failure with this text, so a wrong answer would add a second one.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(wait_until([] { return false; }, 20)), "did not come within 20 ms");
    EXPECT_TRUE(wait_until([] { return true; }, 0));
}

}  // namespace
