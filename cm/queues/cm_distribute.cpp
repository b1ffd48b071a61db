// The distribution of scale-across jobs to the clusters that are to run them, the arrival of a distributed
// copy, the job maps and the removal of remote duplicates.
#include <algorithm>
#include <memory>

#include "cm/queues/Distribution.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "job/ClusterInfo.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "net/AllCommands.h"
#include "net/RemoteCMContact.h"
#include "stream/OxStream.h"
#include "util/TextHelpers.h"

namespace {

// Offers a scale-across job from the main cluster to the clusters that may run it, and handles the
// traffic that follows. distribute_job picks the clusters, marks them SENT in the arrival states
// kept with the job's first step, and queues one order to the job's schedd; a refused order puts
// them up for retry. A new or duplicate step on the main cluster resets the states and distributes
// again, while elsewhere a distributed step is only reported as arrived. Local clusters send job
// maps home. The states are guarded by the step data's lock, and cluster references are released
// under the tag they were taken with.
constexpr uint64_t kSaFlag = 0x20000;
constexpr uint64_t kReasonFlag = 0x100000;
constexpr uint64_t kClusterTrace = 0x800000000ULL;
// A step with even one of these bits set is not distributed on arrival: reconcile_step_clusters
// resets its cluster states and then stops.
constexpr unsigned kHeldBits = 0x801a;

// The job's first step, as the central manager's step; null when it has none.
cmStep* first_step(cmJob* job) {
    JobStep::step_cursor_t cur = nullptr;
    return job ? static_cast<cmStep*>(job->getFirstJobStep(cur)) : nullptr;
}

const char* machine_name(const Machine* m) { return m ? m->name().c_str() : ""; }

string joined(const Vector<string>& names) {
    string all;
    for (int i = 0; i < names.size(); ++i) {
        if (i) all += " ";
        all += names[i];
    }
    return all;
}

// An empty request means the same as "any", and one "any" among other names overrides them: for
// the list "east any" this is true, and distribute_job never looks "east" up by name.
bool requests_any(const ClusterInfo& info) {
    const Vector<string>& asked = info.requested_clusters_;
    for (int i = 0; i < asked.size(); ++i)
        if (strcasecmpx(asked[i].c_str(), "any") == 0) return true;
    return asked.size() == 0;
}

}  // namespace

// ---- the sending list ----

void distribution::insert_sending_list(cmStep* step, OxMCluster* cluster, Vector<string>& names) {
    // Puts one cluster on the list to send to, or notes on the step why it cannot be. The caller
    // must hold the step data's lock, as distribute_job does, because both the arrival states and
    // the reasons change here.
    ScaleAcrossStepData* data = step->scaleAcrossData();
    if (!data || !cluster) return;
    ScaleAcrossClusterStates& table = data->_arrival_states;
    const ScaleAcross::ArrivalState was = table.stateOf(cluster);
    const bool up = cluster->flagIsSet(OxMCluster::kUp);
    const bool contact = cluster->flagIsSet(OxMCluster::kContact);
    if (up && contact) {
        // Only a cluster with no entry yet, or one marked NOT_SENT, is named. As the state becomes
        // SENT below, a cluster requested twice is added once: the second call finds SENT and
        // returns.
        if (was != ScaleAcross::NOT_FOUND && was != ScaleAcross::NOT_SENT) return;
        names[names.size()] = cluster->name();
        // state() logs the change as "SA: ScaleAcrossStepCluster::state(...)".
        table.state(cluster, ScaleAcross::SENT);
        return;
    }
    step->scaleAcrossReasons() += up ? string::format("Cluster %s: CM contact is unknown.\n", cluster->name().c_str())
                                     : string::format("Cluster %s: cluster is down\n", cluster->name().c_str());
    // A cluster that already has a state keeps it while it is unreachable, so an earlier sending
    // is not forgotten. Only a missing entry is created, as NOT_SENT, which lets a later
    // distribution pick the cluster up.
    if (was == ScaleAcross::NOT_FOUND) table.state(cluster, ScaleAcross::NOT_SENT);
}

