// Step: state changes and their log lines, user holds, names, messages, locks, links, and the fast path.
#include "job/Step.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "fakes/FakeMachine.h"
#include "fakes/RecordBytes.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

// Each test gets its own fake clock, so the times a step records can be compared exactly with
// now() and no test has to sleep.
class StepTest : public ::testing::Test {
protected:
    int64_t now() { return clock_.now(); }
    // now() counts in seconds but the fake clock is moved in milliseconds: advance(30) passes
    // 30000 and now() grows by 30. The widening to int64_t comes before the multiplication, so a
    // large argument does not overflow an int.
    void advance(int seconds) { clock_.advance(int64_t{seconds} * 1000); }

    FakeClock clock_;
};

TEST_F(StepTest, StateChangeIsLoggedAndStamped) {
    Step s;
    s.state(Step::PENDING);
    advance(30);
    // Capturing starts after the change to PENDING, so the text compared below holds the line of
    // the second change alone.
    ScopedCapture capture;
    s.state(Step::STARTING);
    // The line names three states: the one before the current, the one being left and the new one.
    // It shows them as they stood before the change; afterwards PENDING has become the previous
    // state.
    EXPECT_EQ(capture.sink().all(), "OX: Step : state change IDLE(old)->PENDING(cur)->starting(new)\n");
    EXPECT_EQ(s.previousState(), Step::PENDING);
    EXPECT_EQ(s.state(), Step::STARTING);
    EXPECT_EQ(s.queryState(), Step::STARTING);
    EXPECT_EQ(s.stateChangeTime(), now());

    // The same state again changes nothing and logs nothing.
    advance(30);
    s.state(Step::STARTING);
    EXPECT_EQ(capture.sink().texts().size(), 1u);
    // The clock has moved 30 seconds since the real change, so now() - 30 is the stamp of that
    // change; stamping the repeat would give now(). A repeat that shifted the states would also
    // leave STARTING as the previous one.
    EXPECT_EQ(s.stateChangeTime(), now() - 30);
    EXPECT_EQ(s.previousState(), Step::PENDING);
}

// A step keeps two states. state(x) moves both, as the test above shows, while stateForQuery(x)
// leaves the step's own state at IDLE and its change time at the initial 0.
TEST_F(StepTest, ScheddReportChangesOnlyTheQueryState) {
    Step s;
    ScopedCapture capture;
    s.stateForQuery(Step::RUNNING);
    EXPECT_EQ(capture.sink().all(), "OX: Step : RUNNING from Schedd\n");
    EXPECT_EQ(s.queryState(), Step::RUNNING);
    EXPECT_EQ(s.state(), Step::IDLE);
    EXPECT_EQ(s.stateChangeTime(), 0);
}

TEST_F(StepTest, StateNames) {
    // Each code has two spellings, one for logs and one for query output. The comparison is exact,
    // so the lower-case log names (starting, vacate pending, resume pending) must stay as they
    // are. Codes 23 and -1 show that a number without a state gives the unknown name instead of
    // reading outside a table.
    const std::vector<std::tuple<int, const char*, const char*>> cases = {
        {0, "IDLE", "Idle"},           {1, "PENDING", "Pending"},
        {2, "starting", "Starting"},   {3, "RUNNING", "Running"},
        {6, "REMOVE_PENDING", "Remove Pending"}, {7, "vacate pending", "Vacate Pending"},
        {8, "COMPLETED", "Completed"}, {10, "REMOVED", "Removed"},
        {12, "CANCELED", "Canceled"},  {13, "NOTRUN", "Not Run"},
        {14, "TERMINATED", "Terminated"}, {16, "SUBMISSION_ERR", "Submission Error"},
        {17, "HOLD", "Hold"},          {18, "DEFERRED", "Deferred"},
        {19, "NOTQUEUED", "Not Queued"}, {20, "PREEMPTED", "Preempted"},
        {21, "PREEMPT_PENDING", "Preempt Pending"}, {22, "resume pending", "Resume Pending"},
        {23, "UNKNOWN", "Unknown"},    {-1, "UNKNOWN", "Unknown"},
    };
    for (auto [code, daemon, query] : cases) {
        EXPECT_STREQ(Step::stateName(code), daemon) << code;
        EXPECT_STREQ(Step::stateQueryName(code), query) << code;
    }
}

