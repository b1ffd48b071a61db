// Job modification on a configured daemon: the frame's checks and reply forms, each keyword's change and
// its edge cases, and the order that carries an accepted change to the step's schedd.
#include "cm/transactions/ModifyCmd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/ArrivalTestUtil.h"
#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/orders/StepOrders.h"
#include "cm/queues/ScanSteps.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/Task.h"
#include "net/CommandDriver.h"
#include "net/ModifyParms.h"

namespace {

// The name under which the fixture takes and drops references: get_ref on a request's parameters,
// rel_ref on the schedd's machine in TearDown.
constexpr const char* kTag = "test";

std::string this_host() { return CmTestConfig::host(); }

// A requester. send() puts both fields into the connection's PeerIdentity, and modify() also
// writes the user name into the request itself.
struct Peer {
    const char* user;
    uid_t uid;
};
// Alice stands for the owner of the filed jobs, Bob for a user who neither owns them nor
// administers, and root for the administrator. Root is the default peer of modify(), so a test
// that names no peer is not testing rights.
const Peer kAlice{"alice", 54321};
const Peer kBob{"bob", 54322};
const Peer kRoot{"root", 0};

// What came back: no reply at all, 0, or -1 with its vectors.
struct Reply {
    bool any = false;
    // 1 is neither of the two real answers, so a check for 0 or -1 also fails when no reply came
    // at all.
    int answer = 1;
    std::vector<int64_t> codes;
    std::vector<string> ids;
    std::vector<string> texts;
    // Tells a message vector that was sent but is empty from one that was never sent, which
    // texts.size() alone could not.
    bool hasTexts = false;
};

// Decodes a reply in the order it lies on the stream: the integer answer, then for a refusal the
// codes, the step or user ids, and the message texts. Bytes that are empty or hold no integer
// leave any false.
Reply read_reply(const std::vector<char>& bytes) {
    Reply r;
    if (bytes.empty()) return r;
    OxMemoryStream s(bytes.data(), bytes.size());
    if (!s.route(r.answer)) return r;
    r.any = true;
    s.skiprecord();
    if (r.answer == 0) return r;
    // Decodes one element and copies its contents out as numbers or as texts. The copy has to come
    // before the discard, since a is the same object as e. The result is false when nothing is
    // left to decode or the element is no array.
    auto array = [&](std::vector<int64_t>* n, std::vector<string>* t) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return false;
        auto* a = dynamic_cast<ArrayElement*>(e);
        if (a && n) *n = a->numbers();
        if (a && t) *t = a->texts();
        Element::discard(e);
        return a != nullptr;
    };
    array(&r.codes, nullptr);
    array(nullptr, &r.ids);
    // The three calls consume the stream, so their order is the order of the vectors. Only the
    // last one may be missing from a well-formed refusal, so only its result is kept.
    r.hasTexts = array(nullptr, &r.texts);
    return r;
}

// A node with one task (master when master), its task requirements and its node requirements.
Node* make_node(std::vector<std::pair<const char*, int64_t>> taskReqs,
                std::vector<std::pair<const char*, int64_t>> nodeReqs = {}, bool master = false) {
    // Callers hand the node straight to a step's node list. An empty requirement list is allowed
    // and gives a task that requests nothing.
    auto* node = new Node;
    auto* task = new Task;
    task->master_ = master ? 1 : 0;
    for (auto& [n, a] : taskReqs) task->resourceReqs().add(n, a);
    for (auto& [n, a] : nodeReqs) node->resourceReqs().add(n, a);
    node->tasks().insert_last(task);
    return node;
}

