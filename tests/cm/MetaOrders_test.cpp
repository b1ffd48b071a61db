// A LOCAL central manager serving the MAIN's orders for a scale-across step inside its backfill cycle: the
// offer for now, the assignment of a share and the start, the scheduling aid, the refusals (a short cut, an
// unknown start, an unhandled order, a member that is not the MAIN), the time-out and the late orders.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/records/MetaResources.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/transactions/MetaOrders.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "net/AllCommands.h"
#include "net/CommandDriver.h"
#include "net/Security.h"
#include "stream/OxStream.h"
#include "thread/WaitUntil.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr char kTag[] = "test";

int run_inline(ThreadAttrs&, void (*body)(void*), void* arg, int, const char*) {
    body(arg);
    return 0;
}

class MetaOrdersTest : public ServedMachinesFixture {
  protected:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("MAX_TOP_DOGS", "1")
            .set("MULTICLUSTER", "true")
            .set("SCALE_ACROSS_SCHEDULING_TIMEOUT", "5");
        adminExtra_ =
            "m: type = cluster\n   main_scale_across_cluster = true\n   inbound_hosts = m1\n"
            "a: type = cluster\n   local = true\n   allow_scale_across_jobs = true\n   inbound_hosts = a1\n"
            "b: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = b1\n";
        startServed(2);
        // A member's mark-up or mark-down runs on the asking thread, so that none outlives the test's daemon.
        daemon_->setClusterThreadStarter(&run_inline);
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
        ConfigReadLock config;
        ASSERT_TRUE(OxConfig::this_cluster()->isScaleAcrossLocal());
        main_ = OxConfig::this_cluster()->getRemoteCluster(string("m"), kTag);
        other_ = OxConfig::this_cluster()->getRemoteCluster(string("b"), kTag);
        ASSERT_TRUE(main_ && other_);
        main_->setContact("m1", 9614);
        other_->setContact("b1", 9614);
        main_->setFlags(main_->flags() | OxMCluster::kContact | OxMCluster::kUp);
        mainQueue_ = new RecordingQueue(Machine::get_machine("m1"));
        main_->setQueue(mainQueue_);
        hard_ = dynamic_cast<Hard*>(daemon_->scheduler());
        ASSERT_NE(hard_, nullptr);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << capture_.sink().all();
        // The answers hold their target cluster, whose record holds the queue: let go of them first.
        if (mainQueue_) mainQueue_->clear();
        if (main_) {
            main_->setQueue(nullptr);
            main_->rel_ref(kTag);
        }
        if (other_) other_->rel_ref(kTag);
        {
            ConfigReadLock config;
            filer_.reset();
        }
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
    }

    // A filed idle scale-across step of one node of machines machines, one task each.
    cmStep* step(const std::string& id, int machines) {
        ConfigReadLock config;
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = 600;
        s->stepVars()->flags_ |= StepVars::kScaleAcross;
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = machines;
        auto* task = new Task;
        task->instances_ = 1;
        node->tasks().insert_last(task);
        s->nodes().insert_last(node);
        s->initializeScaleAcrossStepData();
        filer_->file(s);
        steps_.push_back(s);
        return s;
    }
    // A message from the MAIN filed for the step, as the inbound Meta transaction files it.
    void order(cmStep* s, MetaData* m) {
        m->get_ref(kTag);
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        d->pushMetaData(m, main_);
        d->_scheduling_states.post(nullptr);
        d->lock().v();
        m->rel_ref(kTag);
    }
    static MetaOrderScheduleMaxSubStep* maxSubStep(std::initializer_list<int> deltas) {
        auto* o = new MetaOrderScheduleMaxSubStep();
        for (int d : deltas) o->_proposed_start_time_deltas.insert(d);
        return o;
    }
    // Runs f as the backfill cycle runs a step: serverpath, "Update Queues", the cycle's preparation, the
    // collection for read and the step's promotable read lock.
    void asCycle(cmStep* s, const std::function<void()>& f) {
        ConfigReadLock config;
        daemon_->machines().serverpath.lock().p();
        daemon_->lockQueues("test");
        time_t now = Clock::get().now();
        int a = 0, b = 0, c = 0;
        hard_->initializeResources(now, a, b, c, true, nullptr);
        hard_->do_create_vector_map(s);
        Semaphore& collection = JobStartPreemptCollection::theInstance().lock();
        collection.pr();
        s->lock().pr_promote();
        f();
        s->lock().v();
        collection.v();
        daemon_->plan().deleteClusterAvailabilityVSpace();
        daemon_->unlockQueues("test");
        daemon_->machines().serverpath.lock().v();
    }
    void serve(cmStep* s) {
        // Through the cycle's own branch for a scale-across step on a LOCAL.
        asCycle(s, [&] { hard_->schedule_scale_across_step(s); });
    }
    void synchronizeOn(cmStep* s) {
        ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
        sync.lock().p();
        sync.synchronized = true;
        sync.synchronized_step = s->id();
        sync.lock().v();
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        d->_scheduling_states.startTimer(5);
        d->lock().v();
    }
    void unsynchronize(cmStep* s) {
        ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
        sync.lock().p();
        sync.synchronized = false;
        sync.synchronized_step = string();
        sync.lock().v();
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        d->_scheduling_states.post(nullptr);
        d->lock().v();
    }
    // The answer inside the i-th MetaCmd queued to the MAIN, checked to be wrapped for the step.
    template <class Answer>
    Answer* answer(size_t i, cmStep* s) {
        if (mainQueue_->count() <= i) return nullptr;
        auto* t = dynamic_cast<MetaOutboundTransaction*>(mainQueue_->at(i));
        if (!t) return nullptr;
        UiList<MetaData>::cursor_t cur = nullptr;
        auto* w = dynamic_cast<MetaResponseForScheduling*>(t->_meta_data_list.list().next(cur));
        if (!w || std::string(w->_step_id.c_str()) != std::string(s->id().c_str())) return nullptr;
        if (!w->metaData() || !w->metaData()->_step_id.empty()) return nullptr;
        return dynamic_cast<Answer*>(w->metaData());
    }
    static MetaResourceAllocation* firstOffer(MetaResponseMaxSubStep* r) {
        UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
        return r ? r->_max_sub_steps.list().next(cur) : nullptr;
    }
    static int offers(MetaResponseMaxSubStep* r) {
        return r ? r->_max_sub_steps.list().count() : -1;
    }

    Hard* hard_ = nullptr;
    OxMCluster* main_ = nullptr;
    OxMCluster* other_ = nullptr;
    RecordingQueue* mainQueue_ = nullptr;
    std::vector<cmStep*> steps_;
};

