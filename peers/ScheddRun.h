// The schedd's start road: the steps the central manager started (JobStart), their tasks on the startds
// (StartStep 241, StepStarted 242, StepEnded 243, KillStep 244, StepStatus 245) and the job-state reports
// back to the central manager (114, 9, 10, 11, 12, 8, 98, 99), kept in the spool until the central manager
// has them. The central manager's PreemptJob 95 and ResumeJob 96 suspend and resume a step on its machines.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/TransAction.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Job;
class Schedd;
class ScheddJobs;
class Step;
class StreamMachineQueue;

// The exit status STEP_NOTIFY is told for a step that ended without completing (removed, Not Run).
inline constexpr int kNotifyNotCompleted = -1;

// Where a startd queue of the schedd reaches the startd of a machine.
struct StartdAddress {
    std::string host;  // the machine's endpoint (machine_endpoint)
    int port = 0;
    bool local = false;  // this host's startd: its local socket in COMM
    bool operator==(const StartdAddress&) const = default;
};

// One machine of a started step.
struct RunMachine {
    enum Phase : int { kSent = 0, kAccepted = 1, kStarted = 2, kEnded = 3 };
    std::string name;
    int tasks = 1;
    int phase = kSent;
    int wait_status = 0;
    int killed = 0;  // ended by a KillStep, or given up as lost
    int64_t user_seconds = 0, user_microseconds = 0, system_seconds = 0, system_microseconds = 0;
    int64_t lost_since_ms = 0;  // not persisted: when StepStatus last said it does not run there
    bool preempt_answered = false;  // not persisted: the startd did the suspend or resume under way
};

// One started step, from its JobStart until its outcome is in the job's spool record.
struct RunStep {
    enum Outcome : int { kRunning = 0, kCompleted = 1, kRejected = 2, kRemoved = 3, kVacated = 4 };
    // Where a suspension stands: asked while the step starts, suspend orders out, every machine stopped,
    // resume orders out.
    enum Preempt : int {
        kNotPreempted = 0,
        kSuspendWanted = 1,
        kSuspending = 2,
        kSuspended = 3,
        kResuming = 4
    };
    std::string step_id;
    int64_t dispatch_time = 0;
    int outcome = kRunning;
    int terminate_mode = -1;  // JOB_REMOVE/VACATE mode asked, -1 none; MachineDown vacates with 1
    int completion_code = 0;
    std::string rejected_by;
    int started_reported = 0;
    int preempt = kNotPreempted;
    std::string preempted_by;    // who the central manager said preempts it (for the log)
    bool resume_wanted = false;  // not persisted: a resume came while the suspend was under way
    std::vector<RunMachine> machines;
    bool applied = false;  // not persisted: the outcome is in the job's record (a restart applies it again)

    RunMachine* machine(const std::string& name);
    bool allIn(int phase) const;
    // The host file: each machine's name once per task instance, in machine order.
    std::vector<std::string> hostFile() const;
};

// A job-state report waiting for the central manager's answer.
struct StepReport {
    int64_t seq = 0;
    int code = 0;
    std::string step_id;
    int64_t dispatch_time = 0;
    int value = 0;     // completion code (10) or hold-and-vacate flag (12)
    std::string text;  // rejecting machine (11)
};

// The run table and the outbox. Both live in "<SPOOL>/schedd_running", rewritten whole (temporary file,
// fsync, rename, fsync of the folder) after every change and before anything that depends on the change is
// answered or sent, so that a restart loses no report and no run: a report leaves the file once the central
// manager answered it, a run once its outcome is in the job's own spool record. The central manager gets one
// report at a time, in order, and none before its EnableNegotiatorQueue; a report that cannot be delivered
// waits for the next periodic report or EnableNegotiatorQueue.
//
// The file is written outside the lock, by one writer at a time: a change counts up the table's version
// under the lock, and its caller then waits, unlocked, until a write of that version or a later one is on
// disk (persist). Changes made while a write is on its way are taken together by the next write.
//
// Lock: "schedd run" (kRankScheddRun) guards the table, the outbox, the startd queues and the writer's
// state; "schedd jobs" is taken under it. Orders are queued only after it is released (a queue that refuses
// an order calls back), and only once the state they follow from is on disk.
class ScheddRun {
public:
    ScheddRun();
    virtual ~ScheddRun();

