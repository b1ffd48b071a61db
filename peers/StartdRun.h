// The startd's execution of steps: StartStep 241, KillStep 244, StepStatus 245 and STEP_LIMIT 90 in, StepStarted
// 242 and StepEnded 243 out, one child per task instance, and the running table that outlives the daemon.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/AllCommands.h"
#include "net/TransAction.h"
#include "peers/StartdRunning.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/Vector.h"

class Job;
class Step;
class StartdRun;
class StreamMachineQueue;
class TaskProcess;

// The figures of a Rusage, as a plain value that reports copy.
struct UsageFigures {
    int64_t userSeconds = 0, userMicroseconds = 0, systemSeconds = 0, systemMicroseconds = 0, timestamp = 0;
    std::array<int64_t, Rusage::kCounters> counters{};
    static UsageFigures of(const Rusage& r);
    void fill(Rusage& r) const;
};

// What a StepEnded report carries, taken from the table when the report is queued.
struct StepEnd {
    string stepId;
    string scheddHost;
    string machine;
    int status = 0;
    bool killed = false;
    UsageFigures usage;
};

// Where the startd's reports go; the daemon's sends them to the schedd, tests keep them. Each call owns
// nothing of the caller's. A report that was delivered (or given up) is told back to the run:
// StartdRun::startedAnswered and StartdRun::endedAnswered.
class StepReporter {
public:
    virtual ~StepReporter() = default;
    virtual void stepStarted(const string& scheddHost, const string& stepId, const string& machine, int tasks) = 0;
    virtual void stepEnded(const StepEnd& end) = 0;
};

struct StartdRunSettings {
    std::string spool;  // the running table and the host files
    string machine;     // this machine's name, as the reports name it
    int killGraceMs = 10000;  // SIGTERM, then SIGKILL this much later
    int pollMs = 1000;        // how often tasks adopted after a restart are looked at
    int resendMs = 30000;     // how often unanswered StepEnded reports go again
    int stopWaitMs = 10000;   // how long a suspend or resume waits to see every task leader stopped or not
};

// Polls the adopted tasks and resends unanswered reports (timer thread).
class StartdRunTimer : public IntervalTimer {
public:
    explicit StartdRunTimer(StartdRun& run) : run_(run) {}
    ~StartdRunTimer() override { stop(); }
    void IntervalAction() override;

private:
    StartdRun& run_;
};

// Runs steps. Thread use: the 241/244/245/90 handlers on connection threads, taskEnded on the signal thread
// (from the process manager), escalate and poll on the timer thread, the answers on the report queues'
// threads. Locks: the table's "startd running" (see StartdRunning.h) and "startd tasks" (the child process
// objects and the kill timers; a leaf, never taken under "startd running" and never held while a child
// ends, since the process manager calls taskEnded with its own mutex held).
class StartdRun {
public:
    struct Plan;
    // Answers to StartStep.
    enum Answer : int {
        kAccepted = 1,
        kForeignUser = -1,     // the owner is not the startd's user and the startd does not run as root
        kUnreadable = -2,      // the record could not be read (or does not make sense)
        kAlreadyRunning = -3,  // the step runs here already
        kCannotRun = -4,       // the startd cannot run it (unknown owner, not this machine, spool full)
    };
    // How a step is ended.
    enum EndMode : int { kRemove = 0, kVacate = 1, kLimit = 2 };
    // The KillStep modes besides remove (0) and vacate (1).
    static constexpr int kKillSuspend = 2;
    static constexpr int kKillResume = 3;
    // The wait status of a task that could not be started, and of one whose status nothing kept (its starter
    // is gone without its status file): unknown, Step::kWaitStatusUnknown.
    static constexpr int kNotStartedStatus = 127 << 8;
    static constexpr int kUnknownStatus = 1000;

    StartdRun(StartdRunSettings settings, StepReporter* reporter);
    // Stops the timer; the tasks keep running (a restarted startd adopts them).
    ~StartdRun();

    // At start-up: reads the table, adopts the tasks still alive, takes those gone as ended (ending what is
    // left of their process groups), sends the reports not answered yet and starts the timer.
    void recover();