// One host plays both central manager and schedd. A test files steps through the daemon's own
// arrival code, sends a modify request through a memory stream, then checks the reply, the step
// and the orders left in queue_. The RecordingQueue takes the place of the schedd's queue, so the
// orders can be read back.
class ModifyCmdTest : public CmFixture {
  protected:
    void SetUp() override {
        // The tests lean on these values: small and large differ in priority (10 and 20) so that a
        // class change shows, large caps ConsumableCpus at 4, closed shuts out the jobs' owner,
        // and data_stage has a stanza but is still refused as a target.
        config_.admin(
            "          schedd_host = true\n          class = small(2) large(1)\n"
            "small: type = class\n  priority = 10\n"
            "large: type = class\n  priority = 20\n  max_resources = ConsumableCpus(4)\n"
            "closed: type = class\n  exclude_users = alice\n"
            "data_stage: type = class\n");
        config_.set("CENTRAL_MANAGER_LIST", this_host());
        // Makes ConsumableCpus the one resource a step must request before its modify hold can go.
        config_.set("ENFORCE_RESOURCE_USAGE", "ConsumableCpus");
        // Declares Licenses as floating, which the node-resources test needs for its refusal.
        config_.set("FLOATING_RESOURCES", "Licenses(10)");
        startDaemon();
        host_ = this_host();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
        queue_ = new RecordingQueue(schedd_);
        // Has to be in place before the first request, or the forwarded orders would not land
        // where forwarded() and lastForward() look.
        schedd_->setQueue(kScheddQueue, queue_);
        schedd_->lock().p();
        // Marks the schedd as up, connected and reported under the machine's lock, as no real
        // schedd ever contacts this daemon.
        schedd_->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected | cmMachine::kReported, true);
        schedd_->lock().v();
    }
    // The order matters: recorded orders go first, then the filed steps, and only then is the
    // queue unplugged and the machine's reference given up, because the earlier calls still use
    // both.
    void TearDown() override {
        queue_->clear();
        retireFiledSteps(schedd_);
        schedd_->setQueue(kScheddQueue, nullptr);
        schedd_->rel_ref(kTag);
    }
    // Files the job as arrival does; answers its first step.
    cmStep* file(Job* job) {
        Vector<cmJob*> jobs(0, 5);
        // The job goes through its encoded form, and the step under test is the one the daemon
        // decodes from these bytes. Changes to the job object after this line do not reach it.
        std::vector<char> bytes = job_list_bytes({job});
        OxMemoryStream r(bytes.data(), bytes.size());
        EXPECT_EQ(daemon_->receive_steps(r, jobs, 7), 1);
        underQueues([&] { daemon_->process_received_steps(jobs); });
        // Drops the reference held on each received job, under the name it was taken with. From
        // here on the step is reached through the daemon's own tables.
        for (int i = 0; i < jobs.size(); ++i)
            jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
        // The lookup builds the id from job_, so the caller must have set job_ to this job's
        // number before calling.
        return step(0);
    }
    // A job of one step (its step changed by shape before it is filed).
    template <class Shape>
    cmStep* fileOne(int number, Shape shape, TestStep ts = TestStep{}) {
        Job* job = make_test_job(host_, number, {ts});
        JobStep::step_cursor_t cur = nullptr;
        // The shape is applied before filing, so arrival already sees it. A modify hold set here,
        // for example, makes the step arrive in HOLD.
        shape(*job->getFirstJobStep(cur));
        job_ = number;
        return file(job);
    }
    // The usual subject: a serial step with one node whose single task requests one
    // ConsumableCpus. A test that wants a second step must pass another number, as the number is
    // part of the step's id.
    cmStep* fileIdle(int number = 1) {
        return fileOne(number, [](Step& s) { s.nodes().insert_last(make_node({{"ConsumableCpus", 1}})); });
    }
    // Finds step k of the job filed last. With job_ 2 and k 0 the id is the host name followed by
    // ".2.0". Answers null when no such step is filed.
    cmStep* step(int k) {
        std::string id = host_ + "." + std::to_string(job_) + "." + std::to_string(k);
        cmStep* s = find_step_by_id(daemon_->queues().global_steppath, id.c_str());
        // The reference from the lookup is dropped at once. The pointer is good only as long as
        // the step stays filed, which here lasts until TearDown.
        if (s) s->rel_ref(nullptr);
        return s;
    }

    // Runs ModifyJob for the step with the keyword's value from peer (protocol version version).
    Reply modify(cmStep* s, int keyword, std::vector<int64_t> numbers, const std::string& text = "",
                 const Peer& peer = kRoot, int version = -1, std::vector<int> types = {}) {
        // Builds the request record. A null step is sent as "nowhere.1.0", an id that no filed
        // step has.
        OxModifyParms parms;
        parms.get_ref(kTag);
        setOxModifyParms(parms, keyword, numbers.data(), static_cast<int>(numbers.size()), text.c_str(),
                         s ? s->id().c_str() : "nowhere.1.0");
        // Replaces the types that setOxModifyParms filled in, so a test can send a type number the
        // helper would not produce.
        if (!types.empty()) {
            parms.types_.clear();
            for (int t : types) parms.types_.insert(t);
        }
        parms.setUserName(peer.user);
        return send(parms, peer, version);
    }
    // Encodes the request into one stream and copies its bytes into a second, which plays the
    // accepted connection: the transaction reads the request from it and writes its reply to it.
    // What bytes() then gives is the reply, and it is empty when none was sent.
    Reply send(OxModifyParms& parms, const Peer& peer, int version = -1) {
        OxMemoryStream w;
        EXPECT_TRUE(w.route(*static_cast<Element*>(&parms)));
        EXPECT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = peer.user;
        id.uid = peer.uid;
        r.setPeerIdentity(id);
        // A negative version leaves the stream's own default in place.
        if (version >= 0) r.setPeerVersion(version);
        r.setRouteFlag(35u);
        // A connection's thread serves its request holding the configuration for reading.
        SemaphoreConfig& config = OxConfig::config_lock();
        config.pr();
        CommandDriver<ModifyJobInboundTransaction>::run(r, nullptr, nullptr);
        config.v();
        return read_reply(r.bytes());
    }
    // Counts the orders with code 35 since the fixture started. No test empties the queue, so the
    // expected numbers are running totals and not the count for the last request.
    int forwarded() const {
        int n = 0;
        for (int c : queue_->codes()) n += c == 35;
        return n;
    }
    // Searches from the newest order back and passes over other kinds, such as the job-flags order
    // that may follow a modification. Null when nothing was forwarded.
    OxModifyParms* lastForward() const {
        for (auto it = queue_->orders.rbegin(); it != queue_->orders.rend(); ++it)
            if (auto* o = dynamic_cast<ModifyJobOutboundTransaction*>(*it)) return o->parms();
        return nullptr;
    }
    // One entry per task, in node order and then task order. -1 means the task has no such
    // requirement, so {1, -1} is a first task asking for 1 and a second asking for nothing.
    std::vector<int64_t> taskAmounts(cmStep* s, const char* name) {
        std::vector<int64_t> out;
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* n = s->nodes().list().next(nc)) {
            ContextList<Task>::cursor_t tc = nullptr;
            while (Task* t = n->tasks().list().next(tc)) {
                OxResourceReq* r = t->getResourceReq(name, 0);
                out.push_back(r ? r->amount() : -1);
            }
        }
        return out;
    }

    std::string host_;
    // Number of the job filed last. step() can only find steps of that job, so tests with two
    // steps keep the pointer from the first call.
    int job_ = 1;
    cmMachine* schedd_ = nullptr;
    RecordingQueue* queue_ = nullptr;
};