// The MAIN asks for the largest share now, assigns it and orders the start, while this cluster's cycle
// waits on the step.
TEST_F(MetaOrdersTest, AnOfferForNowIsAssignedAndStarted) {
    cmStep* s = step("a.1.0", 2);
    synchronizeOn(s);
    order(s, maxSubStep({0, 600, 1200}));
    std::thread main([&] {
        // The MAIN, on the answer: the whole offer becomes the share, then the start.
        ASSERT_TRUE(wait_until([&] { return answer<MetaResponseMaxSubStep>(0, s) != nullptr; }));
        MetaResourceAllocation* offer = firstOffer(answer<MetaResponseMaxSubStep>(0, s));
        ASSERT_NE(offer, nullptr);
        auto* assign = new MetaOrderAssignResources();
        assign->setAllocation(offer);
        order(s, assign);
        auto* start = new MetaOrderStartStep();
        start->_dispatch_time = 1700000123;
        order(s, start);
        EXPECT_TRUE(wait_until([&] { return logged("SA: MetaOrderStartStep("); }));
    });
    std::thread loop([&] { serve(s); });
    main.join();
    unsynchronize(s);
    loop.join();

    auto* r = answer<MetaResponseMaxSubStep>(0, s);
    ASSERT_EQ(1, offers(r)) << "proposed (0, 600, 1200) is scheduled once, for now";
    EXPECT_EQ(0, firstOffer(r)->_start_time_delta);
    EXPECT_EQ(0, firstOffer(r)->_index_start_time_delta);
    EXPECT_EQ(2, firstOffer(r)->computeTotalTasks());
    const std::string id = s->id().c_str();
    EXPECT_TRUE(logged("SA: processing MetaOrderScheduleMaxSubStep for " + id + "\n"));
    EXPECT_TRUE(logged("SA: MetaOrderAssignResources(" + id + ") NOW\n"));
    EXPECT_TRUE(logged("SA: MetaOrderStartStep(" + id + ") dispatch_time = 1700000123\n"));
    EXPECT_TRUE(logged("SA: Hard::schedule_scale_across_step_local() DONE.\n"));
    ScaleAcrossStepData* d = s->scaleAcrossData();
    EXPECT_TRUE(d->_independent);
    EXPECT_EQ(1700000123, d->_local_dispatch_time);
    EXPECT_TRUE(d->_local_accumulators.empty());
    EXPECT_EQ(1u, mainQueue_->count()) << "the assignment and the start are not answered";
    EXPECT_FALSE(d->event().posted()) << "the next wait blocks";
}

