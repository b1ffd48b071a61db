// The query calls of the command-side interface: a query object asks one daemon, keeps the objects of its
// answer and hands out their data by numeric data code.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/ApiProcess.h"  // OX_Daemon
#include "log/OxError.h"        // ox_error
#include "util/String.h"
#include "util/Vector.h"

// An object of an answer as the calls hand it out: a Job, Step, Node, Task, TaskInstance, OxMachine,
// OxAdapter or cluster record, told apart by its sub-type (ox_get_data looks it up itself).
using OX_element = void;
class Element;

// What a query asks for (ox_query's argument). The kinds without a query class yet answer null.
enum OX_QueryType : int {
    OX_QUERY_JOBS = 0,          // QueryJobs 31 (147 in the schedd form)
    OX_QUERY_MACHINES = 1,      // QueryMachines 32
    OX_QUERY_CLUSTERS = 3,      // QueryClusters 18
    OX_QUERY_WLMSTAT = 4,       // workload statistics 246
    OX_QUERY_CLASSES = 6,       // QueryClasses 119
    OX_QUERY_RESERVATIONS = 7,  // 127
    OX_QUERY_MCLUSTERS = 8,     // multicluster 18
    OX_QUERY_TORUSLINE = 9,     // 150
    OX_QUERY_FAIRSHARE = 10,    // 154
};

// Selection flags of ox_set_request (the query flags word of the request record). QUERY_ALL replaces
// every earlier selection; each other flag is ORed in and its name list replaces that flag's earlier list.
enum OX_QueryFlags : int {
    QUERY_ALL = 0x1,
    QUERY_JOBID = 0x2,           // job ids host.job
    QUERY_STEPID = 0x4,          // step ids host.job.step
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_RESERVATION_ID = 0x800,
    QUERY_DIAGNOSE = 0x1000,     // the cross-cluster diagnosis of idle steps
    QUERY_TL_STEPS = 0x2000,     // only Torusline steps
    QUERY_BASE_PARTITION = 0x4000,
    QUERY_PARTITION = 0x8000,
    QUERY_TOP_DOG = 0x10000,
};

// Data filter of a request: what the tool will read of each object. It is carried for the daemon's log;
// what narrows a job query's answer are its field codes (specifications()).
enum OX_DataFilter : int {
    OX_ALL_DATA = 0,
    OX_STATUS_LINE = 1,
};

// Status of ox_get_objs (and of the classes' getObjs) besides 0.
enum OX_QueryStatus : int {
    OX_QUERY_OK = 0,
    OX_QUERY_NOT_VALID = -1,        // no such query kind, or a selection the kind does not take
    OX_QUERY_NO_DAEMON = -2,        // the daemon could not be reached, or broke off its answer
    OX_QUERY_BAD_REPLY = -3,        // the answer could not be decoded
    OX_QUERY_NO_CONFIG = -4,        // no configuration, or no central manager in it
    OX_QUERY_NO_HOST = -5,          // daemon 0, 1 or 3 without a host name
    OX_QUERY_NO_OBJECTS = -6,       // the answer held no object
    OX_QUERY_NOT_AUTHORIZED = -17,
    OX_QUERY_NOT_BACKFILL = -39,
    OX_QUERY_NO_FAIRSHARE = -40,
    OX_QUERY_NOT_ADMINISTRATOR = -41,
};

// Data codes of ox_get_data. Each code has one output type, given in brackets: [int] int*, [int64]
// int64_t*, [double] double*, [char*] char** (a malloc'ed copy the caller frees), [char**] char*** (a
// NULL-terminated malloc'ed array, freed with free_strings), [obj] OX_element** (a first/next handle into
// the object's own sub-list; null after the last). A code that does not belong to the object's kind
// answers -1 and leaves the value alone.
enum OX_DataCode : int {
    // Job (Job): 100-199.
    OX_JobVersion = 100,            // [int] always 10
    OX_JobNumber = 101,             // [int]
    OX_JobName = 102,               // [char*]
    OX_JobId = 103,                 // [char*] host.number
    OX_JobScheddHost = 104,         // [char*]
    OX_JobSubmitHost = 105,         // [char*]
    OX_JobQueueDate = 106,          // [int64] seconds since the epoch
    OX_JobOwner = 107,              // [char*]
    OX_JobUid = 108,                // [int]
    OX_JobUnixGroup = 109,          // [char*]
    OX_JobGid = 110,                // [int]
    OX_JobStepCount = 111,          // [int]
    OX_JobQueueKey = 112,           // [int]
    OX_JobGetFirstStep = 120,       // [obj] Step
    OX_JobGetNextStep = 121,        // [obj] Step

