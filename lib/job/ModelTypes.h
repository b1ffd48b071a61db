// Context sub-types of the job model, in one place so that no two records claim the same number.
#pragma once

// The sub-type is the XDR int that follows element type 17. 6, 30 and 50 are the platform's
// historical numbers; the others are the job model's block of "the rest".
enum JobModelType : int {
    kTypeMachine = 6,
    kTypeJob = 30,
    kTypeStep = 50,
    kTypeStepList = 200,
    kTypeStepVars = 201,
    kTypeTaskVars = 202,
    kTypeNode = 203,
    kTypeTask = 204,
    kTypeResourceReq = 205,
    kTypeNodeMachineUsage = 206,
    kTypeCredential = 207,
    kTypeStatus = 208,
    kTypeRusage = 209,
    kTypeLimit = 210,
    kTypeProcessLimit = 211,
    kTypeResourceReqList = 212,
};
