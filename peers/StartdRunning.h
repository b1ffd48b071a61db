// The startd's "running" table: the steps it runs (their tasks' pids, which are also their process groups,
// and their owners) and the StepEnded reports the schedd has not answered yet. Kept in SPOOL/running so that a
// restarted startd finds its steps again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "job/Rusage.h"
#include "thread/Semaphore.h"
#include "util/String.h"

// One task instance. Each task leads its own session, so its pid is also its process group.
struct RunningTask {
    enum State : int {
        kNotStarted = 0,  // recorded before its fork
        kRunning = 1,
        kEnded = 2,
    };
    pid_t pid = 0;
    // The process's start time (clock ticks after boot, from /proc): a pid the system gave to another process
    // since is not taken for the task.
    int64_t startTicks = 0;
    int state = kNotStarted;
    int status = 0;  // the wait status once ended
    // Not kept in the file: whether this startd is the task's parent (it reaps it) or adopted it after a
    // restart (it polls it).
    bool child = true;
};

// One step on this machine.
struct RunningStep {
    string stepId;
    string jobId;
    string scheddHost;  // where StepStarted and StepEnded go
    string owner;
    int uid = -1;
    string className;  // the step's class: its tasks hold starters of it until they end
    std::vector<RunningTask> tasks;
    bool startedReported = false;  // the schedd answered StepStarted
    bool killed = false;           // ended by KillStep
    bool ended = false;            // every task ended: StepEnded is due until the schedd answers it
    bool suspended = false;        // its process groups are stopped (KillStep suspend) until a resume
    int status = 0;                // the step's wait status once ended
    Rusage usage;                  // its tasks' usage, summed
    // Not kept in the file.
    bool endInFlight = false;  // a StepEnded is queued or being sent
    bool terminating = false;  // SIGTERM sent; SIGKILL follows after the grace
    int64_t suspendedAt = 0;   // when this startd suspended it (seconds; 0: not known)
    bool stopSent = false;     // SIGSTOP went to its groups (the suspend may still be waiting for them)

    // The first non-zero wait status of the ended tasks that is known, else unknown
    // (Step::kWaitStatusUnknown) when a task's is, else 0.
    int firstFailure() const;
    bool allEnded() const;
};

// The table and its file. Every change is written whole: a temporary file, fsync, rename, fsync of the
// folder, so a crash leaves the old table or the new one.
//
// "startd running" (a leaf): guards the steps and the file. Under it nothing else is locked; in particular
// no child process is started or asked about (the process manager calls in with its own mutex held) and no
// timer is cancelled (a firing timer waits for this lock).
class StartdRunning {
public:
    explicit StartdRunning(std::string path);
    ~StartdRunning();

    Semaphore& lock() { return lock_; }
    const std::string& path() const { return path_; }

    // Reads the file: a missing file is an empty table. false with *why when the file cannot be read or a
    // line is not understood; the steps read before the fault are kept.
    bool load(std::string* why);
    // Writes the table. REQUIRES: lock() held. false with *why (the file keeps the table as it was).
    bool save_locked(std::string* why);

    // REQUIRES: lock() held, for all three.
    RunningStep* find_locked(const string& stepId);
    RunningStep* add_locked(std::unique_ptr<RunningStep> step);
    std::unique_ptr<RunningStep> remove_locked(const string& stepId);
    std::map<std::string, std::unique_ptr<RunningStep>>& steps_locked() { return steps_; }

    // The file's form of the steps, and back (for the file and for tests).
    static std::string format(const std::map<std::string, std::unique_ptr<RunningStep>>& steps);
    static bool parse(const std::string& text, std::map<std::string, std::unique_ptr<RunningStep>>* steps,
                      std::string* why);

private:
    std::string path_;
    Semaphore lock_;
    std::map<std::string, std::unique_ptr<RunningStep>> steps_;
};
