// The victim sorters' weights and orders.
#include "cm/preempt/StepSorter.h"

#include <algorithm>

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "log/Log.h"
#include "util/TextHelpers.h"

namespace {

// The casts rest on type() alone, so each type must stay paired with its class. For any other
// type, a list included, the result is null and kind is left as the caller had it.
cmStep* step_of(ResourceUpdatingContainer* e, int& kind) {
    switch (e->type()) {
        case ResourceUpdatingContainer::kStep:
            kind = 1;
            return static_cast<ResourceUpdatingCMStepContainer*>(e)->step();
        case ResourceUpdatingContainer::kStartingStep:
            kind = 2;
            return static_cast<ResourceUpdatingStartingCMStepContainer*>(e)->startingContainer()->step;
        case ResourceUpdatingContainer::kTopDog:
            kind = 3;
            return static_cast<ResourceUpdatingTopDogContainer*>(e)->topDog()->step();
        default:
            return nullptr;
    }
}

// Calls fn for each node in list order; the null cursor makes the first next() start at the head.
template <class Fn>
void for_each_node(cmStep* s, Fn fn) {
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = s->nodes().list().next(nc); node; node = s->nodes().list().next(nc)) fn(node);
}

// The threshold order on weights wa, wb against required r.
template <class W>
bool threshold_before(W wa, W wb, W r, cmStep* a, cmStep* b) {
    // Weights that reach r come first, smallest first; those below r follow, largest first. The
    // cheapest single victim that is enough thus leads, and otherwise the one that contributes
    // most. With r = 8 the weights 3, 12, 8, 5 sort as 8, 12, 5, 3. Equal weights are decided by
    // the steps themselves.
    if (wa == wb) return greater_than_heuristic_2(a, b);
    if (wa >= r) return wb < r || wa < wb;
    // Here wa is below r, so a wb that reaches r is larger and the result is false, as the order
    // requires.
    return wa > wb;
}

}  // namespace

// The index is the event's slot in the sorters' weight tables and stays with the position when the
// positions are sorted. A null event leaves the step unresolved.
StepPosition::StepPosition(ResourceUpdatingContainer* event, int i) : container(event), index(i) {
    if (!event) return;
    if (event->type() == ResourceUpdatingContainer::kList) {
        auto* list = static_cast<ResourceUpdatingContainerList*>(event);
        // A coscheduled job is judged by its first member alone. An empty list gives type -1 and
        // ends in the error line, as does a list that starts with a top dog.
        ResourceUpdatingContainer* first = list->members().empty() ? nullptr : list->members().front().get();
        const int t = first ? first->type() : -1;
        if (t == ResourceUpdatingContainer::kStep || t == ResourceUpdatingContainer::kStartingStep) {
            step = step_of(first, kind);
        } else {
            dprintfx(1,
                     "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
        }
        return;
    }
    step = step_of(event, kind);
    if (!step) dprintfx(1, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
}

// True when a is to come before b: fewer earlier preemptions first, then the earlier preemption
// start, then the smaller id. A step preempted 0 times goes before one preempted twice, which
// spreads preemptions over the steps.
bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
    // A step never precedes itself, nor null another null, as std::sort requires of a comparison.
    if (a == b) return false;
    // Exactly one of the two is null here, and the real step goes first.
    if (!a || !b) return a != nullptr;
    if (a->preemptCount() != b->preemptCount()) return a->preemptCount() < b->preemptCount();
    if (a->preemptionStartTime() != b->preemptionStartTime())
        return a->preemptionStartTime() < b->preemptionStartTime();
    return strcmpx(a->id().c_str(), b->id().c_str()) < 0;
}

// ---- StepSorterImpl ----

int StepSorterImpl::initiators(cmStep* s) {
    // Sums instances times initiators over the nodes: a node of 4 instances with 2 each and one of
    // 1 instance with 1 give 9. A null step weighs 0.
    int n = 0;
    if (s) for_each_node(s, [&n](Node* node) { n += node->max_instances_ * node->initiatorCount(0); });
    return n;
}

// The weights are addressed by each position's index and not by its place in positions_, so they
// stay correct after sorting. Every index must therefore lie in 0..size-1. With inits false the
// weights stay 0 for the derived class to fill.
StepSorterImpl::StepSorterImpl(cmStep* preemptor, const Positions& positions, int required, bool inits)
    : StepSorter(preemptor, positions), required_(required), weights_(positions.size(), 0) {
    if (inits)
        for (StepPosition* p : positions_) weights_[static_cast<size_t>(p->index)] = initiators(p->step);
}

// std::sort needs a strict weak ordering, and its behaviour is undefined without one, so a new
// comparison should be tried with analyze().
void StepSorterImpl::sort() {
    std::sort(positions_.begin(), positions_.end(),
              [this](StepPosition* a, StepPosition* b) { return (*this)(a, b); });
}

string StepSorterImpl::sorterName() {
    return string("StepSorterImpl req_inits=") + string(std::to_string(required_).c_str());
}

string StepSorterImpl::getWeightString(StepPosition* p) {
    return string(std::to_string(weight(p)).c_str());
}

// A debugging aid that prints the weights and then reports broken transitivity; it changes no
// order.
void StepSorterImpl::analyze() {
    for (StepPosition* p : positions_)
        dprintfx(1, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                 p->step ? p->step->id().c_str() : "", p->index, getWeightString(p).c_str(),
                 p->step ? p->step->preemptCount() : 0,
                 p->step ? static_cast<int>(p->step->preemptionStartTime()) : 0);
    // Tries every triple, so the cost grows with the cube of the count: 100 positions mean 1000000
    // triples.
    for (StepPosition* a : positions_)
        for (StepPosition* b : positions_)
            for (StepPosition* c : positions_)
                if ((*this)(a, b) && (*this)(b, c) && !(*this)(a, c))
                    dprintfx(1, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", a->index, b->index,
                             c->index, a->index, c->index);
}

// ---- the threshold family ----

string Global_initiators_Sorter::sorterName() {
    return string("Global_initiators_Sorter req_inits=") + string(std::to_string(required_).c_str());
}

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // The order depends only on the weight table and the required number, so a derived class
    // changes its meaning by filling the table differently.
    return threshold_before(weight(a), weight(b), required_, a->step, b->step);
}

