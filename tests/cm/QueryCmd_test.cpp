// The query transactions on a configured daemon: which jobs, steps, machines and cluster record a query
// answers, the ending integer, and the requester taken from the connection.
#include "cm/transactions/QueryCmd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/ArrivalTestUtil.h"
#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/orders/StepOrders.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/torusline/cmTorusline.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "machine/ClusterRecord.h"
#include "net/CommandDriver.h"

namespace {

// Runs the daemon's query handlers in-process, with memory streams in place of sockets, and checks
// the records they write back. A test files jobs through the daemon's own arrival path, fills a
// QueryParms and passes it to ask(), which encodes it, puts the peer's identity and the
// transaction code on the stream, runs the handler to its end and decodes the reply into an
// Answer. The Answer owns a reference to what it holds, so pointers taken from it live no longer
// than it does. Jobs and steps sit in the daemon's shared queues, so TearDown has to unlink them
// before the machine reference goes.
constexpr const char* kTag = "test";

std::string this_host() {
    return CmTestConfig::host();
}

// Who the connection authenticated.
struct Peer {
    const char* user;
    uid_t uid;
};
const Peer kAlice{"alice", 54321};
const Peer kBob{"bob", 54322};
const Peer kRoot{"root", 0};

// What a query answered: its objects (with a reference each) and the ending integer (-1: none came).
struct Answer {
    // Each pointer carries one reference under kTag, taken in read_answer() and given back by the
    // destructor.
    std::vector<Element*> objects;
    int ending = -1;
    // Counts the ending integer's record too: two jobs and the integer make 3.
    int records = 0;

    Answer() = default;
    // A copy would give back the same references a second time, so an Answer can only be moved.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    Answer(Answer&& o) noexcept : objects(std::move(o.objects)), ending(o.ending), records(o.records) {
        // The source must end up empty, or its destructor would release references that now belong
        // to the new Answer.
        o.objects.clear();
    }
    ~Answer() {
        for (Element* e : objects) e->rel_ref(kTag);
    }
    // Picks the jobs out by their dynamic type, in the order they arrived. The pointers are
    // borrowed: no reference is added, so they must not outlive the Answer.
    std::vector<Job*> jobs() const {
        std::vector<Job*> out;
        for (Element* e : objects)
            if (auto* j = dynamic_cast<Job*>(e)) out.push_back(j);
        return out;
    }
};

// The step ids a job of an answer carries, in order.
std::vector<std::string> step_ids(Job* job) {
    std::vector<std::string> out;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) out.push_back(s->id().c_str());
    return out;
}

