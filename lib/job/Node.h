// Node: one node request of a step (instance counts, requirements, tasks, resources, assigned machines).
#pragma once

#include "job/AttributedList.h"
#include "job/Context.h"
#include "job/ContextList.h"
#include "job/ModelTypes.h"
#include "job/NodeMachineUsage.h"
#include "job/ResourceReqList.h"
#include "job/Task.h"

class Step;

class Node : public Context {
    OX_FIELDS(Node)

    Node() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeNode); }

    // Task instances one machine instance of the node runs: the instances of its tasks, the master
    // task's only when withMaster is not 0.
    int initiatorCount(int withMaster) const;
    // initiatorCount(0) times the usage's count of machine instances.
    int initiatorCount(NodeMachineUsage& usage) const;

    // One more machine instance of the node on the machine: its usage count rises, or the machine joins
    // the list with a count of 1. machine is an OxMachine (a Context here, where machines are not known).
    void addMachine(Context* machine);
    // Drops the machines the node no longer places an instance on (a usage count of 0 or none).
    void compactMachines();

    ContextList<Task>& tasks() { return tasks_; }
    ResourceReqList& resourceReqs() { return resources_; }
    AttributedList<OxMachine, NodeMachineUsage>& machines() { return machines_; }

    // The step whose node list holds the node (not a reference); the scheduler sets it before it tests
    // the node's fit. Not routed.
    Step* step() const { return step_; }
    Step* step_ = nullptr;
    int number_ = 0;  // the node's index within its step; the key in the step's list
    string name_;
    int min_instances_ = 1;
    int max_instances_ = 1;
    string requirements_;
    string preferences_;
    ContextList<Task> tasks_{1, 0};
    ResourceReqList resources_;
    AttributedList<OxMachine, NodeMachineUsage> machines_;
};
