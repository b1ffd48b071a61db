// The master's daemon objects: settings and checks, the argument vectors, the daemon thread and its start,
// wait and restart loop.
#include "master/DaemonProcess.h"
#include "thread/SemaphoreConfig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/ConfigHold.h"
#include "net/MasterWatch.h"
#include "thread/FileDesc.h"
#include "thread/Thread.h"

namespace {

// The daemons' names: argument 0 of each child, and the name of its daemon lock.
constexpr const char* kCmName = "Oxbar_negotiator";
constexpr const char* kScheddName = "Oxbar_schedd";
constexpr const char* kStartdName = "Oxbar_startd";
constexpr const char* kKbddName = "Oxbar_kbdd";
constexpr const char* kRegMgrName = "Oxbar_regmgr";
constexpr const char* kResdName = "Oxbar_resd";
constexpr const char* kStarterName = "Oxbar_starter";

const char* name_of(int index) {
    switch (index) {
        case DaemonProcess::kCentralManager: return kCmName;
        case DaemonProcess::kSchedd: return kScheddName;
        case DaemonProcess::kStartd: return kStartdName;
        case DaemonProcess::kKbdd: return kKbddName;
        case DaemonProcess::kRegionManager: return kRegMgrName;
        case DaemonProcess::kResourceManager: return kResdName;
        default: return kStarterName;
    }
}

// A keyword's text by its name: a keyword of the table, or one the table does not know (kept as written).
string setting(const OxConfig* cfg, const char* name) {
    if (!cfg) return string();
    Kw id;
    if (const KeywordSpec* spec = find_keyword(name, &id)) {
        (void)spec;
        return cfg->get_string(id);
    }
    const ConfigValue* v = cfg->find_unknown(name);
    return v ? v->text : string();
}

void post_unless_posted(Event& ev, int code) {
    ev.lock().p();
    if (!ev.posted()) ev.do_post(code);
    ev.lock().v();
}

}  // namespace

// ---- objects ----

DaemonProcess::DaemonProcess(int index, DaemonHost& host)
    : host_(host), index_(index), daemonName_(name_of(index)), daemonLock_(name_of(index), kRankDaemon),
      exitEvent_("daemon exit") {
    // Posted until the first run: whoever waits for a daemon that never ran returns at once.
    post_unless_posted(exitEvent_, 0);
}

DaemonProcess::~DaemonProcess() { post_unless_posted(exitEvent_, -1); }

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index, DaemonHost& host) {
    switch (index) {
        case kCentralManager: return new CMProcess(host);
        case kSchedd: return new ScheddProcess(host);
        case kStartd: return new StartdProcess(host);
        case kKbdd: return new KbddProcess(host);
        case kRegionManager: return new RegMgrProcess(host);
        case kResourceManager: return new ResMgrProcess(host);
        default: return nullptr;
    }
}

void DaemonProcess::logRef(const char* who, bool up, int count) const {
    dprintfx(D_LOCKS, up ? "%s : %s reference count incremented to %d\n" : "%s : %s reference count decremented to %d\n",
             who, daemonName_.c_str(), count);
}

int DaemonProcess::restartCount() {
    daemonLock_.p();
    int n = restartCount_;
    daemonLock_.v();
    return n;
}

bool DaemonProcess::keepRunning() {
    daemonLock_.p();
    bool k = keepRunning_ != 0;
    daemonLock_.v();
    return k;
}

// ---- settings ----

void DaemonProcess::configParms() {
    commDir_ = host_.commDirectory();
    restartLimit_ = host_.restartsPerHour();
}

void CMProcess::configParms() {
    DaemonProcess::configParms();
    const OxConfig* cfg = host_.daemonConfig();
    program_ = setting(cfg, "NEGOTIATOR");
    logFile_ = setting(cfg, "CM_LOG");
    daemonDir_ = host_.configDirectory();
}

void ScheddProcess::configParms() {
    DaemonProcess::configParms();
    const OxConfig* cfg = host_.daemonConfig();
    program_ = setting(cfg, "SCHEDD");
    logFile_ = setting(cfg, "SCHEDD_LOG");
    daemonDir_ = host_.configDirectory();
}

void StartdProcess::configParms() {
    DaemonProcess::configParms();
    const OxConfig* cfg = host_.daemonConfig();
    program_ = setting(cfg, "STARTD");
    logFile_ = setting(cfg, "STARTD_LOG");
    daemonDir_ = host_.configDirectory();
    debug_ = host_.startdDebug() ? 1 : 0;
}

