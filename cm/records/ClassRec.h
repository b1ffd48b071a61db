// The central manager's class, user and group records, the user-in-class and group-in-class records, a
// class's START_CLASS rule, and one class on each machine.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "cm/records/cmFairShare.h"
#include "thread/BTreeManager.h"
#include "util/BTree.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class cm;
class cmStep;
class ClassRec;
class ClassTree;
class UserRec;
class Stanza;

// The queue orderings of the class, user and group step indexes (defined with the step queues).
int step_prio_compare(const void* key, const void* element);
int step_uprio_compare(const void* key, const void* element);

// An ordered index of steps: a B-tree of order 32 with a path that has its own stack. It holds step
// pointers and owns nothing. Guarded by "Update Queues" (the queues are its only writers); walks that must
// leave the shared path where it stands bring their own stack.
class StepIndex {
  public:
    static constexpr int kOrder = 32;
    using Stack = BT_Path::Stack;

    StepIndex(BT_Compare compare, const char* lock_name);
    StepIndex(const StepIndex&) = delete;
    StepIndex& operator=(const StepIndex&) = delete;

    // 1 inserted; 0 when the step (or one that orders equal to it) is there already, or step is null.
    int insert(cmStep* step);
    // 1 when this very step was there and was taken out, else 0.
    int remove(cmStep* step);
    bool contains(cmStep* step);
    // A walk in order on the shared path; a walk may remove the step it stands on with removeCurrent.
    cmStep* first() { return path_.locate_first(); }
    cmStep* next() { return path_.locate_next(); }
    cmStep* removeCurrent() { return path_.delete_element(); }
    // A walk on the caller's stack.
    cmStep* first(Stack& stack) { return static_cast<cmStep*>(path_.BT_Path::locate_first(stack)); }
    cmStep* next(Stack& stack) { return static_cast<cmStep*>(path_.BT_Path::locate_next(stack)); }
    int count() const { return tree_.count(); }
    BTree& tree() { return tree_; }
    BTreePath<cmStep, cmStep>& path() { return path_; }

  private:
    BTree tree_;
    BTreePath<cmStep, cmStep> path_;
};

// A class's preemption rules: each entry names a class whose steps the class's steps may preempt (or
// "avuzoduzes", every other class), with its rule type and method. The five lists run in parallel, in
// configuration order; a record has at least one entry (a class without entries keeps none).
class PreemptClassRec {
  public:
    // Rule types; ALL is the stronger when rules combine.
    enum : int { kAll = 0, kEnough = 1 };
    // Methods, in the order oxpreempt's -m names them (su vc rm sh uh).
    enum : int { kSuspend = 0, kVacate = 1, kRemove = 2, kSystemHold = 3, kUserHold = 4 };

    // Strength of a method when rules of several step pairs combine (higher wins).
    static int methodStrength(int method);
    // "A" or "E".
    static const char* typeLetter(int type) { return type == kAll ? "A" : "E"; }

    // Builds the record from the configuration's parallel lists: "data_stage" entries are dropped,
    // "avuzoduzes" gets a null class, any other name the record lookup gives (which may create it). Null when
    // no entry is left.
    static std::unique_ptr<PreemptClassRec> build(const std::vector<string>& names,
                                                  const std::vector<int>& types,
                                                  const std::vector<int>& methods,
                                                  ClassRec* (*lookup)(const char* name, void* arg),
                                                  void* arg);

    int size() const { return static_cast<int>(names.size()); }
    // The entry that rules over a victim of the class: the first naming the class or "avuzoduzes"; -1
    // when none does.
    int match(const ClassRec* victim_class) const;

    std::vector<string> names;
    // Not owned; null for "avuzoduzes", and for a class that had no record when the rules were read (its
    // entry then matches by name).
    std::vector<ClassRec*> classes;
    std::vector<int> types;
    std::vector<int> methods;
    // The entry's index in the configuration's lists (past a dropped "data_stage" entry it differs).
    std::vector<int> positions;
};

