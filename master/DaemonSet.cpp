// The master's daemon set: the runnable daemons, the slot changes, the restart budget's timer and the user
// processes.
#include "master/DaemonSet.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "job/Credential.h"
#include "log/DebugFlags.h"
#include "log/ErrorLog.h"
#include "log/Log.h"
#include "master/CkptOrder.h"
#include "master/Master.h"

namespace {

constexpr uint64_t kConfigTrace = 1ULL << 19;  // the master's configuration decisions
constexpr uint64_t kCkptTrace = 1ULL << 9;     // checkpoint runs

// A name of a manager list against this host: the same name (any case), or the same once resolved.
bool same_host(const string& listed, const string& me) {
    string a = listed;
    string b = me;
    a.to_lower();
    b.to_lower();
    if (a == b) return true;
    string canonical = listed;
    return adjustHostName(canonical) == 0 && canonical == b;
}

bool first_is(const std::vector<string>& list, const string& me) {
    return !list.empty() && !list.front().empty() && same_host(list.front(), me);
}

// The result of several validations: 1 while every one gave 1, otherwise the first other value, except
// that a later negative value replaces a 0.
int combine(int result, int v) {
    if (result == 1) return v;
    if (result == 0 && v <= 0) return v;
    return result;
}

void log_ref(const char* who, const DaemonProcess* d, bool up, int count) {
    dprintfx(D_LOCKS, up ? "%s : %s reference count incremented to %d\n" : "%s : %s reference count decremented to %d\n",
             who, d->daemonName().c_str(), count);
}

// Drops one reference on d, logged under who.
void release(DaemonProcess* d, const char* who) {
    const string name = d->daemonName();
    const int left = d->rel_ref(who);
    dprintfx(D_LOCKS, "%s : %s reference count decremented to %d\n", who, name.c_str(), left);
}

}  // namespace

// ---- restart budget ----

void RestartTimer::IntervalAction() {
    dprintfx(D_ALWAYS, "Entering RestartTimer::IntervalAction \n");
    set_.decrementRestartCounts();
}

// ---- the set ----

DaemonSet::DaemonSet(DaemonHost& host)
    : host_(host), daemonListLock_("daemon_list_lock", kRankDaemonList),
      userProcessListLock_("user_process_list_lock", kRankLeaf) {}

DaemonSet::~DaemonSet() {
    restartTimer_.reset();
    terminateDaemons();
    userProcessListLock_.p();
    std::vector<MasterUserProcess*> left;
    left.swap(userProcesses_);
    userProcessListLock_.v();
    for (MasterUserProcess* p : left) p->rel_ref("DaemonSet::userProcesses");
}

