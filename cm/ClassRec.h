// The central manager's class records: one per job class, and one per class on each machine.
#pragma once

#include <cstdint>

#include "thread/BTreeManager.h"
#include "util/BTree.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

// Stand-in: does not do its work yet (class queues, START_CLASS and preemption rules, top dogs, the
// node and initiator books, reading maxjobs and max_total_tasks from the class stanza); it carries the
// class's name, its data-staging mark, its rescan mark and its limits (no limit) and counts of running
// steps and tasks.
//
// Records live as long as the daemon: nothing counts references on them and the class tree deletes
// them when it goes.
class ClassRec {
public:
    // Flag bits.
    enum : unsigned {
        kRescan = 0x2,
    };

    // The data-staging mark is set for the class named "data_stage" (any case).
    explicit ClassRec(const char* name);
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    const string& name() const { return name_; }
    bool isDstgClass() const { return dstg_; }

    unsigned flags = 0;
    // maxjobs of the class stanza; negative: no limit. The running count is the book's real amount.
    int maxjobs = -1;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    // max_total_tasks of the class stanza; negative: no limit. The tasks in use are the book's real amount.
    int max_total_tasks = -1;
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};

private:
    string name_;
    bool dstg_;
};

// Class-record order: by class name.
int class_name_compare(const void* key, const void* element);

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

// Stand-in: does not do its work yet (the books that the machine's resource moves drive); it carries
// what the initiator accounting of a machine writes and the hold-and-defer pass reads.
//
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