void KbddProcess::configParms() {
    DaemonProcess::configParms();
    const OxConfig* cfg = host_.daemonConfig();
    program_ = setting(cfg, "KBDD");
    logFile_ = setting(cfg, "KBDD_LOG");
    daemonDir_ = host_.configDirectory();
}

void RegMgrProcess::configParms() {
    DaemonProcess::configParms();
    const OxConfig* cfg = host_.daemonConfig();
    program_ = setting(cfg, "REGION_MGR");
    logFile_ = setting(cfg, "REGION_MGR_LOG");
    daemonDir_ = host_.configDirectory();
}

void ResMgrProcess::configParms() {
    DaemonProcess::configParms();
    const OxConfig* cfg = host_.daemonConfig();
    program_ = setting(cfg, "RESOURCE_MGR");
    logFile_ = setting(cfg, "RESOURCE_MGR_LOG");
    daemonDir_ = host_.configDirectory();
}

void StarterProcess::configParms() {
    DaemonProcess::configParms();
    const OxConfig* cfg = host_.daemonConfig();
    program_ = setting(cfg, "STARTER");
    // The starter runs inside the startd's program and writes the startd's log.
    logFile_ = setting(cfg, "STARTD_LOG");
    daemonDir_ = host_.configDirectory();
}

int DaemonProcess::validate() {
    configParms();
    if (program_.empty()) {
        const string text = string::format("%s not specified in config file.", daemonName_.c_str());
        host_.errorLog(text);
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
        return -1;
    }
    errno = 0;
    const int rc = ::access(program_.c_str(), X_OK);
    if (rc != 0) {
        const int err = errno;
        const string text = string::format("%s=%s: cannot execute.", daemonName_.c_str(), program_.c_str());
        host_.errorLog(text);
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", text.c_str(), rc, err);
        return -1;
    }
    if (logFile_.empty()) {
        const string text = string::format("%s log not specified in config file.", daemonName_.c_str());
        host_.errorLog(text);
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
        return -1;
    }
    return 1;
}

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    StarterProcess starter(host_);
    return starter.validate();
}

// ---- the child ----

std::vector<string> DaemonProcess::arguments() const {
    std::vector<string> args{daemonName_, "-f", "-c", commDir_};
    if (!daemonDir_.empty()) {
        args.emplace_back("-C");
        args.push_back(daemonDir_);
    }
    return args;
}

std::vector<string> StartdProcess::arguments() const {
    std::vector<string> args{daemonName_, "-f"};
    if (debug_) args.emplace_back("-d");
    if (!daemonDir_.empty()) {
        args.emplace_back("-C");
        args.push_back(daemonDir_);
    }
    args.emplace_back("-c");
    args.push_back(commDir_);
    return args;
}

int DaemonProcess::spawn() {
    std::vector<string> args = arguments();
    std::vector<char*> argv;
    for (string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child keeps the master's standard descriptors and the watch pipe's read end (named in its
    // environment); every other descriptor is closed.
    const int watch = host_.watchPipe();
    if (watch < 0) return spawnv(&exitEvent_, -1, nullptr, program_.c_str(), argv.data());
    const std::string entry = std::string(MasterWatch::kEnvironmentName) + "=";
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, entry.c_str(), entry.size()) != 0) env.emplace_back(*e);
    env.push_back(entry + std::to_string(MasterWatch::kChildDescriptor));
    setEnvironment(std::move(env));
    FileDesc in(0), out(1), err(2), pipe(watch);
    FileDesc* fds[] = {&in, &out, &err, &pipe};
    static_assert(sizeof fds / sizeof fds[0] == MasterWatch::kChildDescriptor + 1, "the pipe follows the standard descriptors");
    // A standard descriptor the master does not have open is /dev/null in the child.
    FileDesc* given[MasterWatch::kChildDescriptor + 1];
    for (int i = 0; i <= MasterWatch::kChildDescriptor; ++i)
        given[i] = i == MasterWatch::kChildDescriptor || ::fcntl(i, F_GETFD) >= 0 ? fds[i] : nullptr;
    const int pid = spawnv(&exitEvent_, MasterWatch::kChildDescriptor + 1, given, program_.c_str(), argv.data());
    for (FileDesc* f : fds) f->release();  // the master's own descriptors stay open
    return pid;
}

