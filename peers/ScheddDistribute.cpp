// Oxbar_schedd in a multicluster: job copies between clusters and the shares of scale-across steps.
#include "peers/ScheddDistribute.h"
#include "peers/ScheddMove.h"

#include "config/OxConfig.h"
#include "job/ClusterInfo.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "net/AllCommands.h"
#include "net/NetMachineQueue.h"
#include "peers/PeerReports.h"
#include "peers/Schedd.h"
#include "peers/ScheddMCluster.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/LockRanks.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace {

constexpr int kTypeContext = 17;
// DistributeJob's answers: taken, or the job is not kept here.
constexpr int kDistributeTaken = 0;
constexpr int kDistributeNoJob = 2;
// JobCopy's answers.
constexpr int kCopyFiled = 0;
constexpr int kCopyRefused = -1;
// ShareState's third state: the home schedd ends a share that started (its step was vacated).
constexpr int kShareEnd = 3;

// Null when the process's peer is not a Schedd; the callers test for that before using it.
Schedd* the_schedd() { return dynamic_cast<Schedd*>(PeerProcess::thePeer); }

// An order that no queue took: purged and freed (its only reference is the one taken here).
void drop(OutboundTransAction* t) {
    t->get_ref("ScheddClusters::drop");
    t->purge();
    t->rel_ref("ScheddClusters::drop");
}

// This cluster's name and the member record of a cluster by name, read under the configuration lock.
string own_cluster_name() {
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    const OxCluster* c = OxConfig::this_cluster();
    // The name is copied while the lock is held, so nothing of the configuration is used
    // afterwards. It is empty when this cluster is not in a multicluster.
    string name = c && c->multicluster() ? c->name() : string();
    lock.v();
    return name;
}

// The cluster of a member host that sent a cluster code; empty when none.
string sender_cluster(const InboundTransAction& t) {
    static constexpr const char* kTag = "sender_cluster";
    const string host = t.machine() ? string(t.machine()->name()) : string();
    string name;
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    // The lookup hands back the member record with a reference under kTag, which is released as
    // soon as the name has been copied. An empty result also covers an order with no machine
    // behind it.
    if (const OxCluster* c = OxConfig::this_cluster(); c && c->multicluster())
        if (OxMCluster* m = c->getRemoteClusterOfHost(host, kTag)) {
            name = m->name();
            m->rel_ref(kTag);
        }
    lock.v();
    return name;
}

// Stands for the whole job where a step id is needed, to find its script or to recognise a copy;
// empty for a job without steps.
string first_step_id(Job& job) {
    JobStep::step_cursor_t cur = nullptr;
    Step* s = job.getFirstJobStep(cur);
    return s ? s->id() : string();
}

// The list comes with one reference per job. The loop runs on after a match so that the other
// references are released; the one on the returned job passes to the caller, who must release it
// under the same tag.
Job* kept_job(Schedd& schedd, const string& jobId, const char* tag) {
    Job* found = nullptr;
    for (Job* j : schedd.jobs().all(tag)) {
        if (!found && j->id() == jobId)
            found = j;
        else
            j->rel_ref(tag);
    }
    return found;
}

}  // namespace

// ---- the schedd's multicluster state ----

ScheddClusters::ScheddClusters() : lock_("schedd clusters", kRankLeaf) {}

ScheddClusters::~ScheddClusters() { stop(); }

// Under the lock the map is only emptied and stopped_ set, which makes queueToCluster drop later
// orders. The queues are stopped after the lock is released, because it is a leaf and must not be
// held across other work. A second call, as from the destructor, finds an empty map and does
// nothing more.
void ScheddClusters::stop() {
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> queues;
    lock_.p();
    stopped_ = true;
    queues.swap(queues_);
    lock_.v();
    for (auto& [name, q] : queues) q->stop();
}

// One scale-across step is enough for the whole job to get a ClusterInfo; a job without such a
// step is left untouched. The new record replaces one the job already had. Entry 0 of the host
// list and of the schedd history is this home side; fileCopy adds the receiving schedd behind it.
void ScheddClusters::giveClusterInfo(Schedd& schedd, Job& job) {
    bool scaleAcross = false;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job.getFirstJobStep(cur); s; s = job.getNextJobStep(cur))
        if (s->stepVars() && (s->stepVars()->flags_ & StepVars::kScaleAcross)) scaleAcross = true;
    if (!scaleAcross) return;
    static constexpr const char* kTag = "ScheddClusters::giveClusterInfo";
    auto* info = new ClusterInfo();
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    // Without a multicluster, or without a main cluster, the cluster names keep what ClusterInfo
    // was built with; the fields below the lock do not depend on the configuration and are filled
    // in either case.
    if (const OxCluster* c = OxConfig::this_cluster(); c && c->multicluster()) {
        info->submitting_cluster_ = c->name();
        if (OxMCluster* main = c->getMainCluster(kTag)) {
            info->scheduling_cluster_ = main->name();
            main->rel_ref(kTag);
        }
    }
    lock.v();
    info->jobid_schedd_ = schedd.hostName();
    info->submitting_user_ = job.owner();
    info->host_ = job.submit_host_;
    info->host_list_[0] = job.submit_host_;
    info->schedd_history_[0] = schedd.hostName();
    job.cluster_info_.reset(info);
}

