// The backfill scheduler's side of the Torusline partition search: the step and its solution record as
// the search reads them, and the cluster settings it obeys.
#include <algorithm>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "cm/backfill/BackfillHost.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmFairShare.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/records/Solution.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/TlRefresh.h"
#include "cm/torusline/cmTlInventory.h"
#include "cm/torusline/cmTlMachine.h"
#include "cm/torusline/TlSearch.h"
#include "thread/BTreeManager.h"
#include "config/OxConfig.h"
#include "job/Job.h"
#include "log/Log.h"
#include "torusline/TlTypes.h"
#include "machine/OxCluster.h"

namespace {

// The step being scheduled: its Torusline requests, its reasons into the scheduling reasons.
class cmStepTlCheck : public TlSearchStep {
  public:
    // The request is copied out of the step here, so a search reads rq_ and not the step's
    // variables. A step without a job leaves the owner unset, and one without step variables
    // leaves the partition, size, shape and the rest as TlRequest sets them up. Build the adapter
    // while the step cannot change.
    explicit cmStepTlCheck(cmStep* step) : step_(step) {
        rq_.step_id = step->id();
        if (step->job()) rq_.owner = step->job()->owner();
        // A reservation's search names who reserves; until then, the step's owner.
        rq_.reserver = rq_.owner;
        if (const StepVars* v = step->stepVars()) {
            rq_.partition = v->tl_partition_;
            rq_.size = v->tl_size_;
            rq_.shape = Size3D(v->tl_shape_x_, v->tl_shape_y_, v->tl_shape_z_);
            rq_.connection = v->tl_connection_;
            rq_.rotate = (v->flags_ & StepVars::kTlRotate) != 0;
            rq_.requirements = v->tl_requirements_;
            rq_.partition_type = v->tl_partition_type_;
            // The user list is a single string split at white space: "ann bob" gives two users,
            // and a blank list gives none.
            std::istringstream in(v->tl_user_list_.c_str());
            for (std::string u; in >> u;) rq_.users.push_back(string(u.c_str()));
        }
    }
    const TlRequest& request() const override { return rq_; }
    // A reservation's search: the step may be the request's temporary step, which has no job class and
    // so no class rule to keep it off a BP.
    void setReserver(const string& who, bool administrator) {
        // Call this before the search starts: the constructor has already set the reserver to the
        // step's owner, and the search reads whatever rq_ holds by then. No method resets
        // reservation_, so an adapter made for a reservation stays one.
        rq_.reserver = who;
        rq_.reserver_is_administrator = administrator;
        reservation_ = true;
    }
    // A reservation's search answers true without looking at the class record, since its temporary
    // step has none and would otherwise count as a step without a class.
    bool hasClass() const override { return reservation_ || step_->classRec() != nullptr; }
    // Class records carry no Torusline BP list yet: a step with a class may use every BP.
    bool canUseBP(const string&) const override { return true; }
    // Unlike the request, this is read from the step at the time of the call, as is
    // ownPartition(); the step must therefore outlive the adapter.
    bool namesReservation() const override { return !step_->reservation_id_.empty(); }
    int requestedPartitionType() const override { return rq_.partition_type; }
    const cmTlPartition* ownPartition() const override { return step_->tlPartition(); }
    // Requirements are not evaluated against a BP yet: a step that states any waits for them.
    bool tlRequirementsSatisfied(const cmTlBP*) const override {
        // Without requirements a BP passes. With them the answer is false for whichever BP is
        // asked about, so the step is held back rather than placed on a BP that may not suit it.
        if (rq_.requirements.empty()) return true;
        dprintfx(0x100000, "\ttl_requirements cannot yet be determined for step %s\n", rq_.step_id.c_str());
        return false;
    }
    // The three reason methods forward to static functions of SchedulingReasons. The adapter keeps
    // no reasons itself, so they outlast it.
    void addReason(const string& text) const override { SchedulingReasons::addReason(text); }
    bool reasonsMuted() const override { return SchedulingReasons::muted(); }
    void noteMutedReason() const override { SchedulingReasons::noteMuted(); }
    // This changes the step itself, not a copy in the adapter. The same list decides later whether
    // a waiting Torusline step is independent, so entries left from an earlier search would make
    // the step wait for partitions it no longer touches.
    void clearInterfering() override { step_->interferingPartitions().clear(); }