    // Step (Step and its step variables): 200-399.
    OX_StepJobNumber = 200,         // [int]
    OX_StepNumber = 201,            // [int]
    OX_StepId = 202,                // [char*] host.job.step
    OX_StepHost = 203,              // [char*] the job id cut at its last '.'
    OX_StepName = 204,              // [char*]
    OX_StepType = 205,              // [int] 0 serial, 1 parallel, 2 PVM, 4 Torusline
    OX_StepMpich = 206,             // [int]
    OX_StepJobKind = 207,           // [int] 0 batch, 1 interactive
    OX_StepDispatchTime = 208,      // [int64]
    OX_StepEligibilityTime = 209,   // [int64]
    OX_StepCompletionDate = 210,    // [int64]
    OX_StepCompletionCode = 211,    // [int]
    OX_StepState = 212,             // [int] the state code queries show
    OX_StepUserPriority = 213,      // [int]
    OX_StepSysprio = 214,           // [int]
    OX_StepUserHoldTime = 215,      // [int64] seconds, including a hold in progress
    OX_StepClassSysprio = 216,      // [int]
    OX_StepGroupSysprio = 217,      // [int]
    OX_StepUserSysprio = 218,       // [int]
    OX_StepQSysprio = 219,          // [int]
    OX_StepPreviousQSysprio = 220,  // [int]
    OX_StepMachineCount = 221,      // [int]
    OX_StepNodeUsage = 222,         // [int]
    OX_StepDependency = 223,        // [char*]
    OX_StepDataStageDependency = 224,  // [char*]
    OX_StepTaskGeometry = 225,      // [char*]
    OX_StepBulkTransfer = 226,      // [int]
    OX_StepAccount = 227,           // [char*]
    OX_StepBlocking = 228,          // [int]
    OX_StepCheckpoint = 229,        // [int]
    OX_StepClassName = 230,         // [char*]
    OX_StepComment = 231,           // [char*]
    OX_StepEnvironment = 232,       // [char*] joined by single blanks
    OX_StepErrorFile = 233,         // [char*]
    OX_StepImageSize = 234,         // [int64] kilobytes
    OX_StepInitialDir = 235,        // [char*]
    OX_StepShell = 236,             // [char*]
    OX_StepGroup = 237,             // [char*] the scheduler's group
    OX_StepInputFile = 238,         // [char*]
    OX_StepOutputFile = 239,        // [char*]
    OX_StepNotification = 240,      // [int]
    OX_StepNotifyUser = 241,        // [char*]
    OX_StepRestart = 242,           // [int]
    OX_StepHoldUntil = 243,         // [int64] the start date
    OX_StepNodeCount = 244,         // [int]
    OX_StepCkptDir = 245,           // [char*]
    OX_StepCkptFile = 246,          // [char*]
    OX_StepCkptExecuteDir = 247,    // [char*]
    OX_StepRestartSameNodes = 248,  // [int]
    OX_StepRestartFromCkpt = 249,   // [int]
    OX_StepReservationId = 250,     // [char*] the reservation the step is bound to
    OX_StepRequestedReservationId = 251,  // [char*]
    OX_StepLargePage = 252,         // [int]
    OX_StepPreemptable = 253,       // [int]
    OX_StepPreemptWaitCount = 254,  // [int]
    OX_StepRset = 255,              // [char*]
    OX_StepMcmAffinity = 256,       // [char*]
    OX_StepTaskAffinity = 257,      // [char*]
    OX_StepCpusPerCore = 258,       // [int]
    OX_StepParallelThreads = 259,   // [int]
    OX_StepPreemptReason = 260,     // [char*]
    OX_StepCoschedule = 261,        // [int]
    OX_StepSmt = 262,               // [int]
    OX_StepVantrelJob = 263,        // [int]
    OX_StepVantrelJobId = 264,      // [int] -1 when the text does not convert
    OX_StepVip = 265,               // [char*]
    OX_StepFanOut = 266,            // [int]
    OX_StepRecurring = 267,         // [int]
    OX_StepClusterOption = 268,     // [char*]
    OX_StepPreemptHistory = 269,    // [char*]
    OX_StepFlags = 270,             // [int] the step's flags word as the daemon keeps it
    OX_StepUserHold = 271,          // [int] 1 in user hold
    OX_StepSystemHold = 272,        // [int] 1 in system, move-job or resource hold
    OX_StepMoveJobHold = 273,       // [int]
    OX_StepFavored = 274,           // [int]
    OX_StepQueuePosition = 275,     // [int]
    OX_StepEstimatedStartTime = 276,  // [int64]
    OX_StepMessages = 277,          // [char*]
    OX_StepOwner = 278,             // [char*] the owner of the step's job
    OX_StepTotalTasks = 279,        // [int]
    OX_StepTasksPerNode = 280,      // [int]
    OX_StepWallClockHard = 281,     // [int64] seconds; -1 none
    OX_StepWallClockSoft = 282,     // [int64]
    OX_StepGetFirstMachine = 300,   // [obj] OxMachine (names only)
    OX_StepGetNextMachine = 301,    // [obj]
    OX_StepGetFirstNode = 302,      // [obj] Node
    OX_StepGetNextNode = 303,       // [obj]
    OX_StepMachineState = 304,      // [char*] state of the machine last handed out by 300/301