// One class's START_CLASS rule: each term a class name (or "avuzoduzes", every class) with the count of
// tasks of that class that may run on a machine before a step of the rule's class starts there, and the
// classes whose tasks the "avuzoduzes" term leaves out. The three term lists run in parallel.
//
// The rule text: terms joined by "&&", each "name < count", optionally in parentheses, such as
// "(small < 2) && (avuzoduzes - data_stage < 8)"; the "avuzoduzes" term may leave classes out with "- name".
struct StartClassRec {
    std::vector<string> termNames;
    // The record of each term's class when the rule was read; null for "avuzoduzes" and for a class that
    // had no record then. Not owned.
    std::vector<ClassRec*> termClasses;
    std::vector<int> termLimits;
    std::vector<string> excludedFromAll;
};

// Reads a START_CLASS rule into out; false when the text is not a rule (out then holds what was read).
bool parse_start_class(const string& rule, StartClassRec& out);

// One job class: its limits from the class stanza, the counts and books the queues and schedulers charge
// against them, its rules, and its idle steps in priority order.
//
// Records live as long as the daemon: nothing counts references on them and the class tree deletes
// them when it goes.
class ClassRec {
  public:
    // Flag bits.
    enum : unsigned {
        // Node selection gives a step of the class a master node of its own.
        kMasterNode = 0x1,
        kRescan = 0x2,
    };

    // The data-staging mark is set for the class named "data_stage" (any case). The limits come from the
    // class stanza, else the "default" class stanza, else the built-in defaults (no limits; one log line);
    // then the class's rules are read. REQUIRES: the configuration lock held when a configuration is
    // installed, and "classpath" held when the daemon's class index exists.
    explicit ClassRec(const char* name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    const string& name() const { return name_; }
    bool isDstgClass() const { return dstg_; }
    bool masterNodeRequired() const { return (flags & kMasterNode) != 0; }
    bool needsRescan() const { return (flags & kRescan) != 0; }

    // The class's rules; null when it has none.
    StartClassRec* startClass() const { return start_class_.get(); }
    PreemptClassRec* preemptClass() const { return preempt_class_.get(); }
    void setStartClass(std::unique_ptr<StartClassRec> rec) { start_class_ = std::move(rec); }
    void setPreemptClass(std::unique_ptr<PreemptClassRec> rec) { preempt_class_ = std::move(rec); }

    // ---- filling from the configuration (ClassRec_config.cpp) ----
    // The limits and the master-node requirement from the stanza.
    void readStanza();
    // Rebuilds the preemption rules from the cluster's PREEMPT_CLASS entry. Named classes are looked up in
    // classes (null: none); with create a missing one is made (the class index walk of a reconfiguration,
    // whose shared path is put back on this record after), without it the entry matches by name. The
    // constructor never creates: it runs inside the index's get-or-create, and two classes naming each
    // other would make each other without end. REQUIRES: classes' lock held by the caller.
    void readPreemptClass(ClassTree* classes = nullptr, bool create = false);
    // Rebuilds the start-class rule; term classes are looked up in classes (null: none) without creating
    // them. REQUIRES: classes' lock held by the caller.
    void readStartClass(ClassTree* classes);
    // Sets the rescan mark and gives every step of the class queue a new arrival time, under its lock.
    // REQUIRES: "Update Queues" held; not "classpath" (a step lock ranks below it).
    void rescan_class();
    // Walk callbacks of the class index (both extra arguments null; anything else is fatal). reconfig
    // re-reads the stanza and the rules; a class whose master-node requirement changed is marked for
    // rescan_class, which cm::reconfig_records runs after the walk. set_scan_off clears the rescan mark.
    static void reconfig(ClassRec* rec, void* a, void* b);
    static void set_scan_off(ClassRec* rec, void* a, void* b);
    // Hands every step of the class queue, then of the not-queued queue, to ScanSteps::update_step_list
    // (list: a Vector<cmStep*>*, selector: a ScanSteps*; all three required). REQUIRES: "Update Queues"
    // held; not "classpath" when the selector takes step locks.
    static void scan(ClassRec* rec, void* list, void* selector);

    unsigned flags = 0;
    // Running steps of the class (the real amount).
    ResourceAmount<int> steps_running{AMOUNT_USED};
    // Machines with a free initiator for the class, and free initiators over all machines; set at the
    // start of each backfill cycle.
    ResourceAmount<int> num_node_avail{AMOUNT_AVAILABLE};
    ResourceAmount<int> numInitAvail{AMOUNT_AVAILABLE};
    // Running tasks of the class.
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    // The class stanza's limits; negative: no limit.
    int maxjobs = -1;
    int max_top_dogs = -1;
    int max_total_tasks = -1;
    // Top dogs of the class that hold their usage now.
    int top_dog_count = 0;
    // While the backfill cycle computes its preempt dependencies: the last position, in the cycle's order
    // of the preempted and waiting steps, of a step whose class may preempt this class; 0 otherwise.
    int preemptDependencyPosition = 0;

    // The class's queued idle steps, and its idle steps that are not queued (Not Queued), both in
    // step_prio_compare order. REQUIRES: "Update Queues" held.
    StepIndex class_queue;
    StepIndex class_notqueued_queue;

  private:
    friend class cm;

    string name_;
    bool dstg_;
    // Marked by the reconfiguration walk for rescan_class after the walk.
    bool rescan_pending_ = false;
    std::unique_ptr<PreemptClassRec> preempt_class_;
    std::unique_ptr<StartClassRec> start_class_;
};

// A user's or a group's record of one class. A user-in-class record holds the user's class limits (from
// the class stanza's user substanza) and counts, and orders its queues by step_uprio_compare; a
// group-in-class record keeps no limits and no owner and only its two queues are used (step_prio_compare).
class AuxClassRec {
  public:
    AuxClassRec(ClassRec* cls, BT_Compare order);
    AuxClassRec(const AuxClassRec&) = delete;
    AuxClassRec& operator=(const AuxClassRec&) = delete;