TEST_F(StepTest, RunningLikeStates) {
    std::set<int> running = {1, 2, 3, 4, 7, 20, 21, 22};
    Step s;
    // The loop runs over the whole range of codes, so a state added later is expected to be not
    // running-like until its code is put in the set above.
    for (int code = 0; code < Step::kStateCount; ++code) {
        // Setting the field directly skips the logging and time stamping that state(x) does.
        s.state_ = code;
        EXPECT_EQ(s.isRunningLike(), running.count(code) ? 1 : 0) << code;
    }
}

TEST_F(StepTest, UserHoldAccumulatesItsLength) {
    Step s;
    s.setUserHold(1);
    EXPECT_TRUE(s.flags_ & Step::kFlagUserHold);
    EXPECT_EQ(s.user_hold_start_, now());
    advance(10);
    s.setUserHold(0);
    EXPECT_FALSE(s.flags_ & Step::kFlagUserHold);
    EXPECT_EQ(s.userHoldTime(), 10);

    // Ending a hold that is not on adds nothing.
    advance(100);
    // The step has been free for 100 seconds. Counting again from the first start would add 110 to
    // the total, so the hold flag has to decide whether anything is added.
    s.setUserHold(0);
    EXPECT_EQ(s.userHoldTime(), 10);

    // Any other value clears the flag and restarts the clock.
    s.setUserHold(1);
    advance(5);
    // This hold has lasted 5 seconds, yet the total stays at 10: ending a hold with 0 adds its
    // length, ending it with another value drops it.
    s.setUserHold(7);
    EXPECT_FALSE(s.flags_ & Step::kFlagUserHold);
    EXPECT_EQ(s.user_hold_start_, now());
    EXPECT_EQ(s.userHoldTime(), 10);
}

// The hold time a listing shows: the current hold counts only from a start that is set and not ahead of now.
TEST_F(StepTest, UserHoldTimeAsOfNow) {
    const struct {
        const char* name;
        bool held;
        int64_t startFromNow;  // 0: no start recorded
        int64_t expected;      // with 42 accumulated
    } cases[] = {
        {"held for 30 seconds", true, -30, 72},
        {"held since submission, no start", true, 0, 42},
        {"start ahead of this clock", true, 5, 42},
        {"not held, stale start", false, -30, 42},
    };
    for (const auto& c : cases) {
        Step s;
        s.user_hold_time_ = 42;
        if (c.held) s.flags_ |= Step::kFlagUserHold;
        // A startFromNow of 0 stores a start of 0, not the present time. The first case then gives
        // 42 + 30 = 72, and the others fall back to the accumulated 42. Without the check for a
        // start ahead of the clock, the third would shrink to 42 - 5 = 37.
        s.user_hold_start_ = c.startFromNow == 0 ? 0 : now() + c.startFromNow;
        EXPECT_EQ(s.userHoldTimeAt(now()), c.expected) << c.name;
    }
}

TEST_F(StepTest, MessagesAndTimesUnderTheMessagesLock) {
    Step s;
    s.setMessages("no machine ");
    // messages(text) appends without a separator, so the blank at the end of the first part is
    // what keeps the words apart.
    s.messages("has enough memory");
    string out;
    EXPECT_EQ(s.getMessages(out), "no machine has enough memory");
    s.clearMessages();
    EXPECT_EQ(s.getMessages(out), "");
    s.estimatedStartTime(1700001234);
    s.consideredAt(1700000999);
    EXPECT_EQ(s.estimatedStartTime(), 1700001234);
    EXPECT_EQ(s.consideredAt(), 1700000999);
}