// Takes over t whatever the result: after false it has already been purged and freed, so a caller
// must not touch it again. True means that the order is queued, not that it was delivered. The
// configuration lock is released before lock_ is taken, so the two are not nested.
bool ScheddClusters::queueToCluster(const string& cluster, OutboundTransAction* t) {
    static constexpr const char* kTag = "ScheddClusters::queueToCluster";
    string host;
    int port = 0;
    SemaphoreConfig& config = OxConfig::config_lock();
    config.pr();
    if (const OxCluster* c = OxConfig::this_cluster(); c && c->multicluster())
        if (OxMCluster* m = c->getRemoteCluster(cluster, kTag)) {
            const OxMClusterUsage& usage = m->usage();
            // The first inbound host of the member serves as the contact. A member without one
            // leaves host empty, which the test below treats like an unknown cluster.
            if (!usage.inbound_hosts.empty()) {
                host = usage.connectHost(usage.inbound_hosts.front());
                port = usage.inbound_schedd_port;
            }
            m->rel_ref(kTag);
        }
    config.v();
    if (host.empty() || port <= 0) {
        dprintfx(D_ALWAYS, "Cluster %s is no member with an inbound schedd: %s is not sent.\n", cluster.c_str(),
                 transaction_name(t->command()));
        drop(t);
        return false;
    }
    lock_.p();
    if (stopped_) {
        lock_.v();
        drop(t);
        return false;
    }
    // Each cluster has one queue, made with its first order and reused by the later ones until
    // stop takes the map away.
    std::unique_ptr<StreamMachineQueue>& q = queues_[cluster.c_str()];
    if (!q) {
        const string name = string::format("inbound schedd queue of cluster %s", cluster.c_str());
        q = std::make_unique<StreamMachineQueue>(name.c_str(), nullptr, host.c_str(), port);
    }
    StreamMachineQueue* queue = q.get();
    lock_.v();
    // A queue that refuses the order purges and frees it itself.
    return queue->enqueue(t) == 0;
}

// Returns how many copies were queued, not how many arrived. With two unfinished home jobs and a
// list of this cluster and two others, the result is at most 4, since this cluster is passed over.
// A copy that cannot be queued is just not counted; no DistributeFailCmd is queued from here.
int ScheddClusters::resendCopies(Schedd& schedd, const std::vector<string>& clusters) {
    static constexpr const char* kTag = "ScheddClusters::resendCopies";
    const string own = own_cluster_name();
    int sent = 0;
    for (Job* job : schedd.jobs().all(kTag)) {
        // A job qualifies if it has cluster information, was not itself received from another
        // cluster, and still has a step that has not ended. Without the isDistribute test a copy
        // held here would be sent on as if this were its home.
        const bool home = job->cluster_info_ && !job->isDistribute() && !ScheddJobs::jobDone(job);
        if (home) {
            string jcf;
            schedd.jobs().scriptOfStep(first_step_id(*job), jcf);
            for (const string& c : clusters) {
                if (c == own) continue;
                if (queueToCluster(c, new ScheddJobCopyOut(job, c, jcf))) ++sent;
            }
        }
        // Each queued ScheddJobCopyOut holds its own reference on the job, so the one from the
        // list can go now.
        job->rel_ref(kTag);
    }
    return sent;
}

// ---- DistributeJob ----

