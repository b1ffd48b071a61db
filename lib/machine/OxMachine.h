// OxMachine: what a machine's startd and schedd report, its parts, expression variables and order queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "job/ChangeBits.h"
#include "job/ContextList.h"
#include "machine/CpuManager.h"
#include "machine/Machine.h"
#include "machine/MachineFields.h"
#include "machine/MachineQueue.h"
#include "machine/OxMachineGroup.h"
#include "machine/McmManager.h"
#include "machine/OxAdapter.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"
#include "machine/PCoreManager.h"
#include "util/String.h"
#include "util/Vector.h"

class OutboundTransAction;

// Heartbeat status of a machine.
enum HeartbeatStatus_t : int {
    HB_UNKNOWN = 0,
    HB_UP = 1,
    HB_DOWN = 2,
};

// A machine as its daemons report it. Memories are in megabytes, swap space, disk and tmp in kilobytes, times
// in seconds. The full form carries every field below; the run policy is a record that a machine may lack;
// the adapter list, the consumable resources and the three processor books always exist.
//
// Setters store a value only when it differs from the one held and then mark its field code in the changed
// attributes (changes()); callers hold the machine's lock (machineLock()) for writing.
class OxMachine : public Machine {
    OX_FIELDS(OxMachine)

    // Builds the queue of one kind for a machine. The network layer (or a test) installs it; it must answer a
    // queue, which the machine then owns (a queue that cannot deliver refuses its orders).
    using QueueMaker = MachineQueue* (*)(OxMachine& machine, MachineQueueKind kind);

    explicit OxMachine(const char* name = "");
    ~OxMachine() override;

    OX_Type sub_type() const override { return OX_Type(kTypeOxMachine); }

    // Expression variables (names without regard to case): Machine, Arch, OpSys, Memory, TotalMemory,
    // FreeRealMemory, VirtualMemory (swap space in megabytes), Disk, LoadAvg, Cpus, Speed, CustomMetric,
    // KeyboardIdle, State, Feature (string list), Pool (integer list) and the available amount of each
    // consumable resource by its name; then the value fields by their field names. Null for anything else.
    Element* fetch(const char* name) override;
    Element* fetch(OX_Specification spec) override { return Machine::fetch(spec); }
    // The same variables bound per name, for expressions (a subclass with fields of its own overrides it).
    const ExprClass* expr_class() const override;

    // For the lists of machines: the registry's record of the name a key gives, whose reference stays with
    // the registry, or for an unknown name a new detached record of that name (reference count 0); null for a
    // key that is not a non-empty string or a record that is not an OxMachine.
    static OxMachine* allocate(Element& key);
    // The registry's record of the key's name with a reference for the caller, or null.
    static OxMachine* locate(Element& key);
    // The lists of machines never read a peer's bytes into a record of the registry. readTwin answers a new
    // detached record of the record's class and name to read into (reference count 0, freed by the list;
    // null for a detached record, which is read in place); mergeTwin then hands what the twin read to the
    // record (mergeReport, under the record's lock for writing) when the stream's machine writer is that
    // machine, and otherwise leaves the record as it is. A thread reading from a machine's own stream holds
    // no lock ranked above the machine locks, nor that machine's lock.
    static Context* readTwin(Context& shared);
    static void mergeTwin(OxStream& s, Context& shared, Context& twin);
    // Takes the values of the startd and schedd reports that from read (every one after a fast path),
    // marking those that change. REQUIRES: the machine's lock held for writing.
    void mergeReport(const OxMachine& from);

    // Reading a twin remembers which fields arrived.
    int decode(OX_Specification spec, OxStream& s) override;
    int routeFastPath(OxStream& s) override;

    // ---- the changed attributes ----
    const ChangeBits& changes() const { return changes_; }
    void clearChanges() { changes_.clearAll(); }
    // Marks a field changed without a new value (a record that starts in a state worth reporting).
    void markChanged(OX_Specification code) { changes_.setChangeBit(code); }

