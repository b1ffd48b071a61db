// The central-manager daemon object: construction, the small operations and the machine numbering.
#include "cm/cm.h"

#include <new>

#include "cm/Scheduler.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTimeline.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "cm/orders/StepOrders.h"
#include "cm/records/cmFairShare.h"
#include "cm/transactions/ScaleAcrossCmd.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "net/ConnectionHeader.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/TextHelpers.h"

namespace {

// The scheduler's way to the other clusters' central managers; it holds no state.
DaemonMetaExchange meta_exchange;

constexpr uint64_t kLockFlag = D_LOCKS;
// File name only; netprocessUnixPath puts the communication directory in front of it.
constexpr const char* kUnixStreamFileName = "Oxbar_negotiator_stream";
// Used while the daemon has no configuration to give the port.
constexpr int kDefaultStreamPort = 9614;

// Takes a book allocator back out when it is still the daemon's.
template <class Book>
void unregister_alloc(typename Book::Alloc ours) {
    // registerAlloc hands back the allocator it replaces, so the only way to look is to take it
    // out. If it proves to be another's, the second call puts it back; in between, none is
    // registered.
    typename Book::Alloc previous = Book::registerAlloc(nullptr);
    if (previous != ours) Book::registerAlloc(previous);
}

}  // namespace

// Null outside the life of a daemon object, so code that runs on its own, such as the partition
// cleanup, has to test it.
cm* cm::thecm = nullptr;

// The loop receives this object in the initializer list, before the body has set thecm and
// installed the hosts, so its constructor must not rely on either.
cm::cm()
    : pending_status_update_lock_("pending_status_update_lock", kRankLeaf),
      reconfig_flag_lock_("reconfigure flag", kRankLeaf),
      thread_starter_(&Thread::start),
      cluster_thread_starter_(&Thread::start),
      loop_(*this, negotiation_event_) {
    // The lock in force before is kept, because the destructor puts it back.
    previous_config_lock_ = SemaphoreConfig::install(&config_lock_);
    thecm = this;
    // Other parts of the program reach the daemon through these installed pointers. Each points at
    // this object, at one of its members or at the file's own exchange, so an install added here
    // needs its remove in the destructor, or a pointer outlives its target.
    RecordHost::install(this);
    cmQueues::install(&queues_);
    QueueHost::install(this);
    cmMachines::install(&machines_);
    cmReservations::install(&reservations_);
    ReservationExchange::install(&reservation_exchange_);
    MachineHost::install(this);
    PolicyHost::install(this);
    cmPlan::install(&plan_);
    BackfillHost::install(this);
    PreemptionHost::install(&preemption_);
    TransactionHost::install(this);
    ScaleAcrossSync::install(&scale_across_sync_);
    MetaExchange::install(&meta_exchange);
    ScaleAcrossLocalHost::install(&meta_orders_);
    // Zero point of get_based_time, which subtracts it from the current seconds.
    base_time_ = Clock::get().now();
    negotiation_wanted_.store(0);
    // Every step, job and machine the platform makes or decodes inside the daemon is the daemon's own.
    Step::_allocFcn = &cm::allocStep;
    Job::_allocFcn = &cm::allocJob;
    Machine::_allocFcn = &cm::alloccmMachine;
    // The processor, core and module books of every machine the daemon builds are its own.
    CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(&cmPCoreManager::allocPCoreMgr);
    OxMcm::registerAlloc(&cmMcm::allocMcm);
    // The core book casts its cores to cmPCore without a test and raises an exception if the
    // processor book is not a cmCpuManager. These registrations must therefore be in place before
    // the first machine gets its books.
    OxPCore::registerAlloc(&cmPCore::allocPCore);
    // Until a scheduler is set, the methods below that need one do nothing or answer with a
    // neutral value, such as -1 for the policy.
    scheduler_ = nullptr;
    cumulative_dispatch_time_ = 0.0;
    cmFairShare::createTable("globalCMFairShareHashtable");
    top_dog_limit_ = 1;
}

