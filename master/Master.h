// The master daemon object: options, start-up checks and report, listeners, signals, shutdown, restart and
// reconfiguration. The daemon set, the mail and the transactions hang off it (their members in their own
// blocks below, their code in their own files).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>
#include <thread>
#include <vector>

#include "master/DaemonSet.h"
#include "master/FailoverMaster.h"
#include "master/Mail.h"
#include "master/MasterTimers.h"
#include "master/ScheddList.h"
#include "net/ListenInfo.h"
#include "net/OxNetProcess.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"
#include "util/String.h"

class CtlParms;
class DaemonProcess;
class FileSystemIntervalTimer;
class FsActions;
class OutboundTransAction;
class StreamMachineQueue;
class MasterUserProcess;
class OxConfig;

// The master's locks, in the order a thread takes them: shutting_down_lock (kRankShuttingDown), then
// daemon_list_lock (kRankDaemonList), then a daemon's own lock (kRankDaemon; thread/LockRanks.h). All sit
// above the configuration lock: reconfiguration holds it while it changes the daemon set.

class Master : public OxNetProcess {
public:
    // The daemon slots of `daemons`.
    enum daemon_index : int {
        CENTRAL_MANAGER = 0,
        SCHEDD = 1,
        STARTD = 2,
        KBDD = 3,
        REGION_MANAGER = 4,
        RESOURCE_MANAGER = 5,
        kDaemonSlots = 6,
    };

    // The one instance (set by the constructor).
    static Master* theMaster;
    // 0 once the program runs in the foreground (-f first).
    static int background;

    Master();
    ~Master() override;

    // ---- start-up (Master.cpp) ----
    // Refuses a user who is neither root nor the OxbarUserid of the Oxbar.cfg in use, then runs the hooks
    // (NetProcess::main).
    int main(int argc, char** argv) override;
    int allocateConfig() override;
    // The options, then the command table.
    void initialize(int argc, char** argv) override;
    [[noreturn]] void usage() override;
    // The master's own checks of the configuration: COMM (see commDirectory), a log it can write.
    int checkConfiguration(string* err) override;
    // Binds the stream and datagram ports (and the configuration port with the configuration database)
    // before the log is touched.
    int openListeners(string* err) override;
    // init_environ and init_params.
    void config() override;
    // The start-up report (write_to_stderr), then the log.
    void init_printer(int flags) override;
    void set_sigs() override;
    void startThreads() override;
    int handleOpenReturn(int failed) override;
    // With the configuration database: a stream listener on MASTER_CONFIG_PORT ("Oxbar_master_config").
    int startConfigConnectionThread();

    // ---- start-up checks and report (Master_start.cpp) ----
    static void init_environ();
    // Runs the product user's ".oxrc"; 0 when there is none (or it is refused), else its wait status.
    static int run_oxbarrc();
    void init_params() override;
    void write_to_stderr();
    // Tells the central manager that neither a startd nor a schedd runs here; held until the start-up checks
    // have passed, so that a master that does not start tells it nothing and its refusal report on standard
    // error is not broken up by the notice's own log lines.
    void tellNoDaemonsRunHere();
    // One daemon port in use; "final" ends the start-up with status 1.
    void give_startup_errors(const char* name, int port);
    // COMM, checked on first use: a folder everyone can read and search and nobody but its owner can write.
    // Anything else is mailed to the administrators and ends the master with status 1.
    const string& commDirectory() override;
    // The fail-over set-up of the three families (FailoverMaster.cpp) and the file-system monitor that
    // init_params runs.
    void cmr_init();
    void resdr_init();
    void regmgrr_init();
    // (Re)builds the file-system monitors and their timer (FileSystemMonitor.cpp).
    void start_fs_monitor();

    // ---- signals, shutdown, restart, reconfiguration (Master_signals.cpp) ----
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    // Begins the shutdown with exit code 0; only the first request acts.
    void sigShutdown();
    // The same with another exit code; true for the request that began it.
    bool beginShutdown(int code);
    void shutdownCmd();
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    // The thread of a SIGHUP: reconfigCmd.
    static void sighupReconfig(void* master);
    void stopTimers();
    [[noreturn]] void shutdown();
    [[noreturn]] void exit(int code) override;
    void restart_master();
    // Rereads the configuration. REQUIRES: the configuration lock held for read by the caller.
    void reconfigCmd();
    bool shuttingDown();

