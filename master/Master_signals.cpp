// The master's signals, shutdown, restart and reconfiguration.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "thread/Thread.h"

namespace {

constexpr const char* kReconfigWho = "void Master::reconfigCmd()";

// The control lock given up for the scope and taken back at its end, after the configuration lock (the order
// a handler takes them in). A reconfiguration that kept it while it waits for the configuration lock for
// write would deadlock with any handler that holds the configuration and waits for the control lock.
class ControlGivenUp {
  public:
    ControlGivenUp() : had_(Thread::hasControl()) {
        if (had_) Thread::loseControl();
    }
    ~ControlGivenUp() {
        if (had_) Thread::gainControl();
    }
    ControlGivenUp(const ControlGivenUp&) = delete;
    ControlGivenUp& operator=(const ControlGivenUp&) = delete;

  private:
    bool had_;
};

}  // namespace

void Master::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    registerSignal(SIGPIPE);
}

void Master::handleSigquit() {
    dprintfx(1, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigterm() {
    dprintfx(1, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigint() {
    dprintfx(1, "Received SIGINT. Killing and restarting all daemons...\n");
    const int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, Thread::kWithControl,
                                 "sigintShutdownRestart");
    if (rc < 0) {
        dprintfx(1, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        NetProcess::exit(1);
    }
}

void Master::handleSighup() {
    dprintfx(1, "Received SIGHUP. Rereading configuration files...\n");
    // Not on the signal thread: the reconfiguration waits for the daemons it stops, and only the signal
    // thread reaps them (and takes the signals after this one).
    const int rc = Thread::start(Thread::default_attrs, &Master::sighupReconfig, this, Thread::kWithControl,
                                 "sighupReconfig");
    if (rc < 0) dprintfx(1, "Cannot start new reconfiguration thread. rc = %d\n", rc);
}

void Master::sighupReconfig(void* arg) {
    // The thread begins holding the configuration lock for read, as reconfigCmd requires.
    static_cast<Master*>(arg)->reconfigCmd();
}

bool Master::beginShutdown(int code) {
    shutting_down_lock.p();
    const bool first = shutdownStarted == 0;
    if (first) {
        exitCode = code;
        shutdownStarted = 1;
    }
    shutting_down_lock.v();
    if (first) startShutdownThread();
    return first;
}

void Master::sigShutdown() { beginShutdown(0); }

void Master::shutdownCmd() {
    dprintfx(1, "Master shutting down now.\n");
    sigShutdown();
}

void Master::startShutdownThread() {
    const int rc =
        Thread::start(Thread::default_attrs, &Master::startShutdown, this, Thread::kWithControl, "startShutdown");
    if (rc < 0) {
        // Thread::start has logged why (unless its result is -99).
        dprintfx(1, "Cannot start new shutdown thread. rc = %d\n", rc);
        NetProcess::exit(1);
    }
    if (dprintf_flag_is_set(D_THREADS))
        dprintfx(D_THREADS, "%s: Allocated new thread, running thread count = %d\n", "void Master::startShutdownThread()",
                 Thread::active_thread_list.count());
}

void Master::startShutdown(void* arg) {
    auto* m = static_cast<Master*>(arg);
    m->stopTimers();
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->shutdown();
}

void Master::sigintShutdownRestart(void* arg) {
    auto* m = static_cast<Master*>(arg);
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::stopTimers() {
    // With the timers, the notices to other masters that have not left yet.
    failoverHost.dropNotices();
    daemonSet.setRestartInterval(0);
    cmrTimer.update_interval(0);
    resdrTimer.update_interval(0);
    regmgrrTimer.update_interval(0);
    scheddHostTimer.update_interval(0);
    if (fsTimer) fsTimer->update_interval(0);
}

void Master::shutdown() {
    // The datagram port goes first: once the stream port refuses, a master started next can bind both.
    // The stream listeners (the configuration port's too) stop with the process's.
    stopDgramListener();
    OxNetProcess::shutdown();
    shutting_down_lock.pr();
    const int code = exitCode;
    shutting_down_lock.v();
    if (Printer* p = Printer::defPrinter()) {
        if (code != 0) p->dumpLogsToFile();
        p->disablePrint();
    }
    NetProcess::exit(code);
}

void Master::exit(int code) {
    shutting_down_lock.p();
    const bool first = shutdownStarted == 0;
    if (first) {
        shutdownStarted = 1;
        exitCode = code;
    }
    shutting_down_lock.v();
    if (first) {
        // A master that ends leaves no daemon and no timer of its own behind.
        stopTimers();
        terminateDaemons();
        terminateUserProcesses();
        shutdown();
    }
    dprintfx(1, "Master::exit() called during shutdown, exiting immediately.\n");
    NetProcess::exit(1);
}

void Master::restart_master() {
    shutting_down_lock.p();
    if (shutdownStarted == 1) {
        shutting_down_lock.v();
        return;
    }
    shutdownStarted = 1;
    shutting_down_lock.v();

    stopDgramListener();
    OxNetProcess::shutdown();
    terminateDaemons();
    terminateUserProcesses();

    // The new image starts with -r (and the configuration folder this one was given): it releases the parent
    // waiting on it at once and writes no report.
    std::vector<std::string> words{base_name_, "-r"};
    if (!config_dir_.empty()) {
        words.emplace_back("-C");
        words.emplace_back(config_dir_.c_str());
    }
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(masterProgram.c_str(), args.data());
    const int e = errno;
    dprintfx(1, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Oxbarrow will be terminated.\n", myName(),
             netConfig().hostName.c_str(), e);
    shutting_down_lock.p();
    shutdownStarted = 0;
    shutting_down_lock.v();
    // The master cannot go on without its listeners: the failed restart ends it as a failure.
    beginShutdown(1);
}

void Master::reconfigCmd() {
    ControlGivenUp control;
    ++reconfigCount;
    // An alternate that runs a manager hands it back to the primary before the configuration is read again.
    withFailoverWriteLock(kReconfigWho, [this] {
        for (FailoverKind k : {FailoverKind::kCM, FailoverKind::kRESD, FailoverKind::kRegMgr}) {
            FailoverFamily& f = family(k);
            if (f.isAlternate() && f.state() == kFailoverActive) f.exit(0);
        }
    });
    savelogMailPending = 1;

    // Read before the lock is traded: a configuration that cannot be read leaves the running one in force.
    auto* fresh = new OxConfigMaster;
    fresh->get_ref(kReconfigWho);
    string err;
    const bool read_ok = fresh->read(config_dir_.empty() ? nullptr : config_dir_.c_str(), &err) == 0;

    const int held = config_lock_.held_here();
    for (int i = 0; i < held; ++i) config_lock_.v_config(kReconfigWho);
    config_lock_.p_config(kReconfigWho);
    if (read_ok) {
        OxConfig::install_locked(fresh);
        config_ = fresh;
        takeNetConfig(*fresh);
        if (Printer* p = Printer::defPrinter()) p->set_debug_flags(parse_debug_flags(get_debugflags()));
    } else {
        dprintfx(1, "%s: The configuration could not be read; the running one stays in force: %s\n", myName(),
                 err.c_str());
    }
    fresh->rel_ref(kReconfigWho);
    init_params();
    config_lock_.v_config(kReconfigWho);
    for (int i = 0; i < held; ++i) config_lock_.pr_config(kReconfigWho);

    moveDaemons();
    restartScheddHostTimer();
}

bool Master::shuttingDown() {
    shutting_down_lock.pr();
    const bool on = shutdownStarted == 1;
    shutting_down_lock.v();
    return on;
}
