// The class query QueryClasses 119: how many tasks each job class could start now (free slots) and run at
// most (maximum slots), and which limit cut them down.
#pragma once

#include <string>
#include <unordered_map>

#include "cm/transactions/UserCommand.h"
#include "util/String.h"
#include "util/Vector.h"

class cmMachine;

// Constraint bits of the answer.
enum ClassQueryConstraint : int {
    kFreeByStarters = 0x1,     // a machine's MAX_STARTERS (or its data-staging limit) cut the free slots
    kMaximumByStarters = 0x2,  // ... the maximum slots
    kFreeByMaxjobs = 0x4,      // the class's maxjobs cut the free slots
};

// What one machine's figures give one run class.
struct ClassSlotShare {
    int free = 0;
    int maximum = 0;
    int constraint = 0;
};

// The machine side of the slot rules: its state and its task (or step) books.
struct ClassSlotMachine {
    bool unavailable = false;  // startd state Drain, Suspend or Flush
    int running = 0;           // tasks (steps under hold-and-defer) running
    int dstgRunning = 0;       // the same for data-staging classes
    int maxStarters = -1;      // negative: no limit
    int dstgMaxStarters = -1;
};

// The class side: the run class on the machine and the class's limit of running steps.
struct ClassSlotClass {
    int classMax = 0;      // the class's starters on the machine
    int inUse = 0;         // its running count there
    bool drained = false;  // drained on the machine
    bool dstg = false;     // a data-staging class (it has a run-class record there)
    bool known = false;    // the daemon has a record of the class
    int maxjobs = -1;      // negative: no limit
    int stepsRunning = 0;
};

// The slots one machine gives one run class.
ClassSlotShare machine_class_slots(const ClassSlotMachine& m, const ClassSlotClass& c);
// The class-wide slots on the scale-across MAIN cluster: free = total - used, bounded at 0, unless the
// class's limit of running steps is reached.
ClassSlotShare cluster_class_slots(int maxTotalTasks, int tasksUsed, int maxjobs, int stepsRunning);

// The handler. It holds the process-wide control lock. A parameter record that cannot be read ends the
// request with a log line and no answer.
class QueryClassesInboundTransaction : public UserCommand {
  public:
    QueryClassesInboundTransaction(OxStream& stream, Machine* machine);
    ~QueryClassesInboundTransaction() override;

    void do_command() override;

    // What the answer holds, for tests: parallel lists, one entry per class in order of first appearance.
    const Vector<string>& classNames() const { return class_names_; }
    const Vector<int>& freeSlots() const { return free_slots_; }
    const Vector<int>& maximumSlots() const { return maximum_slots_; }
    const Vector<int>& constraints() const { return constraints_; }

    // The class limits read once under "classpath" before the machines are walked.
    struct ClassLimit {
        bool dstg = false;
        int maxjobs = -1;
        int stepsRunning = 0;
    };
    // Adds one machine's run classes. REQUIRES: the machine's lock held for reading; limits filled.
    void AddMachineClasses(cmMachine* machine);
    // The class records' own figures (the scale-across MAIN cluster), under "classpath".
    void AddClusterClasses();
    // Reads the class limits under "classpath" (read), once.
    void readClassLimits();

  private:
    int indexOf(const string& name, bool scaleAcross);
    bool selected(const string& name) const;

    Vector<string> class_names_{0, 5};
    Vector<int> free_slots_{0, 5};
    Vector<int> maximum_slots_{0, 5};
    Vector<int> constraints_{0, 5};
    std::unordered_map<std::string, int> index_;
    std::unordered_map<std::string, ClassLimit> limits_;
};