    // ---- the daemon set (DaemonSet.cpp) ----
    // Ends every daemon (SIGTERM, waited for).
    void terminateDaemons();
    void terminateUserProcesses();
    // Negative when a daemon this machine must run cannot be run.
    int validateRunnableDaemons();


    // ---- hooks and small accessors ----
    const char* netprocessService() override { return "Oxbar_master"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    // COMM/Oxbar_master_stream: where this machine's daemons reach their master.
    const char* netprocessUnixPath() override;
    const char* myName() override { return "Oxbar_master"; }
    const char* myDCEName() override { return "Oxbar_master"; }
    const char* myDebugName() override { return "master_debug"; }
    int transactionOrigin() override { return 9; }
    void form_logfilename(string& name) override;
    const char* get_debugflags() override;
    int64_t get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void set_dynamic_adapters() override { dynamicAdapters = 1; }
    int get_dynamic_adapters() override { return dynamicAdapters; }
    void clear_dynamic_adapters() override { dynamicAdapters = 0; }
    // The configuration lock of the process.
    SemaphoreConfig& configLock() { return config_lock_; }
    // The datagram listener (its bound port once open).
    InetListenInfo& dgramListener() { return dgram_listen_; }
    // The program path (argv[0]) and its base name.
    const string& programPath() const { return program_path_; }
    const char* baseName() const { return base_name_; }

    // ---- members (Part order) ----
    int cmState = 0;
    int cmTimeout = 0;
    int cmHeartbeat = 0;
    int reconfigCount = 0;
    int64_t cmStateTime = 0;
    int resdState = 0;
    int resdTimeout = 0;
    int resdHeartbeat = 0;
    int64_t resdStateTime = 0;
    int regmgrState = 0;
    int regmgrTimeout = 0;
    int regmgrHeartbeat = 0;
    int64_t regmgrStateTime = 0;
    CMRTimer cmrTimer{*this};
    RegMgrRTimer regmgrrTimer{*this};
    ScheddHostTimer scheddHostTimer{*this};
    RESDRTimer resdrTimer{*this};
    string masterProgram;
    string masterLog;
    string lastKnownCM;
    string lastKnownRESD;
    string lastKnownRegMgr;
    string binDir;
    string resmgrBinDir;
    string managerRecordFile;
    int cmrInterval = 0;
    int resdrInterval = 0;
    int regmgrrInterval = 0;
    int restartInterval = 0;
    int failoverRoles = 0;
    int machineAuthenticate = 0;
    int versionOption = 0;
    int noLogFile = 0;
    int noDaemons = 0;
    int cmPrimary = 0;
    int resdPrimary = 0;
    int regmgrPrimary = 0;
    int publishObituaries = 0;
    int restartsPerHour = 0;
    int startdDebug = 0;
    int obituaryLines = 0;
    int portsInUse = 0;
    int restarted = 0;
    int savelogMailPending = 1;
    Semaphore shutting_down_lock;
    int notificationsSuppressed = 0;
    int shutdownStarted = 0;
    int exitCode = 0;
    int dynamicAdapters = 0;

    // ---- manager fail-over and the active schedd list (FailoverMaster.cpp, ScheddList.cpp) ----
    // The families' states change with the configuration lock held for write (withFailoverWriteLock).
    MasterFailoverHost failoverHost{*this};
    FailoverFamily cmFamily{kCMTraits, failoverHost,
                            {cmState, cmStateTime, cmHeartbeat, cmTimeout, lastKnownCM, cmPrimary, failoverRoles}};
    FailoverFamily resdFamily{kRESDTraits, failoverHost,
                              {resdState, resdStateTime, resdHeartbeat, resdTimeout, lastKnownRESD, resdPrimary,
                               failoverRoles}};
    FailoverFamily regmgrFamily{kRegMgrTraits, failoverHost,
                                {regmgrState, regmgrStateTime, regmgrHeartbeat, regmgrTimeout, lastKnownRegMgr,
                                 regmgrPrimary, failoverRoles}};
    ActiveScheddList activeSchedds;
    // By FailoverKind.
    FailoverFamily& family(FailoverKind kind);
    IntervalTimer& familyTimer(FailoverKind kind);
    // Runs op with the configuration lock held for write: the caller's read holds are given up first and
    // taken again after.
    void withFailoverWriteLock(const char* who, const std::function<void()>& op);
    void failoverTimerAction(FailoverKind kind);
    // The manager daemons of the fail-over (slots 0, 4, 5): started (or sent SIGHUP when running), stopped
    // and waited for. A start during shutdown does nothing.
    void startManager(int slot);
    void stopManager(int slot);
    void startCentralManager() { startManager(CENTRAL_MANAGER); }
    void stopCentralManager() { stopManager(CENTRAL_MANAGER); }
    // Queues a notice naming manager to this machine's startd and schedd (and region manager).
    void sendLocalNotices(const FailoverTraits& t, const string& manager);
    // The schedd-list timer after start-up and reconfiguration: 5 s while the central manager is active
    // here, else stopped.
    void restartScheddHostTimer();
    // One firing of the schedd-list timer.
    void scheddListAction();
    // The rotated names of the public schedds (GetScheddListTx 15).
    std::vector<string> getActivePublicSchedds() { return activeSchedds.activePublicSchedds(); }
    // The queues to the resource manager (lastKnownRESD) and to this region's manager (lastKnownRegMgr): its
    // local socket in COMM when it is this machine, else its host at RESOURCE_MGR_STREAM_PORT or
    // REGION_MGR_STREAM_PORT. 0 when queued; -1 (the order purged) when no manager is known.
    int queueResourceManager(OutboundTransAction* t);
    int queueRegionalManager(OutboundTransAction* t);

    // ---- daemon processes and the daemon set (DaemonSet.cpp) ----
    // The daemons as their objects see the master.
    MasterDaemonHost daemonHost{*this};
    // The daemon slots, "daemon_list_lock", the restart timer and the user processes.
    DaemonSet daemonSet{daemonHost};
    // Which daemons belong here; brings the slots in line with it (stopped: as DaemonSet::startStopReconfig).
    // REQUIRES: the configuration lock held for read.
    void runnableDaemons(DaemonSet::Runnable& runnable) { daemonSet.runnableDaemons(runnable); }
    int startStopReconfig(DaemonSet::Runnable& runnable, std::vector<DaemonProcess*>& stopped) {
        return daemonSet.startStopReconfig(runnable, stopped);
    }
    void decrementRestartCounts() { daemonSet.decrementRestartCounts(); }

    // ---- administrator mail ----
    // Mails subject and body to the administrators; lines > 0 adds the last lines of the master's log.
    void mail_to_admin(string& subject, string& body, int lines);
    // A daemon's child died: its death and the end of its log. REQUIRES: the configuration lock held for read.
    void obituary(int status, const string& name, const string& program, const string& logFile);
    void mail_exceeded_restarts_per_hour(const char* name);
    // The mail settings of the current configuration.
    AdminMailSettings adminMailSettings();

    // ---- housekeeping (MasterHousekeeping.cpp) ----
    // ProtocolReset: the record passed on to each daemon that runs here.
    void reset_protocol(const string& name, int value);

    // ---- the file-system monitor (FileSystemMonitor.cpp) ----
    // The timer of the monitors start_fs_monitor built; replaced at every reconfiguration.
    FileSystemIntervalTimer* fsTimer = nullptr;
    bool fsChecksStarted = false;
    // Starts the timer with a first check at once; at start-up called once the daemons were started, so
    // that the first check's orders reach them.
    void startFsChecks();
    // What the thresholds do: the master's mail, orders and switches.
    FsActions& fsActions();

    // ---- daemon orders and control requests (DaemonOrders.cpp, MasterCommands.cpp) ----
    // Destinations of the drain and resume orders.
    enum OrderDestination : int { kToSchedd = 1, kToStartd = 4 };
    // Each order goes only to a daemon that runs here (its slot holds a process); with -n the drain, resume
    // and dump orders are not sent. The class and capture orders take their own reference on params.
    void sendDrainCommand(int destination);
    void sendResumeCommand(int destination);
    // To the central manager, whether or not a daemon runs here.
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendDrainClassCommand(int destination, CtlParms* params);
    void sendResumeClassCommand(int destination, CtlParms* params);
    void sendAcctEventCommand(CtlParms* params);
    void sendDumplogsCommand();
    // The on/off switches. enableLogs answers 1 when the master's own log was being written before the
    // call (or it has no default printer), else 0.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // Starts, stops or reconfigures the daemons to match the configuration; a daemon that must run but
    // cannot ends the master with status 1. REQUIRES: the configuration lock held for read.
    void moveDaemons();
    // The negotiator queue: built for the central manager the master knows (lastKnownCM) on first use.
    int queueNegotiator(OutboundTransAction* t) override;

protected:
    // The start-up barrier of the listeners: startThreads waits until each has reported.
    Semaphore* listening_count = nullptr;

private:
    // The options of initialize; -1 for a usage error.
    int readOptions(int argc, char** argv);
    // Starts the shutdown thread (the second half of sigShutdown).
    void startShutdownThread();
    // A refused start-up check: begins the shutdown with exit code 1. During the start-up pass of
    // init_params the shutdown waits until every check has written its messages.
    void refuseStart();
    // The datagram listener: bound on MASTER_DGRAM_PORT; its loop serves each datagram (the fail-over
    // heartbeats) on its own thread.
    // The datagram listener opens once and stops once: an open after the stop (a shutdown that began
    // during the start-up) opens nothing, and the stop joins the loop before it closes the socket.
    int openDgramListener(string* err);
    void dgramLoop(int fd);
    void stopDgramListener();

    SemaphoreConfig config_lock_;
    SemaphoreConfig* previous_config_lock_ = nullptr;
    // "master datagram listener" (a leaf) guards dgram_stopped_, dgram_thread_ and the listener's socket
    // while it is set; nothing is joined or closed under it.
    Semaphore dgram_lock_{"master datagram listener", kRankLeaf};
    bool dgram_stopped_ = false;
    InetListenInfo dgram_listen_;
    InetListenInfo config_listen_;
    std::thread dgram_thread_;
    string program_path_;
    string unix_path_;
    const char* base_name_ = "";
    std::vector<string> argv_;  // the command line, for the restart
    bool printer_ready_ = false;
    bool in_start_params_ = false;
    bool start_refused_ = false;
    bool startup_errors_given_ = false;
    // Set on the main thread before the listeners' threads start; a reconfiguration comes after.
    bool started_ = false;
    bool no_daemons_notice_due_ = false;
    // A queue to one manager daemon and the host it reaches, built anew when the host changes; under its lock
    // (a leaf).
    struct ManagerQueue {
        explicit ManagerQueue(const char* lockName);
        ~ManagerQueue();
        Semaphore lock;
        std::unique_ptr<StreamMachineQueue> queue;
        string host;
    };
    enum class ManagerKind { kNegotiator, kResourceManager, kRegionManager };
    // Queues t to the manager of kind on host (empty: purged, -1).
    int queueManager(ManagerQueue& mq, ManagerKind kind, const string& host, OutboundTransAction* t);
    ManagerQueue negotiator_q_{"master negotiator queue"};
    ManagerQueue resd_q_{"master resource manager queue"};
    ManagerQueue regmgr_q_{"master region manager queue"};
};

// The heartbeat and time-out of one fail-over family from the configured interval and count: an interval
// below 1 becomes 300 s, a count below 1 counts as 6.
struct FailoverTimes {
    int heartbeat = 0;
    int timeout = 0;
    bool heartbeatReplaced = false;
    bool countReplaced = false;
};
FailoverTimes failover_times(int interval, int count);
// The restart timer's interval for RESTARTS_PER_HOUR (already capped): 3600000 / n ms, or 32767 for 0.
int restart_interval_ms(int restartsPerHour);
// 0 when dir is a folder that everyone can read and search and only its owner can write; else the errno
// that describes the problem.
int comm_access_problem(const char* dir);
// Whether ".oxrc" with that status may run as the product user: a regular file owned by that user or root
// that others cannot write.
bool oxrc_may_run(const struct stat& st, uid_t productUid);
// The version line of the master's programs.
class Printer;
void master_print_version_line(Printer* out, const char* name);

// The program entry: the fork into the background (unless -f comes first), then the master object.
int master_main(int argc, char** argv);
