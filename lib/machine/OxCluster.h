// The current cluster's parsed settings: what the daemons act on cluster-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "job/ChangeBits.h"
#include "job/ContextList.h"
#include "machine/OxMCluster.h"
#include "machine/OxResource.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/Vector.h"

struct EXPR;
class Node;

// Scheduling policy codes, as the scheduler objects carry them.
enum SchedulerType : int {
    kSchedulerHoldAndDefer = 0,  // every SCHEDULER_TYPE other than BACKFILL and API
    kSchedulerBackfill = 1,
    kSchedulerApi = 2,
};

// Data-staging modes (DSTG_TIME).
enum DstgMode : int { kDstgJit = 0, kDstgAtSubmit = 1 };

// One class's PREEMPT_CLASS rules: parallel lists, in configuration order.
struct PreemptClassRules {
    std::vector<string> names;  // class names; "avuzoduzes" = every class
    std::vector<int> types;     // 0 ALL, 1 ENOUGH
    std::vector<int> methods;   // 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold
};

// Preempt method words su, vc, rm, sh, uh (any case): their number 0..4, -1 for any other word.
int preempt_method_of(std::string_view word);

// Parses a PREEMPT_CLASS text: entries "ALL:" or "ENOUGH:" (any case), each followed by class names joined
// by commas, each name optionally "/su|vc|rm|sh|uh" (else defaultMethod). Entries are separated by white
// space. False with *why set when the text is not of that form; an empty text has no entries.
bool parse_preempt_class(std::string_view text, int defaultMethod, PreemptClassRules* out, string* why);

// One reading of the configuration fills one OxCluster; its settings do not change afterwards, so readers
// need only hold the configuration lock for read. The network-id list has its own lock (a leaf) besides.
class OxCluster {
  public:
    // One FLOATING_RESOURCES entry: name(amount), or name(ALL).
    struct FloatingResource {
        string name;
        int64_t amount = 0;
        bool all = false;
    };

    struct Settings {
        string name;                 // the cluster's name; empty outside a multicluster
        string scheduler_type_text;  // SCHEDULER_TYPE as written
        string sysprio;              // SYSPRIO expression; empty when not configured
        string machprio;             // MACHPRIO expression; empty when not configured
        int negotiator_cycle_time_limit = 0;
        int sysprio_threshold_to_ignore_step = INT32_MIN;
        int preemption_support = 1;  // 1 NONE, 2 FULL, 3 NO_ADAPTER
        string default_preempt_method;
        bool preempt_invading_steps = false;
        bool rgm = false;                // WORKLOAD_MANAGER = RGM
        bool user_command_init = false;  // USER_COMMAND_INIT
        // Multicluster and scale-across.
        bool multicluster = false;
        bool scale_across_main = false;  // the local cluster stanza's main_scale_across_cluster
        int scale_across_scheduling_timeout = 300;
        int local_cm_polling_interval = 60;
        string cluster_metric;
        // The multicluster's members from the cluster stanzas, by name; empty outside a
        // multicluster (MULTICLUSTER false or no stanza with local = true).
        struct Member {
            string name;
            unsigned flags = 0;  // OxMCluster's MAIN and LOCAL bits
            bool local = false;  // this cluster's own stanza
            OxMClusterUsage usage;
        };
        std::vector<Member> members;
        // Torusline.
        bool torusline = false;
        string tl_bridge_library;
        string tl_bridge_model;
        int tl_bridge_message_level = 0;
        int tl_min_partition_size = 32;
        bool tl_partition_reuse = false;
        // Data staging.
        int dstg_time = kDstgAtSubmit;
        int dstg_min_scheduling_interval = 900;
        // Reservations.
        int max_reservations = 10;  // negative: no limit
        int reservation_setup_time = 60;
        int reservation_min_advance_time = 0;  // minutes
        int reservation_priority = 0;          // 0 NONE, 1 HIGH
        bool reservation_can_be_exceeded = true;
        bool bound_steps_may_outlast_reservation = false;
        // Resources.
        std::vector<FloatingResource> floating_resources;  // in the order written; a repeated name: the first
        std::vector<unsigned long> network_ids;            // the switch networks, ascending, without repeats
        std::vector<string> schedule_by_resources;
        std::vector<string> enforce_resource_usage;
        bool enforce_resource_submission = false;
        bool large_pages_count_as_real_memory = false;  // ConsumableMemory is then the total real memory
        // Security and administration.
        std::vector<string> admins;  // OXBAR_ADMIN
        string sec_mechanism;        // NONE, ZKSEC or DCE
        std::vector<string> central_managers;
        std::vector<string> resource_managers;
        bool machine_authenticate = false;
        // Places.
        string release_dir, bin_dir, comm_dir, log_dir, spool_dir, execute_dir, history;
        // Class rules as written: START_CLASS[class] and PREEMPT_CLASS[class].
        std::map<string, string> start_class;
        std::map<string, string> preempt_class;
        // Names of the configured machine stanzas: the cluster's machine list.
        std::vector<string> machines;
    };