TEST_F(StepTest, MessagesLockIsTraced) {
    Step s;
    // The lock lines appear only with D_LOCKS in the capture's mask.
    ScopedCapture capture(D_ALWAYS | D_LOCKS);
    s.setMessages("x");
    string out;
    s.getMessages(out);
    std::vector<std::string> lines = capture.sink().texts();
    // The value stays 0 throughout the write lock and rises to 1 while a reader holds the lock.
    // The releasing line is written before the release, so it still shows 1 for the reader. Every
    // line carries the full signature of the calling method, so changing a name or parameter type
    // changes this text.
    const std::vector<std::string> expect = {
        "void Step::setMessages(const String&): Attempting to get messages lock, value = 0\n",
        "void Step::setMessages(const String&): Got messages lock, value = 0\n",
        "void Step::setMessages(const String&): Releasing messages lock, value = 0\n",
        "const String& Step::getMessages(String&): Getting read lock of messages lock, value = 0\n",
        "const String& Step::getMessages(String&): Got messages lock for read, value = 1\n",
        "const String& Step::getMessages(String&): Releasing messages lock, value = 1\n",
    };
    EXPECT_EQ(lines, expect);
}

TEST_F(StepTest, ReferencesAreTracedWithTheStepId) {
    // The step must come from new, because the last rel_ref deletes it. It starts with a count of
    // 0, so the first get_ref brings it to 1.
    Step* s = new Step();
    s->number_ = 2;
    s->stepVars();  // made now, so the step holds them when it goes
    ScopedCapture capture(D_ALWAYS | D_REFS);
    s->get_ref("holder");
    s->get_ref(nullptr);
    s->rel_ref(nullptr);
    // rel_ref returns the count that is left. From here on s points to a deleted step and must not
    // be used.
    EXPECT_EQ(s->rel_ref("holder"), 0);  // deleted; the line still names it
    // Destroying the step releases its variables, which is why the StepVars line comes before the
    // step's own last line. The text naming the step therefore has to be taken before the
    // deletion.
    const std::vector<std::string> expect = {
        "+REF(STEP): : count incremented to 1, label holder.\n",
        "+REF(STEP): : count incremented to 2, label NULL.\n",
        "-REF(STEP): : count decremented to 1, label NULL.\n",
        "-REF(StepVars): count decremented to 0 by ContextRef\n",  // the step is gone before its line
        "-REF(STEP): : count decremented to 0, label holder.\n",
    };
    EXPECT_EQ(capture.sink().texts(), expect);
}

TEST_F(StepTest, RoutingTakesTheStepLockUnlessTheCallerHoldsIt) {
    Step s;
    OxMemoryStream plain;
    s.contextReadLock(&plain);
    EXPECT_EQ(s.stepLock().reader_count(), 1);
    s.contextUnLock(&plain);
    EXPECT_EQ(s.stepLock().reader_count(), 0);

    OxMemoryStream held;
    // The flag travels on the stream, not on the step, so one step can be routed with and without
    // locking.
    held.setRouteFlag(Step::kRouteCallerHoldsLock);
    s.contextReadLock(&held);
    EXPECT_EQ(s.stepLock().reader_count(), 0);
    // Locking and unlocking must both heed the flag. If only the lock call did, the unlock would
    // release a lock that this routing never took.
    s.contextLock(&held);
    s.contextUnLock(&held);
    // Still free: a write lock is possible.
    s.contextLock(&plain);
    // Reaching this point proves that the flagged calls left nothing locked; a leftover reader
    // would make the write lock above wait instead of failing an expectation.
    s.contextUnLock(&plain);
}

TEST_F(StepTest, SuccessorLinks) {
    Step s;
    Step a;
    Step b;
    s.addSucc(&a);
    s.addSucc(&b);
    EXPECT_EQ(s.successors().get_cur()->elem, &b);  // the cursor is left on the new entry
    EXPECT_EQ(s.successors().count(), 2);
    s.removeSucc(&a);
    EXPECT_EQ(s.successors().count(), 1);
    EXPECT_EQ(s.successors().head()->elem, &b);
    // The link to a is already gone, so this second removal must leave b's entry alone.
    s.removeSucc(&a);
    EXPECT_EQ(s.successors().count(), 1);
}

