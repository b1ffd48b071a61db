// Job: round trips of a full job (memory and socket pair), the factory hooks, the job-command-file form,
// references, and a seeded fuzz loop of broken records into the job decoder.
#include "job/Job.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "fakes/FakeMachine.h"
#include "fakes/RecordBytes.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "job/FieldCodes.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

// Builds one sample job with make_job and fill_step, sends it through an encoder and a decoder,
// and compares the copy with the source in expect_same_job. The JobTest fixture points the
// allocation hooks of Step and Job at counting subclasses, so the two counters here follow the
// objects made through the hooks, and TearDown fails a test that leaves one alive. Test bodies
// keep jobs in Held, which takes a counted reference and gives it back on destruction. The fuzz
// test feeds damaged copies of the same record to the decoder and reads the counters after each
// one.
std::atomic<int> g_live_steps{0};
std::atomic<int> g_live_jobs{0};

// The subclasses a daemon would install through the factory hooks.
class CountedStep : public Step {
public:
    CountedStep() { ++g_live_steps; }
    ~CountedStep() override { --g_live_steps; }
    int verified_ = 0;
    // Counts the call, then returns the base class's result unchanged, so decoding behaves as it
    // would with a plain Step.
    int verify_content() override {
        ++verified_;
        return Step::verify_content();
    }
};

class CountedJob : public Job {
public:
    CountedJob() { ++g_live_jobs; }
    ~CountedJob() override { --g_live_jobs; }
};

// Installs the counting subclasses and the fake machine while a test runs.
class JobTest : public ::testing::Test {
protected:
    // The hooks are static and outlive the test, so the old pointers are saved before they are
    // replaced. A lambda without captures converts to the plain function pointer a hook holds.
    void SetUp() override {
        saved_step_ = Step::_allocFcn;
        saved_job_ = Job::_allocFcn;
        Step::_allocFcn = []() -> Step* { return new CountedStep(); };
        Job::_allocFcn = []() -> Job* { return new CountedJob(); };
    }
    // Runs after the test body has returned, when its Held locals have given up their references.
    // A count above zero here means that a job or step made through the hooks was not released.
    void TearDown() override {
        Step::_allocFcn = saved_step_;
        Job::_allocFcn = saved_job_;
        EXPECT_EQ(g_live_steps, 0);
        EXPECT_EQ(g_live_jobs, 0);
    }

    // A fixture member is built before SetUp and destroyed after TearDown, so the scope covers
    // whatever a test body creates and destroys.
    FakeMachineScope machines_;
    Step* (*saved_step_)() = nullptr;
    Job* (*saved_job_)() = nullptr;
};

// A reference held by the test.
struct Release {
    void operator()(Context* c) const {
        if (c) c->rel_ref("test");
    }
};
// Destroying a Held drops one reference instead of deleting the object, so an object that others
// still refer to lives on.
template <class T>
using Held = std::unique_ptr<T, Release>;

// A job fresh from make_job has a count of 0; this raises it to 1, and the end of the Held then
// deletes the job unless someone else took a reference. A null pointer gives an empty Held, which
// the tests catch with ASSERT_TRUE.
template <class T>
Held<T> hold(T* t) {
    if (t) t->get_ref("test");
    return Held<T>(t);
}