    ClassRec* classRec() const { return class_; }
    const string& name() const;
    // Sets the owner and takes the four limits from the class stanza's user substanza of the owner, else
    // its "default" substanza (no limits without either; one log line).
    void initialize(UserRec* owner);
    // The user of a user-in-class record; null for a group-in-class record.
    UserRec* owner() const { return owner_; }
    void setOwner(UserRec* owner) { owner_ = owner; }

    int stepsQueued() const { return steps_queued_; }
    int dependentStepsQueued() const { return dependent_steps_queued_; }
    // Change the count by one and log it under the queues flag.
    void incrementStepsQueued();
    void decrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementDependentStepsQueued();

    // The user or group is at one of its queued or idle limits in this class.
    int at_max = 0;
    // Limits; -1: no limit.
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int max_steps_running = -1;
    int max_total_tasks = -1;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    // The owner's queued and not-queued steps of this class, in the order given at creation.
    // REQUIRES: "Update Queues" held.
    StepIndex queue;
    StepIndex notqueued_queue;
    // Steps on the running queue (user-in-class records only).
    int running = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;

    // ---- queue limits (cm_users.cpp) ----
    // 1 when one more step (dependent or not) may be queued, else 0 with the at-max mark set.
    int test_maxqueued(int dependent);
    // Promotes Not Queued steps of this record while its limits allow. REQUIRES: "Update Queues" held.
    void check_maxqueued();

  private:
    int steps_queued_ = 0;
    int dependent_steps_queued_ = 0;
    ClassRec* class_;
    UserRec* owner_ = nullptr;
};

// Per-class index order: by the name of the record's class.
int auxclass_name_compare(const void* key, const void* element);

// The per-class records of a user or a group by class name; owns its records. No lock of its own: the
// callers serialise (the queue work holds "Update Queues").
class AuxClassTree {
  public:
    AuxClassTree();
    ~AuxClassTree();
    AuxClassTree(const AuxClassTree&) = delete;
    AuxClassTree& operator=(const AuxClassTree&) = delete;