TEST_F(StepTest, StepVariableFlagsAndTorusline) {
    Step s;
    // v refers into the object the step holds, so flags set through it are seen by the step at
    // once. The step gives that object up at setStepVars(nullptr), and v is not used after that.
    StepVars& v = *s.stepVars();
    EXPECT_EQ(s.scaleAcross(), 0);
    v.flags_ |= StepVars::kScaleAcross;
    EXPECT_EQ(s.scaleAcross(), 1);
    EXPECT_EQ(s.isDstgStep(), 0);
    v.flags_ |= StepVars::kDstgOutbound;
    EXPECT_EQ(s.isDstgStep(), 1);
    v.tl_shape_x_ = v.tl_shape_y_ = v.tl_shape_z_ = 2;
    v.tl_partition_ = "P1";
    v.tl_requirements_ = "(x > 1)";
    s.noTlShape();
    s.noTlPartition();
    s.noTlRequirements();
    EXPECT_EQ(v.tl_shape_x_ + v.tl_shape_y_ + v.tl_shape_z_, 0);
    EXPECT_TRUE(v.tl_partition_.empty());
    EXPECT_TRUE(v.tl_requirements_.empty());
    s.setStepVars(nullptr);
    // An explicit null is remembered as a state of its own, different from variables that have not
    // been asked for yet.
    EXPECT_EQ(s.stepVars(), nullptr);  // carries none: no default variables are made again
    // The scale-across flag was set earlier, but it lived in the variables; with none, the answer
    // is 0.
    EXPECT_EQ(s.scaleAcross(), 0);
    s.noTlShape();  // without variables: nothing to clear
}

// The fast-path form of a step alone.
std::vector<char> fast_form(Step& s) { return RecordBuilder().fast(s).bytes(); }

// An empty step makes its default variables when they are first asked for, and travels as a step that
// held them from the start; a step that carries none stays without, on both sides of the wire.
TEST_F(StepTest, DefaultVariablesAreMadeWhenFirstUsedAndTravelAsBefore) {
    // This step is given its variables by hand, and its bytes in both forms are the reference for
    // the steps that make theirs on demand.
    Step eager;
    eager.setStepVars(new StepVars());
    const std::vector<char> full = encode_element(&eager);
    const std::vector<char> fast = fast_form(eager);

    // Encoding makes the variables, so a single step would already hold them when the second form
    // is written. One step for each form keeps both starting without.
    Step lazyFull;
    Step lazyFast;
    EXPECT_EQ(encode_element(&lazyFull), full);
    EXPECT_EQ(fast_form(lazyFast), fast);
    ASSERT_NE(lazyFull.stepVars(), nullptr);
    // One reference means that the step is the sole owner of the set it made.
    EXPECT_EQ(lazyFull.stepVars()->ref_count(), 1);
    EXPECT_EQ(lazyFull.stepVars()->user_priority_, 50);

    Step none;
    none.setStepVars(nullptr);
    const std::vector<char> without = encode_element(&none);
    EXPECT_NE(without, full);
    Element* e = decode_element(without);
    auto* back = dynamic_cast<Step*>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->stepVars(), nullptr);
    // Encoding the decoded step again must give the same bytes; if reading or encoding made
    // default variables, the result would be the longer form.
    EXPECT_EQ(encode_element(back), without);
    // back points to the same object as e, so it must not be used after this call.
    Element::discard(e);

    // Variables read from a peer replace the default ones without making them first.
    Element* f = decode_element(full);
    auto* fromPeer = dynamic_cast<Step*>(f);
    ASSERT_NE(fromPeer, nullptr);
    ASSERT_NE(fromPeer->stepVars(), nullptr);
    EXPECT_EQ(fromPeer->stepVars()->ref_count(), 1);
    Element::discard(f);
}

// Readers that ask at once (as encoders under the step's read lock do) all get the one set made.
TEST_F(StepTest, ReadersAskingAtOnceShareOneSetOfVariables) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // Variables are made once per step, so every round needs a new step to give the threads
        // another chance to collide.
        Step s;
        std::latch start(kThreads);
        std::vector<StepVars*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // The latch holds each thread until all eight have arrived, so that the first
                // calls fall as close together as possible.
                start.arrive_and_wait();
                // t is captured by copy and each thread writes its own slot, so seen needs no
                // lock. The slots are read after every thread has been joined.
                seen[t] = s.stepVars();
            });
        for (auto& t : threads) t.join();
        ASSERT_NE(seen[0], nullptr);
        for (StepVars* v : seen) EXPECT_EQ(v, seen[0]);
        // A count above 1 would mean that a thread which lost the race still added a reference.
        EXPECT_EQ(seen[0]->ref_count(), 1);
    }
}

