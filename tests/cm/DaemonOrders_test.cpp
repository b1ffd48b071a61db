// The daemon-level orders, sent by a real machine queue to a loopback listener that plays the schedd or
// the startd: their records, what their replies do, and which failures are tried again.
#include <sys/socket.h>

#include <cstdlib>
#include <functional>

#include "cm/CmFixture.h"
#include "cm/NegotiatorCmd.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "job/Element.h"
#include "net/NetMachineQueue.h"
#include "stream/VectorRoute.h"

namespace {

constexpr int kWait = 10000;  // real-time bound on waits (never reached when it works)

// The schedd's reply to a send-all: no jobs, then the integer element that ends the list.
void answer_no_jobs(OxStream& s) {
    s.skiprecord();
    s.encode();
    Element* end = Element::allocate_int(1);
    s.route(end);
    Element::discard(end);
    s.endofrecord(TRUE);
}

class DaemonOrdersTest : public CmFixture {
protected:
    void SetUp() override {
        const char* sock = std::getenv("OX_TEST_MUNGE_SOCKET");
        if (!sock || !*sock) GTEST_SKIP() << "no test munged";
        munge_ = sock;
        daemon_ = std::make_unique<cm>();
        name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".test";
        m_ = static_cast<cmMachine*>(Machine::get_machine(name_.c_str()));
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void TearDown() override {
        queue_.reset();
        filer_.reset();
        if (m_) m_->rel_ref("test");
    }
    // The queue to the listener, as the machine's queue of that kind would reach it.
    StreamMachineQueue& queueTo(PeerListener& peer) {
        queue_ = std::make_unique<StreamMachineQueue>("order queue", m_, "127.0.0.1", peer.port());
        queue_->setSenderName("cm.test");
        queue_->setMungeSocket(munge_.c_str());
        queue_->setTimeouts(kWait, kWait);
        return *queue_;
    }
    // A queued idle step of the schedd, filed through the queues.
    cmStep* addStep(const char* id, int state) {
        EXPECT_EQ(state, Step::IDLE);
        return filer_->fileIdle(id, m_);
    }
    // The schedd up with a send-all active and every step marked, as a reset leaves it.
    void scheddUp() {
        m_->lock().p();
        m_->set_schedd_state(0);
        m_->setStatus(cmMachine::kScheddUp | cmMachine::kSendAllActive, true);
        m_->scheddSteps.scan(cmMachine::set_verify_on, nullptr, nullptr);
        m_->lock().v();
    }
    void scheddDown() {
        m_->lock().p();
        m_->setStatus(cmMachine::kScheddUp, false);
        m_->lock().v();
    }

    std::string munge_;
    std::string name_;
    cmMachine* m_ = nullptr;
    std::unique_ptr<StreamMachineQueue> queue_;
    std::unique_ptr<StepFiler> filer_;
};

TEST_F(DaemonOrdersTest, SendAllJobsEndsTheStepsTheScheddDidNotReport) {
    cmStep* lost = addStep("sa.1.0", Step::IDLE);
    scheddUp();
    PeerListener peer([](int, int, OxStream& s) { answer_no_jobs(s); });
    ASSERT_GT(peer.port(), 0);
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(0, q.enqueue(new SendAllJobsCommand(25)));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(peer.codes(), (std::vector<int>{25}));
    EXPECT_EQ(q.attempts(), 1);
    EXPECT_EQ(lost->state(), Step::TERMINATED);
    EXPECT_FALSE(m_->hasStatus(cmMachine::kSendAllActive));
    EXPECT_TRUE(logged("Sent SEND_ALL_JOBS (25) to " + name_));
}

TEST_F(DaemonOrdersTest, RemoteSendAllJobsSendsAnEmptyClusterNameWithoutAClusterRecord) {
    scheddUp();
    std::string got = "unset";
    PeerListener peer([&](int, int, OxStream& s) {
        string cluster;
        if (s.route(cluster)) got = cluster.c_str();
        answer_no_jobs(s);
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(0, q.enqueue(new SendAllJobsCommand(181)));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
    EXPECT_EQ(peer.codes(), (std::vector<int>{181}));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(logged("Unable to find local cluster information to send with transaction"));
}

TEST_F(DaemonOrdersTest, SendAllJobsOfAScheddThatWentDownIsNotSentAgain) {
    cmStep* kept = addStep("sa.2.0", Step::IDLE);
    scheddUp();
    scheddDown();
    PeerListener peer([](int, int, OxStream& s) { answer_no_jobs(s); });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(0, q.enqueue(new SendAllJobsCommand(25)));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(q.attempts(), 1);
    EXPECT_EQ(q.failures(), 0);
    EXPECT_TRUE(logged("Not continuing SendAllJobs because schedd on " + name_ + " went down."));
    EXPECT_EQ(kept->state(), Step::IDLE);
    EXPECT_FALSE(kept->marks() & cmStep::kMarkVerify);  // check_schedd turned verification off
}

// A reply that ends early or holds something other than jobs is a failed delivery: the order is sent
// again while the schedd is up, and only a whole job list ends the steps it did not name.
TEST_F(DaemonOrdersTest, SendAllJobsWithoutAWholeReplyIsSentAgainWhileTheScheddIsUp) {
    struct Case {
        const char* name;
        std::function<void(OxStream&)> first;
        const char* logged;
    };
    const Case cases[] = {
        {"no reply", [](OxStream&) {}, "Cannot receive Job from schedd"},
        {"not a job",
         [](OxStream& s) {
             s.skiprecord();
             s.encode();
             Element* e = Element::allocate_string("job?");
             s.route(e);
             Element::discard(e);
             s.endofrecord(TRUE);
         },
         "Encountered unrecognized element type attempting to receive Job from schedd"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        cmStep* lost = addStep(("sa.3." + std::to_string(++n)).c_str(), Step::IDLE);
        scheddUp();
        PeerListener peer([&](int i, int, OxStream& s) {
            if (i == 0)
                c.first(s);
            else
                answer_no_jobs(s);
        });
        StreamMachineQueue& q = queueTo(peer);
        const int resent = countLogged("Resending SendAllJobs to " + name_);
        ASSERT_EQ(0, q.enqueue(new SendAllJobsCommand(25)));
        ASSERT_TRUE(q.waitForRetryWaits(1, kWait));
        EXPECT_TRUE(logged(c.logged));
        EXPECT_EQ(countLogged("Resending SendAllJobs to " + name_), resent + 1);
        EXPECT_EQ(lost->state(), Step::IDLE);
        clock.advance(StreamMachineQueue::retryBackoffMs(1));
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        EXPECT_EQ(q.attempts(), 2);
        EXPECT_EQ(lost->state(), Step::TERMINATED);
        m_->scheddSteps.dequeue(lost);  // an ended step is its schedd's no more
        queue_.reset();
    }
}

TEST_F(DaemonOrdersTest, EnableQueueIgnoresTheAckValueAndGivesUpOnceTheScheddIsDown) {
    FakeClock clock;
    scheddUp();
    PeerListener peer([&](int n, int, OxStream& s) {
        s.skiprecord();
        if (n == 0) {
            int value = -7;  // any value will do
            s.encode();
            s.route(value);
            s.endofrecord(TRUE);
        }
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(0, q.enqueue(new EnableNegotiatorQueueOutboundTransaction(118)));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(q.failures(), 0);

    // No acknowledgement, and the schedd went down: not tried again.
    scheddDown();
    ASSERT_EQ(0, q.enqueue(new EnableNegotiatorQueueOutboundTransaction(182)));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    EXPECT_EQ(peer.codes(), (std::vector<int>{118, 182}));
    EXPECT_EQ(q.failures(), 1);
    EXPECT_TRUE(logged("Failed to receive acknowledgement from " + name_));
    EXPECT_TRUE(logged("Canceling EnableNegotiatorQueueOutboundTransaction because schedd on " + name_ +
                       " is down"));
}

TEST_F(DaemonOrdersTest, RefetchSendsItsClustersOnlyWhenItHasSome) {
    struct Case {
        std::vector<std::string> clusters;
    };
    const Case cases[] = {{{}}, {{"east", "west", "north"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusters.size());
        int flag = -1;
        std::vector<std::string> got;
        bool rest_empty = false;
        PeerListener peer([&](int, int, OxStream& s) {
            if (!s.route(flag)) return;
            if (flag) {
                Vector<string> names;
                if (!names.route(s)) return;
                for (int i = 0; i < names.size(); ++i) got.push_back(names[i].c_str());
            }
            int more = 0;
            rest_empty = !s.route(more);  // nothing follows in the record
            s.skiprecord();
            int ack = 0;
            s.encode();
            s.route(ack);
            s.endofrecord(TRUE);
        });
        StreamMachineQueue& q = queueTo(peer);
        auto* order = new RefetchJobsOutboundTx;
        for (const std::string& name : c.clusters) order->clusters()[order->clusters().size()] = name.c_str();
        ASSERT_EQ(0, q.enqueue(order));
        ASSERT_TRUE(q.waitUntilEmpty(kWait));
        ASSERT_TRUE(wait_for([&] { return peer.connections() == 1; }));
        EXPECT_EQ(q.failures(), 0);
        EXPECT_EQ(flag, c.clusters.empty() ? 0 : 1);
        EXPECT_EQ(got, c.clusters);
        EXPECT_TRUE(rest_empty);
        queue_.reset();
    }
}

TEST_F(DaemonOrdersTest, StartdOrdersCarryAnEmptyRecord) {
    std::vector<bool> empty;
    PeerListener peer([&](int, int, OxStream& s) {
        int more = 0;
        empty.push_back(!s.route(more));
    });
    StreamMachineQueue& q = queueTo(peer);
    ASSERT_EQ(0, q.enqueue(new VerifyJobsOutboundTransaction));
    ASSERT_EQ(0, q.enqueue(new FlushCommand));
    ASSERT_EQ(0, q.enqueue(new ResumeCommand));
    ASSERT_TRUE(q.waitUntilEmpty(kWait));
    ASSERT_TRUE(wait_for([&] { return peer.connections() == 3; }));
    EXPECT_EQ(peer.codes(), (std::vector<int>{50, 47, 46}));
    EXPECT_EQ(empty, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(q.failures(), 0);
}

// An order whose end of record cannot be written was not delivered: it fails, and the queue's rule sends
// it again.
TEST(StartdOrderTest, WhoseEndOfRecordFailsIsAFailedDelivery) {
    OutboundTransAction* orders[] = {new FlushCommand, new ResumeCommand, new VerifyJobsOutboundTransaction};
    for (OutboundTransAction* order : orders) {
        order->get_ref("test");
        SCOPED_TRACE(order->command());
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ::close(fds[1]);  // the startd went away
        {
            OxStream s(std::make_unique<FdDescriptor>(fds[0], false), XDR_ENCODE);
            EXPECT_EQ(order->executeCommand(&s), 0);
        }
        ::close(fds[0]);
        EXPECT_EQ(order->reInit(1), 1);
        order->rel_ref("test");
    }
}

}  // namespace