void cmQueues::distribute_job(cmJob* job) {
    static constexpr const char* kTag = "void cm::distribute_job(cmJob*)";
    // Works in three phases: choose the clusters under the step data's lock, queue the order
    // without it, then take it again to start the timer. The job must not be null, since it is
    // read here before first_step could test it.
    ClusterInfo* info = job->cluster_info_.get();
    if (!info) {
        dprintfx(D_ALWAYS, "SA: Distribute: cluster info of job %s is NULL, cannot distribute.\n",
                 job->id().c_str());
        return;
    }
    cmStep* step = first_step(job);
    ScaleAcrossStepData* data = step ? step->scaleAcrossData() : nullptr;
    const OxCluster* cluster = OxConfig::this_cluster();
    if (!data || !cluster) return;

    Vector<string> names(0, 5);
    data->lock().p();
    step->scaleAcrossReasons() = string();
    if (requests_any(*info)) {
        dprintfx(kSaFlag, "SA: Distribute: request cluster list is empty or 'any'.\n");
        ContextList<OxMCluster> active;
        cluster->getActiveScaleAcrossClusters(active, nullptr);
        UiLink<OxMCluster>* cur = nullptr;
        for (OxMCluster* m = active.list().next(cur); m; m = active.list().next(cur))
            if (!(m->flags() & OxMCluster::kMain)) distribution::insert_sending_list(step, m, names);
        // The members that are down or not in contact are named too, so that the step says why.
        OxMCluster* own = cluster->getMCluster(kTag);
        if (own) {
            for (OxMCluster* m : own->members(kTag)) {
                const bool candidate = m != own && (m->flags() & OxMCluster::kLocal) && !(m->flags() & OxMCluster::kMain);
                if (candidate && !(m->flagIsSet(OxMCluster::kUp) && m->flagIsSet(OxMCluster::kContact)))
                    distribution::insert_sending_list(step, m, names);
                // Each member in the list comes with a reference, so the release stands outside
                // the test and covers the skipped ones too.
                m->rel_ref(kTag);
            }
            own->rel_ref(kTag);
        }
    } else {
        const Vector<string>& asked = info->requested_clusters_;
        for (int i = 0; i < asked.size(); ++i) {
            OxMCluster* m = cluster->getRemoteCluster(asked[i], kTag);
            // The own cluster is looked up only when the name matches no remote one, to tell a
            // request for this cluster from an unknown name. The names are compared before the
            // reference is given back.
            OxMCluster* own = m ? nullptr : cluster->getMCluster(kTag);
            const bool self = own && own->name() == asked[i];
            if (own) own->rel_ref(kTag);
            if (!m) {
                step->scaleAcrossReasons() += self ? string::format("Cluster %s: the main cluster\n", asked[i].c_str())
                                                   : string::format("Cluster %s: unknown cluster\n", asked[i].c_str());
                continue;
            }
            if (m->flags() & OxMCluster::kMain)
                step->scaleAcrossReasons() += string::format("Cluster %s: the main cluster\n", asked[i].c_str());
            else if (!(m->flags() & OxMCluster::kLocal))
                step->scaleAcrossReasons() +=
                    string::format("Cluster %s: does not allow scale-across jobs\n", asked[i].c_str());
            else
                distribution::insert_sending_list(step, m, names);
            m->rel_ref(kTag);
        }
    }
    // Copied under the lock so that the logging below can run without it.
    const string reasons = step->scaleAcrossReasons();
    data->lock().v();

    if (!reasons.empty()) dprintfx(kReasonFlag, "SA: Distribute: %s", reasons.c_str());
    dprintfx(kSaFlag, "SA: Distribute: job %s to clusters %s\n", job->id().c_str(), joined(names).c_str());
    if (names.size() == 0) return;
    cmMachine* schedd = step->scheddMachine();
    if (!schedd) {
        dprintfx(D_ALWAYS, "SA: Distribute: schedd_machine(%s)==NULL\n", job->schedd_host_.c_str());
        // Nothing was sent: the clusters may be sent the job at the next distribution.
        data->lock().p();
        for (int i = 0; i < names.size(); ++i)
            if (OxMCluster* m = cluster->getRemoteCluster(names[i], kTag)) {
                data->_arrival_states.postRetry(m);
                m->rel_ref(kTag);
            }
        data->lock().v();
        return;
    }
    // The chosen clusters are already marked SENT here, which is what retryClusters looks for if
    // the schedd refuses the order. The lock is free by now, so the order can take it from another
    // thread.
    schedd->queueSchedd(new DistributeJobOutboundTransaction(job, names));
    const int seconds = scale_across_timeout();
    data->lock().p();
    data->_arrival_states.startTimer(seconds);
    data->lock().v();
}