    // Node: 400-449.
    OX_NodeName = 400,              // [char*]
    OX_NodeMin = 401,               // [int]
    OX_NodeMax = 402,               // [int]
    OX_NodeRequirements = 403,      // [char*]
    OX_NodePreferences = 404,       // [char*]
    OX_NodeMachineCount = 405,      // [int]
    OX_NodeTaskCount = 406,         // [int]
    OX_NodeResources = 407,         // [char*] name(amount) items, each whole item once
    OX_NodeGetFirstTask = 420,      // [obj] Task
    OX_NodeGetNextTask = 421,       // [obj]

    // Task: 450-499.
    OX_TaskName = 450,              // [char*]
    OX_TaskMaster = 451,            // [int]
    OX_TaskExecutable = 452,        // [char*]
    OX_TaskExecArgs = 453,          // [char*]
    OX_TaskResources = 454,         // [char*]
    OX_TaskInstanceCount = 455,     // [int]

    // Machine (OxMachine): 600-799.
    OX_MachineName = 600,           // [char*]
    OX_MachineArch = 601,           // [char*]
    OX_MachineOpSys = 602,          // [char*]
    OX_MachineScheddState = 603,    // [int] 0 Avail, 1 Drained, 2 Draining, 3 Flushed, 4 Flushing, 7 Down
    OX_MachineStartdState = 604,    // [char*]
    OX_MachineTotalJobs = 605,      // [int]
    OX_MachineIdleJobs = 606,       // [int]
    OX_MachinePendingJobs = 607,    // [int]
    OX_MachineStartingJobs = 608,   // [int]
    OX_MachineRunningJobs = 609,    // [int]
    OX_MachineRemovePendingJobs = 610,  // [int]
    OX_MachineHeldJobs = 611,       // [int]
    OX_MachineRunningTasks = 612,   // [int]
    OX_MachineLoadAverage = 613,    // [double]
    OX_MachineKeyboardIdle = 614,   // [int] seconds
    OX_MachineSwapSpace = 615,      // [int64] free virtual memory
    OX_MachineRealMemory = 616,     // [int64]
    OX_MachineDisk = 617,           // [int64] free disk of the execute directory
    OX_MachineMaxStarters = 618,    // [int] of the run policy; -1 without one
    OX_MachineCpus = 619,           // [int]
    OX_MachineCustomMetric = 620,   // [int]
    OX_MachineSubmitOnly = 621,     // [int]
    OX_MachineRsetSupportType = 622,  // [int]
    OX_MachineSpeed = 623,          // [double]
    OX_MachineFeatures = 624,       // [char**]
    OX_MachineStepList = 625,       // [char**] ids of the steps running there
    OX_MachineTimeStamp = 626,      // [int64] last report
    OX_MachineGetFirstAdapter = 700,  // [obj] OxAdapter
    OX_MachineGetNextAdapter = 701,   // [obj]

