// A scale-across step in the MAIN's backfill cycle: the offers its clusters make now are collected within
// the step's one time-out, the step is split over them and each chosen cluster gets its share with the
// start order; a silent cluster times out and is marked down, and a start whose share could not leave is
// not made at all.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/StepFiling.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "cm/scaleacross/StepSplit.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "thread/Thread.h"
#include "thread/WaitUntil.h"

namespace {

using namespace ScaleAcross;

std::mutex started_mutex;
std::vector<std::string> started_names;
std::vector<std::thread> change_threads;

// The cluster-change threads are real threads (the asking thread may hold a step's lock); the test joins
// them.
int run_apart(ThreadAttrs&, void (*body)(void*), void* arg, int, const char* name) {
    std::lock_guard<std::mutex> l(started_mutex);
    started_names.push_back(name);
    change_threads.emplace_back([body, arg] {
        ConfigReadLock config;
        body(arg);
    });
    return 0;
}

void join_changes() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(started_mutex);
        threads.swap(change_threads);
    }
    for (std::thread& t : threads) t.join();
}

// What one MetaCmd carried: the sub-types of the messages its wrappers hold, in order.
std::vector<int> carried(OutboundTransAction* t) {
    std::vector<int> out;
    auto* meta = dynamic_cast<MetaOutboundTransaction*>(t);
    if (!meta) return out;
    ContextList<MetaData>::cursor_t cur = nullptr;
    for (MetaData* m = meta->_meta_data_list.list().next(cur); m;
         m = meta->_meta_data_list.list().next(cur)) {
        auto* w = dynamic_cast<MetaOrderForScheduling*>(m);
        out.push_back(w && w->metaData() ? w->metaData()->sub_type() : -1);
    }
    return out;
}

MetaOrderAssignResources* assignment(OutboundTransAction* t) {
    auto* meta = dynamic_cast<MetaOutboundTransaction*>(t);
    ContextList<MetaData>::cursor_t cur = nullptr;
    auto* w = dynamic_cast<MetaOrderForScheduling*>(meta->_meta_data_list.list().next(cur));
    return w ? dynamic_cast<MetaOrderAssignResources*>(w->metaData()) : nullptr;
}

// An offer of nodes nodes of one task each, now.
MetaResponseMaxSubStep* offer_now(const char* stepId, int nodes) {
    auto* a = new MetaResourceAllocation();
    auto* part = new TaskNodeAllocation();
    part->_node_count = nodes;
    part->_tasks_per_node = 1;
    part->_node_set_id = 1;
    a->_task_allocations.insert_last(part);
    auto* m = new MetaResponseMaxSubStep();
    m->_step_id = stepId;
    m->_max_sub_steps.insert_last(a);
    return m;
}

// A member's central-manager queue: orders are recorded, except the bare Synchronize and UnSynchronize
// orders of the synchronised cycle, which are noted apart (what each was on, or "unsync") and, while the
// queue answers, answered at once as the member's Meta transaction would be received at the MAIN.
class MemberQueue : public RecordingQueue {
  public:
    MemberQueue(Machine* m, OxMCluster* c) : RecordingQueue(m), cluster_(c) {}
    int enqueue(OutboundTransAction* t) override {
        auto* meta = dynamic_cast<MetaOutboundTransaction*>(t);
        MetaData* first = nullptr;
        if (meta) {
            ContextList<MetaData>::cursor_t cur = nullptr;
            first = meta->_meta_data_list.list().next(cur);
        }
        auto* on = dynamic_cast<MetaOrderSynchronize*>(first);
        const bool off = dynamic_cast<MetaOrderUnSynchronize*>(first) != nullptr;
        if (!on && !off) return RecordingQueue::enqueue(t);
        {
            std::lock_guard<std::mutex> l(mutex_);
            syncs_.push_back(off                     ? "unsync"
                             : on->_step_id.empty() ? "[dispatch cycle]"
                                                    : on->_step_id.c_str());
        }
        if (on && answering) {
            ScaleAcrossSync* sync = ScaleAcrossSync::the();
            sync->lock().p();
            sync->_dispatch_cycle_states.post(cluster_);
            sync->lock().v();
        }
        return 0;
    }
    std::vector<std::string> syncs() {
        std::lock_guard<std::mutex> l(mutex_);
        return syncs_;
    }
    std::atomic<bool> answering{true};