    // ---- startd report ----
    const string& get_architecture() const { return arch_; }
    void set_architecture(const string& v) { change_(arch_, v, kSpecMachineArch); }
    const string& get_opsys() const { return opsys_; }
    void set_opsys(const string& v) { change_(opsys_, v, kSpecMachineOpSys); }
    int get_cpus() const { return cpus_; }
    void set_cpus(int v) { change_(cpus_, v, kSpecMachineCpus); }
    int64_t get_real_memory() const { return real_memory_; }
    void set_real_memory(int64_t v) { change_(real_memory_, v, kSpecMachineRealMemory); }
    int64_t get_total_real_memory() const { return total_real_memory_; }
    void set_total_real_memory(int64_t v) { change_(total_real_memory_, v, kSpecMachineTotalRealMemory); }
    int64_t get_free_real_memory() const { return free_real_memory_; }
    void set_free_real_memory(int64_t v) { change_(free_real_memory_, v, kSpecMachineFreeRealMemory); }
    int64_t get_swap_space() const { return swap_space_; }
    void set_swap_space(int64_t v) { change_(swap_space_, v, kSpecMachineSwapSpace); }
    int64_t get_disk() const { return disk_; }
    void set_disk(int64_t v) { change_(disk_, v, kSpecMachineDisk); }
    int64_t get_tmp() const { return tmp_; }
    void set_tmp(int64_t v) { change_(tmp_, v, kSpecMachineTmp); }
    double get_load_average() const { return load_average_; }
    void set_load_average(double v) { change_(load_average_, v, kSpecMachineLoadAverage); }
    double get_machine_speed() const { return speed_; }
    void set_machine_speed(double v) { change_(speed_, v, kSpecMachineSpeed); }
    int get_custom_metric() const { return custom_metric_; }
    void set_custom_metric(int v) { change_(custom_metric_, v, kSpecMachineCustomMetric); }
    int get_keyboard_idle() const { return keyboard_idle_; }
    void set_keyboard_idle(int v) { change_(keyboard_idle_, v, kSpecMachineKeyboardIdle); }
    int64_t get_large_page_size() const { return large_page_size_; }
    void set_large_page_size(int64_t v) { change_(large_page_size_, v, kSpecMachineLargePageSize); }
    int64_t get_large_page_count() const { return large_page_count_; }
    void set_large_page_count(int64_t v) { change_(large_page_count_, v, kSpecMachineLargePageCount); }
    int64_t get_large_page_free() const { return large_page_free_; }
    void set_large_page_free(int64_t v) { change_(large_page_free_, v, kSpecMachineLargePageFree); }
    int64_t get_pages_paged_in() const { return pages_paged_in_; }
    void set_pages_paged_in(int64_t v) { change_(pages_paged_in_, v, kSpecMachinePagesPagedIn); }
    int64_t get_pages_paged_out() const { return pages_paged_out_; }
    void set_pages_paged_out(int64_t v) { change_(pages_paged_out_, v, kSpecMachinePagesPagedOut); }
    int64_t get_pages_freed() const { return pages_freed_; }
    void set_pages_freed(int64_t v) { change_(pages_freed_, v, kSpecMachinePagesFreed); }
    int64_t get_pages_scanned() const { return pages_scanned_; }
    void set_pages_scanned(int64_t v) { change_(pages_scanned_, v, kSpecMachinePagesScanned); }
    // SMT: 0 off, 1 and 3 on, 2 not supported.
    int get_smt_state() const { return smt_state_; }
    void set_smt_state(int v) { change_(smt_state_, v, kSpecMachineSmtState); }
    int get_rset_support_type() const { return rset_support_type_; }
    void set_rset_support_type(int v) { change_(rset_support_type_, v, kSpecMachineRsetSupportType); }
    // The startd's state text ("Down", "Idle", "Running", "Busy", "Drain", ...).
    const string& get_startd_state() const { return startd_state_; }
    void set_startd_state(const string& v) { change_(startd_state_, v, kSpecMachineStartdState); }
    int get_startd_running() const { return startd_running_; }
    void set_startd_running(int v) { change_(startd_running_, v, kSpecMachineStartdRunning); }
    // Whether the machine's master runs a startd and a schedd there, as it last said (-1 until it has).
    int get_startd_runs_here() const { return startd_runs_here_; }
    void set_startd_runs_here(int v) { change_(startd_runs_here_, v, kSpecMachineStartdRunsHere); }
    int get_schedd_runs_here() const { return schedd_runs_here_; }
    void set_schedd_runs_here(int v) { change_(schedd_runs_here_, v, kSpecMachineScheddRunsHere); }
    int get_startd_configtime() const { return startd_configtime_; }
    void set_startd_configtime(int v) { change_(startd_configtime_, v, kSpecMachineStartdConfigTime); }
    int get_startd_microsec_time() const { return startd_microsec_time_; }
    void set_startd_microsec_time(int v) {
        change_(startd_microsec_time_, v, kSpecMachineStartdMicrosecTime);
    }
    int get_startd_enteredstate() const { return startd_enteredstate_; }
    void set_startd_enteredstate(int v) { change_(startd_enteredstate_, v, kSpecMachineStartdEnteredState); }
    double get_hierarchical_level_delay() const { return hierarchical_level_delay_; }
    // Stores the larger of v and 0.0.
    void set_hierarchical_level_delay(double v);
    int get_running_tasks() const { return running_tasks_; }
    void set_running_tasks(int v) { change_(running_tasks_, v, kSpecMachineRunningTasks); }
    const Vector<string>& get_feature_list() const { return features_; }
    void set_feature_list(const Vector<string>& v);
    const Vector<int>& get_pool_list() const { return pools_; }
    void set_pool_list(const Vector<int>& v);