    // Adapter (OxAdapter): 800-849.
    OX_AdapterName = 800,           // [char*]
    OX_AdapterType = 801,           // [int] object type code (70 plain, 67 switch, 93 manager, ...)
    OX_AdapterNetworkType = 802,    // [char*]
    OX_AdapterNetworkId = 803,      // [int64]
    OX_AdapterReady = 804,          // [int]
    OX_AdapterWindowCount = 805,    // [int]

    // Cluster record (the answer of QueryClusters): 2800-2904.
    OX_ClusterGetFirstResource = 2800,  // [obj] floating resource
    OX_ClusterGetNextResource = 2801,   // [obj]
    OX_ClusterName = 2802,              // [char*] empty outside a multicluster
    OX_ClusterCentralManagers = 2803,   // [char**] CENTRAL_MANAGER_LIST
    OX_ClusterServingCM = 2804,         // [char*] the central manager that answered
    OX_ClusterMachineList = 2805,       // [char**] the configured machines
    OX_ClusterSubmitOnlyMachines = 2806,  // [char**]
    OX_ClusterNegotiatorInterval = 2807,  // [int] seconds; 0 or less: disabled
    OX_ClusterScheduleByResources = 2808,  // [char**] SCHEDULE_BY_RESOURCES
    OX_ClusterSchedulerType = 2809,     // [char*] the scheduler type name
    OX_ClusterTlSupport = 2810,         // [int] Torusline support enabled
    OX_ClusterTlActive = 2811,          // [int] the Torusline system is active
    OX_ClusterAdmins = 2812,            // [char**] OXBAR_ADMIN
    OX_ClusterSysprio = 2813,           // [char*] the SYSPRIO expression; empty when none
    OX_ClusterMachprio = 2814,          // [char*] the MACHPRIO expression
    OX_ClusterResourceName = 2900,      // [char*] of a floating resource
    OX_ClusterResourceAvailable = 2903,  // [int64]
    OX_ClusterResourceTotal = 2904,      // [int64]