// Assignments that cannot be served assign nothing: a share asking more tasks than the offer holds, and a
// share for a start that was never offered.
TEST_F(MetaOrdersTest, AShareTheOfferCannotServeIsRefused) {
    struct Case {
        const char* name;
        int extraTasks;
        int indexDelta;
        const char* logged;
    };
    const Case cases[] = {
        {"a cut shorter than the share", 1, 0, "SA: ERROR: MetaOrderAssignResources("},
        {"a start never offered", 0, 600, "SA: ERROR: MetaOrderAssignStep expected acc at T="},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* s = step("a." + std::to_string(++n) + ".0", 2);
        const size_t before = mainQueue_->count();
        // The offer, then the MAIN's share of it, changed.
        synchronizeOn(s);
        order(s, maxSubStep({0}));
        std::thread loop([&] { serve(s); });
        std::thread main([&] {
            ASSERT_TRUE(wait_until([&] { return answer<MetaResponseMaxSubStep>(before, s) != nullptr; }));
            MetaResourceAllocation* offer = firstOffer(answer<MetaResponseMaxSubStep>(before, s));
            ASSERT_NE(offer, nullptr);
            auto* share = new MetaResourceAllocation();
            share->get_ref(kTag);
            UiList<TaskAllocation>::cursor_t cur = nullptr;
            auto* part = dynamic_cast<TaskNodeAllocation*>(offer->_task_allocations.list().next(cur));
            ASSERT_NE(part, nullptr);
            auto* asked = new TaskNodeAllocation();
            asked->_node_set_id = part->_node_set_id;
            asked->_tasks_per_node = part->_tasks_per_node;
            asked->_node_count = part->_node_count + c.extraTasks;
            share->_task_allocations.insert_last(asked);
            share->_index_start_time_delta = c.indexDelta;
            auto* assign = new MetaOrderAssignResources();
            assign->setAllocation(share);
            share->rel_ref(kTag);
            order(s, assign);
            EXPECT_TRUE(wait_until([&] { return logged(c.logged); }));
        });
        main.join();
        unsynchronize(s);
        loop.join();
        EXPECT_TRUE(logged(c.logged));
        EXPECT_EQ(s->accForJobStart(), nullptr) << "no solution to start with";
        EXPECT_FALSE(logged("SA: MetaOrderAssignResources(" + std::string(s->id().c_str()) + ") NOW\n"));
    }
}

