// MakeReservation 123.
#include "cm/transactions/MakeReservationCmd.h"
#include "cm/transactions/ReservationChange.h"
#include "cm/transactions/ReservationRequestLocks.h"

#include <algorithm>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Solution.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/ReservationOrders.h"
#include "cm/reservations/StepBinding.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "cm/torusline/Partition.h"
#include "cm/torusline/cmTlMachine.h"
#include "cm/transactions/TlReservationSelect.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "net/ReservationParms.h"
#include "net/ConfigHold.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "util/Ref.h"
#include "util/VirtualSpaces.h"

namespace {
// kRes and kHandlers are passed as dprintfx's first argument for trace lines; refusals and
// failures in this code mostly use 1 instead.
constexpr uint64_t kRes = 0x100000000ULL;
constexpr uint64_t kHandlers = 0x20000000000ULL;
constexpr char kDoWho[] = "RES: MakeReservationInboundTransaction::do_command";
constexpr char kTag[] = "MakeReservationInboundTransaction";
constexpr char kCheck[] = "RES: MakeReservationInboundTransaction::checkRequest: ";
constexpr char kLimits[] = "RES: MakeReservationInboundTransaction::checkLimits: ";

// ctime_r ends its text with a newline, and checkRequest's duplicate message relies on that to end
// its log line. The fallback for a time that cannot be converted is therefore a bare newline, not
// an empty string.
string ctime_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    return string(ctime_r(&tt, buf) ? buf : "\n");
}
}  // namespace

