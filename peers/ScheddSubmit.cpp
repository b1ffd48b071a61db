// Oxbar_schedd: the submission of jobs (SubmitJob), their way to the central manager (JobNew) and the step
// orders of the central manager (JOB_NOTRUN, JOB_ELIGIBLE_TIME).
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "client/JcfJob.h"
#include "job/Dependency.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/PeerHost.h"
#include "peers/Schedd.h"
#include "peers/ScheddModify.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"

namespace {

constexpr int kTypeContext = 17;

int route_int_element(OxStream& s, int value) {
    Element* e = Element::allocate_int(value);
    Element* const& ref = e;
    const int rc = s.route(ref);
    Element::discard(e);
    return rc;
}

int route_string_element(OxStream& s, const string& text) {
    Element* e = Element::allocate_string(text);
    Element* const& ref = e;
    const int rc = s.route(ref);
    Element::discard(e);
    return rc;
}

// Reads one string element into text; 0 when the next element is not a string.
int read_string_element(OxStream& s, string& text) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return 0;
    const bool ok = e->type() == OX_STRING;
    if (ok) e->to_string(text);
    Element::discard(e);
    return ok ? 1 : 0;
}

// The submitting host, from the connection itself (never from what the client writes): this host for the
// local socket and for this host's own addresses, the peer's address otherwise.
string submitting_host(OxStream& s, const string& ownHost) {
    const int fd = s.get_fd();
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return ownHost;
    IpAddress peer;
    if (!IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&addr), &peer)) return ownHost;  // local socket
    if (peer.isLoopback()) return ownHost;
    static const std::vector<IpAddress> mine = this_host_addresses();
    for (const IpAddress& a : mine)
        if (a == peer) return ownHost;
    return peer.text();
}

}  // namespace

int submit_job(Schedd* schedd, OxStream& s, Job& sent, const string& jcf, const string& program,
               const string& argument, const string& requestedReservation, Job* job, string* why) {
    // The schedd files only what a job command file can say, each value in its keyword's range: the record
    // is the caller's to write, and any other field (a favoured step, a fixed SYSPRIO, a state) is the
    // administrators' or the daemons' to set.
    std::vector<string> faults;
    const bool fits = jcf_job_from_record(sent, job, &faults);
    int code = ScheddJobs::kAccepted;
    if (!schedd || !schedd->jobs().isOpen()) {
        code = ScheddJobs::kSpoolFailed;
        *why = "The schedd cannot store jobs: its spool is not usable.";
    } else if (schedd->drained()) {
        code = ScheddJobs::kDrained;
        *why = "The schedd is drained: it takes no new jobs until it is resumed.";
    } else if (job->credential()->fillFromSubmitter(s.peerIdentity()) != Credential::kOk) {
        code = ScheddJobs::kNotAuthenticated;
        *why = "The submitting user cannot be identified.";
    } else if (job->stepList().size() == 0) {
        code = ScheddJobs::kBadJob;
        *why = "The job has no steps.";
    } else if (!fits) {
        code = ScheddJobs::kBadJob;
        for (const string& f : faults) *why += (why->empty() ? "" : " ") + f;
    } else {
        code = schedd->checkClassAndGroup(*job, why);
    }
    int index = 0;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* step = job->getFirstJobStep(cur); code == ScheddJobs::kAccepted && step;
         step = job->getNextJobStep(cur), ++index) {
        if (!step->dependency_.empty()) {
            string bad;
            const int n = check_dependency(*job, *step, &bad);
            if (n < 0) {
                code = ScheddJobs::kBadDependency;
                *why = string::format("Step %d: %s.", index, bad.c_str());
            } else {
                step->dependency_count_ = n;
            }
        }
        // A file's reservation_id is a request: only the central manager binds (JobBind).
        StepVars* v = step->stepVars();
        step->requested_reservation_id_ = !requestedReservation.empty() ? requestedReservation
                                          : v                           ? v->reservation_id_
                                                                        : string();
        step->reservation_id_ = string();
    }
    if (code == ScheddJobs::kAccepted) {
        hold_steps_lacking_resources(*schedd, *job);
        job->submit_host_ = submitting_host(s, schedd->hostName());
        job->queue_date_ = Clock::get().now();
        job->monitor_program_ = program;
        job->monitor_argument_ = argument;
        ScheddClusters::giveClusterInfo(*schedd, *job);
        code = schedd->jobs().file(job, schedd->hostName(), jcf, why);
    }
    return code;
}

void ScheddSubmitJob::set_thread_control() { Thread::loseControl(); }
void ScheddJobNotRun::set_thread_control() { Thread::loseControl(); }
void ScheddJobEligibleTime::set_thread_control() { Thread::loseControl(); }
void ScheddJobFlags::set_thread_control() { Thread::loseControl(); }
void ScheddJobPrio::set_thread_control() { Thread::loseControl(); }

