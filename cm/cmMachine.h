// The central manager's machine record.
#pragma once

#include <cstdint>

#include "machine/OxMachine.h"
#include "thread/BTreeManager.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class OutboundTransAction;
class OxStream;
class cmMachineGroup;
class cmStep;

// Step tree order: by step id (cm/cmStep.h).
int step_id_compare(const void* key, const void* element);

// Locks a machine record adds below its own lock (the machine's lock, then the group's lock, then
// "schedd_steppath", then a step's lock).
constexpr int kRankMachineGroup = kRankMachine + 10;
constexpr int kRankScheddSteppath = kRankMachine + 20;

// What the central manager knows of one machine: the platform record plus the trees of the steps placed
// on it, its status word, counters of what its steps use and the cached values that order it.
//
// A record of the registry (built with its name) takes the next machine number; a detached record (built
// with "" by a decoder for a machine that is not in the registry) takes none and stays off the machine
// number list, which must only hold records that live as long as the process.
//
// The fields below are guarded by the machine's lock (lock()): writers hold it for writing, readers for
// reading, unless a field says otherwise.
class cmMachine : public OxMachine {
public:
    // Bits of the status word.
    enum StatusBit : unsigned {
        kScheddConnected = 0x1,
        kScheddUp = 0x2,
        kStartdAvailable = 0x4,
        // A server-list change waits for the update thread.
        kServerpathPending = 0x8,
        // The machine's steps were reported to their schedds as possibly down: verify the startd's jobs at
        // its next report.
        kStepsReportedDown = 0x10,
        // A send-all of the schedd's jobs is active.
        kSendAllActive = 0x20,
        kOnServerpath = 0x40,
        kStepAssigned = 0x80,
        // The initiators in use at the startd are not yet found accounted for: off the server list.
        kNotVerified = 0x100,
        // Reported since start-up or the last reconfiguration.
        kReported = 0x200,
        kMasterNodeExclusive = 0x400,
        // The first startd report was processed (recovery done).
        kRecovered = 0x1000,
        // A VerifyJobs order was sent; waiting for the initiator counts.
        kVerifySent = 0x2000,
        kInitiatorsUnaccounted = 0x4000,
        // Send VerifyJobs at the next monitoring pass.
        kVerifyAtMonitor = 0x8000,
    };

    explicit cmMachine(const char* name = "");
    ~cmMachine() override;

    // Reservation list: the reservations' ids as an array of strings, a new element each time; other codes
    // are the platform record's.
    Element* fetch(OX_Specification code) override;
    Element* fetch(const char* name) override { return OxMachine::fetch(name); }
    Vector<string> build_reservation_list() const override;

    // First-time set-up from the configuration: logs the machine and its adapters, takes the configured
    // ConsumableCpus and hands the machine to the scheduler (cm::incMachineIndex). Later calls do nothing.
    // REQUIRES: the machine's lock held.
    void cmInit(const char* name);

    // ---- the status word. REQUIRES: the machine's lock held. ----
    bool hasStatus(unsigned bits) const { return (status & bits) != 0; }
    void setStatus(unsigned bits, bool on) { status = on ? (status | bits) : (status & ~bits); }
    void set_connected(int on) { setStatus(kScheddConnected, on != 0); }

    // ---- steps placed on the machine (the trees hold no references: a step takes itself out of the trees
    // of its machines before it goes) ----
    // 1 when the step was added to the pending or running tree, 0 when it was there. Then files the step in
    // assignedSteps of every machine of its list that lacks it (appending its id to that machine's step-id
    // list), one machine lock at a time. REQUIRES: no machine lock held.
    int enqueue_pending(cmStep* step);
    int enqueue_running(cmStep* step);
    // 1 when the step was in the tree and is removed, else 0. REQUIRES: the machine's lock not held.
    int dequeue_pending(cmStep* step);
    int dequeue_running(cmStep* step);
    // REQUIRES: the machine's lock held.
    bool isPendingStep(cmStep* step) { return pendingPath.locate_value(step) != nullptr; }
    bool isRunningStep(cmStep* step) { return runningPath.locate_value(step) != nullptr; }
    bool isAssignedStep(cmStep* step) { return assignedPath.locate_value(step) != nullptr; }

    // The machine's group: drops the reference on the group it had and takes one on the new one (null
    // leaves it without one). REQUIRES: the machine's lock held.
    void setMachineGroup(cmMachineGroup* group);

    // True when the run policy's machine mode is "exclusive"; a machine without a run policy is a broken
    // invariant.
    bool isExclusive();
    // True when an adapter of the machine matches the given one.
    bool hasAdapter(OxAdapter* adapter);


    // The machine's lock (the platform record's, "machine <name>"): what routes the record and what the
    // daemon changes on it exclude each other.
    Semaphore& lock() { return machineLock(); }
    // The machine number; -1 for a detached record.
    int number() const { return machineIndex; }
    bool initialised() const { return initialised_; }