// The scheduling aid measures from NOW without an earlier instant, and is empty (flag 1) at the top-dog
// limit.
TEST_F(MetaOrdersTest, TheSchedulingAidMeasuresFromNowAndIsEmptyAtTheTopDogLimit) {
    cmStep* s = step("a.1.0", 1);
    auto* aid = new MetaOrderSchedulingAid();
    aid->_time_delta_to_prior_T_NOW = -1;
    order(s, aid);
    serve(s);
    const int now = static_cast<int>(Clock::get().now());
    auto* r = answer<MetaResponseSchedulingAid>(0, s);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(0, r->_flags);
    EXPECT_TRUE(logged("SA: TD T_NOW = " + std::to_string(now) + ", previous T_NOW = 0, delta = -1, NOW = " +
                       std::to_string(now) + "\n"));
    EXPECT_EQ(now, daemon_->metaOrders().T_NOW);

    // With an earlier instant kept, the delta counts from it.
    s->scaleAcrossData()->_previous_T_NOW = now - 100;
    aid = new MetaOrderSchedulingAid();
    aid->_time_delta_to_prior_T_NOW = 30;
    order(s, aid);
    serve(s);
    EXPECT_EQ(now - 70, daemon_->metaOrders().T_NOW);

    // The class at its limit: nothing offered for a top dog.
    s->classRec()->max_top_dogs = 0;
    order(s, new MetaOrderSchedulingAid());
    order(s, maxSubStep({600}));
    serve(s);
    s->classRec()->max_top_dogs = -1;
    r = answer<MetaResponseSchedulingAid>(2, s);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(MetaResponseSchedulingAid::kNoMoreTopDogs, r->_flags);
    EXPECT_EQ(0, r->_resource_release_time_deltas.size());
    EXPECT_TRUE(logged("SA: SchedulingAid will be empty: MAX_TOP_DOGS limit of 0 reached for class \"small\".\n"));
    EXPECT_EQ(0, offers(answer<MetaResponseMaxSubStep>(3, s)));
    EXPECT_TRUE(logged("SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class "
                       "\"small\".\n"));
}

// An order of a class the loop does not serve is logged and released; the loop goes on.
TEST_F(MetaOrdersTest, AnUnhandledOrderIsLoggedAndTheLoopGoesOn) {
    cmStep* s = step("a.1.0", 1);
    order(s, new MetaOrderUnassignResources());
    order(s, maxSubStep({}));
    serve(s);
    EXPECT_TRUE(logged("SA: WARNING in void Hard::schedule_scale_across_step_local(cmStep*): Received unhandled "
                       "order MetaOrderUnassignResources for step " +
                       std::string(s->id().c_str()) + ".\n"));
    EXPECT_EQ(1, offers(answer<MetaResponseMaxSubStep>(0, s)));
    EXPECT_EQ(0u, s->scaleAcrossData()->queuedMetaData());
}

// No order before the step's timer runs out: the synchronisation is dropped and the loop ends.
TEST_F(MetaOrdersTest, NoOrderBeforeTheTimerEndsTheLoopAndTheSynchronisation) {
    cmStep* s = step("a.1.0", 1);
    synchronizeOn(s);
    // Outside the cycle's locks: the clock's interval timers, run by this thread, take "Update Queues".
    std::thread loop([&] { daemon_->metaOrders().runOrders(*hard_, s); });
    ASSERT_TRUE(wait_until([&] { return s->scaleAcrossData()->event().waiter_count() > 0; }));
    clock_.advance(5000);
    loop.join();
    EXPECT_TRUE(logged("SA: timeout waiting for orders for step " + std::string(s->id().c_str()) + "\n"));
    ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
    sync.lock().pr();
    EXPECT_FALSE(sync.synchronized);
    EXPECT_TRUE(sync.synchronized_step.empty());
    sync.lock().v();
    EXPECT_EQ(0u, mainQueue_->count());
}

// Orders that arrive after the step was handled get empty answers; the others are only logged.
TEST_F(MetaOrdersTest, LateOrdersGetEmptyAnswers) {
    cmStep* s = step("a.1.0", 1);
    order(s, maxSubStep({0}));
    order(s, new MetaOrderSchedulingAid());
    order(s, new MetaOrderStartStep());
    asCycle(s, [&] { hard_->post_schedule_scale_across_step(s); });
    EXPECT_EQ(0, offers(answer<MetaResponseMaxSubStep>(0, s)));
    auto* aid = answer<MetaResponseSchedulingAid>(1, s);
    ASSERT_NE(aid, nullptr);
    EXPECT_EQ(0, aid->_flags);
    EXPECT_TRUE(logged("SA: WARNING in void Hard::post_schedule_scale_across_step(cmStep*): Received unhandled "
                       "order MetaOrderStartStep for step " +
                       std::string(s->id().c_str()) + ".\n"));
    EXPECT_FALSE(s->scaleAcrossData()->_independent) << "a late start starts nothing";
    EXPECT_EQ(2u, mainQueue_->count());
}