    AuxClassRec* find(const char* class_name) { return path_.locate_value(class_name); }
    // Files a new record (the tree owns it then); 0 when one of its class is there (the caller keeps rec).
    int insert(AuxClassRec* rec);
    AuxClassRec* first() { return path_.locate_first(); }
    AuxClassRec* next() { return path_.locate_next(); }
    AuxClassRec* first(BT_Path::Stack& stack) {
        return static_cast<AuxClassRec*>(path_.BT_Path::locate_first(stack));
    }
    AuxClassRec* next(BT_Path::Stack& stack) {
        return static_cast<AuxClassRec*>(path_.BT_Path::locate_next(stack));
    }
    int count() const { return tree_.count(); }

  private:
    BTree tree_;
    BTreePath<AuxClassRec, char> path_;
};

// What a user's and a group's records share: the limits from their stanza, their counts and books, and
// their per-class records.
class OwnerRec {
  public:
    OwnerRec(const OwnerRec&) = delete;
    OwnerRec& operator=(const OwnerRec&) = delete;

    const string& name() const { return name_; }

    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    // Steps on the running queue.
    int running = 0;
    int max_steps_running = -1;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    // All the owner's steps in the daemon (SYSPRIO's UserTotalJobs and GroupTotalJobs).
    int total_steps = 0;
    unsigned flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;  // seconds
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int64_t max_reservation_expiration = -1;  // seconds
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    AuxClassTree classes;
    // The owner's used and used-Torusline shares as the fair-share table last gave them (SYSPRIO).
    FairShareCountsCache fair_share_counts;

  protected:
    explicit OwnerRec(const char* name) : name_(name ? name : "") {}
    ~OwnerRec() = default;

    string name_;
};

// One user: its limits from the user stanza, its counts and books, and its per-class records.
class UserRec : public OwnerRec {
  public:
    // Flag bits.
    enum : unsigned {
        // Favoured by the favor-user command: its steps rank first.
        kFavored = 0x1,
        // At its max queued or max idle limit.
        kAtMax = 0x2,
    };

    // The limits come from the user stanza, else the "default" user stanza, else the built-in defaults (no
    // limits, no shares; one log line).
    explicit UserRec(const char* name);
    // (Re)reads the limits; who names the caller in the stanza reference.
    void readStanza(const char* who);

    bool isFavored() const { return (flags & kFavored) != 0; }
    bool atMax() const { return (flags & kAtMax) != 0; }

    // The user's record of the class, created (with its limits from the class stanza) when absent.
    // REQUIRES: the caller serialises the user's records ("Update Queues").
    AuxClassRec* get_uclass(ClassRec* cls);

    // ---- queue limits (cm_users.cpp) ----
    // 1 when one more step (dependent or not) may be queued, else 0 with the at-max mark set.
    int test_maxqueued_user(int dependent);
    // Promotes the user's Not Queued steps, best first, while the limits allow; then sets or clears the
    // at-max mark. REQUIRES: "Update Queues" held.
    void check_maxqueued_user();
};

// One group: its limits from the group stanza, its counts and books, and its per-class records.
class GroupRec : public OwnerRec {
  public:
    // Flag bits.
    enum : unsigned {
        // At its max queued or max idle limit.
        kAtMax = 0x1,
    };

    // The limits come from the group stanza, else the "default" group stanza, else the built-in defaults
    // (no limits, no shares; one log line).
    explicit GroupRec(const char* name);
    void readStanza(const char* who);

    bool atMax() const { return (flags & kAtMax) != 0; }

    // The group's record of the class, created when absent; it keeps no limits and no owner.
    // REQUIRES: the caller serialises the group's records ("Update Queues").
    AuxClassRec* get_gclass(ClassRec* cls);