class QueryCmdTest : public CmFixture {
  protected:
    void SetUp() override {
        // The settings that come before the first label name no machine of their own; two labelled
        // machines follow. node.query.test is the second ordinary machine of the machine and
        // cluster queries, quiet.query.test the submit-only one that never gets the reported
        // status.
        config_.admin(
            "          schedd_host = true\n          class = small(2) large(1)\n"
            "node.query.test: type = machine\n          class = small(1)\n"
            "quiet.query.test: type = machine\n          class = small(1)\n          submit_only = true\n");
        config_.set("CENTRAL_MANAGER_LIST", this_host());
        // The configuration has to be complete before this call; the machine lookup below relies
        // on the daemon having started.
        startDaemon();
        host_ = this_host();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
        queue_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, queue_);
        schedd_->lock().p();
        // kReported matters to the machine query, which answers only reported machines: without it
        // this host would be absent from the QUERY_ALL answer.
        schedd_->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected | cmMachine::kReported, true);
        schedd_->lock().v();
    }
    void TearDown() override {
        // Goes first because it still works on schedd_'s step list; the reference from SetUp is
        // given back last.
        retireAll();
        schedd_->setQueue(kScheddQueue, nullptr);
        schedd_->rel_ref(kTag);
    }
    // Empties the daemon's queues in three passes: collect the steps with a reference each, move
    // the live ones to TERMINATED under "Update Queues", then unlink them from the schedd, the
    // step path and their job. The jobs follow once their steps have let go of them.
    void retireAll() {
        std::vector<cmStep*> steps;
        daemon_->queues().global_steppath.lock().p();
        for (cmStep* s = daemon_->queues().global_steppath.first(); s;
             s = daemon_->queues().global_steppath.next()) {
            // The path lock is released before the steps are worked on, so this reference keeps
            // them alive until the last pass.
            s->get_ref(kTag);
            steps.push_back(s);
        }
        daemon_->queues().global_steppath.lock().v();
        underQueues([&] {
            for (cmStep* s : steps) {
                s->lock().p();
                // Steps that have already terminated or have no class record skip the state
                // change, but are still unlinked below.
                if (s->state() != Step::TERMINATED && s->classRec()) {
                    // The step leaves its queue under the old state and enters one under the new
                    // state, so the change of state has to stand between the two calls.
                    cm::dequeue_step(s);
                    s->state(Step::TERMINATED);
                    cm::enqueue_step(s);
                }
                s->lock().v();
            }
        });
        for (cmStep* s : steps) {
            schedd_->scheddSteps.dequeue(s);
            // A second reference for the time of the unlinking. It and the one from the collecting
            // pass are both given back below, after the step is off the path and detached from its
            // job.
            s->get_ref(kTag);
            daemon_->queues().global_steppath.dequeue(s);
            s->setCmjob(nullptr);
            s->rel_ref(kTag);
            s->rel_ref(kTag);
        }
        std::vector<cmJob*> jobs;
        // The walk only collects; the dequeues come after it and after the unlock, so no entry is
        // removed under the first()/next() cursor.
        daemon_->queues().jobpath.lock().p();
        for (cmJob* j = daemon_->queues().jobpath.first(); j; j = daemon_->queues().jobpath.next())
            jobs.push_back(j);
        daemon_->queues().jobpath.lock().v();
        for (cmJob* j : jobs) daemon_->queues().jobpath.dequeue(j);
        // Leaves no entry behind for a step that was released above.
        daemon_->queues().immediate_steps_list.clear();
    }
    // Files the jobs as arrival does.
    void file(std::vector<Job*> list) {
        // Encodes the jobs, has the daemon decode them into its own cmJob objects and then files
        // those under the queue locks. The objects the caller passed in are therefore not the ones
        // in the queues; tests look steps up by id afterwards.
        Vector<cmJob*> jobs(0, 5);
        std::vector<char> bytes = job_list_bytes(std::move(list));
        OxMemoryStream r(bytes.data(), bytes.size());
        // A failed assertion returns from this helper only: the test body would go on with nothing
        // filed.
        ASSERT_EQ(daemon_->receive_steps(r, jobs, 7), 1);
        underQueues([&] { daemon_->process_received_steps(jobs); });
        // Gives back the reference held under the receiving function's name; the tag has to be
        // spelled exactly as it is there to pair up.
        for (int i = 0; i < jobs.size(); ++i)
            jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
    }

    // Runs the handler of code on the request from peer; answers what came back.
    template <class Handler>
    Answer ask(int code, QueryParms& parms, const Peer& peer = kRoot) {
        OxMemoryStream w;
        // The request lives on the caller's stack. This reference is not given back here, so a
        // balanced get and release while it is routed cannot bring its count to zero.
        parms.get_ref(kTag);
        EXPECT_TRUE(w.route(*static_cast<Element*>(&parms)));
        EXPECT_TRUE(w.endofrecord(TRUE));
        // A second stream starts out with the request as its input; what the handler writes to it
        // is the reply, which r.bytes() returns after the run.
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        // This is the identity of the connection. The user name inside the request is set
        // separately by the test, so the two can disagree.
        id.userName = peer.user;
        id.uid = peer.uid;
        r.setPeerIdentity(id);
        r.setRouteFlag(static_cast<unsigned>(code));
        // Runs on the calling thread, so the reply can be read as soon as this returns.
        CommandDriver<Handler>::run(r, nullptr, nullptr);
        return read_answer(r.bytes());
    }
    // Reads one object per record until the ending integer, a missing object or a record that
    // cannot be skipped. An empty reply gives ending -1 and records 0, which tells "not answered"
    // apart from an ending integer of 0.
    static Answer read_answer(const std::vector<char>& bytes) {
        Answer a;
        if (bytes.empty()) return a;
        OxMemoryStream r(bytes.data(), bytes.size());
        for (;;) {
            Element* e = read_answer_object(r);
            if (!e) break;
            if (e->type() == OX_INTEGER) {
                e->to_int(a.ending);
                // The integer is not kept in the Answer, so it is freed here once its value is
                // copied out.
                e->deallocate();
                ++a.records;
                break;
            }
            e->get_ref(kTag);
            a.objects.push_back(e);
            ++a.records;
            if (!r.skiprecord()) break;
        }
        return a;
    }
    // Returns its argument so that the flags can be set inside the call to ask().
    static QueryParms& request(QueryParms& p, int flags) {
        p.query_flags_ = flags;
        return p;
    }
    std::string jobId(int n) const { return host_ + "." + std::to_string(n); }
    std::string stepId(int n, int k) const { return jobId(n) + "." + std::to_string(k); }

    std::string host_;
    cmMachine* schedd_ = nullptr;
    RecordingQueue* queue_ = nullptr;
};

