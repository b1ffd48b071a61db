// A small external scheduler over the client library: it reads the idle steps and the machines from the
// central manager, chooses machines first-fit and sends Start for each step that fits.
#pragma once

#include <map>
#include <string>
#include <vector>

class Job;
class OxMachine;

namespace extsched {

// What a step needs: its class and, per node, how many machine instances (at least min, at most max) of how
// many tasks each.
struct NodeNeed {
    int minInstances = 1;
    int maxInstances = 1;
    int tasksPerInstance = 1;
};
struct IdleStep {
    std::string id;
    std::string cls;
    std::vector<NodeNeed> nodes;
};
// What a machine can still take: free starters, and free starters per class it runs.
struct FreeMachine {
    std::string name;
    int freeStarters = 0;
    std::map<std::string, int> classFree;
};
// One Start request: the step and its machines, one entry per task.
struct Choice {
    std::string stepId;
    std::vector<std::string> machines;
};

// The idle steps of a job query's answer, in answer order.
std::vector<IdleStep> idle_steps(const std::vector<Job*>& jobs);
// What each machine of a machine query's answer can take.
std::vector<FreeMachine> free_machines(const std::vector<OxMachine*>& machines);
// First fit: each step in turn takes, for each node instance, the first machine (another than the node's
// instances took) with free starters for the instance's tasks in its class; a step takes its nodes'
// maximum of instances where they fit, at least the minimum, or nothing. The machines' free counts drop by
// what the choices take.
std::vector<Choice> first_fit(const std::vector<IdleStep>& steps, std::vector<FreeMachine>& machines);

// One pass: reads steps and machines, chooses and sends. Answers the number of steps started; each
// outcome is written to out (one line per Start sent). -1 when the central manager cannot be read.
int run_pass(std::string* out);

}  // namespace extsched