// ---- DistributeJob ----

DistributeJobOutboundTransaction::DistributeJobOutboundTransaction(cmJob* job, Vector<string> names)
    : OutboundTransAction(DISTRIBUTE_JOB, 1), job_(job), names_(std::move(names)) {
    // The order waits in a queue after distribute_job has returned, so it holds its own reference
    // on the job until the destructor releases it under the same tag.
    if (job_) job_->get_ref("DistributeJobOutboundTransaction");
}

DistributeJobOutboundTransaction::~DistributeJobOutboundTransaction() {
    names_.clear();
    if (job_) job_->rel_ref("DistributeJobOutboundTransaction");
}

// Writes the job id, then the cluster names as one array, closes the record and waits for an
// integer ack. A failed step leaves status_ at 0 and returns at once; a null job goes out as an
// empty id.
void DistributeJobOutboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void DistributeJobOutboundTransaction::do_command()";
    OxStream& s = *stream();
    string id = job_ ? job_->id() : string();
    if (!(status_ = s.route(id))) {
        dprintfx(D_ALWAYS, "SA: %s:can't send job id\n", kFn);
        return;
    }
    std::vector<string> list;
    for (int i = 0; i < names_.size(); ++i) list.push_back(names_[i]);
    Element* e = Element::allocate_array(list);
    Element* const& ref = e;
    status_ = s.route(ref);
    // Discarded before the status is tested, so the failure path frees the array as well.
    Element::discard(e);
    if (!status_) {
        dprintfx(D_ALWAYS, "SA: %s:can't send cluster list\n", kFn);
        return;
    }
    int ack = -1;
    if (!(status_ = s.endofrecord(TRUE) && receive_ack(ack))) {
        dprintfx(D_ALWAYS, "SA: %s:can't receive ack\n", kFn);
        return;
    }
    // Zero means the order was accepted. With any other ack the exchange itself still worked, so
    // status_ stays set and the clusters are put up for retry instead.
    if (ack == 0) return;
    dprintfx(D_ALWAYS, "SA: %s:get ack=%d\n", kFn, ack);
    retryClusters();
}

// Puts the order's clusters that still count as SENT up for retry; one whose state has moved on is
// left alone. Members are first collected with references under the configuration lock, and a lock
// taken here is released before the step data's lock is requested.
void DistributeJobOutboundTransaction::retryClusters() {
    static constexpr const char* kTag = "DistributeJobOutboundTransaction::retryClusters";
    cmStep* step = first_step(job_);
    ScaleAcrossStepData* data = step ? step->scaleAcrossData() : nullptr;
    if (!data) {
        dprintfx(D_ALWAYS, "SA: %s failed\n", job_ ? job_->id().c_str() : "");
        return;
    }
    // The queue thread holds no configuration lock: the members are read under it.
    SemaphoreConfig& config = OxConfig::config_lock();
    // Taken only if this thread does not hold it yet and released under the same condition, so a
    // caller that came in with the lock keeps it.
    const bool take = config.held_here() == 0;
    if (take) config.pr();
    const OxCluster* cluster = OxConfig::this_cluster();
    std::vector<OxMCluster*> members;
    for (int i = 0; cluster && i < names_.size(); ++i)
        if (OxMCluster* m = cluster->getRemoteCluster(names_[i], kTag)) members.push_back(m);
    if (take) config.v();
    data->lock().p();
    for (OxMCluster* m : members)
        if (data->_arrival_states.stateOf(m) == ScaleAcross::SENT) data->_arrival_states.postRetry(m);
    data->lock().v();
    for (OxMCluster* m : members) m->rel_ref(kTag);
}