// ---- the job query ----

TEST_F(QueryCmdTest, QueryAllSendsEveryJobOnceWithAllItsStepsAndTheEndingInteger) {
    file({make_test_job(host_, 1, {TestStep{}, TestStep{}, TestStep{}}),
          make_test_job(host_, 2, {TestStep{}})});
    QueryParms p;
    Answer a = ask<QueryJobs>(31, request(p, QUERY_ALL));
    ASSERT_EQ(a.jobs().size(), 2u);
    EXPECT_EQ(step_ids(a.jobs()[0]), (std::vector<std::string>{stepId(1, 0), stepId(1, 1), stepId(1, 2)}));
    EXPECT_EQ(step_ids(a.jobs()[1]), (std::vector<std::string>{stepId(2, 0)}));
    // One record per job, then the ending integer's: root is an administrator.
    EXPECT_EQ(a.records, 3);
    EXPECT_EQ(a.ending, 1);
    EXPECT_TRUE(logged("oxq: All steps sent"));
    EXPECT_TRUE(logged("oxq: by root from an unknown machine: start"));
    EXPECT_TRUE(logged("oxq: by root from an unknown machine: end"));
}

// The top-dog query answers the last cycle's top dogs: the jobs of those steps, each carrying only them.
TEST_F(QueryCmdTest, TheTopDogQueryAnswersTheLastCyclesTopDogs) {
    file({make_test_job(host_, 1, {TestStep{}}), make_test_job(host_, 2, {TestStep{}, TestStep{}})});
    // The lookup hands out a reference, which rel_ref(nullptr) gives back below; the step then
    // lives on through the queues it is filed in.
    cmStep* step = find_step_by_id(daemon_->queues().global_steppath, stepId(2, 1).c_str());
    ASSERT_NE(step, nullptr);
    auto* td = new TopDog(step);
    step->rel_ref(nullptr);
    // The list of former top dogs is changed under the step path's lock, both here and when it is
    // cleared.
    daemon_->queues().global_steppath.lock().p();
    daemon_->plan().former_top_dogs.insert(td);
    daemon_->queues().global_steppath.lock().v();
    QueryParms p;
    Answer a = ask<QueryJobs>(31, request(p, QUERY_TOP_DOG));
    ASSERT_EQ(a.jobs().size(), 1u);
    // Job 2 has two steps, but only its step 1 is a top dog, so step 0 must be missing from the
    // job that is sent.
    EXPECT_EQ(step_ids(a.jobs()[0]), (std::vector<std::string>{stepId(2, 1)}));
    EXPECT_EQ(a.ending, 1);
    EXPECT_TRUE(logged("TD: QUERY_TOP_DOG: step " + stepId(2, 1) + ": start time = "));
    EXPECT_TRUE(logged("TD: QUERY_TOP_DOG: 1 top dogs were found."));
    daemon_->queues().global_steppath.lock().p();
    // The plan must drop the pointer before the object is deleted below.
    daemon_->plan().former_top_dogs.clear();
    daemon_->queues().global_steppath.lock().v();
    delete td;
}

// A job's last termination takes its step list apart under "Update Queues" for write: the query routes
// each job's steps under the lock for read, whether it answers all jobs or a list.
class QueuesProbedQuery : public QueryJobs {
  public:
    using QueryJobs::QueryJobs;
    // Counts the steps that pass through routing and, for those, how often this thread holds the
    // lock for read; then it routes as the base class does.
    int enableRoute(Element* element) override {
        if (element && element->sub_type() == OX_Type(kTypeStep)) {
            ++routed;
            held += cmQueues::the()->updateQueuesLock().held_by_me(HeldFor::kRead);
        }
        return QueryJobs::enableRoute(element);
    }
    // Static because CommandDriver creates the handler itself, so the test has no instance to ask.
    // The test resets both counters before each query.
    static inline int routed = 0;
    static inline int held = 0;
};