    // ---- queue limits (cm_users.cpp) ----
    int test_maxqueued_group(int dependent);
    void check_maxqueued_group();
};

// Record orders: by name, in byte order.
int class_name_compare(const void* key, const void* element);
int user_name_compare(const void* key, const void* element);
int group_name_compare(const void* key, const void* element);

template <>
struct BTreeTraits<ClassRec> {
    static constexpr const char* kName = "class";
    static ClassRec* create(const char* name) { return new ClassRec(name); }
};

// The daemon's class records by name, under the lock "classpath" (do_get creates a missing record; the
// caller holds the lock for writing). Deletes its records when it goes.
class ClassTree : public BTreeManager<ClassRec, char> {
  public:
    ClassTree();
    ~ClassTree();
};

// "classpath" held for writing inside a step's lock (and one of its machines' locks, if held; traced with
// who): the one way to take it there. REQUIRES: "Update Queues" held for write, which the lock checker
// enforces under a step's lock (LockRanks.h).
class ClasspathUnderStep {
  public:
    ClasspathUnderStep(ClassTree& classes, const char* who);
    ~ClasspathUnderStep();
    ClasspathUnderStep(const ClasspathUnderStep&) = delete;
    ClasspathUnderStep& operator=(const ClasspathUnderStep&) = delete;

    // The class record of the name, created (from its stanza) when missing.
    ClassRec* get(const char* name);
    // The record of the name, or null; creates nothing.
    ClassRec* find(const char* name);

  private:
    ClassTree& classes_;
    const char* who_;
};

// Ends the daemon: a record could not be allocated.
[[noreturn]] void record_no_storage(const char* text);

// The daemon's user or group records by name (an order-64 B-tree); find-or-create through do_get. Deletes
// its records when it goes. No lock of its own: the callers serialise ("Update Queues").
template <class R>
class RecordTree {
  public:
    static constexpr int kOrder = 64;

    // no_storage: the fatal text when a record cannot be allocated.
    RecordTree(BT_Compare compare, const char* no_storage)
        : tree_(kOrder, compare), path_(&tree_), no_storage_(no_storage) {}
    ~RecordTree() {
        for (R* r = path_.locate_first(); r; r = path_.locate_next()) delete r;
    }
    RecordTree(const RecordTree&) = delete;
    RecordTree& operator=(const RecordTree&) = delete;

    // The record of the name, or null; a null name finds nothing.
    R* find(const char* name) { return name ? path_.locate_value(name) : nullptr; }
    // The record of the name, created (from its stanza) and filed where the search left off when absent.
    // A null name finds and creates nothing.
    R* do_get(const char* name) {
        if (!name) return nullptr;
        if (R* r = path_.locate_value(name)) return r;
        R* r = new (std::nothrow) R(name);
        if (!r) record_no_storage(no_storage_);
        path_.insert_element(r);
        return r;
    }
    R* first() { return path_.locate_first(); }
    R* next() { return path_.locate_next(); }
    R* first(BT_Path::Stack& stack) { return static_cast<R*>(path_.BT_Path::locate_first(stack)); }
    R* next(BT_Path::Stack& stack) { return static_cast<R*>(path_.BT_Path::locate_next(stack)); }
    int count() const { return tree_.count(); }

  private:
    BTree tree_;
    BTreePath<R, char> path_;
    const char* no_storage_;
};

class UserTree : public RecordTree<UserRec> {
  public:
    UserTree() : RecordTree<UserRec>(user_name_compare, "No storage for a user record.") {}
};

class GroupTree : public RecordTree<GroupRec> {
  public:
    GroupTree() : RecordTree<GroupRec>(group_name_compare, "No storage for a group record.") {}
};

// A machine's record of one class: how many starters the class may use there, how many are free, and the
// class's running load on the machine. Owned by the machine's run-class tree.
class RunClassRec {
  public:
    // Flag bits.
    enum : unsigned {
        // A copy of the class's rescan mark: the class is deferred on this machine.
        kDeferred = 0x2,
    };

    // The class record is not owned; all counts start at 0. The record keeps the class's name and
    // data-staging mark itself, so the machine's tree never reads a class record.
    explicit RunClassRec(ClassRec* cls) : cls_(cls), name_(cls->name()), dstg_(cls->isDstgClass()) {}
    RunClassRec(const RunClassRec&) = delete;
    RunClassRec& operator=(const RunClassRec&) = delete;