TEST_F(StepTest, QueuePositionsTravelThroughTheTable) {
    Step s;
    s.queuePosition(12);
    s.classQueuePosition(3);
    // fetch hands out an element that the caller gives back with deallocate(). The first code
    // stands for the position in the whole queue, the second for the position in the class.
    Element* first = s.fetch(kSpecStepQueuePositionFirst);
    Element* second = s.fetch(kSpecStepQueuePositionSecond);
    int a = 0;
    int b = 0;
    ASSERT_TRUE(first && first->to_int(a));
    ASSERT_TRUE(second && second->to_int(b));
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 3);
    first->deallocate();
    second->deallocate();
    IntegerElement v(40);
    EXPECT_EQ(s.do_insert(kSpecStepQueuePositionSecond, &v), 1);
    EXPECT_EQ(s.classQueuePosition(), 40);
}

TEST_F(StepTest, AccountingKeyIsMadeOnce) {
    Step a;
    Step b;
    a.createAcctKey();
    b.createAcctKey();
    EXPECT_NE(a.acct_key_, 0);
    EXPECT_NE(a.acct_key_, b.acct_key_);
    const int64_t key = a.acct_key_;
    // A key that is already set is kept, so calling this more than once for a step is harmless to
    // records that use the key.
    a.createAcctKey();
    EXPECT_EQ(a.acct_key_, key);
}

TEST_F(StepTest, UsageBlocksAddUp) {
    struct rusage ru {};
    ru.ru_utime.tv_sec = 1;
    ru.ru_utime.tv_usec = 700000;
    ru.ru_maxrss = 10;
    Rusage a;
    a.set(ru, 100);
    Rusage b;
    b.set(ru, 200);
    // 1.7 s + 1.7 s is 3.4 s: the microseconds reach 1400000, of which 1000000 carry over into the
    // seconds. The first counter, filled from ru_maxrss, is summed like the others would be: 10 +
    // 10 = 20.
    a.add(b);
    EXPECT_EQ(a.user_seconds_, 3);
    EXPECT_EQ(a.user_microseconds_, 400000);
    EXPECT_EQ(a.counters_[0], 20);
    EXPECT_EQ(a.timestamp_, 200);
    b.counters_[0] = INT64_MAX;  // values from a peer do not wrap
    // a already holds 20 here, so a plain sum would pass INT64_MAX, which is undefined for signed
    // numbers. The sum stops at the maximum instead.
    a.add(b);
    EXPECT_EQ(a.counters_[0], INT64_MAX);
}

// Steps inside a list travel in the fast path: the whole tree (variables, limits, nodes, tasks,
// requirements, machines with statuses and usages) in table order without codes.
TEST_F(StepTest, FastPathCarriesTheMachineAssignment) {
    FakeMachineScope machines;
    ContextList<Step> sent;
    auto* s = new Step();
    s->number_ = 1;
    s->job_key_text_ = "18";
    s->dispatch_time_ = 1700000500;
    // 14 is the last index. Without codes in the stream, one limit skipped or added before it
    // would shift the values and show up here.
    s->stepVars()->limit(14).hard_ = 99;
    auto* node = new Node();
    node->tasks().insert_last(new Task());
    node->tasks().list().head()->elem->resourceReqs().add("ConsumableCpus", 2);
    auto* m = new FakeMachine("n9", 2);
    AttributedListBase::cursor_t cur = nullptr;
    // The call through the base class sets cur to the new entry, whose attribute is filled in
    // next. The cast must fit the list: a node's machine list carries NodeMachineUsage, a step's
    // carries Status.
    node->machines().AttributedListBase::insert_last(m, cur);
    static_cast<NodeMachineUsage*>(cur->elem->attribute())->count_ = 1;
    s->nodes().insert_last(node);
    // The same machine stands in both lists, with a separate attribute in each.
    s->machines().AttributedListBase::insert_last(m, cur);
    static_cast<Status*>(cur->elem->attribute())->state_ = Step::STARTING;
    sent.insert_last(s);

    OxMemoryStream w;
    ASSERT_TRUE(sent.routeFastPath(w));
    w.endofrecord(TRUE);
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    ContextList<Step> back;
    ASSERT_TRUE(back.routeFastPath(r));
    ASSERT_EQ(back.count(), 1);
    Step* b = back.list().head()->elem;
    EXPECT_EQ(b->job_key_text_, "18");
    EXPECT_EQ(b->dispatch_time_, 1700000500);
    EXPECT_EQ(b->stepVars()->limit(14).hard_, 99);
    Step::machine_cursor_t mc = nullptr;
    FakeMachine* bm = b->getFirstMachine<FakeMachine>(mc);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->name_, "n9");
    EXPECT_EQ(static_cast<Status*>(mc->elem->attribute())->stateName(), string("starting"));
    Node* bn = b->nodes().list().head()->elem;
    EXPECT_EQ(static_cast<NodeMachineUsage*>(bn->machines().list().head()->elem->attribute())->count_, 1);
    // The requirement was added as ConsumableCpus and is found in capitals, so the lookup ignores
    // case.
    EXPECT_EQ(bn->tasks().list().head()->elem->getResourceReq("CONSUMABLECPUS", 0)->amount(), 2);
}