TEST_F(QueryCmdTest, AJobsStepsAreRoutedUnderUpdateQueuesForRead) {
    file({make_test_job(host_, 1, {TestStep{}, TestStep{}}), make_test_job(host_, 2, {TestStep{}})});
    for (int flags : {QUERY_ALL, QUERY_JOBID}) {
        SCOPED_TRACE(flags);
        QueuesProbedQuery::routed = QueuesProbedQuery::held = 0;
        QueryParms p;
        if (flags == QUERY_JOBID) p.jobs_.insert(string(jobId(1).c_str()));
        Answer a = ask<QueuesProbedQuery>(31, request(p, flags));
        EXPECT_FALSE(a.jobs().empty());
        // Without this the equality below would also hold as 0 == 0, with no step routed.
        EXPECT_GT(QueuesProbedQuery::routed, 0);
        EXPECT_EQ(QueuesProbedQuery::held, QueuesProbedQuery::routed);
    }
    EXPECT_FALSE(cmQueues::the()->updateQueuesLock().held_by_me());
}

// Steps of two jobs that alternate in the step index: each job is still sent once.
TEST_F(QueryCmdTest, QueryAllSendsAJobOnceWhenItsStepsAreNotTogetherInTheIndex) {
    // Built by hand rather than through file(), because the ids have to interleave: the index
    // order is mix.1.0, mix.1.0.5, mix.1.1, that is a, b, a.
    cmJob* a = new cmJob();
    cmJob* b = new cmJob();
    a->get_ref(kTag);
    b->get_ref(kTag);
    // Ids "mix.1.0" and "mix.1.1" for a's steps, "mix.1.0.5" for b's, which sorts between them.
    a->setId("mix", 1);
    // The id becomes "mix.1.0", so step 5 of this job is "mix.1.0.5".
    b->setId("mix.1", 0);
    std::vector<cmStep*> made;
    auto add = [&](cmJob* job, int number) {
        auto* s = new cmStep();
        // The number and the job make up the step's id, and the index sorts by that id, so both
        // are set before the enqueue.
        s->number_ = number;
        job->stepList().addStep(s);
        s->setCmjob(job);
        s->get_ref(kTag);
        daemon_->queues().global_steppath.enqueue(s, s);
        made.push_back(s);
    };
    add(a, 0);
    add(a, 1);
    add(b, 5);
    {
        QueryParms p;
        Answer ans = ask<QueryJobs>(31, request(p, QUERY_ALL));
        ASSERT_EQ(ans.jobs().size(), 2u);
        // Job a comes first because its step 0 is first in the index; b's step between a's two
        // must not split a into two records.
        EXPECT_EQ(ans.jobs()[0]->id(), a->id());
        EXPECT_EQ(ans.jobs()[1]->id(), b->id());
        EXPECT_EQ(step_ids(ans.jobs()[0]).size(), 2u);
    }
    // These steps were never filed by arrival, so the test unlinks them itself before TearDown
    // walks the step path.
    for (cmStep* s : made) {
        daemon_->queues().global_steppath.dequeue(s);
        s->setCmjob(nullptr);
        s->rel_ref(kTag);
    }
    // The lists are emptied before the jobs' references go, so a job that ends here finds no steps
    // left in its list.
    a->stepList().steps().clearList();
    b->stepList().steps().clearList();
    a->rel_ref(kTag);
    b->rel_ref(kTag);
}