    // ---- startd and heartbeat intake ----
    // What a heartbeat or adapter report changed.
    enum StateChangeType_t : int { kNoChange = 0, kAdapterReset = 1, kStartdStateChanged = 2 };
    // Applies one startd report read from stream (the caller owns it): the machine group instance, then the
    // machine. 0 when either fails to decode, else the decode result. REQUIRES: no lock held.
    int startdInfo(OxStream& stream);
    // Reads the report's group instance and moves the machine to the instance it belongs to; the decode
    // result (0 on failure). REQUIRES: the machine's lock not held.
    int receive_machine_group_instance(OxStream& stream);
    // Applies the heartbeat status and the adapter-state flag. REQUIRES: the machine's lock held for writing.
    StateChangeType_t evalMachineStatus();
    // The load-average and resource rule; 1 when the machine must be rescanned. REQUIRES: the machine's lock
    // held for writing.
    int update_from_context(int changed);

    // ---- stand-ins: members of other concerns that the intake and the configuration passes call, until
    // those concerns are merged: the run classes (set_initiators, check_initiators, rescan_machine), the
    // server list (update_serverpath) and the schedd state (scheddInfo, schedd_down, machine_down). Bodies
    // in cm/cmMachine_standins.cpp; this block and that file go when the real ones land. ----
    // REQUIRES: the machine's lock held.
    void set_initiators();
    void check_initiators();
    void rescan_machine();
    void update_serverpath();
    void machine_down();
    void schedd_down();
    // Applies one schedd report read from stream; the decode result (0 on failure). REQUIRES: no lock held.
    int scheddInfo(OxStream& stream);

    // ---- fields ----
    unsigned status = kNotVerified;
    // The configured initial amount of ConsumableCpus (taken by cmInit); with ALL the startd's cpus.
    int consumableCpus = 0;
    // Startd configuration time and microseconds of the last report that rebuilt the initiators; -1 and -1
    // when the startd reports none.
    int lastConfigTime = 0;
    int lastConfigMicrosec = 0;
    float loadAvgEstimate = 0.0f;
    // Load-average adjustments not yet seen in a startd report.
    int loadAvgAdjustments = 0;
    // Current MACHPRIO (the server-list key) and the one last evaluated, not yet applied.
    float machprio = 0.0f;
    float newMachprio = 0.0f;
    // Monitoring passes that found the machine down with its startd not available.
    int downCount = 0;
    // Steps whose schedd is this machine and that hold resources.
    ResourceAmount<int> scheddStepsRunning{AMOUNT_USED};
    ResourceAmount<int> tasks_running{AMOUNT_USED};
    ResourceAmount<int> dstg_tasks_running{AMOUNT_USED};
    // 1 while a step uses the machine exclusively.
    ResourceAmount<int> exclusiveUse{AMOUNT_USED};
    int preemptMark = 0;
    int virtuallyPreemptedStepCount = 0;
    // 1 while a reservation holds the machine.
    ResourceAmount<int> reservedUse{AMOUNT_USED};
    // The configured limit of steps its schedd may run, copied at configuration time.
    int max_jobs_scheduled = 0;
    int preemptedInitiators = 0;
    int preemptedDstgInitiators = 0;
    // Starters for classes that are not data-staging classes, and for data-staging classes.
    int maxStarters = 0;
    int maxDstgStarters = 0;
    // Swap space and disk as of the last report that counted as a change.
    int64_t lastSwapSpace = 0;
    int64_t lastDisk = 0;
    // When the scheduler was last told that the machine changed.
    int changeTime = 0;
    // Written once by the constructor; -1 for a detached record.
    int machineIndex = -1;
    // Steps pending, running and placed (pending or running, until the step gives the machine up) here,
    // by step id, each with its search path.
    BTree pendingSteps{kStepTreeOrder, step_id_compare};
    BTreePath<cmStep, cmStep> pendingPath{&pendingSteps, "pendingSteps"};
    BTree runningSteps{kStepTreeOrder, step_id_compare};
    BTreePath<cmStep, cmStep> runningPath{&runningSteps, "runningSteps"};
    BTree assignedSteps{kStepTreeOrder, step_id_compare};
    BTreePath<cmStep, cmStep> assignedPath{&assignedSteps, "assignedSteps"};
    // Steps whose schedd is this machine; guarded by its own lock "schedd_steppath".
    BTreeManager<cmStep, cmStep> scheddSteps{step_id_compare, "schedd_steppath", kRankScheddSteppath};
    // Steps found running when the central manager started, charged at the first startd report, and the
    // preempted steps of the same recovery.
    SimpleVector<cmStep*> unaccounted_recovery_steps_list{0, 5};
    SimpleVector<cmStep*> preemption_recovery_steps_list{0, 5};
    // Scratch values of reservation machine selection.
    int RESprio = 0;
    int64_t latest_end_time = 0;
    int already_reserved = 0;
    // The machine's group (a reference of the record's own), or null.
    cmMachineGroup* machineGroup = nullptr;
    // Cached text of the run policy's START expression and the cpus of one processor core.
    string startExprText;
    int pcoreSiblingCount = -1;
    // 1 while a reservation's status applies to the machine, and that reservation's id.
    unsigned char reservedStatus = 0;
    string reservedId;

private:
    static constexpr int kStepTreeOrder = 64;

    int enqueue_step(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn);
    int dequeue_step(BTreePath<cmStep, cmStep>& path, cmStep* step, const char* fn);

    bool initialised_ = false;
};

// Machine tree order: descending MACHPRIO, ties by name.
int machine_prio_compare(const void* key, const void* element);