void DaemonSet::runnableDaemons(Runnable& runnable) {
    static constexpr const char* kFn = "void Master::runnableDaemons(SimpleVector<int>&)";
    static constexpr const char* kTag = "Master::runnableDaemons";
    runnable.assign(DaemonProcess::kDaemonCount, 0);
    const OxConfig* cfg = host_.daemonConfig();
    if (!cfg) return;
    const string me = host_.hostName();
    // The first name of a manager list runs the manager, and an alternate while the fail-over has it active.
    if (first_is(cfg->get_list(Kw::CENTRAL_MANAGER_LIST), me) || host_.managerActive(DaemonProcess::kCentralManager)) {
        runnable[DaemonProcess::kCentralManager] = 1;
        dprintfx(kConfigTrace, "%s - CM_runs_here = true\n", kFn);
    }
    if (first_is(cfg->get_list(Kw::RESOURCE_MANAGER_LIST), me) || host_.managerActive(DaemonProcess::kResourceManager)) {
        runnable[DaemonProcess::kResourceManager] = 1;
        dprintfx(kConfigTrace, "%s - RESD_runs_here = true\n", kFn);
    }
    string region;
    if (Stanza* st = cfg->find_stanza(me, kStanzaMachine, kTag)) {
        runnable[DaemonProcess::kStartd] = st->get_bool(SKey::startd) ? 1 : 0;
        runnable[DaemonProcess::kSchedd] = st->get_bool(SKey::schedd_host) ? 1 : 0;
        region = st->get_string(SKey::region);
        st->rel_ref(kTag);
    }
    dprintfx(kConfigTrace, "%s - Startd_runs_here = %s\n", kFn, runnable[DaemonProcess::kStartd] ? "true" : "false");
    dprintfx(kConfigTrace, "%s - Schedd_runs_here = %s\n", kFn, runnable[DaemonProcess::kSchedd] ? "true" : "false");
    runnable[DaemonProcess::kKbdd] = cfg->get_bool(Kw::KBDD_RUNS_HERE) ? 1 : 0;
    dprintfx(kConfigTrace, "%s - Kbdd_runs_here = %s\n", kFn,
             runnable[DaemonProcess::kKbdd] ? "true" : "false");
    if (!region.empty()) {
        // A first manager name that names no machine is simply not this host.
        if (Stanza* rs = cfg->find_stanza(region, kStanzaRegion, kTag)) {
            const std::vector<string> managers = rs->get_list(SKey::region_mgr_list);
            rs->rel_ref(kTag);
            if (first_is(managers, me) || host_.managerActive(DaemonProcess::kRegionManager))
                runnable[DaemonProcess::kRegionManager] = 1;
        }
    }
    dprintfx(kConfigTrace, "%s - RegMgr_runs_here = %s\n", kFn,
             runnable[DaemonProcess::kRegionManager] ? "true" : "false");
}

int DaemonSet::validateRunnableDaemons(Runnable& runnable) {
    static constexpr const char* kFn = "int Master::validateRunnableDaemons(SimpleVector<int>&)";
    runnableDaemons(runnable);
    int result = 1;
    for (int i = 0; i < DaemonProcess::kDaemonCount; ++i) {
        if (!runnable[i]) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i, host_);
        const int v = d->validate();
        log_ref(kFn, d, true, d->get_ref(kFn));
        release(d, kFn);
        result = combine(result, v);
    }
    return result;
}

int DaemonSet::startStopReconfig(const Runnable& runnable, std::vector<DaemonProcess*>& stopped) {
    static constexpr const char* kFn = "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
    int result = 1;
    daemonListLock_.p();
    for (int i = 0; i < DaemonProcess::kDaemonCount; ++i) {
        const bool wanted = i < static_cast<int>(runnable.size()) && runnable[i];
        DaemonProcess* d = daemons_[i];
        int v = 1;
        if (d && wanted) {
            v = d->validate();
            if (v > 0) d->reconfigDaemon();
        } else if (d) {
            d->terminateDaemon();
            stopped.push_back(d);  // the slot's reference goes with it
            daemons_[i] = nullptr;
        } else if (wanted) {
            d = DaemonProcess::allocateDaemonProcess(i, host_);
            log_ref(kFn, d, true, d->get_ref(kFn));
            v = d->validate();
            if (v < 1) {
                release(d, kFn);
            } else {
                daemons_[i] = d;
                d->startDaemonThread();
            }
        }
        result = combine(result, v);
    }
    daemonListLock_.v();
    return result;
}

void DaemonSet::waitAndRelease(std::vector<DaemonProcess*>& stopped) {
    static constexpr const char* kFn = "void Master::moveDaemons()";
    for (DaemonProcess* d : stopped) {
        d->waitForExit();
        release(d, kFn);
    }
    stopped.clear();
}

void DaemonSet::terminateDaemons() {
    static constexpr const char* kFn = "void Master::terminateDaemons()";
    std::vector<DaemonProcess*> stopping;
    daemonListLock_.p();
    for (DaemonProcess*& d : daemons_) {
        if (!d) continue;
        dprintfx(D_LOCKS, "%s: DaemonProcess::terminateDaemon %s\n", kFn, d->daemonName().c_str());
        d->terminateDaemon();
        stopping.push_back(d);
        d = nullptr;
    }
    daemonListLock_.v();
    // Waited for only after the lock is released: a dying daemon's thread may itself need the set.
    for (DaemonProcess* d : stopping) {
        d->waitForExit();
        release(d, kFn);
    }
}