    // Class (the answer of QueryClasses, completed from the class stanza of the tool's own
    // configuration): 3700-3769; its resource items 3000-3002 and user limit entries 5000-5004.
    OX_ResourceItemName = 3000,           // [char*]
    OX_ResourceItemValue = 3002,          // [int64]
    OX_ClassName = 3700,                  // [char*]
    OX_ClassPriority = 3701,              // [int]
    OX_ClassExcludeUsers = 3702,          // [char**]
    OX_ClassIncludeUsers = 3703,          // [char**]
    OX_ClassExcludeGroups = 3704,         // [char**]
    OX_ClassIncludeGroups = 3705,         // [char**]
    OX_ClassAdmins = 3706,                // [char**]
    OX_ClassMaxJobs = 3711,               // [int]
    OX_ClassGetFirstResource = 3712,      // [obj] resource item
    OX_ClassGetNextResource = 3713,       // [obj]
    OX_ClassComment = 3714,               // [char*]
    OX_ClassCkptDir = 3715,               // [char*]
    OX_ClassCkptLimitHard = 3716,         // [int64] seconds; INT64_MAX unlimited (the limit pairs alike)
    OX_ClassCkptLimitSoft = 3717,         // [int64]
    OX_ClassWallClockLimitHard = 3718,    // [int64]
    OX_ClassWallClockLimitSoft = 3719,    // [int64]
    OX_ClassJobCpuLimitHard = 3720,       // [int64]
    OX_ClassJobCpuLimitSoft = 3721,       // [int64]
    OX_ClassCpuLimitHard = 3722,          // [int64]
    OX_ClassCpuLimitSoft = 3723,          // [int64]
    OX_ClassDataLimitHard = 3724,         // [int64] bytes
    OX_ClassDataLimitSoft = 3725,         // [int64]
    OX_ClassCoreLimitHard = 3726,         // [int64]
    OX_ClassCoreLimitSoft = 3727,         // [int64]
    OX_ClassFileLimitHard = 3728,         // [int64]
    OX_ClassFileLimitSoft = 3729,         // [int64]
    OX_ClassStackLimitHard = 3730,        // [int64]
    OX_ClassStackLimitSoft = 3731,        // [int64]
    OX_ClassRssLimitHard = 3732,          // [int64]
    OX_ClassRssLimitSoft = 3733,          // [int64]
    OX_ClassNice = 3734,                  // [int]
    OX_ClassFreeSlots = 3735,             // [int] from the central manager
    OX_ClassMaximumSlots = 3736,          // [int] from the central manager
    OX_ClassConstraints = 3737,           // [int] 0x1 free and 0x2 maximum slots cut by MAX_STARTERS,
                                          //       0x4 free slots cut by the class's maxjobs
    OX_ClassMaxTotalTasks = 3739,         // [int]
    OX_ClassPreemptClass = 3740,          // [char*]
    OX_ClassStartClass = 3741,            // [char*]
    OX_ClassMaxProtoInstances = 3742,     // [int]
    OX_ClassGetFirstUserLimit = 3743,     // [obj] user limit entry
    OX_ClassGetNextUserLimit = 3744,      // [obj]
    OX_ClassDefWallClockLimitHard = 3745,  // [int64]
    OX_ClassDefWallClockLimitSoft = 3746,  // [int64]
    OX_ClassGetFirstNodeResource = 3747,  // [obj] resource item
    OX_ClassGetNextNodeResource = 3748,   // [obj]
    OX_ClassAsLimitHard = 3749,           // [int64]
    OX_ClassAsLimitSoft = 3750,           // [int64]
    OX_ClassNprocLimitHard = 3751,        // [int64]
    OX_ClassNprocLimitSoft = 3752,        // [int64]
    OX_ClassMemlockLimitHard = 3753,      // [int64]
    OX_ClassMemlockLimitSoft = 3754,      // [int64]
    OX_ClassLocksLimitHard = 3755,        // [int64]
    OX_ClassLocksLimitSoft = 3756,        // [int64]
    OX_ClassNofileLimitHard = 3757,       // [int64]
    OX_ClassNofileLimitSoft = 3758,       // [int64]
    OX_ClassExcludeTl = 3759,             // [char**]
    OX_ClassIncludeTl = 3760,             // [char**]
    OX_ClassAllowScaleAcross = 3761,      // [int]
    OX_ClassGetFirstMaxResource = 3762,   // [obj] resource item
    OX_ClassGetNextMaxResource = 3763,    // [obj]
    OX_ClassGetFirstMaxNodeResource = 3764,  // [obj] resource item
    OX_ClassGetNextMaxNodeResource = 3765,   // [obj]
    OX_ClassStripeMinNetworks = 3766,     // [int]
    OX_ClassMaxNode = 3767,               // [int]
    OX_ClassProvisionJob = 3768,          // [int]
    OX_ClassRestart = 3769,               // [char*] "yes" or "no"
    OX_UserLimitName = 5000,              // [char*]
    OX_UserLimitMaxIdle = 5001,           // [int]
    OX_UserLimitMaxQueued = 5002,         // [int]
    OX_UserLimitMaxJobs = 5003,           // [int]
    OX_UserLimitMaxTotalTasks = 5004,     // [int]

