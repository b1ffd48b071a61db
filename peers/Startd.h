// Oxbar_startd: reports its machine to the central manager and serves the central manager's orders.
#pragma once

#include <memory>

#include "net/TransAction.h"
#include "peers/HostProbe.h"
#include "peers/PeerProcess.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class OxMachine;
class OxRunpolicy;
class ScheddReporter;
class Startd;
class StartdLimitWatch;
class StartdRun;
class Stanza;

// What the startd takes from its machine stanza once at start.
struct StartdPolicy {
    string machineMode = "general";
    string startExpr;  // the statement "START = ...", empty when none
    int maxStarters = -1;
    double speed = 1.0;  // the stanza's speed, reported with the machine (MACHPRIO may use it)
    struct Class {
        string name;
        int starters;
    };
    std::vector<Class> classes;
    struct Resource {
        string name;
        int64_t amount;  // megabytes for the memories, a count otherwise
        bool all;        // ConsumableCpus(ALL): the cpu count
    };
    std::vector<Resource> resources;
    string adapterName;    // the adapter stanza's name, or the interface name
    string interfaceName;  // empty: the first interface up that is not loopback
    string networkType = "ethernet";
};

// Reads the policy of a machine stanza (null: the built-in defaults), as written: max_starters unset or
// negative is no limit (the classes' starters then bound the machine); of two classes of one name the
// first counts.
StartdPolicy startd_policy_from_stanza(const Stanza* machine, const Stanza* adapter);

// Fills a machine record with what the startd reports: the facts, the policy, its state and its
// configuration time. The record's name is the caller's.
void fill_startd_machine(OxMachine& m, const HostFacts& facts, const StartdPolicy& policy, const string& state,
                         int configTime, int configMicrosec);

// Watches the host between reports and reports at once when something a scheduler relies on changed.
class StartdChangeTimer : public IntervalTimer {
public:
    explicit StartdChangeTimer(Startd& startd) : startd_(startd) {}
    ~StartdChangeTimer() override { stop(); }
    void IntervalAction() override;

private:
    Startd& startd_;
};

class Startd : public PeerProcess {
public:
    Startd();
    ~Startd() override;

    // State texts the startd reports.
    static constexpr const char* kIdle = "Idle";
    static constexpr const char* kFlush = "Flush";
    static constexpr const char* kDrain = "Drain";
    static constexpr const char* kSuspend = "Suspend";

    // Probes the host and sends StartdInfo 20; with adapters also SendAllAdapters 120 first.
    void sendReports(bool adapters);
    void periodicReport() override;
    // Reports when the facts that matter for scheduling changed since the last report.
    void checkForChange();
    // The startd's state: orders change it and the change is reported at once.
    string state();
    void setState(const char* state);

    // Marks the named classes (every class for the all-classes word) drained or not; the mark rides on the
    // reports, and the change is reported at once.
    void setClassesDrained(const std::vector<string>& names, bool drained);

    const StartdPolicy& policy() const { return policy_; }
    // The execution of steps (null before the set-up).
    StartdRun* run() { return run_.get(); }

protected:
    int daemonOption(char letter, const char* value) override;
    const char* daemonOptionLetters() override { return "d"; }
    void fillCommands(CommandTable& table) override;
    void setUp() override;
    void startReports() override;
    void announceAgain() override;
    AllCommands shutdownCode() override { return STARTD_SHUTDOWN; }

private:
    HostFacts probe();
    void setUpLimitWatch();
    // The record of a report, built fresh each time (reference count 0; the caller discards it).
    OxMachine* buildMachine(const HostFacts& facts);

    StartdPolicy policy_;
    string execute_dir_;
    int config_time_ = 0;
    int config_microsec_ = 0;
    // "startd state": the state text and what the last report said; a leaf.
    Semaphore state_lock_;
    string state_ = kIdle;
    std::vector<string> drained_classes_;  // under state_lock_
    HostFacts last_;
    bool reported_ = false;
    StartdChangeTimer change_timer_;
    // The steps' execution and its reports to the schedds (the reporter stops first: its queues tell the
    // run what they drop).
    std::unique_ptr<StartdRun> run_;
    std::unique_ptr<ScheddReporter> reporter_;
    // Reports the steps that pass their wall-clock limits (stopped before the run goes).
    std::unique_ptr<StartdLimitWatch> limits_;
};

// The startd's orders from the central manager. Each is accepted only from a daemon peer (root or the
// Oxbar user of a configured machine); the record holds nothing but its end, and no answer is sent.
class StartdOrder : public InboundTransAction {
public:
    StartdOrder(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

protected:
    // The order's work once its record was read.
    virtual void apply(Startd& startd) = 0;
    virtual AllCommands code() const = 0;
};

// VerifyJobs 50: reports the startd's machine again (its steps with it).
class StartdVerifyJobs : public StartdOrder {
public:
    using StartdOrder::StartdOrder;
    void apply(Startd& startd) override;
    AllCommands code() const override { return VERIFY_JOBS; }
};

// Flush 47: the running steps are vacated and the startd takes no more work; the state "Flush" is reported.
class StartdFlush : public StartdOrder {
public:
    using StartdOrder::StartdOrder;
    void apply(Startd& startd) override;
    AllCommands code() const override { return FLUSH; }
};

// Resume 46: the startd takes work again (stopped steps go on); the state "Idle" is reported, and the order of
// its master is passed on to the central manager.
class StartdResume : public StartdOrder {
public:
    using StartdOrder::StartdOrder;
    void apply(Startd& startd) override;
    AllCommands code() const override { return RESUME; }
};
