// The central manager's configuration: the start-up pass, the settings and the scheduler's creation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/cm.h"
#include "cm/records/cmFairShare.h"
#include "cm/torusline/BridgeLog.h"
#include "cm/torusline/cmTorusline.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "config/ConfigFile.h"
#include "config/OxConfig.h"
#include "job/Expr.h"
#include "job/FieldCodes.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

// Checks the configuration and turns its values into live state: cycle and queue delays, timer
// intervals, the scheduler and the Torusline objects. checkConfiguration only inspects and
// reports, while config applies the values at start-up through init_params, which reconfig runs
// again after a reread. Plain settings are therefore overwritten on each pass, but the scheduler
// and the Torusline objects sit behind null tests and are made once. Locks nest in one order:
// configuration, serverpath, queues, cloud server list, machine.
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kSettingsFlag = D_PRIO;
constexpr uint64_t kNegotiateFlag = D_NEGOTIATE;
// Already in milliseconds (ten minutes), unlike the configured intervals, which init_params
// multiplies by 1000 before passing them to update_interval.
constexpr int kCleanTlPartitionsMs = 600000;
constexpr int kRgmMaxStepsPerMachine = 64;

}  // namespace

// The result is empty in three cases: no configuration, no stanza for the machine, or a stanza
// that is no longer current. Callers test for that and leave such a machine's settings alone. The
// returned handle adopts the reference find_stanza took under the same tag, so no separate release
// is needed.
Ref<Stanza, kRunTimeTag> cm::currentMachineStanza(cmMachine* m, const char* tag) {
    if (!config_) return {};
    auto st = Ref<Stanza, kRunTimeTag>::adopt(config_->find_stanza(m->name(), kStanzaMachine, tag), tag);
    if (st && !st->isCurrent()) st.reset();
    return st;
}

void cm::lockMachine(cmMachine* m, const char* where) {
    dprintfx(kLockFlag, " LOCK: Requested lock for cm_machine for machine %s in %s\n", m->name().c_str(), where);
    m->lock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", m->name().c_str(), where);
}

// The message has no newline of its own; end supplies it, as in reconfig, which passes two.
void cm::unlockMachine(cmMachine* m, const char* where, const char* end) {
    m->lock().v();
    dprintfx(kLockFlag, " LOCK: Released lock for cm_machine for machine %s in %s%s", m->name().c_str(), where,
             end);
}

namespace {

// A folder the daemon can create files in; empty, or why not.
string unwritable_folder(const string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    // Creating a file needs both write and search permission on the folder, so write permission
    // alone is not enough.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return string();
}

}  // namespace

