// The candidates of the preemption search: which top dogs, starting steps and running steps a blocked
// step may preempt, and why each of the others is passed over.
#include "cm/preempt/PreemptSpace.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "cm/PreemptResourcesTracker.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/cmPlan.h"
#include "cm/preempt/CandidateIndex.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "util/TextHelpers.h"
#include "util/VirtualSpaces.h"

namespace {

// Lines for passed-over steps go under this flag. The accepted candidates and their count go under
// the next one, so the list can be read without the skips.
constexpr uint64_t kSkipFlag = 0x20000;
constexpr uint64_t kListFlag = 0x100000;

// A step without StepVars counts as not coscheduled, so callers need no null test of their own.
bool coscheduled(cmStep* s) {
    StepVars* v = s->stepVars();
    return v && (v->flags_ & StepVars::kCoschedule);
}

// A top dog's booked run overlaps the operation range: it starts at or before the range's last point and
// ends after the range's first point's time.
bool interferes(TopDog* td) {
    // A top dog booked outside 0..lastSpace is refused before its end time is looked at. The end
    // test is strict: with the current space at time 1000, a run expected to end at 1000 does not
    // interfere and one ending at 1001 does.
    VirtualSpaces* vs = virtual_spaces();
    if (td->virtualSpace < 0 || td->virtualSpace > vs->lastSpace) return false;
    return td->expectedEndTime() > vs->getTimeAtVirtualSpace(vs->currentSpace);
}

}  // namespace

// Only the step is stored here. The events stay unbuilt until retrieveResourceContainers() is
// called.
ClusterAvailabilityPreemptSpace::ClusterAvailabilityPreemptSpace(Hard* scheduler, cmStep* step)
    : ClusterAvailabilitySpace(scheduler) {
    step_ = step;
}

// The space holds a reference on the kept solution and gives it back here. The pointer is nulled
// at once, so that nothing running later in the destruction can release it a second time.
ClusterAvailabilityPreemptSpace::~ClusterAvailabilityPreemptSpace() {
    if (best_solution_) best_solution_->rel_ref("virtual void ClusterAvailabilitySpace::freeAllocatedData()");
    best_solution_ = nullptr;
    events_.clear();
}