void ScheddDistributeJob::do_command() {
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "DistributeJob")) {
        status_ = 0;
        return;
    }
    OxStream& s = *stream();
    s.decode();
    string jobId;
    Element* list = nullptr;
    status_ = s.route(jobId) && s.route(list) && s.skiprecord();
    auto* names = dynamic_cast<ArrayElement*>(list);
    std::vector<string> clusters;
    // Element::discard below frees the list, so the names are taken out first. An array of another
    // item type leaves clusters empty: the order is still answered, but no copy is sent.
    if (status_ && names && names->item_type() == OX_STRING) clusters = names->texts();
    if (list) Element::discard(list);
    if (!status_ || !names) {
        dprintfx(D_ALWAYS, "DistributeJob from %s: cannot read the order.\n", machine() ? machine()->name().c_str() : "");
        status_ = 0;
        return;
    }
    static constexpr const char* kTag = "ScheddDistributeJob";
    Job* job = kept_job(*schedd, jobId, kTag);
    const string own = own_cluster_name();
    string jcf;
    if (job) schedd->jobs().scriptOfStep(first_step_id(*job), jcf);
    string all;
    for (const string& c : clusters) all += " " + c;
    dprintfx(D_ALWAYS, "Got DistributeJob order for job %s to clusters%s.\n", jobId.c_str(), all.c_str());
    // The answer says only whether the job is kept here. The copies are queued after it and travel
    // on the queues of their clusters, so a later failure reaches the central manager as a
    // separate DistributeFailCmd.
    status_ = send_ack(job ? kDistributeTaken : kDistributeNoJob);
    if (!job) return;
    for (const string& c : clusters) {
        if (c == own) continue;
        auto* t = new ScheddJobCopyOut(job, c, jcf);
        // When this returns false, t is gone; the failure is therefore built from job and c.
        // Reason 1 means that the copy could not be delivered, the same value reInit reports when
        // its tries are used up.
        if (!schedd->clusters().queueToCluster(c, t)) {
            // Nowhere to send it: the central manager may try again later.
            schedd->queueNegotiator(new ScheddDistributeFail(first_step_id(*job), 1, c));
        }
    }
    job->rel_ref(kTag);
}

ScheddJobCopyOut::ScheddJobCopyOut(Job* job, string cluster, string jcf)
    : OutboundTransAction(kJobCopyCode, 1), job_(job), cluster_(std::move(cluster)), jcf_(std::move(jcf)) {
    // The transaction waits in a queue after the order handler has released the job, so it needs a
    // reference of its own until the destructor.
    job_->get_ref("ScheddJobCopyOut");
}

ScheddJobCopyOut::~ScheddJobCopyOut() { job_->rel_ref("ScheddJobCopyOut"); }