// A Torusline step goes with the partition it holds as it is now; one that holds none goes with no partition
// (whatever it carried before), and both keep the control-system job the refresh recorded.
TEST_F(QueryCmdTest, TorusLineStepsCarryThePartitionTheyHoldAsItIsNow) {
    file({make_test_job(host_, 5, {TestStep{}, TestStep{}})});
    cmStep* held = find_step_by_id(daemon_->queues().global_steppath, stepId(5, 0).c_str());
    cmStep* none = find_step_by_id(daemon_->queues().global_steppath, stepId(5, 1).c_str());
    ASSERT_TRUE(held && none);
    auto* p = new cmTlPartition();
    p->id_ = "OX26122923150101";
    p->state_ = TL_PARTITION_READY;
    p->size_ = 1024;
    p->shape_ = Size3D(1, 1, 2);
    p->connection_ = TL_TORUS;
    p->partition_type_ = TL_HTC_VN;
    p->bp_names_.insert("R000");
    p->bp_names_.insert("R001");
    p->ionodes_per_bp_.insert("N04-J00");
    // Both steps get the same outdated partition data ("gone", "R111", a count of 1). Only one
    // then receives a partition, so any of it left in the answer shows that the query did not
    // replace it.
    for (cmStep* s : {held, none}) {
        s->job_type_ = Step::kJobTorusline;
        s->tl_job_id_ = 17;
        s->tl_job_state_ = TL_JOB_RUNNING;
        s->tl_partition_count_ = 1;
        s->tl_partition_id_ = "gone";
        s->tl_bps_.insert("R111");
    }
    held->tlPartition(p);
    p->state_ = TL_PARTITION_BUSY;  // read when the query sends the step, not when the step took it
    QueryParms q;
    Answer a = ask<QueryJobs>(31, request(q, QUERY_ALL));
    ASSERT_EQ(a.jobs().size(), 1u);
    JobStep::step_cursor_t cur = nullptr;
    Step* s0 = a.jobs()[0]->getFirstJobStep(cur);
    Step* s1 = a.jobs()[0]->getNextJobStep(cur);
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->tl_partition_count_, 1);
    EXPECT_EQ(std::string(s0->tl_partition_id_.c_str()), "OX26122923150101");
    EXPECT_EQ(s0->tl_partition_state_, TL_PARTITION_BUSY);
    EXPECT_EQ(s0->tl_size_, 1024);
    // Packs the three sizes into one number: 1 * 100 + 1 * 10 + 2 = 112 for the shape (1, 1, 2).
    EXPECT_EQ(s0->tl_shape_x_ * 100 + s0->tl_shape_y_ * 10 + s0->tl_shape_z_, 112);
    EXPECT_EQ(s0->tl_connection_, TL_TORUS);
    EXPECT_EQ(s0->tl_partition_type_, TL_HTC_VN);
    ASSERT_EQ(s0->tl_bps_.size(), 2);
    EXPECT_EQ(std::string(s0->tl_bps_[1].c_str()), "R001");
    ASSERT_EQ(s0->tl_ionodes_.size(), 1);
    EXPECT_EQ(std::string(s0->tl_ionodes_[0].c_str()), "N04-J00");
    // The step without a partition has its old values cleared, and its connection reads -1 for
    // none.
    EXPECT_EQ(s1->tl_partition_count_, 0);
    EXPECT_TRUE(s1->tl_partition_id_.empty());
    EXPECT_EQ(s1->tl_bps_.size(), 0);
    EXPECT_EQ(s1->tl_connection_, -1);
    for (Step* s : {s0, s1}) {
        EXPECT_EQ(s->tl_job_id_, 17);
        EXPECT_EQ(s->tl_job_state_, TL_JOB_RUNNING);
    }
    // The step lets go of the partition while the test still holds the lookup's reference to the
    // step.
    held->tlPartition(nullptr);
    held->rel_ref(nullptr);
    none->rel_ref(nullptr);
}

TEST_F(QueryCmdTest, IdListsSendTheirJobsOnceWithOnlyTheSelectedSteps) {
    file({make_test_job(host_, 3, {TestStep{}, TestStep{}, TestStep{}}),
          make_test_job(host_, 4, {TestStep{}})});
    {
        QueryParms p;
        p.steps_.insert(string(stepId(3, 1).c_str()));
        Answer a = ask<QueryJobs>(31, request(p, QUERY_STEPID));
        ASSERT_EQ(a.jobs().size(), 1u);
        EXPECT_EQ(step_ids(a.jobs()[0]), (std::vector<std::string>{stepId(3, 1)}));
    }
    {
        // Two steps of one job and a job id: the job of the steps is sent once, with both.
        QueryParms p;
        p.steps_.insert(string(stepId(3, 0).c_str()));
        p.steps_.insert(string(stepId(3, 2).c_str()));
        p.jobs_.insert(string(jobId(4).c_str()));
        Answer a = ask<QueryJobs>(31, request(p, QUERY_STEPID | QUERY_JOBID));
        ASSERT_EQ(a.jobs().size(), 2u);
        // Job 4 was asked for by job id and comes before job 3, which was asked for by its steps,
        // although 3 is the lower number.
        EXPECT_EQ(a.jobs()[0]->id().c_str(), jobId(4));
        // The two step ids fold into one job record; step 1 was not asked for and is left out.
        EXPECT_EQ(step_ids(a.jobs()[1]), (std::vector<std::string>{stepId(3, 0), stepId(3, 2)}));
    }
    {
        QueryParms p;
        p.steps_.insert(string((host_ + ".99.0").c_str()));
        p.jobs_.insert(string((host_ + ".98").c_str()));
        Answer a = ask<QueryJobs>(31, request(p, QUERY_STEPID | QUERY_JOBID));
        // Ids that match nothing are logged and add no object, yet the query still ends normally
        // with 1.
        EXPECT_TRUE(a.objects.empty());
        EXPECT_EQ(a.ending, 1);
        EXPECT_TRUE(logged("Step " + host_ + ".99.0 does not exist"));
        EXPECT_TRUE(logged("Job " + host_ + ".98 does not exist"));
    }
}