    // ---- schedd report: the schedd state (0 available; 7 taken down) and its job counts ----
    int get_schedd_state() const { return schedd_state_; }
    void set_schedd_state(int v) { change_(schedd_state_, v, kSpecMachineScheddState); }
    int get_total_jobs() const { return total_jobs_; }
    void set_total_jobs(int v) { change_(total_jobs_, v, kSpecMachineTotalJobs); }
    int get_idle_jobs() const { return idle_jobs_; }
    void set_idle_jobs(int v) { change_(idle_jobs_, v, kSpecMachineIdleJobs); }
    int get_pending_jobs() const { return pending_jobs_; }
    void set_pending_jobs(int v) { change_(pending_jobs_, v, kSpecMachinePendingJobs); }
    int get_starting_jobs() const { return starting_jobs_; }
    void set_starting_jobs(int v) { change_(starting_jobs_, v, kSpecMachineStartingJobs); }
    int get_running_jobs() const { return running_jobs_; }
    void set_running_jobs(int v) { change_(running_jobs_, v, kSpecMachineRunningJobs); }
    int get_unexpanded_jobs() const { return unexpanded_jobs_; }
    void set_unexpanded_jobs(int v) { change_(unexpanded_jobs_, v, kSpecMachineUnexpandedJobs); }
    int get_held_jobs() const { return held_jobs_; }
    void set_held_jobs(int v) { change_(held_jobs_, v, kSpecMachineHeldJobs); }
    int get_removed_jobs() const { return removed_jobs_; }
    void set_removed_jobs(int v) { change_(removed_jobs_, v, kSpecMachineRemovedJobs); }
    int get_remove_pending_jobs() const { return remove_pending_jobs_; }
    void set_remove_pending_jobs(int v) { change_(remove_pending_jobs_, v, kSpecMachineRemovePendingJobs); }
    int get_completed_jobs() const { return completed_jobs_; }
    void set_completed_jobs(int v) { change_(completed_jobs_, v, kSpecMachineCompletedJobs); }

    // Takes the schedd's report (its state and job counts) from another record of the machine. A schedd and
    // a startd each send the machine whole with the other daemon's part at its defaults: a receiver keeps
    // each daemon's part from that daemon's report only.
    void takeScheddReport(const OxMachine& from);

    // ---- configuration values ----
    const string& get_subnet() const { return subnet_; }
    void set_subnet(const string& v) { change_(subnet_, v, kSpecMachineSubnet); }
    int get_master_node_exclusive() const { return master_node_exclusive_; }
    void set_master_node_exclusive(int v) {
        change_(master_node_exclusive_, v, kSpecMachineMasterNodeExclusive);
    }
    int get_submit_only() const { return submit_only_; }
    void set_submit_only(int v) { change_(submit_only_, v, kSpecMachineSubmitOnly); }
    int get_reservation_permitted() const { return reservation_permitted_; }
    void set_reservation_permitted(int v) {
        change_(reservation_permitted_, v, kSpecMachineReservationPermitted);
    }
    // 0 none, 1 full, 2 shared.
    int get_provision_node() const { return provision_node_; }
    void set_provision_node(int v) { change_(provision_node_, v, kSpecMachineProvisionNode); }
    int get_master_mach_priority() const { return master_mach_priority_; }
    void set_master_mach_priority(int v) {
        change_(master_mach_priority_, v, kSpecMachineMasterMachPriority);
    }
    int get_schedd_fenced() const { return schedd_fenced_; }
    void set_schedd_fenced(int v) { change_(schedd_fenced_, v, kSpecMachineScheddFenced); }
    // ConsumableCpus ALL: the startd's cpu count is the resource's amount.
    int get_consumable_cpus_all() const { return consumable_cpus_all_; }
    void set_consumable_cpus_all(int v) { change_(consumable_cpus_all_, v, kSpecMachineConsumableCpusAll); }
    int enforceResources() const { return enforce_resources_; }
    void set_enforce_resources(int v) { change_(enforce_resources_, v, kSpecMachineEnforceResources); }

