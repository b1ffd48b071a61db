// The step-limit, checkpoint and spool reports, each received on a socket through the command table: what
// each does for the peer that speaks for the step or the job, and that any other peer is refused.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServeRecord.h"
#include "cm/StepFiling.h"
#include "cm/orders/StepOrders.h"
#include "cm/records/cmJob.h"
#include "config/OxConfig.h"
#include "job/CkptUpdateData.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "net/CommandTable.h"
#include "net/Security.h"
#include "stream/StreamDescriptor.h"

namespace {

// Passed with every reference this fixture takes or gives back by name: jobOf() takes the job's
// with it and TearDown() releases under the same tag.
constexpr const char* kTag = "test";

// This name matches the user in the security policy that SetUp() installs. alice is not in it, so
// she stands for a peer on the right machine but under the wrong user.
const Peer kOxbar{"oxbar", 4242};
const Peer kAlice{"alice", 5000};

// Derives a machine name from the running test's name, so it only works while a test is current.
// Each character that is not alphanumeric becomes a dash, so "A_b" with ".x" gives "A-b.x"; the
// suffix is added afterwards and keeps its dots. The cast matters because isalnum() is undefined
// for negative char values.
std::string testMachine(const char* suffix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '-';
    return name + suffix;
}

// Runs a daemon with two schedds and one execution machine. The helpers write a report into a
// memory stream and serve it as if a given user had sent it from a given machine. Tests then judge
// the outcome by the reply, the log, the limit queues and the orders held in startd_.
class StepReportsTest : public CmFixture {
  protected:
    void SetUp() override {
        scheddName_ = testMachine(".schedd.sr.test");
        otherName_ = testMachine(".other.sr.test");
        execName_ = testMachine(".exec.sr.test");
        config_.admin(scheddName_ + ": type = machine\n schedd_host = true\n" + otherName_ +
                      ": type = machine\n schedd_host = true\n" + execName_ + ": type = machine\n");
        config_.set("CM_DEBUG", "0x100000 0x20000 0x8000 handlers");
        startDaemon();
        setSecurityPolicy(SecurityPolicy{"oxbar", {}});
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(scheddName_.c_str()));
        other_ = static_cast<cmMachine*>(Machine::get_machine(otherName_.c_str()));
        exec_ = static_cast<cmMachine*>(Machine::get_machine(execName_.c_str()));
        // Only the two schedds are marked up, each under its own lock; exec_ serves as the step's
        // execution machine.
        for (cmMachine* m : {schedd_, other_}) {
            m->lock().p();
            m->setStatus(cmMachine::kScheddUp, true);
            m->lock().v();
        }
        // The pointer is kept besides being handed to exec_, because limitOrders() reads the
        // orders collected there.
        startd_ = new RecordingQueue(exec_);
        exec_->setQueue(kStartdQueue, startd_);
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
        other_->setQueue(kScheddQueue, new RecordingQueue(other_));
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void TearDown() override {
        // A step is taken off both limit queues, whichever holds it when the test ends, before
        // filer_ goes away, so that neither queue keeps a step past its test.
        for (cmStep* s : running_) {
            daemon_->queues().WallClockHardQueue.dequeue(s);
            daemon_->queues().WallClockSoftQueue.dequeue(s);
        }
        // Set only in a test that called jobOf(). The job leaves jobpath before the fixture's own
        // reference to it is dropped.
        if (job_) {
            daemon_->queues().jobpath.dequeue(job_);
            job_->rel_ref(kTag);
        }
        filer_.reset();
        exec_->setQueue(kStartdQueue, nullptr);
        schedd_->setQueue(kScheddQueue, nullptr);
        other_->setQueue(kScheddQueue, nullptr);
        setSecurityPolicy(SecurityPolicy{});
        for (cmMachine* m : {schedd_, other_, exec_}) m->rel_ref(kTag);
    }