    explicit OxCluster(Settings settings);
    ~OxCluster();
    OxCluster(const OxCluster&) = delete;
    OxCluster& operator=(const OxCluster&) = delete;

    const Settings& settings() const { return s_; }
    const string& name() const { return s_.name; }

    // BACKFILL and API (any case) choose those policies; any other text is hold-and-defer.
    SchedulerType scheduler_type() const { return scheduler_type_; }
    bool has_sysprio() const { return !s_.sysprio.empty(); }
    bool has_machprio() const { return !s_.machprio.empty(); }
    // "SYSPRIO = <expression>", the statement the expression parser takes; empty when not configured.
    string sysprio_statement() const;
    string machprio_statement() const;
    // The parsed expressions (null when not configured); the cluster owns them. A set frees the previous one.
    EXPR* sysprio() const { return sysprio_expr_; }
    EXPR* machprio() const { return machprio_expr_; }
    void set_sysprio(EXPR* e);
    void set_machprio(EXPR* e);
    // Which cluster fields (codes of the 17000 range) changed since they were last sent.
    ChangeBits& changeBits() { return changes_; }
    int negotiator_cycle_time_limit() const { return s_.negotiator_cycle_time_limit; }
    int sysprio_threshold_to_ignore_step() const { return s_.sysprio_threshold_to_ignore_step; }
    // 0 and 1 mean no preemption.
    int preemption_support() const { return s_.preemption_support; }
    // Adapter preemption: a suspended step's adapter windows may be used by its preemptor (PREEMPTION_SUPPORT
    // FULL; NO_ADAPTER keeps them with the suspended step).
    bool isAdptPmpt() const { return s_.preemption_support == 2; }
    bool rgm() const { return s_.rgm; }
    bool torusline() const { return s_.torusline; }
    int tl_min_partition_size() const { return s_.tl_min_partition_size; }
    bool tl_partition_reuse() const { return s_.tl_partition_reuse; }
    // Bridge messages are logged when TL_BRIDGE_MESSAGE_LEVEL is above 0.
    bool tl_bridge_messages() const { return s_.tl_bridge_message_level > 0; }
    int dstg_time() const { return s_.dstg_time; }
    bool multicluster() const { return s_.multicluster; }
    // The scale-across MAIN cluster: multicluster is configured and the local cluster stanza says
    // main_scale_across_cluster. Reads the configuration only.
    bool isScaleAcrossMain() const { return s_.multicluster && s_.scale_across_main; }
    // The scale-across LOCAL cluster: multicluster is configured, this cluster has a member record, and its
    // flags carry the LOCAL bit without the MAIN bit.
    bool isScaleAcrossLocal() const;

    // ---- the multicluster's member records ----
    // Each answers a record with a reference taken under tag (the caller drops it with rel_ref(tag)), or
    // null. This cluster's own record (none outside a multicluster):
    OxMCluster* getMCluster(const char* tag) const;
    // The MAIN's record (the first member, by name, whose flags carry the MAIN bit):
    OxMCluster* getMainCluster(const char* tag) const;
    // The member of that name (exact):
    OxMCluster* getRemoteCluster(const string& name, const char* tag) const;
    // The member whose central manager runs on the machine (an OxMachine or a subclass; its name against
    // the central-manager host that contact gave, without regard to case). In the header, so that only the
    // callers, which have machines, refer to the machine classes:
    template <class MachineT>
    OxMCluster* getRemoteCluster(const MachineT* machine, const char* tag) const {
        return machine ? getRemoteClusterOfCM(machine->name(), tag) : nullptr;
    }
    OxMCluster* getRemoteClusterOfCM(const string& cmHost, const char* tag) const;
    // The other member that host belongs to: its central-manager host or one of its inbound or outbound
    // hosts (the senders whose cluster transactions a daemon takes).
    OxMCluster* getRemoteClusterOfHost(const string& host, const char* tag) const;
    // Appends to list the other members active for scale-across (MAIN or LOCAL bit, up, and in contact),
    // and their names to names when given; without a member record of this cluster the list is left alone.
    void getActiveScaleAcrossClusters(ContextList<OxMCluster>& list, std::vector<string>* names) const;
    // Asks the network layer to make contact with the member's central manager (OxMCluster's requester).
    void requestRemoteCMContact(OxMCluster* cluster) const;
    // Asks it for every other member.
    void requestRemoteCMContacts() const;

