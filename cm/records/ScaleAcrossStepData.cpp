// The answer tables, their posts and their bounded wait, and a scale-across step's data.
#include "cm/scaleacross/ScaleAcrossStepData.h"

#include "cm/records/Solution.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "log/Log.h"
#include "net/OxNetProcess.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kExchangeFlag = 0x20000;  // scale-across exchange detail

using ScaleAcross::ArrivalState;

}  // namespace

// Takes a plain int, so a value outside the enumeration is still printable and reads as NOT_FOUND.
const char* ScaleAcross::stateName(int state) {
    switch (state) {
        case NOT_SENT:
            return "NOT_SENT";
        case SENT:
            return "SENT";
        case RECEIVED:
            return "RECEIVED";
        case TIMEOUT:
            return "TIMEOUT";
        default:
            return "NOT_FOUND";
    }
}

// ---- ScaleAcrossClusterStates ----

ScaleAcrossClusterStates::ScaleAcrossClusterStates(Semaphore& lock, Event& event, Timer& timer,
                                                   const string& name)
    : lock_(lock), event_(event), timer_(timer), name_(name) {}

ScaleAcrossClusterStates::~ScaleAcrossClusterStates() = default;

// Matches by object identity, not by cluster name. The callers hold the lock; the entry returned
// belongs to the table and is gone after clear().
StepCluster* ScaleAcrossClusterStates::find(const OxMCluster* cluster) const {
    for (const auto& e : entries_)
        if (e->cluster() == cluster) return e.get();
    return nullptr;
}

void ScaleAcrossClusterStates::logChange(const OxMCluster* cluster, int from, int to) const {
    dprintfx(kExchangeFlag, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", name_.c_str(),
             cluster ? cluster->name().c_str() : "", ScaleAcross::stateName(from),
             ScaleAcross::stateName(to));
}

// Adds the cluster on first mention and otherwise overwrites its state, with no check of the
// transition; the check that an exchange is still open lies in wake().
void ScaleAcrossClusterStates::state(OxMCluster* cluster, ArrivalState s) {
    lock_.assert_held(HeldFor::kWrite);
    int old = ScaleAcross::NOT_FOUND;
    if (StepCluster* e = find(cluster)) {
        old = e->state();
        e->setState(s);
    } else {
        entries_.push_back(std::make_unique<StepCluster>(cluster, s));
    }
    // Setting NOT_SENT again is not logged. A new entry is logged as coming from NOT_FOUND.
    if (!(old == ScaleAcross::NOT_SENT && s == ScaleAcross::NOT_SENT)) logChange(cluster, old, s);
}

ArrivalState ScaleAcrossClusterStates::stateOf(const OxMCluster* cluster) const {
    lock_.assert_held();
    const StepCluster* e = find(cluster);
    return e ? e->state() : ScaleAcross::NOT_FOUND;
}

// The result is a separate list, so the caller can walk it after releasing the lock, while the
// entries change.
ScaleAcrossClusterList ScaleAcrossClusterStates::clustersIn(ArrivalState s) const {
    lock_.assert_held();
    ScaleAcrossClusterList out;
    for (const auto& e : entries_)
        if (e->state() == s && e->cluster()) out.emplace_back(e->cluster());
    return out;
}

// Common end of the three posts. Only a cluster in SENT or TIMEOUT takes the target state, so a
// stray or repeated post cannot disturb one that is NOT_SENT or already RECEIVED. A null cluster
// wakes the waiter without touching any state.
void ScaleAcrossClusterStates::wake(OxMCluster* cluster, ArrivalState target, const char* who) {
    lock_.assert_held(HeldFor::kWrite);
    if (!cluster) {
        dprintfx(kExchangeFlag, "SA: %s(), wake up %s\n", who, name_.c_str());
    } else if (StepCluster* e = find(cluster);
               e && (e->state() == ScaleAcross::SENT || e->state() == ScaleAcross::TIMEOUT)) {
        const ArrivalState old = e->state();
        state(cluster, target);
        // Only an answer says that it came late.
        if (old == ScaleAcross::TIMEOUT && target == ScaleAcross::RECEIVED)
            dprintfx(kExchangeFlag, "SA: %s(), wake up %s after timeout\n", who, name_.c_str());
        else
            dprintfx(kExchangeFlag, "SA: %s(), wake up %s\n", who, name_.c_str());
    } else {
        dprintfx(kExchangeFlag,
                 "SA: %s(), wake up %s, cluster state %s is not STATE_SENT or STATE_TIMEOUT.\n", who,
                 name_.c_str(), ScaleAcross::stateName(e ? e->state() : ScaleAcross::NOT_FOUND));
    }
    // Posted even when the state was left alone: the waiter tests queue and states again after
    // each wake-up, so a needless post costs one more round. The state is set first, so the woken
    // thread sees it.
    event_.post_ready();
}