void DaemonSet::startSlot(int index) {
    static constexpr const char* kFn = "void Master::startCentralManager()";
    if (index < 0 || index >= DaemonProcess::kDaemonCount) return;
    daemonListLock_.p();
    DaemonProcess* d = daemons_[index];
    if (!d) {
        d = DaemonProcess::allocateDaemonProcess(index, host_);
        log_ref(kFn, d, true, d->get_ref(kFn));
        if (d->validate() < 1) {
            release(d, kFn);
        } else {
            daemons_[index] = d;
            d->startDaemonThread();
        }
    } else if (d->validate() > 0) {
        d->reconfigDaemon();
    }
    daemonListLock_.v();
}

DaemonProcess* DaemonSet::stopSlot(int index) {
    if (index < 0 || index >= DaemonProcess::kDaemonCount) return nullptr;
    daemonListLock_.p();
    DaemonProcess* d = daemons_[index];
    if (d) {
        d->terminateDaemon();
        daemons_[index] = nullptr;
    }
    daemonListLock_.v();
    return d;
}

void DaemonSet::decrementRestartCounts() {
    daemonListLock_.pr();
    for (DaemonProcess* d : daemons_)
        if (d) d->decrementRestartCount();
    daemonListLock_.v();
}

void DaemonSet::setRestartInterval(int interval_ms) {
    if (!restartTimer_) restartTimer_ = std::make_unique<RestartTimer>(*this);
    restartTimer_->update_interval(interval_ms > 0 ? interval_ms : 0);
}

DaemonProcess* DaemonSet::daemon(int index, const char* tag) {
    if (index < 0 || index >= DaemonProcess::kDaemonCount) return nullptr;
    daemonListLock_.pr();
    DaemonProcess* d = daemons_[index];
    if (d) log_ref(tag, d, true, d->get_ref(tag));
    daemonListLock_.v();
    return d;
}

// ---- user processes ----

void DaemonSet::addUserProcess(MasterUserProcess* p) {
    p->get_ref("DaemonSet::userProcesses");
    userProcessListLock_.p();
    userProcesses_.push_back(p);
    userProcessListLock_.v();
}

bool DaemonSet::removeUserProcess(MasterUserProcess* p) {
    bool found = false;
    userProcessListLock_.p();
    for (auto it = userProcesses_.begin(); it != userProcesses_.end(); ++it) {
        if (*it != p) continue;
        userProcesses_.erase(it);
        found = true;
        break;
    }
    userProcessListLock_.v();
    if (found) p->rel_ref("DaemonSet::userProcesses");
    return found;
}

void DaemonSet::terminateUserProcesses() {
    static constexpr const char* kFn = "void Master::terminateUserProcesses()";
    userProcessListLock_.pr();
    for (MasterUserProcess* p : userProcesses_) {
        const pid_t pid = p->pid();
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", kFn, static_cast<long long>(pid));
        if (pid > 0 && !p->ended()) ::kill(pid, SIGTERM);
    }
    userProcessListLock_.v();
}

// ---- MasterUserProcess ----

MasterUserProcess::MasterUserProcess(Credential* cred, string program, string text)
    : cred_(cred), program_(std::move(program)), text_(std::move(text)) {
    if (cred_) cred_->get_ref("MasterUserProcess");
}

MasterUserProcess::~MasterUserProcess() {
    if (cred_) cred_->rel_ref("MasterUserProcess");
}

