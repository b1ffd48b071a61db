// The backfill policy's START_CLASS tests.
#include <climits>

#include "cm/ClassRec.h"
#include "cm/Hard.h"
#include "cm/SchedulingReasons.h"
#include "cm/StepMachines.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "config/OxConfig.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

// Decides whether a step may start on a machine under two sets of START_CLASS limits: those of the
// step's own class, then the cluster's rule for every class. Each limit is compared with the
// machine's virtual running counts, raised by the gathered requirement when asked. The first limit
// that is reached records a reason and gives -1; 0 means that no limit refused. The form without a
// machine repeats this over the step's machines.
constexpr uint64_t kReasonFlag = D_NEGOTIATE;
constexpr const char* kAllClasses = "avuzoduzes";

// The cluster's rule for every class, read again only when its text changes.
const StartClassRec* cluster_start_class() {
    // The parsed rule outlives the call and callers get a pointer to it, so that pointer shows
    // other terms once a later call finds changed text.
    static string text;
    static StartClassRec rule;
    static bool have = false;
    OxCluster* cluster = OxConfig::this_cluster();
    const string* now = cluster ? cluster->start_class(string(kAllClasses)) : nullptr;
    if (!now) {
        // Dropping the mark forces a new parse when a rule appears again, even one with the same
        // text.
        have = false;
        return nullptr;
    }
    if (!have || text != *now) {
        rule = StartClassRec{};
        parse_start_class(*now, rule);
        text = *now;
        have = true;
    }
    return &rule;
}

int refuse(const string& text) {
    SchedulingReasons::addReason(text);
    dprintfx(kReasonFlag, "%s", text.c_str());
    return -1;
}

}  // namespace

int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool withRequirements) {
    const string& stepClass = step->stepVars()->class_name_;
    const char* id = step->id().c_str();
    const char* name = machine->name().c_str();
    ClassRec* cls = step->classRec();
    if (const StartClassRec* rule = cls ? cls->startClass() : nullptr) {
        for (size_t i = 0; i < rule->termNames.size(); ++i) {
            const string& term = rule->termNames[i];
            // A term without an entry in termLimits gets INT_MAX, in practice no limit.
            const int limit = i < rule->termLimits.size() ? rule->termLimits[i] : INT_MAX;
            if (term != kAllClasses) {
                RunClassRec* rc = machine->runClasses.find(term.c_str());
                if (!rc) continue;
                const int count = rc->count.getVirtual();
                const int req = withRequirements ? rc->count.getAmountRequirement() : 0;
                // Reaching the limit already refuses: with a limit of 2, one running task passes
                // when requirements are left out, two do not.
                if (limit <= count + req)
                    return refuse(string::format(
                        "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for class "
                        "%s. Class %s tasks running = %d, req = %d.\n",
                        id, name, stepClass.c_str(), limit, term.c_str(), term.c_str(), count, req));
                continue;
            }
            int running = machine->tasks_running.getVirtual();
            const int req = withRequirements ? machine->tasks_running.getAmountRequirement() : 0;
            // Tasks of excluded classes leave the total: 10 running with 3 in an excluded class
            // count as 7. The requirement is not reduced.
            for (const string& excluded : rule->excludedFromAll)
                if (RunClassRec* rc = machine->runClasses.find(excluded.c_str())) running -= rc->count.getVirtual();
            if (limit <= running + req)
                return refuse(string::format(
                    "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                    "\"avuzoduzes\". Total tasks running = %d, req = %d.\n",
                    id, name, stepClass.c_str(), limit, running, req));
        }
    }
    if (const StartClassRec* all = cluster_start_class()) {
        for (size_t i = 0; i < all->termNames.size(); ++i) {
            const string& term = all->termNames[i];
            // The cluster's rule limits the other classes, so the step's own class is passed over.
            if (term == stepClass || term == kAllClasses) continue;
            RunClassRec* rc = machine->runClasses.find(term.c_str());
            if (!rc) continue;
            const int limit = i < all->termLimits.size() ? all->termLimits[i] : INT_MAX;
            const int count = rc->count.getVirtual();
            const int req = withRequirements ? rc->count.getAmountRequirement() : 0;
            if (count + req >= limit)
                return refuse(string::format(
                    "Step %s cannot run on machine %s because of the START_CLASS[\"avuzoduzes\"] constraint of %d for "
                    "class %s. Class %s tasks running = %d, req = %d.\n",
                    id, name, limit, term.c_str(), term.c_str(), count, req));
        }
    }
    return 0;
}

int Hard::checkStartClass(cmStep* step, bool withRequirements) {
    int result = 0;
    bool refused = false;
    for_each_node_machine(step, [&](Node*, cmMachine* m, NodeMachineUsage*) {
        // The walk goes on after a refusal; the flag keeps later machines from adding reasons or
        // overwriting the result.
        if (refused) return;
        result = checkStartClass(step, m, withRequirements);
        if (result < 0) refused = true;
    });
    return result;
}