void ScheddJobCopyOut::do_command() {
    OxStream& s = *stream();
    string own = own_cluster_name();
    s.setRouteFlag(s.routeFlag() & ~Job::kRouteFormMask);
    Element* e = job_;
    Element* const& ref = e;
    int kind = kJobCopyDistribute;
    // The order on the wire is sender cluster, job, command file text, kind;
    // ScheddJobCopyIn::do_command reads the same sequence, so a change here needs the same change
    // there.
    status_ = s.route(own) && s.route(ref) && s.route(jcf_) && s.route(kind) && s.endofrecord(TRUE);
    int answer = kCopyRefused;
    if (status_) status_ = receive_ack(answer);
    // A copy that was not delivered is not reported yet: reInit decides whether there is another
    // try. A refusal, further down, was delivered and is final, so it is reported at once with
    // reason 0.
    if (!status_) {
        dprintfx(D_ALWAYS, "JobCopy of job %s to cluster %s not delivered.\n", job_->id().c_str(), cluster_.c_str());
        return;
    }
    if (answer == kCopyFiled) {
        dprintfx(D_ALWAYS, "JobCopy: job %s filed by the inbound schedd of cluster %s.\n", job_->id().c_str(),
                 cluster_.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "JobCopy: cluster %s refused job %s (%d).\n", cluster_.c_str(), job_->id().c_str(), answer);
    failed(0);
}

// Gives 1 while failures is below kTries, for another try. At kTries it reports reason 1 to the
// central manager and gives 0.
int ScheddJobCopyOut::reInit(int failures) {
    if (failures < kTries) return 1;
    failed(1);
    return 0;
}

// told_ limits each copy to one DistributeFailCmd, whichever of the refusal and the last failed
// try gets here first.
void ScheddJobCopyOut::failed(int reason) {
    if (told_) return;
    told_ = true;
    if (Schedd* schedd = the_schedd())
        schedd->queueNegotiator(new ScheddDistributeFail(first_step_id(*job_), reason, cluster_));
}

// ---- JobCopy at the inbound schedd ----

void ScheddJobCopyIn::set_thread_control() { Thread::loseControl(); }

// The sending host is checked before anything is read from the record. Then the element must prove
// to be a job, and the cluster named in the record must be the one the host belongs to. Only after
// these tests does the copy go to file_moved_copy or fileCopy, according to its kind.
void ScheddJobCopyIn::do_command() {
    Schedd* schedd = the_schedd();
    OxStream& s = *stream();
    if (!schedd || !from_member_cluster(*this, "JobCopy")) {
        status_ = 0;
        return;
    }
    s.decode();
    string cluster, jcf;
    Element* e = nullptr;
    status_ = s.route(cluster) && Element::route_decode(s, e) && e;
    // Type, subtype and the cast must all agree. Any other element is discarded, while a real job
    // is held by a reference that every later return releases.
    Job* job = status_ && e->type() == kTypeContext && static_cast<int>(e->sub_type()) == kTypeJob
                   ? dynamic_cast<Job*>(e)
                   : nullptr;
    if (job) job->get_ref("JobCopy");
    else if (e) Element::discard(e);
    int kind = 0;
    if (job) status_ = s.route(jcf) && s.route(kind) && s.skiprecord();
    // status_ can still be true when the element was no job, because the rest of the record is
    // then not read; hence both tests.
    if (!status_ || !job) {
        dprintfx(D_ALWAYS, "JobCopy from %s: cannot read the job.\n", machine()->name().c_str());
        if (job) job->rel_ref("JobCopy");
        status_ = 0;
        return;
    }
    // Only the cluster the sender's host belongs to may name itself the sender.
    const string from = sender_cluster(*this);
    if (kind == kJobCopyMove) {
        // A moved job: filed under this schedd's own number; answered with the code and the new id.
        string text;
        int code = from == cluster ? file_moved_copy(*schedd, *job, cluster, jcf, &text) : ScheddJobs::kBadJob;
        if (from != cluster)
            text = string::format("%s of cluster %s may not send for cluster %s", machine()->name().c_str(),
                                  from.c_str(), cluster.c_str());
        job->rel_ref("JobCopy");
        s.encode();
        // A move is answered with a code and a text, not with the single integer of the other
        // kinds. The text is the new id or the reason for the refusal.
        status_ = s.route(code) && s.route(text) && s.endofrecord(TRUE);
        if (code == ScheddJobs::kAccepted) schedd->jobs().afterAnswer();
        return;
    }
    int answer = kCopyFiled;
    bool again = false;
    string why;
    // The tests run from the kind to the content, and the first that fails gives the reason. The
    // one for steps must precede fileCopy, which recognises a known job by its first step's id and
    // would have none to look for.
    if (kind != kJobCopyDistribute) {
        why = string::format("a job copy of kind %d is not taken here", kind);
        answer = kCopyRefused;
    } else if (from != cluster) {
        why = string::format("%s of cluster %s may not send for cluster %s", machine()->name().c_str(), from.c_str(),
                             cluster.c_str());
        answer = kCopyRefused;
    } else if (job->stepList().size() == 0 || !job->credential() || job->owner().empty()) {
        why = "the copy has no steps or no owner";
        answer = kCopyRefused;
    } else {
        answer = schedd->fileCopy(*job, cluster, jcf, &why, &again);
    }
    if (answer == kCopyFiled)
        dprintfx(D_ALWAYS, "JobCopy: job %s of cluster %s %s.\n", job->id().c_str(), cluster.c_str(),
                 again ? "kept already" : "filed");
    else
        dprintfx(D_ALWAYS, "JobCopy: job %s of cluster %s refused: %s.\n", job->id().c_str(), cluster.c_str(),
                 why.c_str());
    job->rel_ref("JobCopy");
    status_ = send_ack(answer);
    if (answer == kCopyFiled) schedd->jobs().afterAnswer();
    // A repeated copy is answered as filed, so the sender sees no failure; the reset is asked for
    // only after that answer.
    if (again) schedd->clusters().copyCameAgain(*schedd);
}

// May be called again with the same copy: a job whose first step is already kept counts as filed,
// and neither it nor the new copy is changed. Otherwise every step is checked and reset before the
// job is stored. A refusal can leave some steps of job already changed, so the caller must not use
// a refused copy further.
int Schedd::fileCopy(Job& job, const string& cluster, const string& jcf, string* why, bool* again) {
    static constexpr const char* kTag = "Schedd::fileCopy";
    const string first = first_step_id(job);
    if (Job* known = jobs_.jobOfStep(first, kTag)) {
        known->rel_ref(kTag);
        *again = true;
        return kCopyFiled;
    }
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job.getFirstJobStep(cur); s; s = job.getNextJobStep(cur)) {
        StepVars* v = s->stepVars();
        if (!v || !(v->flags_ & StepVars::kScaleAcross)) {
            *why = "a step of the copy is no scale-across step";
            return kCopyRefused;
        }
        v->flags_ |= StepVars::kDistributed;
        // The copy starts afresh here: only the central managers' orders move it on.
        if (s->state() != Step::IDLE) s->state(Step::IDLE);
        s->dispatch_time_ = 0;
    }
    if (checkClassAndGroup(job, why) != ScheddJobs::kAccepted) return kCopyRefused;
    // A copy may arrive without cluster information; the lines below write into it, so an empty
    // one is made first.
    if (!job.cluster_info_) job.cluster_info_.reset(new ClusterInfo());
    job.cluster_info_->sending_cluster_ = cluster;
    job.cluster_info_->remote_job_ = 1;
    // The next free index is the current size. A history holding only entry 0, the home schedd,
    // gets this host as entry 1.
    job.cluster_info_->schedd_history_[job.cluster_info_->schedd_history_.size()] = hostName();
    const int code = jobs_.fileCopy(&job, hostName(), jcf, why);
    // The spool's refusal codes are narrowed to the two answers JobCopy knows: 0 filed, -1
    // refused. The detail stays in *why.
    return code == ScheddJobs::kAccepted ? kCopyFiled : kCopyRefused;
}