// Faults are gathered and joined with newlines, so one run reports several mistakes together. Only
// a missing configuration ends the check early, because no value can be looked up without it. On
// success err is left untouched; on -1 it holds the text, so err must not be null.
int cm::checkConfiguration(string* err) {
    string faults;
    // Empty faults means success at the end of this method, so a base failure that gave no text
    // needs a message here or it would be lost.
    if (OxNetProcess::checkConfiguration(&faults) != 0 && faults.empty())
        faults = "the configuration is not usable";
    // The file and line prefix is added only when the value knows its file; otherwise the message
    // stands alone.
    auto fault = [&faults](const ConfigValue& v, const string& what) {
        if (!faults.empty()) faults += "\n";
        faults += (v.file.empty() ? string() : config_location(v.file, v.line) + ": ") + what;
    };
    const OxConfig* cfg = config_;
    if (!cfg) {
        *err = "no configuration was read";
        return -1;
    }
    // COMM has no default: the local socket must not land in whatever folder the daemon was started from.
    const ConfigValue& comm = cfg->value(Kw::COMM);
    if (comm.text.empty()) {
        ConfigValue where = comm;
        where.file = cfg->oxbar_cfg().config;
        where.line = 0;
        fault(where, "COMM is not set (the folder of the local sockets, such as Oxbar_negotiator_stream)");
    } else if (comm.text[0] != '/') {
        fault(comm, string::format("COMM %s is not an absolute path", comm.text.c_str()));
    }
    const ConfigValue& log_dir = cfg->value(Kw::LOG);
    // An unset LOG is not a fault here, unlike COMM.
    if (!log_dir.text.empty()) {
        const string why = unwritable_folder(log_dir.text);
        if (!why.empty())
            fault(log_dir, string::format("LOG %s is not a folder this daemon can write: %s",
                                          log_dir.text.c_str(), why.c_str()));
    }
    const ConfigValue& log = cfg->value(Kw::CM_LOG);
    if (!log.text.empty()) {
        struct stat st;
        // An existing log must be a regular file open to writing; the folder's permissions are not
        // looked at, since nothing has to be created.
        if (::stat(log.text.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                fault(log, string::format("CM_LOG %s is not a regular file", log.text.c_str()));
            else if (::access(log.text.c_str(), W_OK) != 0)
                fault(log, string::format("CM_LOG %s cannot be written: %s", log.text.c_str(),
                                          std::strerror(errno)));
        } else {
            // Reached when stat fails for whatever reason; the state of the parent folder then
            // decides whether this is a fault.
            const string why = unwritable_folder(dir_of(log.text));
            if (!why.empty())
                fault(log, string::format("CM_LOG %s cannot be created in %s: %s", log.text.c_str(),
                                          dir_of(log.text).c_str(), why.c_str()));
        }
    }
    if (faults.empty()) return 0;
    *err = faults;
    return -1;
}

int cm::allocateConfig() {
    // Only creates the object, and keeps one that already exists, so a repeated call does not
    // discard settings.
    if (!config_) config_ = new OxConfigCM;
    return 0;
}

void cm::config() {
    static constexpr const char* kWho = "virtual void cm::config()";
    // The banner and the settings belong in the daemon's log, which the platform opens only after this hook.
    init_printer(0);
    // A thread that waited for the write hold while keeping its own hold would wait for itself, so
    // an existing hold is given up first. It comes back at the end as a read hold.
    const bool held = config_lock_.held_here() > 0;
    if (held) config_lock_.v_config(kWho);
    config_lock_.p_config(kWho);

    dprintfx(kLockFlag, " LOCK: Requested lock for serverpath in cm::config\n");
    machines_.serverpath.lock().p();
    dprintfx(kLockFlag, " LOCK: Acquired lock for serverpath in cm::config\n");
    lockQueues("cm::config");
    // init_params asserts that the configuration, serverpath and queues locks are all held for
    // writing, so it has to run inside this block.
    init_params();
    if (config_) cmFairShare::takeSettings(*config_);
    if (config_ && cmFairShare::isOn(*config_)) applyFairShareFigures("cm::config");
    unlockQueues("cm::config");
    machines_.serverpath.lock().v();
    dprintfx(kLockFlag, " LOCK: Released lock for serverpath in cm::config\n\n");
    Terse = 1;
    Silent = 1;

    // The serverpath and queues locks are already released here; each machine is locked just for
    // its own two settings. Machines without a current stanza keep what they had.
    for (const CollectedMachine& held : collectMachines()) {
        cmMachine* m = held.get();
        if (auto st = currentMachineStanza(m, "cm::config")) {
            lockMachine(m, "cm::config");
            m->max_jobs_scheduled = st->get_int(SKey::max_jobs_scheduled);
            m->setStatus(cmMachine::kMasterNodeExclusive, st->get_bool(SKey::master_node_exclusive));
            unlockMachine(m, "cm::config");
        }
    }
    putCloudMachines();

    dprintfx(1, "*************************************************\n");
    dprintfx(1, "***       OXBAR_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(1, "*************************************************\n");
    dprintfx(1, "\n");

    config_lock_.v_config(kWho);
    if (held) config_lock_.pr_config(kWho);
}

// Dereferences config_ without a test: config and reconfig call it only after checking config_ and
// isOn.
void cm::applyFairShareFigures(const char* who) { cmFairShare::updateShareFigures(*config_, who); }

// Takes the queues lock itself, so config calls it after releasing its own. It only adds machines;
// reconfig is what takes out those no longer provisioned.
void cm::putCloudMachines() {
    lockQueues("cm::config");
    machines_.Cloudserverpath.lock().p();
    for (const CollectedMachine& held : collectMachines()) {
        cmMachine* m = held.get();
        if (auto st = currentMachineStanza(m, "cm::config")) {
            if (st->get_int(SKey::provision_node) > 0) {
                lockMachine(m, "cm::config");
                // A false result means the machine was in the list before, which is harmless and
                // only logged.
                if (machines_.Cloudserverpath.do_enqueue(m, m))
                    dprintfx(kNegotiateFlag, "Put Machine %s into cloud server list\n", m->name().c_str());
                else
                    dprintfx(kNegotiateFlag, "Machine %s already in cloud server list.\n", m->name().c_str());
                unlockMachine(m, "cm::config");
            }
        }
    }
    machines_.Cloudserverpath.lock().v();
    unlockQueues("cm::config");
}

void cm::init_params() {
    config_lock_.assert_held(HeldFor::kWrite);
    machines_.serverpath.lock().assert_held(HeldFor::kWrite);
    queues_.updateQueuesLock().assert_held(HeldFor::kWrite);
    OxNetProcess::init_params();
    print_cmStep("/tmp/CM.OxStep");
    print_cmReservation("/tmp/CM.OxReservation");
    OxConfigCM* cfg = cmConfig();
    // Without a configuration only the base settings and the two dumps are done, and no scheduler
    // is created, so users of scheduler_ must allow for null.
    if (!cfg) return;
    OxCluster* cluster = cfg->cluster();

    min_cycle_delay_ = cfg->min_cycle_delay();
    dprintfx(kSettingsFlag, "Min_CM_cycle_delay = %d\n", min_cycle_delay_);
    max_cycle_delay_ = cfg->max_cycle_delay();
    dprintfx(kSettingsFlag, "Max_CM_cycle_delay = %d\n", max_cycle_delay_);
    top_dog_limit_ = cfg->max_top_dogs();

    // Runs once per process: a reread that names another scheduler type keeps the scheduler
    // already in use. With no cluster, or a type not listed, the choice falls to HoldandDefer.
    if (!scheduler_) {
        switch (cluster ? cluster->scheduler_type() : kSchedulerHoldAndDefer) {
            case kSchedulerApi:
                external_scheduler_ = 1;
                scheduler_ = new API_scheduler;
                dprintfx(1, "The API scheduler will be used, the bitmap is currently %d bit long .n", 32);
                break;
            case kSchedulerBackfill:
                external_scheduler_ = 0;
                scheduler_ = new Hard;
                // The cast is sound only because scheduler_ was created as a Hard on the line
                // before.
                JobStartPreemptCollection::theInstance().hard = static_cast<Hard*>(scheduler_);
                dprintfx(1, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n", 32);
                scheduler_->scheduler_init();
                break;
            default:
                external_scheduler_ = 0;
                scheduler_ = new HoldandDefer;
                dprintfx(1, "The Hold_and_Defer scheduler will be used.\n");
                scheduler_->scheduler_init();
                break;
        }
        Scheduler::install(scheduler_);
    }

    const int rescan = cfg->rescan_queue_interval();
    // A rescan interval shorter than the minimum cycle delay is replaced by three times that
    // delay: with a delay of 30, 20 becomes 90, while 30 is kept because equality passes.
    if (min_cycle_delay_ > rescan) {
        dprintfx(1, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n", rescan);
        rescan_interval_ = 3 * min_cycle_delay_;
    } else {
        rescan_interval_ = rescan;
    }
    dprintfx(kSettingsFlag, "CM Rescan Queue Interval = %d\n", rescan_interval_);
    image_plus_real_ = cfg->get_int(Kw::VM_IMAGE_ALGORITHM) == 1;

    int parallel_hold = cfg->parallel_hold_interval();
    // The same rule with a factor of five: with a minimum delay of 30, a hold interval of 20
    // becomes 150 and 100 stays as it is.
    if (min_cycle_delay_ > parallel_hold) {
        parallel_hold = 5 * min_cycle_delay_;
        dprintfx(1, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n", parallel_hold);
    }
    queues_.AssignedQueue.setDelay(parallel_hold);
    dprintfx(kSettingsFlag, "Negotiator Parallel Hold Interval = %d\n", parallel_hold);

    queues_.InactiveQueue.setDelay(cfg->remove_completed_interval());
    dprintfx(kSettingsFlag, "CM Remove Completed Interval = %d\n", queues_.InactiveQueue.delay());
    queues_.RejectQueue.setDelay(cfg->reject_defer_interval());
    dprintfx(kSettingsFlag, "CM Reject Defer Interval = %d\n", queues_.RejectQueue.delay());
    startTimedQueues();
    loadavg_increment_ = cfg->loadavg_increment();
    dprintfx(kSettingsFlag, "CM Loadavg Increment = %f\n", loadavg_increment_);

    const int update_interval = cfg->machine_update_interval();
    // The configured figure is in seconds and the timer takes milliseconds, so 300 becomes 300000;
    // the log line shows the seconds.
    machines_.monitorMachines.update_interval(update_interval * 1000);
    dprintfx(kSettingsFlag, "Machine Update Interval = %d\n", update_interval);
    const int sysprio_interval = cfg->recalculate_sysprio_interval();
    queues_.rebalance.update_interval(sysprio_interval * 1000);
    // A zero or negative interval is still stored, but the recalculation is not woken for it.
    if (sysprio_interval > 0) queues_.rebalance.wakeup();
    dprintfx(kSettingsFlag, "CM Recalculate sysprio Interval = %d\n", sysprio_interval);

    // The MAIN polls the members it believes down; no other cluster polls.
    if (scale_across_main()) {
        monitorLocalCMs.update_interval(cfg->local_cm_polling_interval() * 1000);
        dprintfx(kSettingsFlag, "Local CM polling Interval = %d\n", cfg->local_cm_polling_interval());
    }

    cmMachineBooks::configure(cluster);

    // Default priorities: a cluster without MACHPRIO or SYSPRIO gets the built-in statement.
    if (cluster && !cluster->machprio()) {
        dprintfx(1, "\"MACHPRIO\" expression not specified in config file\n");
        cluster->set_machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
        cluster->changeBits().setChangeBit(kSpecClusterMachprio);
    }
    if (cluster && !cluster->sysprio()) {
        dprintfx(1, "\"SYSPRIO\" expression not specified in config file\n");
        cluster->set_sysprio(scan("SYSPRIO = 0"));
        cluster->changeBits().setChangeBit(kSpecClusterSysprio);
    }

    // Comes after the cluster's books and default expressions are in place, and skips machines
    // that have no current stanza.
    for (const CollectedMachine& held : collectMachines()) {
        cmMachine* m = held.get();
        if (auto st = currentMachineStanza(m, "cm::init_params")) {
            lockMachine(m, "cm::init_params");
            m->cmInit(m->name().c_str());
            unlockMachine(m, "cm::init_params");
        }
    }

    OxConfig::categories = 2;

    if (cluster && cluster->rgm()) {
        max_steps_running_per_machine_ = kRgmMaxStepsPerMachine;
        dprintfx(1, "RGM(init_params): max_steps_running_per_machine is being set to %d.\n",
                 max_steps_running_per_machine_);
    }

    // The null test on tl_manager_ keeps these objects across rereads. tl_machine_ is built before
    // the partition manager and initializeTl because both are handed its raw pointer.
    if (cluster && cluster->torusline() && !tl_manager_) {
        tl_manager_ = std::make_unique<cmTlManager>();
        cmTlManager::install(tl_manager_.get());
        tl_machine_ = std::make_unique<cmTlMachine>();
        cmTlMachine::install(tl_machine_.get());
        tl_query_machine_ = std::make_unique<cmTlMachine>("tl_query_machine.lock", kRankTlQueryMachine);
        tl_partition_manager_ = std::make_unique<cmTlPartitionManager>(tl_machine_.get());
        // A bridge that does not load leaves Torusline inactive; the daemon serves on without it.
        tl_manager_->initializeTl(*cluster, tl_machine_.get());
        // Copied after initializeTl, so the query machine carries the name tl_machine_ has once
        // initialization is over.
        tl_query_machine_->machine_name_ = tl_machine_->machine_name_;
        cleanTlPartitions.update_interval(kCleanTlPartitionsMs);
    }
    setUpTlBridgeLog();
}

void cm::setUpTlBridgeLog() {
    constexpr uint64_t kTlTrace = 0x20000;
    // One pipe and one log thread for the process: the bridge keeps the stream it was given. Without
    // Torusline there is no bridge to listen to.
    if (!tl_manager_) return;
    tlbridgelog::State& log = tlbridgelog::state();
    // A negative log.fd means no log thread has been started. It is set only after the thread
    // starts, so a later reread tries again after a failure and reuses whatever pipe and stream
    // already exist.
    if (log.fd < 0 && dprintf_flag_is_set(kTlTrace)) {
        if (!log.pipe[0]) {
            int rc = FileDesc::pipe(log.pipe);
            if (rc != 0)
                dprintfx(D_ALWAYS, "%s: Can not create pipe for bridge API, rc=%d\n",
                         "virtual void cm::init_params()", rc);
        }
        if (log.pipe[1] && !log.stream) {
            log.stream = ::fdopen(log.pipe[1]->fd(), "w");
            if (!log.stream) {
                // errno is saved at once, because the calls that build the log message may change
                // it.
                int e = errno;
                dprintfx(D_ALWAYS, "%s: fdopen failed for fd=%d, errno=%d [%s]\n",
                         "virtual void cm::init_params()", log.pipe[1]->fd(), e, std::strerror(e));
            } else {
                // One message a line, as the bridge writes it.
                std::setvbuf(log.stream, nullptr, _IOLBF, 0);
            }
        }
        if (log.stream) {
            int rc = thread_starter_(Thread::default_attrs, &cm::tlBridgeLogThread, nullptr,
                                     Thread::kWithoutConfig, "cm::tlBridgeLogThread");
            if (rc < 0) {
                dprintfx(D_ALWAYS, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
                log.fd = -1;
            } else {
                log.fd = log.pipe[1]->fd();
            }
        }
    }
    // Runs on every pass, not just the first, so a reread also hands the bridge the current
    // message level. The function pointer is tested because it may be null.
    if (tl_manager_ && tl_manager_->tlActive() && log.fd >= 0 && setSayMessageParams_p)
        setSayMessageParams_p(log.stream, tlbridgelog::bridgeMessageLevel());
}

void cm::tlBridgeLogThread(void*) {
    startTlBridgeLog(tlbridgelog::state().pipe[0]);
}

// Runs on the log thread. copyToLog returns only when reading has ended, so everything after it is
// the shutdown path.
void cm::startTlBridgeLog(FileDesc* readEnd) {
    tlbridgelog::State& log = tlbridgelog::state();
    // The error number is kept in e because quietBridge runs before the report and could change
    // errno.
    int e = tlbridgelog::copyToLog(readEnd);
    // Nobody reads the pipe from now on.
    tlbridgelog::quietBridge(log.stream, log.pipe[1] ? log.pipe[1]->fd() : -1);
    dprintfx(D_ALWAYS, "%s: read of bridge API messages failed, errno=%d [%.128s]\n",
             "void cm::startTlBridgeLog(FileDesc*)", e, std::strerror(e));
}