int ScheddSubmitJob::answer(int code, Job* job, const string& why) {
    OxStream& s = *stream();
    s.encode();
    int rc = route_int_element(s, code);
    if (rc) {
        if (code == ScheddJobs::kAccepted) {
            // Without the directive lines, which the submitter sent and the schedd keeps as sent: the answer
            // is then no larger than the job's record in the spool, which filing keeps within one record.
            s.setRouteFlag(s.routeFlag() & ~Job::kRouteFormMask);
            Element* e = job;
            Element* const& ref = e;
            rc = s.route(ref);
        } else {
            rc = route_string_element(s, why);
        }
    }
    if (rc) rc = s.endofrecord(TRUE);
    return rc;
}

void ScheddSubmitJob::do_command() {
    auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer);
    OxStream& s = *stream();
    const string& user = s.userName();
    // Both records carry the job in the job-command-file form, its directive lines with it.
    s.setRouteFlag((s.routeFlag() & 0xffffffu) | Job::kRouteWithJobCommandFile);
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        dprintfx(1, "SubmitJob from user %s: cannot read the job.\n", user.c_str());
        status_ = 0;
        return;
    }
    Job* sent = e->type() == kTypeContext && static_cast<int>(e->sub_type()) == kTypeJob
                    ? dynamic_cast<Job*>(e)
                    : nullptr;
    if (!sent) {
        dprintfx(1, "SubmitJob from user %s: the record holds no job.\n", user.c_str());
        Element::discard(e);
        status_ = 0;
        return;
    }
    sent->get_ref("SubmitJob");
    string jcf, program, argument;
    if (!read_string_element(s, jcf) || !read_string_element(s, program) || !read_string_element(s, argument) ||
        !s.skiprecord()) {
        dprintfx(1, "SubmitJob from user %s: cannot read the job command file.\n", user.c_str());
        sent->rel_ref("SubmitJob");
        status_ = 0;
        return;
    }
    Job* job = Job::allocate();
    job->get_ref("SubmitJob");
    string why;
    const int code = submit_job(schedd, s, *sent, jcf, program, argument, string(), job, &why);
    sent->rel_ref("SubmitJob");
    if (code == ScheddJobs::kAccepted)
        dprintfx(D_HANDLERS, "Job %s submitted by %s from %s: %d steps.\n", job->id().c_str(), user.c_str(),
                 job->submit_host_.c_str(), job->stepList().size());
    else
        dprintfx(1, "SubmitJob from user %s refused (%d): %s\n", user.c_str(), code, why.c_str());
    status_ = answer(code, job, why);
    if (!status_) dprintfx(1, "SubmitJob: cannot answer user %s.\n", user.c_str());
    job->rel_ref("SubmitJob");
    if (code == ScheddJobs::kAccepted) schedd->jobs().afterAnswer();
}

void ScheddJobNotRun::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    string stepId, messages;
    if (!(status_ = s.route(stepId) && s.route(messages) && s.skiprecord())) {
        dprintfx(1, "JOB_NOTRUN from %s: cannot read the order.\n", from());
        return;
    }
    string monitorArgument;
    if (schedd.jobs().stepNotRun(stepId, messages, &monitorArgument)) {
        dprintfx(1, "Got JOB_NOTRUN order from %s: step %s is Not Run.\n", from(), stepId.c_str());
        if (!monitorArgument.empty()) schedd.run().notifyStepEnded(monitorArgument, stepId, kNotifyNotCompleted);
    }
    else
        dprintfx(1, "Got JOB_NOTRUN order from %s for step %s, which this schedd does not have.\n", from(),
                 stepId.c_str());
    // Answered 1 either way: sending it again would find nothing more.
    status_ = send_ack(1);
    if (!status_) dprintfx(1, "JOB_NOTRUN: cannot answer %s.\n", from());
}

void ScheddJobEligibleTime::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    string stepId;
    int when = 0;
    if (!(status_ = s.route(stepId) && s.route(when) && s.skiprecord())) {
        dprintfx(1, "JOB_ELIGIBLE_TIME from %s: cannot read the order.\n", from());
        return;
    }
    // The order carries the low 32 bits of the time; read back as unsigned they reach 2106.
    const int64_t t = static_cast<int64_t>(static_cast<uint32_t>(when));
    if (schedd.jobs().stepEligibleTime(stepId, t))
        dprintfx(1, "Got JOB_ELIGIBLE_TIME order from %s: step %s is eligible at %lld.\n", from(), stepId.c_str(),
                 static_cast<long long>(t));
    else
        dprintfx(1, "Got JOB_ELIGIBLE_TIME order from %s for step %s, which this schedd does not have.\n", from(),
                 stepId.c_str());
}

