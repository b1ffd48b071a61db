// Steps bound to reservations: the enqueue that binds or parks a step, the orphans a new reservation takes
// in, unbinding, and JobBind 126 served through the command table (its refusals change no step).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ServedCommandFixture.h"
#include "cm/reservations/StepBinding.h"
#include "cm/reservations/cmReservations.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "net/ReservationParms.h"

namespace {

// Steps and reservations are filed into a daemon's queues, or sent to it as served command 126,
// and the tests then read back where a step waits and what its binding fields hold. Reservations
// are made first and steps second, except where a test wants the step orphaned. The helpers that
// change queues directly work between lockQueues and unlockQueues, while binding requests go
// through the command path as bytes. The fixture keeps what it made until TearDown, so a test can
// still inspect a reservation after its steps are gone.
constexpr char kTag[] = "binding test";

class BindingTest : public ServedCommandTest {
  public:
    // Binding takes effect under this policy; the derived fixture swaps the string and gets a
    // refusal instead.
    const char* policy() const override { return "BACKFILL"; }

    void TearDown() override {
        // The steps may outlive the test in the orders queued for them: they forget their jobs first.
        for (cmStep* s : asked_) s->JobStep::setJob(nullptr);
        // Retired while the fixture still holds the reservations, because a filed step can sit on
        // a reservation's own waiting or running path.
        filer_->retireAll();
        for (cmReservation* r : made_) r->rel_ref(kTag);
        for (Job* j : jobs_) j->rel_ref(kTag);
        ServedCommandTest::TearDown();
    }

    // A reservation of owner over machine 0, an hour ahead, filed as a make request files it.
    cmReservation* reserve(const std::string& id, const char* owner = "alice", int mode = 0,
                           std::vector<const char*> users = {}) {
        auto* r = new cmReservation();
        // This reference keeps the returned pointer usable until TearDown, whatever the queues do
        // with theirs.
        r->get_ref(kTag);
        made_.push_back(r);
        r->reservation_id_ = id.c_str();
        r->owner_ = owner;
        r->group_ = "staff";
        r->mode_ = mode;
        r->setup_interval_ = 60;
        // The start lies 3600 ahead, so the reservation is not active when steps are filed, and a
        // bound step waits with a message saying so.
        r->setReservationStartTime(Clock::get().now() + 3600);
        r->duration_ = 600;
        for (const char* u : users) r->users_.insert(u);
        Vector<string> names;
        names.insert(machines_[0]->name());
        r->addMachines(names);
        // Initialising and filing happen under one hold of the queues lock. A filing that fails is
        // reported, but the pointer is still returned because EXPECT does not stop the helper.
        daemon_->lockQueues(kTag);
        r->initializeCM(nullptr, nullptr);
        EXPECT_EQ(daemon_->reservations().enqueue_reservation(r, false), EnqueueResult::Queued);
        daemon_->unlockQueues(kTag);
        return r;
    }
    // Changes the status only: no step is dequeued or filed again here, so a test that wants a
    // step's wait reason worked out anew must do that itself.
    void setState(cmReservation* r, int state) {
        daemon_->lockQueues(kTag);
        r->setReservationStatus(state);
        daemon_->unlockQueues(kTag);
    }

    // An idle step of owner that asks for a reservation (none: asks for none), filed as arrival files it.
    cmStep* asking(const std::string& id, const std::string& requested, const char* owner = "alice",
                   int method = 0) {
        // The prefix is added to the step's id here, but the requested reservation id is used as
        // given, so callers pass "s" for the step and prefix_ + "late.r" for the reservation.
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_, owner);
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = 1;
        auto* task = new Task;
        task->instances_ = 1;
        ContextList<Task>::cursor_t tc = nullptr;
        node->tasks().insert_last(task, tc);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        // A job of its own that gives the step its owner (the queues count none for it).
        auto* j = new Job();
        j->get_ref(kTag);
        j->credential()->owner_ = owner;
        jobs_.push_back(j);
        s->JobStep::setJob(j);
        asked_.push_back(s);
        // Both fields must be set before file(), since filing is where the step gets bound or
        // parked. Method 0 leaves the choice to the reservation: a firm one gives 4, one with mode
        // 0 gives 8.
        s->requested_reservation_id_ = requested.c_str();
        s->reservation_binding_ = method;
        return filer_->file(s);
    }