// Returns 1 to try again and 0 to give up. The count is raised before the test, so a limit of 3
// allows three retries and the fourth call logs and returns 0.
int DistributeJobOutboundTransaction::reInit(int) {
    if (++retry_count_ <= retry_limit_) return 1;
    dprintfx(D_ALWAYS, "%s: Could not send distribute order for job %s to schedd on %s.\n",
             "virtual OutboundTransAction::_reinit_rc DistributeJobOutboundTransaction::reInit(int)",
             job_ ? job_->id().c_str() : "", machine_name(machine()));
    return 0;
}

// ---- arrival of a scale-across step ----

void cmQueues::processNewScaleAcrossStep(cmStep* step) {
    StepVars* vars = step->stepVars();
    if (!vars || !(vars->flags_ & StepVars::kScaleAcross)) return;
    if (scale_across_main()) {
        distribution::reconcile_step_clusters(step, step);
        return;
    }
    if (vars->flags_ & StepVars::kDistributed) {
        if (QueueHost* host = QueueHost::the()) host->stepArrived(step->id());
    }
}

// Splits by cluster role as for a new step, but works on the step already held: its flags decide,
// its states are reset and its id is reported.
void cmQueues::processDuplicateScaleAcrossStep(cmStep* existing, cmStep* received) {
    StepVars* vars = existing->stepVars();
    if (!vars || !(vars->flags_ & StepVars::kScaleAcross)) return;
    if (scale_across_main()) {
        distribution::reconcile_step_clusters(existing, received);
        return;
    }
    if (vars->flags_ & StepVars::kDistributed) {
        if (QueueHost* host = QueueHost::the()) host->stepArrived(existing->id());
    }
}

void distribution::reconcile_step_clusters(cmStep* step, cmStep* received) {
    (void)received;  // a copy carries no cluster list here: every cluster is asked again
    // Forgets which clusters had the job and distributes it afresh. Without the reset,
    // insert_sending_list would pass over each cluster that is still marked SENT.
    ScaleAcrossStepData* data = step->scaleAcrossData();
    if (!data) return;
    data->lock().p();
    for (const auto& e : data->_arrival_states.entries())
        if (e->state() != ScaleAcross::NOT_SENT) data->_arrival_states.state(e->cluster(), ScaleAcross::NOT_SENT);
    // Released before distribute_job, which takes the lock of the job's first step itself, and
    // that may be this very step.
    data->lock().v();
    if ((step->flags_ & kHeldBits) != 0) return;
    if (auto* job = dynamic_cast<cmJob*>(step->job())) cmQueues::the()->distribute_job(job);
}

// ---- job maps ----

bool distribution::change_goes_as_map(cmStep* step) {
    StepVars* vars = step ? step->stepVars() : nullptr;
    return vars && (vars->flags_ & StepVars::kDistributed) && scale_across_local();
}

