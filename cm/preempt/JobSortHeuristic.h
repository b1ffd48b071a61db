// The victim-ordering heuristic: one sorter per limit of the preemptor that binds, and two that always
// apply, merged one random draw at a time into the order the preemption search tries candidates in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "cm/preempt/StepSorter.h"

class ResourceUpdatingContainer;
class cmStep;

class JobSortHeuristic {
  public:
    // A draw in [0, n): which sorter places the next candidate.
    using Draw = std::function<unsigned(unsigned n)>;

    // With fewer than 2 candidates (or none given) nothing is made and sort() changes nothing.
    JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* candidates);
    JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* candidates, Draw draw);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    // Sorts every sorter and rewrites the candidates in the merged order.
    void sort();

    const std::vector<std::unique_ptr<StepSorter>>& sorters() const { return sorters_; }

  private:
    void makeSorters_();

    cmStep* preemptor_;
    std::vector<ResourceUpdatingContainer*>* candidates_;
    std::vector<std::unique_ptr<StepPosition>> positions_;
    std::vector<StepPosition*> raw_;
    std::vector<std::unique_ptr<StepSorter>> sorters_;
    Draw draw_;
};
