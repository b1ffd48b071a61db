// MoveJob on a configured daemon: who may move a job, the checks of its steps and the one answer that
// carries the first refusal, the move hold, and the order to the schedd with its undo when the schedd
// cannot be reached.
#include "cm/transactions/MoveJobCmd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/ArrivalTestUtil.h"
#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "net/CommandDriver.h"
#include "net/UserParms.h"

namespace {

constexpr const char* kTag = "test";

struct Peer {
    const char* user;
    uid_t uid;
};
const Peer kAlice{"alice", 54321};
const Peer kRoot{"root", 0};

// "none" when nothing was answered, else the answered integer.
std::string read_answer(const std::vector<char>& bytes) {
    if (bytes.empty()) return "none";
    OxMemoryStream s(bytes.data(), bytes.size());
    int answer = 0;
    if (!s.route(answer)) return "none";
    return std::to_string(answer);
}

class MoveJobCmdTest : public CmFixture {
  protected:
    // The cluster stanzas of the daemon's administration file ("" outside a multicluster).
    virtual std::string clusters() const { return ""; }

    void SetUp() override {
        config_.admin("          schedd_host = true\n          class = small(2)\nsmall: type = class\n" + clusters());
        config_.set("CENTRAL_MANAGER_LIST", CmTestConfig::host());
        if (!clusters().empty()) config_.set("MULTICLUSTER", "true");
        startDaemon();
        host_ = CmTestConfig::host();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
        queue_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, queue_);
        setScheddUp(true);
    }
    void TearDown() override {
        queue_->clear();
        retireFiledSteps(schedd_);
        schedd_->setQueue(kScheddQueue, nullptr);
        schedd_->rel_ref(kTag);
    }

    void setScheddUp(bool up) {
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected | cmMachine::kReported, up);
        schedd_->lock().v();
    }

    // Files job number with its steps, each changed by shape (given the step's number) before filing.
    void fileJob(int number, std::vector<TestStep> steps, const std::function<void(Step&, int)>& shape = {}) {
        Job* job = make_test_job(host_, number, steps);
        JobStep::step_cursor_t cur = nullptr;
        int k = 0;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur), ++k) {
            s->nodes().insert_last(new Node);
            if (shape) shape(*s, k);
        }
        Vector<cmJob*> jobs(0, 5);
        std::vector<char> bytes = job_list_bytes({job});
        OxMemoryStream r(bytes.data(), bytes.size());
        ASSERT_EQ(daemon_->receive_steps(r, jobs, 7), 1);
        underQueues([&] { daemon_->process_received_steps(jobs); });
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
    }
    std::string jobId(int number) const { return host_ + "." + std::to_string(number); }
    cmStep* step(int number, int k) {
        std::string id = jobId(number) + "." + std::to_string(k);
        cmStep* s = find_step_by_id(daemon_->queues().global_steppath, id.c_str());
        if (s) s->rel_ref(nullptr);
        return s;
    }
    // Moves the step into state on the schedd's machine, as the queues would.
    void setState(cmStep* s, int state) {
        underQueues([&] {
            s->lock().p();
            cm::dequeue_step(s);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().list().next(nc)->machines().insert_last(schedd_);
            Step::machine_cursor_t mc = nullptr;
            s->machines().insert_last(schedd_, mc);
            s->state(state);
            cm::enqueue_step(s);
            s->lock().v();
        });
    }
    int flagsOf(cmStep* s) {
        s->lock().pr();
        const int f = s->stepFlags();
        s->lock().v();
        return f;
    }

    // Sends MoveJob for the job from peer (the record's user name: recordUser, else the peer's); the answer.
    std::string move(const std::string& job, const Peer& peer = kRoot, const char* recordUser = nullptr) {
        OxMoveJobParms parms(0);
        parms.job_id_ = job.c_str();
        parms.cluster_name_ = "b";
        parms.setUserName(recordUser ? recordUser : peer.user);
        OxMemoryStream w;
        Element* e = &parms;
        EXPECT_TRUE(w.route(e));
        EXPECT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = peer.user;
        id.uid = peer.uid;
        r.setPeerIdentity(id);
        r.setRouteFlag(143u);
        SemaphoreConfig& config = OxConfig::config_lock();
        config.pr();
        CommandDriver<MoveJobInboundTransaction>::run(r, nullptr, nullptr);
        config.v();
        return read_answer(r.bytes());
    }
    std::vector<MoveJobOutboundTransaction*> orders() const {
        std::vector<MoveJobOutboundTransaction*> out;
        for (OutboundTransAction* t : queue_->orders)
            if (auto* o = dynamic_cast<MoveJobOutboundTransaction*>(t)) out.push_back(o);
        return out;
    }

    std::string host_;
    cmMachine* schedd_ = nullptr;
    RecordingQueue* queue_ = nullptr;
};