bool distribution::send_job_maps(cmJob* job, bool withCredential) {
    static constexpr const char* kTag = "bool distribution::send_job_maps(cmJob*, bool)";
    // Sends the job map, and on request the credential map, to the home cluster. True means only
    // that the order was queued; delivery is left to the transaction's ack and retries.
    if (!job || !scale_across_local()) return false;
    cmStep* first = first_step(job);
    StepVars* vars = first ? first->stepVars() : nullptr;
    if (!vars || !(vars->flags_ & StepVars::kDistributed)) return false;
    // The home schedd: the inbound schedd of the cluster the job was submitted to.
    const string home = job->cluster_info_ ? job->cluster_info_->submitting_cluster_ : string();
    const OxCluster* cluster = OxConfig::this_cluster();
    OxMCluster* member = cluster && !home.empty() ? cluster->getRemoteCluster(home, kTag) : nullptr;
    if (!member) {
        dprintfx(D_ALWAYS, "SA: no job map is sent for job %s: its home cluster \"%s\" is no known member.\n",
                 job->id().c_str(), home.c_str());
        return false;
    }
    std::unique_ptr<datum> jobMap(job->prepareMap(cmJob::kJobMapRoute));
    std::unique_ptr<datum> credMap(withCredential ? job->prepareMap(cmJob::kCredentialMapRoute) : nullptr);
    // prepareMap has said why a map is missing.
    if (!jobMap || (withCredential && !credMap)) {
        member->rel_ref(kTag);
        return false;
    }
    // A credential map that was not asked for goes in as an empty datum, for which do_command
    // sends a flag of 0 and no buffer.
    auto* t = new SendJobMapOutboundTransaction(job, std::move(*jobMap), credMap ? std::move(*credMap) : datum());
    // Keeps the order alive for the calls below, even if the queue has already run and dropped it.
    t->get_ref(kTag);
    // Named before the order is queued: the queue's thread may run it at once.
    const std::vector<string>& inbound = member->usage().inbound_hosts;
    const string host = inbound.empty() ? string() : inbound.front();
    t->setScheddHost(host);
    const bool queued = queueInboundScheddOrder(member, t);
    if (queued) {
        dprintfx(kClusterTrace, "SA: SendJobMap for job %s queued to the schedd on %s of cluster %s.\n",
                 job->id().c_str(), host.c_str(), member->name().c_str());
    } else {
        dprintfx(D_ALWAYS, "SA: SendJobMap for job %s could not be queued to cluster %s.\n", job->id().c_str(),
                 member->name().c_str());
    }
    t->rel_ref(kTag);
    member->rel_ref(kTag);
    return queued;
}

int distribution::receiveJobMaps(OxStream& stream, cmJob* job) {
    // Reads two slots, each an integer that is 0 for no map or else names the kind of buffer that
    // follows. Returns 0 only when the stream fails; a map that cannot be applied is logged and
    // reading goes on with the next slot.
    static constexpr const char* kFn = "int cm::receiveJobMaps(OxStream&, cmJob*)";
    // Marked before anything is read, so the flag is set even if the stream then fails. The first
    // step carries it because that is the one send_job_maps tests.
    if (cmStep* first = first_step(job))
        if (StepVars* v = first->stepVars()) v->flags_ |= StepVars::kDistributed;
    int rc = 1;
    for (int i = 0; i < 2; ++i) {
        int spec = 0;
        if (!(rc = stream.route(spec))) {
            dprintfx(D_ALWAYS, "%s: Error encountered routing mapping buffer for job %s.\n", kFn, job->id().c_str());
            return 0;
        }
        if (spec == 0) continue;
        const char* name = specification_name(static_cast<OX_Specification>(spec));
        datum buffer;
        if (!(rc = stream.route(buffer))) {
            dprintfx(D_ALWAYS, "%s: Error encountered routing %s buffer for job %s.\n", kFn, name, job->id().c_str());
            return 0;
        }
        OxMemoryStream ms(buffer);
        ms.decode();
        dprintfx(kClusterTrace, "%s: Applying %s buffer to scale across job %s.\n", kFn, name, job->id().c_str());
        // Decoded apart and applied field by field: a record decoded over the live job would replace its
        // steps, which the queues hold.
        Element* e = nullptr;
        Job* map = Element::route_decode(ms, e) && e ? dynamic_cast<Job*>(e) : nullptr;
        if (!map || map->id() != job->id()) {
            dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", kFn, name, job->id().c_str());
        } else if (spec == kJobMapSpec) {
            if (!map->name_.empty()) job->name_ = map->name_;
            if (map->cluster_info_) job->cluster_info_.reset(map->cluster_info_.get());
        }
        if (e) Element::discard(e);
    }
    return rc;
}

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmJob* job, datum jobMap, datum credMap)
    : OutboundTransAction(SEND_JOB_MAP, 1),
      job_map_(std::move(jobMap)),
      cred_map_(std::move(credMap)),
      job_id_(job ? job->id() : string()) {
    // Keeps the maps and a copy of the job id instead of the job, so the order needs no reference
    // on the job while it waits. With no local cluster record the cluster name stays empty.
    static constexpr const char* kTag = "SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmJob*, datum*, datum*)";
    if (OxMCluster* own = local_mcluster(kTag)) {
        cluster_name_ = own->name();
        own->rel_ref(kTag);
    }
}