// ---- DistributeFailCmd ----

ScheddDistributeFail::ScheddDistributeFail(string stepId, int reason, string cluster)
    : OutboundTransAction(DISTRIBUTE_FAIL, 1), step_id_(std::move(stepId)), reason_(reason), cluster_(std::move(cluster)) {}

void ScheddDistributeFail::do_command() {
    OxStream& s = *stream();
    // The reason is 0 when the cluster refused the copy and 1 when it could not be delivered. The
    // value of the answer is not looked at; the log line tells only whether one came.
    status_ = s.route(step_id_) && s.route(reason_) && s.route(cluster_) && s.endofrecord(TRUE);
    int ack = 0;
    if (status_) status_ = receive_ack(ack);
    dprintfx(D_ALWAYS, "DistributeFailCmd for step %s, cluster %s (reason %d) %s.\n", step_id_.c_str(),
             cluster_.c_str(), reason_, status_ ? "delivered" : "not delivered");
}

// ---- the shares of a scale-across step ----

ScheddShareStateOut::ScheddShareStateOut(string cluster, string stepId, ShareState state)
    : ScheddShareStateOut(std::move(cluster), std::move(stepId), static_cast<int>(state)) {}

// Takes the state as a plain number so that checkTimeouts can also send kShareEnd, which goes from
// the home schedd to a share; the other constructor carries the reports that go the opposite way.
ScheddShareStateOut::ScheddShareStateOut(string cluster, string stepId, int state)
    : OutboundTransAction(kShareStateCode, 1), cluster_(std::move(cluster)), step_id_(std::move(stepId)), state_(state) {}

void ScheddShareStateOut::do_command() {
    OxStream& s = *stream();
    string own = own_cluster_name();
    // The cluster sent is this one, not the destination, because the receiver compares it with the
    // cluster the sending host belongs to.
    status_ = s.route(own) && s.route(step_id_) && s.route(state_) && s.endofrecord(TRUE);
    int ack = 0;
    if (status_) status_ = receive_ack(ack);
    if (!status_) dprintfx(D_ALWAYS, "ShareState of step %s to cluster %s not delivered.\n", step_id_.c_str(), cluster_.c_str());
}

// Does something only for a copy received from another cluster; a step unknown here or submitted
// here returns silently. The home cluster's name is copied before the job is released, since the
// report is queued after that.
void report_share(Schedd& schedd, const string& stepId, ShareState state) {
    static constexpr const char* kTag = "report_share";
    Job* job = schedd.jobs().jobOfStep(stepId, kTag);
    if (!job) return;
    string home;
    if (job->isDistribute() && job->cluster_info_) home = job->cluster_info_->submitting_cluster_;
    job->rel_ref(kTag);
    if (home.empty()) return;
    dprintfx(D_ALWAYS, "Step %s: its share here %s; cluster %s is told.\n", stepId.c_str(),
             state == ShareState::kStarted ? "started" : "ended", home.c_str());
    schedd.clusters().queueToCluster(home, new ScheddShareStateOut(home, stepId, state));
}

// Share reports are handled without the process-wide control lock, so the waiting table they
// change relies on lock_ alone.
void ScheddShareStateIn::set_thread_control() { Thread::loseControl(); }

void ScheddShareStateIn::do_command() {
    Schedd* schedd = the_schedd();
    OxStream& s = *stream();
    if (!schedd || !from_member_cluster(*this, "ShareState")) {
        status_ = 0;
        return;
    }
    s.decode();
    string cluster, stepId;
    int state = 0;
    if (!(status_ = s.route(cluster) && s.route(stepId) && s.route(state) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "ShareState from %s: cannot read the report.\n", machine()->name().c_str());
        return;
    }
    // A report for a foreign cluster is answered with 0 instead of being dropped without an
    // answer, as it is when the sender belongs to no member cluster.
    if (sender_cluster(*this) != cluster) {
        dprintfx(D_ALWAYS, "ShareState from %s refused: the host is no member of cluster %s.\n",
                 machine()->name().c_str(), cluster.c_str());
        status_ = send_ack(0);
        return;
    }
    bool kept = false;
    if (state == kShareEnd) {
        // The home schedd gave the step up: the share here ends.
        Job* job = schedd->jobs().jobOfStep(stepId, "ShareState");
        if (job) {
            // Only a copy received from another cluster is ended this way. A step that was
            // submitted here stays as it is, and the answer is 0.
            kept = job->isDistribute() != 0;
            job->rel_ref("ShareState");
        }
        if (kept) schedd->run().terminate(stepId, 1, "the home schedd");
    } else if (state == static_cast<int>(ShareState::kStarted) || state == static_cast<int>(ShareState::kEnded)) {
        // The home side's case: shareReport counts the share and may move the step on before the
        // answer is sent. A state number that matches no branch leaves kept false and is answered
        // with 0.
        kept = schedd->clusters().shareReport(*schedd, stepId, cluster, static_cast<ShareState>(state));
    }
    dprintfx(D_ALWAYS, "ShareState from cluster %s: step %s state %d%s.\n", cluster.c_str(), stepId.c_str(), state,
             kept ? "" : " (not a step of this schedd)");
    status_ = send_ack(kept ? 1 : 0);
}