  private:
    OxMCluster* cluster_;
    std::mutex mutex_;
    std::vector<std::string> syncs_;
};

class ScaleAcrossScheduleTest : public ServedMachinesFixture {
  protected:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("MULTICLUSTER", "true")
            .set("SCALE_ACROSS_SCHEDULING_TIMEOUT", timeout_.c_str());
        if (!maxTopDogs_.empty()) config_.set("MAX_TOP_DOGS", maxTopDogs_.c_str());
        adminExtra_ =
            "m: type = cluster\n   local = true\n   main_scale_across_cluster = true\n"
            "a: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = a1\n"
            "b: type = cluster\n   allow_scale_across_jobs = true\n   inbound_hosts = b1\n";
        // The MAIN's own machine, whose class initiators the cluster-wide limits count.
        startServed(1);
        // The fake clock runs interval actions on the advancing thread, where one that waits for "Update
        // Queues" (held by the waiting cycle) would stop the step's timer from firing.
        daemon_->queues().rebalance.stop();
        daemon_->machines().monitorMachines.stop();
        daemon_->setClusterThreadStarter(&run_apart);
        {
            std::lock_guard<std::mutex> l(started_mutex);
            started_names.clear();
        }
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp, true);
        schedd_->lock().v();
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
        ConfigReadLock config;
        a_ = OxConfig::this_cluster()->getRemoteCluster(string("a"), "test");
        b_ = OxConfig::this_cluster()->getRemoteCluster(string("b"), "test");
        for (OxMCluster* c : {a_, b_}) {
            if (!c) continue;
            auto* q = new MemberQueue(schedd_, c);
            c->setQueue(q);
            queues_.push_back(q);
            c->set_cluster_up(true);
            c->setFlags(c->flags() | OxMCluster::kContact);
        }
    }
    void TearDown() override {
        join_changes();
        // A kept MetaCmd holds its member, which owns the queue that keeps it.
        for (MemberQueue* q : queues_) q->clear();
        if (a_) a_->rel_ref("test");
        if (b_) b_->rel_ref("test");
        {
            ConfigReadLock config;
            filer_.reset();
        }
        stopServed([](cmMachine* m) { m->setMachineGroup(nullptr); });
    }

    // An idle scale-across step of one node requirement of nodes machines, one task each, that arrived at
    // the clusters given.
    cmStep* step(const char* id, int nodes, std::vector<OxMCluster*> arrived) {
        ConfigReadLock config;
        cmStep* s = filer_->make(id, schedd_);
        s->stepVars()->flags_ |= StepVars::kScaleAcross;
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = 600;
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = nodes;
        node->tasks().insert_last(new Task);
        s->nodes().insert_last(node);
        s->initializeScaleAcrossStepData();
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        for (OxMCluster* c : arrived) d->_arrival_states.state(c, RECEIVED);
        d->lock().v();
        filer_->file(s);
        steps_.push_back(s);
        return s;
    }
    // The answer of sender as the inbound Meta transaction files it.
    static void answer(ScaleAcrossStepData* d, OxMCluster* sender, MetaData* m) {
        d->lock().p();
        d->pushMetaData(m, sender);
        d->_scheduling_states.post(sender);
        d->lock().v();
    }
    static ArrivalState of(ScaleAcrossClusterStates& t, OxMCluster* c) {
        t.lock().pr();
        const ArrivalState s = t.stateOf(c);
        t.lock().v();
        return s;
    }
    std::thread cycle() {
        return std::thread([this] {
            ConfigReadLock config;
            daemon_->scheduler()->do_dispatching();
        });
    }
    static std::string query(cmStep* s) {
        string out;
        return std::string(s->getMessages(out).c_str());
    }

    std::vector<cmStep*> steps_;
    std::string maxTopDogs_;
    std::string timeout_ = "5";
    std::vector<MemberQueue*> queues_;  // a's, b's
    OxMCluster* a_ = nullptr;
    OxMCluster* b_ = nullptr;
};