    ClassRec* classRec() const { return cls_; }
    // The class record of the same name that the daemon now holds.
    void setClassRec(ClassRec* cls) { cls_ = cls; }
    const string& name() const { return name_; }
    bool isDstgClass() const { return dstg_; }
    // The running count: the real amount of the running book.
    int running() const { return count.getReal(); }
    // Clears the deferred flag and the two defer stamps.
    void clearDefer() {
        flags &= ~unsigned(kDeferred);
        clearDeferStamps();
    }
    void clearDeferStamps() {
        deferValue = 0.0;
        deferTime = 0;
    }

    // ---- class resources on the machine (ClassRec_resources.cpp) ----
    // Each moves the requirement of count (filled by the caller) into its books and corrects the class's
    // node and numInitAvail books by how much the class's free starters here changed, the class's free
    // starters in a book being bounded by the machine's free task slots in it: before (B) and after (A)
    // the machine moved its own task books. The real operation's vectors hold the real book, then the
    // time points V0 to the last; the virtual ones the time points from the current one to the last.
    // A vector shorter than that is a broken invariant. REQUIRES: the machine's lock held for writing.
    // The real book and every time point take the requirement (the class uses more).
    void decreaseRealResourcesByRequirements(std::vector<int>& B, std::vector<int>& A);
    // The time points from the current one give it back (the class uses less), or take it.
    void increaseVirtualResourcesByRequirements(std::vector<int>& B, std::vector<int>& A);
    void decreaseVirtualResourcesByRequirements(std::vector<int>& B, std::vector<int>& A);
    // The class's free starters here: in the real book, and at time point p.
    int freeReal() const { return max - count.getReal(); }
    int freeAt(int p) const { return max - count.getVirtual(p); }

    // The machine's starters for the class, and those free.
    int max = 0;
    int avail = 0;
    // Data-staging load kept by the machine's books.
    int dstgCount = 0;
    ResourceAmount<int> count{AMOUNT_USED};
    unsigned flags = 0;
    // The run stamp of the class's last full scan on the machine (0.0: not deferred), and the time set.
    double deferValue = 0.0;
    int64_t deferTime = 0;

  private:
    void moveVirtual_(std::vector<int>& B, std::vector<int>& A, bool giveBack);

    ClassRec* cls_;
    string name_;
    bool dstg_;
};

// Run-class order: by class name.
int runclass_name_compare(const void* key, const void* element);

// A machine's run-class records by class name, with the search path over them; owns its records. Guarded
// by the machine's lock.
class RunClassTree {
  public:
    RunClassTree();
    ~RunClassTree();
    RunClassTree(const RunClassTree&) = delete;
    RunClassTree& operator=(const RunClassTree&) = delete;

    // The record of the class name, or null.
    RunClassRec* find(const char* name) { return path_.locate_value(name); }
    // The same on the caller's stack, for readers that share the machine's lock.
    RunClassRec* find(BT_Path::Stack& stack, const char* name) {
        return static_cast<RunClassRec*>(path_.BT_Path::locate_value(stack, name));
    }
    // Files a new record; 0 when one of its class is there (the caller still owns rec).
    int insert(RunClassRec* rec);
    // A walk in name order on the tree's own path (REQUIRES: the machine's lock held for writing); a walk
    // may delete the record it stands on with removeCurrent, which deletes it and leaves the walk on its
    // successor's gap.
    RunClassRec* first() { return path_.locate_first(); }
    RunClassRec* next() { return path_.locate_next(); }
    void removeCurrent();
    // A walk on the caller's stack, for readers that share the machine's lock.
    RunClassRec* first(BT_Path::Stack& stack) { return static_cast<RunClassRec*>(path_.locate_first(stack)); }
    RunClassRec* next(BT_Path::Stack& stack) { return static_cast<RunClassRec*>(path_.locate_next(stack)); }
    int count() const { return tree_.count(); }

  private:
    BTree tree_;
    BTreePath<RunClassRec, char> path_;
};
