// The job start order against the negotiator thread on one step and its machines: the order sends the step
// with its machines held while the cycle takes the same step and then its machines under "Update Queues" (as
// the backfill start does before it charges them). Neither may wait for the other for ever.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cm/CmFixture.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "cm/orders/StepOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/Node.h"
#include "stream/OxStream.h"
#include "thread/SemInternal.h"

namespace {

constexpr const char* kTag = "test";

bool held(Semaphore& s) {
    return std::strcmp(s.state(), "Unlocked") != 0;
}

int waitingWriters(Semaphore& s) {
    return s.internal() ? s.internal()->waiting_writers() : 0;
}

// Registry records outlive a test: each test has machines of its own, named after it.
std::string testMachine(const char* suffix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '-';
    return name + suffix;
}

// Ends the death test's child: 0 when both threads finished, else 1 with the reason on stderr.
[[noreturn]] void finish(const char* why) {
    if (why) std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    ::_exit(why ? 1 : 0);
}

class StartOrderLocksTest : public CmFixture {
  protected:
    void SetUp() override {
        const std::string schedd = testMachine(".schedd.start.test");
        const std::string first = testMachine(".a.start.test");
        const std::string second = testMachine(".b.start.test");
        config_.admin(schedd + ": type = machine\n schedd_host = true\n" + first + ": type = machine\n" +
                      second + ": type = machine\n");
        startDaemon();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(schedd.c_str()));
        cmMachine* a = static_cast<cmMachine*>(Machine::get_machine(first.c_str()));
        cmMachine* b = static_cast<cmMachine*>(Machine::get_machine(second.c_str()));
        low_ = a->number() < b->number() ? a : b;
        high_ = low_ == a ? b : a;
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void TearDown() override {
        filer_.reset();
        for (cmMachine* m : {schedd_, low_, high_}) m->rel_ref(kTag);
    }

    // A step made Pending on both machines, its node using both, as a placement leaves it for its start.
    cmStep* pendingOnBoth(const char* id) {
        cmStep* s = filer_->fileIdle(id, schedd_);
        underQueues([&] {
            s->lock().p();
            cm::dequeue_step(s);
            auto* node = new Node;
            for (cmMachine* m : {low_, high_}) {
                node->machines().insert_last(m);
                Step::machine_cursor_t mc = nullptr;
                s->machines().insert_last(m, mc);
            }
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
            s->state(Step::PENDING);
            cm::enqueue_step(s);
            s->lock().v();
        });
        return s;
    }

    // The death test's child: the order stopped with the lower-numbered machine held, the cycle asking for
    // the step and its machines, then both let go; exits 0 when both finished as they should.
    [[noreturn]] void startAgainstCycle() {
        cmStep* s = pendingOnBoth("start.locks.1.0");
        auto* order = new JobStartCommand(3, s);
        order->get_ref(kTag);
        OxMemoryStream ack;
        int one = 1;
        ack.route(one);
        ack.endofrecord(TRUE);
        OxMemoryStream stream(ack.bytes().data(), ack.bytes().size());

        std::atomic<bool> sent{false};
        std::atomic<bool> cycled{false};
        high_->lock().p();
        std::thread start([&] {
            order->executeCommand(&stream);
            sent = true;
        });
        if (!wait_for([&] { return held(low_->lock()); }))
            finish("the start order never took its first machine");
        // As the backfill start takes a step and then its machines before it charges them.
        std::thread cycle([&] {
            underQueues([&] {
                s->lock().pr_promote();
                PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
                PreemptResourcesTracker::unlockMachinesOf(s);
                s->lock().v();
            });
            cycled = true;
        });
        // The cycle now waits for a lock the order holds: "Update Queues" or the first machine.
        if (!wait_for([&] {
                return waitingWriters(daemon_->updateQueuesLock()) + waitingWriters(low_->lock()) > 0;
            }))
            finish("the cycle never waited for the start order");
        high_->lock().v();

        bool deadlocked = false;
        const bool settled = wait_for([&] {
            deadlocked =
                !sent && !cycled && waitingWriters(s->lock()) > 0 && waitingWriters(low_->lock()) > 0;
            return deadlocked || (sent && cycled);
        });
        if (deadlocked)
            finish(
                "deadlock: the start order holds the machines and waits for the step, the cycle holds the "
                "step and waits for a machine");
        if (!settled) finish("the start order and the cycle did not finish");
        start.join();
        cycle.join();
        if (order->status() != 1) finish("the start order failed");
        s->lock().pr();
        const int state = s->state();
        s->lock().v();
        if (state != Step::STARTING) finish("the step did not become Starting");
        order->rel_ref(kTag);
        finish(nullptr);
    }

    cmMachine* schedd_ = nullptr;
    cmMachine* low_ = nullptr;
    cmMachine* high_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
};

// The order is stopped with the lower-numbered machine held (machines are taken in number order and the
// higher one is held here); the cycle then takes the step and asks for its machines. Once the higher machine
// is let go both must finish: an order that took the machines outside "Update Queues" would now wait for the
// step the cycle holds, and the cycle for the machine the order holds. Run in a child process, which a
// deadlock cannot leave behind.
TEST_F(StartOrderLocksTest, StartOrderAndCycleOnTheSameStepAndMachinesBothFinish) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startAgainstCycle(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