    // Reads the run file of the spool (a missing one is an empty table) and applies the outcomes the job
    // records may lack. host is this machine's name, oxbarUser the user STEP_NOTIFY runs as.
    bool open(Schedd* schedd, ScheddJobs* jobs, const string& spool, const string& host, const string& oxbarUser,
              const string& stepNotify);
    // Reads the text of a run file into the table and the outbox, as open does before it applies them (open
    // calls it under the lock; a fuzzer or test on a table of its own). False when the text is not a run file
    // or a line is not understood; the lines understood are kept.
    bool load(const std::string& text);
    // The machines of the administration file (at start and at SIGHUP, once the process's machine endpoints
    // were taken from it). A step is started only on machines of that file. A startd is reached at its
    // machine's endpoint, this host's over its local socket in COMM unless its stanza gives a startd_port; a
    // queue whose address changed is made anew.
    void setStartdMachines(std::set<std::string> machines, const string& commDir);
    // After a restart: asks each startd which of its steps still run (StepStatus 245).
    void askStartds();
    // Sends the next report when none is on its way; at every periodic report and queue enable. Also
    // gives up machines that StepStatus found without the step for longer than the grace period.
    void kick();
    // EnableNegotiatorQueue: the reports held meanwhile go out and the startds are asked to resend the ends
    // that were refused while the central manager did not have the job list.
    void queueEnabled();
    void stop();

    // JobStart 3: the step (with its machines and dispatch time) starts. 1 accepted, 0 refused.
    int startStep(const string& stepId, Step& decoded);
    // What became of a StepStarted or StepEnded: recorded (a repeat of what is recorded too) and on disk; no
    // run of the step has the machine (logged); recorded but not on disk, so not to be answered as taken.
    enum Taken : int { kStored = 0, kNoRun = 1, kNotStored = 2 };
    // StepStarted 242 / StepEnded 243 from machine; they return once the file holds what they recorded.
    // *fresh (when given) tells whether this end was new.
    Taken stepStarted(const string& stepId, const string& machine, int tasks);
    Taken stepEnded(const string& stepId, const string& machine, int waitStatus, const int64_t rusage[4],
                    int killed, bool* fresh = nullptr);
    // Whether the step has a run here and machine is not one of its machines.
    bool isForeignMachine(const string& stepId, const string& machine);
    // The steps that run on one of machines.
    std::vector<std::string> stepsOn(const std::vector<std::string>& machines);
    // JOB_REMOVE/VACATE 133.
    void terminate(const string& stepId, int mode, const string& who);
    // MachineDown 2: the startd of each machine is asked; an unreachable one's steps are vacated.
    void machinesDown(const string& stepId, const std::vector<std::string>& machines);
    // PreemptJob 95: the step's machines are told to suspend it (a starting step once it runs); PreemptedJob
    // 98 follows once every machine has stopped it. ResumeJob 96: they are told to resume it; ResumedJob 99
    // follows once every machine has. A machine that cannot be told, or cannot stop or continue every task,
    // gets the step vacated everywhere (JobVacated 12): never half a step suspended. A step not run here is
    // logged only.
    void preempt(const string& stepId, const string& preemptedBy);
    void resume(const string& stepId);

    // Queue-thread callbacks of the orders.
    void startAnswered(const std::string& stepId, const std::string& machine, int answer);
    void killDone(const std::string& stepId, const std::string& machine, bool delivered);
    // A suspend (stop) or resume order was answered (done: the startd answered 1) or given up.
    void preemptDone(const std::string& stepId, const std::string& machine, bool stop, bool done);
    void statusAnswered(const std::string& machine, const std::vector<std::string>& asked,
                        const std::vector<std::string>* running);
    void reportAnswered(int64_t seq, bool delivered);