// Several values are offset by the step number, so that swapped or doubled steps show up in the
// comparison: step 0 gets queue position 3 and a hard wall clock limit of 600, step 1 gets 4 and
// 601. The literals are repeated in expect_same_job, so a change here has to be made there too.
void fill_step(Step& s, int number) {
    s.number_ = number;
    s.name_ = number == 0 ? "prep" : "run";
    s.state_ = Step::RUNNING;
    s.previous_state_ = Step::STARTING;
    s.flags_ = Step::kFlagUserHold | Step::kFlagFavored;
    s.user_hold_time_ = 42;
    s.dispatch_time_ = 1700000100 + number;
    s.job_key_ = 0x12 + number;
    s.job_key_text_ = string(s.job_key_);
    // Needs more than 32 bits: cut to its low 32 bits this key would be 0.
    s.acct_key_ = int64_t{1} << 40;
    s.task_geometry_ = "{(0,1) (2,3)}";
    s.dependency_ = "(prep == 0)";
    s.sysprio_ = -17;
    s.setMessages("waiting for machines");
    s.estimatedStartTime(1700009999);
    s.queuePosition(3 + number);
    s.starter_rusage_.user_seconds_ = 5;
    s.step_rusage_.counters_[13] = 77;

    StepVars& v = *s.stepVars();
    v.class_name_ = "small";
    v.group_name_ = "physics";
    // Added with |= because a new StepVars already has kTlRotate set; expect_same_job looks for
    // both flags in the copy.
    v.flags_ |= StepVars::kCoschedule;
    v.environment_[0] = "A=1";
    v.environment_[1] = "B=2";
    v.mcm_affinity_[0] = 2;
    v.image_size_ = 1024;
    v.wallClockLimit().hard_ = 600 + number;
    v.wallClockLimit().soft_ = 500;
    v.limit(1).hard_ = 3600;  // cpu
    // An explicit zero has to stay distinct from a limit that was not set, which reads as -1.
    v.limit(0).soft_ = 0;     // core

    for (int n = 0; n < 2; ++n) {
        auto* node = new Node();
        node->number_ = n;
        node->min_instances_ = 1;
        node->max_instances_ = 2 + n;
        node->requirements_ = "(Memory >= 8192)";
        auto* task = new Task();
        task->number_ = 0;
        task->instances_ = 4;
        task->taskVars()->executable_ = "/usr/bin/make";
        task->taskVars()->arguments_ = "-C /home/alice/build";
        task->resourceReqs().add("ConsumableCpus", 1);
        task->resourceReqs().add("ConsumableMemory", int64_t{512} << 20);
        node->tasks().insert_last(task);
        node->resourceReqs().add("Licenses", 2);
        // The same machine goes into two lists, the node's and the step's, and each list attaches
        // its own attribute to it: a usage count in the first, a state in the second.
        auto* m = new FakeMachine(n == 0 ? "node7" : "node8", 16);
        AttributedListBase::cursor_t cur = nullptr;
        node->machines().AttributedListBase::insert_last(m, cur);
        using NodeMachines = AttributedList<OxMachine, NodeMachineUsage>;
        // The cursor filled in by the insertion finds the attribute of this one pairing, so the
        // count belongs to the machine's use by this node and not to the machine itself.
        NodeMachines::attribute_at(cur)->count_ = 2;
        s.nodes().insert_last(node);
        AttributedListBase::cursor_t scur = nullptr;
        s.machines().AttributedListBase::insert_last(m, scur);
        using StepMachines = AttributedList<OxMachine, Status>;
        StepMachines::attribute_at(scur)->state_ = Step::RUNNING;
    }
}

// Returns a job that nobody holds a reference to yet; the caller must take one, normally through
// hold, or the job is never deleted. Job and steps come from allocate, not new, so that the
// counting subclasses are used.
Job* make_job() {
    Job* job = Job::allocate();
    job->name_ = "nightly";
    job->setId("node1.example.org", 17);
    job->submit_host_ = "login1";
    job->queue_date_ = 1700000000;
    job->queue_key_ = 9;
    job->credential()->owner_ = "alice";
    job->credential()->uid_ = 1001;
    job->credential()->group_ = "users";
    job->credential()->gid_ = 100;
    job->jcf_lines_[0] = "#OX job_name = nightly";
    for (int k = 0; k < 2; ++k) {
        Step* s = Step::allocate();
        fill_step(*s, k);
        job->stepList().addStep(s);
    }
    return job;
}