    // The step runs on machine 0, moved through the queues.
    void run(cmStep* s) {
        // Lock order is the queues first, then the step, released in reverse.
        daemon_->lockQueues(kTag);
        s->lock().p();
        // The step leaves its paths before its state and machines change, and enters again
        // afterwards, so that a bound step moves from reswaitpath to resrunningstepspath.
        cm::dequeue_step(s);
        ContextList<Node>::cursor_t nc = nullptr;
        // The machine goes into both the node's list and the step's list, so the two agree when
        // the step is filed again.
        s->nodes().list().next(nc)->machines().insert_last(machines_[0]);
        Step::machine_cursor_t mc = nullptr;
        s->machines().insert_last(machines_[0], mc);
        s->state(Step::RUNNING);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues(kTag);
    }
    bool waitsOn(BTreeManager<cmStep, cmStep>& path, cmStep* s) {
        cmStep* f = path.find(s);
        // The lookup's reference is dropped at once; what follows compares addresses only, so a
        // different record found under an equal key does not count.
        if (f) f->rel_ref(nullptr);
        return f == s;
    }
    // Where the step waits: its reservation's paths, the orphan path, the global wait queue.
    std::string where(cmStep* s, cmReservation* r) {
        // Names are added in a fixed order with a trailing space, so a soft step reads "reswait
        // globalwait ". An empty result means none of the paths looked at holds the step; with r
        // null, only the orphan and global paths are looked at.
        std::string w;
        if (r && waitsOn(r->reswaitpath, s)) w += "reswait ";
        if (r && waitsOn(r->resrunningstepspath, s)) w += "resrunning ";
        if (waitsOn(daemon_->queues().orphanpath, s)) w += "orphan ";
        if (waitsOn(daemon_->queues().globalwaitpath, s)) w += "globalwait ";
        return w;
    }
    // Reads as bound id, method, requested id: "/0/x" is an unbound step still asking for x, and
    // "x/4/" is one bound firmly to x with its request cleared.
    std::string bound(cmStep* s) {
        return std::string(s->reservation_id_.c_str()) + "/" + std::to_string(s->reservation_binding_) + "/" +
               s->requested_reservation_id_.c_str();
    }
    // The reservation lists its steps by id, not by pointer, so this compares ids.
    static bool inBoundSteps(cmReservation* r, cmStep* s) {
        for (int i = 0; i < r->bound_step_ids_.size(); ++i)
            if (r->bound_step_ids_[i] == s->id()) return true;
        return false;
    }

    // JobBind for the steps from peer; the answer.
    std::string bind(std::vector<cmStep*> steps, const std::string& id, int method, const Peer& peer,
                     bool unbind = false) {
        // The request names the same user as the peer that sends it. The result is the answer as
        // text, "0" for success and a negative code for a refusal.
        OxBindParms parms;
        parms.setUserName(peer.user);
        for (cmStep* s : steps) parms.steps_.insert(s->id());
        parms.reservation_id_ = id.c_str();
        parms.unbind_ = unbind ? 1 : 0;
        parms.binding_method_ = method;
        OxMemoryStream w;
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), peer, 126);
    }

    // The reservations and jobs listed here hold one reference each under kTag, released in
    // TearDown.
    std::vector<cmReservation*> made_;
    std::vector<Job*> jobs_;
    // No reference is taken for these; the list exists so that TearDown can part the steps from
    // their jobs.
    std::vector<cmStep*> asked_;
};

