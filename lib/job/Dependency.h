// The DEPENDENCY expression of a step: what the job's steps stand for in it, its check at submission and its
// evaluation.
#pragma once

#include "util/String.h"

class Job;
class Step;

// The return code a step that has ended stands for in the dependency of a later step of its job: CC_NOTRUN
// for a step that was not run, CC_REMOVED for one removed or canceled (or being removed), and for a completed
// step its exit status, or the whole wait status when a signal ended it. False while the step has not ended:
// its name is UNDEFINED then.
bool dependency_return_code(const Step& step, int& code);

// The statement of a dependency text: "DEPENDENCY = (text)".
string dependency_statement(const string& text);

// Checks the dependency text of step, a step of job: it must parse, and each name in it must be a step of the
// job that comes before this one, or CC_NOTRUN or CC_REMOVED. The number of distinct steps it names, or -1
// with *error saying why.
int check_dependency(Job& job, const Step& step, string* error);

// Evaluates the dependency of step against its job (each named step stands for its return code once it has
// ended) and the step itself. Answers 1 with result set to its truth, or 0 when it cannot be decided yet (a
// step it names has not ended) or cannot be evaluated at all; result is then left alone. A step without a
// dependency text is true.
int evaluate_dependency(Step& step, int& result);