cm::~cm() {
    // The members' queue threads call back into this object: they end first.
    stopMemberQueues();
    // The passes must not run while what they walk goes.
    machines_.monitorMachines.stop();
    queues_.rebalance.stop();
    machines_.machine_down_list.clear();
    // Members and groups hold references on each other: the groups are emptied before the table lets go.
    HardTimeline::dissolveMachineGroups(plan_);
    // The scheduler is withdrawn from its registration before it is deleted, so nobody finds a
    // deleted object there. Clearing the member afterwards sends later calls to the branches for
    // no scheduler.
    Scheduler::remove(scheduler_);
    delete scheduler_;
    scheduler_ = nullptr;
    // Each allocator is cleared only if it is still the daemon's, so one set by somebody else
    // since then stays in force.
    if (Machine::_allocFcn == &cm::alloccmMachine) Machine::_allocFcn = nullptr;
    if (Step::_allocFcn == &cm::allocStep) Step::_allocFcn = nullptr;
    if (Job::_allocFcn == &cm::allocJob) Job::_allocFcn = nullptr;
    unregister_alloc<CpuManager>(&cmCpuManager::allocCpuMgr);
    unregister_alloc<McmManager>(&cmMcmManager::allocMcmMgr);
    unregister_alloc<PCoreManager>(&cmPCoreManager::allocPCoreMgr);
    unregister_alloc<OxMcm>(&cmMcm::allocMcm);
    unregister_alloc<OxPCore>(&cmPCore::allocPCore);
    SemaphoreConfig::install(previous_config_lock_);
    // The hosts are removed while the members they point to still exist, since members are
    // destroyed only after this body ends. The order is roughly the reverse of the constructor's.
    TransactionHost::remove(this);
    ScaleAcrossLocalHost::remove(&meta_orders_);
    ScaleAcrossSync::remove(&scale_across_sync_);
    MetaExchange::remove(&meta_exchange);
    PreemptionHost::remove(&preemption_);
    BackfillHost::remove(this);
    cmPlan::remove(&plan_);
    PolicyHost::remove(this);
    MachineHost::remove(this);
    ReservationExchange::remove(&reservation_exchange_);
    cmReservations::remove(&reservations_);
    cmMachines::remove(&machines_);
    QueueHost::remove(this);
    cmQueues::remove(&queues_);
    RecordHost::remove(this);
    if (thecm == this) thecm = nullptr;
}

// The cast is unchecked, so config_ must be null or hold the daemon's own configuration class.
// Null stays null, and callers have to test for it.
OxConfigCM* cm::cmConfig() const { return static_cast<OxConfigCM*>(config_); }

int cm::netprocessStreamPort() {
    if (!config_) return kDefaultStreamPort;
    return config_->get_int(Kw::NEGOTIATOR_STREAM_PORT);
}

const char* cm::netprocessUnixPath() {
    // Built on the first call and then kept, so a later change of the communication directory has
    // no effect. The pointer returned belongs to the member string.
    if (unix_stream_path_.empty()) unix_stream_path_ = commDirectory() + "/" + kUnixStreamFileName;
    return unix_stream_path_.c_str();
}

// Without a configuration the log settings here have neutral values: an empty text for the flags
// and 0 for the sizes and for truncation.
const char* cm::get_debugflags() { return config_ ? config_->get_string(Kw::CM_DEBUG).c_str() : ""; }

int64_t cm::get_max_log_size() { return config_ ? config_->get_int64(Kw::MAX_CM_LOG) : 0; }

int cm::get_max_logbuffer_size() { return config_ ? config_->get_int(Kw::CM_LOG_BUFFER) : 0; }

int cm::get_trunc_on_open() { return config_ && config_->get_bool(Kw::CM_LOG_TRUNCATE) ? 1 : 0; }

// The name is cleared when there is no configuration, because init_printer reads an empty name as
// no log wanted.
void cm::form_logfilename(string& name) {
    if (config_)
        name = config_->get_string(Kw::CM_LOG);
    else
        name.clear();
}

void cm::init_printer(int flags) {
    // The flag is set before the work starts, so a repeated call, even one made during the set-up,
    // returns at once.
    if (printer_ready_) return;
    printer_ready_ = true;
    string logname;
    form_logfilename(logname);
    // The set-up call's outcome is judged by whether the default printer changed. The same printer
    // afterwards, with a log name configured, means that the log was not opened.
    Printer* before = Printer::defPrinter();
    OxNetProcess::init_printer(flags);
    // checkConfiguration has seen that the log can be written; what fails here has changed since.
    if (!logname.empty() && Printer::defPrinter() == before) {
        dprintfx(1, "%s: The log %s cannot be opened; the central manager ends.\n", myName(),
                 logname.c_str());
        shutdown(1);
    }
}

int cm::validate(OxStream& stream, Socket* socket, const ConnectionHeader& header, bool local, string* why) {
    int rc = OxNetProcess::validate(stream, socket, header, local, why);
    // Only an accepted connection gets its route flag, which is the low 24 bits of the command:
    // 0x01000005 gives 5.
    if (rc == 0) stream.setRouteFlag(static_cast<unsigned>(header.command) & 0xffffff);
    return rc;
}