TEST_F(MoveJobCmdTest, AnAdministratorsMoveHoldsEveryStepAndOrdersTheSchedd) {
    fileJob(1, {TestStep{}, TestStep{}});
    ASSERT_NE(step(1, 1), nullptr);
    EXPECT_EQ(move(jobId(1)), "0");
    for (int k : {0, 1}) {
        EXPECT_TRUE(flagsOf(step(1, k)) & Step::kFlagMoveHold) << k;
        EXPECT_EQ(step(1, k)->state(), Step::HOLD) << "filed with the held steps";
    }
    ASSERT_EQ(orders().size(), 1u);
    EXPECT_TRUE(logged("User root requested to move job " + jobId(1) + " to cluster b\n"));
    // A second request while the first is under way is refused, whatever the state.
    EXPECT_EQ(move(jobId(1)), "-32");
    EXPECT_TRUE(logged("2512-388 Cannot move job " + jobId(1) +
                       " because the job is already in the process of being moved.\n"));
    EXPECT_EQ(orders().size(), 1u);
}

// Every refusal is answered before anything changes, and no step of the job is touched, even those that
// passed before the refused one.
TEST_F(MoveJobCmdTest, RefusalsAreAnsweredAndChangeNoStep) {
    struct Case {
        const char* name;
        std::vector<TestStep> steps;
        std::function<void(Step&, int)> shape;
        int secondState;  // -1: as filed
        Peer peer;
        const char* answer;
        const char* logLine;
    } const cases[] = {
        {"not an administrator", {TestStep{}}, {}, -1, kAlice, "-1",
         "Oxbarrow administrator must issue MoveJob command\n"},
        {"second step running", {TestStep{}, TestStep{}}, {}, Step::RUNNING, kRoot, "-32",
         "because step %s.1 is not in an idle state, current state is RUNNING.\n"},
        {"interactive before its state", {TestStep{}, TestStep{}},
         [](Step& s, int) { s.flags_ |= cmStep::kFlagImmediate; }, Step::RUNNING, kRoot, "-1",
         "2512-385 Cannot move job %s because interactive jobs cannot be moved.\n"},
        {"distributed scale-across copy", {TestStep{}},
         [](Step& s, int) { s.stepVars()->flags_ |= StepVars::kScaleAcross | StepVars::kDistributed; }, -1,
         kRoot, "-1", "2512-390 Cannot move job %s because it is a scale_across job on the main cluster.\n"},
    };
    int number = 10;
    for (const Case& c : cases) {
        ++number;
        fileJob(number, c.steps, c.shape);
        if (c.secondState >= 0) {
            setState(step(number, 1), c.secondState);
            ASSERT_EQ(step(number, 1)->state(), c.secondState) << c.name;
        }
        const int firstFlags = flagsOf(step(number, 0));
        const int firstState = step(number, 0)->state();
        EXPECT_EQ(move(jobId(number), c.peer), c.answer) << c.name;
        std::string line = c.logLine;
        if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, jobId(number));
        EXPECT_TRUE(logged(line)) << c.name << ": " << line;
        EXPECT_EQ(flagsOf(step(number, 0)), firstFlags) << c.name;
        EXPECT_EQ(step(number, 0)->state(), firstState) << c.name;
        EXPECT_TRUE(orders().empty()) << c.name;
    }
}