    // StartStep, first half: checks the step and records it (the table written) and its host file. The reports
    // go to scheddHost, the authenticated sender of the order (never a name inside the record). kAccepted or a
    // refusal, with *why for the log.
    // A script (the command file text the step runs, else empty) is written to SPOOL/script.<step id>,
    // the owner's, and runs in place of the file the step names.
    int accept(Job& job, Step& step, const string& machine, int tasks, const Vector<string>& hosts,
               const string& script, const string& scheddHost, string* why);
    // StartStep, second half (after the answer): starts the task instances and reports StepStarted.
    void launch(const string& stepId);
    // KillStep and STEP_LIMIT: SIGTERM to every task's process group, SIGKILL killGraceMs later. A stopped
    // group takes SIGTERM only once continued, so a suspended step gets SIGCONT after it. A step not
    // running here is left alone.
    void end(const string& stepId, EndMode mode);
    // KillStep suspend (stop) and resume: SIGSTOP or SIGCONT to every task's process group, then waits (up
    // to stopWaitMs) until every task leader is seen stopped, or no longer stopped. True when they all were,
    // and for a step that does not run here (nothing of it is left to stop); the table then marks the step
    // suspended or not. A stop is never an end: the tasks stay running in the table.
    bool suspend(const string& stepId, bool stop);
    // Whether the step is marked suspended here.
    bool isSuspended(const string& stepId);
    // The state letter of pid in /proc ('R', 'S', 'T', ...); 0 when it cannot be read.
    static char processState(pid_t pid);
    // StepStatus: of the steps asked for (empty: all), those still running here.
    Vector<string> running(const Vector<string>& ask);
    // Suspend and resume: sig (SIGSTOP, SIGCONT) to the process group of every running task; answers how
    // many. SIGCONT leaves the steps a KillStep suspended stopped.
    int signalAll(int sig);
    // The task instances running here now (what the machine report tells).
    int runningTasks();
    // The starters each class's steps hold here: the task instances of the steps not ended, by class.
    std::map<std::string, int> startersInUse();
    // Queues StepEnded again for the ended steps of scheddHost (empty: every schedd) that have none on the way.
    void resend(const string& scheddHost);

    // From the reporter.
    void startedAnswered(const string& stepId);
    void endedAnswered(const string& stepId, bool answered);

    // From the child processes, the timers.
    // A task's starter (pid starter) was reaped with the wait status and usage given; the status file it
    // left, when there is one, says how the task itself ended.
    void taskEnded(const string& stepId, size_t index, pid_t starter, int status, const struct rusage& usage);
    void escalate(const string& stepId);
    void poll();

    const StartdRunSettings& settings() const { return settings_; }
    StartdRunning& table() { return table_; }
    // Told of every step accepted here, with its wall-clock limits in seconds (-1: none); set before the
    // first order.
    using AcceptHook = std::function<void(const string& stepId, int64_t hard, int64_t soft)>;
    void setAcceptHook(AcceptHook hook) { accept_hook_ = std::move(hook); }
    // Told of every step resumed here with how long it was suspended (seconds; 0 when the suspension
    // began before this startd started); set before the first order.
    using ResumeHook = std::function<void(const string& stepId, int64_t suspendedSeconds)>;
    void setResumeHook(ResumeHook hook) { resume_hook_ = std::move(hook); }

    // The status file the starter of task index of the step writes when the task has ended (see
    // readStatusFile).
    std::string statusFilePath(const string& stepId, size_t index) const;
    // Reads a starter's status file: true with the task's wait status and usage when the file is whole and
    // was written by the starter whose pid is starter.
    static bool readStatusFile(const std::string& path, pid_t starter, int* status, struct rusage* usage);

    // Whether text may be a step id here (it names a file): letters, digits, '.', '-' and '_', not
    // beginning with '.'.
    static bool safeStepId(const string& text);
    // Whether pid is alive and is the process that started at startTicks (0: any).
    static bool processAlive(pid_t pid, int64_t startTicks);
    // The start time of pid in clock ticks after boot; -1 when it cannot be read.
    static int64_t processStartTicks(pid_t pid);

private:
    class KillTimer;

