// The victim-ordering heuristic: which of the preemptor's limits bind, one sorter each, the merge.
#include "cm/preempt/JobSortHeuristic.h"

#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "machine/OxResource.h"
#include "thread/Clock.h"

namespace {

// Draws from a generator of the heuristic's own, seeded from the clock at each sort (never the process's
// rand, which others may seed).
JobSortHeuristic::Draw clock_draw() {
    // The generator sits behind a shared_ptr because a std::function may be copied: all copies
    // then advance one state, where a generator captured by value would make each copy replay the
    // same sequence. The modulo gives a result in [0, n), so n must not be 0.
    auto gen = std::make_shared<std::minstd_rand>(static_cast<unsigned>(Clock::get().now()));
    return [gen](unsigned n) { return static_cast<unsigned>((*gen)() % n); };
}

// A step without step vars counts as not coscheduled.
bool is_coscheduled(cmStep* s) {
    StepVars* vars = s->stepVars();
    return vars && (vars->flags_ & StepVars::kCoschedule);
}

// The task whose floating requirements count: the first that is not a master task, else the first.
Task* requirement_task(cmStep* s) {
    // Keeps the very first task as the fallback while the walk looks for one whose master_ is not
    // 1. A step with no tasks at all yields null, which the caller must test.
    Task* first = nullptr;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = s->nodes().list().next(nc); node; node = s->nodes().list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc)) {
            if (!first) first = t;
            if (t->master_ != 1) return t;
        }
    }
    return first;
}

}  // namespace

// The empty Draw is a marker: sort() tests for it and then makes the clock-seeded one.
JobSortHeuristic::JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* candidates)
    : JobSortHeuristic(preemptor, candidates, Draw()) {}

JobSortHeuristic::JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* candidates,
                                   Draw draw)
    : preemptor_(preemptor), candidates_(candidates), draw_(std::move(draw)) {
    // Returning here leaves positions_ empty, which is what sort() checks before touching
    // anything.
    if (!candidates_ || candidates_->size() < 2) return;
    for (size_t i = 0; i < candidates_->size(); ++i) {
        // Each position is a heap object owned by positions_, so the pointers in raw_ stay valid
        // while the vector grows. All sorters get the same pointers, and that sharing lets a taken
        // mark set through one sorter be seen through the others.
        positions_.push_back(std::make_unique<StepPosition>((*candidates_)[i], static_cast<int>(i)));
        raw_.push_back(positions_.back().get());
    }
    // Must follow the loop, since the sorters are built from the filled raw_.
    makeSorters_();
}

JobSortHeuristic::~JobSortHeuristic() = default;