// Passes false so that initiators are not counted, then fills the table with machine counts; the
// required number is then compared with machines. The counts are added node by node, so a machine
// listed under two nodes counts twice.
NumberNodes_Sorter::NumberNodes_Sorter(cmStep* preemptor, const Positions& positions, int required)
    : Global_initiators_Sorter(preemptor, positions, required, false) {
    for (StepPosition* p : positions_) {
        int machines = 0;
        if (p->step)
            for_each_node(p->step, [&machines](Node* node) { machines += node->machines().count(); });
        weights_[static_cast<size_t>(p->index)] = machines;
    }
}

string NumberNodes_Sorter::sorterName() {
    return string("NumberNodes_Sorter req_nodes=") + string(std::to_string(required_).c_str());
}

string UserRec_tasksRunning_Sorter::sorterName() {
    return string("UserRec_tasksRunning_Sorter req_inits=") + string(std::to_string(required_).c_str());
}

bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // Steps of the preemptor's own user go first whatever their weight, and the threshold order
    // applies only within each half. With 8 required, an own step of weight 1 precedes another
    // user's step of weight 8. A position without a step counts as not matching.
    const bool ma = a->step && a->step->userRec() == preemptor_->userRec();
    const bool mb = b->step && b->step->userRec() == preemptor_->userRec();
    if (ma != mb) return ma;
    return Global_initiators_Sorter::operator()(a, b);
}

string GroupRec_tasksRunning_Sorter::sorterName() {
    return string("GroupRec_tasksRunning_Sorter req_inits=") + string(std::to_string(required_).c_str());
}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // Same scheme as for the user, with the group record deciding the first split.
    const bool ma = a->step && a->step->groupRec() == preemptor_->groupRec();
    const bool mb = b->step && b->step->groupRec() == preemptor_->groupRec();
    if (ma != mb) return ma;
    return Global_initiators_Sorter::operator()(a, b);
}

// ---- the partition family ----

