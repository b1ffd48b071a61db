// The master's daemon set: which daemons belong on this machine, the slots of those that run, the restart
// budget's timer, and the user programs the master runs (checkpoint runs).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "master/DaemonProcess.h"
#include "thread/IntervalTimer.h"
#include "thread/Process.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"

class Credential;
class DaemonSet;
class Master;

// Lowers every daemon's restart count by one each restartInterval (3600000 / RESTARTS_PER_HOUR ms), so that
// the restart limit is a sliding hourly budget.
class RestartTimer : public IntervalTimer {
public:
    explicit RestartTimer(DaemonSet& set) : set_(set) {}
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;

private:
    DaemonSet& set_;
};

// A user program the master runs (base of the checkpoint run). The child becomes the leader of its own
// process group and switches to the requester's credential before the program is executed; the creator
// resolves the credential before it spawns (the child may not look users up).
class MasterUserProcess : public Process, public RefCounted {
public:
    // Takes a reference on cred for the object's life. program: used in messages; text: the creator's.
    MasterUserProcess(Credential* cred, string program, string text);
    ~MasterUserProcess() override;

    void initialize() override;
    void exec_failure() override;
    virtual int type() const { return 0; }
    int display_ref() const { return ref_count(); }
    const string& programName() const { return program_; }
    const string& text() const { return text_; }
    // The log directory of OX_VTCR_LOG (checkpoint runs under the checkpoint trace flag).
    void setVtcrLogDir(const string& dir) { vtcrLogDir_ = dir; }

protected:
    const char* ref_name() const override { return program_.c_str(); }

private:
    Credential* cred_;
    string program_;
    string text_;
    string vtcrLogDir_;
};

// A user process of the checkpoint kind (type 1) with its abort flag; the checkpoint orders run their program
// through CkptRunner (master/CkptOrder.h), which keeps its own running list.
class MasterUserVtcrCheckpointProcess : public MasterUserProcess {
public:
    using MasterUserProcess::MasterUserProcess;
    int type() const override { return 1; }
    char flag() const { return flag_; }
    void setFlag(char f) { flag_ = f; }

private:
    char flag_ = 0;
};

// The master as its daemons see it: its settings, mail, error log and shutdown.
class MasterDaemonHost : public DaemonHost {
public:
    explicit MasterDaemonHost(Master& master) : master_(master) {}
    ~MasterDaemonHost() override;
    const OxConfig* daemonConfig() override;
    string commDirectory() override;
    string configDirectory() override;
    int restartsPerHour() override;
    bool noDaemons() override;
    bool startdDebug() override;
    string hostName() override;
    // Both mails run holding the configuration lock for read.
    void obituary(int status, const string& name, const string& program, const string& logFile) override;
    void mail_exceeded_restarts_per_hour(const char* name) override;
    // Begins the master's shutdown with exit code 1.
    void daemonRunFailed(DaemonTermRC rc, const string& name) override;
    void errorLog(const string& text) override;
    bool managerActive(int index) override;
    // Made on first use and kept open, both ends, for the master's life; its end closes only when the
    // master ends.
    int watchPipe() override;

private:
    Master& master_;
    std::once_flag watch_once_;
    int watch_[2] = {-1, -1};
};

// The daemon slots and what changes them. Locks (see thread/LockRanks.h):
//   "daemon_list_lock" (kRankDaemonList): held for read by every user of the slots, for write by the
//     operations that change slots (startStopReconfig, terminateDaemons), so that two changers never
//     interleave; a daemon's own lock is taken inside it.
//   "user_process_list_lock" (leaf): the user processes.
class DaemonSet {
public:
    using Runnable = std::vector<int>;  // by DaemonProcess::DaemonIndex; 1: the daemon belongs here

    explicit DaemonSet(DaemonHost& host);
    ~DaemonSet();
    DaemonSet(const DaemonSet&) = delete;
    DaemonSet& operator=(const DaemonSet&) = delete;

    // Which daemons belong on this machine. REQUIRES: the configuration lock held for read.
    void runnableDaemons(Runnable& runnable);
    // Fills runnable and validates every runnable daemon without starting any: 1 when all are usable,
    // otherwise the first result other than 1 (a later negative one replaces a 0).
    // REQUIRES: the configuration lock held for read.
    int validateRunnableDaemons(Runnable& runnable);
    // Brings the slots in line with runnable: starts, reconfigures (SIGHUP) and stops daemons. Stopped
    // daemons are appended to stopped with the slot's reference, which the caller owns afterwards (see
    // waitAndRelease). Result as validateRunnableDaemons. REQUIRES: the configuration lock held for read.
    int startStopReconfig(const Runnable& runnable, std::vector<DaemonProcess*>& stopped);
    // Waits until each stopped daemon has ended and releases the reference startStopReconfig handed over.
    static void waitAndRelease(std::vector<DaemonProcess*>& stopped);
    // Stops every daemon and waits until each has ended.
    void terminateDaemons();
    // One slot, for the manager fail-over, under daemon_list_lock held for write: startSlot starts the
    // daemon of an empty slot (nothing when it does not validate) or sends a running one SIGHUP; stopSlot
    // stops the slot's daemon and empties the slot, answering the daemon with the slot's reference (see
    // waitAndRelease), or null when the slot was empty.
    void startSlot(int index);
    DaemonProcess* stopSlot(int index);
    void decrementRestartCounts();

    // Runs decrementRestartCounts every interval ms (0 or less: stops the timer).
    void setRestartInterval(int interval_ms);

    // The daemon in a slot with a reference for the caller (tag names it), or null.
    DaemonProcess* daemon(int index, const char* tag);
    Semaphore& daemonListLock() { return daemonListLock_; }

    // Takes a reference for the list.
    void addUserProcess(MasterUserProcess* p);
    // Drops the list's reference; false when p is not listed.
    bool removeUserProcess(MasterUserProcess* p);
    // SIGTERM to every user process; does not wait for them.
    void terminateUserProcesses();

private:
    DaemonHost& host_;
    Semaphore daemonListLock_;
    DaemonProcess* daemons_[DaemonProcess::kDaemonCount] = {};  // one reference each; under daemonListLock_
    Semaphore userProcessListLock_;
    std::vector<MasterUserProcess*> userProcesses_;  // one reference each
    std::unique_ptr<RestartTimer> restartTimer_;
};
