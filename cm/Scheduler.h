// The scheduling policies: the abstract Scheduler and the backfill, hold-and-defer and external policies.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/BitVector.h"

#include "util/ResourceAmount.h"
#include "util/String.h"

class Accumulator;
class ClassRec;
class cmJob;
class cmReservation;
template <class T, class K>
class BTreeManager;
class cmMachine;
class cmStep;
class Machine_Allocation;
class Node;
class RunClassRec;
struct StartClassRec;
template <class T, class K>
class BTreePath;
struct HoldDeferCycle;
template <class T>
class Vector;

// One policy object per daemon, created once by cm::init_params and kept across reconfigurations.
class Scheduler {
  public:
    Scheduler(int policy, int bitmapWidth);
    virtual ~Scheduler();
    // The daemon's policy object, which the daemon installs when it makes it; null before one is made.
    static Scheduler* current() { return current_; }
    static void install(Scheduler* scheduler) { current_ = scheduler; }
    // Removes the object when it is the one installed.
    static void remove(Scheduler* scheduler) {
        if (current_ == scheduler) current_ = nullptr;
    }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Puts classes that share a machine into one scheduling domain. Runs once at start-up, before any
    // other thread exists, so it walks the machine tree without its lock.
    virtual void scheduler_init();
    // One scheduling cycle, run by the negotiator thread.
    virtual void do_dispatching() = 0;
    // A machine changed: bit maps built before now are rebuilt.
    virtual void inform_changes(cmMachine* machine);
    // Keeps the step on or off the wall-clock queues by its state and limits.
    virtual void manage_wallclockqueue(cmStep* step);
    // when: 0 tests for placement now (the only test that records usages in the allocation), 1 for the
    // qualification build; 1-3 test a started step as if it had not started; 4 is 0 under preemption 3.
    // 0, or the machine's failure code; count = the node instances the machine's processors can host
    // (2147483647 when the step asks for no resource set).
    virtual int check_rset_usage(Node* node, Machine_Allocation* allocation, int when, int& count);
    // The node instances the machine's adapters can serve (0 refuses, 2147483647 unlimited); the last
    // argument is unused. A null allocation is a broken invariant.
    virtual int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation, int when,
                                    int unused);
    // 0 when the step may start (the base has no start-class rule).
    virtual int checkStartClass(cmStep* step, bool flag);
    virtual int checkStartClass(cmStep* step, cmMachine* machine, bool flag);
    virtual void addMachine(int index, cmMachine& machine);

    // The limits of one START_CLASS rule for a class: the "avuzoduzes" limit and the class's own, each
    // 2147483647 when the rule names none (later terms override earlier ones); true when it names either.
    static bool getStartClassConstraints(StartClassRec* rule, ClassRec* cls, int& allLimit, int& classLimit);

    // ---- machine qualification and fit (Scheduler_fit.cpp) ----
    // Builds the step's qualification vector, or that of every member of its coscheduled set.
    // REQUIRES: serverpath and the step's lock held.
    void create_vector_map(cmStep* step);
    void do_create_vector_map(cmStep* step);
    // Between begin and end, steps alike in all the machine walk of the qualification reads (see
    // qualification_key_) share one walk until a machine changes (inform_changes). The backfill cycle
    // shares so; end lets go of what was kept.
    void beginSharedQualifications() {
        shared_qualifications_.clear();
        sharing_qualifications_ = true;
    }
    void endSharedQualifications() {
        shared_qualifications_.clear();
        sharing_qualifications_ = false;
    }
    // Appends what placement and qualification read of the step's class and shape: class, node usage,
    // large pages, job type, interactivity, image size, and per node its sizes, requirements and
    // preferences texts and consumables (its own and its tasks').
    static void append_step_key(cmStep* step, const std::vector<Node*>& nodes, std::string& key);
    // Appends one field of such a key, length first, so that no two texts run into each other.
    static void append_key_field(std::string& key, std::string_view text);
    // Whether a machine walk for the step reads something of the step's own beyond such a key (host list,
    // task geometry, affinity, adapters, coscheduling), or writes debug lines that name it.
    static bool walk_reads_the_steps_own(cmStep* step);
    // How many qualification builds took a walk of a step alike.
    uint64_t qualificationsShared() const { return qualifications_shared_; }
    // 0 usable; -1 refused; 1 usable although an adapter requirement for "sn_single" failed (the last
    // failed requirement decides).
    int check_machine(cmStep* step, cmMachine* machine, bool withRequirements);
    // 0 fits; -2 refused by check_machine; -1 starters, START_CLASS, run class, class initiators or
    // consumables; 1 adapters; or the non-zero result of check_rset_usage. The node must be bound to its
    // step (Node::step_, set by the placement and the qualification build); an unbound one is a broken
    // invariant, as for check_rset_usage.
    int check_resources(Node* node, Machine_Allocation* allocation, bool withRequirements);
    // As check_resources, and slots = the tasks of the node the machine can still take.
    int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* allocation, int& slots,
                               bool withRequirements);
    // The two forms behind check_adapter_usage; mpl only names the level in the log lines.
    int check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* allocation, int when,
                                    int mpl);
    int check_au_for_started_job(cmStep* step, Node* node, Machine_Allocation* allocation, int when, int mpl);

    // Whether the fit test runs the resource-set (affinity) check of the step on the machine.
    static bool wantsAffinity(cmStep* step, cmMachine* machine);

    // Bits of every qualification bit set: a multiple of 32 above the machine count.
    int numberOfBits() const { return number_of_bits_; }
    // Tasks of the step already placed on the machine under test by earlier nodes of the same solution;
    // the starter and class tests count them beside the node's own. Set by the placement around a test.
    void setPlannedTasks(int n) { planned_tasks_ = n; }

    // Files the newly arrived jobs (taken off the new-jobs list first); with out given, the jobs and their
    // list references pass to it, otherwise the references are released. REQUIRES: "Update Queues" held.
    void processNewJobs(std::vector<cmJob*>* out = nullptr);

    // ---- cluster-wide limits and consumable inventories (Scheduler_quotas.cpp) ----
    // REQUIRES (all): serverpath and "Update Queues" held.
    // The most tasks the cluster-wide limits could ever allow the step; explanations go to its static
    // reasons.
    int getMaxTasksPossibleOnCluster(cmStep* step);
    // 1 when the step cannot run now (reasons recorded), else 0; the most nodes and tasks the
    // cluster-wide limits allow now.
    int globalResource_check(cmStep* step, int& maxNodes, int& maxTasks);
    // The job-count limits: 0, or -1 with a reason.
    int check_global_quotas(cmStep* step);
    // Log only, each under its debug flag.
    void consumableResourceInventoryForMachine(cmMachine* machine);
    void consumableResourceInventoryForCluster();
    void printResourceInventoryForMachine(cmMachine* machine);
    void printResourceInventoryForCluster();
    // The idle-machine count of the backfill books: per time point, the machines that run no task.
    ResourceAmount<int>& idleMachines() { return idle_machines_; }
    int freeInitiatorMachines() const { return free_initiator_machines_; }
    int freeDstgInitiatorMachines() const { return free_dstg_initiator_machines_; }

    int policy() const { return policy_; }
    int domainChangeTime() const { return domain_change_time_; }
    int domainCount() const { return domain_count_; }
    int bitmapWidth() const { return bitmap_width_; }

  private:
    // One machine's verdict for the step's vector (a task count, or a reason code); seq is the task-geometry
    // sequence it qualified for.
    int evaluate_machine_(cmStep* step, const std::vector<Node*>& nodes, cmMachine* m, int perMachine,
                          int& seq);
    // The walk over the server list; total: the task count its machines can take, tailAt: where in the
    // static reasons its closing line starts.
    void walk_vector_machines_(cmStep* step, const std::vector<Node*>& nodes, bool fresh,
                               int64_t* total = nullptr, size_t* tailAt = nullptr);
    // The closing line of the walk's reasons.
    static void add_qualification_tail_(cmStep* step, int perMachine, int64_t total);
    // The key of what the machine walk reads of the step; false when it reads something of the step's own
    // (its host list, task geometry, affinity, adapters, provisioning, coscheduling) or writes debug lines.
    bool qualification_key_(cmStep* step, const std::vector<Node*>& nodes, std::string& key) const;

    // A machine walk of the qualification: the sets and task counts by machine, the reasons it added
    // before its closing line, the usable machines and their tasks, and the machine changes, machine
    // count and bit width it was made at.
    struct SharedQualification {
        std::vector<BitVector> sets;
        std::vector<int> maxTasks;
        string reasons;
        int usable = 0;
        int64_t total = 0;
        uint64_t changes = 0;
        int machines = 0;
        int bits = 0;
    };
    std::unordered_map<std::string, SharedQualification> shared_qualifications_;
    bool sharing_qualifications_ = false;
    uint64_t qualifications_shared_ = 0;
    // Counts inform_changes, which report threads call.
    std::atomic<uint64_t> machine_changes_{0};

  protected:
    // A top dog planned on the machine within the current range, with its class's START_CLASS limits for
    // the step's class (found: the rule names that term).
    struct TopDogLimit {
        cmStep* step = nullptr;
        const char* className = "";
        int start = 0;  // its time point
        int allLimit = 0;
        int classLimit = 0;
        bool foundAll = false;
        bool foundClass = false;
    };
    // The top dogs planned on the machine, other than the step's own, whose rules limit it; a policy that
    // plans no top dogs has none. REQUIRES: the machine's lock held.
    virtual std::vector<TopDogLimit> topDogLimits(cmStep* step, cmMachine* m);

    int policy_;
    int number_of_bits_ = 32;
    int planned_tasks_ = 0;
    int free_initiator_machines_ = 0;
    int free_dstg_initiator_machines_ = 0;
    int domain_change_time_ = 1;
    int domain_count_ = 0;
    int bitmap_width_;
    ResourceAmount<int> idle_machines_;

  private:
    static inline Scheduler* current_ = nullptr;
};