  private:
    // Borrowed without a reference: whoever builds the adapter keeps the step alive for as long as
    // the search may call it.
    cmStep* step_;
    TlRequest rq_;
    bool reservation_ = false;
};

// Passes the chosen partition straight through to the accumulator. Nothing is buffered, so a
// partition set by the search stays in the accumulator even when a later part of the search fails,
// unless the search itself sets it back.
class AccumulatorSolution : public TlSolution {
  public:
    explicit AccumulatorSolution(Accumulator* acc) : acc_(acc) {}
    cmTlPartition* tlPartition() const override { return acc_->tlPartition(); }
    void tlPartition(cmTlPartition* p) override { acc_->tlPartition(p); }

  private:
    // Borrowed, and used without a null test, so a search that reads or sets the partition needs a
    // real accumulator.
    Accumulator* acc_;
};


// The daemon's model and managers and the cluster's settings; no machine: the search cannot run.
struct TlContext {
    cmTlMachine* machine = nullptr;
    cmTlPartitionManager* parts = nullptr;
    TlSearchSettings settings;
};

// Collects the context afresh for each call, so a changed setting or a replaced host is seen by
// the next search. It has no failure result: a missing host, cluster or bridge turns into null
// pointers and false settings, and callers test machine before they build a search.
TlContext tlContext() {
    TlContext c;
    BackfillHost* host = BackfillHost::the();
    const OxCluster* cluster = OxConfig::this_cluster();
    c.machine = host ? host->tlMachine() : nullptr;
    c.parts = host ? host->tlPartitionManager() : nullptr;
    cmTlManager* bridge = host ? host->tlBridgeManager() : nullptr;
    // Enabled comes from the cluster's configuration alone, while active also needs a loaded
    // machine and a bridge that reports itself active. A cluster can thus be enabled and not
    // active, and schedule_torusline words its refusal by that difference.
    c.settings.enabled = cluster && cluster->torusline();
    c.settings.active = c.machine && bridge && bridge->tlActive();
    c.settings.reuse = cluster && cluster->tl_partition_reuse();
    // Without a cluster object the smallest partition size falls back to 32.
    c.settings.min_partition_size = cluster ? cluster->tl_min_partition_size() : 32;
    return c;
}

// Runs f(search, step adapter, solution adapter), or answers -1 without a model.
template <class F>
int withSearch(cmStep* step, Accumulator* acc, F&& f) {
    // The context, the search and both adapters live in this frame, and f runs to its end before
    // the frame goes. That is why callers may pass lambdas that capture their arguments by
    // reference; f must not store what it is given.
    TlContext c = tlContext();
    if (!c.machine) return -1;
    TlSearch search(*c.machine, c.parts, c.settings);
    cmStepTlCheck check(step);
    AccumulatorSolution solution(acc);
    return f(search, check, solution);
}

}  // namespace

// The general entry, which lets the search choose the way to a partition. It does not use
// withSearch because it must leave a reason behind when there is no machine; the narrower entries
// below answer a bare -1.
int Hard::schedule_torusline(cmStep* step, Accumulator* acc, int forReservation) {
    TlContext c = tlContext();
    if (!c.machine) {
        // Without a model the search can only refuse, with the reason its settings give.
        SchedulingReasons::addReason(c.settings.enabled
                                         ? "No resource available. Torusline is configured but not active.\n"
                                         : "No resource available. Torusline is not configured.\n");
        return -1;
    }
    TlSearch search(*c.machine, c.parts, c.settings);
    cmStepTlCheck check(step);
    AccumulatorSolution solution(acc);
    return search.schedule_torusline(check, solution, forReservation);
}

int Hard::schedule_torusline(cmStep* step, Accumulator* acc, int forReservation, const string& reserver,
                             bool reserverIsAdministrator) {
    TlContext c = tlContext();
    // Without a machine the reserver does not matter, so the plain overload is left to record the
    // reason and return -1. It finds no machine either and returns before a search; it does not
    // call back here.
    if (!c.machine) return schedule_torusline(step, acc, forReservation);
    TlSearch search(*c.machine, c.parts, c.settings);
    cmStepTlCheck check(step);
    // The reserver has to be in the request before the search reads it; otherwise the step's owner
    // would be taken for the one who reserves.
    check.setReserver(reserver, reserverIsAdministrator);
    AccumulatorSolution solution(acc);
    return search.schedule_torusline(check, solution, forReservation);
}

// Returns the search's own result, or -1 without a machine, in which case no scheduling reason is
// added. The same holds for the entries by shapes, shape, partition, small size and reusable
// partition.
int Hard::schedule_torusline_by_size(cmStep* step, Accumulator* acc, int forReservation) {
    return withSearch(step, acc, [&](TlSearch& s, cmStepTlCheck& k, TlSolution& a) {
        return s.schedule_torusline_by_size(k, a, forReservation);
    });
}