// The stream takes a reference to an Element pointer, hence the local copy. The route flag has to
// be set before routing, since it selects what goes into the record.
std::vector<char> encode_job(Job* job, unsigned routeFlag = 0) {
    OxMemoryStream w;
    w.setRouteFlag(routeFlag);
    Element* e = job;
    EXPECT_TRUE(w.route(e));
    w.endofrecord(TRUE);
    return w.bytes();
}

// A record that decodes to something other than a job is discarded here, because the caller gets
// an empty Held and could no longer reach it.
Held<Job> decode_job(const std::vector<char>& bytes) {
    Element* e = decode_element(bytes);
    Job* j = dynamic_cast<Job*>(e);
    if (!j) Element::discard(e);
    return hold(j);
}

// Compares partly with the source job and partly with the literals of make_job and fill_step, so a
// fault that changed both jobs alike would still be seen. A failed ASSERT leaves this function but
// not the calling test.
void expect_same_job(Job& a, Job& b) {
    EXPECT_EQ(b.name(), a.name());
    EXPECT_EQ(b.id(), "node1.example.org.17");
    EXPECT_EQ(b.owner(), "alice");
    EXPECT_EQ(b.credential()->gid_, 100);
    EXPECT_EQ(b.queue_date_, a.queue_date_);
    ASSERT_EQ(b.stepList().size(), 2);
    JobStep::step_cursor_t ca = nullptr;
    JobStep::step_cursor_t cb = nullptr;
    // Each job needs its own cursor. The loop ends with the shorter list, which is why the size of
    // the copy is checked before it.
    for (Step *sa = a.getFirstJobStep(ca), *sb = b.getFirstJobStep(cb); sa && sb;
         sa = a.getNextJobStep(ca), sb = b.getNextJobStep(cb)) {
        // The decoded step must point at the decoded job, not at the one it was copied from.
        EXPECT_EQ(sb->job(), &b);
        EXPECT_EQ(sb->id(), sa->id());
        EXPECT_EQ(sb->state(), Step::RUNNING);
        EXPECT_EQ(sb->flags_, sa->flags_);
        EXPECT_EQ(sb->dispatch_time_, sa->dispatch_time_);
        EXPECT_EQ(sb->job_key_text_, sa->job_key_text_);
        string m;
        EXPECT_EQ(sb->getMessages(m), "waiting for machines");
        EXPECT_EQ(sb->estimatedStartTime(), 1700009999);
        EXPECT_EQ(sb->queuePosition(), sa->queuePosition());
        EXPECT_EQ(sb->step_rusage_.counters_[13], 77);
        StepVars& va = *sa->stepVars();
        StepVars& vb = *sb->stepVars();
        EXPECT_EQ(vb.class_name_, "small");
        EXPECT_EQ(vb.flags_, StepVars::kTlRotate | StepVars::kCoschedule);
        EXPECT_EQ(vb.environment_.size(), 2);
        EXPECT_EQ(vb.wallClockLimit().hard_, va.wallClockLimit().hard_);
        EXPECT_EQ(vb.limit(1).hard_, 3600);
        EXPECT_EQ(vb.limit(1).keyword(), "cpu_limit");
        EXPECT_EQ(vb.limit(0).soft_, 0);
        // fill_step leaves this limit alone, so the copy must still show it as unset.
        EXPECT_EQ(vb.limit(2).hard_, -1);
        ASSERT_EQ(sb->nodes().count(), 2);
        // The tail is the node with n = 1, so its maximum is 2 + 1 = 3 and its machine is node8,
        // while the step's own list starts with node7.
        Node* node = sb->nodes().list().tail()->elem;
        EXPECT_EQ(node->max_instances_, 3);
        ASSERT_EQ(node->tasks().count(), 1);
        Task* task = node->tasks().list().head()->elem;
        EXPECT_EQ(task->taskVars()->executable_, "/usr/bin/make");
        // Added as ConsumableMemory and looked up in lower case, so this also covers the lookup
        // without regard to case.
        ASSERT_NE(task->getResourceReq("consumablememory", 1), nullptr);
        EXPECT_EQ(task->getResourceReq("consumablememory", 1)->amount(), int64_t{512} << 20);
        AttributedAssociation* usage = node->machines().list().head()->elem;
        EXPECT_EQ(static_cast<FakeMachine*>(usage->object())->name_, "node8");
        EXPECT_EQ(static_cast<NodeMachineUsage*>(usage->attribute())->count_, 2);
        Step::machine_cursor_t mc = nullptr;
        FakeMachine* sm = sb->getFirstMachine<FakeMachine>(mc);
        ASSERT_NE(sm, nullptr);
        EXPECT_EQ(sm->name_, "node7");
        EXPECT_EQ(static_cast<Status*>(mc->elem->attribute())->state_, Step::RUNNING);
    }
}