TEST_F(QueryCmdTest, FiltersKeepTheStepsThatMatchEveryEnabledList) {
    // Only step 5.1 is of class large; the other two steps keep the default and match "small".
    TestStep large;
    large.cls = "large";
    file({make_test_job(host_, 5, {TestStep{}, large}, "alice"),
          make_test_job(host_, 6, {TestStep{}}, "bob")});
    struct Case {
        const char* name;
        int flags;
        std::vector<std::string> users, classes, hosts;
        std::vector<std::string> sent;  // step ids, in answer order
    };
    const std::string h = host_;
    // Enabled lists are combined with "and": alice has steps 5.0 and 5.1, and large narrows them
    // to 5.1. A list that is enabled but empty matches no step, while flags of 0 enable no list
    // and let all three steps through.
    const std::vector<Case> cases = {
        {"user", QUERY_USER, {"alice"}, {}, {}, {stepId(5, 0), stepId(5, 1)}},
        {"other user", QUERY_USER, {"carol"}, {}, {}, {}},
        {"empty user list", QUERY_USER, {}, {}, {}, {}},
        {"class", QUERY_CLASS, {}, {"small"}, {}, {stepId(5, 0), stepId(6, 0)}},
        {"user and class", QUERY_USER | QUERY_CLASS, {"alice"}, {"large"}, {}, {stepId(5, 1)}},
        {"host", QUERY_HOST, {}, {}, {h}, {stepId(5, 0), stepId(5, 1), stepId(6, 0)}},
        {"no filter", 0, {}, {}, {}, {stepId(5, 0), stepId(5, 1), stepId(6, 0)}},
    };
    for (const Case& c : cases) {
        QueryParms p;
        for (const std::string& u : c.users) p.users_.insert(string(u.c_str()));
        for (const std::string& k : c.classes) p.classes_.insert(string(k.c_str()));
        for (const std::string& x : c.hosts) p.hosts_.insert(string(x.c_str()));
        Answer a = ask<QueryJobs>(31, request(p, c.flags));
        // Flattens the answer to step ids, so a case checks the jobs, their steps and the order in
        // one comparison.
        std::vector<std::string> sent;
        for (Job* j : a.jobs())
            for (const std::string& id : step_ids(j)) sent.push_back(id);
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_EQ(a.ending, 1) << c.name;
    }
}

// The requester is the connection's user: a record that names another user from a user's connection
// gets the ending integer alone; a daemon may forward for a user, who is then the requester.
TEST_F(QueryCmdTest, TheRequesterAndTheEndingIntegerComeFromTheConnection) {
    file({make_test_job(host_, 7, {TestStep{}})});
    {
        QueryParms p;
        // The record claims root while the connection is alice's, so no job may be sent.
        p.setUserName("root");
        Answer a = ask<QueryJobs>(31, request(p, QUERY_ALL), kAlice);
        EXPECT_TRUE(a.objects.empty());
        EXPECT_EQ(a.ending, 0);
        EXPECT_TRUE(logged("Error found processing Query command"));
    }
    {
        QueryParms p;
        p.setUserName("alice");
        Answer a = ask<QueryJobs>(31, request(p, QUERY_ALL), kAlice);
        EXPECT_EQ(a.jobs().size(), 1u);
        // Also 0 for a query that was answered: the integer tells whether the requester is an
        // administrator, not whether the query worked. The refusal above differs by its empty
        // answer and its log line.
        EXPECT_EQ(a.ending, 0);
    }
    {
        QueryParms p;
        p.setUserName("alice");
        Answer a = ask<QueryJobs>(31, request(p, QUERY_ALL), kRoot);
        EXPECT_EQ(a.jobs().size(), 1u);
        EXPECT_EQ(a.ending, 0) << "root forwarding for alice answers for alice";
    }
    {
        QueryParms p;
        // The same handler under another transaction code: it answers the same way and logs a line
        // of its own. No user is named, so root is the requester and the ending integer is 1.
        Answer a = ask<QueryJobs>(147, request(p, QUERY_ALL), kRoot);
        EXPECT_EQ(a.jobs().size(), 1u);
        EXPECT_EQ(a.ending, 1);
        EXPECT_TRUE(logged("Got QueryJobScheddCmd"));
    }
}