void ScheddClusters::startWaiting(Schedd& schedd, const string& stepId, const std::vector<string>& clusters,
                                  int timeoutSeconds) {
    lock_.p();
    // A share's report may come before the start order: what it said is kept.
    Waiting& w = waiting_[stepId.c_str()];
    // From now on the cluster list and the deadline count. An entry created by an early report had
    // known false, so evaluate and checkTimeouts passed over it.
    w.known = true;
    w.clusters.clear();
    for (const string& c : clusters) w.clusters.insert(c.c_str());
    // The widening comes before the multiplication so that a long time-out cannot overflow an int.
    // With 300 seconds the deadline is 300000 ms from now.
    w.deadline = Clock::get().now_ms() + int64_t{timeoutSeconds} * 1000;
    w.running = false;
    lock_.v();
    // Needed for early reports: if every cluster had already reported, no further one might come
    // to trigger the evaluation.
    evaluate(schedd, stepId);
}

// Counts a report only for a step whose home is here. Until startWaiting has named the clusters, a
// report is kept whoever sent it; afterwards a cluster outside the list is refused. Both sets take
// a repeated report without effect.
bool ScheddClusters::shareReport(Schedd& schedd, const string& stepId, const string& cluster, ShareState state) {
    static constexpr const char* kTag = "ScheddClusters::shareReport";
    Job* job = schedd.jobs().jobOfStep(stepId, kTag);
    const bool ours = job && !job->isDistribute();
    if (job) job->rel_ref(kTag);
    if (!ours) return false;
    lock_.p();
    Waiting& w = waiting_[stepId.c_str()];
    if (w.known && !w.clusters.count(cluster.c_str())) {
        lock_.v();
        return false;
    }
    // An ended share must have started, so it counts in both sets. A share whose first report was
    // lost therefore cannot hold back the start of the step.
    w.started.insert(cluster.c_str());
    if (state == ShareState::kEnded) w.ended.insert(cluster.c_str());
    lock_.v();
    evaluate(schedd, stepId);
    return true;
}

// Decides under the lock and reports after releasing it, since shareProgress takes the locks of
// the job and the step. With clusters A and B: A started gives nothing; B ended completes the
// started set, so JOB_STARTED is told; A ended then completes the other set, JOB_COMPLETED follows
// and the entry goes.
void ScheddClusters::evaluate(Schedd& schedd, const string& stepId) {
    lock_.p();
    auto it = waiting_.find(stepId.c_str());
    if (it == waiting_.end() || !it->second.known) {
        lock_.v();
        return;
    }
    Waiting& w = it->second;
    // Looks only for the clusters that were ordered, so a name left by an early report from
    // elsewhere does no harm. An empty list is covered at once.
    auto covers = [&](const std::set<std::string>& got) {
        for (const std::string& c : w.clusters)
            if (!got.count(c)) return false;
        return true;
    };
    const bool allStarted = !w.running && covers(w.started);
    // Makes JOB_STARTED go out once per start order and also takes the step out of the time-out
    // test.
    if (allStarted) w.running = true;
    const bool allEnded = covers(w.ended);
    if (allEnded) waiting_.erase(it);
    lock_.v();
    // When both became true in one call, the start is still told before the completion.
    if (allStarted) schedd.shareProgress(stepId, JOB_STARTED);
    if (allEnded) schedd.shareProgress(stepId, JOB_COMPLETED);
}

// Gives up the steps that are past their deadline without every share having started. Late steps
// are taken out of the table under the lock and handled after it, because queueToCluster takes the
// same lock. A step that reached running is never timed out here, however long its shares take to
// end.
void ScheddClusters::checkTimeouts(Schedd& schedd) {
    const int64_t now = Clock::get().now_ms();
    std::vector<std::pair<string, std::vector<string>>> late;
    lock_.p();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.known && !it->second.running && now >= it->second.deadline) {
            std::vector<string> started;
            for (const std::string& c : it->second.started) started.push_back(c.c_str());
            late.emplace_back(string(it->first.c_str()), std::move(started));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    lock_.v();
    for (auto& [stepId, started] : late) {
        dprintfx(D_ALWAYS, "Step %s: not every share runs within the scale-across time-out; the step is vacated.\n",
                 stepId.c_str());
        // The end order goes to the clusters that reported a start, as collected before the entry
        // was erased.
        for (const string& c : started) queueToCluster(c, new ScheddShareStateOut(c, stepId, kShareEnd));
        schedd.shareProgress(stepId, JOB_VACATED);
    }
}