    // ---- state of the record ----
    // Time of the last report.
    int64_t get_time_stamp() const { return time_stamp_; }
    void set_time_stamp(int64_t v) { change_(time_stamp_, v, kSpecMachineTimeStamp); }
    // Logged under the heartbeat flag.
    void setMachineHeartbeatStatusValue(HeartbeatStatus_t status);
    HeartbeatStatus_t machineHeartbeatStatusValue();
    // 1 when the adapters changed so that the machine needs a reset; set by whoever decodes its adapters.
    int adapterStateChanged() const { return adapter_state_changed_; }
    void setAdapterStateChanged(int v) { adapter_state_changed_ = v; }

    // The ids of the steps on the machine.
    const Vector<string>& get_step_list() const { return step_list_; }
    // Empties the list, then (for a non-null element) inserts its texts: a string or a string array.
    void set_step_list(Element* steps);
    // Inserts the texts of a string or a string array.
    void append_step_list(Element* steps);
    void append_step(const string& stepId);

    // The ids of the reservations that include the machine, as sent in the full form; the central manager
    // builds them from its own books.
    virtual Vector<string> build_reservation_list() const { return reservation_list_; }
    const Vector<string>& get_reservation_list() const { return reservation_list_; }
    void set_reservation_list(const Vector<string>& ids) { reservation_list_ = ids; }

    // ---- parts ----
    // The run policy; null when the machine has none.
    OxRunpolicy* runpolicy() const { return runpolicy_.get(); }
    // Takes a reference on the new policy (null removes it).
    void setRunpolicy(OxRunpolicy* policy) { runpolicy_.reset(policy); }
    ContextList<OxAdapter>& adapters() { return adapters_; }
    int adapterCount() const { return adapters_.count(); }
    OxResourceList& resources() { return resources_; }
    // The named consumable resource (compared without regard to case) at the multiprogramming level, or null.
    OxResource* getResource(const string& name, int mplId = 0) { return resources_.getResource(name, mplId); }
    // True when the machine has the consumable ConsumableCpus, so that its cpus are accounted per task.
    virtual bool isConsumableCpusEnabled() { return getResource("ConsumableCpus") != nullptr; }
    CpuManager* cpuManager() const { return cpu_manager_.get(); }
    PCoreManager* pcoreManager() const { return pcore_manager_.get(); }
    McmManager* mcmManager() const { return mcm_manager_.get(); }

    // ---- order queues ----
    // Each hands the order to the machine's queue of its kind, which owns it from then on: answers 0 when
    // queued, -1 when the queue refused and dropped it. A process that sends orders installs a queue maker
    // (or the queues themselves) first; queueing without either is a broken invariant.
    int queueSchedd(OutboundTransAction* t) { return queue(kScheddQueue, t); }
    int queueStartd(OutboundTransAction* t) { return queue(kStartdQueue, t); }
    int queueStreamMaster(OutboundTransAction* t) { return queue(kStreamMasterQueue, t); }
    int queueDgramMaster(OutboundTransAction* t) { return queue(kDgramMasterQueue, t); }
    int queueLocal(OutboundTransAction* t) { return queue(kLocalQueue, t); }
    int queue(MachineQueueKind kind, OutboundTransAction* t);
    // The queue of a kind, built by the maker on first use; null when none can be had.
    MachineQueue* getQueue(MachineQueueKind kind);
    // Installs a queue of a kind, which the machine then owns (null removes it); a previous queue is deleted.
    void setQueue(MachineQueueKind kind, MachineQueue* queue);
    // Answers the maker it replaces.
    static QueueMaker setQueueMaker(QueueMaker maker);

