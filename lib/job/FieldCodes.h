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
    // A scale-across step on its MAIN cluster: the cluster names, the number of machines each reported,
    // and those machines with their statuses, cluster after cluster.
    kSpecStepClusterList = 40120,
    kSpecStepClusterHostCounts = 40121,
    kSpecStepClusterMachines = 40122,
    kSpecStepPreemptHistory = 40128,
    kSpecStepPreemptedBy = 40129,
    // The step's Torusline allocation, in the order a step carries it.
    kSpecStepTlSize = 40130,
    kSpecStepTlShapeX = 40131,
    kSpecStepTlShapeY = 40132,
    kSpecStepTlShapeZ = 40133,
    kSpecStepTlConnection = 40134,
    kSpecStepTlJobState = 40135,
    kSpecStepTlJobId = 40136,
    kSpecStepTlPartitionId = 40137,
    kSpecStepTlPartitionCount = 40138,
    kSpecStepTlPartitionState = 40139,
    kSpecStepTlPartitionType = 40140,
    kSpecStepTlBPs = 40141,
    kSpecStepTlIONodes = 40142,
    kSpecStepTlErrorText = 40143,

    kSpecClusterRecordChangeMask = 76010,

    kSpecTableName = 108001,

    // ---- job model (lib/job: Job, StepList, JobStep, Step, StepVars, Node, Task, ...) ----
    // Attributed lists: 2001 the associations, 2002 the update mode, 2003 the locate flag.
    kSpecAttributedListUpdateMode = 2002,
    kSpecAttributedListLocate = 2003,

    kSpecCredentialUid = 6002,
    kSpecCredentialGroup = 6003,
    kSpecCredentialGid = 6004,

    kSpecJobName = 22001,
    kSpecJobId = 22002,
    kSpecJobNumber = 22003,
    kSpecJobScheddHost = 22004,
    kSpecJobSubmitHost = 22005,
    kSpecJobQueueDate = 22006,
    kSpecJobQueueKey = 22007,
    kSpecJobCredential = 22008,
    kSpecJobCommandFileLines = 22009,  // only in the job-command-file form (Job::kRouteWithJobCommandFile)
    kSpecJobSteps = 22010,
    kSpecJobClusterInfo = 22011,  // the multicluster record of a scale-across or remote job (null: none)
    kSpecJobMonitorProgram = 22020,  // run at each step's completion (the submission's -s)
    kSpecJobMonitorArgument = 22021,
    // The ids of a job's two maps where they follow a job on a stream (a remote send-all's answer); 0 there
    // stands for a map that is not sent.
    kSpecJobMap = 22030,
    kSpecJobCredentialMap = 22031,
    kSpecStepListSteps = 22101,

    kSpecNodeNumber = 23001,
    kSpecNodeName = 23002,
    kSpecNodeMinInstances = 23003,
    kSpecNodeMaxInstances = 23004,
    kSpecNodeRequirements = 23005,
    kSpecNodePreferences = 23006,
    kSpecNodeTasks = 23007,
    kSpecNodeResources = 23008,
    kSpecNodeMachines = 23009,
    kSpecTaskNumber = 23101,
    kSpecTaskName = 23102,
    kSpecTaskMaster = 23103,
    kSpecTaskInstances = 23104,
    kSpecTaskVars = 23105,
    kSpecTaskResources = 23106,
    kSpecTaskVarsExecutable = 23201,
    kSpecTaskVarsArguments = 23202,
    kSpecResourceReqName = 23301,
    kSpecResourceReqAmount = 23302,
    kSpecNodeMachineUsageCount = 23401,
    kSpecNodeMachineUsageVip = 23402,
    kSpecNodeMachineUsageCpus = 23403,

    kSpecJobStepName = 40001,
    kSpecJobStepNumber = 40002,
    kSpecJobStepVars = 40004,
    kSpecStepId = 40005,
    kSpecStepState = 40006,
    kSpecStepPreviousState = 40007,
    kSpecStepStateChangeTime = 40008,
    kSpecStepQueryState = 40009,
    kSpecStepFlags = 40010,
    kSpecStepUserHoldStart = 40011,
    kSpecStepUserHoldTime = 40012,
    kSpecStepSystemHoldStart = 40013,
    kSpecStepMessages = 40014,
    kSpecStepEstimatedStartTime = 40015,
    kSpecStepConsideredAt = 40016,
    kSpecStepSysprio = 40017,
    kSpecStepPreviousSysprio = 40018,
    kSpecStepLastSysprio = 40019,
    kSpecStepClassSysprio = 40020,
    kSpecStepGroupSysprio = 40021,
    kSpecStepUserSysprio = 40022,
    kSpecStepJobType = 40023,
    kSpecStepEligibilityTime = 40024,
    kSpecStepJobKey = 40025,
    kSpecStepJobKeyText = 40026,
    kSpecStepAcctKey = 40027,
    kSpecStepNodes = 40028,
    kSpecStepTaskGeometry = 40029,
    kSpecStepDependency = 40030,
    kSpecStepDependencyCount = 40031,
    kSpecStepMachines = 40032,
    kSpecStepSuspendTime = 40033,
    kSpecStepWallClockUsed = 40034,
    kSpecStepClockMode = 40035,
    kSpecStepClockStamp = 40036,
    kSpecStepTopDog = 40037,
    kSpecStepCompletionCode = 40038,
    kSpecStepCompletionDate = 40039,
    kSpecStepReservationId = 40040,
    kSpecStepReservationBinding = 40041,
    kSpecStepMplId = 40042,
    kSpecStepStarterRusage = 40043,
    kSpecStepStepRusage = 40044,
    kSpecStepExecSize = 40045,
    kSpecStepOldestMachineVersion = 40046,
    kSpecStepRequestedReservationId = 40047,
    kSpecStepRecurring = 40048,
    kSpecStatusState = 40501,
    kSpecStatusPreviousState = 40502,
    kSpecStatusExitStatus = 40503,
    kSpecStatusFlags = 40504,
    kSpecStatusTaskCount = 40505,
    kSpecStatusRunningTasks = 40506,
    kSpecStatusDispatchTime = 40507,
    kSpecStatusMessages = 40508,
    kSpecStatusMachineIndex = 40509,
    kSpecStatusStarterRusage = 40510,
    kSpecStatusStepRusage = 40511,
    kSpecStatusCompletionTime = 40512,
    kSpecRusageUserSeconds = 40551,
    kSpecRusageUserMicroseconds = 40552,
    kSpecRusageSystemSeconds = 40553,
    kSpecRusageSystemMicroseconds = 40554,
    kSpecRusageCounters = 40555,
    kSpecRusageTimestamp = 40556,

    // Step variables: texts 42001-42039, numbers 42040-42099, the environment 42100, limits 42101-42115.
    kSpecStepVarsClassName = 42001,
    kSpecStepVarsGroupName = 42002,
    kSpecStepVarsAccount = 42003,
    kSpecStepVarsComment = 42004,
    kSpecStepVarsInputFile = 42005,
    kSpecStepVarsOutputFile = 42006,
    kSpecStepVarsErrorFile = 42007,
    kSpecStepVarsInitialDir = 42008,
    kSpecStepVarsShell = 42009,
    kSpecStepVarsNotifyUser = 42010,
    kSpecStepVarsDstgDependency = 42011,
    kSpecStepVarsCkptDir = 42012,
    kSpecStepVarsCkptFile = 42013,
    kSpecStepVarsCkptExecuteDir = 42014,
    kSpecStepVarsReservationId = 42015,
    kSpecStepVarsClusterOption = 42016,
    kSpecStepVarsTlPartition = 42017,
    kSpecStepVarsTlRequirements = 42018,
    kSpecStepVarsTlUserList = 42019,
    kSpecStepVarsRsetName = 42020,
    kSpecStepVarsTaskAffinity = 42021,
    kSpecStepVarsVip = 42022,
    kSpecStepVarsVantrelJobId = 42023,
    kSpecStepVarsDstgResources = 42024,
    kSpecStepVarsNetwork = 42025,
    kSpecStepVarsFlags = 42040,
    kSpecStepVarsTlShapeX = 42041,
    kSpecStepVarsTlShapeY = 42042,
    kSpecStepVarsTlShapeZ = 42043,
    kSpecStepVarsTlSize = 42044,
    kSpecStepVarsTlConnection = 42045,
    kSpecStepVarsTlPartitionType = 42046,
    kSpecStepVarsUserPriority = 42047,
    kSpecStepVarsNotification = 42048,
    kSpecStepVarsCheckpoint = 42049,
    kSpecStepVarsLargePage = 42050,
    kSpecStepVarsNodeUsage = 42051,
    kSpecStepVarsRestart = 42052,
    kSpecStepVarsRestartFromCkpt = 42053,
    kSpecStepVarsRestartSameNodes = 42054,
    kSpecStepVarsBlocking = 42055,
    kSpecStepVarsPreemptable = 42056,
    kSpecStepVarsSmt = 42057,
    kSpecStepVarsCpusPerCore = 42058,
    kSpecStepVarsParallelThreads = 42059,
    kSpecStepVarsBulkXfer = 42060,
    kSpecStepVarsStartDate = 42061,
    kSpecStepVarsImageSize = 42062,
    kSpecStepVarsTotalTasks = 42063,
    kSpecStepVarsTasksPerNode = 42064,
    kSpecStepVarsMpich = 42065,
    kSpecStepVarsMcmAffinity = 42066,
    kSpecStepVarsRunsCommandFile = 42067,
    kSpecStepVarsUmask = 42068,
    kSpecStepVarsEnvironment = 42100,
    kSpecStepVarsLimitFirst = 42101,  // the fifteen limits, 42101-42115, in StepVars order
    kSpecStepVarsLimitLast = 42115,
    kSpecLimitResource = 42501,
    kSpecLimitHard = 42502,
    kSpecLimitSoft = 42503,
    kSpecLimitHardAdjusted = 42504,
    kSpecLimitSoftAdjusted = 42505,
    // ---- end of the job model ----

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
// The catalogue lines of a fetch: where does not know the code, and where answers no element for it.
void log_fetch_unknown(const char* where, OX_Specification spec);
void log_fetch_null(const char* where, OX_Specification spec);