    // Reservation (the answer of QueryReservations; a recurring one's current occurrence is its
    // first_occurrence_ record, read the same way): 3800-3831. [int*] a malloc'ed array the caller frees.
    OX_ReservationId = 3800,                 // [char*]
    OX_ReservationStartTime = 3801,          // [int64] seconds since the epoch
    OX_ReservationDuration = 3802,           // [int] minutes
    OX_ReservationMachines = 3803,           // [char**] the reserved host names
    OX_ReservationJobs = 3804,               // [char**] the bound step ids
    OX_ReservationModeShared = 3805,         // [int]
    OX_ReservationModeRemoveOnIdle = 3806,   // [int]
    OX_ReservationStatus = 3807,             // [int] 0-5
    OX_ReservationOwner = 3808,              // [char*]
    OX_ReservationGroup = 3809,              // [char*]
    OX_ReservationCreateTime = 3810,         // [int64]
    OX_ReservationModifiedBy = 3811,         // [char*]
    OX_ReservationModifyTime = 3812,         // [int64]
    OX_ReservationUsers = 3813,              // [char**]
    OX_ReservationGroups = 3814,             // [char**]
    OX_ReservationTlCnodes = 3815,           // [int]
    OX_ReservationTlConnection = 3816,       // [int]
    OX_ReservationTlShape = 3817,            // [int*] three integers
    OX_ReservationTlBasePartitions = 3818,   // [char**]
    OX_ReservationTlPartition = 3819,        // [char*]
    OX_ReservationExpiration = 3820,         // [int64] -1 none
    OX_ReservationCancelledOids = 3821,      // [int*] as many as 3822 gives
    OX_ReservationCancelledOidCount = 3822,  // [int]
    OX_ReservationRecurrence = 3823,         // [char*] the crontab text; empty for a one-time one
    OX_ReservationRecurrenceZone = 3824,     // [char*] the zone its schedule is read in
    OX_ReservationBindingMethod = 3825,      // [int] the mode's binding bits: 4 firm, 8 soft
    OX_ReservationOids = 3829,               // [int*] the occurrences to come from the current one, not
                                             //        cancelled, up to the expiration (at most 100), then -1
    OX_ReservationJobOids = 3830,            // [int*] the occurrence of each bound step, as 3804
    OX_ReservationProvision = 3831,          // [int]

    // Multicluster (the answer of a schedd, one object per cluster stanza it reads): 3900-3915.
    OX_MClusterName = 3900,               // [char*]
    OX_MClusterInboundScheddPort = 3901,  // [int]
    OX_MClusterLocal = 3902,              // [int]
    OX_MClusterInboundHosts = 3903,       // [char*] joined by single blanks
    OX_MClusterOutboundHosts = 3904,      // [char*]
    OX_MClusterIncludeUsers = 3905,       // [char*]
    OX_MClusterExcludeUsers = 3906,       // [char*]
    OX_MClusterIncludeGroups = 3907,      // [char*]
    OX_MClusterExcludeGroups = 3908,      // [char*]
    OX_MClusterIncludeClasses = 3909,     // [char*]
    OX_MClusterExcludeClasses = 3910,     // [char*]
    OX_MClusterAllowScaleAcrossJobs = 3914,  // [int]
    OX_MClusterMainScaleAcross = 3915,    // [int]

    // Fair share (the one object of a fair-share query): 4900-4908.
    OX_FairShareCurrentTime = 4900,      // [int64] the central manager's time, seconds since the epoch
    OX_FairShareTotalShares = 4901,      // [int] FAIR_SHARE_TOTAL_SHARES
    OX_FairShareInterval = 4902,         // [int] FAIR_SHARE_INTERVAL in hours
    OX_FairShareEntryCount = 4903,       // [int]
    OX_FairShareEntryNames = 4904,       // [char**]
    OX_FairShareEntryTypes = 4905,       // [int*] a malloc'ed array: non-zero group, 0 user
    OX_FairShareAllocatedShares = 4906,  // [int*]
    OX_FairShareUsedShares = 4907,       // [int*]
    OX_FairShareUsedTlShares = 4908,     // [int*]
};

class OxQueryBase;

// A new query object of the kind, null for a kind without a query class. The process object is made (and
// the configuration read) on first use.
OxQueryBase* ox_query(int kind);
// Adds one selection (OX_QueryFlags; list a NULL-terminated name list or null; filter OX_DataFilter).
// 0 when accepted, -1 for a flag or list the kind does not take, a null query or a null list where the flag
// needs names.
int ox_set_request(OxQueryBase* query, int flag, char** list, int filter);
// Sends the query to the daemon (OX_Daemon) of host (null for daemon 2: the configuration's central
// manager) and keeps the answer. The first object, or null; count the number of objects; status 0 or an
// OX_QueryStatus. Objects of an earlier answer are freed first.
OX_element* ox_get_objs(OxQueryBase* query, int daemon, const char* host, int* count, int* status);
// The next object of the answer, null after the last.
OX_element* ox_next_obj(OxQueryBase* query);
// Stores the datum of code into value (its type is the code's; see OX_DataCode): 0 stored, -1 for a null
// object, a null value or a code the object's kind does not have (the value is left alone).
int ox_get_data(OX_element* object, int code, void* value);
// Frees the answer's objects (handles taken from them are no longer valid).
int ox_free_objs(OxQueryBase* query);
// Deletes the query object (its answer with it).
int ox_deallocate(OxQueryBase* query);

