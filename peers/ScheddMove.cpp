// Oxbar_schedd: moving a job to another cluster (MoveJob from the central manager, JobCopy to and from the
// other clusters' inbound schedds).
#include "peers/ScheddMove.h"

#include <vector>

#include "client/JcfJob.h"
#include "config/OxConfig.h"
#include "job/Credential.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "net/AllCommands.h"
#include "net/UserParms.h"
#include "peers/ScheddDistribute.h"
#include "peers/ScheddMCluster.h"
#include "stream/OxStream.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace {

constexpr char kTag[] = "ScheddMove";

Schedd* the_schedd() { return dynamic_cast<Schedd*>(PeerProcess::thePeer); }

// The job of that id that this schedd keeps, with a reference under kTag; null when none.
Job* kept_job(Schedd& schedd, const string& jobId) {
    Job* found = nullptr;
    for (Job* j : schedd.jobs().all(kTag)) {
        if (!found && j->id() == jobId)
            found = j;
        else
            j->rel_ref(kTag);
    }
    return found;
}

// The ids of the job's steps.
std::vector<string> step_ids(Job& job) {
    std::vector<string> ids;
    job.jobLock().pr();
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job.getFirstJobStep(cur); s; s = job.getNextJobStep(cur)) ids.push_back(s->id());
    job.jobLock().v();
    return ids;
}

// Hold 40 to the central manager, type 3 with command type 2: the steps of the job lose their move hold.
// Answer 0 expected; tried three times.
class MoveUndoOrder : public OutboundTransAction {
  public:
    static constexpr int kTries = 3;

    explicit MoveUndoOrder(const string& jobId) : OutboundTransAction(HOLD, 1), job_id_(jobId) {}
    void do_command() override {
        OxHoldParms parms;
        parms.command_type_ = 2;
        parms.hold_type_ = 3;
        parms.jobs_.insert(job_id_);
        Element* e = &parms;
        int answer = -1;
        status_ = stream_->route(e) && stream_->endofrecord(TRUE) && receive_ack(answer);
        if (!status_)
            dprintfx(D_ALWAYS, "MoveJob: no answer from the central manager to the release of job %s.\n",
                     job_id_.c_str());
        else if (answer != 0)
            dprintfx(D_ALWAYS, "MoveJob: the central manager did not release job %s (answer %d).\n",
                     job_id_.c_str(), answer);
    }
    int reInit(int failures) override { return failures < kTries ? 1 : 0; }

  private:
    string job_id_;
};

// JobCopy 247 of a job being moved, to one inbound schedd of the target cluster. Tried once: a move that
// cannot be delivered is undone at once, and the administrator may move the job again.
class JobCopyOrder : public OutboundTransAction {
  public:
    JobCopyOrder(Job* job, const string& jcf, const string& cluster)
        : OutboundTransAction(kJobCopyCode, 1), job_(job), jcf_(jcf), cluster_(cluster), id_(job->id()) {
        job_->get_ref(kTag);
    }
    ~JobCopyOrder() override { job_->rel_ref(kTag); }

    void do_command() override {
        Schedd* schedd = the_schedd();
        string own;
        {
            SemaphoreConfig& lock = OxConfig::config_lock();
            lock.pr();
            if (const OxCluster* c = OxConfig::this_cluster()) own = c->name();
            lock.v();
        }
        OxStream& s = *stream_;
        // The JobCopy record: the cluster, the job (its plain form), the command file's text, the kind.
        s.setRouteFlag(s.routeFlag() & ~Job::kRouteFormMask);
        job_->jobLock().pr();
        Element* e = job_;
        Element* const& ref = e;
        status_ = s.route(own) && s.route(ref);
        job_->jobLock().v();
        int kind = kJobCopyMove;
        if (status_) status_ = s.route(jcf_) && s.route(kind);
        if (status_) status_ = s.endofrecord(TRUE);
        int code = -1;
        string text;
        if (status_) {
            s.decode();
            status_ = s.route(code) && s.route(text);
            if (status_) s.skiprecord();
        }
        if (!status_) {
            dprintfx(D_ALWAYS, "MoveJob: job %s could not be sent to cluster %s.\n", id_.c_str(), cluster_.c_str());
            return;
        }
        done_ = true;
        if (!schedd) return;
        if (code != 0) {
            dprintfx(D_ALWAYS, "MoveJob: cluster %s refused job %s (%d): %s\n", cluster_.c_str(), id_.c_str(), code,
                     text.c_str());
            ScheddMoves::undo(*schedd, id_);
            return;
        }
        dprintfx(D_ALWAYS, "MoveJob: job %s moved to cluster %s as %s.\n", id_.c_str(), cluster_.c_str(),
                 text.c_str());
        // The job leaves this cluster: each step is removed here and JobRemoved goes to the central manager.
        for (const string& step : step_ids(*job_)) schedd->run().terminate(step, 0, "oxmovejob");
    }
    int reInit(int) override {
        if (!done_) {
            dprintfx(D_ALWAYS, "MoveJob: the inbound schedd of cluster %s cannot be reached; job %s stays.\n",
                     cluster_.c_str(), id_.c_str());
            if (Schedd* schedd = the_schedd()) ScheddMoves::undo(*schedd, id_);
            done_ = true;
        }
        return 0;
    }