// The shapes are handed on by reference, not copied, so the search works on the caller's own
// vector.
int Hard::schedule_torusline_by_shapes(cmStep* step, std::vector<Size3D>& shapes, Accumulator* acc,
                                       int forReservation) {
    return withSearch(step, acc, [&](TlSearch& s, cmStepTlCheck& k, TlSolution& a) {
        return s.schedule_torusline_by_shapes(k, shapes, a, forReservation);
    });
}

int Hard::schedule_torusline_by_shape(cmStep* step, Size3D& shape, tl_connection_t connection, Accumulator* acc,
                                      int forReservation) {
    return withSearch(step, acc, [&](TlSearch& s, cmStepTlCheck& k, TlSolution& a) {
        return s.schedule_torusline_by_shape(k, shape, connection, a, forReservation);
    });
}

int Hard::schedule_torusline_by_partition(cmStep* step, Accumulator* acc, cmTlPartition* p, int forReservation) {
    return withSearch(step, acc, [&](TlSearch& s, cmStepTlCheck& k, TlSolution& a) {
        return s.schedule_torusline_by_partition(k, a, p, forReservation);
    });
}

int Hard::schedule_torusline_by_small(cmStep* step, int size, Accumulator* acc, int forReservation) {
    return withSearch(step, acc, [&](TlSearch& s, cmStepTlCheck& k, TlSolution& a) {
        return s.schedule_torusline_by_small(k, size, a, forReservation);
    });
}

int Hard::schedule_torusline_by_reusable_partition(cmStep* step, Accumulator* acc) {
    return withSearch(step, acc, [&](TlSearch& s, cmStepTlCheck& k, TlSolution& a) {
        return s.schedule_torusline_by_reusable_partition(k, a);
    });
}

// Built by hand because withSearch wants an accumulator and this check records no solution. The
// step is still needed, for its request.
int Hard::check_torusline_reusable_partition(cmStep* step, cmTlPartition* p) {
    TlContext c = tlContext();
    if (!c.machine) return -1;
    TlSearch search(*c.machine, c.parts, c.settings);
    cmStepTlCheck check(step);
    return search.check_torusline_reusable_partition(check, p);
}

// Both partition pointers are passed by reference, so the search can replace the caller's current
// and best choice. Without a machine the answer is false and both stay as they were.
bool Hard::evaluate_and_compare_torusline_solutions(cmTlPartition*& cur, cmTlPartition*& best,
                                                    const char* caller) {
    TlContext c = tlContext();
    if (!c.machine) return false;
    TlSearch search(*c.machine, c.parts, c.settings);
    return search.evaluate_and_compare_torusline_solutions(cur, best, caller);
}

// Works in three stages: a quick look for reusable partitions, a snapshot of the idle steps with
// one adapter each, and the search, which calls back to claim. No lock is held from one stage to
// the next; the references taken by the snapshot keep the steps alive in between.
void Hard::preschedule_torusline_reusable_partitions(BTreeManager<cmStep, cmStep>& idleSteps) {
    static const char* kWho = "void Hard::preschedule_torusline_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
    TlContext c = tlContext();
    if (!c.machine || !c.parts) return;
    // Without a reusable partition there is nothing to weigh: the idle steps are not read at all.
    std::vector<cmTlPartition*> reusable;
    // The partition manager is held just long enough to collect the list, and is let go before the
    // step tree is read. The list serves the test for emptiness; it is not passed to the search.
    c.parts->lock().pr_traced(kWho);
    c.parts->getReusablePartitions(reusable);
    c.parts->lock().v_traced(kWho);
    if (reusable.empty()) {
        dprintfx(0x20000, "TL: Reusable partition count = 0\n");
        return;
    }
    TlSearch search(*c.machine, c.parts, c.settings);
    // The idle Torusline steps not waiting to start, in tree order, copied (each with a reference) under the
    // tree's lock, which ranks after the Torusline locks; each is read and claimed under its write lock.
    std::vector<cmStep*> owners;
    for (cmStep* s : snapshot_steps(idleSteps, kWho)) {
        // A step with a starting mark already waits in the preemption collection with its
        // resources chosen, so it must not be given another partition. Steps that pass keep their
        // snapshot reference until the end of the method; the others give it back at once.
        if (s->startingMark() == 0 && s->job_type_ == Step::kJobTorusline)
            owners.push_back(s);
        else
            s->rel_ref(kWho);
    }
    // The adapters are held by pointer so that their addresses stay put while the vector grows.
    // Both steps and byCheck keep those raw addresses.
    std::vector<std::unique_ptr<cmStepTlCheck>> checks;
    std::vector<TlSearchStep*> steps;
    std::unordered_map<const TlSearchStep*, cmStep*> byCheck;
    for (cmStep* s : owners) {
        // The constructor copies the request out of the step, so it runs under the step's lock.
        // The lock is then dropped, and the search works on the copy.
        s->stepLock().p();
        checks.push_back(std::make_unique<cmStepTlCheck>(s));
        s->stepLock().v();
        steps.push_back(checks.back().get());
        byCheck[steps.back()] = s;
    }
    // The search decides when to claim, and this callback supplies the lock: it finds the step
    // behind the adapter, takes that step's write lock, runs the claim and lets go. One step is
    // locked at a time.
    search.preschedule_torusline_reusable_partitions(steps, [&](TlSearchStep& st, auto&& claim) {
        cmStep* s = byCheck[&st];
        s->stepLock().p();
        claim();
        s->stepLock().v();
    });
    // The references go back after the search, because the adapters read the steps through bare
    // pointers until then.
    for (cmStep* s : owners) s->rel_ref(kWho);
}