void MasterUserProcess::initialize() {
    // In the child, before the program is executed.
    (void)setpgid(0, 0);
    if (type() == 1 && dprintf_flag_is_set(kCkptTrace) && !vtcrLogDir_.empty()) {
        char value[4096];
        const int n = std::snprintf(value, sizeof value, "%s/ckptlog.%d", vtcrLogDir_.c_str(), static_cast<int>(getpid()));
        if (n > 0 && static_cast<size_t>(n) < sizeof value) setenv("OX_VTCR_LOG", value, 0);
    }
    const int rc = cred_ ? cred_->setProcessCredentials() : static_cast<int>(Credential::kNotResolved);
    if (rc != Credential::kOk) {
        char text[512];
        const int n = std::snprintf(text, sizeof text, "Cannot switch to the requester's credentials (%d): %s\n", rc,
                                    program_.c_str());
        if (n > 0) (void)!::write(2, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
        _exit(1);
    }
}

void MasterUserProcess::exec_failure() {
    const int err = errno;
    char text[512];
    const int n =
        std::snprintf(text, sizeof text, "%s: Unable to exec. errno=%d [%s].\n", program_.c_str(), err, strerror(err));
    if (n > 0) (void)!::write(2, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// ---- the master's side ----

MasterDaemonHost::~MasterDaemonHost() {
    for (int fd : watch_)
        if (fd >= 0) ::close(fd);
}

int MasterDaemonHost::watchPipe() {
    std::call_once(watch_once_, [this] {
        // Close-on-exec: the master's other children and a restarted master's new image do not hold it.
        if (::pipe2(watch_, O_CLOEXEC) != 0) {
            dprintfx(1, "%s: Cannot make the pipe its daemons watch (errno = %d); they are not told when it ends.\n",
                     "Oxbar_master", errno);
            watch_[0] = watch_[1] = -1;
        }
    });
    return watch_[0];
}

const OxConfig* MasterDaemonHost::daemonConfig() { return master_.oxConfig(); }
string MasterDaemonHost::commDirectory() { return master_.commDirectory(); }
string MasterDaemonHost::configDirectory() { return master_.configDirectory(); }
int MasterDaemonHost::restartsPerHour() { return master_.restartsPerHour; }
bool MasterDaemonHost::noDaemons() { return master_.noDaemons != 0; }
bool MasterDaemonHost::startdDebug() { return master_.startdDebug != 0; }
string MasterDaemonHost::hostName() { return master_.netConfig().hostName; }

void MasterDaemonHost::obituary(int status, const string& name, const string& program, const string& logFile) {
    static constexpr const char* kWho = "DaemonTermRC DaemonProcess::runDaemon()";
    master_.configLock().pr_config(kWho);
    master_.obituary(status, name, program, logFile);
    master_.configLock().v_config(kWho);
}

void MasterDaemonHost::mail_exceeded_restarts_per_hour(const char* name) {
    static constexpr const char* kWho = "static void DaemonProcess::startDaemon(void*)";
    master_.configLock().pr_config(kWho);
    master_.mail_exceeded_restarts_per_hour(name);
    master_.configLock().v_config(kWho);
}

void MasterDaemonHost::daemonRunFailed(DaemonTermRC rc, const string& name) {
    // A daemon that cannot be kept running ends the master: every daemon stopped, status 1.
    dprintfx(D_ALWAYS, "%s could not be kept running (%d); the master ends.\n", name.c_str(), static_cast<int>(rc));
    master_.beginShutdown(1);
}

void MasterDaemonHost::errorLog(const string& text) { DunoxErrorLog("%s", text.c_str()); }

bool MasterDaemonHost::managerActive(int index) {
    // The states change under the configuration lock held for write; the caller holds it for read.
    switch (index) {
        case DaemonProcess::kCentralManager: return master_.cmState == kFailoverActive;
        case DaemonProcess::kResourceManager: return master_.resdState == kFailoverActive;
        case DaemonProcess::kRegionManager: return master_.regmgrState == kFailoverActive;
        default: return false;
    }
}

void Master::terminateDaemons() { daemonSet.terminateDaemons(); }

void Master::terminateUserProcesses() {
    daemonSet.terminateUserProcesses();
    master_terminate_checkpoints();
}

int Master::validateRunnableDaemons() {
    DaemonSet::Runnable runnable;
    return daemonSet.validateRunnableDaemons(runnable);
}