// The four rows cover firm, soft, missing and not permitted. The first two end bound and IDLE; the
// others keep their request, go to the orphan path and become NOTQUEUED.
TEST_F(BindingTest, EnqueueBindsAStepThatMayUseItsReservationAndParksTheOthers) {
    cmReservation* firm = reserve(prefix_ + "firm.r", "alice", RESERVATION_FIRM_BINDING);
    cmReservation* soft = reserve(prefix_ + "soft.r", "alice");
    cmReservation* bobs = reserve(prefix_ + "bob.r", "bob");
    struct Case {
        const char* name;
        std::string requested;
        cmReservation* r;
        const char* where;
        std::string bound;
        int state;
        std::string message;
    } const cases[] = {
        {"firm", prefix_ + "firm.r", firm, "reswait ", prefix_ + "firm.r/4/", Step::IDLE,
         "The reservation ID of this job step is " + prefix_ +
             "firm.r. The job step can not start since the reservation is not active yet.\n"},
        // A soft step also stays in the ordinary queues.
        {"soft", prefix_ + "soft.r", soft, "reswait globalwait ", prefix_ + "soft.r/8/", Step::IDLE,
         "The reservation ID of this job step is " + prefix_ +
             "soft.r. The job step can not start since the reservation is not active yet.\n"},
        {"missing", prefix_ + "none.r", nullptr, "orphan ", "/0/" + prefix_ + "none.r", Step::NOTQUEUED,
         "Reservation " + prefix_ + "none.r does not exist.\n"},
        {"not permitted", prefix_ + "bob.r", bobs, "orphan ", "/0/" + prefix_ + "bob.r", Step::NOTQUEUED,
         "The step owner alice has no permission to use reservation " + prefix_ + "bob.r.\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives the steps ids s0 to s3, so rows sharing one daemon do not collide.
        cmStep* s = asking("s" + std::to_string(n++), c.requested);
        EXPECT_EQ(where(s, c.r), c.where);
        EXPECT_EQ(bound(s), c.bound);
        EXPECT_EQ(s->state(), c.state);
        EXPECT_EQ(messagesOf(s), c.message);
        if (c.r) {
            // A bound text starting with a slash has an empty reservation id, so bob's reservation
            // must not list the step, while the firm and soft ones must.
            EXPECT_EQ(inBoundSteps(c.r, s), c.bound[0] != '/');
        }
    }
}

// Only what the daemons filed binds: the job file's word alone leaves the step in the ordinary queues.
TEST_F(BindingTest, TheJobFilesWordAloneBindsNothing) {
    cmStep* s = filer_->make((prefix_ + "s").c_str(), schedd_);
    // The id goes into the step's variables, and requested_reservation_id_ is left alone, unlike
    // in asking().
    s->stepVars()->reservation_id_ = (prefix_ + "r").c_str();
    auto* node = new Node;
    node->min_instances_ = node->max_instances_ = 1;
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().insert_last(node, nc);
    filer_->file(s);
    EXPECT_EQ(where(s, nullptr), "globalwait ");
    EXPECT_EQ(s->state(), Step::IDLE);
}

TEST_F(BindingTest, AnOrphanIsBoundWhenItsReservationIsFiledAndAnEndedStepLeavesBoundSteps) {
    cmStep* s = asking("s", prefix_ + "late.r");
    ASSERT_EQ(s->state(), Step::NOTQUEUED);
    // Filing the reservation is what takes the orphan in: its state goes from NOTQUEUED to IDLE
    // and its request becomes a binding, with no call made on the step.
    cmReservation* r = reserve(prefix_ + "late.r", "alice", RESERVATION_FIRM_BINDING);
    EXPECT_EQ(where(s, r), "reswait ");
    EXPECT_EQ(s->state(), Step::IDLE) << capture_.sink().all();
    EXPECT_EQ(bound(s), prefix_ + "late.r/4/");
    // Its reservation active, the step waits for no reason.
    daemon_->lockQueues(kTag);
    // The step is off the queues while the status changes, and filing it again works out its wait
    // message afresh, now empty.
    s->lock().p();
    cm::dequeue_step(s);
    r->setReservationStatus(RESERVATION_ACTIVE);
    cm::enqueue_step(s);
    s->lock().v();
    daemon_->unlockQueues(kTag);
    EXPECT_EQ(messagesOf(s), "");
    filer_->retireAll();
    // The reservation outlives its steps through the fixture's reference, so its list and path can
    // still be read.
    EXPECT_FALSE(inBoundSteps(r, s));
    EXPECT_EQ(r->reswaitpath.count(), 0);
}

TEST_F(BindingTest, UnbindingAllReturnsWaitingStepsToTheQueuesAndLeavesRunningOnesRunning) {
    cmReservation* r = reserve(prefix_ + "r", "alice", RESERVATION_FIRM_BINDING);
    cmStep* waiting = asking("w", prefix_ + "r");
    cmStep* running = asking("x", prefix_ + "r");
    run(running);
    ASSERT_EQ(where(running, r), "resrunning ");
    daemon_->lockQueues(kTag);
    // Called with the queues lock held, as it moves steps between paths.
    r->unbind_all_steps();
    daemon_->unlockQueues(kTag);
    EXPECT_EQ(where(waiting, r), "globalwait ");
    // Unbinding clears the reservation id but leaves method 4 behind.
    EXPECT_EQ(bound(waiting), "/4/");
    // The running step leaves the reservation's path without joining a waiting one, so the text is
    // empty although it still runs.
    EXPECT_EQ(where(running, r), "");
    EXPECT_EQ(running->state(), Step::RUNNING);
    EXPECT_EQ(running->reservation_id_, "");
    EXPECT_EQ(r->bound_step_ids_.size(), 0);
}

TEST_F(BindingTest, BindRefusalsAnswerTheirCodeAndChangeNoStep) {
    cmReservation* mine = reserve(prefix_ + "mine.r", "alice", RESERVATION_FIRM_BINDING);
    reserve(prefix_ + "bob.r", "bob");
    cmReservation* over = reserve(prefix_ + "over.r", "alice");
    // A cancelled reservation is still found by its id, hence -21 below and not the -17 of an
    // unknown one.
    setState(over, RESERVATION_CANCEL);
    cmStep* idle = asking("i", "");
    cmStep* bobs = asking("b", "", "bob");
    cmStep* busy = asking("x", "");
    run(busy);
    // Drops the orders queued during set-up, so the zero count below measures the refused requests
    // alone.
    queue_->clear();
    struct Case {
        const char* name;
        std::vector<cmStep*> steps;
        std::string id;
        Peer peer;
        int method;
        const char* answer;
    } const cases[] = {
        {"no id", {idle}, "", kAlice, 0, "-17"},
        {"unknown", {idle}, prefix_ + "none.r", kAlice, 0, "-17"},
        {"occurrence of a one-time reservation", {idle}, prefix_ + "mine.r.2", kAlice, 0, "-17"},
        {"cancelled", {idle}, prefix_ + "over.r", kAlice, 0, "-21"},
        {"another's reservation", {idle}, prefix_ + "bob.r", kAlice, 0, "-19"},
        // All or nothing: the step that may be bound is not bound either.
        {"another's step", {idle, bobs}, prefix_ + "mine.r", kAlice, 0, "-19"},
        {"not idle", {idle, busy}, prefix_ + "mine.r", kAlice, 0, "-16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bind(c.steps, c.id, c.method, c.peer), c.answer);
        // "/0/" is how these steps read when filed with no request, so any partial binding would
        // show, even of the idle step sent beside bob's.
        for (cmStep* s : c.steps) EXPECT_EQ(bound(s), "/0/");
        EXPECT_EQ(where(idle, mine), "globalwait ");
        EXPECT_EQ(queue_->count(), 0u);
    }
}

// One step goes from unbound to firm on alice's reservation, to soft on bob's, and back to
// unbound, so each request starts from what the last one left.
TEST_F(BindingTest, BindAndUnbindMoveTheStepsBetweenTheQueues) {
    cmReservation* r = reserve(prefix_ + "r", "alice", RESERVATION_FIRM_BINDING);
    cmReservation* bobs = reserve(prefix_ + "bob.r", "bob");
    cmStep* s = asking("s", "");
    // The reservation's default method.
    EXPECT_EQ(bind({s}, prefix_ + "r", 0, kAlice), "0");
    EXPECT_EQ(bound(s), prefix_ + "r/4/");
    EXPECT_EQ(where(s, r), "reswait ");
    EXPECT_TRUE(s->recreate_step_vector);
    // Bound as asked already: nothing to do, and no refusal.
    EXPECT_EQ(bind({s}, prefix_ + "r", 4, kAlice), "0");
    EXPECT_EQ(where(s, r), "reswait ");
    // An administrator binds to a reservation the owner's list does not name; soft stays queued.
    EXPECT_EQ(bind({s}, prefix_ + "bob.r", 8, kRoot), "0");
    EXPECT_EQ(bound(s), prefix_ + "bob.r/8/");
    // Asked about the old reservation, this shows the step has left its paths; bob's paths are not
    // looked at here.
    EXPECT_EQ(where(s, r), "globalwait ");
    EXPECT_FALSE(inBoundSteps(r, s));
    // Unbinding needs no reservation id, and the method of the last binding, 8, stays on the step.
    EXPECT_EQ(bind({s}, "", 0, kAlice, true), "0");
    EXPECT_EQ(bound(s), "/8/");
    EXPECT_EQ(where(s, bobs), "globalwait ");
}

class BindingOtherPolicyTest : public BindingTest {
  public:
    const char* policy() const override { return "API"; }
};

// No reservation is filed here. Under BACKFILL the step would be orphaned with its request kept
// and the bind would answer -17; here the request is cleared and -14 comes back, so the policy is
// judged before the id.
TEST_F(BindingOtherPolicyTest, BindIsRefusedAndAStepNamingAReservationIsQueuedWithoutIt) {
    cmStep* s = asking("s", prefix_ + "r");
    EXPECT_EQ(bound(s), "/0/");
    EXPECT_EQ(bind({s}, prefix_ + "r", 0, kAlice), "-14");
}

}  // namespace