void ScaleAcrossClusterStates::post(OxMCluster* cluster) {
    wake(cluster, ScaleAcross::RECEIVED, "post");
}

// Back to NOT_SENT, the cluster no longer counts as pending and can be sent to again.
void ScaleAcrossClusterStates::postRetry(OxMCluster* cluster) {
    wake(cluster, ScaleAcross::NOT_SENT, "postRetry");
}

// Gives up on one cluster at once, without waiting for the timer; the others stay in SENT.
void ScaleAcrossClusterStates::postFailure(OxMCluster* cluster) {
    wake(cluster, ScaleAcross::TIMEOUT, "postFailure");
}

// Returns after a post or the time-out without saying which, so the caller must test again. Call
// it without the table's lock, which the posting threads need.
void ScaleAcrossClusterStates::wait() {
    if (!timer_.armed()) {
        // The bound has passed already, and its post was taken: nothing else would end this wait.
        if (timer_.expired()) {
            dprintfx(kExchangeFlag, "SA: wait(), woke up %s\n", name_.c_str());
            return;
        }
        // Every wait for another cluster has the time-out as its bound.
        timer_.enable(static_cast<long>(scale_across_timeout()) * 1000, event_);
    }
    dprintfx(kExchangeFlag, "SA: wait(), waiting for a post() to %s. Will timeout in %d seconds.\n",
             name_.c_str(), static_cast<int>(timer_.get_remaining_time() / 1000));
    // The answers arrive on threads that need the control lock; holding it here would make each of them
    // wait for the time-out.
    const bool hadControl = Thread::hasControl();
    if (hadControl) Thread::loseControl();
    const int code = event_.wait();
    if (hadControl) Thread::gainControl();
    // -1: the owner is being destroyed; nothing of it may be touched any more.
    if (code < 0) return;
    // Takes the post off, or the next wait would end at once. A second post that came in meanwhile
    // is wiped too; collectAnswers loses nothing, because it looks at the queue and the states
    // before it waits again.
    event_.lock().p();
    event_.clear();
    event_.lock().v();
    dprintfx(kExchangeFlag, "SA: wait(), woke up %s\n", name_.c_str());
}

// Closes the exchange for the clusters that have not answered: SENT becomes TIMEOUT and other
// states stay. A late answer can still turn TIMEOUT into RECEIVED through post().
void ScaleAcrossClusterStates::timeout() {
    ScaleAcrossClusterList late;
    lock_.p();
    for (const auto& e : entries_) {
        if (e->state() != ScaleAcross::SENT) continue;
        state(e->cluster(), ScaleAcross::TIMEOUT);
        if (e->cluster()) late.emplace_back(e->cluster());
    }
    lock_.v();
    // Marked down after the lock is let go: a change that cannot get a thread of its own runs here, and it
    // locks the steps and their tables.
    if (OxNetProcess* process = OxNetProcess::theOxNetProcess)
        for (const auto& c : late) process->startClusterDownThread(c.get());
}

// Takes the lock itself, unlike stateOf and clustersIn, which expect the caller to hold it.
bool ScaleAcrossClusterStates::isPending() const {
    lock_.pr();
    bool pending = false;
    for (const auto& e : entries_)
        if (e->state() == ScaleAcross::SENT) {
            pending = true;
            break;
        }
    lock_.v();
    return pending;
}

// Forgets the entries only; the timer and the event, which a step's two tables share, are left as
// they are.
void ScaleAcrossClusterStates::clear() {
    lock_.assert_held(HeldFor::kWrite);
    entries_.clear();
}

// Seconds become the timer's milliseconds, 30 giving 30000; the cast comes first so that the
// product is formed as a long. At expiry the timer uses the same event as the posts, so one wait
// covers both.
void ScaleAcrossClusterStates::startTimer(int seconds) {
    timer_.enable(static_cast<long>(seconds) * 1000, event_);
    dprintfx(kExchangeFlag, "SA: Timer started for %s. Will timeout in %d seconds\n", name_.c_str(), seconds);
}

void ScaleAcrossClusterStates::cancelTimer() {
    timer_.cancel();
    dprintfx(kExchangeFlag, "SA: Timer canceled for %s.\n", name_.c_str());
}

// Drops a post left from an earlier exchange, which would otherwise end the next wait before
// anything has arrived.
void ScaleAcrossClusterStates::resetEvent() {
    event_.lock().p();
    event_.clear();
    event_.lock().v();
}