// ---- the frame ----

TEST_F(ModifyCmdTest, AnUnknownStepIsRefusedWithMinus15AndItsId) {
    Reply r = modify(nullptr, MODIFY_ACCOUNT_NO, {}, "acct");
    ASSERT_TRUE(r.any);
    EXPECT_EQ(r.answer, -1);
    EXPECT_EQ(r.codes, (std::vector<int64_t>{-15}));
    ASSERT_EQ(r.ids.size(), 1u);
    EXPECT_STREQ(r.ids[0].c_str(), "nowhere.1.0");
    EXPECT_TRUE(logged("Step nowhere.1.0 does not exist"));
}

TEST_F(ModifyCmdTest, AnUnknownTypeOrAnUnreadableRecordGetsNoReply) {
    cmStep* s = fileIdle();
    // The step exists and the requester is root, so the type alone can stop these two requests.
    for (int type : {0, 22}) {
        Reply r = modify(s, MODIFY_ACCOUNT_NO, {}, "acct", kRoot, -1, {type});
        EXPECT_FALSE(r.any) << type;
    }
    EXPECT_EQ(countLogged("Unknown modify command type"), 2);
    // Bytes that are no record: a log line and no reply.
    const char junk[] = "\x00\x00\x00\x07junk";
    // sizeof counts the literal's closing null as well, so nine bytes go in.
    OxMemoryStream r(junk, sizeof junk);
    PeerIdentity id;
    id.authenticated = true;
    id.userName = "root";
    r.setPeerIdentity(id);
    CommandDriver<ModifyJobInboundTransaction>::run(r, nullptr, nullptr);
    EXPECT_FALSE(read_reply(r.bytes()).any);
    EXPECT_TRUE(logged("Error found processing Modify command"));
    EXPECT_EQ(forwarded(), 0);
}

// One row of the rights table; name appears in the trace when a row fails.
struct RightCase {
    const char* name;
    int keyword;
    Peer peer;
    int code;  // 0 accepted
};

// Two refusals are kept apart: -13 for an owner who uses a keyword reserved for administrators,
// and -14 for a user who does not own the step.
TEST_F(ModifyCmdTest, TheRightsByKeyword) {
    const RightCase cases[] = {
        {"OwnerSysprio", MODIFY_SYSPRIO, kAlice, -13},
        {"OwnerStartdate", MODIFY_STARTDATE, kAlice, -13},
        {"OwnerWclimit", MODIFY_WCLIMIT_ADD_MIN, kAlice, -13},
        {"OtherUserClass", MODIFY_JOB_CLASS, kBob, -14},
        {"OtherUserAccount", MODIFY_ACCOUNT_NO, kBob, -14},
        {"OwnerAccount", MODIFY_ACCOUNT_NO, kAlice, 0},
        {"AdminSysprio", MODIFY_SYSPRIO, kRoot, 0},
    };
    int n = 0;
    for (const RightCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row files its own job, so an accepted change in one row cannot affect the next.
        cmStep* s = fileIdle(++n);
        // Chooses the form of the value: a text keyword gets no numbers, any other gets 5. The
        // class row needs the name of a class that exists, so that rights are the only ground for
        // refusal.
        const bool text = modify_keyword_is_text(c.keyword);
        Reply r = modify(s, c.keyword, text ? std::vector<int64_t>{} : std::vector<int64_t>{5},
                         c.keyword == MODIFY_JOB_CLASS ? "large" : "acct", c.peer);
        if (c.code == 0) {
            EXPECT_EQ(r.answer, 0);
        } else {
            EXPECT_EQ(r.answer, -1);
            EXPECT_EQ(r.codes, (std::vector<int64_t>{c.code}));
        }
    }
    // The requester logged is the connection's, whatever the record says.
    EXPECT_TRUE(logged("User bob requested to modify step"));
    EXPECT_TRUE(logged("User bob cannot change JOB_CLASS of step"));
}