void DaemonProcess::exec_failure() {
    // In the child after a failed exec: no allocation, one write.
    const int err = errno;
    char text[512];
    const int n = std::snprintf(text, sizeof text, "Error: exec of %s process failed, errno = %d.\n",
                                daemonName_.c_str(), err);
    if (n > 0) (void)!::write(2, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

void DaemonProcess::signal_locked(int sig) {
    daemonLock_.assert_held(HeldFor::kWrite);
    // Only a live child of ours: pid 0 would signal the master's whole process group, and a reaped pid
    // may belong to another process by now.
    const pid_t p = pid();
    if (p > 0 && !ended()) ::kill(p, sig);
}

void DaemonProcess::decrementRestartCount() {
    daemonLock_.p();
    if (restartCount_ > 0) --restartCount_;
    daemonLock_.v();
}

void DaemonProcess::reconfigDaemon() {
    daemonLock_.p();
    signal_locked(SIGHUP);
    daemonLock_.v();
}

void DaemonProcess::terminateDaemon() {
    daemonLock_.p();
    keepRunning_ = 0;
    signal_locked(SIGTERM);
    daemonLock_.v();
}

// ---- the daemon's thread ----

void DaemonProcess::startDaemonThread() {
    static constexpr const char* kFn = "void DaemonProcess::startDaemonThread()";
    if (host_.noDaemons()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", program_.c_str());
        return;
    }
    logRef(kFn, true, get_ref(kFn));
    const int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 0, daemonName_.c_str());
    if (rc < 0) {
        // Thread::start has logged "Unable to allocate thread" with the reason (except for -99).
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", daemonName_.c_str(), rc);
        const string name = daemonName_;
        DaemonHost& host = host_;
        logRef(kFn, false, display_ref() - 1);
        rel_ref(kFn);
        host.daemonRunFailed(kDaemonSpawnFailed, name);
    }
}

void DaemonProcess::startDaemon(void* process) {
    static constexpr const char* kFn = "static void DaemonProcess::startDaemon(void*)";
    auto* d = static_cast<DaemonProcess*>(process);
    // The thread waits on its child for the child's life: it must not hold the configuration lock meanwhile,
    // or no reconfiguration and no fail-over change could take it for write.
    ConfigWorkHold::releaseAll();
    const DaemonTermRC rc = d->runDaemon();
    if (rc == kDaemonRestartLimit) d->host_.mail_exceeded_restarts_per_hour(d->daemonName_.c_str());
    d->endDaemon(rc);
    const string name = d->daemonName_;
    const int left = d->rel_ref(kFn);
    dprintfx(D_LOCKS, "%s : %s reference count decremented to %d\n", kFn, name.c_str(), left);
}

void DaemonProcess::endDaemon(DaemonTermRC rc) {
    if (rc == kDaemonSpawnFailed || rc == kDaemonRestartLimit) host_.daemonRunFailed(rc, daemonName_);
}

DaemonTermRC DaemonProcess::runDaemon() {
    static constexpr const char* kFn = "DaemonTermRC DaemonProcess::runDaemon()";
    dprintfx(D_ALWAYS, "Entering %s\n", kFn);
    DaemonTermRC rc = kDaemonStopped;
    daemonLock_.p();
    for (;;) {
        if (!keepRunning_) {
            post_unless_posted(exitEvent_, 0);
            rc = kDaemonStopped;
            break;
        }
        // Releases anyone still waiting for the previous run, then arms the event for this one.
        exitEvent_.lock().p();
        if (!exitEvent_.posted()) exitEvent_.do_post(0);
        exitEvent_.clear();
        exitEvent_.lock().v();

        const int pid = spawn();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", daemonName_.c_str());
            post_unless_posted(exitEvent_, -1);
            rc = kDaemonSpawnFailed;
            break;
        }
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", daemonName_.c_str(), pid);
        host_.errorLog(string::format("Started %s, pid and pgroup = %d", daemonName_.c_str(), pid));
        daemonLock_.v();

        exitEvent_.wait();
        const int status = this->status();
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

        daemonLock_.p();
        const bool mourn = keepRunning_ && !killed && restartCount_ == 0;
        daemonLock_.v();
        // A daemon killed on purpose (SIGKILL) gets none, nor one that died again within the hour.
        if (mourn) host_.obituary(status, daemonName_, program_, logFile_);
        const string host = host_.hostName();

        daemonLock_.p();
        if (!keepRunning_) {
            rc = kDaemonStopped;
            break;
        }
        if (WIFSIGNALED(status)) {
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", daemonName_.c_str(),
                     host.c_str(), WTERMSIG(status));
        } else {
            dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     daemonName_.c_str(), program_.c_str(), host.c_str(), WEXITSTATUS(status));
        }
        host_.errorLog(string::format("The %s (process %d) died.\n", daemonName_.c_str(), pid));
        if (++restartCount_ > restartLimit_) {
            rc = kDaemonRestartLimit;
            break;
        }
    }
    daemonLock_.v();
    dprintfx(D_ALWAYS, "Leaving %s\n", kFn);
    return rc;
}
