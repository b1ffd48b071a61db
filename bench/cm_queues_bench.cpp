// The central manager's step queues at scale: moving one idle step out of and back into its queues,
// and exchanging two steps' keys (the user-priority reorder), among n queued steps.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "CmBench.h"
#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {

// n idle steps of 20 users in 4 classes, filed through the queues.
class Filed {
public:
    explicit Filed(int n) {
        daemon_ = std::make_unique<cm>();
        daemon_->lockQueues("bench");
        for (int i = 0; i < n; ++i) {
            // One job per step, submitted one second apart: the job's queue date orders a user's steps
            // of equal priority as their queue times order them on the system queues.
            auto* job = new cmJob;
            job->get_ref("bench");
            job->queue_date_ = 1700000000 + i;
            jobs_.push_back(job);
            auto* s = new cmStep(("bench." + std::to_string(i) + ".0").c_str());
            s->get_ref("bench");
            s->JobStep::setJob(job);
            s->bindRecords(("user" + std::to_string(i % 20)).c_str(), ("group" + std::to_string(i % 5)).c_str(),
                           ("class" + std::to_string(i % 4)).c_str());
            s->userRec()->total_steps++;
            s->groupRec()->total_steps++;
            s->setArrivalSeq(++cmStep::GlobalStepCnt);
            s->sysprio_ = s->last_sysprio_ = static_cast<int>(i * 7919 % 1000);
            s->setQueueTime(1700000000 + i);
            s->setJobQueueDate(1700000000 + i);
            s->lock().p();
            cm::add_to_user(s);
            cm::enqueue_step(s);
            s->lock().v();
            steps_.push_back(s);
        }
        daemon_->unlockQueues("bench");
    }
    ~Filed() {
        dequeue_bench_steps(*daemon_, steps_);
        for (cmStep* s : steps_) s->rel_ref("bench");
        for (cmJob* j : jobs_) j->rel_ref("bench");
    }
    cm& daemon() { return *daemon_; }
    cmStep* step(size_t i) { return steps_[i % steps_.size()]; }

private:
    std::unique_ptr<cm> daemon_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// One step out of its dispatch, class and user queues and back in: the move every state change makes.
void BM_QueueRemoveInsert(benchmark::State& state) {
    Filed filed(static_cast<int>(state.range(0)));
    std::mt19937 rng(7);
    filed.daemon().lockQueues("bench");
    for (auto _ : state) {
        cmStep* s = filed.step(rng());
        s->lock().p();
        cm::dequeue_step(s);
        cm::enqueue_step(s);
        s->lock().v();
    }
    filed.daemon().unlockQueues("bench");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueRemoveInsert)->Arg(2000)->Arg(20000);

// Two steps exchange their keys and take each other's places in the scheduling order.
void BM_QueueReorder(benchmark::State& state) {
    Filed filed(static_cast<int>(state.range(0)));
    std::mt19937 rng(11);
    filed.daemon().lockQueues("bench");
    for (auto _ : state) {
        size_t i = rng(), j = rng();
        cmStep* a = filed.step(i);
        cmStep* b = filed.step(j);
        if (a == b) continue;
        // The two locks in id order, as a reorder of one user's steps would take them.
        if (step_compare(a, b) > 0) std::swap(a, b);
        a->lock().p();
        b->lock().p();
        // Every queue ordered by the keys gives the two steps up while they change.
        a->groupClassRec()->queue.remove(a);
        b->groupClassRec()->queue.remove(b);
        cm::dequeue_step(a);
        cm::dequeue_step(b);
        cm::swap_key(a, b);
        cm::enqueue_step(a);
        cm::enqueue_step(b);
        a->groupClassRec()->queue.insert(a);
        b->groupClassRec()->queue.insert(b);
        b->lock().v();
        a->lock().v();
    }
    filed.daemon().unlockQueues("bench");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueReorder)->Arg(2000)->Arg(20000);

// Filing n steps from nothing (records, counts, every queue of an idle step) and taking them out again.
void BM_QueueFileAndUnfileAll(benchmark::State& state) {
    for (auto _ : state) {
        Filed filed(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(filed.daemon().queues().globalwaitpath.count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueueFileAndUnfileAll)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
