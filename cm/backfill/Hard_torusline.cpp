// The backfill scheduler's side of the Torusline partition search: the step and its solution record as
// the search reads them, and the cluster settings it obeys.
#include <sstream>

#include "cm/backfill/BackfillHost.h"
#include "cm/backfill/Hard.h"
#include "cm/policy/SchedulingReasons.h"
#include "cm/records/Solution.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/TlSearch.h"
#include "config/OxConfig.h"
#include "job/Job.h"
#include "log/Log.h"
#include "machine/OxCluster.h"

namespace {

// The step being scheduled: its Torusline requests, its reasons into the scheduling reasons.
class cmStepTlCheck : public TlSearchStep {
  public:
    explicit cmStepTlCheck(cmStep* step) : step_(step) {
        rq_.step_id = step->id();
        if (step->job()) rq_.owner = step->job()->owner();
        if (const StepVars* v = step->stepVars()) {
            rq_.partition = v->tl_partition_;
            rq_.size = v->tl_size_;
            rq_.shape = Size3D(v->tl_shape_x_, v->tl_shape_y_, v->tl_shape_z_);
            rq_.connection = v->tl_connection_;
            rq_.rotate = (v->flags_ & StepVars::kTlRotate) != 0;
            rq_.requirements = v->tl_requirements_;
            rq_.partition_type = v->tl_partition_type_;
            std::istringstream in(v->tl_user_list_.c_str());
            for (std::string u; in >> u;) rq_.users.push_back(string(u.c_str()));
        }
    }
    const TlRequest& request() const override { return rq_; }
    bool hasClass() const override { return step_->classRec() != nullptr; }
    // Class records carry no Torusline BP list yet: a step with a class may use every BP.
    bool canUseBP(const string&) const override { return true; }
    bool namesReservation() const override { return !step_->reservation_id_.empty(); }
    int requestedPartitionType() const override { return rq_.partition_type; }
    const cmTlPartition* ownPartition() const override { return step_->tlPartition(); }
    // Requirements are not evaluated against a BP yet: a step that states any waits for them.
    bool tlRequirementsSatisfied(const cmTlBP*) const override {
        if (rq_.requirements.empty()) return true;
        dprintfx(0x100000, "\ttl_requirements cannot yet be determined for step %s\n", rq_.step_id.c_str());
        return false;
    }
    void addReason(const string& text) const override { SchedulingReasons::addReason(text); }
    void clearInterfering() override { step_->interferingPartitions().clear(); }

  private:
    cmStep* step_;
    TlRequest rq_;
};

class AccumulatorSolution : public TlSolution {
  public:
    explicit AccumulatorSolution(Accumulator* acc) : acc_(acc) {}
    cmTlPartition* tlPartition() const override { return acc_->tlPartition(); }
    void tlPartition(cmTlPartition* p) override { acc_->tlPartition(p); }

  private:
    Accumulator* acc_;
};

}  // namespace

int Hard::schedule_torusline(cmStep* step, Accumulator* acc, int forReservation) {
    BackfillHost* host = BackfillHost::the();
    const OxCluster* cluster = OxConfig::this_cluster();
    cmTlMachine* machine = host ? host->tlMachine() : nullptr;
    TlSearchSettings settings;
    settings.enabled = cluster && cluster->torusline();
    cmTlManager* bridge = host ? host->tlBridgeManager() : nullptr;
    settings.active = machine && bridge && bridge->tlActive();
    settings.reuse = cluster && cluster->tl_partition_reuse();
    settings.min_partition_size = cluster ? cluster->tl_min_partition_size() : 32;
    cmStepTlCheck check(step);
    AccumulatorSolution solution(acc);
    if (!machine) {
        // Without a model the search can only refuse, with the reason its settings give.
        SchedulingReasons::addReason(settings.enabled
                                         ? "No resource available. Torusline is configured but not active.\n"
                                         : "No resource available. Torusline is not configured.\n");
        return -1;
    }
    TlSearch search(*machine, host->tlPartitionManager(), settings);
    return search.schedule_torusline(check, solution, forReservation);
}

void Hard::setTlTopDogInterference(cmStep* topDog) {
    BackfillHost* host = BackfillHost::the();
    cmTlPartitionManager* pm = host ? host->tlPartitionManager() : nullptr;
    if (!pm || !topDog) return;
    pm->lock().pr_traced("void Hard::compute_top_dog_start_time(cmStep*)");
    pm->setReusablePartitionTopDogInterference(topDog->interferingPartitions());
    pm->lock().v_traced("void Hard::compute_top_dog_start_time(cmStep*)");
}