const char* SendJobMapOutboundTransaction::scheddName() const {
    return machine() ? machine_name(machine()) : schedd_host_.c_str();
}

// The record is the cluster name, the job id, a flag with an optional job map, a flag with an
// optional credential map. The reader depends on this order, so both sides must change together.
// status_ is written only on failure.
void SendJobMapOutboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void SendJobMapOutboundTransaction::do_command()";
    OxStream& s = *stream();
    const char* to = scheddName();
    const char* id = job_id_.c_str();
    // Each format passed in must take exactly three strings: function, host and job. The cluster
    // name failure below needs a fourth, so it logs for itself.
    auto failed = [&](const char* what) {
        dprintfx(D_ALWAYS, what, kFn, to, id);
        status_ = 0;
    };
    if (!s.route(cluster_name_)) {
        dprintfx(D_ALWAYS, "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n", kFn,
                 cluster_name_.c_str(), to, id);
        status_ = 0;
        return;
    }
    if (!s.route(job_id_)) return failed("%s: SA: Failed to route job id to Schedd on %s for job %s.\n");
    // Tells the reader whether a buffer follows: a job map of 300 bytes without credentials goes
    // out as 1, the buffer, 0.
    int flag = job_map_.dsize > 0 ? 1 : 0;
    if (!s.route(flag)) return failed("%s: SA: Failed to route job map flag to Schedd on %s for job %s.\n");
    if (flag && !s.route(job_map_))
        return failed("%s: SA: Failed to route job map buffer to Schedd on %s for job %s.\n");
    flag = cred_map_.dsize > 0 ? 1 : 0;
    if (!s.route(flag)) return failed("%s: SA: Failed to route cred map flag to Schedd on %s for job %s.\n");
    if (flag && !s.route(cred_map_))
        return failed("%s: SA: Failed to route cred map buffer to Schedd on %s for job %s.\n");
    if (!s.endofrecord(TRUE)) return failed("%s: SA: Failed to route to Schedd on %s for job %s.\n");
    int ack = 0;
    if (!receive_ack(ack)) return failed("%s: SA: Failed to receive ack from Schedd on %s for job %s.\n");
}

int SendJobMapOutboundTransaction::reInit(int) {
    static constexpr const char* kFn = "virtual OutboundTransAction::_reinit_rc SendJobMapOutboundTransaction::reInit(int)";
    if (++retry_count_ > retry_limit_) {
        dprintfx(kClusterTrace, "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, Giving up.\n",
                 kFn, scheddName(), job_id_.c_str(), retry_count_);
        return 0;
    }
    dprintfx(kClusterTrace,
             "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will retry. Retry count = %d.\n",
             kFn, scheddName(), job_id_.c_str(), retry_count_);
    return 1;
}

// ---- remote duplicates ----

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(const string& jobId)
    : OutboundTransAction(REMOVE_DUPLICATE_REMOTE_JOB, 1), job_id_(jobId) {}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    OxStream& s = *stream();
    if (!(status_ = s.route(job_id_) && s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n",
                 "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()", machine_name(machine()));
        return;
    }
    int ack = -1;
    if (!(status_ = receive_ack(ack))) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n",
                 "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()", machine_name(machine()));
        return;
    }
    // Here 1 is the ack for success, unlike the 0 of the distribute order. Any other value turns a
    // completed exchange into a failure.
    if (ack != 1) status_ = 0;
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
    if (++retry_count_ <= retry_limit_) return 1;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual OutboundTransAction::_reinit_rc RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)",
             job_id_.c_str(), machine_name(machine()));
    return 0;
}