  private:
    Job* job_;
    string jcf_;
    string cluster_;
    string id_;
    bool done_ = false;
};

}  // namespace

// ---- MoveJob from the central manager ----

void ScheddMoveJob::set_thread_control() { Thread::loseControl(); }

void ScheddMoveJob::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    OxMoveJobParms parms(0);
    Element* target = &parms;
    if (!(status_ = Element::route_decode(s, target) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "MoveJob from %s: cannot read the order.\n", from());
        return;
    }
    dprintfx(D_ALWAYS, "Got MoveJob order from %s: job %s to cluster %s.\n", from(), parms.job_id_.c_str(),
             parms.cluster_name_.c_str());
    status_ = send_ack(1);
    if (!status_) dprintfx(D_ALWAYS, "MoveJob: cannot answer %s.\n", from());
    // Answered or not, the central manager holds the steps: the move goes on or is undone.
    if (!ScheddMoves::start(schedd, parms.job_id_, parms.cluster_name_)) ScheddMoves::undo(schedd, parms.job_id_);
}

// ---- a moved job from another cluster ----

int file_moved_copy(Schedd& schedd, Job& sent, const string& cluster, const string& jcf, string* text) {
    Job* job = Job::allocate();
    job->get_ref(kTag);
    string why;
    int code = ScheddJobs::kAccepted;
    std::vector<string> faults;
    if (!schedd.jobs().isOpen()) {
        code = ScheddJobs::kSpoolFailed;
        why = "The schedd cannot store jobs: its spool is not usable.";
    } else if (schedd.drained()) {
        code = ScheddJobs::kDrained;
        why = "The schedd is drained: it takes no new jobs until it is resumed.";
    } else if (!jcf_job_from_record(sent, job, &faults) || job->stepList().size() == 0) {
        code = ScheddJobs::kBadJob;
        for (const string& f : faults) why += (why.empty() ? "" : " ") + f;
        if (why.empty()) why = "The job has no steps.";
    } else {
        // The owner stays the job's: the sending schedd is a daemon of a member cluster.
        const Credential* from = sent.credential();
        Credential* c = job->credential();
        c->owner_ = from ? from->owner_ : string();
        c->uid_ = from ? from->uid_ : -1;
        c->group_ = from ? from->group_ : string();
        c->gid_ = from ? from->gid_ : -1;
        if (c->owner_.empty() || c->resolve() != Credential::kOk) {
            code = ScheddJobs::kNotAuthenticated;
            why = string::format("The job's owner %s is not known here.", c->owner_.c_str());
        } else {
            code = schedd.checkClassAndGroup(*job, &why);
        }
    }
    if (code == ScheddJobs::kAccepted) {
        job->submit_host_ = sent.submit_host_;
        job->queue_date_ = sent.queue_date_;
        code = schedd.jobs().file(job, schedd.hostName(), jcf, &why);
    }
    if (code == ScheddJobs::kAccepted)
        dprintfx(D_ALWAYS, "JobCopy: job %s moved here from cluster %s.\n", job->id().c_str(), cluster.c_str());
    else
        dprintfx(D_ALWAYS, "JobCopy: a job moved from cluster %s is refused (%d): %s\n", cluster.c_str(), code,
                 why.c_str());
    *text = code == ScheddJobs::kAccepted ? job->id() : why;
    job->rel_ref(kTag);
    return code;
}

// ---- the moves under way ----

bool ScheddMoves::start(Schedd& schedd, const string& jobId, const string& cluster) {
    Job* job = kept_job(schedd, jobId);
    if (!job) {
        dprintfx(D_ALWAYS, "MoveJob: this schedd has no job %s.\n", jobId.c_str());
        return false;
    }
    bool member = false;
    {
        SemaphoreConfig& lock = OxConfig::config_lock();
        lock.pr();
        const OxCluster* own = OxConfig::this_cluster();
        OxMCluster* target = own && own->multicluster() ? own->getRemoteCluster(cluster, kTag) : nullptr;
        // Another member: a job is not moved to its own cluster.
        member = target && target->name() != own->name() && !target->usage().inbound_hosts.empty();
        if (target) target->rel_ref(kTag);
        lock.v();
    }
    if (!member) {
        dprintfx(D_ALWAYS, "MoveJob: cluster %s is no other member with an inbound schedd; job %s stays.\n",
                 cluster.c_str(), jobId.c_str());
        job->rel_ref(kTag);
        return false;
    }
    string jcf;
    const std::vector<string> steps = step_ids(*job);
    if (!steps.empty()) schedd.jobs().scriptOfStep(steps.front(), jcf);
    auto* order = new JobCopyOrder(job, jcf, cluster);
    job->rel_ref(kTag);
    dprintfx(D_ALWAYS, "MoveJob: job %s goes to cluster %s.\n", jobId.c_str(), cluster.c_str());
    // A queue that refuses the order has ended it: the move is undone.
    return schedd.clusters().queueToCluster(cluster, order);
}

void ScheddMoves::undo(Schedd& schedd, const string& jobId) {
    dprintfx(D_ALWAYS, "MoveJob: job %s is released for its central manager.\n", jobId.c_str());
    schedd.queueNegotiator(new MoveUndoOrder(jobId));
}