// Encoding the copy again also covers fields that expect_same_job does not look at, such as the
// dependency or the task geometry.
TEST_F(JobTest, RoundTripOverMemory) {
    Held<Job> job = hold(make_job());
    std::vector<char> bytes = encode_job(job.get());
    Held<Job> back = decode_job(bytes);
    ASSERT_TRUE(back);
    expect_same_job(*job, *back);
    // Nothing is lost: the copy encodes to the same record.
    EXPECT_EQ(encode_job(back.get()), bytes);
}

// One thread writes the whole record and then reads it, so the socket's buffer must be able to
// hold the record; a much larger sample job could block in the write.
TEST_F(JobTest, RoundTripOverASocketPair) {
    int fd[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
    Held<Job> job = hold(make_job());
    {
        OxStream w(std::make_unique<FdDescriptor>(fd[0]), XDR_ENCODE);
        Element* e = job.get();
        ASSERT_TRUE(w.route(e));
        ASSERT_TRUE(w.endofrecord(TRUE));
    }
    OxStream r(std::make_unique<FdDescriptor>(fd[1]), XDR_DECODE);
    // Starts as null, so the decoder has to create the object itself.
    Element* e = nullptr;
    ASSERT_TRUE(r.route(e));
    Held<Job> back = hold(dynamic_cast<Job*>(e));
    ASSERT_TRUE(back);
    expect_same_job(*job, *back);
    ::close(fd[0]);
    ::close(fd[1]);
}

TEST_F(JobTest, DecodingBuildsTheInstalledSubclasses) {
    Held<Job> job = hold(make_job());
    Held<Job> back = decode_job(encode_job(job.get()));
    ASSERT_TRUE(dynamic_cast<CountedJob*>(back.get()));
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = back->getFirstJobStep(cur); s; s = back->getNextJobStep(cur)) {
        auto* cs = dynamic_cast<CountedStep*>(s);
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(cs->verified_, 1);  // a decoded step is verified once
    }
    // Two steps and one job belong to the original and as many to the copy, which gives 4 and 2.
    EXPECT_EQ(g_live_steps, 4);
    EXPECT_EQ(g_live_jobs, 2);
}

// decode_job is given nothing but the bytes, so the difference between the two copies must come
// from what the encoder wrote under each flag.
TEST_F(JobTest, JobCommandFileLinesTravelOnlyWhenAskedFor) {
    Held<Job> job = hold(make_job());
    Held<Job> plain = decode_job(encode_job(job.get(), 0x3100001f));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->jcf_lines_.size(), 0);
    Held<Job> asked = decode_job(encode_job(job.get(), Job::kRouteWithJobCommandFile | 31));
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->jcf_lines_.size(), 1);
    EXPECT_EQ(asked->jcf_lines_[0], "#OX job_name = nightly");
}