void Global_partition_Sorter::sort() {
    // The yes or no answers are taken here and not in the constructor, because a base constructor
    // cannot reach a derived class's predicate. They must be in the table before the base sort
    // runs.
    for (StepPosition* p : positions_) weights_[static_cast<size_t>(p->index)] = (*this)(p) ? 1 : 0;
    StepSorterImpl::sort();
}

string Global_partition_Sorter::sorterName() {
    return string("Global_partition_Sorter req=") + string(std::to_string(required_).c_str());
}

// Asks the predicate again instead of reading the table, so the text is right even before sort()
// has filled it.
string Global_partition_Sorter::getWeightString(StepPosition* p) {
    return string((*this)(p) ? "1" : "0");
}

string ALL_ENOUGH_Sorter::sorterName() {
    return string("ALL_ENOUGH_Sorter req=") + string(std::to_string(required_).c_str());
}

// True only if a rule applies and its type is ALL. The type starts as ENOUGH, so a lookup that
// leaves it alone counts as no.
bool ALL_ENOUGH_Sorter::operator()(StepPosition* p) {
    int type = PreemptClassRec::kEnough;
    return p->step && preemptor_->getPreemptRuleForStep(p->step, type) == 1 && type == PreemptClassRec::kAll;
}

string UserRec_stepsRunning_Sorter::sorterName() {
    return string("UserRec_stepsRunning_Sorter req=") + string(std::to_string(required_).c_str());
}

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) {
    return p->step && p->step->userRec() == preemptor_->userRec();
}

string GroupRec_stepsRunning_Sorter::sorterName() {
    return string("GroupRec_stepsRunning_Sorter req=") + string(std::to_string(required_).c_str());
}

bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) {
    return p->step && p->step->groupRec() == preemptor_->groupRec();
}

string Machine_stepsScheduled_Sorter::sorterName() {
    return string("Machine_stepsScheduled_Sorter req=") + string(std::to_string(required_).c_str());
}

// The machines are compared directly, so two steps that both have no schedd machine match as well.
bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p) {
    return p->step && p->step->scheddMachine() == preemptor_->scheddMachine();
}

// ---- floating consumables ----

uint64_t OxResource_floating_Sorter::perTaskAmount(cmStep* s, const char* name) {
    // The first task that requests the resource decides for the whole step, and later tasks are
    // not looked at. A negative amount becomes 0, since the cast to unsigned would make it huge. A
    // step that requests none also gives 0.
    if (!s) return 0;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = s->nodes().list().next(nc); node; node = s->nodes().list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks().list().next(tc); t; t = node->tasks().list().next(tc))
            if (OxResourceReq* r = t->getResourceReq(name, 0))
                return r->amount() > 0 ? static_cast<uint64_t>(r->amount()) : 0;
    }
    return 0;
}

// The base gets a required number of 0 and fills its table with initiator counts, which are then
// multiplied by the amount per task in 64 bits: 4 initiators at 500 each weigh 2000. The name is
// kept as a pointer, so the caller's text must outlive the sorter.
OxResource_floating_Sorter::OxResource_floating_Sorter(cmStep* preemptor, const Positions& positions,
                                                       const char* name, uint64_t required)
    : StepSorterImpl(preemptor, positions, 0, true),
      name_(name),
      required64_(required),
      weights64_(positions.size(), 0) {
    for (StepPosition* p : positions_)
        weights64_[static_cast<size_t>(p->index)] =
            static_cast<uint64_t>(weight(p)) * perTaskAmount(p->step, name_);
}

string OxResource_floating_Sorter::sorterName() {
    return string("OxResource_floating_Sorter name=") + string(name_ ? name_ : "") + string(" req=") +
           string(std::to_string(required64_).c_str());
}

bool OxResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // Uses the 64-bit table and requirement; the base's own table holds only initiator counts
    // here.
    return threshold_before(weights64_[static_cast<size_t>(a->index)],
                            weights64_[static_cast<size_t>(b->index)], required64_, a->step, b->step);
}

// Replaces the base version so that analyze() shows the weights this order really compares.
string OxResource_floating_Sorter::getWeightString(StepPosition* p) {
    return string(std::to_string(weights64_[static_cast<size_t>(p->index)]).c_str());
}