// Only the MAIN's central manager gives orders: a MetaCmd of another member's central manager is
// acknowledged and its orders refused.
TEST_F(MetaOrdersTest, OrdersFromAMemberThatIsNotTheMainAreRefused) {
    cmStep* s = step("a.1.0", 1);
    {
        ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
        sync.lock().p();
        sync.synchronized = true;
        sync.synchronized_step = s->id();
        sync.lock().v();
    }
    auto send = [&](const char* host) {
        OxMemoryStream w;
        auto* wrapper = new MetaOrderForScheduling();
        wrapper->_step_id = s->id();
        auto* inner = maxSubStep({0});
        wrapper->setMetaData(inner);
        ContextList<MetaData> list;
        list.insert_last(wrapper);
        list.routeFastPath(w);
        EXPECT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = "root";
        id.uid = 0;
        r.setPeerIdentity(id);
        r.setMachineWriter(host);
        r.setRouteFlag(static_cast<unsigned>(META_CMD));
        ConfigReadLock config;
        auto* machine = Machine::get_machine(host);
        const int rc = CommandDriver<MetaInboundTransaction>::run(r, machine, nullptr);
        if (machine) machine->rel_ref(kTag);
        return rc;
    };
    send("b1");
    EXPECT_TRUE(logged("SA: MetaInboundTransaction(): ERROR - b is not the MAIN cluster; its "
                       "MetaOrderForScheduling is refused.\n"));
    EXPECT_EQ(0u, s->scaleAcrossData()->queuedMetaData());
    send("m1");
    EXPECT_EQ(1u, s->scaleAcrossData()->queuedMetaData()) << "the MAIN's order is filed for the step";
    ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
    sync.lock().p();
    sync.synchronized = false;
    sync.synchronized_step = string();
    sync.lock().v();
}

}  // namespace

namespace {

// A share for a later start is the LOCAL part of a scale-across top dog: it keeps its time point, and the
// instant the MAIN measured from.
TEST_F(MetaOrdersTest, AShareForALaterStartBecomesAPersistentTopDog) {
    cmStep* s = step("a.1.0", 2);
    synchronizeOn(s);
    order(s, maxSubStep({600}));
    std::thread main([&] {
        ASSERT_TRUE(wait_until([&] { return answer<MetaResponseMaxSubStep>(0, s) != nullptr; }));
        MetaResourceAllocation* offer = firstOffer(answer<MetaResponseMaxSubStep>(0, s));
        ASSERT_NE(offer, nullptr);
        auto* assign = new MetaOrderAssignResources();
        assign->setAllocation(offer);
        order(s, assign);
        EXPECT_TRUE(wait_until([&] { return logged("SCALE_ACROSS_TOP_DOG"); }));
    });
    std::thread loop([&] {
        asCycle(s, [&] {
            daemon_->metaOrders().runOrders(*hard_, s);
            // The cycle's end lets go of its top dogs.
            if (TopDog* td = s->persistentTopDog()) {
                td->preempt();
                delete td;
            }
        });
    });
    main.join();
    unsynchronize(s);
    loop.join();
    const int now = static_cast<int>(Clock::get().now());
    auto* r = answer<MetaResponseMaxSubStep>(0, s);
    ASSERT_EQ(1, offers(r));
    EXPECT_EQ(600, firstOffer(r)->_start_time_delta);
    EXPECT_EQ(600, firstOffer(r)->_index_start_time_delta);
    EXPECT_TRUE(logged("SA: START_TIME_DELTA[0] = 600 maps to START_TIME = " + std::to_string(now + 600) + "\n"));
    EXPECT_TRUE(logged("SA: MetaOrderAssignResources(" + std::string(s->id().c_str()) +
                       ") SCALE_ACROSS_TOP_DOG in V1 time " + std::to_string(now + 600) + "\n"));
    EXPECT_EQ(now, s->scaleAcrossData()->_previous_T_NOW) << "future resources kept: the instant is kept";
}

}  // namespace

