// The records of the step requests of users and administrators (Hold 40, Remove 39, Prio 38, OrderJob 42,
// OrderUser 41): what a command sends as one context element and the central manager decodes.
#pragma once

#include "net/CmdParms.h"

// Field codes: one block of 100 per record (wire numbers: only add).
inline constexpr OX_Specification kSpecHoldType = OX_Specification(101201);
inline constexpr OX_Specification kSpecHoldUsers = OX_Specification(101202);
inline constexpr OX_Specification kSpecHoldHosts = OX_Specification(101203);
inline constexpr OX_Specification kSpecHoldSteps = OX_Specification(101204);
inline constexpr OX_Specification kSpecHoldJobs = OX_Specification(101205);
inline constexpr OX_Specification kSpecCancelUsers = OX_Specification(101301);
inline constexpr OX_Specification kSpecCancelHosts = OX_Specification(101302);
inline constexpr OX_Specification kSpecCancelSteps = OX_Specification(101303);
inline constexpr OX_Specification kSpecCancelJobs = OX_Specification(101304);
inline constexpr OX_Specification kSpecCancelMessage = OX_Specification(101305);
inline constexpr OX_Specification kSpecPrioType = OX_Specification(101401);
inline constexpr OX_Specification kSpecPrioValue = OX_Specification(101402);
inline constexpr OX_Specification kSpecPrioSteps = OX_Specification(101403);
inline constexpr OX_Specification kSpecPrioJobs = OX_Specification(101404);
inline constexpr OX_Specification kSpecFavorjobType = OX_Specification(101501);
inline constexpr OX_Specification kSpecFavorjobSteps = OX_Specification(101502);
inline constexpr OX_Specification kSpecFavorjobJobs = OX_Specification(101503);
inline constexpr OX_Specification kSpecFavoruserType = OX_Specification(101601);
inline constexpr OX_Specification kSpecFavoruserUsers = OX_Specification(101602);
inline constexpr OX_Specification kSpecPreemptType = OX_Specification(101701);
inline constexpr OX_Specification kSpecPreemptMethod = OX_Specification(101702);
inline constexpr OX_Specification kSpecPreemptUsers = OX_Specification(101703);
inline constexpr OX_Specification kSpecPreemptHosts = OX_Specification(101704);
inline constexpr OX_Specification kSpecPreemptJobs = OX_Specification(101705);
inline constexpr OX_Specification kSpecPreemptSteps = OX_Specification(101706);
inline constexpr OX_Specification kSpecPreemptStepCount = OX_Specification(101707);
inline constexpr OX_Specification kSpecPreemptStepId = OX_Specification(101708);

inline constexpr OX_Specification kSpecMoveJobId = OX_Specification(101801);
inline constexpr OX_Specification kSpecMoveJobCluster = OX_Specification(101802);

// Context sub-types of the preempt and move requests (outside the full 190-199 block).
inline constexpr int kTypePreemptParms = 179;
inline constexpr int kTypeMoveJobParms = 176;

// Hold 40. hold_type_: 0 user hold, 1 system hold, 2 release, 3 clear the move hold.
class OxHoldParms : public CmdParms {
    OX_FIELDS(OxHoldParms)

    OxHoldParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeHoldParms); }

    int hold_type_ = 0;
    Vector<string> users_{0, 5}, hosts_{0, 5}, steps_{0, 5}, jobs_{0, 5};
};

// Remove 39, with the message an external scheduler may give.
class OxCancelParms : public CmdParms {
    OX_FIELDS(OxCancelParms)

    OxCancelParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeCancelParms); }

    Vector<string> users_{0, 5}, hosts_{0, 5}, steps_{0, 5}, jobs_{0, 5};
    string message_;
};

// Prio 38. prio_type_: 0 absolute, 1 relative (prio_value_ carries its sign).
class OxPrioParms : public CmdParms {
    OX_FIELDS(OxPrioParms)

    OxPrioParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypePrioParms); }

    int prio_type_ = 0;
    int prio_value_ = 0;
    Vector<string> steps_{0, 5}, jobs_{0, 5};
};

// OrderJob 42. favor_type_: 0 favour, 1 unfavour.
class OxFavorjobParms : public CmdParms {
    OX_FIELDS(OxFavorjobParms)

    OxFavorjobParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeFavorjobParms); }

    int favor_type_ = 0;
    Vector<string> steps_{0, 5}, jobs_{0, 5};
};

// OrderUser 41. favor_type_: 0 favour, 1 unfavour.
class OxFavoruserParms : public CmdParms {
    OX_FIELDS(OxFavoruserParms)

    OxFavoruserParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeFavoruserParms); }

    int favor_type_ = 0;
    Vector<string> users_{0, 5};
};

// PreemptJob 95. preempt_type_: 0 user preemption, 1 resume, 2 system preemption. preempt_method_: 0 suspend,
// 1 vacate, 2 remove, 3 system hold, 4 user hold, -1 the cluster's DEFAULT_PREEMPT_METHOD. When
// step_count_ is above 0, step_id_ alone selects (the lists are then not read).
class OxPreemptParms : public CmdParms {
    OX_FIELDS(OxPreemptParms)

    OxPreemptParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypePreemptParms); }

    int preempt_type_ = 0;
    int preempt_method_ = -1;
    Vector<string> users_{0, 5}, hosts_{0, 5}, jobs_{0, 5}, steps_{0, 5};
    int step_count_ = 0;
    string step_id_;
};

// The setters of the commands: fill a record from NULL-terminated arrays of C strings (null: an empty
// list). 0, or -1 when an argument is refused (a type out of range).
int setOxHoldParms(OxHoldParms& p, int holdType, char** users, char** hosts, char** steps, char** jobs);
int setOxCancelParms(OxCancelParms& p, char** users, char** hosts, char** steps, char** jobs);
int setOxPrioParms(OxPrioParms& p, int prioType, int value, char** steps, char** jobs);
int setOxFavorjobParms(OxFavorjobParms& p, int favorType, char** steps, char** jobs);
int setOxFavoruserParms(OxFavoruserParms& p, int favorType, char** users);
// The type must be 0..2 and the method -1..4.
int setOxPreemptParms(OxPreemptParms& p, int preemptType, int method, char** users, char** hosts, char** jobs,
                      char** steps);

// MoveJob 143: the job to move (host.jobid as typed) and the cluster it is to be moved to.
class OxMoveJobParms : public CmdParms {
    OX_FIELDS(OxMoveJobParms)

    explicit OxMoveJobParms(int cmdType = 0) : CmdParms(cmdType) {}
    OX_Type sub_type() const override { return OX_Type(kTypeMoveJobParms); }

    string job_id_;
    string cluster_name_;
};