    // The floating resources (the cluster's consumable resources).
    OxResourceList& resources() { return resources_; }
    const OxResourceList& resources() const { return resources_; }
    // The floating resource named name (compared without regard to case) with mplId selected on it; null
    // when the cluster has none of that name.
    OxResource* getResource(const string& name, int mplId) { return resources_.getResource(name, mplId); }
    // What a node's consumable requirements are resolved against.
    enum ResolveAgainst : int {
        kResolveFreeInPlan = 0,  // what is free over the time points under test (the peak use of the range)
        kResolveCapacity = 1,    // the totals
        kResolveFreeNow = 2,     // what is free now (the real use)
    };
    // How many task instances of the node its consumable requirements allow on a machine's resources, or
    // without them on the floating ones: the node's own requirements (node_resources) are taken once
    // for the machine instance, then each task instance asks for the requirements of the node's most
    // demanding task. 0 when the node's own requirements do not fit. Only the resources the cluster
    // schedules by (SCHEDULE_BY_RESOURCES) limit; a requirement of a resource that the list does not name,
    // or that the resources asked do not hold, limits nothing. INT_MAX when nothing limits. REQUIRES: the
    // machine's lock held; the floating resources are "Update Queues"' to guard.
    int resolveHowManyResources(Node& node, ResolveAgainst against, OxResourceList* machine);
    // 0 when one machine instance of the node fits (its own requirements once, each task's once per task
    // instance), -1 when it does not.
    int resolveResources(Node& node, ResolveAgainst against, OxResourceList* machine);
    // True when SCHEDULE_BY_RESOURCES names the resource (compared without regard to case).
    bool schedulesBy(const string& name) const;
    // Gives back what the step uses of the machine's consumable resources of the resource type; answers
    // the amount given back. REQUIRES: the machine's lock held.
    static int64_t releaseResources(const string& stepId, OxResourceList& machineResources, int resourceType);
    // Copies the cluster's network ids into out under the network-id lock (read): out takes the list's
    // capacity, count and growth increment. A cluster without network ids leaves out empty.
    void get_networkid_list_copy(Vector<unsigned long>& out) const;

    // The log-saving switch (the master's ControlSavelog order, 112): on as the configuration is read, and
    // the one setting that changes while this reading is in force.
    bool saveLogs() const { return save_logs_.load(); }
    void setSaveLogs(bool on) { save_logs_.store(on); }

    // True when name is on OXBAR_ADMIN.
    bool is_admin(const string& name) const;
    // The rule texts of a class; null when the class has none.
    const string* start_class(const string& class_name) const;
    const string* preempt_class(const string& class_name) const;
    // The class's PREEMPT_CLASS rules; null when it has none (no text, or a text without entries).
    const PreemptClassRules* getPreemptclass(const string& className) const;
    // DEFAULT_PREEMPT_METHOD as a method number, 0..4 (suspend when not configured).
    int default_preempt_method() const { return default_preempt_method_; }
    // Gives back what the step uses of the cluster's floating resources of the resource type; answers
    // the amount given back. REQUIRES: "Update Queues" held, as for every use of the floating resources.
    int64_t releaseResources(const string& stepId, int resourceType) {
        return releaseResources(stepId, resources_, resourceType);
    }

  private:
    Settings s_;
    SchedulerType scheduler_type_;
    EXPR* sysprio_expr_ = nullptr;
    EXPR* machprio_expr_ = nullptr;
    int default_preempt_method_ = 0;
    std::map<string, PreemptClassRules> preempt_rules_;
    ChangeBits changes_{kSpecRangeCluster, 999};  // the cluster range, 17001-17999
    OxResourceList resources_;
    Vector<unsigned long> network_ids_;
    mutable Semaphore network_id_lock_;
    std::atomic<bool> save_logs_{true};
    // The member records (one reference each) and this cluster's own among them (null outside a
    // multicluster). Built once; what changes in them has the records' own lock.
    std::vector<OxMCluster*> members_;
    OxMCluster* own_member_ = nullptr;
    // "OxCluster members": held for reading around the member walks, traced with the operation's name.
    mutable Semaphore members_lock_;
};