// A scale-across step as its MAIN answers a query: the clusters, how many machines each reported and those
// machines with their statuses arrive in order in both forms, apart from the step's own machines.
TEST_F(StepTest, BothFormsCarryTheClustersAndTheMachinesEachReported) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "full form");
        FakeMachineScope machines;
        ContextList<Step> sent;
        auto* s = new Step();
        s->number_ = 1;
        s->scale_across_clusters_.insert("A");
        s->scale_across_clusters_.insert("B");
        // Counts belong to clusters by position: A reported 2 machines and B none. B's 0 must
        // travel too, since the machines follow in one flat list that only the counts can divide.
        s->scale_across_host_counts_.insert(2);
        s->scale_across_host_counts_.insert(0);
        AttributedListBase::cursor_t cur = nullptr;
        s->machines().AttributedListBase::insert_last(new FakeMachine("n9", 2), cur);
        for (const char* name : {"a1", "a2"}) {
            // The machine is new in each pass, and cur is left on its entry so that the next line
            // can set its status.
            s->scale_across_machines_.AttributedListBase::insert_last(new FakeMachine(name, 2), cur);
            static_cast<Status*>(cur->elem->attribute())->state_ = Step::RUNNING;
        }
        sent.insert_last(s);

        OxMemoryStream w;
        ASSERT_TRUE(fast ? sent.routeFastPath(w) : sent.route(w));
        w.endofrecord(TRUE);
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        r.decode();
        ContextList<Step> back;
        ASSERT_TRUE(fast ? back.routeFastPath(r) : back.route(r));
        ASSERT_EQ(back.count(), 1);
        Step* b = back.list().head()->elem;
        ASSERT_EQ(b->scale_across_clusters_.size(), 2);
        EXPECT_EQ(b->scale_across_clusters_[0], "A");
        EXPECT_EQ(b->scale_across_clusters_[1], "B");
        ASSERT_EQ(b->scale_across_host_counts_.size(), 2);
        EXPECT_EQ(b->scale_across_host_counts_[0], 2);
        EXPECT_EQ(b->scale_across_host_counts_[1], 0);
        std::vector<std::string> names;
        Step::machine_cursor_t mc = nullptr;
        // A null cursor starts the walk at the first entry, and next() returns null after the
        // last.
        for (AttributedAssociation* a = b->scale_across_machines_.list().next(mc); a;
             a = b->scale_across_machines_.list().next(mc)) {
            names.emplace_back(static_cast<FakeMachine*>(a->object())->name_.c_str());
            EXPECT_EQ(static_cast<Status*>(a->attribute())->state_, int{Step::RUNNING});
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2"}));
        // Only n9 may be here; a1 and a2 belong to the other list.
        EXPECT_EQ(b->machines().list().count(), 1);
    }
}

}  // namespace