// Several copies may come again in a short time, but one reset makes the central manager take
// every job, so reset_pending_ lets only one wait in the queue.
void ScheddClusters::copyCameAgain(Schedd& schedd) {
    lock_.p();
    const bool queue = !reset_pending_ && !stopped_;
    if (queue) reset_pending_ = true;
    lock_.v();
    if (!queue) return;
    dprintfx(D_ALWAYS, "JobCopy: a copy kept here came again; the central manager is asked to take every job again.\n");
    auto* reset = new PeerReport(SCHEDD_RESET);
    // Sent or not, a later copy may ask again.
    reset->setOnDequeued([this] {
        lock_.p();
        reset_pending_ = false;
        lock_.v();
    });
    // Called without lock_, which the dequeue callback takes. The callback is set before the
    // report is queued, so the flag is cleared however soon the report leaves the queue.
    schedd.queueCollector(reset);
}

void ScheddClusters::storeMaps(const string& jobId, const string& cluster, datum jobMap, datum credMap,
                               const std::set<std::string>& kept) {
    lock_.p();
    // Entries of jobs outside kept go first, whatever their cluster. With maps for jobs 1 and 2
    // and kept holding 2 and 3, storing for 3 drops those of 1. New maps for the same job and
    // cluster replace the old pair.
    for (auto it = maps_.begin(); it != maps_.end();)
        it = kept.count(it->first.first) ? std::next(it) : maps_.erase(it);
    maps_[{jobId.c_str(), cluster.c_str()}] = {std::move(jobMap), std::move(credMap)};
    lock_.v();
}

// Copies both maps while the lock is held, because storeMaps may erase or replace the entry at any
// time after. When there is none, the outputs keep what they had.
bool ScheddClusters::maps(const string& jobId, const string& cluster, datum* jobMap, datum* credMap) {
    lock_.p();
    auto it = maps_.find({jobId.c_str(), cluster.c_str()});
    const bool has = it != maps_.end();
    if (has) {
        *jobMap = it->second.first;
        *credMap = it->second.second;
    }
    lock_.v();
    return has;
}

bool ScheddClusters::hasMaps(const string& jobId, const string& cluster) {
    lock_.p();
    const bool has = maps_.count({jobId.c_str(), cluster.c_str()}) > 0;
    lock_.v();
    return has;
}

// ---- the central manager's multicluster orders ----

void ScheddClusterDown::do_command() {
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "ClusterDown")) {
        status_ = 0;
        return;
    }
    OxStream& s = *stream();
    s.decode();
    string cluster;
    Vector<string> steps(0, 5);
    if (!(status_ = s.route(cluster) && steps.route(s) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "ClusterDown: cannot read the order.\n");
        return;
    }
    dprintfx(D_ALWAYS, "Got ClusterDown order for cluster %s (%d steps).\n", cluster.c_str(), steps.size());
    status_ = send_ack(1);
}

void ScheddSendJobMap::do_command() {
    Schedd* schedd = the_schedd();
    // From another member's central manager (this is the job's home schedd), or from this cluster's own.
    const string sender = member_cluster_of(*this);
    if (!schedd || (sender.empty() && !schedd->fromCentralManager(*this, "SendJobMap"))) {
        status_ = 0;
        return;
    }
    OxStream& s = *stream();
    s.decode();
    string cluster, jobId;
    int flag = 0;
    datum jobMap, credMap;
    // A flag precedes each map, and the map follows only when the flag is 1; otherwise that datum
    // stays as constructed. The same variable is read again for the second map.
    status_ = s.route(cluster) && s.route(jobId) && s.route(flag);
    if (status_ && flag == 1) status_ = s.route(jobMap);
    if (status_) status_ = s.route(flag);
    if (status_ && flag == 1) status_ = s.route(credMap);
    if (status_) status_ = s.skiprecord();
    if (!status_) {
        dprintfx(D_ALWAYS, "SendJobMap: cannot read the order.\n");
        return;
    }
    // A member speaks for its own copy only.
    if (!sender.empty() && sender != cluster) {
        dprintfx(D_ALWAYS, "SendJobMap for job %s of cluster %s refused: the sender is a daemon of cluster %s.\n",
                 jobId.c_str(), cluster.c_str(), sender.c_str());
        status_ = send_ack(0);
        return;
    }
    // Only maps of a job kept here; those of jobs gone are dropped with the next one.
    std::set<std::string> kept;
    // One pass serves two ends: the test that the job is kept here, and the set by which storeMaps
    // drops old maps. A refused order returns before storeMaps and so drops nothing.
    for (Job* job : schedd->jobs().all("SendJobMap")) {
        kept.insert(job->id().c_str());
        job->rel_ref("SendJobMap");
    }
    if (!kept.count(jobId.c_str())) {
        dprintfx(D_ALWAYS, "SendJobMap for job %s of cluster %s refused: this schedd keeps no such job.\n",
                 jobId.c_str(), cluster.c_str());
        status_ = send_ack(0);
        return;
    }
    // The sizes are logged before the maps are moved into the store, which takes their content.
    dprintfx(D_ALWAYS, "Got SendJobMap for job %s of cluster %s (%d and %d bytes).\n", jobId.c_str(), cluster.c_str(),
             jobMap.dsize, credMap.dsize);
    schedd->clusters().storeMaps(jobId, cluster, std::move(jobMap), std::move(credMap), kept);
    status_ = send_ack(1);
}

