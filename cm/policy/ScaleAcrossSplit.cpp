// The split of a scale-across step record: the view of the step the split reads, and its reasons filed as
// the step's scheduling reasons.
#include <algorithm>

#include "cm/policy/SchedulingReasons.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/StepSplit.h"
#include "job/Node.h"
#include "job/StepVars.h"

bool MetaScheduler::schedule_step(cmStep* step, Offers& offers, Offers& result) {
    if (!step) return false;
    SplitStep view;
    for (Node* n : step_nodes(step)) view.nodes.push_back({n->initiatorCount(0), n->min_instances_, n->max_instances_});
    view.host_count = static_cast<int>(step->host_list.size());
    // A geometry given but not yet laid out counts as one too: the split cannot serve either.
    view.geometry_count = std::max<int>(step->taskGeometryOrder().size(), step->task_geometry_.empty() ? 0 : 1);
    view.blocking = step->stepVars() ? step->stepVars()->blocking_ : 0;
    return schedule_step(view, offers, result, [](const string& text) { SchedulingReasons::addReason(text); });
}