    // ---- machine group ----
    // The machine's group ("default" without a configured grouping), with a reference for the caller.
    OxMachineGroup* get_machine_group();
    // The machine's current instance of its group with a reference for the caller, or null.
    // REQUIRES: the machine's lock held.
    OxMachineGroupInstance* get_machine_group_instance();
    // Makes inst the current instance (the machine takes a reference; null clears it).
    // REQUIRES: the machine's lock held for writing.
    void set_machine_group_instance(OxMachineGroupInstance* inst);

private:
    template <class T>
    void change_(T& member, const T& value, OX_Specification code) {
        if (member == value) return;
        member = value;
        changes_.setChangeBit(code);
    }
    template <class T>
    void change_list_(Vector<T>& member, const Vector<T>& value, OX_Specification code);
    Vector<string> routedReservations() const { return build_reservation_list(); }
    void receiveReservations(const Vector<string>& ids) { reservation_list_ = ids; }
    // The available amount of the consumable resource of that name, or null when the machine has none.
    Element* fetchConsumable(const char* name);

    // Whether what was read arrived, on a twin (readTwin): the changed attributes mark the fields received.
    bool received(OX_Specification code) const { return read_whole_ || changes_.isChanged(code); }

    ChangeBits changes_;
    bool twin_ = false;        // a twin of a registry record: fields read are marked as received
    bool read_whole_ = false;  // a twin read by the fast path, which carries every field
    string arch_;
    string opsys_;
    int cpus_ = 0;
    int64_t real_memory_ = 0;
    int64_t total_real_memory_ = 0;
    int64_t free_real_memory_ = 0;
    int64_t swap_space_ = 0;
    int64_t disk_ = 0;
    int64_t tmp_ = 0;
    double load_average_ = 0.0;
    double speed_ = 1.0;
    int custom_metric_ = 0;
    int keyboard_idle_ = 0;
    int64_t large_page_size_ = 0;
    int64_t large_page_count_ = 0;
    int64_t large_page_free_ = 0;
    int64_t pages_paged_in_ = 0;
    int64_t pages_paged_out_ = 0;
    int64_t pages_freed_ = 0;
    int64_t pages_scanned_ = 0;
    int smt_state_ = 2;
    int rset_support_type_ = 0;
    string startd_state_ = "Down";
    int startd_running_ = 0;
    int startd_runs_here_ = -1;
    int schedd_runs_here_ = -1;
    int startd_configtime_ = 0;
    int startd_microsec_time_ = 0;
    int startd_enteredstate_ = 0;
    double hierarchical_level_delay_ = 0.0;
    int running_tasks_ = 0;
    Vector<string> features_;
    Vector<int> pools_;
    int schedd_state_ = 7;
    int total_jobs_ = 0;
    int idle_jobs_ = 0;
    int pending_jobs_ = 0;
    int starting_jobs_ = 0;
    int running_jobs_ = 0;
    int unexpanded_jobs_ = 0;
    int held_jobs_ = 0;
    int removed_jobs_ = 0;
    int remove_pending_jobs_ = 0;
    int completed_jobs_ = 0;
    string subnet_;
    int master_node_exclusive_ = 0;
    int submit_only_ = 0;
    int reservation_permitted_ = 1;
    int provision_node_ = 0;
    int master_mach_priority_ = 0;
    int schedd_fenced_ = 0;
    int consumable_cpus_all_ = 0;
    int enforce_resources_ = 0;
    int64_t time_stamp_ = 0;
    HeartbeatStatus_t heartbeat_status_ = HB_UNKNOWN;
    int adapter_state_changed_ = 0;
    Vector<string> step_list_;
    Vector<string> reservation_list_;

    ContextRef<OxRunpolicy> runpolicy_;
    ContextList<OxAdapter> adapters_;
    OxResourceList resources_;
    ContextRef<CpuManager> cpu_manager_;
    ContextRef<PCoreManager> pcore_manager_;
    ContextRef<McmManager> mcm_manager_;

    // "machine queues" guards the queue slots only; queues are built and used outside it.
    Semaphore queue_lock_;
    std::unique_ptr<MachineQueue> queues_[kMachineQueueKinds];
    OxMachineGroup* machine_group_ = nullptr;               // a reference of the machine's own
    OxMachineGroupInstance* machine_group_instance_ = nullptr;  // likewise
};