// A step's environment may hold secrets: only the job's owner and administrators get it.
TEST_F(QueryCmdTest, TheEnvironmentGoesOnlyToTheOwnerAndAdministrators) {
    Job* job = make_test_job(host_, 8, {TestStep{}});
    JobStep::step_cursor_t cur = nullptr;
    // Set before filing, so the variable travels to the daemon inside the encoded job as a
    // submitted one would.
    job->getFirstJobStep(cur)->stepVars()->environment_.insert("TOKEN=secret");
    file({job});
    for (const auto& [peer, sees] :
         {std::pair{kAlice, true}, std::pair{kBob, false}, std::pair{kRoot, true}}) {
        QueryParms p;
        p.setUserName(peer.user);
        Answer a = ask<QueryJobs>(31, request(p, QUERY_ALL), peer);
        // Bob still receives the job; only the environment is withheld from him.
        ASSERT_EQ(a.jobs().size(), 1u) << peer.user;
        JobStep::step_cursor_t c = nullptr;
        const Vector<string>& env = a.jobs()[0]->getFirstJobStep(c)->stepVars()->environment_;
        EXPECT_EQ(env.size() == 1 && env[0] == "TOKEN=secret", sees) << peer.user;
    }
}

// With no jobs filed the query still ends with 1. The handler ran on this thread, so the last
// check shows that control was given up by the time it returned.
TEST_F(QueryCmdTest, TheJobQueryGivesUpTheControlLock) {
    QueryParms p;
    Answer a = ask<QueryJobs>(31, request(p, QUERY_ALL));
    EXPECT_TRUE(a.objects.empty());
    EXPECT_EQ(a.ending, 1);
    EXPECT_FALSE(Thread::hasControl());
}

// ---- the machine query ----

TEST_F(QueryCmdTest, MachinesAnswerTheReportedOnesAndSkipUnknownNames) {
    cmMachine* node = static_cast<cmMachine*>(Machine::get_machine("node.query.test"));
    node->lock().p();
    // Together with the test host this makes two reported machines; quiet.query.test is configured
    // but stays unreported.
    node->setStatus(cmMachine::kReported, true);
    node->lock().v();
    auto names = [](const Answer& a) {
        std::vector<std::string> out;
        for (Element* e : a.objects)
            if (auto* m = dynamic_cast<OxMachine*>(e)) out.push_back(m->name().c_str());
        return out;
    };
    {
        QueryParms p;
        p.hosts_.insert("node.query.test");
        p.hosts_.insert("nosuch.query.test");
        p.hosts_.insert("quiet.query.test");  // configured, never reported
        // Of the three names one is unknown and one has never reported; both are left out without
        // ending the query early.
        Answer a = ask<QueryMachines>(32, request(p, QUERY_HOST));
        EXPECT_EQ(names(a), (std::vector<std::string>{"node.query.test"}));
        EXPECT_EQ(a.ending, 1);
    }
    {
        QueryParms p;
        Answer a = ask<QueryMachines>(32, request(p, QUERY_ALL));
        std::vector<std::string> got = names(a);
        std::vector<std::string> want{host_, "node.query.test"};
        // The answer comes in name order, and where the test host falls in it depends on its name,
        // so the expected list is sorted too.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    {
        QueryParms p;
        // The machine query does not take this flag: it logs that, sends no machine and still ends
        // with 1.
        Answer a = ask<QueryMachines>(32, request(p, QUERY_USER));
        EXPECT_TRUE(a.objects.empty());
        EXPECT_EQ(a.ending, 1);
        EXPECT_TRUE(logged("Unknown query machines command type"));
    }
    node->rel_ref(kTag);
}

TEST_F(QueryCmdTest, AMachineQueryWhoseRecordCannotBeReadIsNotAnswered) {
    OxMemoryStream w;
    // A well-formed record holding the wrong kind of object, so decoding the request fails rather
    // than reading the stream.
    Element* e = Element::allocate_string("not a query");
    w.route(e);
    Element::discard(e);
    w.endofrecord(TRUE);
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.setRouteFlag(32);
    CommandDriver<QueryMachines>::run(r, nullptr, nullptr);
    // Not even the ending integer is written, unlike for an unsupported flag.
    EXPECT_TRUE(r.bytes().empty());
    EXPECT_TRUE(logged("QueryMachines cannot receive QueryParms."));
}

// ---- the cluster query ----