void ScheddJobFlags::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    string stepId;
    int flags = 0;
    int64_t held = 0, userStart = 0, systemStart = 0;
    const int version = remoteVersion();
    status_ = s.route(stepId) && s.route(flags);
    if (status_ && version >= 160) status_ = s.route32(held) && s.route32(userStart);
    if (status_ && version >= 161) status_ = s.route32(systemStart);
    if (!(status_ = status_ && s.skiprecord())) {
        dprintfx(1, "JOB_FLAGS from %s: cannot read the order.\n", from());
        return;
    }
    const bool found = schedd.jobs().changeStep(stepId, [&](Job&, Step& st) {
        st.stepLock().p();
        st.flags_ = (st.flags_ & ~kCarriedFlags) | (flags & kCarriedFlags);
        if (version >= 160) {
            st.user_hold_time_ = held;
            st.user_hold_start_ = userStart;
        }
        if (version >= 161) st.system_hold_start_ = systemStart;
        st.stepLock().v();
    });
    if (found)
        dprintfx(1, "Got JOB_FLAGS order from %s: step %s flags %#x.\n", from(), stepId.c_str(),
                 static_cast<unsigned>(flags & kCarriedFlags));
    else
        dprintfx(1, "Got JOB_FLAGS order from %s for step %s, which this schedd does not have.\n", from(),
                 stepId.c_str());
    // Answered 1 either way: sending it again would find nothing more.
    status_ = send_ack(1);
    if (!status_) dprintfx(1, "JOB_FLAGS: cannot answer %s.\n", from());
}

void ScheddJobPrio::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    string stepId;
    int prio = 0;
    if (!(status_ = s.route(stepId) && s.route(prio) && s.skiprecord())) {
        dprintfx(1, "JOB_PRIO from %s: cannot read the order.\n", from());
        return;
    }
    bool has_vars = false;
    const bool found = schedd.jobs().changeStep(stepId, [&](Job&, Step& st) {
        st.stepLock().p();
        if (StepVars* v = st.stepVars()) {
            v->user_priority_ = prio;
            has_vars = true;
        }
        st.stepLock().v();
    });
    if (found && has_vars)
        dprintfx(1, "Got JOB_PRIO order from %s: step %s priority %d.\n", from(), stepId.c_str(), prio);
    else
        dprintfx(1, "Got JOB_PRIO order from %s for step %s, which this schedd does not have.\n", from(),
                 stepId.c_str());
    status_ = send_ack(1);
    if (!status_) dprintfx(1, "JOB_PRIO: cannot answer %s.\n", from());
}

ScheddJobNew::ScheddJobNew() : OutboundTransAction(JOB_NEW, 1) {}

ScheddJobNew::~ScheddJobNew() {
    // Dropped before it was sent: the jobs are still unsent, and the next commit queues a JobNew for them.
    if (!taken_) waiting_.store(false);
    for (Job* job : jobs_) job->rel_ref("JobNew");
}

void ScheddJobNew::do_command() {
    if (!taken_) {
        taken_ = true;
        // Before the take: a commit that lands after it queues the next JobNew.
        waiting_.store(false);
        if (auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer)) jobs_ = schedd->jobs().takeUnsent("JobNew");
    }
    JobListWriter list(*stream());
    for (Job* job : jobs_)
        if (!(status_ = list.add(job))) break;
    if (status_) status_ = list.end();
    if (!status_) {
        dprintfx(1, "JobNew: cannot send %d jobs to the central manager.\n", static_cast<int>(jobs_.size()));
        return;
    }
    int ack = -1;
    if (!(status_ = receive_ack(ack))) {
        dprintfx(1, "JobNew: no answer from the central manager for %d jobs.\n", static_cast<int>(jobs_.size()));
        return;
    }
    if (ack == 1) {
        dprintfx(D_HANDLERS, "JobNew: the central manager received %d jobs.\n", static_cast<int>(jobs_.size()));
    } else {
        // Not taken (the central manager does not count this schedd as up): the jobs go with the next
        // SendAllJobs, which the central manager asks for when it resets the schedd.
        dprintfx(1, "JobNew: the central manager did not take %d jobs (answer %d); they wait for SendAllJobs.\n",
                 static_cast<int>(jobs_.size()), ack);
    }
}

int ScheddJobNew::reInit(int failures) {
    if (failures < kMaxTries) return 1;
    dprintfx(1, "JobNew: %d jobs not delivered after %d tries; they wait for SendAllJobs.\n",
             static_cast<int>(jobs_.size()), failures);
    return 0;
}