    // Runs the STEP_NOTIFY program for a step of a job submitted with a monitor program (argument: the
    // monitor argument) that ended with exitStatus (kNotifyNotCompleted for a step that did not complete).
    void notifyStepEnded(const string& argument, const string& stepId, int exitStatus);

    // A job-state report of a step that has no run here (a scale-across step whose tasks run on other
    // clusters), kept in the outbox like the others.
    void queueStepReport(int code, const string& stepId, int64_t dispatched, int value = 0);

    // For tests and the log: runs and unsent reports.
    int runs();
    int unsentReports();

    static const char* outcomeName(int outcome);

protected:
    // Writes the file's text in place of the file (and syncs it and its folder); false, logged, when it cannot.
    // Called under no lock, by one thread at a time.
    virtual bool writeFile(const std::string& text);

private:
    using Actions = std::vector<std::function<void()>>;
    struct WriteWait;
    // REQUIRES: "schedd run" held, for all _locked helpers. Runs leave the table only in dropEnded_locked,
    // which each entry point calls before it looks a run up.
    // The table or the outbox changed: the version a caller waits for with persist.
    int64_t changed_locked() { return ++version_; }
    // The file's text for the table and the outbox as they are.
    std::string fileText_locked() const;
    // REQUIRES: "schedd run" not held. Returns once the file holds version want or a later one: true, or false
    // when the write that was to hold it failed. The caller writes when no write is on its way; else it waits
    // and the next write takes its change with every other that came meanwhile.
    bool persist(int64_t want);
    // The outcome decided for the run of stepId dispatched at dispatched goes into the job's record, once the
    // file holds it (a restart applies it again).
    void applyOutcome(const std::string& stepId, int64_t dispatched);
    void queueReport_locked(int code, const RunStep& run, int value = 0, const std::string& text = "");
    // Decides the outcome once every machine ended and queues its report; the job gets the outcome once the
    // file holds it (an action of after).
    void settle_locked(RunStep& run, Actions& after);
    void endRun_locked(RunStep& run, int outcome, Actions& after);
    void applyOutcome_locked(RunStep& run, Actions& after);
    void sendKill_locked(RunStep& run, int mode, Actions& after);
    // Sends the suspend or resume order to every machine of the step that has not ended.
    void sendPreempt_locked(RunStep& run, bool stop, Actions& after);
    // A suspend or resume that did not reach every machine: the step is vacated.
    void preemptFailed_locked(RunStep& run, const std::string& machine, Actions& after);
    // The suspension or resumption is complete when every machine not ended has done it.
    void preemptSettle_locked(RunStep& run, Actions& after);
    void sendReport_locked(Actions& after);
    // Sends the next report, lets lock_ go, waits until the run file holds this change, then runs after.
    void sendAndRelease(Actions& after);
    StreamMachineQueue* startdQueue_locked(const std::string& machine);
    StartdAddress startdAddress_locked(const std::string& machine) const;
    void dropEnded_locked();
    void run(Actions& after);

    Semaphore lock_;
    Schedd* schedd_ = nullptr;
    ScheddJobs* jobs_ = nullptr;
    std::string path_;
    std::string host_;
    string oxbar_user_;
    string step_notify_;
    std::map<std::string, RunStep> runs_;
    std::deque<StepReport> outbox_;
    int64_t next_seq_ = 1;
    bool report_in_flight_ = false;
    bool stopped_ = false;
    std::set<std::string> machines_;
    bool machines_known_ = false;  // false until the administration file was read
    std::map<std::string, StartdAddress> addresses_;  // where each startd queue was made to go
    std::string comm_dir_;
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> startd_queues_;
    int64_t version_ = 0;   // counts the changes of the table and the outbox
    int64_t written_ = 0;   // the version the file holds
    bool writing_ = false;  // a write is on its way (or handed to the next writer)
    std::deque<WriteWait*> write_waits_;  // callers waiting for a write, in arrival order
};