    // A running step of the schedd on the execution machine with a hard limit, on the hard-limit queue.
    cmStep* running(const std::string& id) {
        // The full id is the schedd's name, a dot and the short id, so "1.0" becomes
        // "<schedd>.1.0".
        cmStep* s = filer_->fileOn((scheddName_ + "." + id).c_str(), schedd_, exec_, Step::RUNNING);
        s->lock().p();
        // The limit and the end time agree: 100 seconds, ending 100 seconds from now.
        // dispatch_time_ is not set here; a test that depends on it sets it itself.
        s->stepVars()->wallClockLimit().hard_ = 100;
        s->setHardLimitEndTime(static_cast<int>(Clock::get().now()) + 100);
        s->setExpectedEndTime(s->hardLimitEndTime());
        s->setFirstMachine(exec_);
        s->lock().v();
        daemon_->queues().WallClockHardQueue.enqueue(s);
        running_.push_back(s);
        return s;
    }
    // Serves the record with the table's entry for code from peer on machine; the reply ("none" if none).
    std::string send(int code, const std::vector<char>& record, const Peer& peer, cmMachine* machine) {
        // The machine also supplies the writer's name, so passing another machine changes both
        // sides of the sender's identity at once.
        return serve_record(*daemon_, record, peer,
                            {.code = code, .machine = machine, .writer = machine->name().c_str()});
    }
    // The record is the step id followed by the limit type, and the reader depends on that order.
    // Replies seen in these tests are "1" for a step that was found, "0" for an unknown one and
    // "none" for a refused peer.
    std::string stepLimit(const std::string& step, int type, const Peer& peer, cmMachine* from) {
        OxMemoryStream w;
        string id = step.c_str();
        w.route(id);
        w.route(type);
        w.endofrecord(TRUE);
        return send(90, w.bytes(), peer, from);
    }
    // The update is routed through an Element pointer, as the base type, not field by field. An
    // accepted update also answers "none", so callers must check the queue and the end times to
    // tell it from a refusal.
    std::string ckpt(cmStep* s, int event, int start, int end, const Peer& peer, cmMachine* from) {
        CkptUpdateData data;
        data.event_ = event;
        data.step_id_ = s->id();
        data.ckpt_start_time_ = start;
        data.ckpt_end_time_ = end;
        OxMemoryStream w;
        Element* e = &data;
        w.route(e);
        w.endofrecord(TRUE);
        return send(93, w.bytes(), peer, from);
    }
    // The target named in the record is independent of the machine it is sent from, which lets a
    // test claim a move to other_ while speaking from exec_.
    std::string moveSpool(const std::string& job, cmMachine* former, cmMachine* target, const Peer& peer,
                          cmMachine* from) {
        OxMemoryStream w;
        string j = job.c_str(), f = former->name(), t = target->name();
        w.route(j);
        w.route(f);
        w.route(t);
        w.endofrecord(TRUE);
        return send(156, w.bytes(), peer, from);
    }
    // The cast is unchecked, so this holds only while step-limit orders are all that reaches
    // startd_. The pointers still belong to the queue's list.
    std::vector<StepLimitOutboundTransaction*> limitOrders() {
        std::vector<StepLimitOutboundTransaction*> out;
        for (OutboundTransAction* t : startd_->orders)
            out.push_back(static_cast<StepLimitOutboundTransaction*>(t));
        return out;
    }
    // A job of the schedd whose one step is s, filed in jobpath.
    std::string jobOf(cmStep* s, const std::string& id) {
        // There is one job_ slot and TearDown() releases only that one, so call this at most once
        // in a test.
        job_ = new cmJob;
        job_->get_ref(kTag);
        job_->id_ = id.c_str();
        job_->schedd_host_ = schedd_->name();
        // The job lists a separate step object with the same id, not s itself; the move test
        // nevertheless expects s to change schedd.
        auto* listed = new cmStep(s->id().c_str());
        job_->stepList().addStep(listed);
        daemon_->queues().jobpath.enqueue(job_, job_);
        return id;
    }