// Both clusters answer now or one stays silent, and one may lose contact after its offer: the step starts
// only when every share of its split can leave.
TEST_F(ScaleAcrossScheduleTest, OffersAreCollectedSplitAndAssignedOrTheStepWaits) {
    ASSERT_TRUE(a_ && b_);
    struct Case {
        const char* name;
        int bOffer;          // nodes b offers; -1: b is silent
        bool bLosesContact;  // between b's request and its answer
        bool started;
        const char* reason;  // in the step's query text
    };
    const Case cases[] = {
        {"both offer", 1, false, true, nullptr},
        {"b silent", -1, false, false, "Not enough resources to start now.\n"},
        {"b loses contact", 1, true, false, "Cluster b: CM contact is unknown.\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.sink().clear();
        {
            std::lock_guard<std::mutex> l(started_mutex);
            started_names.clear();
        }
        for (OxMCluster* m : {a_, b_}) {
            m->set_cluster_up(true);
            m->setFlags(m->flags() | OxMCluster::kContact);
        }
        const size_t aBefore = queues_[0]->count();
        const size_t bBefore = queues_[1]->count();
        std::string id = "m.1";
        id += std::to_string(++n);
        id += ".0";
        cmStep* s = step(id.c_str(), 2, {a_, b_});
        ScaleAcrossStepData* d = s->scaleAcrossData();
        // A start before this one that was vacated: its clusters are not this start's.
        if (c.started) d->_assigned_clusters = {string("a")};

        std::thread t = cycle();
        ASSERT_TRUE(wait_until([&] {
            return queues_[0]->count() == aBefore + 1 && queues_[1]->count() == bBefore + 1;
        })) << capture_.sink().all();
        // Each cluster was asked for its offer now.
        EXPECT_EQ(std::vector<int>{kTypeMetaOrderScheduleMaxSubStep}, carried(queues_[0]->at(aBefore)));
        answer(d, a_, offer_now(id.c_str(), 1));
        if (c.bLosesContact) b_->setFlags(b_->flags() & ~OxMCluster::kContact);
        if (c.bOffer >= 0) {
            answer(d, b_, offer_now(id.c_str(), c.bOffer));
        } else {
            // Waiting again: a's answer taken (its post consumed), not just about to be.
            ASSERT_TRUE(wait_until([&] {
                d->lock().pr();
                const size_t queued = d->queuedMetaData();
                d->lock().v();
                return of(d->_scheduling_states, a_) == RECEIVED && queued == 0 && !d->event().posted() &&
                       d->event().waiter_count() == 1;
            }));
            clock_.advance(4999);
            EXPECT_EQ(1, d->event().waiter_count());
            clock_.advance(1);
        }
        // Not started now within the time-out, the step looks for a later start: a is asked for its releases
        // and consumes (b, out of contact, cannot be) and tells of none. A time-out already spent asks no one.
        const bool searched = !c.started && c.bOffer >= 0;
        if (searched) {
            ASSERT_TRUE(wait_until([&] { return queues_[0]->count() == aBefore + 2; }))
                << capture_.sink().all();
            EXPECT_EQ(std::vector<int>{kTypeMetaOrderSchedulingAid}, carried(queues_[0]->at(aBefore + 1)));
            auto* aid = new MetaResponseSchedulingAid();
            aid->_step_id = id.c_str();
            answer(d, a_, aid);
        }
        t.join();
        join_changes();

        if (c.bOffer < 0) {
            EXPECT_TRUE(logged("SA: timeout waiting on " + id + "\n")) << capture_.sink().all();
            EXPECT_FALSE(b_->flagIsSet(OxMCluster::kUp));
            std::lock_guard<std::mutex> l(started_mutex);
            EXPECT_EQ(std::vector<std::string>{"cm::markClusterDownThread"}, started_names);
        }
        EXPECT_TRUE(a_->flagIsSet(OxMCluster::kUp));
        // The attempt's table and answers are gone and its timer is cancelled, whatever the end.
        EXPECT_FALSE(d->timer().armed());
        EXPECT_TRUE(d->_cluster_resources._cluster_allocations.empty());
        EXPECT_TRUE(d->_scheduling_states.entries().empty());

        if (c.started) {
            EXPECT_TRUE(logged("SA: Solution found for step " + id + "\n")) << capture_.sink().all();
            for (MemberQueue* q : queues_) {
                ASSERT_EQ(q == queues_[0] ? aBefore + 2 : bBefore + 2, q->count());
                OutboundTransAction* sent = q->at(q->count() - 1);
                EXPECT_EQ((std::vector<int>{kTypeMetaOrderAssignResources, kTypeMetaOrderStartStep}),
                          carried(sent));
                MetaOrderAssignResources* share = assignment(sent);
                ASSERT_TRUE(share && share->allocation());
                EXPECT_EQ(1, share->allocation()->getNodeCount());
                EXPECT_EQ(0, share->allocation()->_start_time_delta);
            }
            EXPECT_EQ((std::vector<string>{string("a"), string("b")}), d->_assigned_clusters);
            EXPECT_EQ(2, d->_total_nodes);
            EXPECT_EQ(2, d->_total_tasks);
            EXPECT_EQ(RECEIVED, of(d->_arrival_states, a_));
            EXPECT_EQ(RECEIVED, of(d->_arrival_states, b_));
            EXPECT_NE(0, s->dispatch_time_);
            EXPECT_NE(Step::IDLE, s->state()) << capture_.sink().all();
        } else {
            // Nothing but the requests went out: no cluster runs a share of a step that does not start.
            EXPECT_EQ(aBefore + (searched ? 2 : 1), queues_[0]->count());
            EXPECT_EQ(bBefore + 1, queues_[1]->count());
            EXPECT_TRUE(d->_assigned_clusters.empty());
            EXPECT_EQ(Step::IDLE, s->state());
            EXPECT_EQ(0, s->dispatch_time_);
            EXPECT_NE(std::string::npos, query(s).find(c.reason)) << query(s);
            EXPECT_NE(std::string::npos, query(s).find("Not enough resources to start now.\n")) << query(s);
            EXPECT_TRUE(logged("SA: NO SOLUTION after NOW and TOP-DOG for step " + id + "\n"));
            EXPECT_TRUE(logged("SA: schedule_scale_across_top_dog_main(" + id +
                               "): Not enough resources for this step as top-dog.\n."))
                << capture_.sink().all();
        }
        // The next case's cycle passes this step over.
        s->stepVars()->flags_ &= ~StepVars::kScaleAcross;
    }
}

// The deltas a ScheduleMaxSubStep order carried (empty for any other MetaCmd).
std::vector<int> proposed(OutboundTransAction* t) {
    std::vector<int> out;
    auto* meta = dynamic_cast<MetaOutboundTransaction*>(t);
    if (!meta) return out;
    ContextList<MetaData>::cursor_t cur = nullptr;
    auto* w = dynamic_cast<MetaOrderForScheduling*>(meta->_meta_data_list.list().next(cur));
    auto* o = w ? dynamic_cast<MetaOrderScheduleMaxSubStep*>(w->metaData()) : nullptr;
    if (o)
        for (int i = 0; i < o->_proposed_start_time_deltas.size(); ++i)
            out.push_back(o->_proposed_start_time_deltas[i]);
    return out;
}

// Not enough now (b offers nothing), the step searches a later start: the members tell their releases, each
// is asked at the one candidate, both offer there, and the step becomes a top dog whose shares are sent for
// that start without the start order.
TEST_F(ScaleAcrossScheduleTest, WhatCannotStartNowBecomesATopDogAtTheMembersCommonLaterStart) {
    ASSERT_TRUE(a_ && b_);
    cmStep* s = step("m.1.0", 2, {a_, b_});
    ScaleAcrossStepData* d = s->scaleAcrossData();
    std::thread t = cycle();
    auto both = [&](size_t n) {
        return wait_until([&] { return queues_[0]->count() == n && queues_[1]->count() == n; });
    };
    ASSERT_TRUE(both(1)) << capture_.sink().all();
    answer(d, a_, offer_now("m.1.0", 1));
    auto* none = new MetaResponseMaxSubStep();
    none->_step_id = "m.1.0";
    answer(d, b_, none);

    // The aid: a releases nothing, b at 300.
    ASSERT_TRUE(both(2)) << capture_.sink().all();
    EXPECT_EQ(std::vector<int>{kTypeMetaOrderSchedulingAid}, carried(queues_[0]->at(1)));
    auto* aidA = new MetaResponseSchedulingAid();
    aidA->_step_id = "m.1.0";
    answer(d, a_, aidA);
    auto* aidB = new MetaResponseSchedulingAid();
    aidB->_step_id = "m.1.0";
    aidB->_resource_release_time_deltas.insert(300);
    answer(d, b_, aidB);

    // One region of one candidate: each member is asked at 300, and each offers one node there.
    ASSERT_TRUE(both(3)) << capture_.sink().all();
    EXPECT_EQ(std::vector<int>{300}, proposed(queues_[0]->at(2)));
    EXPECT_EQ(std::vector<int>{300}, proposed(queues_[1]->at(2)));
    for (OxMCluster* c : {a_, b_}) {
        MetaResponseMaxSubStep* later = offer_now("m.1.0", 1);
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        later->_max_sub_steps.list().next(cur)->_start_time_delta = 300;
        answer(d, c, later);
    }
    t.join();
    join_changes();

    EXPECT_TRUE(logged("SA: Region  0: first_release_time_delta =  300, last_release_time_delta =  300"))
        << capture_.sink().all();
    EXPECT_TRUE(logged("SA: TD solution found for step m.1.0 at 300\n"));
    EXPECT_TRUE(logged("SA: schedule_scale_across_top_dog_main(m.1.0): Solution found for top-dog.\n"));
    EXPECT_FALSE(logged("SA: NO SOLUTION after NOW and TOP-DOG for step m.1.0"));
    for (MemberQueue* q : queues_) {
        ASSERT_EQ(4u, q->count());
        EXPECT_EQ(std::vector<int>{kTypeMetaOrderAssignResources}, carried(q->at(3)));
        EXPECT_EQ(300, assignment(q->at(3))->allocation()->_start_time_delta);
    }
    EXPECT_NE(std::string::npos, query(s).find("This step is top-dog.\nConsidered at: ")) << query(s);
    EXPECT_NE(nullptr, s->persistentTopDog());
    EXPECT_NE(0, d->_previous_T_NOW);
    EXPECT_EQ(Step::IDLE, s->state());
    EXPECT_TRUE(a_->flagIsSet(OxMCluster::kUp) && b_->flagIsSet(OxMCluster::kUp));

    // The plan keeps the top dog for the next cycle; the test lets it go.
    TopDog* td = s->persistentTopDog();
    cmPlan& plan = daemon_->plan();
    for (SimpleVector<TopDog*>* list : {&plan.persistent_top_dogs, &plan.former_top_dogs})
        for (int i = list->size() - 1; i >= 0; --i)
            if ((*list)[i] == td) {
                (*list)[i] = (*list)[list->size() - 1];
                list->remove(list->size() - 1);
            }
    s->clearTopDogData();
    delete td;
}

// A step whose clusters are not in the cycle (it arrived nowhere) is neither asked about nor started.
TEST_F(ScaleAcrossScheduleTest, WithoutActiveClustersTheStepKeepsBothReasons) {
    ASSERT_TRUE(a_ && b_);
    cmStep* s = step("m.1.0", 2, {});
    std::thread t = cycle();
    t.join();
    EXPECT_EQ(0u, queues_[0]->count());
    EXPECT_EQ(0u, queues_[1]->count());
    EXPECT_TRUE(logged("SA: WARNING - No active clusters available for scale-across step m.1.0\n"));
    EXPECT_NE(std::string::npos, query(s).find("No active clusters available for scale-across step m.1.0\n"
                                               "Not enough resources to start now.\n"))
        << query(s);
    EXPECT_TRUE(logged("SA: NO SOLUTION after NOW and TOP-DOG for step m.1.0\n"));
    EXPECT_EQ(Step::IDLE, s->state());
}

// A held future start (a top dog's) sends each share with its delta alone; nothing of the step changes.
TEST_F(ScaleAcrossScheduleTest, AFutureStartSendsTheSharesWithoutTheStartOrder) {
    ASSERT_TRUE(a_ && b_);
    cmStep* s = step("m.1.0", 2, {a_, b_});
    ScaleAcrossStepData* d = s->scaleAcrossData();
    MetaScheduler::Offers shares;
    for (const char* name : {"a", "b", "x"}) {
        MetaResponseMaxSubStep* m = offer_now("m.1.0", 1);
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        MetaResourceAllocation* a = m->_max_sub_steps.list().next(cur);
        a->_cluster_name = name;
        shares.insert_last(a);
        m->get_ref("test");
        m->rel_ref("test");
    }
    {
        ConfigReadLock config;
        s->lock().pr_promote();
        EXPECT_TRUE(MetaScheduler::assign_and_start_step_main(s, shares, 300));
        s->lock().v();
    }
    EXPECT_TRUE(
        logged("SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster x in step_clusters\n"));
    for (MemberQueue* q : queues_) {
        ASSERT_EQ(1u, q->count());
        EXPECT_EQ(std::vector<int>{kTypeMetaOrderAssignResources}, carried(q->at(0)));
        EXPECT_EQ(300, assignment(q->at(0))->allocation()->_start_time_delta);
    }
    EXPECT_EQ(2, d->_total_nodes);
    EXPECT_TRUE(d->_assigned_clusters.empty());
    EXPECT_EQ(0, s->dispatch_time_);
    EXPECT_EQ(RECEIVED, of(d->_arrival_states, a_));
    EXPECT_EQ(Step::IDLE, s->state());
}

// The MAIN's side of a synchronised cycle: on the dispatch cycle every member of the cycle's table that is
// up, then per step the step's own clusters on the step and the others on the dispatch cycle; a member that
// does not answer within half the time-out is given up and marked down, and the end releases those that
// answered.
TEST_F(ScaleAcrossScheduleTest, TheMainSynchronisesItsCycleThenEachStepAndReleasesWhoAnswered) {
    ASSERT_TRUE(a_ && b_);
    auto* hard = static_cast<Hard*>(daemon_->scheduler());
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    ScaleAcrossClusterStates& table = sync->_dispatch_cycle_states;
    for (MemberQueue* q : queues_) q->answering = false;
    auto run = [&](cmStep* s) {
        return std::thread([hard, s] {
            ConfigReadLock config;
            hard->synchronizeWithLocalClusters(s);
        });
    };

    // No member in the cycle: nothing is sent.
    run(nullptr).join();
    EXPECT_TRUE(logged("SA: No synchronization required in this dispatch cycle\n"));
    EXPECT_TRUE(queues_[0]->syncs().empty() && queues_[1]->syncs().empty());

    // A member that is down at the cycle's start gets no Synchronize.
    sync->lock().p();
    table.state(a_, NOT_SENT);
    table.state(b_, NOT_SENT);
    sync->lock().v();
    b_->set_cluster_up(false);
    std::thread t = run(nullptr);
    ASSERT_TRUE(wait_until([&] { return of(table, a_) == SENT; }));
    EXPECT_EQ(NOT_SENT, of(table, b_));
    sync->lock().p();
    table.post(a_);
    sync->lock().v();
    t.join();
    EXPECT_EQ(std::vector<std::string>{"[dispatch cycle]"}, queues_[0]->syncs());
    EXPECT_TRUE(queues_[1]->syncs().empty());
    EXPECT_EQ(RECEIVED, of(table, a_));
    EXPECT_TRUE(logged("SA: Synchronize: all synchronize responses arrived\n"));
    EXPECT_TRUE(sync->synchronized);
    EXPECT_EQ(Clock::get().now(), sync->T_NOW);
    EXPECT_FALSE(table.timer().armed());

    // Per step: a holds the step and is moved onto it, b stays on the dispatch cycle; b is silent.
    b_->set_cluster_up(true);
    sync->lock().p();
    table.state(b_, RECEIVED);
    sync->lock().v();
    cmStep* s = step("m.1.0", 2, {a_});
    t = run(s);
    // A member is SENT once its order is queued; the queue records it when it takes it, a moment later.
    ASSERT_TRUE(wait_until([&] {
        return of(table, a_) == SENT && of(table, b_) == SENT && queues_[0]->syncs().size() == 2 &&
               queues_[1]->syncs().size() == 1;
    }));
    EXPECT_EQ((std::vector<std::string>{"[dispatch cycle]", "m.1.0"}), queues_[0]->syncs());
    EXPECT_EQ(std::vector<std::string>{"[dispatch cycle]"}, queues_[1]->syncs());
    sync->lock().p();
    table.post(a_);
    sync->lock().v();
    // Half the time-out of 5 seconds, in whole seconds.
    ASSERT_TRUE(wait_until([&] { return table.event().waiter_count() == 1 && of(table, a_) == RECEIVED; }));
    clock_.advance(1999);
    EXPECT_EQ(SENT, of(table, b_));
    clock_.advance(1);
    t.join();
    join_changes();
    EXPECT_TRUE(logged("SA: Synchronize: timeout waiting for synchronize responses\n"));
    EXPECT_EQ(TIMEOUT, of(table, b_));
    EXPECT_FALSE(b_->flagIsSet(OxMCluster::kUp));
    EXPECT_EQ(string("m.1.0"), sync->synchronized_step);
    EXPECT_TRUE(logged("SA:     synchronizing with cluster a on m.1.0\n"));
    EXPECT_TRUE(logged("SA:     synchronizing with cluster b on [dispatch cycle]\n"));

    // A late answer makes b RECEIVED again: it is released with a at the cycle's end.
    sync->lock().p();
    table.post(b_);
    sync->lock().v();
    hard->unsynchronizeWithLocalClusters();
    EXPECT_EQ("unsync", queues_[0]->syncs().back());
    EXPECT_EQ("unsync", queues_[1]->syncs().back());
    EXPECT_FALSE(sync->synchronized);
    EXPECT_TRUE(sync->synchronized_step.empty());
}

// A time-out of one second still gives the members a whole second to answer.
class ScaleAcrossShortTimeoutTest : public ScaleAcrossScheduleTest {
  protected:
    void SetUp() override {
        timeout_ = "1";
        ScaleAcrossScheduleTest::SetUp();
    }
};

TEST_F(ScaleAcrossShortTimeoutTest, TheMainWaitsAtLeastASecondForSynchronizeAnswers) {
    ASSERT_TRUE(a_ && b_);
    auto* hard = static_cast<Hard*>(daemon_->scheduler());
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    ScaleAcrossClusterStates& table = sync->_dispatch_cycle_states;
    queues_[0]->answering = false;
    sync->lock().p();
    table.state(a_, NOT_SENT);
    sync->lock().v();
    std::thread t([hard] {
        ConfigReadLock config;
        hard->synchronizeWithLocalClusters(nullptr);
    });
    ASSERT_TRUE(wait_until([&] { return table.event().waiter_count() == 1; }));
    EXPECT_TRUE(logged("SA: Timer started for [dispatch cycle]. Will timeout in 1 seconds\n"));
    clock_.advance(999);
    EXPECT_EQ(SENT, of(table, a_));
    clock_.advance(1);
    t.join();
    join_changes();
    EXPECT_EQ(TIMEOUT, of(table, a_));
}

// With no top dog possible, a step beyond the cluster-wide limits is not even asked about; a step that is not
// a scale-across step is not scheduled by the MAIN at all.
class ScaleAcrossNoTopDogTest : public ScaleAcrossScheduleTest {
  protected:
    void SetUp() override {
        maxTopDogs_ = "0";
        ScaleAcrossScheduleTest::SetUp();
    }
};

TEST_F(ScaleAcrossNoTopDogTest, AStepBeyondTheLimitsIsNeitherSynchronisedNorAsked) {
    ASSERT_TRUE(a_ && b_);
    // Five tasks where the class has four initiators.
    cmStep* big = step("m.1.0", 5, {a_, b_});
    cmStep* plain;
    {
        ConfigReadLock config;
        plain = filer_->fileIdle("m.2.0", schedd_);
    }
    std::thread t = cycle();
    t.join();
    EXPECT_TRUE(logged("SA: global resources check did not pass for step m.1.0.")) << capture_.sink().all();
    EXPECT_FALSE(logged("SA: Timer started for m.1.0."));
    EXPECT_FALSE(logged("SA: Scheduling m.1.0 on following local clusters:"));
    EXPECT_EQ(0u, queues_[0]->count());
    EXPECT_EQ(0u, queues_[1]->count());
    EXPECT_NE(
        std::string::npos,
        query(big).find("Not enough resources to start now.\nThis step can not become a top-dog. Global "
                        "MAX_TOP_DOGS limit of 0 reached.\n"))
        << query(big);
    EXPECT_EQ(Step::IDLE, big->state());
    EXPECT_EQ("This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n",
              query(plain));
    EXPECT_EQ(Step::IDLE, plain->state());
}

}  // namespace