// ---- orders from the central manager ----

// JobStart 3 (109, 110 with their cluster fields first): step id, then the step under route flag 0x32000003
// (its machines and dispatch time). Answers
// one int: 1 the schedd starts the step, 0 it does not have it or runs it already under another dispatch.
class ScheddJobStart : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// JOB_REMOVE / JOB_VACATE 133: step id, who asked, mode (0 remove, 1 vacate, 2/3 vacate into a hold).
// Answers 1.
class ScheddJobTerminate : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// PreemptJob 95: step id, preempted-by (string), preempt-order value (int). Answers 1, also for a step not
// run here.
class ScheddPreemptJob : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// ResumeJob 96: step id. Answers 1, also for a step not run here.
class ScheddResumeJob : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// MachineDown 2: a string element (step id) and a string-array element (machines). Answers 1.
class ScheddMachineDown : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// ---- reports from the startds ----

// StepStarted 242 and StepEnded 243: taken only from root or the Oxbar user on one of the step's machines.
// Answer 1 (also for a repeat), none for a record that cannot be read or a sender that is refused.
class ScheddStepStarted : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

class ScheddStepEnded : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// ---- orders to the startds and reports to the central manager ----

// StartStep 241: step id, the job element, this machine's name, its task count, the host file, the script
// (the command file text of a step that runs it, else empty); answer one int.
class StartStepOrder : public OutboundTransAction {
public:
    StartStepOrder(ScheddRun& run, Job* job, std::string stepId, std::string machine, int tasks,
                   std::vector<std::string> hostFile, std::shared_ptr<const string> script);
    ~StartStepOrder() override;
    void do_command() override;
    int reInit(int failures) override;
    void dequeued() override;

    static constexpr int kTries = 3;

private:
    ScheddRun& run_;
    Job* job_;  // one reference ("StartStep")
    std::string step_id_, machine_;
    int tasks_;
    std::vector<std::string> host_file_;
    std::shared_ptr<const string> script_;  // the command file text the step runs, or empty
    int answer_ = 0;
    bool answered_ = false;
};

// KillStep 244: step id, mode (0 remove, 1 vacate, 2 suspend, 3 resume); answer one int (1: done).
class KillStepOrder : public OutboundTransAction {
public:
    KillStepOrder(ScheddRun& run, std::string stepId, std::string machine, int mode);
    void do_command() override;
    int reInit(int failures) override;
    void dequeued() override;

    static constexpr int kTries = 3;
    static constexpr int kSuspend = 2;
    static constexpr int kResume = 3;

private:
    ScheddRun& run_;
    std::string step_id_, machine_;
    int mode_;
    bool delivered_ = false;
    int answer_ = 0;
};

// StepStatus 245: the step ids asked; answer the ids still running there.
class StepStatusOrder : public OutboundTransAction {
public:
    StepStatusOrder(ScheddRun& run, std::string machine, std::vector<std::string> stepIds);
    void do_command() override;
    int reInit(int failures) override;
    void dequeued() override;

    static constexpr int kTries = 3;

private:
    ScheddRun& run_;
    std::string machine_;
    std::vector<std::string> asked_;
    std::vector<std::string> running_;
    bool answered_ = false;
};

// A job-state report to the central manager's stream port: step id, then (all but 114, 98 and 99) the
// dispatch time as an int, then the completion code (10), the rejecting machine (11) or the hold-and-vacate
// flag (12); answer one int. Tried once per kick: the outbox keeps it until it is answered.
class ScheddStepReport : public OutboundTransAction {
public:
    ScheddStepReport(ScheddRun& run, StepReport report);
    void do_command() override;
    int reInit(int) override { return 0; }
    void dequeued() override;

private:
    ScheddRun& run_;
    StepReport report_;
    bool delivered_ = false;
};
