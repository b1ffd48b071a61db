// The machine record's fit checks: whether a step's requirements and a requested machine type hold here.
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "job/Expr.h"
#include "job/Job.h"
#include "job/Node.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

// Answers of the requirement checks.
constexpr int kRequirementsMet = 0;
constexpr int kRequirementsNotMet = -9;
constexpr int kRequirementsNotEvaluable = -8;

// Evaluates a REQUIREMENTS statement as a boolean, TRUE unless it says otherwise.
int evaluate_requirements(const string& statement, const ExprContextList& contexts) {
    dprintfx(D_NEGOTIATE, "requirement str %s \n", statement.c_str());
    EXPR* expr = scan(statement.c_str());
    int result = 1;
    int rc = evaluate_bool(expr, result, contexts);
    free_expr(expr);
    if (rc < 0) return kRequirementsNotEvaluable;
    return result ? kRequirementsMet : kRequirementsNotMet;
}

}  // namespace

int cmMachine::checkStepRequirements(cmStep* step) {
    if (!step) return kRequirementsMet;
    UiLink<Node>* cur = nullptr;
    Node* first = step->nodes().list().next(cur);
    if (!first || first->requirements_.empty()) return kRequirementsMet;
    return evaluate_requirements(string::format("REQUIREMENTS = (%s)", first->requirements_.c_str()),
                                 ExprContextList{this, step, step->job()});
}

int cmMachine::checkMachineTypeRequirements(const string& feature) {
    if (feature.empty()) return kRequirementsMet;
    // The feature is a name from outside: quoted, it stays inside its literal.
    string statement("REQUIREMENTS = ((Feature == ");
    statement += quote_expr_string(feature.c_str());
    statement += "))";
    return evaluate_requirements(statement, ExprContextList{this});
}
