// The schedd reports' base and JobNew.
#include "cm/transactions/ScheddReports.h"

#include "cm/Scheduler.h"
#include "cm/queues/Distribution.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/reservations/StepBinding.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kPrioFlag = D_PRIO;  // bit 17
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr const char* kReceiveTag = "virtual void InboundScheddTransAction::receive_steps(bool)";

void delete_jobs(Vector<cmJob*>& jobs, const char* tag) {
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(tag);
    jobs.clear();
}

// Gives every step of a recurring job the id of the occurrence it runs in: the reservation's current
// occurrence while it waits, else the next one. The job's owner must be one who may use the reservation;
// otherwise, as for a reservation that is not there, the steps are bound to none. The occurrence's number,
// or -1.
int bind_to_occurrence(cmJob* job) {
    JobStep::step_cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    const string rid = first ? first->reservation_id_ : string();
    int number = -1;
    string oid;
    cmReservations* all = cmReservations::the();
    cmReservation* r = all && !rid.empty() ? all->find(rid) : nullptr;
    if (!r) {
        dprintfx(kPrioFlag, "receive_steps: Can not find Reservation: %s for job %s \n", rid.c_str(),
                 job->name().c_str());
    } else if (!r->isRecurring() || !reservation_can_use(*r, job->owner())) {
        dprintfx(D_ALWAYS, "receive_steps: Job %s of %s may not run in the occurrences of reservation %s.\n",
                 job->name().c_str(), job->owner().c_str(), r->reservation_id_.c_str());
    } else {
        r->reservation_lock().pr();
        if (cmReservation* f = r->occurrence()) {
            number = f->occurrence_id_;
            oid = f->reservation_id_;
            if (f->state_ != RESERVATION_WAITING) {
                ++number;
                oid = r->reservation_id_;
                oid += string::format(".%d", number);
            }
        }
        r->reservation_lock().v();
    }
    if (r) r->rel_ref(nullptr);
    cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        s->reservation_id_ = oid;
        s->requested_reservation_id_ = string();
        s->recurring_step_ = 1;
    }
    return number;
}

}  // namespace