void ScheddRemoveDuplicateRemoteJob::do_command() {
    Schedd* schedd = the_schedd();
    if (!schedd || !schedd->fromCentralManager(*this, "RemoveDuplicateRemoteJob")) {
        status_ = 0;
        return;
    }
    OxStream& s = *stream();
    s.decode();
    string jobId;
    if (!(status_ = s.route(jobId) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "RemoveDuplicateRemoteJob: cannot read the order.\n");
        return;
    }
    dprintfx(D_ALWAYS, "Got RemoveDuplicateRemoteJob for job %s.\n", jobId.c_str());
    status_ = send_ack(1);
}

// ---- the home schedd's side of a scale-across step ----

int Schedd::startShares(const string& stepId, Step& decoded, const std::vector<string>& clusters) {
    // Set only inside the change, so it stays false both for a step that was not found and for one
    // that has already ended; either way the order is refused and nothing waits for shares.
    bool taken = false;
    // The dispatch time comes from the step in the order. It is stored in the step kept here and
    // goes with each report on it, so shareProgress reads it back from there.
    const int64_t dispatched = decoded.dispatch_time_;
    jobs_.changeStep(stepId, [&](Job&, Step& s) {
        s.stepLock().p();
        if (!ScheddJobs::ended_state(s.state())) {
            s.dispatch_time_ = dispatched;
            s.completion_code_ = 0;
            s.completion_date_ = 0;
            if (s.state() != Step::STARTING) s.state(Step::STARTING);
            taken = true;
        }
        s.stepLock().v();
    });
    if (!taken) {
        dprintfx(D_ALWAYS, "JobStart for step %s refused: the step is not kept here or has ended.\n", stepId.c_str());
        return 0;
    }
    // Stays at 300 seconds when the configuration has no record of this cluster.
    int timeout = 300;
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    if (const OxCluster* c = OxConfig::this_cluster()) timeout = c->settings().scale_across_scheduling_timeout;
    lock.v();
    string all;
    for (const string& c : clusters) all += " " + c;
    dprintfx(D_ALWAYS, "Step %s: its tasks run on clusters%s; the shares have %d seconds to start.\n", stepId.c_str(),
             all.c_str(), timeout);
    // The Starting report must be queued before startWaiting. If the shares have already reported,
    // startWaiting tells JOB_STARTED at once, and the central manager would otherwise hear of the
    // start before the starting.
    run_.queueStepReport(STARTING_JOB, stepId, dispatched);
    clusters_.startWaiting(*this, stepId, clusters, timeout);
    return 1;
}

// Moves the step kept here and then reports code to the central manager. An ended step is not
// changed again: a completion or a vacate that comes late leaves its state, code and date alone,
// and a start counts only from Starting or Pending.
void Schedd::shareProgress(const string& stepId, int code) {
    int64_t dispatched = 0;
    jobs_.changeStep(stepId, [&](Job&, Step& s) {
        s.stepLock().p();
        // Read before the changes below, so the report carries the dispatch time of the start it
        // speaks of even when the step goes back to idle.
        dispatched = s.dispatch_time_;
        if (code == JOB_STARTED && (s.state() == Step::STARTING || s.state() == Step::PENDING)) s.state(Step::RUNNING);
        if (code == JOB_COMPLETED && !ScheddJobs::ended_state(s.state())) {
            s.completion_code_ = 0;
            s.completion_date_ = Clock::get().now();
            s.state(Step::COMPLETED);
        }
        if (code == JOB_VACATED && !ScheddJobs::ended_state(s.state())) s.restoreStepToIdle(0);
        s.stepLock().v();
    });
    dprintfx(D_ALWAYS, "Step %s: %s, told to the central manager.\n", stepId.c_str(),
             code == JOB_STARTED     ? "every share runs"
             : code == JOB_COMPLETED ? "every share has ended"
                                     : "its shares did not all start");
    // Queued after the step lock is released, and whatever state the step was in.
    run_.queueStepReport(code, stepId, dispatched, 0);
}
