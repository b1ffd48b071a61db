// Steps filed into a daemon's queues the way arrival files them (records, counts, the queues of their
// state), and taken out again at the end of a test.
#pragma once

#include <string>
#include <vector>

#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/Clock.h"

class StepFiler {
public:
    explicit StepFiler(cm& daemon) : daemon_(daemon) {}
    ~StepFiler() { retireAll(); }
    StepFiler(const StepFiler&) = delete;
    StepFiler& operator=(const StepFiler&) = delete;

    // A step of the schedd with its user, group and class records, not yet filed; the filer keeps a
    // reference on it.
    cmStep* make(const char* id, cmMachine* schedd, const char* user = "alice", const char* group = "staff",
                 const char* cls = "small") {
        auto* s = new cmStep(id);
        s->get_ref("StepFiler");
        s->setScheddMachine(schedd);
        s->bindRecords(user, group, cls);
        s->userRec()->total_steps++;
        s->groupRec()->total_steps++;
        s->setArrivalSeq(++cmStep::GlobalStepCnt);
        s->setMark(cmStep::kMarkActive, true);  // active in its job, as set-up on arrival makes it
        const int now = static_cast<int>(Clock::get().now());
        s->setJobQueueDate(now);
        s->setQueueTime(now);
        steps_.push_back(s);
        return s;
    }
    // Gives the step one node of machines machines with a task of tasks instances on each.
    static void addNode(cmStep* s, int machines = 1, int tasks = 1) {
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = machines;
        auto* task = new Task;
        task->instances_ = tasks;
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
    }
    // Files the step as arrival does (add_step_queue), under "Update Queues".
    cmStep* file(cmStep* s) {
        daemon_.queues().global_steppath.enqueue(s, s);
        ConfigReadLock config;
        filed_.push_back(s);
        daemon_.lockQueues("StepFiler");
        cm::add_step_queue(s);
        daemon_.unlockQueues("StepFiler");
        return s;
    }
    // A filed step: idle (queued), held or deferred by how it is made.
    cmStep* fileIdle(const char* id, cmMachine* schedd) { return file(make(id, schedd)); }
    cmStep* fileHeld(const char* id, cmMachine* schedd) {
        cmStep* s = make(id, schedd);
        s->setStepFlag(Step::kFlagUserHold, true);
        return file(s);
    }
    cmStep* fileDeferred(const char* id, cmMachine* schedd) {
        cmStep* s = make(id, schedd);
        s->stepVars()->start_date_ = Clock::get().now() + 3600;
        return file(s);
    }

    // A filed idle step moved on to state (pending, starting, running) on the machine: its node uses the
    // machine and the machine is on its list.
    cmStep* fileOn(const char* id, cmMachine* schedd, cmMachine* machine, int state) {
        cmStep* s = fileIdle(id, schedd);
        daemon_.lockQueues("StepFiler");
        s->lock().p();
        cm::dequeue_step(s);
        auto* node = new Node;
        node->machines().insert_last(machine);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        Step::machine_cursor_t mc = nullptr;
        s->machines().insert_last(machine, mc);
        s->state(state);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_.unlockQueues("StepFiler");
        return s;
    }

    // Ends every step still filed (TERMINATED through the queues) and takes it off its schedd's tree.
    void retireAll() {
        ConfigReadLock config;
        daemon_.lockQueues("StepFiler");
        for (cmStep* s : filed_) {
            s->lock().p();
            if (s->state() != Step::TERMINATED) {
                cm::dequeue_step(s);
                s->state(Step::TERMINATED);
                cm::enqueue_step(s);
            }
            s->lock().v();
        }
        daemon_.unlockQueues("StepFiler");
        for (cmStep* s : steps_) {
            // An ended step stays in the wall-clock queues until its limit passes; a queue that goes keeps
            // its references.
            daemon_.queues().WallClockHardQueue.dequeue(s);
            daemon_.queues().WallClockSoftQueue.dequeue(s);
            if (cmMachine* m = s->scheddMachine()) m->scheddSteps.dequeue(s);
            daemon_.queues().global_steppath.dequeue(s);
            s->rel_ref("StepFiler");
        }
        steps_.clear();
        filed_.clear();
    }

private:
    cm& daemon_;
    std::vector<cmStep*> steps_;
    std::vector<cmStep*> filed_;  // those of steps_ that were filed
};