    std::string hostFilePath(const string& stepId) const;
    std::string scriptPath(const string& stepId) const;
    // Writes a file of the step (synced, then renamed into place), the owner's when the startd is root.
    // False with *why.
    bool writeStepFile(const std::string& path, const std::string& text, mode_t mode, const Plan& plan,
                       string* why) const;
    // REQUIRES: table lock held. Takes the step as ended when its last task ended; answers whether a
    // StepEnded report is due now (and fills *end).
    bool finishIfEnded_locked(RunningStep& s, StepEnd* end);
    void saveOrLog_locked(const char* what);
    void armKill(const string& stepId);
    // Takes the status file of an ended task into t (its status and usage added to the step's); false when
    // there is none.
    bool takeStatusFile(const string& stepId, size_t index, RunningTask& t, Rusage* usage) const;
    void removeStatusFiles(const string& stepId, size_t tasks) const;
    void forget(const string& stepId, size_t tasks);

    StartdRunSettings settings_;
    StepReporter* reporter_;
    StartdRunning table_;
    // "startd tasks": children, plans waiting for their launch and kill timers.
    Semaphore tasks_lock_;
    std::map<std::string, std::vector<std::unique_ptr<TaskProcess>>> children_;
    std::map<std::string, std::shared_ptr<Plan>> plans_;
    std::map<std::string, std::unique_ptr<KillTimer>> kill_timers_;
    int64_t last_resend_ms_ = 0;
    StartdRunTimer timer_;
    AcceptHook accept_hook_;
    ResumeHook resume_hook_;
};

// The daemon's reporter: one stream queue per schedd host (its local socket when the schedd is this machine
// and COMM is set, else TCP to the schedd machine's endpoint). StepStarted is tried up to 6 times; a
// StepEnded that fails is given up at once and left to the run's resend.
class ScheddReporter : public StepReporter {
public:
    ScheddReporter(string ownHost, std::string commDir);
    // Stops the queues (their orders are dropped and told back as not answered): before the run goes.
    ~ScheddReporter() override;
    void setRun(StartdRun* run) { run_ = run; }
    void stepStarted(const string& scheddHost, const string& stepId, const string& machine, int tasks) override;
    void stepEnded(const StepEnd& end) override;
    void stop();

private:
    StreamMachineQueue* queueFor(const string& host);

    string own_host_;
    std::string comm_dir_;
    StartdRun* run_ = nullptr;
    // "startd schedd queues" (a leaf): the queues by host.
    Semaphore lock_;
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> queues_;
};

// StepStarted 242: step id, machine, tasks started; answer XDR int 1.
class StepStartedReport : public OutboundTransAction {
public:
    StepStartedReport(StartdRun* run, string stepId, string machine, int tasks);
    void do_command() override;
    int reInit(int failures) override;

private:
    StartdRun* run_;
    string step_id_;
    string machine_;
    int tasks_;
};

// StepEnded 243: step id, machine, wait status, the Rusage element, the kill mark; answer XDR int 1.
class StepEndedReport : public OutboundTransAction {
public:
    StepEndedReport(StartdRun* run, const StepEnd& end);
    void do_command() override;
    int reInit(int) override { return 0; }
    void dequeued() override;

private:
    StartdRun* run_;
    StepEnd end_;
    Rusage usage_;
    bool answered_ = false;
};

// The orders of a schedd to this startd (241, 244, 245): taken only from root or the Oxbar user on a machine
// whose stanza says schedd_host = true. A refused order gets no answer.
class StartdScheddOrder : public InboundTransAction {
public:
    StartdScheddOrder(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;

protected:
    virtual void serve(StartdRun& run) = 0;
    virtual AllCommands code() const = 0;
    const char* from() const;
};

// StartStep 241.
class StartdStartStep : public StartdScheddOrder {
public:
    using StartdScheddOrder::StartdScheddOrder;

protected:
    void serve(StartdRun& run) override;
    AllCommands code() const override { return START_STEP; }
};

// KillStep 244: step id, mode (0 remove, 1 vacate, 2 suspend, 3 resume). Answers 1, or 0 to a suspend or
// resume that did not reach every task.
class StartdKillStep : public StartdScheddOrder {
public:
    using StartdScheddOrder::StartdScheddOrder;

protected:
    void serve(StartdRun& run) override;
    AllCommands code() const override { return KILL_STEP; }
};

// StepStatus 245.
class StartdStepStatus : public StartdScheddOrder {
public:
    using StartdScheddOrder::StartdScheddOrder;

protected:
    void serve(StartdRun& run) override;
    AllCommands code() const override { return STEP_STATUS; }
};

// STEP_LIMIT 90 from the central manager (a daemon peer of a configured machine): ends the step.
class StartdStepLimit : public InboundTransAction {
public:
    StartdStepLimit(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
