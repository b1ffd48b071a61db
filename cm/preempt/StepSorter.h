// The victim sorters: each puts every preemption candidate in one order that favours one concern of the
// preemptor (a user, group or schedd limit, a task limit, a floating consumable, the ALL rule, the node
// count). Each weighs every candidate once, then compares weights against its required amount; equal
// weights fall back to the common tie-break.
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

class ResourceUpdatingContainer;
class cmStep;

// One candidate as the sorters see it (owned by the heuristic).
struct StepPosition {
    // Fills step and kind from the event: 1 running step, 2 starting step, 3 top dog; a list takes its
    // first member's. An event of another type has no step (logged).
    StepPosition(ResourceUpdatingContainer* event, int index);

    ResourceUpdatingContainer* container;
    cmStep* step = nullptr;
    int kind = 0;
    // The candidate's place in the caller's vector; the sorters' weight tables are indexed by it.
    int index;
    bool taken = false;
};

// True when a is to come before b among candidates of equal weight: fewer preemptions, then the earlier
// latest preemption, then the lower step id. A step is not before itself; a position without a step comes
// after every one with a step.
bool greater_than_heuristic_2(cmStep* a, cmStep* b);

class StepSorter {
  public:
    using Positions = std::vector<StepPosition*>;

    StepSorter(cmStep* preemptor, const Positions& positions)
        : preemptor_(preemptor), positions_(positions) {}
    StepSorter(const StepSorter&) = delete;
    StepSorter& operator=(const StepSorter&) = delete;
    virtual ~StepSorter() = default;

    virtual void sort() = 0;
    virtual int size() { return static_cast<int>(positions_.size()); }
    virtual Positions::iterator begin() { return positions_.begin(); }
    virtual Positions::iterator end() { return positions_.end(); }
    virtual void analyze() {}
    virtual string sorterName() { return string("StepSorter"); }

  protected:
    cmStep* preemptor_;
    Positions positions_;
};

class StepSorterImpl : public StepSorter {
  public:
    // initiators: weigh each candidate by its initiators (its nodes' machine instances times the tasks per
    // instance).
    StepSorterImpl(cmStep* preemptor, const Positions& positions, int required, bool initiators);

    void sort() override;
    // The order check (n^3 comparisons): logs every weight and every broken transitivity.
    void analyze() override;
    string sorterName() override;
    virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
    virtual string getWeightString(StepPosition* p);

    int required() const { return required_; }
    int weight(const StepPosition* p) const { return weights_[static_cast<size_t>(p->index)]; }

    // The candidate's initiators.
    static int initiators(cmStep* s);

  protected:
    int required_;
    std::vector<int> weights_;
};

// The threshold order: first the candidates that alone reach the required amount, smallest first; then
// the others, largest first.
class Global_initiators_Sorter : public StepSorterImpl {
  public:
    using StepSorterImpl::StepSorterImpl;
    string sorterName() override;
    bool operator()(StepPosition* a, StepPosition* b) override;
};

// Weights: the machines assigned to the candidate's nodes.
class NumberNodes_Sorter : public Global_initiators_Sorter {
  public:
    NumberNodes_Sorter(cmStep* preemptor, const Positions& positions, int required);
    string sorterName() override;
};

// The preemptor's user's (group's) candidates before every other, each part in the threshold order.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    UserRec_tasksRunning_Sorter(cmStep* preemptor, const Positions& positions, int required)
        : Global_initiators_Sorter(preemptor, positions, required, true) {}
    string sorterName() override;
    bool operator()(StepPosition* a, StepPosition* b) override;
};

class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    GroupRec_tasksRunning_Sorter(cmStep* preemptor, const Positions& positions, int required)
        : Global_initiators_Sorter(preemptor, positions, required, true) {}
    string sorterName() override;
    bool operator()(StepPosition* a, StepPosition* b) override;
};

// Weights 1 where the predicate holds, else 0, set when sorting.
class Global_partition_Sorter : public Global_initiators_Sorter {
  public:
    Global_partition_Sorter(cmStep* preemptor, const Positions& positions, int required)
        : Global_initiators_Sorter(preemptor, positions, required, false) {}
    void sort() override;
    string sorterName() override;
    string getWeightString(StepPosition* p) override;
    using Global_initiators_Sorter::operator();
    virtual bool operator()(StepPosition* p) = 0;
};

// The preemptor's rule for the candidate is ALL.
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    string sorterName() override;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* p) override;
};

// Weights: the candidate's initiators times its own per-task amount of the resource (0 without one); the
// threshold order on unsigned 64-bit values.
class OxResource_floating_Sorter : public StepSorterImpl {
  public:
    // name is borrowed from the preemptor's requirement.
    OxResource_floating_Sorter(cmStep* preemptor, const Positions& positions, const char* name,
                               uint64_t required);
    string sorterName() override;
    bool operator()(StepPosition* a, StepPosition* b) override;
    string getWeightString(StepPosition* p) override;

    // The step's per-task amount of the resource, from the first of its tasks that asks for it.
    static uint64_t perTaskAmount(cmStep* s, const char* name);

  private:
    const char* name_;
    uint64_t required64_;
    std::vector<uint64_t> weights64_;
};