TEST_F(MoveJobCmdTest, AnUnknownJobAndAnUnreadableRequesterAreAnswered) {
    EXPECT_EQ(move(jobId(404)), "-2");
    EXPECT_TRUE(logged("Job " + jobId(404) + " does not exist.\n"));
    fileJob(2, {TestStep{}});
    // A record in another user's name from a user who is no daemon: the request is not served, and says so.
    EXPECT_EQ(move(jobId(2), kAlice, "root"), "-1");
    EXPECT_TRUE(logged("Error found processing MoveJob command\n"));
    EXPECT_FALSE(flagsOf(step(2, 0)) & Step::kFlagMoveHold);
    // A daemon forwarding in an administrator's name gets no rights from the name: the test is on the
    // connection's user, here root.
    EXPECT_EQ(move(jobId(2), kRoot, "alice"), "0");
}

// Outside a multicluster a scale-across step may be moved.
TEST_F(MoveJobCmdTest, AScaleAcrossStepOfAPlainClusterMayBeMoved) {
    fileJob(3, {TestStep{}}, [](Step& s, int) { s.stepVars()->flags_ |= StepVars::kScaleAcross; });
    EXPECT_EQ(move(jobId(3)), "0");
}

TEST_F(MoveJobCmdTest, AGivenUpOrderReturnsEachStepToTheQueuesOfItsOwnHolds) {
    // Step 0 idle; step 1 also on user hold, which the move does not lift.
    fileJob(4, {TestStep{}, TestStep{}}, [](Step& s, int k) {
        if (k == 1) s.flags_ |= Step::kFlagUserHold;
    });
    ASSERT_EQ(move(jobId(4)), "0");
    ASSERT_EQ(orders().size(), 1u);
    MoveJobOutboundTransaction* order = orders()[0];
    // While the schedd is up the order is tried again three times, then given up.
    for (int i = 1; i <= MoveJobOutboundTransaction::kRetryLimit; ++i) EXPECT_EQ(order->reInit(i), 1) << i;
    EXPECT_TRUE(flagsOf(step(4, 0)) & Step::kFlagMoveHold);
    EXPECT_EQ(order->reInit(4), 0);
    EXPECT_TRUE(logged("Job " + jobId(4) + " cannot be moved, cannot connect to the schedd on " + host_ + ".\n"));
    EXPECT_FALSE(flagsOf(step(4, 0)) & Step::kFlagMoveHold);
    EXPECT_EQ(step(4, 0)->state(), Step::IDLE);
    EXPECT_FALSE(flagsOf(step(4, 1)) & Step::kFlagMoveHold);
    EXPECT_TRUE(flagsOf(step(4, 1)) & Step::kFlagUserHold);
    EXPECT_EQ(step(4, 1)->state(), Step::HOLD);
    // The job may be moved again.
    EXPECT_EQ(move(jobId(4)), "0");
}

TEST_F(MoveJobCmdTest, WithTheScheddDownTheFirstFailureGivesUp) {
    fileJob(5, {TestStep{}});
    ASSERT_EQ(move(jobId(5)), "0");
    ASSERT_EQ(orders().size(), 1u);
    setScheddUp(false);
    EXPECT_EQ(orders()[0]->reInit(1), 0);
    EXPECT_FALSE(flagsOf(step(5, 0)) & Step::kFlagMoveHold);
    EXPECT_EQ(step(5, 0)->state(), Step::IDLE);
}

class MoveJobMainTest : public MoveJobCmdTest {
  protected:
    std::string clusters() const override {
        return "m: type = cluster\n   local = true\n   main_scale_across_cluster = true\n"
               "b: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = b1\n";
    }
};

TEST_F(MoveJobMainTest, AScaleAcrossStepOfTheMainClusterStays) {
    fileJob(6, {TestStep{}}, [](Step& s, int) { s.stepVars()->flags_ |= StepVars::kScaleAcross; });
    EXPECT_EQ(move(jobId(6)), "-1");
    EXPECT_TRUE(logged("2512-390 Cannot move job " + jobId(6) + " because it is a scale_across job on the main cluster.\n"));
    fileJob(7, {TestStep{}});
    EXPECT_EQ(move(jobId(7)), "0");
}

}  // namespace