namespace {

// The LOCAL's side of a synchronised cycle: the owed answer goes once, the synchronised step is found and
// placed against the walk's position, a name that is no idle step frees the LOCAL, and a LOCAL left on the
// dispatch cycle frees itself after the whole time-out.
class LocalSyncTest : public MetaOrdersTest {
  protected:
    void setSync(bool synchronized, const std::string& step, bool owed) {
        ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
        sync.lock().p();
        sync.synchronized = synchronized;
        sync.synchronized_step = step.c_str();
        sync.response_owed = owed;
        sync.lock().v();
    }
    bool synchronized() {
        ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
        sync.lock().pr();
        const bool s = sync.synchronized;
        sync.lock().v();
        return s;
    }
    // The bare message of the i-th MetaCmd queued to the MAIN.
    MetaData* sent(size_t i) {
        if (mainQueue_->count() <= i) return nullptr;
        auto* t = dynamic_cast<MetaOutboundTransaction*>(mainQueue_->at(i));
        UiList<MetaData>::cursor_t cur = nullptr;
        return t ? t->_meta_data_list.list().next(cur) : nullptr;
    }
};

TEST_F(LocalSyncTest, TheOwedAnswerGoesToTheMainOnce) {
    setSync(true, "", true);
    hard_->respondToMainWithSynchronization();
    hard_->respondToMainWithSynchronization();
    ASSERT_EQ(1u, mainQueue_->count());
    EXPECT_NE(nullptr, dynamic_cast<MetaResponseSynchronize*>(sent(0)));
    EXPECT_TRUE(logged("SA: LOCAL is synchronized on [dispatch cycle]\n"));
    EXPECT_TRUE(logged("SA: LOCAL queued MetaResponseSynchronize() to main.\n"));
}

TEST_F(LocalSyncTest, TheSynchronisedStepIsPlacedAgainstTheWalksPosition) {
    cmStep* sync = step("a.1.0", 1);
    cmStep* current = step("a.2.0", 1);
    ScaleAcrossSync& state = daemon_->scaleAcrossSync();
    state._scale_across_idle_steps.clear();
    state._scale_across_idle_steps.emplace(sync->id().c_str(), sync);
    current->setCyclePosition(5);
    struct Case {
        const char* name;
        int64_t position;  // the synchronised step's
        cmStep* expected;
    };
    const Case cases[] = {
        {"above the current step: scheduled out of turn", 2, sync},
        {"below: the walk reaches it later", 9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sync->setCyclePosition(c.position);
        setSync(true, sync->id().c_str(), true);
        EXPECT_EQ(c.expected, hard_->getNextScaleAcrossSynchronizeStep(current));
    }
    // The synchronised step itself: the walk schedules it; the answer went with the first call only.
    EXPECT_EQ(sync, hard_->getNextScaleAcrossSynchronizeStep(sync));
    EXPECT_EQ(2u, mainQueue_->count());

    // Not synchronised: nothing to wait for.
    setSync(false, "", false);
    EXPECT_EQ(nullptr, hard_->getNextScaleAcrossSynchronizeStep(current));

    // A name that is no idle step of the cycle frees the LOCAL.
    setSync(true, "a.9.0", false);
    EXPECT_EQ(nullptr, hard_->getScaleAcrossSynchronizeStep());
    EXPECT_TRUE(logged("SA: ERROR: can not proceed under synchronization: step a.9.0 not found. Releasing "
                       "synchronization.\n"));
    EXPECT_FALSE(synchronized());
    state._scale_across_idle_steps.clear();
}

TEST_F(LocalSyncTest, ALocalLeftOnTheDispatchCycleWaitsTheTimeOutThenFreesItself) {
    ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
    struct Case {
        const char* name;
        bool order;  // a step order arrives before the time-out
    };
    for (const Case& c : {Case{"no order", false}, Case{"an order on a step", true}}) {
        SCOPED_TRACE(c.name);
        capture_.sink().clear();
        setSync(true, "", false);
        sync.lock().p();
        sync._dispatch_cycle_states.startTimer(5);
        sync.lock().v();
        std::thread waiter([&] { hard_->waitNextScaleAcrossSynchronizeStep(); });
        ASSERT_TRUE(wait_until([&] { return sync._dispatch_cycle_states.event().waiter_count() == 1; }));
        if (c.order) {
            // As the Meta transaction files a Synchronize on a step: the name, then a post.
            setSync(true, "a.1.0", true);
            sync.lock().p();
            sync._dispatch_cycle_states.post(nullptr);
            sync.lock().v();
        } else {
            clock_.advance(4999);
            EXPECT_EQ(1, sync._dispatch_cycle_states.event().waiter_count());
            clock_.advance(1);
        }
        waiter.join();
        EXPECT_EQ(!c.order, logged("SA: timed out waiting for synchronize order\n"));
        EXPECT_EQ(c.order, synchronized());
        sync.lock().p();
        sync._dispatch_cycle_states.cancelTimer();
        sync.lock().v();
    }
    // Free, or on a step: no wait at all.
    setSync(false, "", false);
    hard_->waitNextScaleAcrossSynchronizeStep();
    EXPECT_TRUE(logged("SA: unsynchronize [dispatch cycle]\n"));
    setSync(true, "a.1.0", false);
    hard_->waitNextScaleAcrossSynchronizeStep();
    EXPECT_TRUE(synchronized());
}

// At its cycle's end a LOCAL on the dispatch cycle answers, then stands still until the MAIN releases it.
TEST_F(LocalSyncTest, TheCyclesEndAnswersThenWaitsUntilReleased) {
    ScaleAcrossSync& sync = daemon_->scaleAcrossSync();
    setSync(true, "", true);
    sync.lock().p();
    sync._dispatch_cycle_states.startTimer(5);
    sync.lock().v();
    std::thread end([&] {
        time_t deadline = 0;
        hard_->finishScaleAcrossSynchronization(deadline);
    });
    ASSERT_TRUE(wait_until([&] { return sync._dispatch_cycle_states.event().waiter_count() == 1; }));
    ASSERT_EQ(1u, mainQueue_->count());
    EXPECT_NE(nullptr, dynamic_cast<MetaResponseSynchronize*>(sent(0)));
    clock_.advance(4000);
    EXPECT_EQ(1, sync._dispatch_cycle_states.event().waiter_count());
    // As the Meta transaction files an UnSynchronize.
    setSync(false, "", false);
    sync.lock().p();
    sync._dispatch_cycle_states.cancelTimer();
    sync._dispatch_cycle_states.post(nullptr);
    sync.lock().v();
    end.join();
    EXPECT_FALSE(logged("SA: timed out waiting for synchronize order\n"));
    EXPECT_EQ(1u, mainQueue_->count());
}

TEST_F(LocalSyncTest, AStepOfAnUnsynchronisedWalkIsScheduledAsUsual) {
    cmStep* s = step("a.1.0", 1);
    setSync(false, "", false);
    int index = 0;
    time_t deadline = 0;
    hard_->processScaleAcrossSynchronization(s, index, deadline, nullptr);
    EXPECT_TRUE(logged("SA: LOCAL is not synchronized\n"));
    // Synchronised, an ordinary step passes the owed answer and goes on.
    cmStep* plain = step("a.2.0", 1);
    plain->stepVars()->flags_ &= ~StepVars::kScaleAcross;
    setSync(true, "", true);
    hard_->processScaleAcrossSynchronization(plain, index, deadline, nullptr);
    EXPECT_TRUE(logged("SA: LOCAL is synchronized, step " + std::string(plain->id().c_str()) +
                       " is not scale-across\n"));
    EXPECT_EQ(1u, mainQueue_->count());
}

}  // namespace
