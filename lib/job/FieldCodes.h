// Field codes (OX_Specification) of every routable record, one range per class.
#pragma once

// A record's full form is a run of (code, value) pairs closed by kSpecEndOfContext. Codes are
// stable wire numbers shared with every peer: never renumber one, only add. Each class owns a
// range; a subclass takes codes of its own range after its base's fields.
//
//   2001-2003    attributed lists
//   4001         end of a context
//   5001-5004    context lists
//   6000-6999    credential
//   17000-17999  cluster
//   22000-22999  job
//   23000-23999  node and task
//   25000-25999  machine
//   40000-40999  step
//   42000-42999  step variables
//   76000-76999  cluster record
//   100000-199999 other records
//   990000-999999 test records (never sent by a daemon)
enum OX_Specification : int {
    kSpecNone = 0,

    kSpecAttributedListElements = 2001,
    kSpecAttributedListAttributes = 2002,
    kSpecAttributedListMode = 2003,

    kSpecEndOfContext = 4001,

    kSpecContextListElements = 5001,
    kSpecContextListDecodeMode = 5002,
    kSpecContextListDeleteElems = 5003,
    kSpecContextListLocateByKey = 5004,

    kSpecCredentialOwner = 6001,

    kSpecClusterMachprio = 17024,
    kSpecClusterSchedulerType = 17038,
    kSpecClusterSysprio = 17042,
    kSpecClusterPreemptionMode = 17080,

    kSpecMachineArch = 25005,
    kSpecMachineReservationList = 25154,

    kSpecStepDispatchTime = 40003,
    kSpecStepVictimWaitList = 40078,
    kSpecStepQueuePositionFirst = 40114,
    kSpecStepQueuePositionSecond = 40115,
    kSpecStepClusterList = 40120,

    kSpecClusterRecordChangeMask = 76010,

    kSpecTableName = 108001,

    kSpecTestFirst = 990000,
    kSpecTestLast = 999999,
};

// First code of each class's range, for tables that number their fields from it.
inline constexpr int kSpecRangeCredential = 6000;
inline constexpr int kSpecRangeCluster = 17000;
inline constexpr int kSpecRangeJob = 22000;
inline constexpr int kSpecRangeNodeTask = 23000;
inline constexpr int kSpecRangeMachine = 25000;
inline constexpr int kSpecRangeStep = 40000;
inline constexpr int kSpecRangeStepVars = 42000;
inline constexpr int kSpecRangeClusterRecord = 76000;
inline constexpr int kSpecRangeOther = 100000;

// Name of a code: the field name its table gave it, the list codes' own names, else "UNKNOWN".
const char* specification_name(OX_Specification spec);
