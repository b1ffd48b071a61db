// The job dump of oxsubmit -P: every record of the submitted job, written straight to standard output.
#pragma once

#include <ostream>

class Credential;
class Job;
class Node;
class Step;
class StepList;
class StepVars;
class Task;
class TaskVars;

// Each prints its record framed by its header line and answers 0. print_job prints the whole job.
int print_job(Job* job, std::ostream& out);
int print_credential(Credential* c, std::ostream& out);
int print_environment(Job* job, std::ostream& out);
int print_steplist(StepList* list, std::ostream& out);
int print_step(Step* step, std::ostream& out);
int print_adapter_requirements(Step* step, std::ostream& out);
// hold: the step's hold code (0 none, 1 user, 2 system, 3 both), which the step's flags carry.
int print_stepvars(StepVars* v, int hold, std::ostream& out);
int print_node(Node* node, std::ostream& out);
int print_task(Task* task, std::ostream& out);
int print_taskvars(TaskVars* tv, std::ostream& out);