TEST_F(ModifyCmdTest, StateRules) {
    // A completed step: -20 for every keyword, SYSPRIO included.
    cmStep* done = fileOne(1, [](Step&) {});
    underQueues([&] {
        // The state changes between dequeue and enqueue, so the step leaves the queues under its
        // old state and enters them under the new one. Changing the state of a queued step in
        // place would leave it filed under the wrong state.
        done->lock().p();
        cm::dequeue_step(done);
        done->state(Step::COMPLETED);
        cm::enqueue_step(done);
        done->lock().v();
    });
    // A number and a text are both sent, so one call serves both kinds of keyword.
    for (int k : {MODIFY_SYSPRIO, MODIFY_PREEMPTABLE, MODIFY_ACCOUNT_NO}) {
        Reply r = modify(done, k, {1}, "acct");
        EXPECT_EQ(r.codes, (std::vector<int64_t>{-20})) << k;
    }
    // The data-staging rule comes first.
    Reply d = modify(done, MODIFY_DSTG_RESOURCES, {}, "ConsumableCpus(1)");
    // The step is still completed, so -28 in place of -20 shows which check ran first.
    EXPECT_EQ(d.codes, (std::vector<int64_t>{-28}));
    ASSERT_EQ(d.texts.size(), 1u);
    EXPECT_NE(std::string(d.texts[0].c_str()).find("2513-214"), std::string::npos);
    // A Torusline keyword on a serial step.
    cmStep* idle = fileIdle(2);
    EXPECT_EQ(modify(idle, MODIFY_TL_SIZE, {4}).codes, (std::vector<int64_t>{-23}));
    EXPECT_EQ(forwarded(), 0);
}