TEST_F(QueryCmdTest, TheClusterQueryAnswersTheClusterRecord) {
    {
        QueryParms p;
        Answer a = ask<QueryClusters>(18, request(p, QUERY_ALL));
        ASSERT_EQ(a.objects.size(), 1u);
        auto* c = dynamic_cast<ClusterRecord*>(a.objects[0]);
        ASSERT_NE(c, nullptr);
        ASSERT_GE(c->central_managers_.size(), 1);
        EXPECT_FALSE(c->serving_cm_.empty());
        bool listed = false;
        // The list holds other machines as well, so it is searched rather than compared whole.
        for (int i = 0; i < c->machines_.size(); ++i) listed = listed || c->machines_[i] == "node.query.test";
        EXPECT_TRUE(listed);
        ASSERT_EQ(c->submit_only_.size(), 1);
        EXPECT_EQ(c->submit_only_[0], "quiet.query.test");
        char* type = nullptr;
        EXPECT_EQ(ox_get_data(c, OX_ClusterSchedulerType, &type), 0);
        ASSERT_NE(type, nullptr);
        // The string from ox_get_data belongs to the caller, who frees it.
        std::free(type);
        EXPECT_EQ(a.ending, 1);
    }
    {
        // A host query is not supported for the cluster record; it is logged in the same words as
        // the machine query's and ends with 1.
        QueryParms p;
        Answer a = ask<QueryClusters>(18, request(p, QUERY_HOST));
        EXPECT_TRUE(a.objects.empty());
        EXPECT_EQ(a.ending, 1);
        EXPECT_TRUE(logged("Unknown query machines command type"));
    }
}

// ---- the scans of the user command base ----

// A command that keeps what passes the host filter, as the hold and cancel commands check steps.
class ProbeCommand : public UserCommand {
  public:
    explicit ProbeCommand(OxStream& s) : UserCommand(s, nullptr) {}
    // Empty because the test calls the scans directly and never runs the command.
    void do_command() override {}
    // Returns 1 to keep a step and 0 to refuse it. stepFound_ is set only for a kept step, so it
    // stays as it was when the host filter refuses them all.
    int check_step(cmStep* step) override {
        if (!passes_host_filter(step)) return 0;
        stepFound_ = 1;
        return 1;
    }
};

TEST_F(QueryCmdTest, ScansTestEveryNameAndTheHostFilterHidesOtherHostsJobs) {
    file({make_test_job(host_, 8, {TestStep{}, TestStep{}}, "alice"),
          make_test_job(host_, 9, {TestStep{}}, "bob")});
    // The command keeps using this stream, so it is declared first and outlives the reference
    // given back at the end.
    OxMemoryStream s;
    auto* cmd = new ProbeCommand(s);
    cmd->get_ref(kTag);
    auto ids = [](Vector<cmStep*>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->id().c_str());
        return out;
    };
    {
        // A name given twice appends its steps twice.
        cmd->userList().insert("alice");
        cmd->userList().insert("bob");
        cmd->userList().insert("alice");
        Vector<cmStep*> found(0, 5);
        cmd->scan_userlist(&found);
        // The scan goes step by step and tests the whole name list on each one. So the two entries
        // for alice give 8.0, 8.0, 8.1, 8.1 side by side, not 8.0, 8.1, 9.0 and then alice's steps
        // again.
        EXPECT_EQ(ids(found), (std::vector<std::string>{stepId(8, 0), stepId(8, 0), stepId(8, 1),
                                                        stepId(8, 1), stepId(9, 0)}));
        // Each entry in the vector carries a reference, the repeated ones included, so the whole
        // vector is handed back.
        cmd->release_refs(&found);
    }
    {
        // With the host filter on another host, a job whose steps are all refused is reported as missing.
        cmd->hostList().insert("elsewhere.test");
        cmd->hostFilter_ = 1;
        cmd->jobList().insert(string(jobId(8).c_str()));
        Vector<cmStep*> found(0, 5);
        cmd->scan_cmdjoblist(&found);
        EXPECT_EQ(found.size(), 0);
        EXPECT_TRUE(logged("Job " + jobId(8) + " does not exist"));
    }
    {
        // The host list itself selects the steps its machines' schedds hold.
        cmd->hostFilter_ = 0;
        cmd->hostList().clear();
        cmd->hostList().insert(string(host_.c_str()));
        Vector<cmStep*> found(0, 5);
        cmd->scan_hostlist(&found);
        // Two steps of job 8 and one of job 9: this scan ignores the user and job lists still
        // filled from above.
        EXPECT_EQ(found.size(), 3);
        cmd->release_refs(&found);
    }
    cmd->rel_ref(kTag);
}

}  // namespace
