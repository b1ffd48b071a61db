// The small external scheduler: reading, first-fit choice and the Start requests.
#include "extsched/ExtSched.h"

#include <algorithm>
#include <set>

#include "client/OxQuery.h"
#include "client/OxStart.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/OxMachine.h"
#include "machine/OxRunpolicy.h"

namespace extsched {

// Walks each job's steps with a cursor and keeps those in state IDLE. Nothing is sorted, so the
// order of the answer becomes the order in which first_fit serves the steps.
std::vector<IdleStep> idle_steps(const std::vector<Job*>& jobs) {
    std::vector<IdleStep> out;
    for (Job* job : jobs) {
        JobStep::step_cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
            if (s->state() != Step::IDLE) continue;
            IdleStep idle;
            idle.id = s->id().c_str();
            idle.cls = s->stepVars()->class_name_.c_str();
            ContextList<Node>::cursor_t nc = nullptr;
            // The task count is raised to at least 1: with 0, first_fit would place the node on a
            // machine without taking a starter or naming the machine.
            for (Node* n = s->nodes().list().next(nc); n; n = s->nodes().list().next(nc))
                idle.nodes.push_back({n->min_instances_, n->max_instances_, std::max(1, n->initiatorCount(0))});
            // A step without nodes gets the default need of one instance with one task. With an
            // empty list first_fit would accept it and choose no machine.
            if (idle.nodes.empty()) idle.nodes.push_back({});
            out.push_back(std::move(idle));
        }
    }
    return out;
}

// A machine without a run policy is left out, so it can never be chosen.
std::vector<FreeMachine> free_machines(const std::vector<OxMachine*>& machines) {
    std::vector<FreeMachine> out;
    for (OxMachine* m : machines) {
        OxRunpolicy* policy = m->runpolicy();
        if (!policy) continue;
        FreeMachine f;
        f.name = m->name().c_str();
        int classTotal = 0;
        ContextList<OxRunclass>::cursor_t cur = nullptr;
        for (OxRunclass* rc = policy->runclasses().list().next(cur); rc; rc = policy->runclasses().list().next(cur)) {
            // Clamped so that an overfull class, say 3 in use of 2, counts as 0 and does not
            // reduce the sum over the other classes.
            const int free = std::max(0, rc->maxStarters() - rc->startersInUse());
            f.classFree[rc->name().c_str()] = free;
            classTotal += free;
        }
        const int max = policy->maxStarters();
        // A negative limit means the classes alone decide: 2 and 3 free give 5. A limit of 4 with
        // 1 running task gives 3, whatever the classes add up to.
        f.freeStarters = max < 0 ? classTotal : std::max(0, max - m->get_running_tasks());
        out.push_back(std::move(f));
    }
    return out;
}

// Greedy and without reordering. freeTotal stays equal to the sum of all freeStarters, so every
// take and every undo must change both.
std::vector<Choice> first_fit(const std::vector<IdleStep>& steps, std::vector<FreeMachine>& machines) {
    std::vector<Choice> out;
    int freeTotal = 0;
    for (const FreeMachine& m : machines) freeTotal += m.freeStarters;
    for (const IdleStep& step : steps) {
        if (freeTotal <= 0) break;  // nothing more fits anywhere
        // What the step takes, undone when one of its nodes does not fit.
        std::vector<std::pair<FreeMachine*, int>> taken;
        Choice choice{step.id, {}};
        bool fits = true;
        for (const NodeNeed& node : step.nodes) {
            // Starts empty for each node, so two nodes of one step may share a machine while its
            // counts last.
            std::set<const FreeMachine*> used;
            const int t = node.tasksPerInstance;
            int placed = 0;
            for (FreeMachine& m : machines) {
                if (placed == node.maxInstances) break;
                if (used.count(&m) || m.freeStarters < t) continue;
                auto c = m.classFree.find(step.cls);
                if (c == m.classFree.end() || c->second < t) continue;
                m.freeStarters -= t;
                c->second -= t;
                freeTotal -= t;
                taken.emplace_back(&m, t);
                used.insert(&m);
                for (int k = 0; k < t; ++k) choice.machines.push_back(m.name);
                ++placed;
            }
            // With min 2 and max 3, two machines with room are enough; with only one, the whole
            // step fails, including nodes already placed.
            if (placed < node.minInstances) {
                fits = false;
                break;
            }
        }
        if (!fits) {
            // Gives back what the earlier nodes took as well, so that the next step sees the
            // counts as they were before this one.
            for (auto& [m, t] : taken) {
                m->freeStarters += t;
                m->classFree[step.cls] += t;
                freeTotal += t;
            }
            continue;
        }
        out.push_back(std::move(choice));
    }
    return out;
}

namespace {

template <class Query, class Object>
std::vector<Object*> read_all(Query& q, int* status) {
    std::vector<Object*> out;
    int count = 0;
    for (Object* o = q.getObjs(2, nullptr, &count, status); o; o = q.nextObj()) out.push_back(o);
    return out;
}

}  // namespace

int run_pass(std::string* out) {
    OxQueryJobs jobsQuery;
    jobsQuery.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
    int status = 0;
    std::vector<Job*> jobs = read_all<OxQueryJobs, Job>(jobsQuery, &status);
    // An answer without objects is not a failure: it leaves the list empty and the pass goes on.
    if (status != 0 && status != OX_QUERY_NO_OBJECTS) return -1;
    std::vector<IdleStep> steps = idle_steps(jobs);
    if (steps.empty()) return 0;
    OxQueryMachines machinesQuery;
    machinesQuery.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0);
    std::vector<OxMachine*> found = read_all<OxQueryMachines, OxMachine>(machinesQuery, &status);
    if (status != 0 && status != OX_QUERY_NO_OBJECTS) return -1;
    std::vector<FreeMachine> machines = free_machines(found);
    int started = 0;
    // All choices are made from one reading before the first Start goes out. A Start that fails
    // does not free its machines for another step in this pass.
    for (const Choice& c : first_fit(steps, machines)) {
        StartParms parms;
        parms.step_id_ = c.stepId.c_str();
        for (const std::string& m : c.machines) parms.machines_.insert(string(m.c_str()));
        string why;
        const int rc = ox_start_step(parms, &why);
        if (rc == 0) ++started;
        if (out) {
            *out += "extsched: Start " + c.stepId + " on";
            for (const std::string& m : c.machines) *out += " " + m;
            *out += ": " + std::to_string(rc);
            if (rc == OX_START_NOT_SENT) *out += std::string(" (") + why.c_str() + ")";
            *out += "\n";
        }
    }
    return started;
}

}  // namespace extsched