MakeReservationInboundTransaction::MakeReservationInboundTransaction(OxStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
    candidates_.clear();
    // step_ holds the reference that came with the lookup in checkJobStep. It is set even when the
    // step was then refused, so it is released here, in one place, whatever the outcome of the
    // request.
    if (step_) step_->rel_ref(nullptr);
    // A made reservation starts a cycle.
    if (made_)
        if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

// A sender with no machine, or one whose record is not a cmMachine, fails the cast and is refused.
// The caller holds the configuration read lock around this call because the schedd test looks at
// the configured machines.
bool MakeReservationInboundTransaction::fromScheddMachine() {
    auto* m = dynamic_cast<cmMachine*>(machine_);
    // The connection's verified sending machine, a daemon peer (root or the Oxbar user), and a machine
    // stanza that runs a schedd.
    return m && peerIsDaemon() && stream_->machineWriter() == m->name() &&
           cmQueues::scheddConfigured(m->name());
}

// Turns the stream round to sending and writes the code as a record of its own. status_ keeps the
// result; if the code cannot be sent, the record is not ended either. Code 0 tells the schedd that
// the reservation exists.
void MakeReservationInboundTransaction::answer(int code) {
    OxStream& s = *stream_;
    s.encode();
    int v = code;
    if (!(status_ = s.route(v))) return;
    status_ = s.endofrecord(TRUE);
}

// Runs the request from reception to reply. Each way out sends one answer: the early refusals
// answer and return, makeReservation answers 0 itself once the reservation is filed, and the last
// line answers for what remains. A new exit has to keep to this, or the schedd gets no reply or
// two.
void MakeReservationInboundTransaction::do_command() {
    dprintfx(1, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(kHandlers, "@@@ MakeReservation\n");
    string schedulerName;
    bool backfill = false;
    {
        // The settings are copied into members under a short read lock. The later checks use these
        // copies, so one request is judged by one set of values even if the configuration changes
        // while its job step is awaited.
        ConfigReadLock config;
        OxCluster* c = OxConfig::this_cluster();
        if (c) {
            backfill = c->scheduler_type() == kSchedulerBackfill;
            schedulerName = c->settings().scheduler_type_text;
            setup_time_ = c->settings().reservation_setup_time;
            min_advance_ = c->settings().reservation_min_advance_time;
            max_reservations_ = c->settings().max_reservations;
            torusline_ = c->torusline();
        }
    }
    if (!backfill) {
        dprintfx(1, "RES: MakeReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_NOT_BACKFILL), schedulerName.c_str());
        answer(RESERVATION_NOT_BACKFILL);
        return;
    }
    bool sender;
    {
        // The lock covers the sender test only and is gone before the request is read from the
        // stream, so a slow peer does not hold up a reconfiguration here.
        ConfigReadLock config;
        sender = fromScheddMachine();
    }
    // Owner, group and the administrator flag are the schedd's word: only a schedd's daemons may give it.
    if (!sender) {
        dprintfx(1,
                 "RES: MakeReservationCmd: request from user %s on %s is refused: only the daemons of a "
                 "configured schedd machine forward reservation requests.\n",
                 stream_->userName().empty() ? "(unauthenticated)" : stream_->userName().c_str(),
                 machine_ ? machine_->name().c_str() : "an unknown machine");
        // The request is still unread at this point. Its record is skipped so that the stream
        // stands at a record boundary when the reply is written.
        stream_->skiprecord();
        answer(RESERVATION_RECEIVE_FAILED);
        return;
    }
    if (receiveRequestfromSchedd() != 0) {
        dprintfx(1, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        answer(RESERVATION_RECEIVE_FAILED);
        return;
    }
    // The job of a job command file reaches the central manager on its own way: its first step is awaited.
    if (data_type == RESERVATION_BY_JOBSTEP)
        await_reservation_job_step(job_step, "int MakeReservationInboundTransaction::receiveRequestfromSchedd()");
    // A schedd makes reservations of its own only: their ids and its spool are its.
    if (schedd_host != machine_->name()) {
        dprintfx(1,
                 "RES: MakeReservationCmd: reservation %s is refused: schedd %s may not make a reservation "
                 "of schedd %s.\n",
                 reservation_id.c_str(), machine_->name().c_str(), schedd_host.c_str());
        answer(RESERVATION_RECEIVE_FAILED);
        return;
    }
    // Taken only after the job step has been awaited, since the wait gives up the control lock and
    // the configuration. The object lives to the end of do_command, so checking, selecting, filing
    // and any refusal's reply happen under the same locks.
    const ReservationRequestLocks held(kDoWho);
    bool answered = false;
    // The steps run in this order because each uses what the earlier ones left: checkRequest finds
    // step_ and sets tl_request, checkLimits settles the expiration and the two records, and the
    // preparation sets the time point the selections search from and then remove. The first step
    // that returns non-zero ends the chain with its reason in rc.
    if (checkRequest() == 0 && checkLimits() == 0 && prepareResourceSpaceForSelectResources() == 0 &&
        selectMachines() == 0 && selectToruslineResources() == 0) {
        makeReservation();
        answered = rc == 0;
    }
    // The bookings and time points laid out for this request are working data of the selection.
    // They are cleared after success and refusal alike, so the next user of the virtual spaces
    // does not plan around them.
    ReservationBookings::clearReservationVirtualSpace();
    virtual_spaces()->cutBackToV0();
    if (rc != 0) {
        // A repeated request counts as success: the schedd gets 0 for a reservation that is
        // already filed. Nothing new was made, so made_ stays false and the destructor does not
        // wake the negotiator.
        if (already_created) {
            rc = 0;
            dprintfx(1, "RES: MakeReservationCmd: reservation %s is already created.\n",
                     reservation_id.c_str());
        } else {
            dprintfx(1, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                     reservation_id.c_str(), rc, reservation_rc(rc));
        }
    }
    if (!answered) answer(rc);
}

// Reads one record and copies its fields into members. Returns -1 only when no usable record
// arrived; a record with a bad schedule still returns 0 and is refused later by checkRequest, with
// a reason code of its own.
int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
    OxStream& s = *stream_;
    s.decode();
    Element* e = nullptr;
    // The rest of the record is skipped only if the element itself could be read. An element of
    // another type also ends in the refusal below, because the cast gives null.
    const int ok = s.route(e) && s.skiprecord();
    auto* parms = dynamic_cast<OxMakeReservationParms*>(e);
    if (!ok || !parms) {
        dprintfx(1,
                 "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive "
                 "reservation request.\n");
        // The element belongs to this method once it is read, so both ways out discard it. It may
        // still be null here, when nothing could be read.
        Element::discard(e);
        return -1;
    }
    start_time = parms->start_time_;
    duration = parms->duration_;
    data_type = parms->data_type_;
    number_of_nodes = parms->number_of_nodes_;
    number_of_tl_cnodes = parms->number_of_tl_cnodes_;
    node_list = parms->node_list_;
    job_step = parms->job_step_;
    mode = parms->mode_;
    users = parms->users_;
    groups = parms->groups_;
    group = parms->group_;
    owner = parms->owner_;
    is_administrator = parms->is_administrator_;
    schedd_host = parms->schedd_host_;
    submit_host = parms->submit_host_;
    reservation_number = parms->reservation_number_;
    provision_flag = parms->provision_flag_;
    machine_type = parms->machine_type_;
    // The id is built from the schedd's host and its number, so host c1 with number 7 gives
    // c1.7.r. A retry of the same request builds the same id, which is how checkRequest recognizes
    // it.
    reservation_id = schedd_host;
    reservation_id += ".";
    reservation_id += string::format("%d", reservation_number);
    reservation_id += ".r";
    int bad = 0;
    if (!parms->recurrence_.empty()) {
        recurring = true;
        // The record's -1 (none given) and 0 both leave the expiration to the limits.
        expiration = parms->expiration_ > 0 ? parms->expiration_ : 0;
        string field;
        const int64_t now = Clock::get().now();
        // A start time in the record means the schedule was already fixed by the sender, and it is
        // restored from that start. Without one the first occurrence is worked out from the
        // present time. make takes -1 for no expiration, hence the change from 0.
        const ScheduleError err =
            parms->start_time_ > 0
                ? RecurringSchedule::restore(parms->recurrence_, parms->recurrence_zone_, parms->start_time_,
                                             &recurring_schedule, &field)
                : RecurringSchedule::make(parms->recurrence_, parms->recurrence_zone_, now,
                                          expiration > 0 ? expiration : -1, &recurring_schedule, &field);
        if (err != ScheduleError::None) {
            dprintfx(1,
                     "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: %s: the schedule "
                     "\"%s\" is not valid in field %s.\n",
                     reservation_id.c_str(), parms->recurrence_.c_str(),
                     field.empty() ? "(none)" : field.c_str());
            bad = 1;
        } else {
            // For a recurring request start_time is from here on the start of the first occurrence
            // as the schedule gives it. The checks, the window for the selection and the
            // reservation itself use this value.
            start_time = recurring_schedule.start();
        }
    }
    dprintfx(kRes,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received "
             "request to make reservation %s\n",
             reservation_id.c_str());
    // parms points into this element, so it must not be used after this line. The schedule's error
    // message above still reads from it, which is why the element is not discarded sooner.
    Element::discard(e);
    // A schedule no occurrence can be drawn from is a request out of range, refused by checkRequest.
    if (bad) start_time = -1;
    return 0;
}

int MakeReservationInboundTransaction::checkRequest() {
    // The most common refusal is set beforehand, so the plain returns below refuse the request.
    // Other reasons overwrite it, and only the end of the method sets 0.
    rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    if (cmReservations* all = cmReservations::the()) {
        // The duplicate test comes before the tests of the data. A retry may arrive when the start
        // has become too near; tested in the other order it would be answered
        // RESERVATION_TOO_CLOSE although its reservation exists.
        if (cmReservation* r = all->find(reservation_id)) {
            const string when = ctime_text(r->start_time_);
            dprintfx(1,
                     "%sThe requested reservation ID is duplicate of existing reservation %s: owner=%s, "
                     "start_time=%s",
                     kCheck, r->reservation_id_.c_str(), r->owner_.c_str(), when.c_str());
            // find gave a reference with the reservation. It is dropped only after the log line
            // has read the owner and the id from it.
            r->rel_ref(nullptr);
            already_created = true;
            return rc;
        }
    }
    // A one-time start must be at least 1. For a recurring request 0 gets past this line but not
    // past the time test at the end; the -1 left by a bad schedule is stopped here.
    if ((!recurring && start_time < 1) || duration < 1 || start_time < 0) {
        dprintfx(1, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d\n", kCheck,
                 static_cast<int>(start_time), duration);
        return rc;
    }
    if (recurring && expiration < 0) {
        dprintfx(1, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d\n", kCheck,
                 static_cast<int>(expiration));
        return rc;
    }
    // The cast lets one comparison cover both ends of the range 0 to 15: a mode of -1 becomes
    // 4294967295 and is refused with the values that are too large.
    if (static_cast<unsigned>(mode) > 15u) {
        dprintfx(1, "%sRESERVATION_REQUEST_DATA_NOT_VALID: mode = %d\n", kCheck, mode);
        return rc;
    }
    if (owner.empty() || group.empty() || schedd_host.empty() || submit_host.empty()) {
        dprintfx(1,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: owner:%s ox_group:%s schedd_host:%s submit_host:%s\n",
                 kCheck, owner.c_str(), group.c_str(), schedd_host.c_str(), submit_host.c_str());
        return rc;
    }
    switch (data_type) {
        case RESERVATION_BY_NODE:
            if (number_of_nodes < 1) {
                dprintfx(1, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_nodes = %d\n", kCheck,
                         number_of_nodes);
                return rc;
            }
            break;
        case RESERVATION_BY_HOSTLIST:
            if (node_list.size() == 0) {
                dprintfx(1, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list.size() = %d\n", kCheck,
                         node_list.size());
                return rc;
            }
            break;
        case RESERVATION_BY_JOBSTEP:
            if (job_step.length() == 0) {
                dprintfx(1, "%sRESERVATION_REQUEST_DATA_NOT_VALID: job_step.length() = %d\n", kCheck,
                         static_cast<int>(job_step.length()));
                return rc;
            }
            // A refusal by checkJobStep brings its own code, for example that the step does not
            // exist, and it replaces the preset one. The step's reference is already in step_ by
            // then.
            if (int code = checkJobStep(); code != 0) return rc = code;
            // The job type is read under the step's read lock. It decides whether the request goes
            // through selectMachines or selectToruslineResources, just as a request by cnodes
            // does.
            step_->lock().pr();
            tl_request = step_->job_type_ == Step::kJobTorusline;
            step_->lock().v();
            if (tl_request) dprintfx(kRes, "%s%s is a torusline job step.\n", kCheck, job_step.c_str());
            break;
        case RESERVATION_BY_TL_CNODE:
            if (number_of_tl_cnodes > 0) {
                tl_request = true;
            } else {
                dprintfx(1, "%sRESERVATION_REQUEST_DATA_NOT_VALID: number_of_tl_cnodes = %d\n", kCheck,
                         number_of_tl_cnodes);
                return rc;
            }
            break;
        // Other kinds of request are not refused here. None of the branches in selectMachines
        // serves them, so they end there with RESERVATION_NOT_ENOUGH_RESOURCES.
        default:
            break;
    }
    // Both the cluster setting and the machine object are needed, since the setting alone does not
    // mean that there is a machine to choose a partition from.
    if (tl_request && (!torusline_ || !cmTlMachine::the())) {
        rc = RESERVATION_NOT_ENOUGH_RESOURCES;
        dprintfx(1, "%sTorus Line is absent for a Torus Line reservation request.\n", kCheck);
        return rc;
    }
    const int64_t now = Clock::get().now();
    const int64_t advance = static_cast<int64_t>(min_advance_) * 60;
    // The start must respect the minimum advance, given in minutes, and its setup, in seconds,
    // must not begin in the past. With an advance of 5, a setup of 600 and now at 10000, a start
    // at 10400 passes the first test (10300) but its setup would begin at 9800, so it is refused;
    // 10600 is the earliest start accepted.
    if (start_time < now + advance || start_time - setup_time_ < now) {
        rc = RESERVATION_TOO_CLOSE;
        dprintfx(1,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 kCheck, static_cast<int>(advance), setup_time_, static_cast<int>(now),
                 static_cast<int>(start_time));
        return rc;
    }
    rc = 0;
    return rc;
}

// The user the step belongs to: its job's credential, else the user record it was filed under.
string reservation_step_owner(cmStep* s) {
    Job* job = s->job();
    if (Credential* c = job ? job->credential() : nullptr) return c->owner();
    return s->userRec() ? s->userRec()->name() : string();
}

// Looks the step up and decides whether the requester may reserve for it. The step goes to found
// with its reference even when the code is a refusal, and the caller must release it; found is
// null only when the step does not exist.
int check_reservation_job_step(const string& id, const string& requester, bool administrator, int mode,
                               cmStep** found) {
    cmStep* step = find_step_by_id(cmQueues::the()->global_steppath, id.c_str());
    *found = step;
    if (!step) return RESERVATION_JOBSTEP_NOT_EXIST;
    int code = RESERVATION_REQUEST_DATA_NOT_VALID;
    // The step's fields are read under its lock. The tests form one chain without a return, so the
    // lock is released at a single place. The first test that applies gives the code: a stranger
    // learns that he has no permission before anything else about the step.
    step->lock().p();
    if (!administrator && reservation_step_owner(step) != requester)
        code = RESERVATION_NO_PERMISSION;
    else if (step->stepVars() && (step->stepVars()->flags_ & StepVars::kCoschedule))
        code = RESERVATION_COSCHEDULED_JOBSTEP;
    else if (step->scaleAcross())
        code = RESERVATION_SCALE_ACROSS_JOBSTEP;
    else if (step->recurring_step_ && (mode & RESERVATION_SOFT_BINDING))
        code = RESERVATION_RECURRING_STEP_SOFT_BIND;
    else
        code = 0;
    step->lock().v();
    return code;
}

int MakeReservationInboundTransaction::checkJobStep() {
    return check_reservation_job_step(job_step, owner, is_administrator, mode, &step_);
}

// Asks the scheduler where the step would run and accepts the answer only if all its machines are
// candidates for the window. Returns a new vector that the caller owns, or null when the scheduler
// is not the backfill one, the step does not fit, or a machine is held. candidates must have been
// gathered before the call.
std::vector<cmMachine*>* select_machines_for_step(cmStep* step, const ReservationCandidates& candidates) {
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    if (!hard) return nullptr;
    dprintfx(kRes, "RES: selectMachinesForReservation: call create_vector_map for step %s\n",
             step->id().c_str());
    hard->create_vector_map(step);
    Accumulator* solution = hard->schedule_step(step, Hard::kForReservation);
    if (!solution) {
        dprintfx(kRes, "RES: selectMachinesForReservation: step %s can not be scheduled.\n",
                 step->id().c_str());
        return nullptr;
    }
    auto out = std::make_unique<std::vector<cmMachine*>>();
    bool allFree = true;
    // A solution can consist of several linked parts, and the machines of all of them are
    // collected. The chain is released once, through its head, after the last part has been read.
    for (Accumulator* part = solution; part; part = part->next()) {
        part->traverseMachineAllocations([&](Machine_Allocation& a) {
            cmMachine* m = a.machine();
            if (!m) return;
            // The node selection does not see the reservations' holds: a machine that is no candidate
            // for the window is held by one, or busy past its setup.
            const auto& c = candidates.machines();
            // One machine outside the candidates spoils the whole solution; no replacement is
            // looked for. If the scheduler picks A, B and C and only A and B are candidates, the
            // result is null, not A and B.
            if (std::find(c.begin(), c.end(), m) == c.end()) allFree = false;
            out->push_back(m);
        });
    }
    solution->rel_ref("MakeReservationInboundTransaction::selectMachines");
    // A machine can turn up in more than one allocation, and unique drops only neighbours that are
    // equal, so the sort must come first. B, A, B becomes A, B. The order is that of the addresses
    // and carries no meaning.
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    if (!allFree) {
        dprintfx(kRes, "RES: selectMachinesForReservation: step %s can not be scheduled.\n",
                 step->id().c_str());
        return nullptr;
    }
    for (cmMachine* m : *out)
        dprintfx(kRes, "RES: selectMachinesForReservation: %s has been selected for Node %d.\n",
                 m->name().c_str(), 0);
    dprintfx(kRes, "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
             static_cast<int>(out->size()), step->id().c_str());
    return out.release();
}

// The pause goes through a variable, so that another function can take the place of the real
// delay. It is called with neither the control lock nor the configuration held.
ReservationStepWait reservation_step_wait = [](long ms) { Timer::selectDelay(ms); };

// Looks for the step at once and then again after each pause, at most kReservationStepLooks times.
// It reports nothing to its caller: if the step never comes, check_reservation_job_step finds that
// out and refuses with RESERVATION_JOBSTEP_NOT_EXIST. No queues or an empty id ends the wait
// before it starts.
void await_reservation_job_step(const string& id, const char* who) {
    cmQueues* queues = cmQueues::the();
    if (!queues || id.empty()) return;
    // Only the step's presence matters here, so the reference is dropped at once. The step may be
    // gone again later, which is why the check looks it up anew.
    auto known = [&]() {
        cmStep* s = find_step_by_id(queues->global_steppath, id.c_str());
        if (s) s->rel_ref(nullptr);
        return s != nullptr;
    };
    // Look 0 takes place without a pause, so a step that is already known costs no time. A limit
    // of 3 would mean up to four looks and three pauses.
    for (int look = 0; look <= kReservationStepLooks; ++look) {
        if (look > 0) {
            // Neither the control lock nor the configuration is held while the step is awaited: a
            // reconfiguration and the other requests go on meanwhile.
            const bool control = Thread::hasControl();
            // Control is given up only if this thread has it, and only then taken back, so callers
            // with and without it both get their state back.
            if (control) Thread::loseControl();
            {
                // The inner block ends given before control is taken again, and both are back
                // before the queues are searched once more.
                ConfigGivenUp given;
                reservation_step_wait(kReservationStepLookMs);
            }
            if (control) Thread::gainControl();
        }
        if (known()) {
            if (look > 0) dprintfx(kRes, "RES: %s: Step %s is found at count %d.\n", who, id.c_str(), look);
            return;
        }
    }
}

std::vector<cmMachine*>* MakeReservationInboundTransaction::selectMachinesForStep() {
    return select_machines_for_step(step_, candidates_);
}

// Tests the request against the cluster's, the owner's and the group's limits, and keeps both
// records for makeReservation. For a recurring request it also settles the expiration, which the
// preparation and the reservation then use. The counts stay true until the filing because
// do_command holds its locks across both.
int MakeReservationInboundTransaction::checkLimits() {
    // A negative limit means none is set, while 0 forbids reservations altogether. With a limit of
    // 10 and 10 existing ones the request is refused, since it would be the eleventh.
    if (max_reservations_ >= 0 && cmReservation::cur_total_reservations >= max_reservations_) {
        dprintfx(1, "%sRESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %d\n",
                 kLimits, max_reservations_, cmReservation::cur_total_reservations);
        return rc = RESERVATION_LIMIT_EXCEEDED;
    }
    cmQueues* queues = cmQueues::the();
    user_record = queues->do_get_user(owner.c_str());
    group_record = queues->do_get_group(group.c_str());
    UserRec* u = user_record;
    GroupRec* g = group_record;
    // The owner's limits, then the group's.
    struct Holder {
        const OwnerRec* rec;
        const char* recName;  // as the counts' lines name the record
        const char* kind;     // as the limits' lines name it
        const string& name;
        int countCode;
    };
    const Holder holders[] = {{u, "UserRec", "user", owner, RESERVATION_USER_LIMIT_EXCEEDED},
                              {g, "GroupRec", "group", group, RESERVATION_GROUP_LIMIT_EXCEEDED}};
    // The owner comes first in the array, so when both records are full the user's code is the one
    // returned.
    for (const Holder& h : holders)
        if (h.rec->max_reservations >= 0 && h.rec->max_reservations <= h.rec->cur_total_reservations) {
            dprintfx(1, "%s%s: %s %s, max_reservations = %d, cur_total_reservations = %d\n", kLimits,
                     h.countCode == RESERVATION_USER_LIMIT_EXCEEDED ? "RESERVATION_USER_LIMIT_EXCEEDED"
                                                                    : "RESERVATION_GROUP_LIMIT_EXCEEDED",
                     h.recName, h.name.c_str(), h.rec->max_reservations, h.rec->cur_total_reservations);
            return rc = h.countCode;
        }
    // A duration equal to the limit is still allowed, and a negative limit is skipped. Both values
    // are in seconds.
    for (const Holder& h : holders)
        if (h.rec->max_reservation_duration >= 0 && h.rec->max_reservation_duration < duration) {
            dprintfx(1,
                     "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                     "max_reservation_duration (%d seconds) allowed for %s %s\n",
                     kLimits, duration, h.rec->max_reservation_duration, h.kind, h.name.c_str());
            return rc = RESERVATION_TOO_LONG;
        }
    if (recurring) {
        // A given expiration is measured from the first start, not from now. With a limit of
        // 2592000 seconds (30 days), an expiration 31 days after the start is refused.
        if (expiration != 0) {
            for (const Holder& h : holders)
                if (h.rec->max_reservation_expiration >= 0 &&
                    expiration - start_time > h.rec->max_reservation_expiration) {
                    dprintfx(1,
                             "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                             "max_reservation_expiration (%d days) allowed for %s %s\n",
                             kLimits, static_cast<int>(h.rec->max_reservation_expiration / 86400), h.kind,
                             h.name.c_str());
                    return rc = RESERVATION_EXPIRE_TOO_LONG;
                }
        } else {
            // The smaller limit that is set; none set: no expiration.
            int64_t limit = -1;
            // A limit of -1 is passed over, so -1 for the user and 864000 for the group gives
            // 864000, and 432000 against 864000 gives 432000. From here on -1 stands for no
            // expiration, which the later tests recognize by asking for a value above 0.
            for (int64_t l : {u->max_reservation_expiration, g->max_reservation_expiration})
                if (l >= 0 && (limit < 0 || l < limit)) limit = l;
            expiration = limit < 0 ? -1 : start_time + limit;
        }
        // The search begins a minute after the first start, so it finds the second occurrence and
        // not the first again. That one's setup must not begin before the first has ended: in an
        // hourly schedule with 900 seconds of setup, a duration of 2700 just fits (3600), while
        // 3000 overlaps (3900).
        const int64_t next = recurring_schedule.nextOccurrence(start_time + 60);
        // An occurrence after the expiration does not take place, so it cannot overlap the first
        // one.
        const bool afterExpiration = expiration > 0 && next > expiration;
        if (next != RecurringSchedule::kNone && !afterExpiration &&
            next < start_time + duration + setup_time_) {
            dprintfx(1, "%sRESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with itself.\n",
                     kLimits);
            return rc = RESERVATION_OCCURRENCE_OVERLAP;
        }
    }
    // In this test a count limit is also the right to make reservations: one of the two records
    // must have one set. With -1 for the user and 3 for the group the request goes on; with -1 in
    // both it is refused, although the loops above let -1 pass as no limit.
    if (u->max_reservations < 0 && g->max_reservations < 0) {
        dprintfx(1,
                 "%sRESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, "
                 "max_reservations = %d\n",
                 kLimits, owner.c_str(), u->max_reservations, group.c_str(), g->max_reservations);
        return rc = RESERVATION_NO_PERMISSION;
    }
    if (data_type == RESERVATION_BY_JOBSTEP && provision_flag) {
        dprintfx(1,
                 "RES: %s RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot "
                 "reserve nodes by JCF or jobstep.\n",
                 "int MakeReservationInboundTransaction::checkLimits()");
        return rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    return rc = 0;
}

// Lays out the time points and bookings against which the selections look for free machines, and
// leaves the range to search in currentSpace and lastSpace. A one-time request is searched over
// its own window, a recurring one from its first setup to the end of the plan.
int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
    rc = 0;
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    if (!hard) return rc = RESERVATION_NOT_BACKFILL;
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    // The collection's lock is held on entry, is let go only around initializeResources and is
    // held again afterwards. The early return above comes before this exchange, so the caller
    // finds the lock as it left it on both ways.
    collection.lock().v();
    time_t now = Clock::get().now();
    int freeInitiators = 0, freeDstg = 0, domains = 0;
    hard->initializeResources(now, freeInitiators, freeDstg, domains, true, nullptr);
    collection.lock().p();
    // The reservations in setup or active hold their machines from V0 to their end.
    ReservationBookings::addActiveReservationEvents();
    // The machines are needed from the beginning of the setup, not from the start, so a start at
    // 10600 with a setup of 600 is planned from 10000.
    const int64_t begin = start_time - setup_time_;
    VirtualSpaces* vs = virtual_spaces();
    if (!recurring) {
        ReservationBookings::insert_reservation_virtual_space(begin, start_time + duration, nullptr, 1);
        first_space = HardTimeline::addVirtualSpace(begin);
        // A negative index means that no point was added; the search then begins at point 0.
        // first_space itself keeps the negative value, so the selection knows there is nothing to
        // remove.
        vs->currentSpace = first_space < 0 ? 0 : first_space;
        vs->lastSpace = vs->computeLastInterferingVirtualSpace(start_time + duration);
        // The range must contain at least the point where the request begins. If the last
        // interfering point were 1 and the first 2, it becomes 2 to 2 instead of an empty range.
        if (vs->lastSpace < vs->currentSpace) vs->lastSpace = vs->currentSpace;
        dprintfx(kRes,
                 "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make ONE_TIME "
                 "reservation, newVS:%d  liVS:%d\n",
                 first_space, vs->lastSpace);
        return rc;
    }
    // A recurring request: the one-time reservations that meet one of its occurrences are booked at
    // their own times, the recurring ones that may meet it take their machines at its first setup, and
    // the machines must be free from there to the end of the plan.
    std::vector<ReservationAllocation*> interrupting;
    std::vector<cmReservation*> conflicting;
    cmReservations* all = cmReservations::the();
    std::vector<cmReservation*> existing = all ? all->copyGlobal(kTag) : std::vector<cmReservation*>();
    for (cmReservation* r : existing) {
        if (!r->isRecurring()) {
            // Only waiting one-time reservations are looked at, because those in setup or active
            // were booked by addActiveReservationEvents above.
            if (r->state_ == RESERVATION_WAITING && interruptsSchedule(r->setup_time_, r->endTime())) {
                auto* a = new ReservationAllocation(r, r->start_time_);
                a->holdReservationMachines();
                interrupting.push_back(a);
            }
            continue;
        }
        if (r->state_ == RESERVATION_CANCEL || r->state_ == RESERVATION_COMPLETE) continue;
        if (mayMeet(r)) {
            // The list's references are released right after this loop, but the conflicting
            // reservations are used again further down. Each therefore gets a reference of its
            // own, released after its machines have been taken.
            r->get_ref(kTag);
            conflicting.push_back(r);
        } else {
            dprintfx(kRes,
                     "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Skip recurring "
                     "reservation %s, never overlap\n",
                     r->reservation_id_.c_str());
        }
    }
    for (cmReservation* r : existing) r->rel_ref(kTag);
    ReservationBookings::addReservationVirtualSpace(interrupting, false);
    first_space = HardTimeline::addVirtualSpace(begin);
    dprintfx(kRes,
             "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make RECURRING "
             "reservation, newVS:%d\n",
             first_space);
    const int point = first_space < 0 ? 0 : first_space;
    for (cmReservation* r : conflicting) {
        // A recurring reservation that may meet the request at some occurrence is booked at the
        // request's first point, whatever its own times are. Its machines are thus ruled out for
        // the whole series, not for one date.
        ReservationAllocation hold(r, r->start_time_);
        hold.holdReservationMachines();
        hold.take(point, point);
        r->rel_ref(kTag);
    }
    vs->currentSpace = point;
    vs->lastSpace = vs->numSpaces - 1;
    return rc;
}

// The search starts at from - duration + 1, the earliest start whose run ends after from. With
// from 10000, to 12000, a duration of 3600 and a setup of 600, it starts at 6401. An occurrence at
// 12500 sets up at 11900 and meets the reservation; one at 12600 sets up at 12000 and does not.
bool MakeReservationInboundTransaction::interruptsSchedule(int64_t from, int64_t to) const {
    // The first occurrence whose run reaches past from, and whether its setup begins before to.
    const int64_t t = recurring_schedule.nextOccurrence(from - duration + 1);
    if (t == RecurringSchedule::kNone || (expiration > 0 && t > expiration)) return false;
    return t - setup_time_ < to;
}

// Walks through both series side by side, moving on the one that lies earlier, until two
// occurrences meet or the search ends. When the search cannot prove that they stay apart, the
// answer is true: that costs the request some machines, whereas a wrong false could reserve one
// machine twice.
bool MakeReservationInboundTransaction::mayMeet(cmReservation* r) const {
    static constexpr int64_t kSearch = 31622400;  // 366 days
    cmReservation* o = r->occurrence();
    const RecurringSchedule& theirs = r->recurringSchedule();
    // The walk starts from the other reservation's current occurrence if it has one, since its
    // earlier ones are over; otherwise from the schedule's first start.
    int64_t cur = o ? o->start_time_ : theirs.start();
    int64_t mine = start_time;
    int64_t searchEnd = std::max(mine, cur) + kSearch;
    bool bounded = false;
    // If either series expires within the year, the search covers all the time they share. bounded
    // records this, so that finding no meeting is then a proof.
    if (expiration > 0 && expiration < searchEnd) {
        searchEnd = expiration;
        bounded = true;
    }
    if (r->expiration_ > 0 && r->expiration_ < searchEnd) {
        searchEnd = r->expiration_;
        bounded = true;
    }
    dprintfx(kRes,
             "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: new_st:%d, "
             "every_search_end_time:%d\n",
             static_cast<int>(mine), static_cast<int>(searchEnd));
    // Each step moves one of the two starts on by at least a minute: the walk is bounded by the search's
    // minutes; a walk that would go on further counts as a meeting.
    for (int64_t steps = 0; searchEnd >= mine && mine != RecurringSchedule::kNone; ++steps) {
        if (cur == RecurringSchedule::kNone || (r->expiration_ > 0 && cur > r->expiration_)) break;
        // The bound is 1054080 steps: 527040 minutes in 366 days, once for each of the two series.
        if (steps > kSearch / 60 * 2) return true;
        // Their setup begins only after my run has ended, so my series has to catch up. With my
        // start at 36000, a duration of 3600 and setups of 600, my window is 35400 to 39600; their
        // start at 40200 sets up at 39600 and does not meet it.
        if (cur - r->setup_interval_ >= mine + duration) {
            if (cur + r->duration_ > mine - setup_time_)
                mine = recurring_schedule.nextOccurrence(mine + 60);
            else
                cur = theirs.nextOccurrence(cur + 60);
            continue;
        }
        // With the same numbers, and runs of 3600 on their side too, their start at 32400 ends at
        // 36000, inside my window, and is a meeting. One at 31800 ends at 35400, just as my setup
        // begins, and their series moves on.
        if (cur + r->duration_ > mine - setup_time_) return true;
        cur = theirs.nextOccurrence(cur + 60);
    }
    if (bounded) return false;
    // Schedules of one text and zone repeat alike: a year without meeting is no meeting ever.
    return !(theirs.text() == recurring_schedule.text() && theirs.zone() == recurring_schedule.zone());
}

// Chooses whole machines for the window from setup to end and leaves them in selected_machines,
// which owns the vector. It needs the time points from the preparation and removes the request's
// own point when it is done. A Torus Line request passes through untouched, with its point still
// in place for selectToruslineResources.
int MakeReservationInboundTransaction::selectMachines() {
    const int64_t begin = start_time - setup_time_;
    const int64_t end = start_time + duration;
    const RESPrio who = is_administrator ? RESPRIO_ADMIN_ONLY : RESPRIO_FREE;
    // A Torusline request's partition is chosen by selectToruslineResources, over the same time points.
    if (tl_request) return rc = 0;
    BTreeManager<cmMachine, cmMachine>& tree =
        provision_flag ? cmMachines::the()->Cloudserverpath : cmMachines::the()->serverpath;
    rc = 0;
    if (data_type == RESERVATION_BY_HOSTLIST) {
        // rc is passed along and can be set by the call, so a host list may be refused for a more
        // exact reason than the general one further down.
        selected_machines.reset(selectMachinesForReservation(node_list, rc, begin, end, nullptr, who, 0, tree,
                                                             machine_type, candidates_));
    } else if (data_type == RESERVATION_BY_JOBSTEP && step_) {
        // The state is tested and the machines are chosen under one hold of the step's lock, so
        // the step cannot leave its idle state in between. The read lock is promoted to a write
        // lock only on failure, when the message is written, and one release at the end serves all
        // branches.
        step_->lock().pr_promote();
        const int state = step_->state();
        if (!step_idle_like(state)) {
            rc = RESERVATION_JOBSTEP_NOT_IDLE;
        } else {
            // The candidates must be gathered before selectMachinesForStep, which compares the
            // scheduler's choice with them.
            const int n = candidates_.gather(begin, end, nullptr, who, tree, machine_type);
            dprintfx(kRes,
                     "RES: MakeReservationInboundTransaction::selectMachines: "
                     "gatherMachinesAvailableForReservation returned %d\n",
                     n);
            selected_machines.reset(selectMachinesForStep());
            if (!selected_machines) {
                string text("Not enough resources to make a reservation to run this step.\n");
                dprintfx(0x100000, "MakeReservationInboundTransaction::selectMachines: %s", text.c_str());
                step_->lock().promote();
                // The reason is stored on the step itself along with the time it was considered,
                // so it does not stay in the log alone.
                Hard::setQueryMessage(step_, text, true);
                time_t when = Clock::get().now();
                Hard::setConsideredAt(step_, when);
            }
        }
        step_->lock().v();
    } else if (data_type == RESERVATION_BY_NODE) {
        const int n = candidates_.gather(begin, end, nullptr, who, tree, machine_type);
        dprintfx(kRes,
                 "RES: MakeReservationInboundTransaction::selectMachines: "
                 "gatherMachinesAvailableForReservation returned %d\n",
                 n);
        selected_machines.reset(candidates_.select(number_of_nodes));
    }
    // Takes back the time point added for this request. Point 0 is not removed, and a negative
    // value means none was added. Setting -1 afterwards keeps a second removal from hitting a
    // point that is not this request's.
    if (first_space > 0) HardTimeline::removeVirtualSpace(first_space);
    first_space = -1;
    // An empty choice becomes a lack of resources only if no reason is set yet, so
    // RESERVATION_JOBSTEP_NOT_IDLE, for example, reaches the schedd unchanged.
    if ((!selected_machines || selected_machines->empty()) && rc == 0) rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    if (rc == 0 && !selected_machines) rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    dprintfx(kRes, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", rc,
             reservation_rc(rc));
    return rc;
}

// The counterpart of selectMachines for requests that need a partition: by the job step's needs or
// by a number of cnodes. For other requests it returns 0 at once and leaves the machines already
// selected as they are.
int MakeReservationInboundTransaction::selectToruslineResources() {
    if (!tl_request) return 0;
    TlReserver who;
    who.who_can_reserve = is_administrator ? RESPRIO_ADMIN_ONLY : RESPRIO_FREE;
    who.owner = owner;
    // start_time is the first occurrence's start for a recurring request.
    const int64_t begin = start_time - setup_time_;
    const int64_t end = start_time + duration;
    rc = 0;
    cmTlPartition* p = nullptr;
    if (data_type == RESERVATION_BY_JOBSTEP && step_)
        p = selectToruslineResourcesForReservation(step_, begin, end, nullptr, who);
    else if (data_type == RESERVATION_BY_TL_CNODE)
        p = selectToruslineResourcesForReservation(number_of_tl_cnodes, begin, end, nullptr, who);
    selected_partition_.reset(p);
    // selected_partition_ takes hold of the partition first, and only then is the reference that
    // came with it released. In the other order the partition could be gone before it is kept.
    if (p) p->rel_ref("cmTlPartition* selectToruslineResourcesForReservation(cmStep*, int, int, cmReservation*, RESPrio)");
    if (first_space > 0) HardTimeline::removeVirtualSpace(first_space);
    first_space = -1;
    if (!selected_partition_) rc = RESERVATION_NOT_ENOUGH_RESOURCES;
    dprintfx(1, "RES: MakeReservationCmd: selectToruslineResources: return code = %d(%s).\n", rc,
             reservation_rc(rc));
    return rc;
}

// Builds the reservation from the request, files it, answers and binds the steps. It must run
// under do_command's locks with the selections done. On failure it sends no answer and leaves the
// code in rc for do_command to send.
int MakeReservationInboundTransaction::makeReservation() {
    auto* r = new cmReservation();
    // A reference of its own keeps the reservation alive through the answer, the binding and the
    // sending below, whatever happens to it once it is filed. Both ways out release it.
    r->get_ref(kTag);
    // A request that names neither kind of binding gets the firm one. This comes before mode_ is
    // set, so the reservation records the choice: a mode with neither bit gains only the firm bit,
    // and its other bits stay.
    if ((mode & (RESERVATION_FIRM_BINDING | RESERVATION_SOFT_BINDING)) == 0) mode |= RESERVATION_FIRM_BINDING;
    const int64_t now = Clock::get().now();
    r->reservation_id_ = reservation_id;
    r->schedd_host_ = schedd_host;
    r->owner_ = owner;
    r->group_ = group;
    r->setup_interval_ = setup_time_;
    r->setReservationStartTime(start_time);
    r->duration_ = duration;
    r->mode_ = mode;
    r->users_ = users;
    r->groups_ = groups;
    r->creation_time_ = now;
    r->modification_time_ = now;
    r->provision_flag_ = provision_flag;
    r->machine_type_ = machine_type;
    if (recurring) {
        r->reservation_type_ = RESERVATION_RECURRING;
        r->setRecurringSchedule(recurring_schedule);
        r->expiration_ = expiration;
    }
    r->reservationLastModifiedBy(owner);
    // Only one of the two selections is filled: a Torus Line request has a partition and no
    // machine list, other requests a machine list and no partition.
    r->addMachines(selected_machines.get());
    if (selected_partition_) r->setReservationTlPartition(selected_partition_.get());
    r->initializeCM(user_record, group_record);
    cmReservations* all = cmReservations::the();
    // Filed before the answer: a reservation the schedd hears of is live here.
    if (!all || all->enqueue_reservation(r, false) == EnqueueResult::Refused) {
        rc = RESERVATION_CREATE_FAILED;
        dprintfx(1,
                 "RES: MakeReservationCmd: makeReservation failed to create a cmReservation object: return "
                 "code = %d(%s).\n",
                 rc, reservation_rc(rc));
        r->rel_ref(kTag);
        return rc;
    }
    // The result of sending is not tested, and the reservation stays even if the reply is lost. If
    // the schedd then asks again, the duplicate test in checkRequest answers 0.
    answer(0);
    // The cycle is asked for now, but the negotiator is woken only by the destructor, which acts
    // on this flag. By then do_command has returned and its locks are released, so the thread does
    // not wake just to wait for them.
    made_ = true;
    if (QueueHost* host = QueueHost::the()) host->wantCycle();
    // The job step the machines were chosen for, and for a job command file's job every step that asked.
    if (step_) bind_reservation_steps(step_, r, "MakeReservationCmd");
    string text;
    dprintfx(kRes, "%s", r->to_string(text).c_str());
    sendReservationData(r);
    r->rel_ref(kTag);
    return rc = 0;
}
