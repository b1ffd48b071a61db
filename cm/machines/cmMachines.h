// The machines layer's state: the server list and the cloud server list, the machine numbers, the
// machines found down, and machine monitoring with its timer.
#pragma once

#include "cm/records/cmMachine.h"
#include "thread/BTreeManager.h"
#include "thread/IntervalTimer.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "util/Installed.h"
#include "util/Ref.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"

class cmStep;

// Runs machine monitoring once per machine update interval (cmMachines::monitor_machines with the interval
// in seconds as the silence allowed). Its action takes no lock of the timer's: the pass takes what it needs.
class MonitorMachines : public IntervalTimer {
  public:
    ~MonitorMachines() override { stop(); }
    bool lock_needed() override { return false; }
    void IntervalAction() override;
};

// One object per daemon, a member of the daemon object, which installs it (the()) while it exists. What the
// machines need of the layers above (the policy's machine changes, the backfill scheduler's machine groups
// and start collection, the load-average setting) they ask through MachineHost.
class cmMachines : public Installed<cmMachines> {
  public:
    cmMachines();
    ~cmMachines();
    cmMachines(const cmMachines&) = delete;
    cmMachines& operator=(const cmMachines&) = delete;

    // ---- machine numbers ----
    // Gives a new registry record its number (the records' RecordHost::numberMachine).
    int numberMachine(cmMachine* machine);
    int machineCount() const { return machine_count_; }

    // ---- machine monitoring (cmMachine_monitor.cpp) ----
    // One monitoring pass: machines whose daemons are marked up and that stayed silent longer than seconds
    // go down; the steps of machines that stay down are reported to their schedds; startds with
    // initiators not accounted for are asked to verify their jobs. Linear in machines and their steps.
    // REQUIRES: no lock held (it takes the configuration lock for read while it collects the machines).
    void monitor_machines(int seconds);
    // Machine callback of the status walk when a scale-across cluster comes up: asks a schedd that is
    // available to send the cluster's jobs again. Always 1, so the walk goes on.
    static int sendRefetchTx(cmMachine* machine, void* cluster);

    // ---- the server list (cmMachine_serverpath.cpp) ----
    // After a step started: raises the load-average estimates of its machines by their tasks and
    // re-orders them. REQUIRES: serverpath held for writing, no machine lock held.
    void adjust_loadavg(cmStep* step);
    // Re-orders the machines after raising their estimates by tasks (null: one task each).
    // REQUIRES: serverpath held for writing, no machine lock held.
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* tasks);
    // Puts the assigned steps that wait for machine back through the queues, to be placed elsewhere.
    // REQUIRES: serverpath held for writing; "Update Queues" and machine locks not held.
    void release_assigned(cmMachine* machine);
    // Assigned-queue scan callback: appends step, with a reference, to the cmQueues::AssignedSteps when the
    // step's machine list holds the machine. Null arguments are fatal.
    static void check_machine_assigned(cmStep* step, void* vector, void* machine);
    // Calls callback for every current machine that has reported, in name order, under the machine's
    // read lock, until it answers 0; answers the last result (1 when it was never called).
    // REQUIRES: no machine lock held.
    int send_status(int (*callback)(cmMachine*, void*), void* arg);
    // Calls callback once with no machine; answers its result.
    int send_cluster_status(int (*callback)(cmMachine*, void*), void* arg);

  private:
    SimpleVector<cmMachine*> machine_numbers_{0, 5};
    Semaphore machine_number_lock_;
    int machine_count_ = 0;

  public:
    // The machines in MACHPRIO order, and the cloud machines.
    BTreeManager<cmMachine, cmMachine> serverpath;
    BTreeManager<cmMachine, cmMachine> Cloudserverpath;
    // Machines found down whose steps wait to be reported to their schedds, in the order found; each entry
    // holds a reference. Guarded by "Update Queues".
    static constexpr char kDownListTag[] = "machine_down_list";
    std::vector<Ref<cmMachine, kDownListTag>> machine_down_list;
    // The monitoring pass's timer, last: it stops before the lists it walks go.
    MonitorMachines monitorMachines;
};