// The machine-driven policy (every other SCHEDULER_TYPE). Its pass (cm_holddefer.cpp) keeps the names the
// daemon calls it by (cm::do_negotiations, ...), which forward to it.
class HoldandDefer : public Scheduler {
  public:
    HoldandDefer() : Scheduler(0, 32) {}
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}

    // The hold-and-defer pass. With no machines and no steps it runs the pass's frame.
    static void do_negotiations();
    // One scan over the machines of the server list: each machine with a free starter gives itself to the
    // best step it can serve, class by class. pass 1 also weighs PREFERENCES and clears the machines'
    // given-a-step marks; pass 0 skips the machines marked in pass 1 and defers the classes that found
    // nothing. Machines whose load estimate must be raised are appended to machines. 1 when some machine
    // chose a step. REQUIRES: serverpath and "Update Queues" held for writing, no machine or step lock.
    static int negotiate_machs(Vector<cmMachine*>* machines, int pass);
    // The best step of the class's idle index (record: the class on the allocation's machine) for the
    // machine, compared with best (in and out): 1 a step passed, -1 a refusal and none passed, 0 none.
    // REQUIRES: as negotiate_machs, with the machine's lock held for writing.
    static int negotiate_steps(Machine_Allocation* allocation, RunClassRec* record,
                               BTreePath<cmStep, cmStep>* index, cmStep*& best, int pass);
    // Gives the allocation's machine to the step and moves the step between the assigned and minimum
    // queues: 1 when the step is to start now. REQUIRES: as negotiate_steps, with the step's lock held for
    // writing.
    static int assign_step(Machine_Allocation* allocation, cmStep* step, Vector<cmMachine*>* machines);
    // The starters a gathering step holds are given back, one machine lock at a time. With keep_machines
    // the machines stay on the step's node and machine list (the start charges them); otherwise the step
    // lets them go as well. REQUIRES: "Update Queues" and the step's lock held for writing, no machine lock.
    static void release_held_starters(cmStep* step, bool keep_machines);

  private:
    // What one pass learns once and its scans share (null outside a pass). Guarded by "Update Queues".
    static inline HoldDeferCycle* cycle_ = nullptr;
};

// The external-scheduler policy (SCHEDULER_TYPE API): an outside program starts steps itself.
class API_scheduler : public Scheduler {
  public:
    API_scheduler() : Scheduler(2, 32) {}
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
};