double cm::get_based_time() {
    timeval tv = Clock::get().time_of_day();
    // Microseconds since the daemon was constructed, counted from a whole second. At 3 seconds and
    // 250 microseconds past the base the result is 3000250. The base is subtracted before the
    // multiplication, which keeps the number small.
    return static_cast<double>(tv.tv_sec - base_time_) * 1000000.0 + static_cast<double>(tv.tv_usec);
}

// Despite its name this answers 1 for a match and 0 otherwise, the reverse of a string comparison.
// Without a cluster nobody is an administrator.
int cm::admin_uidcmp(const string& name) {
    OxCluster* cluster = OxConfig::this_cluster();
    if (!cluster) return 0;
    for (const string& admin : cluster->settings().admins)
        if (strcmpx(name.c_str(), admin.c_str()) == 0) return 1;
    return 0;
}

int cm::init_cm() {
    // The machine record of this host, marked as reported like a machine that sent a collector report.
    if (auto* self = dynamic_cast<cmMachine*>(localMachine())) {
        // The status is changed under the machine's own lock. A local machine that is missing or
        // of another class is skipped, and the answer is 0 either way.
        self->lock().p();
        self->setStatus(cmMachine::kReported, true);
        self->lock().v();
    }
    return 0;
}

Machine* cm::alloccmMachine(const char* name) { return new cmMachine(name); }

int cm::numberMachine(cmMachine* machine) {
    return machines_.numberMachine(machine);
}

void cm::incMachineIndex(cmMachine* machine) {
    // The scheduler is given the number the machine carries at this moment, so the machine must be
    // numbered before this call.
    if (scheduler_) scheduler_->addMachine(machine->number(), *machine);
}

std::vector<CollectedMachine> cm::collectMachines() {
    // "MachineSync" is held only while the records are gathered: machine locks rank below it.
    std::vector<CollectedMachine> out;
    Machine::forEachMachine([&out](Machine* m) {
        if (auto* cmm = dynamic_cast<cmMachine*>(m)) out.emplace_back(cmm);
    });
    return out;
}

std::vector<CollectedMachine> cm::collectCurrentMachines() {
    SemaphoreConfig& config = configLock();
    // The read lock is taken only if this thread does not hold the configuration lock yet, and it
    // is released under the same condition, so a caller's own hold is left as it was.
    const bool take = config.held_here() == 0;
    if (take) config.pr();
    // The registry and the configuration's machine stanzas are both in name order: one merge of the two
    // lists, with no lookup per machine. The stanzas of the configuration in force are current.
    std::vector<string> names = config_ ? config_->stanza_names(kStanzaMachine) : std::vector<string>();
    std::vector<CollectedMachine> out;
    out.reserve(names.size());
    size_t k = 0;
    Machine::forEachMachine([&](Machine* m) {
        while (k < names.size() && names[k] < m->name()) ++k;
        // With stanzas a, c, d and registered machines a, b, c, the result is a and c. The index k
        // only moves forward, so both lists must be sorted by the same comparison or machines
        // would be missed.
        if (k < names.size() && names[k] == m->name())
            if (auto* cmm = dynamic_cast<cmMachine*>(m)) out.emplace_back(cmm);
    });
    if (take) config.v();
    return out;
}

bool cm::immediateStepsWaiting() {
    return queues_.immediateStepsWaiting();
}

// ---- step and job objects, job keys ----

Step* cm::allocStep() { return new cmStep; }

Job* cm::allocJob() { return new cmJob; }

unsigned cm::createJobKey() { return job_keys_.createJobKey(); }

void cm::returnJobKey(cmStep* step, unsigned key) { job_keys_.returnJobKey(step, key); }

void cm::recordJobKey(cmStep* step, unsigned key) { job_keys_.recordJobKey(step, key); }

// ---- RecordHost ----

bool cm::enqueueInactive(cmJob* job) {
    return queues_.InactiveQueue.enqueue(job);
}

void cm::dequeueInactive(cmJob* job) {
    queues_.InactiveQueue.dequeue(job);
}

// The answer comes from the class of the scheduler, not from a setting; without a scheduler it is
// false.
bool cm::backfillPolicy() const { return dynamic_cast<Hard*>(scheduler_) != nullptr; }

// ---- QueueHost ----

int cm::policy() const {
    return scheduler_ ? scheduler_->policy() : -1;
}

ResourceAmount<int>* cm::idleMachines() {
    // The pointer leads into the scheduler object and is valid only as long as that object.
    // Callers must expect null.
    return scheduler_ ? &scheduler_->idleMachines() : nullptr;
}