// ---- the MAIN's gathered answers ----

ClusterMetaResourceAllocations* ScaleAcrossClusterResources::find(const OxMCluster* cluster) const {
    for (const auto& a : _cluster_allocations)
        if (a->cluster() == cluster) return a.get();
    return nullptr;
}

// Creates the cluster's record on first request. Records are held by pointer, so one handed out
// earlier stays valid when the list grows.
ClusterMetaResourceAllocations* ScaleAcrossClusterResources::do_get(OxMCluster* cluster) {
    if (ClusterMetaResourceAllocations* a = find(cluster)) return a;
    _cluster_allocations.push_back(std::make_unique<ClusterMetaResourceAllocations>(cluster));
    return _cluster_allocations.back().get();
}

// ---- ScaleAcrossLocalAccumulator ----

ScaleAcrossLocalAccumulator::ScaleAcrossLocalAccumulator(int64_t startTime, Accumulator* a)
    : _start_time(startTime) {
    setAccumulator(a);
}

ScaleAcrossLocalAccumulator::~ScaleAcrossLocalAccumulator() {
    setAccumulator(nullptr);
}

// The new reference is taken before the old one is released, so a solution reachable only through
// the old one survives the exchange. Null just releases.
void ScaleAcrossLocalAccumulator::setAccumulator(Accumulator* a) {
    if (a == accumulator_) return;
    if (a) a->get_ref(kTag);
    if (accumulator_) accumulator_->rel_ref(kTag);
    accumulator_ = a;
}

// ---- ScaleAcrossStepData ----

ScaleAcrossStepData::ScaleAcrossStepData(cmStep* step)
    : _step(step),
      lock_(step->scaleAcrossLock()),
      _event("scale-across step event"),
      _arrival_states(lock_, _event, _timer, step->id()),
      _scheduling_states(lock_, _event, _timer, step->id()) {}

// Answers nobody collected still carry the queue's reference, which is released here. The timer is
// cancelled while the event it would post still exists.
ScaleAcrossStepData::~ScaleAcrossStepData() {
    for (MetaData* m : _meta_data_queue) m->rel_ref(kMetaQueueTag);
    _meta_data_queue.clear();
    _local_accumulators.clear();
    _timer.cancel();
    _cluster_resources.clear();
}

void ScaleAcrossStepData::setName(const string& id) {
    _arrival_states.setName(id);
    _scheduling_states.setName(id);
}

// The queue holds its own reference until the message is handed over or the step data is
// destroyed. File the answer before posting to the table, so that the woken thread finds it.
void ScaleAcrossStepData::pushMetaData(MetaData* m, OxMCluster* sender) {
    lock_.assert_held(HeldFor::kWrite);
    m->setCluster(sender);
    m->get_ref(kMetaQueueTag);
    _meta_data_queue.push_back(m);
}

// Passes the queue's reference on to the caller, who must release it under kMetaQueueTag; null
// when the queue is empty. Both tables use the step's one lock, so either of them guards the
// queue.
MetaData* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates& table) {
    table.lock().p();
    MetaData* m = nullptr;
    if (!_meta_data_queue.empty()) {
        m = _meta_data_queue.front();
        _meta_data_queue.pop_front();
    }
    table.lock().v();
    return m;
}

// True once no cluster is in SENT and the queue is empty, false when the time-out ended the wait.
// With clusters A and B sent to, A's answer is handled, B still pending leads to another wait, and
// B's answer then ends the loop. The handler runs without the table's lock; an empty handler
// discards the answers but still releases them.
bool ScaleAcrossStepData::collectAnswers(ScaleAcrossClusterStates& table,
                                         const std::function<void(MetaData*)>& handler) {
    auto handOver = [&](MetaData* m) {
        if (handler) handler(m);
        m->rel_ref(kMetaQueueTag);
    };
    for (;;) {
        // Popping comes before the timer test, so answers already filed are handled even when the
        // time-out has been spent.
        if (MetaData* m = popMetaData(table)) {
            handOver(m);
            continue;
        }
        if (!table.isPending()) {
            // An answer may have been filed between the pop and the test.
            if (MetaData* m = popMetaData(table)) {
                handOver(m);
                continue;
            }
            dprintfx(kExchangeFlag, "SA: everything arrived for %s\n", table.name().c_str());
            return true;
        }
        // One time-out bounds every exchange of an attempt: once spent, no exchange waits again.
        if (!table.timerExpired()) table.wait();
        if (table.timerExpired()) {
            dprintfx(kExchangeFlag, "SA: timeout waiting on %s\n", table.name().c_str());
            table.timeout();
            return false;
        }
    }
}
