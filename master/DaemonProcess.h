// The daemons the master runs on its machine: one object per daemon that finds its program, log and
// directory in the configuration, checks them, starts the program from an argument vector in a thread of
// its own, waits for it and restarts it within the hourly restart budget.
#pragma once

#include <vector>

#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"
#include "util/String.h"

class OxConfig;

// The result of a daemon's run.
enum DaemonTermRC : int {
    kDaemonStopped = 0,       // told to stop
    kDaemonSpawnFailed = 1,   // its program could not be started
    kDaemonRestartLimit = 2,  // it died more often than the restart budget allows
};

// What a daemon object needs of the master (Master implements it; tests substitute their own).
class DaemonHost {
public:
    virtual ~DaemonHost() = default;
    // The configuration the daemons' settings are read from. REQUIRES: the configuration lock held for
    // read (validate runs under it).
    virtual const OxConfig* daemonConfig() = 0;
    virtual string commDirectory() = 0;
    // The configuration directory handed to the daemons with -C; empty: none (they look where the master did).
    virtual string configDirectory() = 0;
    virtual int restartsPerHour() = 0;
    // Option -n: no daemon is started.
    virtual bool noDaemons() = 0;
    // Option -d: the startd runs with -d.
    virtual bool startdDebug() = 0;
    // Takes no ranked lock (called under a daemon's lock), as does errorLog.
    virtual string hostName() = 0;
    // A daemon's child died (wait status `status`) while it was to keep running; runs on its thread.
    virtual void obituary(int status, const string& name, const string& program, const string& logFile) = 0;
    virtual void mail_exceeded_restarts_per_hour(const char* name) = 0;
    // A daemon's run ended with kDaemonSpawnFailed or kDaemonRestartLimit: the master stops every daemon
    // and ends with status 1. Runs on the daemon's thread; must not wait for that thread.
    virtual void daemonRunFailed(DaemonTermRC rc, const string& name) = 0;
    // One record for the operating system's error log.
    virtual void errorLog(const string& text) = 0;
    // Whether this machine is the active manager of the fail-over family whose daemon has that slot (an
    // alternate that took over keeps its manager among the daemons that belong here).
    virtual bool managerActive(int index) { return false; }
    // The read end of the pipe whose write end only the master holds: every daemon gets it as descriptor
    // MasterWatch::kChildDescriptor, named in its environment, and ends once the master is gone (end of
    // file). -1: the daemons are not watched.
    virtual int watchPipe() { return -1; }
};

// One daemon of the master's machine. Reference counted: the master's slot holds one reference, the
// daemon's thread another while it runs; the object goes when both are released.
//
// Locks: the daemon lock (named after the daemon, rank kRankDaemon) guards keepRunning, restartCount and
// the signals sent to the child; it is taken inside the master's "daemon_list_lock". exitEvent's own lock
// is a leaf.
class DaemonProcess : public Process, public RefCounted {
public:
    // Master::daemon_index
    enum DaemonIndex : int {
        kCentralManager = 0,
        kSchedd = 1,
        kStartd = 2,
        kKbdd = 3,
        kRegionManager = 4,
        kResourceManager = 5,
        kDaemonCount = 6,
    };

    // A new object for index 0 to 5 (reference count 0); null for any other index.
    static DaemonProcess* allocateDaemonProcess(int index, DaemonHost& host);

    ~DaemonProcess() override;

    void exec_failure() override;

    // 1 when the daemon may be started; -1 (logged, and written to the error log) when its program is not
    // configured or not executable, or its log is not configured. Reads the settings again first.
    // REQUIRES: the configuration lock held for read.
    virtual int validate();
    // Starts the child with the daemon's arguments: its pid, or negative.
    virtual int spawn();
    // Reads the daemon's settings. REQUIRES: the configuration lock held for read.
    virtual void configParms();
    // kDaemonSpawnFailed and kDaemonRestartLimit end the master (DaemonHost::daemonRunFailed).
    virtual void endDaemon(DaemonTermRC rc);

    // Starts the daemon's thread (nothing with option -n). A thread that cannot start ends the process
    // with status 1.
    void startDaemonThread();
    static void startDaemon(void* process);
    // The start, wait and restart loop.
    DaemonTermRC runDaemon();

    void decrementRestartCount();
    // SIGHUP to the child.
    void reconfigDaemon();
    // No more restarts, and SIGTERM to the child.
    void terminateDaemon();
    // Waits until the daemon's current run has ended (its child reaped, or no child to wait for).
    int waitForExit() { return exitEvent_.wait(); }

    int display_ref() const { return ref_count(); }
    const string& daemonName() const { return daemonName_; }
    const string& program() const { return program_; }
    const string& logFile() const { return logFile_; }
    const string& daemonDir() const { return daemonDir_; }
    int index() const { return index_; }
    int restartCount();
    bool keepRunning();
    // The arguments the next spawn gives the child, argument 0 first.
    virtual std::vector<string> arguments() const;

protected:
    DaemonProcess(int index, DaemonHost& host);
    const char* ref_name() const override { return daemonName_.c_str(); }
    // Logs a reference change the way every caller does: "<who> : <daemon> reference count ... to <n>".
    void logRef(const char* who, bool up, int count) const;
    // Sends sig to the running child. REQUIRES: daemonLock_ held.
    void signal_locked(int sig);

    DaemonHost& host_;
    const int index_;
    string daemonName_;
    string program_;
    string logFile_;
    string daemonDir_ = "/tmp";
    Semaphore daemonLock_;
    Event exitEvent_;
    string commDir_;
    int restartLimit_ = 0;
    int keepRunning_ = 1;   // guarded by daemonLock_
    int restartCount_ = 0;  // guarded by daemonLock_
};

class CMProcess : public DaemonProcess {
public:
    explicit CMProcess(DaemonHost& host) : DaemonProcess(kCentralManager, host) {}
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
public:
    explicit ScheddProcess(DaemonHost& host) : DaemonProcess(kSchedd, host) {}
    void configParms() override;
};

class StartdProcess : public DaemonProcess {
public:
    explicit StartdProcess(DaemonHost& host) : DaemonProcess(kStartd, host) {}
    void configParms() override;
    // The startd is started only when the starter's program and log are usable too.
    int validate() override;
    std::vector<string> arguments() const override;

private:
    int debug_ = 0;
};

class KbddProcess : public DaemonProcess {
public:
    explicit KbddProcess(DaemonHost& host) : DaemonProcess(kKbdd, host) {}
    void configParms() override;
};

class RegMgrProcess : public DaemonProcess {
public:
    explicit RegMgrProcess(DaemonHost& host) : DaemonProcess(kRegionManager, host) {}
    void configParms() override;
};

class ResMgrProcess : public DaemonProcess {
public:
    explicit ResMgrProcess(DaemonHost& host) : DaemonProcess(kResourceManager, host) {}
    void configParms() override;
};

// The starter: never started by the master, only validated together with the startd.
class StarterProcess : public DaemonProcess {
public:
    explicit StarterProcess(DaemonHost& host) : DaemonProcess(-1, host) {}
    void configParms() override;
};