// Drops what the first/next data codes remember of an object of an answer and of its steps and nodes (the
// query does it as it frees its objects).
void ox_forget_cursors(Element* object);

// Frees a NULL-terminated array of malloc'ed texts and the array.
void free_strings(char** list);

// ox_error(handle, destination) (log/OxError.h) prints what a failed query recorded.

class Job;
class OxMachine;
class QueryParms;
class ClusterRecord;
class OxStream;
class FieldSelection;
class KeepingDescriptor;
class Socket;

// A query: one request record, sent by getObjs to one daemon; the answer's objects stay with the query
// until freeObjs (each holds one reference of the query's, so a caller that takes its own reference keeps
// an object past freeObjs). One thread at a time.
class OxQueryBase {
  public:
    virtual ~OxQueryBase();
    OxQueryBase(const OxQueryBase&) = delete;
    OxQueryBase& operator=(const OxQueryBase&) = delete;

    int kind() const { return kind_; }
    // The transaction code the query sends (31, 32, 18, ...).
    int transaction() const { return transaction_; }

    // Adds one selection (see ox_set_request); commandType goes into the record's command-type word.
    // 0 accepted, -1 refused.
    virtual int setRequest(int flag, char** list, int filter, int commandType);
    // The field codes the tool wants; appended by the caller, carried in the request. When a job query
    // names any, its answer's records carry only those fields (and their keys and links): the others read as
    // their defaults. None: whole objects.
    Vector<int>& specifications();
    // The request record as it stands.
    QueryParms& parms() { return *parms_; }

    // Sends the request and reads the answer (see ox_get_objs).
    OX_element* getObjs(int daemon, const char* host, int* count, int* status);
    OX_element* nextObj();
    // Frees the answer's objects (the query's references on them).
    void freeObjs();

    // The number of objects of the last answer; a caller may set it back to 0 before freeObjs.
    int count() const { return count_; }
    void setCount(int n) { count_ = n; }
    // The ending integer of the last answer: 1 when the daemon counts the requester as an administrator.
    int requesterIsAdministrator() const { return administrator_; }
    // The host the last getObjs addressed (the central manager's name when host was null).
    const string& daemonHost() const { return daemon_host_; }

    // Connect and read time-out of one exchange.
    void setTimeoutMs(int ms) { timeout_ms_ = ms; }
    // Where getObjs connects, whatever daemon and host it names (a port of 0: the daemon's endpoint on the
    // host). A query to the central manager otherwise goes where OX_CLUSTER_LIST routes it (ClusterRoute.h).
    void setEndpoint(const string& address, int port) {
        endpoint_address_ = address;
        endpoint_port_ = port;
    }

    // The hand-over form of a job query (off by default): getObjs keeps the answer as its bytes and decodes each object
    // only when nextObj reaches it, letting go of the one before; a caller that needs an object past the
    // next nextObj takes its own reference. An answer of any size then holds one decoded object at a time.
    // An object that cannot be decoded ends the walk early (nextObj answers null; ox_error says why).
    void setHandOver(bool on) { hand_over_ = on; }
    // The streamed form of the hand-over form (off by default): getObjs hands out the first object as soon
    // as its record has come, and each nextObj decodes the next record as it arrives, so that decoding
    // overlaps the daemon's writing and the answer is never kept as bytes. The number of objects is known
    // only once nextObj has answered null: until then getObjs reports kCountOpen and count() the objects
    // decoded so far. answerWhole() then tells whether the walk reached the answer's end (false when the
    // daemon broke off or sent something that is not an object of the query; ox_error says why).
    static constexpr int kCountOpen = -1;
    void setStreamed(bool on) { streamed_ = on; }
    bool answerWhole() const { return whole_; }