// Hands the top dog's interfering partitions to the partition manager under the manager's lock.
// Without a manager or a top dog nothing is called, and what the manager recorded earlier stays.
void Hard::setTlTopDogInterference(cmStep* topDog) {
    BackfillHost* host = BackfillHost::the();
    cmTlPartitionManager* pm = host ? host->tlPartitionManager() : nullptr;
    if (!pm || !topDog) return;
    pm->lock().pr_traced("void Hard::compute_top_dog_start_time(cmStep*)");
    pm->setReusablePartitionTopDogInterference(topDog->interferingPartitions());
    pm->lock().v_traced("void Hard::compute_top_dog_start_time(cmStep*)");
}

// ---- the per-cycle refresh ----

namespace {

constexpr const char* kRefreshWho = "void Hard::initializeToruslineResources(String*)";

// Shows one step to the refresh and owns one reference to it. It is passed around in a unique_ptr;
// a copy would give the same reference back twice.
class cmStepTlRefresh : public TlRefreshStep {
  public:
    explicit cmStepTlRefresh(cmStep* s) : s_(s) {}  // takes over the caller's reference
    ~cmStepTlRefresh() override { s_->rel_ref(kRefreshWho); }
    string id() const override { return s_->id(); }
    cmStep* step() const override { return s_; }
    // The accessors below do not lock. The refresh brackets its reads and changes of the step with
    // lock() and unlock().
    void lock() override {
        dprintfx(0x20, "%s-%d: Attempting to lock Step %s for write, value = %d\n", kRefreshWho, __LINE__,
                 s_->id().c_str(), 0);
        s_->lock().p();
        dprintfx(0x20, "%s: Got Step write lock, value = %d\n", kRefreshWho, 0);
    }
    void unlock() override {
        dprintfx(0x20, "%s-%d: Releasing lock on Step %s , value = %d\n", kRefreshWho, __LINE__,
                 s_->id().c_str(), 0);
        s_->lock().v();
    }
    cmTlPartition* partition() const override { return s_->tlPartition(); }
    void setPartition(cmTlPartition* p) override { s_->tlPartition(p); }
    // This is the id noted in the step, kept apart from the pointer that partition() returns; one
    // can be present without the other.
    string assignedPartitionId() const override { return s_->tl_partition_id_; }
    bool partitionAssigned() const override { return s_->tlAssigned(); }
    void recordPartitionState(int state) override { s_->tl_partition_state_ = state; }
    // The bridge's job state is translated into the step's own state type before it is stored,
    // while the partition state above is stored as it comes.
    void recordJob(int number, int bridgeState) override {
        s_->tl_job_id_ = number;
        s_->tl_job_state_ = rm_to_TlJobState_t(bridgeState);
    }