// The message vector goes to peers of version 150 and above. The statement lacks its closing
// parenthesis, so both requests are refused with the same code and differ only in the third
// vector.
TEST_F(ModifyCmdTest, OldPeersGetNoMessageVector) {
    cmStep* s = fileIdle();
    Reply newer = modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(", kRoot, 150);
    EXPECT_TRUE(newer.hasTexts);
    Reply old = modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(", kRoot, 149);
    EXPECT_EQ(old.codes, (std::vector<int64_t>{-28}));
    EXPECT_EQ(old.ids.size(), 1u);
    EXPECT_FALSE(old.hasTexts);
}

// ---- queued-step attributes ----

TEST_F(ModifyCmdTest, JobClassMovesTheStepAndForwardsTheChange) {
    cmStep* s = fileIdle();
    Reply r = modify(s, MODIFY_JOB_CLASS, {}, "large", kAlice);
    ASSERT_EQ(r.answer, 0);
    EXPECT_STREQ(s->stepVars()->class_name_.c_str(), "large");
    ASSERT_NE(s->classRec(), nullptr);
    EXPECT_STREQ(s->classRec()->name().c_str(), "large");
    // The step came from small, whose priority is 10; 20 shows that the class priority was taken
    // over along with the name.
    EXPECT_EQ(s->class_sysprio_, 20);
    EXPECT_TRUE(s->classRec()->class_queue.contains(s));
    EXPECT_EQ(s->recreate_step_vector, 1);
    ASSERT_EQ(forwarded(), 1);
    EXPECT_EQ(lastForward()->keyword(), MODIFY_JOB_CLASS);
}

// These requests come from root, yet closed is refused with alice's name: the class is checked
// against the step's owner, not against the requester.
TEST_F(ModifyCmdTest, JobClassRefusals) {
    cmStep* s = fileIdle();
    EXPECT_EQ(modify(s, MODIFY_JOB_CLASS, {}, "data_stage").codes, (std::vector<int64_t>{-33}));
    Reply closed = modify(s, MODIFY_JOB_CLASS, {}, "closed");
    EXPECT_EQ(closed.codes, (std::vector<int64_t>{-17}));
    EXPECT_STREQ(closed.ids[0].c_str(), "alice");
    // No stanza and no "default": refused, and no record of the class is made.
    Reply none = modify(s, MODIFY_JOB_CLASS, {}, "nosuchclass");
    EXPECT_EQ(none.codes, (std::vector<int64_t>{-17}));
    // The class table is searched under its read lock. Null shows that the failed request left no
    // entry behind.
    daemon_->queues().classpath.lock().pr();
    EXPECT_EQ(daemon_->queues().classpath.do_find("nosuchclass"), nullptr);
    daemon_->queues().classpath.lock().v();
    EXPECT_STREQ(s->stepVars()->class_name_.c_str(), "small");
    EXPECT_EQ(forwarded(), 0);
}

TEST_F(ModifyCmdTest, PreemptableSysprioAndAccount) {
    cmStep* s = fileIdle();
    // A checkpoint_ of 3 bars the step from becoming preemptable, while 2 allows it.
    s->stepVars()->checkpoint_ = 3;
    EXPECT_EQ(modify(s, MODIFY_PREEMPTABLE, {1}).codes, (std::vector<int64_t>{-34}));
    s->stepVars()->checkpoint_ = 2;
    EXPECT_EQ(modify(s, MODIFY_PREEMPTABLE, {1}).answer, 0);
    EXPECT_EQ(s->stepVars()->preemptable_, 1);
    // Already preemptable: accepted and forwarded all the same.
    EXPECT_EQ(modify(s, MODIFY_PREEMPTABLE, {1}).answer, 0);
    EXPECT_EQ(modify(s, MODIFY_PREEMPTABLE, {0}).answer, 0);
    EXPECT_EQ(s->stepVars()->preemptable_, 0);
    // SYSPRIO equal to the queue priority still fixes it.
    const int prio = s->sysprio_;
    EXPECT_EQ(modify(s, MODIFY_SYSPRIO, {prio}).answer, 0);
    EXPECT_TRUE(s->stepFlags() & Step::kFlagSysprioFixed);
    EXPECT_EQ(modify(s, MODIFY_ACCOUNT_NO, {}, "a-17", kAlice).answer, 0);
    EXPECT_STREQ(s->stepVars()->account_.c_str(), "a-17");
    // Three changes of preemptable, one of the priority and one of the account; the request
    // refused with -34 is not forwarded.
    EXPECT_EQ(forwarded(), 5);
}

// The change sets the step's state at once: a date an hour ahead defers it, and a date ten seconds
// past makes it eligible again. Both margins are wide enough that time passing during the test
// does not matter.
TEST_F(ModifyCmdTest, AStartDateAheadDefersTheStepAndOneGoneMakesItIdleAgain) {
    cmStep* s = fileIdle();
    const int64_t now = Clock::get().now();
    EXPECT_EQ(modify(s, MODIFY_STARTDATE, {now + 3600}).answer, 0);
    EXPECT_EQ(s->state(), Step::DEFERRED);
    EXPECT_EQ(modify(s, MODIFY_STARTDATE, {now - 10}).answer, 0);
    EXPECT_EQ(s->state(), Step::IDLE);
}

TEST_F(ModifyCmdTest, ConsumableCpusTestsEveryNodeBeforeItChangesAny) {
    // The second node states ConsumableCpus in its node_resources: refused, and the first node's task
    // keeps its amount.
    cmStep* s = fileIdle();
    // The node is added by hand under the step's lock, since the step is already filed and visible
    // to the daemon.
    s->lock().p();
    s->nodes().insert_last(make_node({}, {{"ConsumableCpus", 2}}));
    s->lock().v();
    Reply r = modify(s, MODIFY_CONSUMABLE_CPUS, {4});
    EXPECT_EQ(r.codes, (std::vector<int64_t>{-28}));
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_NE(std::string(r.texts[0].c_str()).find("2512-590"), std::string::npos);
    // The -1 belongs to the second node's task, which never had the requirement. The 1 is the real
    // check: a version that changed nodes while testing them would show 4.
    EXPECT_EQ(taskAmounts(s, "ConsumableCpus"), (std::vector<int64_t>{1, -1}));

    // A parallel step: the master task gets no requirement it did not have; memory is 64 bits.
    cmStep* p = fileIdle(2);
    p->lock().p();
    p->job_type_ = Step::kJobParallel;
    p->nodes().insert_last(make_node({}, {}, true));
    p->lock().v();
    // 2 to the 40th, which would be lost if any stage from request to task requirement held the
    // amount in 32 bits.
    const int64_t big = int64_t(1) << 40;
    EXPECT_EQ(modify(p, MODIFY_CONSUMABLE_MEMORY, {big}).answer, 0);
    // The ordinary task had no memory requirement either, and it gains one. The master task is the
    // exception and stays without.
    EXPECT_EQ(taskAmounts(p, "ConsumableMemory"), (std::vector<int64_t>{big, -1}));
}

TEST_F(ModifyCmdTest, ClusterOption) {
    cmStep* s = fileIdle();
    s->stepVars()->cluster_option_ = "none";
    // The comparison ignores case, so NONE equals the stored value. Unlike a repeated preemptable
    // request, this one is accepted without being forwarded.
    EXPECT_EQ(modify(s, MODIFY_CLUSTER_OPTION, {}, "NONE").answer, 0);
    EXPECT_EQ(forwarded(), 0);
    // A known option that cannot be applied here and an unknown word are told apart by their
    // message numbers.
    Reply sa = modify(s, MODIFY_CLUSTER_OPTION, {}, "scale_across");
    EXPECT_EQ(sa.codes, (std::vector<int64_t>{-30}));
    EXPECT_NE(std::string(sa.texts[0].c_str()).find("2512-098"), std::string::npos);
    Reply bad = modify(s, MODIFY_CLUSTER_OPTION, {}, "sideways");
    EXPECT_NE(std::string(bad.texts[0].c_str()).find("2512-577"), std::string::npos);
}

// ---- Torusline requests ----

struct TlCase {
    const char* name;
    int keyword;
    std::vector<int64_t> numbers;
    const char* text;
    int code;
};

TEST_F(ModifyCmdTest, ToruslineRefusalsLeaveTheRequestAsItWas) {
    const TlCase cases[] = {
        {"SizeZero", MODIFY_TL_SIZE, {0}, "", -24},
        {"ShapeZero", MODIFY_TL_SHAPE, {}, "2x0x1", -22},
        {"ShapeTwo", MODIFY_TL_SHAPE, {}, "2x1", -22},
        {"ShapeText", MODIFY_TL_SHAPE, {}, "abc", -22},
        {"Connection2", MODIFY_TL_CONNECTION, {2}, "", -25},
        {"Type5", MODIFY_TL_PARTITION_TYPE, {5}, "", -25},
        {"TypeMinus1", MODIFY_TL_PARTITION_TYPE, {-1}, "", -25},
        {"EmptyPartition", MODIFY_TL_PARTITION, {}, "", -26},
        {"EmptyRequirements", MODIFY_TL_REQUIREMENTS, {}, "", -26},
        {"BlankUserList", MODIFY_TL_USER_LIST, {}, "   ", -26},
    };
    // The job type must be Torusline, or the requests would stop at -23 before their values are
    // looked at. The size of 8 is the witness that no refused request changed anything.
    cmStep* s = fileOne(1, [](Step& st) {
        st.job_type_ = Step::kJobTorusline;
        st.stepVars()->tl_size_ = 8;
    });
    // All rows use the same step on purpose, since none of them may alter it.
    for (const TlCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modify(s, c.keyword, c.numbers, c.text).codes, (std::vector<int64_t>{c.code}));
    }
    EXPECT_EQ(s->stepVars()->tl_size_, 8);
    EXPECT_EQ(forwarded(), 0);
}

TEST_F(ModifyCmdTest, ToruslineChanges) {
    cmStep* s = fileOne(1, [](Step& st) {
        st.job_type_ = Step::kJobTorusline;
        // The three start values are the opposite of what a new size leaves behind, so the reset
        // below can be seen.
        st.stepVars()->tl_partition_ = "P1";
        st.stepVars()->tl_connection_ = 1;
        st.stepVars()->flags_ &= ~StepVars::kTlRotate;
    });
    StepVars* v = s->stepVars();
    // While a partition is named, connection, rotation and requirements cannot change.
    EXPECT_EQ(modify(s, MODIFY_TL_CONNECTION, {0}).codes, (std::vector<int64_t>{-27}));
    // A new size drops the named partition, sets the connection back to 0 and turns rotation on.
    // With the partition gone, the keywords it blocked can be used again.
    EXPECT_EQ(modify(s, MODIFY_TL_SIZE, {32}, "", kAlice).answer, 0);
    EXPECT_EQ(v->tl_size_, 32);
    EXPECT_TRUE(v->tl_partition_.empty());
    EXPECT_EQ(v->tl_connection_, 0);
    EXPECT_TRUE(v->flags_ & StepVars::kTlRotate);
    EXPECT_EQ(modify(s, MODIFY_TL_SHAPE, {}, "2x1x1").answer, 0);
    EXPECT_EQ(v->tl_shape_x_, 2);
    // Size, shape and partition exclude one another: the shape clears the size of 32 here, and
    // naming P2 further down clears the shape.
    EXPECT_EQ(v->tl_size_, 0);
    EXPECT_EQ(modify(s, MODIFY_TL_ROTATE, {7}).answer, 0);
    // Rotation was already on from the size change; the request must accept 7 and leave it on.
    EXPECT_TRUE(v->flags_ & StepVars::kTlRotate);
    EXPECT_EQ(modify(s, MODIFY_TL_USER_LIST, {}, "  alice   bob ").answer, 0);
    // Blanks at both ends are removed and a run of blanks inside becomes one.
    EXPECT_STREQ(v->tl_user_list_.c_str(), "alice bob");
    EXPECT_EQ(modify(s, MODIFY_TL_PARTITION, {}, "P2").answer, 0);
    EXPECT_EQ(v->tl_shape_x_, 0);
    EXPECT_STREQ(v->tl_partition_.c_str(), "P2");
}

// ---- consumable-resource statements ----

TEST_F(ModifyCmdTest, ResourcesStatements) {
    // The CPU requirement sits on the task and the memory requirement on the node, because a
    // resource may be stated in one of the two places but not in both.
    cmStep* s = fileOne(1, [](Step& st) {
        st.nodes().insert_last(make_node({{"ConsumableCpus", 1}}, {{"ConsumableMemory", 64}}));
    });
    // Named by the node statement already.
    Reply both = modify(s, MODIFY_RESOURCES, {}, "ConsumableMemory(10)");
    EXPECT_NE(std::string(both.texts[0].c_str()).find("2512-590"), std::string::npos);
    // A floating resource in node_resources.
    Reply floating = modify(s, MODIFY_NODE_RESOURCES, {}, "Licenses(1)");
    EXPECT_NE(std::string(floating.texts[0].c_str()).find("2512-589"), std::string::npos);
    // A repeated name keeps its first amount and is not refused.
    EXPECT_EQ(modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(2) ConsumableCpus(3)").answer, 0);
    EXPECT_EQ(taskAmounts(s, "ConsumableCpus"), (std::vector<int64_t>{2}));
    EXPECT_TRUE(logged("is specified more than once. Accepting only the first"));
    // A name that is none, and an amount that is none, refuse the statement with their own messages; an
    // amount beyond the largest 64-bit value is cut to it and logged.
    Reply name = modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(2) 9lives(1)");
    EXPECT_NE(std::string(name.texts[0].c_str())
                  .find("The string \"9lives\" is not a valid consumable resource name"),
              std::string::npos);
    Reply amount = modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(two)");
    EXPECT_NE(std::string(amount.texts[0].c_str())
                  .find("The value associated with consumable resource \"ConsumableCpus\" is not valid."),
              std::string::npos);
    // Still the 2 from the accepted statement: neither the bad name nor the bad amount changed the
    // task.
    EXPECT_EQ(taskAmounts(s, "ConsumableCpus"), (std::vector<int64_t>{2}));
    // Twenty nines exceed the largest 64-bit value, which has nineteen digits. The amount is
    // lowered and the request accepted, not refused.
    EXPECT_EQ(modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(99999999999999999999)").answer, 0);
    EXPECT_EQ(taskAmounts(s, "ConsumableCpus"), (std::vector<int64_t>{INT64_MAX}));
    EXPECT_TRUE(
        logged("The value associated with consumable resource \"ConsumableCpus\" is greater than "
               "INT64_MAX. It is set to: 9223372036854775807."));
    // An empty statement removes every task requirement.
    EXPECT_EQ(modify(s, MODIFY_RESOURCES, {}, "").answer, 0);
    EXPECT_EQ(taskAmounts(s, "ConsumableCpus"), (std::vector<int64_t>{-1}));
}

TEST_F(ModifyCmdTest, TheClassLimitOfAResource) {
    cmStep* s = fileIdle();
    // The limit comes from the class, so the step first has to move to large. There 5 is over the
    // limit, and 4, equal to it, passes.
    ASSERT_EQ(modify(s, MODIFY_JOB_CLASS, {}, "large").answer, 0);
    Reply over = modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(5)");
    EXPECT_NE(std::string(over.texts[0].c_str()).find("2512-596"), std::string::npos);
    EXPECT_EQ(modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(4)").answer, 0);
}

TEST_F(ModifyCmdTest, TheModifyHoldGoesOnlyWhenEveryEnforcedResourceIsRequested) {
    cmStep* s = fileOne(1, [](Step& st) {
        st.nodes().insert_last(make_node({}));
        st.flags_ |= Step::kFlagModifyHold;
    });
    EXPECT_EQ(s->state(), Step::HOLD);
    // A statement without ConsumableCpus: accepted, the hold stays, no JOB_FLAGS.
    EXPECT_EQ(modify(s, MODIFY_RESOURCES, {}, "ConsumableMemory(10)").answer, 0);
    EXPECT_TRUE(s->stepFlags() & Step::kFlagModifyHold);
    EXPECT_EQ(s->state(), Step::HOLD);
    // Code 4 is the job-flags order, which tells the schedd that a hold has gone. The codes cover
    // the whole test so far, so none may appear before the hold is lifted.
    for (int c : queue_->codes()) EXPECT_NE(c, 4);
    // With it: the step is idle again and its schedd is told.
    EXPECT_EQ(modify(s, MODIFY_RESOURCES, {}, "ConsumableCpus(1)").answer, 0);
    EXPECT_FALSE(s->stepFlags() & Step::kFlagModifyHold);
    EXPECT_EQ(s->state(), Step::IDLE);
    std::vector<int> codes = queue_->codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 4), codes.end());
    // A system hold as well stays.
    cmStep* held = fileOne(2, [](Step& st) {
        st.nodes().insert_last(make_node({}));
        st.flags_ |= Step::kFlagModifyHold | Step::kFlagSystemHold;
    });
    EXPECT_EQ(modify(held, MODIFY_RESOURCES, {}, "ConsumableCpus(1)").answer, 0);
    EXPECT_FALSE(held->stepFlags() & Step::kFlagModifyHold);
    // The modify hold is gone but the system hold remains, and one hold is enough to keep the step
    // in HOLD.
    EXPECT_EQ(held->state(), Step::HOLD);
}

// ---- wall-clock limits ----

struct ExtendCase {
    int64_t limit, seconds, result;
};

// The function is static and needs no daemon, so this is a plain test without the fixture. In the
// second row 2147483000 + 1000 would give 2147484000 and is cut to 2147483647. In the last row an
// addition would overflow 64 bits, so the limit must come back untouched.
TEST(ModifyWallClock, ExtendWallClockLimit) {
    const ExtendCase cases[] = {
        {100, 60, 160},
        {2147483647 - 647, 1000, 2147483647},
        // Above 2147483647 a limit is unlimited and stays so.
        {2147483648LL, 5, 2147483648LL},
        {INT64_MAX - 1, 5, INT64_MAX - 1},
    };
    for (const ExtendCase& c : cases)
        EXPECT_EQ(ModifyJobInboundTransaction::extend_wall_clock_limit(c.limit, c.seconds), c.result)
            << c.limit;
}

TEST_F(ModifyCmdTest, WclimitAddMinOnAnIdleStep) {
    cmStep* s = fileIdle();
    // References into the step, so each later check reads the value as the last request left it.
    OxLimit& l = s->stepVars()->wall_clock_limit_;
    OxLimit& o = s->stepVars()->requested_wall_clock_limit_;
    l.hard_ = o.hard_ = 3600;
    l.soft_ = o.soft_ = 3000;
    // Limits only grow: no minutes or fewer are refused.
    for (int64_t minutes : {0LL, -5LL})
        EXPECT_EQ(modify(s, MODIFY_WCLIMIT_ADD_MIN, {minutes}).codes, (std::vector<int64_t>{-35}));
    // Ten minutes are 600 seconds, added to the current and the requested limits alike: 3600
    // becomes 4200 and 3000 becomes 3600.
    ASSERT_EQ(modify(s, MODIFY_WCLIMIT_ADD_MIN, {10}).answer, 0);
    EXPECT_EQ(l.hard_, 4200);
    EXPECT_EQ(l.soft_, 3600);
    EXPECT_EQ(o.hard_, 4200);
    EXPECT_EQ(o.soft_, 3600);
    ASSERT_EQ(forwarded(), 1);
    // Entry 0 carries the type with bits added for the limits that really changed, so the schedd
    // can tell which ones to take over.
    EXPECT_EQ(lastForward()->types_[0], 3 | kModifyHardChanged | kModifySoftChanged);
    // Both unset: accepted, nothing to forward.
    cmStep* unset = fileIdle(2);
    // -1 marks a limit that is not set, and there is nothing to extend.
    unset->stepVars()->wall_clock_limit_.hard_ = -1;
    unset->stepVars()->wall_clock_limit_.soft_ = -1;
    EXPECT_EQ(modify(unset, MODIFY_WCLIMIT_ADD_MIN, {10}).answer, 0);
    EXPECT_EQ(forwarded(), 1);
}

TEST_F(ModifyCmdTest, WallClockLimit) {
    cmStep* s = fileIdle();
    OxLimit& l = s->stepVars()->wall_clock_limit_;
    l.hard_ = 3600;
    l.soft_ = 3000;
    // The numbers are the hard limit and then the soft one. A soft limit of 9000 above a hard
    // limit of 3600 is refused, and neither value is stored.
    EXPECT_EQ(modify(s, MODIFY_WALL_CLOCK_LIMIT, {3600, 9000}).codes, (std::vector<int64_t>{-35}));
    EXPECT_EQ(l.soft_, 3000);
    // Without a hard limit only the soft one changes, marked in entry 1.
    l.hard_ = -1;
    // The 7200 is ignored because the step has no hard limit to change.
    ASSERT_EQ(modify(s, MODIFY_WALL_CLOCK_LIMIT, {7200, 4000}).answer, 0);
    EXPECT_EQ(l.hard_, -1);
    EXPECT_EQ(l.soft_, 4000);
    ASSERT_NE(lastForward(), nullptr);
    // Asserted, since entry 1 is read next and would not exist in a shorter vector.
    ASSERT_EQ(lastForward()->types_.size(), 2);
    EXPECT_EQ(lastForward()->types_[1], kModifySoftChanged);
}

TEST_F(ModifyCmdTest, ARunningStepMovesInTheWallClockQueues) {
    cmStep* s = fileIdle();
    OxLimit& l = s->stepVars()->wall_clock_limit_;
    l.hard_ = 20;
    l.soft_ = 20;
    const int now = static_cast<int>(Clock::get().now());
    // Turns the idle step into a running one by hand. Machine, dispatch time and state must be set
    // between dequeue and enqueue, so that the step is queued again with all of them in place.
    underQueues([&] {
        s->lock().p();
        cm::dequeue_step(s);
        // Running on the schedd's machine: its node uses it and it is on the step's list.
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().list().next(nc)->machines().insert_last(schedd_);
        Step::machine_cursor_t mc = nullptr;
        s->machines().insert_last(schedd_, mc);
        s->dispatch_time_ = now;
        s->state(Step::RUNNING);
        cm::enqueue_step(s);
        s->lock().v();
    });
    // The end time is the dispatch time plus the hard limit. The later checks build on it, so the
    // test stops here if the setup is wrong.
    ASSERT_EQ(s->hardLimitEndTime(), now + 20);
    // Puts the step in the hard queue and takes it out of the soft one, so a single request meets
    // both cases: a step that is found and moved, and one that is missing, which is logged and
    // does not fail the request.
    daemon_->queues().WallClockHardQueue.enqueue(s);
    daemon_->queues().WallClockSoftQueue.dequeue(s);
    Reply first = modify(s, MODIFY_WCLIMIT_ADD_MIN, {1});
    ASSERT_EQ(first.answer, 0) << first.codes[0] << " state " << s->state();
    // One minute on top of 20 seconds. The step's end time must move with the limit, as the check
    // on hardLimitEndTime shows.
    EXPECT_EQ(l.hard_, 80);
    EXPECT_EQ(s->hardLimitEndTime(), now + 80);
    EXPECT_EQ(s->expectedEndTime(), now + 80);
    EXPECT_TRUE(logged("removed Step " + std::string(s->id().c_str()) + " from wallclockhardqueue"));
    EXPECT_TRUE(logged("Step " + std::string(s->id().c_str()) + " is not in Soft Wall Clock Limit queue."));
    const std::string id = s->id().c_str();
    // The texts are compared as written, including the two blanks after "old:". For the original
    // limits only the start of the line is checked.
    for (const std::string& line : {
             std::string("Current Hard Wall Clock Limit: old:  20 sec. new: 80 sec.\n"),
             std::string("Original Hard Wall Clock Limit: old:  "),
             std::string("Current Soft Wall Clock Limit: old:  20 sec. new: 80 sec.\n"),
             std::string("Original Soft Wall Clock Limit: old:  "),
             "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step " + id + " from wallclockhardqueue\n",
             "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step " + id + " with end_time of " +
                 std::to_string(now + 80) + " to wallclockhardqueue\n",
         })
        EXPECT_TRUE(logged(line)) << line;
    // An expired soft limit is left; the hard one still grows.
    s->setSoftLimitPassed(1);
    ASSERT_EQ(modify(s, MODIFY_WCLIMIT_ADD_MIN, {1}).answer, 0);
    EXPECT_TRUE(logged("Soft Wall Clock Limit is already expired for step " + id + ".\n"));
    EXPECT_EQ(l.hard_, 140);
    EXPECT_EQ(l.soft_, 80);
    // Only the hard bit is set: 80 became 140, while the soft limit stayed at 80 because it had
    // already expired.
    EXPECT_EQ(lastForward()->types_[0], 3 | kModifyHardChanged);
}

}  // namespace
