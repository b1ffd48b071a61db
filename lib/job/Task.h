// Task: one task of a node (how many instances run on each machine instance, what they run, what each needs).
#pragma once

#include "job/Context.h"
#include "job/ModelTypes.h"
#include "job/ResourceReqList.h"
#include "job/TaskVars.h"

class Task : public Context {
    OX_FIELDS(Task)

    Task();
    OX_Type sub_type() const override { return OX_Type(kTypeTask); }

    TaskVars* taskVars() const { return task_vars_.get(); }
    ResourceReqList& resourceReqs() { return resources_; }

    // The first requirement whose name equals name without regard to case, after set_mpl_id(mplId) on
    // it; null when none matches.
    OxResourceReq* getResourceReq(const char* name, int mplId);

    int number_ = 0;  // the task's index within its node; the key in the node's list
    string name_;
    int master_ = 0;     // 1 for the master task of a parallel step
    int instances_ = 1;  // task instances per machine instance of the node
    ContextRef<TaskVars> task_vars_;
    ResourceReqList resources_;
};