void cm::manageWallClockQueue(cmStep* step) {
    if (scheduler_) scheduler_->manage_wallclockqueue(step);
}

void cm::stepEligible(cmStep* step, int64_t t) {
    step->eligible(t);
}

bool cm::queueNotRun(cmMachine* schedd, cmStep* step) {
    // The non-throwing form turns a lack of memory into the answer false, so the caller learns
    // that the order was not queued.
    auto* order = new (std::nothrow) JobNotRunCommand(step);
    if (!order) return false;
    schedd->queueSchedd(order);
    return true;
}

void cm::stepArrived(const string& stepId) {
    static constexpr const char* kFn = "void cm::distributed_step_arrived(string)";
    dprintfx(0x20000, "SA: Step %s arrived\n", stepId.c_str());
    auto* arrived = new MetaResponseStepArrived();
    // The references taken here keep the response and its transaction alive until the end of this
    // method, whatever the queueing does with them. Both are given back under the same name,
    // whether or not a main central manager was found.
    arrived->get_ref(kFn);
    arrived->_step_id = stepId;
    auto* t = new MetaOutboundTransaction();
    t->get_ref(kFn);
    t->_check_ack = 1;
    t->add(arrived);
    if (!t->queueMainCM()) dprintfx(0x20000, "SA: no MAIN central manager to tell of step %s\n", stepId.c_str());
    t->rel_ref(kFn);
    arrived->rel_ref(kFn);
}

void cm::queueVacate(cmStep* step, const string& who) {
    // A step without a schedd machine has nobody to receive the order, and the request is dropped
    // silently.
    if (cmMachine* schedd = step->scheddMachine()) schedd->queueSchedd(new JobTerminateCommand(step, 1, who));
}

bool cm::queueStepLimit(cmMachine* startd, const string& stepId, bool hard) {
    auto* order = new (std::nothrow)
        StepLimitOutboundTransaction(stepId, hard ? StepLimitOutboundTransaction::kHardWallClock
                                                  : StepLimitOutboundTransaction::kSoftWallClock);
    if (!order) return false;
    startd->queueStartd(order);
    return true;
}

int cm::evaluateDstgDependency(cmStep* step) {
    return DstgSchedHelper::theInstance().evaluateDstgDependency(step);
}

// ---- MachineHost ----

void cm::informChanges(cmMachine* machine) {
    if (scheduler_) scheduler_->inform_changes(machine);
}

void cm::groupMachine(cmMachine* machine) {
    // Machine groups are kept only under the Hard scheduler; under any other, or none, this does
    // nothing.
    if (dynamic_cast<Hard*>(scheduler_)) Hard::groupMachine(machine);
}

Semaphore* cm::startCollectionLock() {
    // Only hands out the collection's lock; taking and releasing it is left to the caller.
    return &JobStartPreemptCollection::theInstance().lock();
}

StartingCMStepContainer* cm::stepTerminated(cmStep* step) {
    // First half of a pair: afterStepTerminated takes an entry of the type answered here and
    // completes the handling.
    return JobStartPreemptCollection::theInstance().terminateSuccessEventHandler(step);
}

void cm::afterStepTerminated(cmStep* step, StartingCMStepContainer* entry) {
    JobStartPreemptCollection::theInstance().postTerminateSuccessEventHandler(step, entry);
}

// ---- a step's Torusline partitions, which the daemon's partition manager knows ----

void CleanTlPartitions::IntervalAction() {
    dprintfx(D_HANDLERS, "CleanTlPartitions::IntervalAction: Entered\n");
    // The interval may fire while no daemon object exists, and the pass is then skipped.
    if (cm* d = cm::thecm) d->cleanTlPartitions_action();
    dprintfx(D_HANDLERS, "CleanTlPartitions::IntervalAction: Exiting\n");
}

void cm::cleanTlPartitions_action() {
    OxConfigCM* cfg = cmConfig();
    OxCluster* cluster = cfg ? cfg->cluster() : nullptr;
    // The tests run from left to right, and each pointer is tested before it is used. Nothing is
    // cleaned unless the cluster has a torusline, its manager is active and a partition manager
    // exists.
    if (!cluster || !cluster->torusline() || !tl_manager_ || !tl_manager_->tlActive() ||
        !tl_partition_manager_)
        return;
    // The cleanup talks to the bridge beside the negotiator.
    Thread::loseControl();
    // Runs after control has been given up, so it uses only the partition manager and nothing read
    // from the configuration above.
    tl_partition_manager_->garbageCollector();
}


