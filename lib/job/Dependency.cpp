// The DEPENDENCY expression: the return codes of the job's steps and the evaluation against job and step.
#include "job/Dependency.h"

#include <set>
#include <string>

#include "job/Expr.h"
#include "job/Job.h"
#include "job/Step.h"
#include "util/TextHelpers.h"

namespace {

// Answers each step name of one job: its return code once the step has ended, UNDEFINED before. Any other
// name is left to the job and the step.
class StepResults final : public ExprContext {
public:
    explicit StepResults(Job* job) : job_(job) {}
    Element* fetch(const char* name) override {
        // A null answer means the name is not a step, while a null element means the step is known
        // but has not ended.
        if (!job_) return nullptr;
        JobStep::step_cursor_t cur = nullptr;
        for (Step* s = job_->getFirstJobStep(cur); s; s = job_->getNextJobStep(cur)) {
            if (strcasecmpx(s->name_.c_str(), name) != 0) continue;
            int code = 0;
            return dependency_return_code(*s, code) ? Element::allocate_int(code) : Element::allocate_null();
        }
        return nullptr;
    }

private:
    Job* job_;
};

bool is_constant(const string& name) {
    return strcasecmpx(name.c_str(), "CC_NOTRUN") == 0 || strcasecmpx(name.c_str(), "CC_REMOVED") == 0;
}

}  // namespace

// Leaves code untouched when it answers false, so callers must test the answer first.
bool dependency_return_code(const Step& step, int& code) {
    switch (step.state_) {
        case Step::NOTRUN: code = kCcNotRun; return true;
        case Step::REMOVE_PENDING:
        case Step::REMOVED:
        case Step::CANCELED: code = kCcRemoved; return true;
        case Step::COMPLETED: {
            const int status = step.completion_code_;
            // The low seven bits of a wait status hold the signal. Exit 3 is status 768, giving 3;
            // signal 11 with a core dump is 139, whose low bits are 11, so 139 is kept whole.
            code = (status & 0x7f) != 0 ? status : (status >> 8) & 0xff;
            return true;
        }
        default: return false;
    }
}

string dependency_statement(const string& text) { return "DEPENDENCY = (" + text + ")"; }

// Walks the variables of the parsed expression and looks each one up among the steps before this
// one. Names compare without regard to case, and error may be null.
int check_dependency(Job& job, const Step& step, string* error) {
    string why;
    EXPR* expr = scan(dependency_statement(step.dependency_).c_str(), &why);
    if (!expr) {
        if (error)
            *error = string::format("the dependency \"%s\" is not valid: %s",
                                    excerpt(step.dependency_.view()).c_str(), why.c_str());
        return -1;
    }
    std::set<std::string> named;
    int rc = 0;
    for (const EXPR::Op& op : expr->ops()) {
        if (op.code != EXPR::kVariable) continue;
        const string& name = expr->variable(op.arg);
        if (is_constant(name)) continue;
        bool earlier = false;
        JobStep::step_cursor_t cur = nullptr;
        // The walk stops at the step itself, so naming itself or a later step is refused, and
        // steps cannot wait for each other in a circle.
        for (Step* s = job.getFirstJobStep(cur); s && s != &step; s = job.getNextJobStep(cur)) {
            if (strcasecmpx(s->name_.c_str(), name.c_str()) == 0) {
                earlier = true;
                break;
            }
        }
        if (!earlier) {
            if (error)
                *error =
                    string::format("the dependency \"%s\" names %s, which is not an earlier step of the job",
                                   excerpt(step.dependency_.view()).c_str(), excerpt(name.view()).c_str());
            // Leaves by break, not return, so that the expression is still freed below.
            rc = -1;
            break;
        }
        // Lower case makes the set count a step once: "S1 == 0 || s1 == 4" yields 1.
        std::string lower(name.c_str());
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        named.insert(lower);
    }
    free_expr(expr);
    return rc < 0 ? rc : static_cast<int>(named.size());
}

// Parses the text anew at each call, so the answer follows the current states of the steps.
int evaluate_dependency(Step& step, int& result) {
    if (step.dependency_.empty()) {
        result = 1;
        return 1;
    }
    EXPR* expr = scan(dependency_statement(step.dependency_).c_str());
    if (!expr) return 0;
    Job* job = step.job();
    // Lives on the stack and must outlast evaluate_bool, which is given its address.
    StepResults results(job);
    int truth = 0;
    const int rc = evaluate_bool(expr, truth, ExprContextList{&results, job, &step});
    free_expr(expr);
    // A negative rc covers both an undefined outcome and a failed evaluation; the caller sees 0
    // for either and keeps its old result.
    if (rc < 0) return 0;
    result = truth;
    return 1;
}