    std::string scheddName_, otherName_, execName_;
    cmMachine* schedd_ = nullptr;
    cmMachine* other_ = nullptr;
    cmMachine* exec_ = nullptr;
    RecordingQueue* startd_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
    std::vector<cmStep*> running_;
    cmJob* job_ = nullptr;
};

TEST_F(StepReportsTest, AStepLimitFromTheStepsStartdIsRelayedBackByItsType) {
    cmStep* s = running("1.0");
    const std::string id = s->id().c_str();
    EXPECT_EQ(stepLimit(id, 2, kOxbar, exec_), "1");
    EXPECT_TRUE(logged("Step " + id + " exceeded the Hard Wall Clock limit\n"));
    // Type 7 is the soft limit on the way in but goes back out as type 3, while the hard limit
    // stays 2 both ways.
    EXPECT_EQ(stepLimit(id, 7, kOxbar, exec_), "1");
    EXPECT_TRUE(logged("Step " + id + " exceeded the Soft Wall Clock limit\n"));
    EXPECT_EQ(s->softLimitPassed(), 1);
    // This must be an ASSERT, since the next lines index into the list.
    ASSERT_EQ(limitOrders().size(), 2u);
    EXPECT_EQ(limitOrders()[0]->limitType(), 2);
    EXPECT_EQ(limitOrders()[1]->limitType(), 3);
    // Both orders are logged under the hard queue's name, the soft one included, hence two.
    EXPECT_EQ(countLogged("WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step " + id),
              2);
    EXPECT_EQ(stepLimit("no.such.0", 2, kOxbar, exec_), "0");
    EXPECT_TRUE(logged("Step no.such.0 not found by StepLimit command.\n"));
    EXPECT_EQ(limitOrders().size(), 2u);
}

// A limit extended here after the startd learned it (oxmodify -W) has not passed: the step goes on until the
// startd's next report finds it passed by the central manager's own limit.
TEST_F(StepReportsTest, AStepLimitBeforeTheExtendedLimitLeavesTheStepRunning) {
    cmStep* s = running("3.0");
    const std::string id = s->id().c_str();
    s->lock().p();
    // Dispatched 10 seconds ago with a limit of 100, the step has 90 seconds left. The report is
    // still answered "1", but no order goes out.
    s->dispatch_time_ = static_cast<int64_t>(Clock::get().now()) - 10;
    s->lock().v();
    EXPECT_EQ(stepLimit(id, 2, kOxbar, exec_), "1");
    EXPECT_TRUE(
        logged("Step " + id + " has not passed its Hard Wall Clock limit as extended; it goes on.\n"));
    EXPECT_TRUE(limitOrders().empty());
    s->lock().p();
    // Now 200 seconds have run against the same 100, so the limit has passed. Only dispatch_time_
    // changed between the two reports; hardLimitEndTime() was left alone.
    s->dispatch_time_ = static_cast<int64_t>(Clock::get().now()) - 200;
    s->lock().v();
    EXPECT_EQ(stepLimit(id, 2, kOxbar, exec_), "1");
    EXPECT_TRUE(logged("Step " + id + " exceeded the Hard Wall Clock limit\n"));
    ASSERT_EQ(limitOrders().size(), 1u);
}

TEST_F(StepReportsTest, AStepLimitFromAnotherMachineOrUserIsRefused) {
    cmStep* s = running("2.0");
    const std::string id = s->id().c_str();
    // First the right user on the wrong machine, then the wrong user on the right one: each half
    // of the identity is refused by itself.
    EXPECT_EQ(stepLimit(id, 2, kOxbar, other_), "none");
    EXPECT_EQ(stepLimit(id, 2, kAlice, exec_), "none");
    EXPECT_EQ(countLogged("StepLimit for step " + id + " from user"), 2);
    EXPECT_TRUE(limitOrders().empty());
    EXPECT_FALSE(logged("exceeded the Hard Wall Clock limit"));
}

TEST_F(StepReportsTest, ACheckpointKeepsTheLimitsOutOfItsWayAndOnlyTheStepsScheddReportsIt) {
    cmStep* s = running("3.0");
    const int end = s->hardLimitEndTime();
    const int now = static_cast<int>(Clock::get().now());
    // Another schedd, and a user on the right one, change nothing.
    ckpt(s, CkptUpdateData::kCkptStart, now, 0, kOxbar, other_);
    ckpt(s, CkptUpdateData::kCkptStart, now, 0, kAlice, schedd_);
    EXPECT_EQ(countLogged("CkptUpdate for step " + std::string(s->id().c_str()) + " from user"), 2);
    EXPECT_TRUE(daemon_->queues().WallClockHardQueue.is_queued(s));

    // A checkpoint's start takes the step off the hard-limit queue, so the limit cannot fall due
    // while it is being written.
    EXPECT_EQ(ckpt(s, CkptUpdateData::kCkptStart, now, 0, kOxbar, schedd_), "none");
    EXPECT_FALSE(daemon_->queues().WallClockHardQueue.is_queued(s));
    ckpt(s, CkptUpdateData::kCkptEnd, now, now + 30, kOxbar, schedd_);
    EXPECT_TRUE(daemon_->queues().WallClockHardQueue.is_queued(s));
    // The checkpoint took 30 seconds, from now to now + 30, and both end times move by that much:
    // a limit at now + 100 becomes now + 130.
    EXPECT_EQ(s->hardLimitEndTime(), end + 30);
    EXPECT_EQ(s->expectedEndTime(), end + 30);
    // An end not after its start moves nothing but still puts the step back.
    ckpt(s, CkptUpdateData::kCkptStart, now, 0, kOxbar, schedd_);
    ckpt(s, CkptUpdateData::kCkptEnd, now, now, kOxbar, schedd_);
    EXPECT_TRUE(daemon_->queues().WallClockHardQueue.is_queued(s));
    EXPECT_EQ(s->hardLimitEndTime(), end + 30);
}

TEST_F(StepReportsTest, MoveSpoolJobsIsTakenOnlyFromTheNewScheddAndMovesTheSteps) {
    cmStep* s = filer_->fileIdle((scheddName_ + ".4.0").c_str(), schedd_);
    const std::string job = jobOf(s, scheddName_ + ".4");
    // The former schedd is not fenced yet.
    EXPECT_EQ(moveSpool(job, schedd_, other_, kOxbar, other_), "4");
    schedd_->lock().p();
    schedd_->set_schedd_fenced(1);
    schedd_->lock().v();
    // Only the new schedd's daemons say they took the spool over.
    EXPECT_EQ(moveSpool(job, schedd_, other_, kOxbar, exec_), "none");
    EXPECT_EQ(moveSpool(job, schedd_, other_, kAlice, other_), "none");
    EXPECT_EQ(countLogged("MoveSpoolJobs of job " + job + " to " + otherName_ + " from user"), 2);
    // Checked before the accepted request, to show that neither the early report nor the two
    // refused ones moved the step.
    EXPECT_EQ(s->scheddMachine(), schedd_);

    EXPECT_EQ(moveSpool(job, schedd_, other_, kOxbar, other_), "1");
    EXPECT_EQ(s->scheddMachine(), other_);
    EXPECT_EQ(job_->schedd_host_, other_->name());
    cmStep* filed = other_->scheddSteps.find(s);
    EXPECT_EQ(filed, s);
    // A successful find() hands back a reference that must be released. The guard is needed
    // because EXPECT_EQ lets the test go on after a failed lookup.
    if (filed) filed->rel_ref(nullptr);
    EXPECT_EQ(s->state(), Step::IDLE);
    // No job with this id was filed, which gets its own answer, "2", even though the sender and
    // the fence are in order.
    EXPECT_EQ(moveSpool(scheddName_ + ".99", schedd_, other_, kOxbar, other_), "2");
    schedd_->lock().p();
    schedd_->set_schedd_fenced(0);
    schedd_->lock().v();
}

}  // namespace