void JobSortHeuristic::makeSorters_() {
    cmStep* p = preemptor_;
    dprintfx(0x20000, "BF PR: JSH for %s:\n", p->id().c_str());
    // A coscheduled preemptor gets this single sorter and none of the limit checks below, so
    // sort() follows its order without drawing.
    if (is_coscheduled(p)) {
        sorters_.push_back(std::make_unique<ALL_ENOUGH_Sorter>(p, raw_, 1));
        return;
    }
    const int need = StepSorterImpl::initiators(p);
    dprintfx(0x20000, "BF PR: JSH - Need in total %d initiators\n", need);
    const size_t before = sorters_.size();
    UserRec* user = p->userRec();
    GroupRec* group = p->groupRec();
    cmMachine* schedd = p->scheddMachine();
    // A negative limit means no limit. The test includes equality because the preemptor itself
    // needs one more place: with a limit of 5 and 5 steps running, it binds.
    if (user && user->max_steps_running >= 0 && user->steps_running.getVirtual() >= user->max_steps_running) {
        dprintfx(0x20000, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters_.push_back(std::make_unique<UserRec_stepsRunning_Sorter>(p, raw_, 1));
    }
    if (group && group->max_steps_running >= 0 &&
        group->steps_running.getVirtual() >= group->max_steps_running) {
        dprintfx(0x20000, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters_.push_back(std::make_unique<GroupRec_stepsRunning_Sorter>(p, raw_, 1));
    }
    if (schedd && schedd->max_jobs_scheduled >= 0 &&
        schedd->scheduledSteps.getVirtual() >= schedd->max_jobs_scheduled) {
        dprintfx(0x20000, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters_.push_back(std::make_unique<Machine_stepsScheduled_Sorter>(p, raw_, 1));
    }
    if (user && user->max_total_tasks >= 0) {
        // The number of tasks that victims must give back. With need 8, a limit of 20 and 15
        // current tasks, more is 8 - 20 + 15 = 3; with 12 current tasks it is 0, an exact fit, and
        // no sorter is added.
        const int more = need - user->max_total_tasks + user->cur_total_tasks.getVirtual();
        if (more > 0) {
            dprintfx(0x20000, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", more);
            sorters_.push_back(std::make_unique<UserRec_tasksRunning_Sorter>(p, raw_, more));
        }
    }
    if (group && group->max_total_tasks >= 0) {
        // Checked apart from the user's limit, so both can bind and each then adds a sorter with
        // its own shortfall.
        const int more = need - group->max_total_tasks + group->cur_total_tasks.getVirtual();
        if (more > 0) {
            dprintfx(0x20000, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", more);
            sorters_.push_back(std::make_unique<GroupRec_tasksRunning_Sorter>(p, raw_, more));
        }
    }
    OxCluster* cluster = OxConfig::this_cluster();
    Task* task = cluster ? requirement_task(p) : nullptr;
    if (task) {
        ContextList<OxResourceReq>::cursor_t rc = nullptr;
        ResourceReqList& reqs = task->resourceReqs();
        for (OxResourceReq* req = reqs.list().next(rc); req; req = reqs.list().next(rc)) {
            // A requirement is floating when the cluster holds the resource.
            OxResource* res = cluster->getResource(req->name(), 0);
            if (!res) continue;
            // Both factors are widened before the multiplication, so the product is formed in 64
            // bits.
            const uint64_t needed = static_cast<uint64_t>(need) * static_cast<uint64_t>(req->amount());
            // The virtual amount can exceed the total, and an unsigned subtraction would then wrap
            // to a huge value and hide the shortage. With total 10 and used 12, available is 0.
            const uint64_t used = res->usedBook().getVirtual();
            const uint64_t total = static_cast<uint64_t>(res->total());
            const uint64_t available = used > total ? 0 : total - used;
            if (available >= needed) continue;
            dprintfx(0x20000,
                     "BF PR: JSH - too many OxResource(%s) used (need %lld, but %lld is available)\n",
                     req->name().c_str(), static_cast<long long>(needed), static_cast<long long>(available));
            // The sorter gets only the missing part. For need 4 and amount 3, needed is 12; with
            // total 10 and used 4, available is 6, so the shortage passed on is 6.
            sorters_.push_back(std::make_unique<OxResource_floating_Sorter>(p, raw_, req->name().c_str(),
                                                                            needed - available));
        }
    }
    if (sorters_.size() == before) dprintfx(0x20000, "BF PR: JSH - no global constraints found\n");
    int nodes = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    // Adds up the upper instance counts: nodes with max_instances_ 4 and 2 give 6.
    for (Node* node = p->nodes().list().next(nc); node; node = p->nodes().list().next(nc))
        nodes += node->max_instances_;
    // These two are added whether or not a limit binds, so a step that is not coscheduled has at
    // least two sorters to draw between.
    sorters_.push_back(std::make_unique<ALL_ENOUGH_Sorter>(p, raw_, 1));
    sorters_.push_back(std::make_unique<NumberNodes_Sorter>(p, raw_, nodes));
}

void JobSortHeuristic::sort() {
    if (positions_.size() < 2) return;
    dprintfx(0x20000, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n",
             static_cast<int>(positions_.size()), static_cast<int>(sorters_.size()));
    std::vector<StepSorter::Positions::iterator> cursors;
    for (auto& s : sorters_) {
        dprintfx(0x100000, "BF PR: JSH - StepSorter = %s\n", s->sorterName().c_str());
        // Sort first, then take the cursor, so that it starts at the sorter's first choice.
        // cursors and sorters_ share one index.
        s->sort();
        cursors.push_back(s->begin());
    }
    Draw draw = draw_ ? draw_ : clock_draw();
    std::vector<ResourceUpdatingContainer*> merged;
    merged.reserve(positions_.size());
    const unsigned n = static_cast<unsigned>(sorters_.size());
    while (merged.size() < positions_.size()) {
        // The second modulo keeps the index in range even if a supplied Draw returns n or more.
        const unsigned k = n == 1 ? 0 : draw(n) % n;
        // A reference, so that the advance lasts into later rounds. With orders a, b, c and c, a,
        // b and draws 0, 1, 1, the merge takes a, then c, then skips the taken a and takes b.
        auto& cur = cursors[k];
        while (cur != sorters_[k]->end() && (*cur)->taken) ++cur;
        // Every sorter holds every position: an exhausted cursor means every position is taken.
        if (cur == sorters_[k]->end()) break;
        (*cur)->taken = true;
        merged.push_back((*cur)->container);
        ++cur;
    }
    // The caller's vector must still exist and hold at least as many entries as at construction,
    // because it is overwritten by index.
    for (size_t i = 0; i < merged.size(); ++i) {
        (*candidates_)[i] = merged[i];
        dprintfx(0x20000, "BF PR: JSH [%d] = %s\n", static_cast<int>(i), merged[i]->name().c_str());
    }
}