// Rebuilds the events from nothing, so it may be called again on the same space. The order of the
// three walks is the order of events_ until reorder() changes it: top dogs, then starting steps,
// then running steps.
void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    VirtualSpaces* vs = virtual_spaces();
    // The time of space 0 serves as the start of every starting and running event built below.
    const int64_t v0 = vs->getTimeAtVirtualSpace(0);
    events_.clear();
    event_count_ = 0;
    cmStep* self = step_;
    dprintfx(kListFlag, "BF PR: computing P_s for %s:\n", self->id().c_str());
    // The candidate index, when it serves this step, passes over at once the top dogs, starting and
    // running steps that no rule of the step can match: no event and, with the skip trace off, no line.
    CandidateIndex& index = CandidateIndex::mine();
    // Filled by the index and read only by the last walk, which visits these steps instead of the
    // whole tree.
    std::vector<cmStep*> indexed;
    const bool useIndex = index.stepsFor(self, scheduler_, indexed);

    // Top dogs whose booked demand overlaps the step's range.
    const bool topDogs = !useIndex || index.topDogs();
    for (ResourceAllocation* a : cmPlan::the()->resource_allocation_list) {
        if (!topDogs) break;
        // Most top dogs start past the range: the first half of the interference test, before the rest.
        if (useIndex && (a->virtualSpace < 0 || a->virtualSpace > vs->lastSpace)) continue;
        // The list may hold allocations of other kinds, which are no candidates and are passed
        // over without a trace line.
        auto* td = dynamic_cast<TopDog*>(a);
        if (!td) continue;
        cmStep* s = td->step();
        if (useIndex && !index.mayMatch(s->classRec())) continue;
        const char* sid = s->id().c_str();
        if (!interferes(td)) {
            dprintfx(kSkipFlag, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n", sid);
            continue;
        }
        // These are starting values that the rule lookup may overwrite through its reference
        // parameters. They have to be set afresh for each step, or one step's rule would show in
        // the next one's line.
        int type = PreemptClassRec::kEnough, method = PreemptClassRec::kSuspend;
        if (!self->getPreemptRuleForStep(s, type, method)) {
            dprintfx(kSkipFlag, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n", sid);
            continue;
        }
        if (s->scaleAcross()) {
            dprintfx(kSkipFlag, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", sid);
            continue;
        }
        // A top dog has only a booked run, so its event is TERMINATE whatever method the rule
        // names. The rule's type is used for the trace alone.
        events_.push_back(std::make_unique<ResourceUpdatingTopDogContainer>(td, TERMINATE));
        dprintfx(kListFlag, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", sid,
                 PreemptClassRec::typeLetter(type));
    }

    // Steps chosen to start that still wait for their own victims.
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    for (StartingCMStepContainer* entry : collection.startingSet()) {
        cmStep* s = entry->step;
        if (useIndex && !index.mayMatch(s->classRec())) continue;
        const char* sid = s->id().c_str();
        // Holds the trace text of the first reason found; null means the step is still a
        // candidate. The text is used directly as the format with the step id as its one argument,
        // so each must contain exactly one %s.
        const char* skip = nullptr;
        if (s->scaleAcross())
            skip = "BF PR: retrieveResourceContainers() skip scale-across step %s\n";
        else if (s->isDstgStep())
            skip = "BF PR: retrieveResourceContainers() skip data staging-across step %s\n";
        else if (s->state() == Step::REMOVE_PENDING)
            skip = "BF PR: retrieveResourceContainers() skip remove-pending step %s\n";
        else if (!s->preemptable())
            skip = "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n";
        // Stand-in: no reservation binds a step.
        int type = PreemptClassRec::kEnough, method = PreemptClassRec::kSuspend;
        // The rule is looked up only when no cheaper test has already refused the step.
        if (!skip && !self->getPreemptRuleForStep(s, type, method))
            skip = "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n";
        if (skip) {
            dprintfx(kSkipFlag, skip, sid);
            continue;
        }
        // A sum that overflows 32 bits never ends.
        const int32_t sum =
            static_cast<int32_t>(static_cast<uint32_t>(v0) +
                                 static_cast<uint32_t>(i64toi32(s->stepVars()->wall_clock_limit_.hard_)));
        // The addition is done unsigned so that it wraps instead of being undefined, and a wrapped
        // sum shows as one below v0. With v0 = 2000000000 and a limit of 200000000 the sum becomes
        // -2094967296, so the end is kNever; with a limit of 3600 it is 2000003600.
        const int64_t end = sum < v0 ? cmStep::kNever : int64_t{sum};
        // The event carries the method stored in the collection's entry, not the one the rule
        // lookup has just returned.
        events_.push_back(
            std::make_unique<ResourceUpdatingStartingCMStepContainer>(entry, v0, end, entry->preemptMethod));
        dprintfx(kListFlag, "BF PR:   - %s(s) is in %s rule for current step\n", sid,
                 PreemptClassRec::typeLetter(type));
    }

    // Running steps, in the step tree's order; a coscheduled job as one event where its first step lies.
    // The dispatcher's hold on the step tree covers the walk. The candidate index gives, in the same
    // order, the walk's steps that can make an event; without it the whole tree is walked.
    std::unordered_set<const cmStep*> visited;
    // Works in two passes over a group, which is a lone step or all the steps of a coscheduled
    // job. The first pass can refuse the whole group; the second makes the events and can only
    // drop single members.
    auto visit = [&](cmStep* x) {
        std::vector<cmStep*> group;
        if (coscheduled(x)) {
            // The first member met brings in the whole job, so the members met later in the walk
            // must be ignored or the job would become a candidate twice.
            if (visited.count(x)) return;
            group = x->preemptionSet();
            if (group.empty()) return;
            visited.insert(group.front());
        } else {
            group.push_back(x);
        }
        // A coscheduled job is preempted as one event, so one unfit member refuses all of them: in
        // a job of three whose second step is not preemptable, no step gets an event.
        bool pass = true;
        for (size_t i = 0; i < group.size() && pass; ++i) {
            cmStep* g = group[i];
            if (i > 0) visited.insert(g);
            const char* gid = g->id().c_str();
            if (g->mpl_id_ < 0 || g->resourcesReleasedByPreemption()) {
                dprintfx(kSkipFlag, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                         Step::stateName(g->state()), gid, g->mpl_id_,
                         g->resourcesReleasedByPreemption() ? "T" : "F");
                pass = false;
            } else if (g->scaleAcross()) {
                dprintfx(kSkipFlag, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", gid);
                pass = false;
            } else if (!g->preemptable()) {
                dprintfx(kSkipFlag, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n",
                         gid);
                pass = false;
            }
        }
        if (!pass) return;
        // Created only when the first member yields an event, so a job whose members are all
        // dropped below leaves no empty list behind. The list takes its end time from that first
        // member.
        std::unique_ptr<ResourceUpdatingContainerList> list;
        for (cmStep* g : group) {
            const char* gid = g->id().c_str();
            const int state = g->state();
            bool ending = false;
            // Each continue in this switch goes on to the next member of the group, whereas a
            // break lets the present one become an event.
            switch (state) {
                case Step::RUNNING:
                case Step::PENDING:
                    break;
                case Step::STARTING:
                case Step::RESUME_PENDING:
                    // A step already on the collection's list of steps to be preempted must not be
                    // offered as a victim again.
                    if (collection.findToBePreemptedStep(g) != collection.toBePreempted().end()) {
                        dprintfx(kSkipFlag,
                                 "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", gid);
                        continue;
                    }
                    break;
                case Step::COMPLETE_PENDING:
                case Step::REJECT_PENDING:
                case Step::REMOVE_PENDING:
                case Step::VACATE_PENDING:
                    if (g->preemptPending()) {
                        dprintfx(kSkipFlag,
                                 "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", gid);
                        continue;
                    }
                    if (g->resourcesReleasedByPreemption()) continue;
                    // The step is already on its way out, so its event becomes TERMINATE below
                    // even where the rule says suspend.
                    ending = true;
                    break;
                default:
                    dprintfx(kSkipFlag, "BF PR: retrieveResourceContainers() skip %s step %s\n",
                             Step::stateName(state), gid);
                    continue;
            }
            int type = PreemptClassRec::kEnough, method = PreemptClassRec::kSuspend;
            // A member that no rule matches is dropped without a trace line, unlike in the two
            // walks above.
            if (!self->getPreemptRuleForStep(g, type, method)) continue;
            // Suspend is kept only for a step that is not ending and whose rule names it; every
            // other method is entered as TERMINATE.
            const auto how = (!ending && method == PreemptClassRec::kSuspend) ? PREEMPT_SUSPEND : TERMINATE;
            // The expected end is widened first, so the sum is formed in 64 bits and narrowed only
            // afterwards. An expected end of 10000 with a fudge of 60 gives 10065.
            const int64_t end = i64toi32(int64_t{g->expectedEndTime()} + g->topDogFudge() + 5);
            auto event = std::make_unique<ResourceUpdatingCMStepContainer>(g, v0, end, how);
            dprintfx(kListFlag, "BF PR:   - %s(r,%s) in %s rule, using %s\n", gid, Step::stateName(state),
                     PreemptClassRec::typeLetter(type), PreemptResourcesTracker::toString(how));
            if (coscheduled(g)) {
                if (!list) list = std::make_unique<ResourceUpdatingContainerList>(v0, end);
                list->add(std::move(event));
            } else {
                events_.push_back(std::move(event));
            }
        }
        // The list goes in after its last member, so the job takes a single place in the order.
        if (list) events_.push_back(std::move(list));
    };
    if (useIndex) {
        for (cmStep* x : indexed) visit(x);
    } else {
        // The stack carries the position from one locate call to the next, so the same one must be
        // passed throughout the walk.
        BTreeManager<cmStep, cmStep>& tree = cmQueues::the()->global_steppath;
        BT_Path::Stack stack;
        for (void* p = tree.path().BT_Path::locate_first(stack); p;
             p = tree.path().BT_Path::locate_next(stack))
            visit(static_cast<cmStep*>(p));
        stack.clear();
    }
    // The inherited count and empty mark are taken from events_ once all three walks are done, so
    // they must be set again if events are ever added elsewhere.
    event_count_ = static_cast<int>(events_.size());
    empty_ = event_count_ == 0 ? 1 : 0;
    dprintfx(kListFlag, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", event_count_);
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(kListFlag)) return;
    for (auto& e : events_) e->dprintfMe();
}

// The pointers are borrowed: events_ keeps ownership, and they last until the events are rebuilt
// or the space is destroyed. Reordering moves only the owners, so the pointers survive it.
std::vector<ResourceUpdatingContainer*> ClusterAvailabilityPreemptSpace::candidates() const {
    std::vector<ResourceUpdatingContainer*> out;
    for (auto& e : events_) out.push_back(e.get());
    return out;
}

// Finds each wanted pointer's present slot through a map and moves its owner across. For events a,
// b, c and the order c, a, b, slots 2, 0 and 1 are taken in turn.
void ClusterAvailabilityPreemptSpace::reorder(const std::vector<ResourceUpdatingContainer*>& order) {
    // A list of another length cannot be a permutation, so the present order stays.
    if (order.size() != events_.size()) return;
    std::unordered_map<const ResourceUpdatingContainer*, size_t> at;
    for (size_t i = 0; i < events_.size(); ++i) at.emplace(events_[i].get(), i);
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> sorted;
    sorted.reserve(order.size());
    for (ResourceUpdatingContainer* want : order) {
        auto it = at.find(want);
        if (it == at.end() || !events_[it->second]) return;
        sorted.push_back(std::move(events_[it->second]));
    }
    events_ = std::move(sorted);
}