  private:
    cmStep* s_;
};

// Answers the questions tlRefresh asks about queues, reservations, settings and waiting starts. It
// is built for one refresh and holds bare pointers, so it must not outlive that call.
class HardTlRefreshHost : public TlRefreshHost {
  public:
    HardTlRefreshHost(Hard& hard, cmTlMachine* machine) : hard_(hard), machine_(machine) {}
    bool isStarting(const cmStep* step) const override { return step->startingMark() != 0; }
    bool inReservation(const cmStep* step, const string& id) const override {
        return step->reservation_id_ == id;
    }
    bool toruslineEnabled() const override {
        const OxCluster* c = OxConfig::this_cluster();
        return c && c->torusline();
    }
    bool partitionReuse() const override {
        const OxCluster* c = OxConfig::this_cluster();
        return c && c->tl_partition_reuse();
    }
    // The reference of a Torusline step passes to its adapter, which gives it back when destroyed;
    // other steps are released here. Destroying the returned vector therefore releases whatever is
    // left.
    std::vector<std::unique_ptr<TlRefreshStep>> toruslineSteps() override {
        std::vector<std::unique_ptr<TlRefreshStep>> out;
        for (cmStep* s : snapshot_steps(cmQueues::the()->global_steppath, kRefreshWho)) {
            if (s->job_type_ == Step::kJobTorusline)
                out.push_back(std::make_unique<cmStepTlRefresh>(s));
            else
                s->rel_ref(kRefreshWho);
        }
        return out;
    }
    // The partition records of the reservations that hold their parts now: booked again after each reload.
    std::vector<TlPartition*> reservedPartitions(const string* excluded) override {
        // Each partition returned carries a reference that the caller must give back.
        std::vector<TlPartition*> out;
        cmReservations* all = cmReservations::the();
        if (!all) return out;
        for (cmReservation* a : all->copyActive(kRefreshWho)) {
            const int st = a->state_;
            TlPartition* p = a->getReservationTlPartition();
            // A shared reservation gave its partition to other steps (as its machines).
            const bool holds = st == RESERVATION_SETUP || st == RESERVATION_ACTIVE;
            // A null excluded id leaves no reservation out. Two active reservations with one
            // partition between them yield a single entry and a single reference, so its parts are
            // not booked twice.
            if (p && holds && !(excluded && a->reservation_id_ == *excluded) &&
                std::find(out.begin(), out.end(), p) == out.end()) {
                // Taken before the reservation's reference is released below, so the partition
                // stays valid even if the reservation then goes away.
                p->get_ref(kRefreshWho);
                out.push_back(p);
            }
            a->rel_ref(kRefreshWho);
        }
        return out;
    }
    // A read hold. startingEntries() walks the set without locking, so the refresh takes this
    // first and keeps it while it uses the entries, whose callbacks point back into the set.
    void lockCollection() override { JobStartPreemptCollection::theInstance().lock().pr(); }
    void unlockCollection() override { JobStartPreemptCollection::theInstance().lock().v(); }
    std::vector<TlStartingEntry> startingEntries() override {
        std::vector<TlStartingEntry> out;
        for (StartingCMStepContainer* e : JobStartPreemptCollection::theInstance().startingSet()) {
            cmStep* s = e->step;
            if (!s || s->job_type_ != Step::kJobTorusline || !s->tlPartition()) continue;
            TlStartingEntry t;
            t.step_id = s->id();
            t.partition = s->tlPartition();
            t.interfering = s->interferingPartitions();
            // Copied to a local so that the callback captures the machine pointer and not this
            // object. The entry is captured as a bare pointer and must still be in the collection
            // when the callback runs.
            cmTlMachine* m = machine_;
            t.takeOffVictimsDemand = [e, m] {
                for (auto& dep : e->directDependencies) {
                    cmStep* victim = (*dep)->step;
                    // A victim without a partition holds nothing on the Torusline and is passed
                    // over. For the others the demand is taken off as if they had already ended.
                    if (victim && victim->tlPartition()) m->decreaseRequirementsOnResourcesBy(victim->tlPartition());
                }
            };
            out.push_back(std::move(t));
        }
        return out;
    }
    void prescheduleReusablePartitions() override {
        hard_.preschedule_torusline_reusable_partitions(cmQueues::the()->globalwaitpath);
    }
    void printInventory() override { tlPrintInventory(cmTlMachine::the()); }
    void setNumberOfTlCnodes(int count) override { cmFairShare::setNumberOfTlCnodes(count, kRefreshWho); }

  private:
    Hard& hard_;
    cmTlMachine* machine_;
};

}  // namespace

// Hands over whatever exists: the bridge, machine and partition manager may be null here, and
// tlRefresh receives them as they are. A null excludedReservation keeps the partitions of all
// holding reservations booked.
void Hard::initializeToruslineResources(const string* excludedReservation) {
    BackfillHost* host = BackfillHost::the();
    cmTlMachine* machine = host ? host->tlMachine() : nullptr;
    HardTlRefreshHost refreshHost(*this, machine);
    tlRefresh(host ? host->tlBridgeManager() : nullptr, machine, host ? host->tlPartitionManager() : nullptr,
              refreshHost, excludedReservation);
}