InboundScheddTransAction::InboundScheddTransAction(OxStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

InboundScheddTransAction::~InboundScheddTransAction() {
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

cmMachine* InboundScheddTransAction::cmmachine() const {
    return dynamic_cast<cmMachine*>(machine_);
}

bool InboundScheddTransAction::acceptReport(const char* what) {
    if (!checked_) {
        checked_ = true;
        cmMachine* m = cmmachine();
        accepted_ = m && peerIsDaemon() && stream_->machineWriter() == m->name() &&
                    cmQueues::scheddConfigured(m->name());
    }
    if (!accepted_ && what)
        dprintfx(
            D_ALWAYS,
            "%s from user %s on %s is refused: only the daemons of a configured schedd machine send it.\n",
            what, stream_->userName().empty() ? "(unauthenticated)" : stream_->userName().c_str(),
            cmmachine() ? cmmachine()->name().c_str() : "an unknown machine");
    return accepted_;
}

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    // A peer that may not report gets no machine (or one it may not speak for): do_command refuses it.
    if (!acceptReport(nullptr)) return;
    cmMachine* m = cmmachine();
    m->lock().pr();
    const bool fenced = m->get_schedd_fenced() != 0;
    m->lock().v();
    if (fenced) return;
    // Stand-in: the Remote job-state reports (174 to 179) check the scale-across main cluster instead; there
    // is no multicluster yet, so they mark nothing.
    const int code = routeFlag() & 0xffffff;
    if (code >= 174 && code <= 179) return;
    m->schedd_up();
}

void InboundScheddTransAction::receive_steps(bool recurring) {
    static constexpr const char* kFn = kReceiveTag;
    cmQueues* queues = cmQueues::the();
    cmMachine* m = cmmachine();
    Vector<cmJob*> jobs(0, 5);
    status_ = queues ? queues->receive_steps(*stream_, jobs, recurring ? 171 : 7) : 0;
    if (status_ != 1) {
        // Half a list is no list: none of it is filed and the schedd, without an answer, sends it again.
        delete_jobs(jobs, kFn);
        status_ = 0;
        return;
    }

    // Only the schedd's own jobs: a schedd speaks for the jobs it holds and for no other machine's.
    Vector<cmJob*> own(0, 5);
    for (int i = 0; i < jobs.size(); ++i) {
        cmJob* job = jobs[i];
        if (job->schedd_host_ == m->name()) {
            own[own.size()] = job;
            continue;
        }
        dprintfx(D_ALWAYS, "Job %s from schedd %s is refused: its schedd host is %s.\n", job->id().c_str(),
                 m->name().c_str(), job->schedd_host_.c_str());
        job->rel_ref(kFn);
    }
    jobs.clear();

    dprintfx(kLockFlag, "%s: Requesting lock for machine %s.\n", kFn, m->name().c_str());
    m->lock().pr();
    dprintfx(kLockFlag, "%s: Acquired lock for machine %s.\n", kFn, m->name().c_str());
    const bool up = m->hasStatus(cmMachine::kScheddUp);
    m->lock().v();
    dprintfx(kLockFlag, "%s: Released lock for machine %s.\n", kFn, m->name().c_str());

    // A recurring job's steps run in the occurrence its reservation runs next; the schedd learns its number.
    if (recurring) {
        int occurrence = -1;
        if (up)
            for (int i = 0; i < own.size(); ++i) occurrence = bind_to_occurrence(own[i]);
        stream_->encode();
        if (!stream_->route(occurrence))
            dprintfx(kPrioFlag, "receive_steps: Get error occurrence_id.\n");
    }

    if (up) {
        for (int i = 0; i < own.size(); ++i) {
            taking(own[i]);
            queues->appendNewJob(own[i]);
        }
        own.clear();
        if (Scheduler::current() && Scheduler::current()->policy() == 2) {
            queues->lockQueues("InboundScheddTransAction::receive_steps");
            queues->fileNewJobs(kFn);
            queues->unlockQueues("InboundScheddTransAction::receive_steps");
        }
    } else {
        for (int i = 0; i < own.size(); ++i) {
            dprintfx(kPrioFlag, "receive_steps:Deleting cm job %s because schedd is down\n",
                     own[i]->name().c_str());
            own[i]->rel_ref(kFn);
        }
        own.clear();
    }
    // A schedd that is not up keeps its jobs: 0 tells it they were not taken, so it sends them again.
    // A failed answer is not the report's failure: the status keeps the decoding's result.
    send_ack(up ? 1 : 0);
}

void JobNewCommand::set_thread_control() {
    Thread::loseControl();
}

void JobNewCommand::do_command() {
    if (!acceptReport("JobNew")) {
        status_ = 0;
        return;
    }
    dprintfx(kPrioFlag, "Got JobNewCmd command from %s\n", cmmachine()->name().c_str());
    receive_steps(false);
}

void RecurringJobArrivedCommand::set_thread_control() {
    Thread::loseControl();
}

void RecurringJobArrivedCommand::do_command() {
    if (!acceptReport("RecurringJobArrived")) {
        status_ = 0;
        return;
    }
    const char* from = cmmachine()->name().c_str();
    dprintfx(D_HANDLERS, "@@@ RecurringJobArrived machine %s\n", from);
    dprintfx(kPrioFlag, "Got RecurringJobArrivedInboundTransaction command from %s\n", from);
    receive_steps(true);
}

void JobNewCommand::receive_steps(bool recurring) {
    local_ = scale_across_local();
    InboundScheddTransAction::receive_steps(recurring);
}

void JobNewCommand::taking(cmJob* job) {
    // A copy that comes again sends its maps again: the home schedd keeps the newest.
    if (!local_) return;
    JobStep::step_cursor_t cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    StepVars* vars = first ? first->stepVars() : nullptr;
    if (vars && (vars->flags_ & StepVars::kScaleAcross)) distribution::send_job_maps(job, true);
}