  protected:
    OxQueryBase(int kind, int transaction);
    // A kind whose answer is not a list of routed objects reads it here, into objects_ (with setCount and
    // setAdministrator), and answers its status; the default answers kObjectsAnswer: read routed objects.
    static constexpr int kObjectsAnswer = 1;
    virtual int readOwnAnswer(OxStream& stream, const string& target);
    void setAdministrator(int value) { administrator_ = value; }
    // Whether a decoded answer element is an object of this kind (1) or not (0: the answer is bad).
    virtual int accept(Element* element);
    // Whether an answer record of this sub-type holds an object of this kind (the hand-over form's check).
    virtual int acceptSubType(int sub);
    // Reads one element of the answer (an object or the ending integer); null when none could be read.
    Element* readObject(OxStream& s);
    void setTransaction(int code) { transaction_ = code; }

    std::vector<Element*> objects_;

  private:
    // Connects, sends the request and reads the answer into objects_ (or keeps it); the status.
    int exchange(int daemon, const char* host);
    int keepAnswer(OxStream& stream, KeepingDescriptor& keeping, int daemon, const string& target);
    int streamAnswer();
    Element* decodeKept();
    Element* decodeStreamed();
    void letGoCurrent();

    int kind_;
    int transaction_;
    std::unique_ptr<QueryParms> parms_;
    int count_ = 0;
    size_t next_ = 0;
    int administrator_ = 0;
    string daemon_host_;
    int timeout_ms_ = 60000;
    string endpoint_address_;
    int endpoint_port_ = 0;
    bool hand_over_ = false;
    // The fields of a narrowed answer, kept while a kept answer is decoded.
    std::unique_ptr<FieldSelection> selection_;
    // The hand-over form: the answer's bytes, how many objects were decoded, and the one handed out.
    std::unique_ptr<OxStream> kept_;
    int decoded_ = 0;
    Element* current_ = nullptr;
    // The streamed form: kept_ reads from this connection; ended_ once the walk has met the answer's end or
    // a failure, whole_ when it was the end.
    bool streamed_ = false;
    std::unique_ptr<Socket> socket_;
    const char* daemon_name_ = "";
    bool ended_ = false;
    bool whole_ = false;
    int failure_ = 0;
};

// The job query: its objects are Jobs, each with the selected steps (all of them under QUERY_ALL).
class OxQueryJobs : public OxQueryBase {
  public:
    OxQueryJobs();
    // In the schedd form the request goes as QueryJobSchedd 147.
    void setScheddForm(bool on);
    Job* getObjs(int daemon, const char* host, int* count, int* status);
    Job* nextObj();

  protected:
    int accept(Element* element) override;
    int acceptSubType(int sub) override;
};

// Reads one element of a query's answer: an object in its answer form (element type 17, its sub-type and
// its fast path; a job's steps then take the job), or the ending integer; null when the stream holds
// neither.
Element* read_answer_object(OxStream& s);

// The machine query: its objects are OxMachines.
class OxQueryMachines : public OxQueryBase {
  public:
    OxQueryMachines();
    OxMachine* getObjs(int daemon, const char* host, int* count, int* status);
    OxMachine* nextObj();

  protected:
    int accept(Element* element) override;
};

// The cluster query: its one object is the cluster record of the central manager.
class OxQueryClusters : public OxQueryBase {
  public:
    OxQueryClusters();
    ClusterRecord* getObjs(int daemon, const char* host, int* count, int* status);
    ClusterRecord* nextObj();

  protected:
    int accept(Element* element) override;
};

class RgmStat;

// The workload statistics query (246 to a startd, daemon 0): its objects are RgmStats. The startd's ending
// integer is its status, which getObjs hands out: 0 the figures came, 2 the step does not run there, 3 the
// startd does not enforce resource usage (no object then).
class OxQueryRgmStat : public OxQueryBase {
  public:
    static constexpr int kNotRunningHere = 2;
    static constexpr int kNotEnforced = 3;

    OxQueryRgmStat();
    RgmStat* getObjs(int daemon, const char* host, int* count, int* status);
    RgmStat* nextObj();

  protected:
    int accept(Element* element) override;
};