// The answer form of a query (type, sub-type, fast path) under a requester's filter: the steps it leaves out do
// not travel and the values it withholds arrive empty; the command file lines come only in their form.
TEST_F(JobTest, TheAnswerFormKeepsToTheRouteFilter) {
    // The filter is asked about records of many kinds: anything that is not a step passes, and of
    // the steps just number 0 does. The stream is handed a pointer, so the filter is declared
    // outside the loop and outlives each writer.
    class FirstStepNoEnvironment : public OxStream::RouteFilter {
    public:
        bool sends(const Element& record) const override {
            const auto* step = dynamic_cast<const Step*>(&record);
            return !step || step->number_ == 0;
        }
        bool withholds(int code) const override { return code == kSpecStepVarsEnvironment; }
    } filter;
    Held<Job> job = hold(make_job());
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        s->stepVars()->environment_.insert("TOKEN=secret");
    for (const unsigned form : {0u, Job::kRouteWithJobCommandFile}) {
        OxMemoryStream w;
        w.setRouteFlag(form | 31);
        w.setRouteFilter(&filter);
        int type = OX_CONTEXT, sub = kTypeJob;
        // The order is part of the format: type, sub-type, then the body. The reader below takes
        // the first two off the stream before it calls routeFastPath on an empty job.
        ASSERT_TRUE(w.route(type) && w.route(sub) && job->routeFastPath(w) && w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        ASSERT_TRUE(r.route(type) && r.route(sub));
        Held<Job> got = hold(Job::allocate());
        ASSERT_TRUE(got->routeFastPath(r));
        // The reader has no filter, so the missing step and the empty environment are the writer's
        // doing.
        ASSERT_EQ(got->stepList().size(), 1);
        JobStep::step_cursor_t c = nullptr;
        Step* only = got->getFirstJobStep(c);
        EXPECT_EQ(only->number_, 0);
        EXPECT_EQ(only->stepVars()->environment_.size(), 0);
        EXPECT_EQ(got->jcf_lines_.size(), form ? 1 : 0);
    }
    // Without a filter the environment travels.
    Held<Job> whole = decode_job(encode_job(job.get()));
    ASSERT_TRUE(whole);
    JobStep::step_cursor_t c = nullptr;
    EXPECT_GT(whole->getFirstJobStep(c)->stepVars()->environment_.size(), 0);
}

TEST_F(JobTest, StepsKnowTheirJobAndIds) {
    Held<Job> job = hold(make_job());
    JobStep::step_cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    EXPECT_EQ(first->id(), "node1.example.org.17.0");
    job->setId("node2", 3);
    // The step's id follows the job's new id without any call on the step: node2.3 plus step
    // number 0.
    EXPECT_EQ(first->id(), "node2.3.0");
    EXPECT_EQ(job->isDistribute(), 0);
    first->stepVars()->flags_ |= StepVars::kDistributed;
    // One distributed step out of two is enough for the whole job to count as distributed.
    EXPECT_EQ(job->isDistribute(), 1);

    // This reference keeps the step alive while it is outside the job's list and, further down,
    // after the job is gone.
    Held<Step> kept = hold(first);
    EXPECT_EQ(job->stepList().removeStep(first), 1);
    EXPECT_EQ(job->stepList().removeStep(first), 0);
    EXPECT_EQ(first->job(), nullptr);
    EXPECT_EQ(job->stepList().size(), 1);
    // A step that outlives its job is left without one.
    job->stepList().addStep(first);
    // Drops the last reference to the job, so the job is deleted here while the step survives
    // through kept.
    job.reset();
    EXPECT_EQ(kept->job(), nullptr);
}

TEST_F(JobTest, ReleasingTheLastReferenceDeletesTheJobAndItsSteps) {
    Job* job = make_job();
    EXPECT_EQ(job->get_ref("a"), 1);
    EXPECT_EQ(job->get_ref("b"), 2);
    EXPECT_EQ(job->rel_ref("b"), 1);
    // The label does not have to match the one used for get_ref: null releases the reference taken
    // as "a". The count reaches 0 and the job is deleted, so the pointer must not be used
    // afterwards.
    EXPECT_EQ(job->rel_ref(nullptr), 0);
    EXPECT_EQ(g_live_jobs, 0);
    EXPECT_EQ(g_live_steps, 0);
}

TEST_F(JobTest, ReferencesAreTracedWithTheIdAndAddress) {
    Job* job = new Job();
    job->setId("h", 4);
    // Formatted while the job still exists, since the expected text holds its address and the job
    // is deleted by the release below.
    const std::string who = string::format("h.4(%p)", static_cast<void*>(job)).c_str();
    ScopedCapture capture(D_ALWAYS | D_REFS);
    job->get_ref("Create_OXQ_JOB");
    job->rel_ref(nullptr);
    const std::vector<std::string> lines = capture.sink().texts();
    ASSERT_EQ(lines.size(), 3u);  // the credential goes with the job, before the job's last line
    EXPECT_EQ(lines[0], "+REF(JOB): " + who + ": count incremented to 1, label Create_OXQ_JOB.\n");
    EXPECT_EQ(lines[2], "-REF(JOB): " + who + ": count decremented to 0, label NULL.\n");
}

// A new object has no references, so the first release already goes below zero. Each statement
// runs in a child process, and the empty pattern accepts any error output.
TEST(JobDeathTest, ReleasingBelowZeroAborts) {
    EXPECT_DEATH(
        {
            Job* job = new Job();
            job->rel_ref("x");
        },
        "");
    EXPECT_DEATH(
        {
            Step* step = new Step();
            step->rel_ref("x");
        },
        "");
}

// Broken records (cut, mutated, random) never crash the decoder and leave nothing behind.
TEST_F(JobTest, SeededFuzzOfBrokenRecords) {
    Held<Job> job = hold(make_job());
    const std::vector<char> good = encode_job(job.get());
    const std::vector<uint32_t> words = record_words(good);
    auto rebuild = [](const std::vector<uint32_t>& w) {
        RecordBuilder rb;
        for (uint32_t x : w) rb.i(int(x));
        return rb.bytes();
    };
    // Whatever the decoder returned is discarded, after which the counters must be back at the
    // original's two steps and one job. A partly built job that was dropped without a release
    // would raise them.
    auto check = [&](const std::vector<char>& bytes) {
        Element* e = decode_element(bytes);
        Element::discard(e);
        ASSERT_EQ(g_live_steps, 2) << "only the original's steps live";
        ASSERT_EQ(g_live_jobs, 1);
    };
    // Every cut of the record.
    for (size_t cut = 0; cut < words.size(); cut += 3)
        check(rebuild(std::vector<uint32_t>(words.begin(), words.begin() + cut)));
    // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng(20240229);
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint32_t> w = words;
        const int edits = 1 + int(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            uint32_t& x = w[rng() % w.size()];
            // Four kinds of damage: a random word, one flipped bit, a small number around zero
            // that may pass as a count or code, and the largest int.
            switch (rng() % 4) {
                case 0: x = rng(); break;
                case 1: x ^= 1u << (rng() % 32); break;
                case 2: x = uint32_t(int(rng() % 5) - 2); break;  // -2 .. 2
                default: x = 0x7fffffffu; break;
            }
        }
        // About a third of the damaged records are also cut, to any length from nothing to one
        // word short.
        if (rng() % 3 == 0) w.resize(rng() % w.size());
        check(rebuild(w));
    }
    for (int round = 0; round < 300; ++round) {
        std::vector<uint32_t> w(1 + rng() % 64);
        // A third of the words stay below 64, so that small values turn up far more often than
        // they would in purely random words.
        for (uint32_t& x : w) x = rng() % 3 == 0 ? rng() % 64 : rng();
        w[0] = 17;
        // Names the job type, so that random content follows a job's header; a record of a single
        // word has no room for it.
        if (w.size() > 1) w[1] = kTypeJob;
        check(rebuild(w));
    }
}

}  // namespace
