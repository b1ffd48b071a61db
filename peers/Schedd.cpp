// Oxbar_schedd: its record, its reports and the orders of a reset.
#include "peers/Schedd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/ClassAccess.h"
#include "config/ConfigParse.h"
#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/MachineEndpoints.h"
#include "peers/PeerReports.h"
#include "peers/ScheddModify.h"
#include "peers/ScheddQuery.h"
#include "peers/ScheddMCluster.h"
#include "peers/ScheddMove.h"
#include "peers/ScheddControl.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"
#include "util/Vector.h"
#include "stream/VectorRoute.h"

namespace {

constexpr const char* kScheddName = "Oxbar_schedd";
constexpr const char* kScheddSocket = "Oxbar_schedd_stream";
constexpr int kDefaultScheddPort = 9605;
// The element that ends a list of reservations, and the one the central manager ends its list with.
constexpr int kEndOfOurReservations = 0;
// Reservations a central manager may send back in one exchange before the schedd stops reading.
constexpr int kMaxReservationsRead = 100000;

// Creates dir (and its parents) with mode 0700 where missing. 0, or -1 with errno.
int make_folder(const string& dir) {
    // The loop cuts the path at each slash and at its end, so parents are made before children:
    // "/a/b" gives "/a" at 2 and "/a/b" at 4. Starting at 1 keeps a leading slash from yielding an
    // empty part. An empty path skips the loop and fails in stat.
    std::string path = dir.c_str();
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        // EEXIST is the normal case for a parent that is already there. It is also what mkdir
        // reports when a plain file has that name, so the stat after the loop must still prove
        // that the result is a folder.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// Sends one integer as an element of its own, the form in which a list of elements is ended. The
// element lives just for this call and is discarded whether or not the route succeeds; the caller
// still has to end the record.
int route_int_element(OxStream& s, int value) {
    Element* e = Element::allocate_int(value);
    // A const reference cannot bind to an overload that takes a changeable pointer, as the reading
    // side of an exchange does with its null pointer.
    Element* const& ref = e;
    const int rc = s.route(ref);
    Element::discard(e);
    return rc;
}

// Whether machine (a sender's verified name) is the one named: the same name in any case, or the canonical
// name of the one named (CENTRAL_MANAGER_LIST may give a short name, as the master allows).
bool same_machine(const string& machine, const string& named) {
    // Two empty names do not match: an unidentified sender must not pass for a central manager
    // that is itself not known yet.
    if (machine.empty() || named.empty()) return false;
    if (strcasecmpx(machine.c_str(), named.c_str()) == 0) return true;
    string canonical = named;
    // The last comparison is exact, so the sender's name is folded to lower case first. With
    // "Node1.site" as sender and "node1" as the configured name, the match holds once
    // adjustHostName has turned the latter into "node1.site".
    string lower = machine;
    lower.to_lower();
    return adjustHostName(canonical) == 0 && canonical == lower;
}

}  // namespace

// Writes the schedd's share of a machine record. Pending and held are set to 0 outright since the
// caller has no counts for them, and the time stamp is that of the call, so the record should be
// filled just before it is encoded.
void fill_schedd_machine(OxMachine& m, int scheddState, int totalSteps, int idleSteps, int startingSteps,
                         int runningSteps) {
    m.set_schedd_state(scheddState);
    m.set_total_jobs(totalSteps);
    m.set_idle_jobs(idleSteps);
    m.set_pending_jobs(0);
    m.set_starting_jobs(startingSteps);
    m.set_running_jobs(runningSteps);
    m.set_held_jobs(0);
    m.set_time_stamp(Clock::get().now());
}

Schedd::Schedd()
    : PeerProcess(kScheddName, kScheddSocket,
                  PeerKeywords{Kw::SCHEDD_LOG, Kw::MAX_SCHEDD_LOG, Kw::SCHEDD_LOG_BUFFER, Kw::SCHEDD_LOG_TRUNCATE,
                               Kw::SCHEDD_DEBUG, Kw::SCHEDD_STREAM_PORT},
                  kDefaultScheddPort),
      state_lock_("schedd state", kRankLeaf) {}

Schedd::~Schedd() {
    // The timers and the connection threads run this class's code: they end before it goes.
    reportTimer().stop();
    spool_timer_.stop();
    fair_share_.stop();
    // No new connection may arrive while waitForConnections waits, so the listeners stop first.
    // The cluster and run tables stop after that, because command handlers on those connections
    // still use them.
    stopListeners();
    waitForConnections();
    clusters_.stop();
    run_.stop();
    // Unsent reports call back into the run table when they are purged.
    stopQueues();
}

// Binds each transaction code to the handler class that CommandDriver runs for it. Some codes
// share a class: SEND_ALL_JOBS and REMOTE_SEND_ALL_JOBS both reach ScheddSendAllJobs, which tells
// them apart by its route flag. A code added to a shared class needs a look at how that class
// reads its record.
void Schedd::fillCommands(CommandTable& table) {
    table.set(SEND_ALL_JOBS, transaction_name(SEND_ALL_JOBS), &CommandDriver<ScheddSendAllJobs>::run);
    table.set(REMOTE_SEND_ALL_JOBS, transaction_name(REMOTE_SEND_ALL_JOBS), &CommandDriver<ScheddSendAllJobs>::run);
    table.set(ENABLE_NEGOTIATOR_QUEUE, transaction_name(ENABLE_NEGOTIATOR_QUEUE),
              &CommandDriver<ScheddEnableNegotiatorQueue>::run);
    table.set(REMOTE_ENABLE_NEGOTIATOR_QUEUE, transaction_name(REMOTE_ENABLE_NEGOTIATOR_QUEUE),
              &CommandDriver<ScheddEnableNegotiatorQueue>::run);
    table.set(REFETCH_JOBS, transaction_name(REFETCH_JOBS), &CommandDriver<ScheddRefetchJobs>::run);
    table.set(SEND_ALL_RESERVATIONS, transaction_name(SEND_ALL_RESERVATIONS),
              &CommandDriver<ScheddSendAllReservations>::run);
    table.set(MAKE_RESERVATION, transaction_name(MAKE_RESERVATION),
              &CommandDriver<ScheddMakeReservation>::run);
    table.set(CHANGE_RESERVATION, transaction_name(CHANGE_RESERVATION),
              &CommandDriver<ScheddChangeReservation>::run);
    table.set(REMOVE_RESERVATION, transaction_name(REMOVE_RESERVATION),
              &CommandDriver<ScheddRemoveReservation>::run);
    table.set(JOB_BIND, transaction_name(JOB_BIND), &CommandDriver<ScheddJobBind>::run);
    table.set(SUBMIT_JOB, transaction_name(SUBMIT_JOB), &CommandDriver<ScheddSubmitJob>::run);
    table.set(JOB_NOTRUN, transaction_name(JOB_NOTRUN), &CommandDriver<ScheddJobNotRun>::run);
    table.set(JOB_ELIGIBLE_TIME, transaction_name(JOB_ELIGIBLE_TIME), &CommandDriver<ScheddJobEligibleTime>::run);
    table.set(JOB_FLAGS, transaction_name(JOB_FLAGS), &CommandDriver<ScheddJobFlags>::run);
    table.set(JOB_PRIO, transaction_name(JOB_PRIO), &CommandDriver<ScheddJobPrio>::run);
    table.set(MODIFY_JOB, transaction_name(MODIFY_JOB), &CommandDriver<ScheddModifyJob>::run);
    table.set(JOB_START, transaction_name(JOB_START), &CommandDriver<ScheddJobStart>::run);
    table.set(JOB_START_LOCAL_CLUSTER, transaction_name(JOB_START_LOCAL_CLUSTER), &CommandDriver<ScheddJobStart>::run);
    table.set(JOB_START_MAIN_CLUSTER, transaction_name(JOB_START_MAIN_CLUSTER), &CommandDriver<ScheddJobStart>::run);
    table.set(JOB_TERMINATE, transaction_name(JOB_TERMINATE), &CommandDriver<ScheddJobTerminate>::run);
    table.set(MACHINE_DOWN, transaction_name(MACHINE_DOWN), &CommandDriver<ScheddMachineDown>::run);
    table.set(PREEMPT_JOB, transaction_name(PREEMPT_JOB), &CommandDriver<ScheddPreemptJob>::run);
    table.set(RESUME_JOB, transaction_name(RESUME_JOB), &CommandDriver<ScheddResumeJob>::run);
    table.set(STEP_STARTED, transaction_name(STEP_STARTED), &CommandDriver<ScheddStepStarted>::run);
    table.set(STEP_ENDED, transaction_name(STEP_ENDED), &CommandDriver<ScheddStepEnded>::run);
    table.set(QUERY_JOBS, transaction_name(QUERY_JOBS), &CommandDriver<ScheddQueryJobs>::run);
    table.set(QUERY_JOB_SCHEDD, transaction_name(QUERY_JOB_SCHEDD), &CommandDriver<ScheddQueryJobs>::run);
    table.set(QUERY_CLUSTERS, transaction_name(QUERY_CLUSTERS), &CommandDriver<ScheddMClusterQuery>::run);
    table.set(MOVE_JOB, transaction_name(MOVE_JOB), &CommandDriver<ScheddMoveJob>::run);
    table.set(REMOTE_CM_CONTACT, transaction_name(REMOTE_CM_CONTACT), &CommandDriver<ScheddRemoteCMContact>::run);
    table.set(DISTRIBUTE_JOB, transaction_name(DISTRIBUTE_JOB), &CommandDriver<ScheddDistributeJob>::run);
    table.set(JOB_COPY, transaction_name(JOB_COPY), &CommandDriver<ScheddJobCopyIn>::run);
    table.set(SHARE_STATE, transaction_name(SHARE_STATE), &CommandDriver<ScheddShareStateIn>::run);
    table.set(CLUSTER_DOWN, transaction_name(CLUSTER_DOWN), &CommandDriver<ScheddClusterDown>::run);
    table.set(SEND_JOB_MAP, transaction_name(SEND_JOB_MAP), &CommandDriver<ScheddSendJobMap>::run);
    table.set(REMOVE_DUPLICATE_REMOTE_JOB, transaction_name(REMOVE_DUPLICATE_REMOTE_JOB),
              &CommandDriver<ScheddRemoveDuplicateRemoteJob>::run);
    table.set(FAIR_SHARE_ORDER, transaction_name(FAIR_SHARE_ORDER), &CommandDriver<ScheddFairShareOrder>::run);
    table.set(DRAIN, transaction_name(DRAIN), &CommandDriver<ScheddDrain>::run);
    table.set(RESUME, transaction_name(RESUME), &CommandDriver<ScheddResume>::run);
    table.set(CONTROL, transaction_name(CONTROL), &CommandDriver<ScheddPurge>::run);
}

// Prepares the spool, the tables that live in it, the startd addresses and the set of classes. A
// failure is logged and not returned, so the daemon goes on: without a usable spool the job table
// and the run table stay unopened, yet the callbacks and addresses below are still set.
void Schedd::setUp() {
    spool_ = config_ ? config_->get_string(Kw::SPOOL) : string();
    if (spool_.empty()) {
        dprintfx(1, "%s: SPOOL is not configured.\n", myName());
    } else if (make_folder(spool_) != 0) {
        dprintfx(1, "%s: Cannot create the spool folder %s: %s\n", myName(), spool_.c_str(), std::strerror(errno));
    } else {
        dprintfx(1, "%s: Spool folder %s.\n", myName(), spool_.c_str());
        string history = config_ ? config_->get_string(Kw::HISTORY) : string();
        // With no HISTORY keyword the file goes into the spool, so a spool of "/var/ox" gives
        // "/var/ox/history". The reservation history gets its default in the same way.
        if (history.empty()) history = spool_ + "/history";
        if (config_)
            for (const string& word : config_->get_list(Kw::ACCT))
                if (equals_nocase(word, "A_DETAIL")) jobs_.setHistoryDetail(true);
        if (!jobs_.open(spool_, history)) {
            dprintfx(1, "%s: The spool cannot be used: no job is accepted.\n", myName());
        } else {
            // The run table works on the job table, so it is opened only after that one opened.
            // Fair share and the reservations do not depend on the jobs and are opened in either
            // case.
            run_.open(this, &jobs_, spool_, netConfig().hostName, netConfig().oxbarUser,
                      config_ ? config_->get_string(Kw::STEP_NOTIFY) : string());
        }
        fair_share_.open(spool_, netConfig().hostName);
        string resHistory = config_ ? config_->get_string(Kw::RESERVATION_HISTORY) : string();
        if (resHistory.empty()) resHistory = spool_ + "/reservation_history";
        reservations_.open(spool_, netConfig().hostName, resHistory);
    }
    if (config_)
        FairShare::setSettings(config_->get_int(Kw::FAIR_SHARE_TOTAL_SHARES), config_->get_int(Kw::FAIR_SHARE_INTERVAL));
    if (config_) readStartdAddresses(*config_);
    // The job table is given plain functions without an object; they find the schedd again through
    // PeerProcess::thePeer.
    jobs_.setOnFiled(&Schedd::jobsFiled);
    jobs_.setOnCheckpointDue(&Schedd::checkpointDue);
    static constexpr const char* kTag = "Schedd::setUp";
    if (config_) {
        for (const string& name : config_->stanza_names(kStanzaMachine)) {
            Stanza* m = config_->find_stanza(name, kStanzaMachine, kTag);
            if (!m) continue;
            // Collects the classes that machine stanzas name, so that checkClassAndGroup accepts a
            // class that has no stanza of its own. No stanza is passed over here, not even one
            // called "default", which readStartdAddresses leaves out.
            for (const NameValue& item : m->get_items(SKey::class_)) machine_classes_.insert(item.name.c_str());
            m->rel_ref(kTag);
        }
    }
}

const string& Schedd::hostName() { return netConfig().hostName; }

// The list of filed jobs is not needed: the job table itself remembers which jobs are unsent, and
// sendNewJobs asks it. If the peer is not a schedd, nothing happens.
void Schedd::jobsFiled(const std::vector<Job*>&) {
    if (auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer)) schedd->sendNewJobs();
}

// Does no checkpoint itself; it just wakes the spool timer ahead of its interval.
void Schedd::checkpointDue() {
    if (auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer)) schedd->spool_timer_.wakeup();
}

// Queues at most one waiting JobNew. Nothing is lost while the queue is disabled: the jobs stay
// marked unsent, and enableNegotiatorQueue calls this again once the central manager allows it.
void Schedd::sendNewJobs() {
    if (!negotiatorQueueEnabled() || !jobs_.hasUnsent()) return;
    // The JobNew already waiting takes these jobs too.
    if (!ScheddJobNew::claimWaiting()) return;
    queueNegotiator(new ScheddJobNew());
}

// Checks every step's class and group, and fills in missing ones on the way, so the job is changed
// even when the answer is a refusal. The first bad step decides the result: its code is returned
// and *why is set. On kAccepted *why is left as it was.
int Schedd::checkClassAndGroup(Job& job, string* why) {
    static constexpr const char* kTag = "Schedd::checkClassAndGroup";
    if (!config_) {
        *why = "The schedd has no configuration.";
        return ScheddJobs::kBadClass;
    }
    Stanza* user = config_->get_stanza(job.owner(), kStanzaUser, kTag);
    const string defaultClass = user ? user->get_string(SKey::default_class) : string();
    const string defaultGroup = user ? user->get_string(SKey::default_group) : string();
    if (user) user->rel_ref(kTag);
    // Counts from 0, and the refusal texts use it as it is: the third step of a job is reported as
    // step 2.
    int index = 0;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* step = job.getFirstJobStep(cur); step; step = job.getNextJobStep(cur), ++index) {
        StepVars* v = step->stepVars();
        if (!v) {
            *why = string::format("Step %d of the job has no variables.", index);
            return ScheddJobs::kBadJob;
        }
        // The step's own class wins, then the owner's default_class, then "No_Class". That last
        // name gets no exemption below: it too must have a class stanza or be named by a machine
        // stanza.
        if (v->class_name_.empty()) v->class_name_ = defaultClass.empty() ? string("No_Class") : defaultClass;
        if (v->group_name_.empty()) v->group_name_ = defaultGroup.empty() ? string("No_Group") : defaultGroup;
        Stanza* cls = config_->find_stanza(v->class_name_, kStanzaClass, kTag);
        const bool classKnown = cls || machine_classes_.count(v->class_name_.c_str());
        if (cls) cls->rel_ref(kTag);
        if (!classKnown) {
            *why = string::format("Class \"%s\" of step %d is not a configured class.", v->class_name_.c_str(),
                                  index);
            return ScheddJobs::kBadClass;
        }
        Stanza* grp = config_->find_stanza(v->group_name_, kStanzaGroup, kTag);
        // Unlike "No_Class", the fallback group needs no stanza, so an owner without a default
        // group can still submit if the class admits that group.
        const bool groupKnown = grp || v->group_name_ == "No_Group";
        if (grp) grp->rel_ref(kTag);
        if (!groupKnown) {
            *why = string::format("Group \"%s\" of step %d is not a configured group.", v->group_name_.c_str(),
                                  index);
            return ScheddJobs::kBadGroup;
        }
        // The class's lists as a class change reads them: the user's refusal before the group's.
        if (!parse_user_in_class(job.owner(), v->class_name_, *config_)) {
            *why = string::format("Class \"%s\" is not valid for user \"%s\".", v->class_name_.c_str(),
                                  job.owner().c_str());
            return ScheddJobs::kBadClass;
        }
        if (!parse_group_in_class(v->group_name_, v->class_name_, *config_)) {
            *why = string::format("Class \"%s\" is not valid for group \"%s\".", v->class_name_.c_str(),
                                  v->group_name_.c_str());
            return ScheddJobs::kBadClass;
        }
    }
    return ScheddJobs::kAccepted;
}

// Here *group is both input and output: an empty one is replaced by the owner's default_group or
// by "No_Group", and the replacement stays even if the check then fails. *why is written only on
// failure.
bool Schedd::checkReservationGroup(const string& owner, string* group, string* why) {
    static constexpr const char* kTag = "Schedd::checkReservationGroup";
    if (!config_) {
        *why = "The schedd has no configuration.";
        return false;
    }
    if (group->empty()) {
        Stanza* user = config_->get_stanza(owner, kStanzaUser, kTag);
        *group = user ? user->get_string(SKey::default_group) : string();
        if (user) user->rel_ref(kTag);
        if (group->empty()) *group = "No_Group";
    }
    Stanza* grp = config_->find_stanza(*group, kStanzaGroup, kTag);
    const bool known = grp || *group == "No_Group";
    if (grp) grp->rel_ref(kTag);
    if (!known) *why = string::format("Group \"%s\" is not a configured group.", group->c_str());
    return known;
}

// Builds a detached machine record with the current step counts, encodes it and queues it for the
// collector. It serves the start, each periodic report and a change of central manager, so all
// three send the same form of record.
void Schedd::sendScheddInfo() {
    auto* m = dynamic_cast<OxMachine*>(Machine::allocate_detached(netConfig().hostName.c_str()));
    if (!m) return;
    int total = 0, idle = 0, starting = 0, running = 0;
    jobs_.stepCounts(total, idle, &starting, &running);
    fill_schedd_machine(*m, 0, total, idle, starting, running);
    datum record;
    const int rc = encode_inner_record({m}, &record);
    // The report carries the encoded bytes and not the machine, so the machine can go before the
    // report is sent. This comes ahead of the test of rc so that a failed encoding does not leak
    // it.
    Element::discard(m);
    if (!rc) {
        dprintfx(1, "%s: Cannot encode the schedd record.\n", myName());
        return;
    }
    // The record is moved into the report. The callback has to be set before queueCollector, since
    // a queued report may be sent at any moment. It uses this schedd's fair_share_, one more
    // reason why the destructor stops the queues while the members still exist.
    auto* report = new PeerReport(SCHEDD_INFO, std::move(record), PeerReport::Answer::kInteger);
    // The answer is the central manager's fair-share interval, 0 while fair share is off there.
    report->setOnDequeued([this, report] { fair_share_.setCmAnswer(report->answerValue()); });
    queueCollector(report);
}

void Schedd::startReports() {
    // A spool that could not be written is tried again on it, so that it recovers without a submission.
    spool_timer_.update_interval(reportIntervalMs());
    // The reset is queued ahead of the first record, the same order as in announceAgain.
    queueCollector(new PeerReport(SCHEDD_RESET));
    sendScheddInfo();
    // After a restart the startds tell which steps still run; the reports left unsent go out.
    run_.askStartds();
    run_.kick();
}

void Schedd::announceAgain() {
    // A reset, then the schedd's report: the new central manager asks for every job (SendAllJobs).
    queueCollector(new PeerReport(SCHEDD_RESET));
    sendScheddInfo();
}

void Schedd::periodicReport() {
    sendScheddInfo();
    run_.kick();
    clusters_.checkTimeouts(*this);
}

// Used at start and on SIGHUP. It replaces the process-wide endpoints and the run table's set of
// startd machines as a whole, so a machine dropped from the configuration disappears from both.
void Schedd::readStartdAddresses(OxConfig& config) {
    MachineEndpoints endpoints = machine_endpoints_of(config);
    int placed = 0;
    // Adds 1 for a stanza with an address, a port or both. Of three stanzas, one with both, one
    // with just a port and one with neither, 2 are counted. The count must precede
    // set_machine_endpoints, which takes the contents of endpoints away.
    for (const auto& [name, e] : endpoints.machines) placed += !e.address.empty() || e.startdPort > 0;
    dprintfx(1, "%s: %d machine stanzas name their startd's address or port.\n", myName(), placed);
    std::set<std::string> machines;
    for (const string& name : config.stanza_names(kStanzaMachine))
        if (name != "default") machines.insert(name.c_str());
    set_machine_endpoints(std::move(endpoints));
    run_.setStartdMachines(std::move(machines), netConfig().commDir);
}

// Reads the configuration into a separate object, so a file that cannot be read leaves the
// addresses in use untouched. config_ and machine_classes_ are not renewed: a class newly named in
// a machine stanza is still refused until a restart.
void Schedd::handleSighup() {
    static constexpr const char* kTag = "Schedd::handleSighup";
    auto* fresh = new OxConfig;
    fresh->get_ref(kTag);
    string err;
    if (fresh->read(configDirectory().empty() ? nullptr : configDirectory().c_str(), &err) != 0) {
        dprintfx(1, "%s: SIGHUP: the configuration cannot be read (%s); the startd addresses stay.\n", myName(),
                 err.c_str());
    } else {
        dprintfx(1, "%s: SIGHUP: the startd addresses are read again; the rest of the configuration is read at "
                    "start.\n", myName());
        readStartdAddresses(*fresh);
    }
    fresh->rel_ref(kTag);
}

void Schedd::enableNegotiatorQueue() {
    state_lock_.p();
    queue_enabled_ = true;
    // The lock is given back before sendNewJobs, which takes it again through
    // negotiatorQueueEnabled. The flag must already be on by then, or the jobs filed while the
    // queue was off would not go out.
    state_lock_.v();
    sendNewJobs();
    run_.queueEnabled();
}

bool Schedd::negotiatorQueueEnabled() {
    state_lock_.p();
    const bool on = queue_enabled_;
    state_lock_.v();
    return on;
}

const char* ScheddOrder::from() const { return machine() ? machine()->name().c_str() : "an unknown machine"; }

// Accepts an order only from a daemon on the machine now known as central manager, and logs the
// reason for a refusal. While no central manager is known, same_machine fails on the empty name
// and each such order is refused.
bool Schedd::fromCentralManager(const InboundTransAction& t, const char* what) {
    if (!t.peerIsDaemon()) {
        // An ordinary user's connection has no machine: the user is all the log can name.
        dprintfx(1, "%s refused: user %s may not give daemon orders.\n", what,
                 t.stream()->userName().c_str());
        return false;
    }
    // The machine is the verified sender's (the connection header's name, checked against its address).
    const string from = t.machine() ? string(t.machine()->name()) : string();
    const string manager = centralManagerHost();
    if (!same_machine(from, manager)) {
        dprintfx(1, "%s from %s refused: only the central manager (%s) gives it.\n", what,
                 from.empty() ? "an unknown machine" : from.c_str(),
                 manager.empty() ? "none known" : manager.c_str());
        return false;
    }
    return true;
}

// The common gate of the orders: it checks the sender, then hands over to the subclass's exchange.
// An order that centralManagerOrder() marks needs the central manager; for the others a daemon
// connection is enough. A refusal sets status_ to 0 before any of the order's record is read.
void ScheddOrder::do_command() {
    // The transaction code is in the low 24 bits of the route flag; the mask drops what is above,
    // so 0x0100000e gives 0x0e.
    const char* name = transaction_name(routeFlag() & 0xffffff);
    auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer);
    bool allowed = false;
    if (centralManagerOrder())
        allowed = schedd && schedd->fromCentralManager(*this, name);
    else if (!(allowed = peerIsDaemon()))
        dprintfx(1, "%s refused: user %s may not give daemon orders.\n", name, stream()->userName().c_str());
    // Both tests are needed: for an order open to any daemon, allowed can be true although the
    // peer is not a schedd.
    if (!schedd || !allowed) {
        status_ = 0;
        return;
    }
    exchange(*schedd);
}

void ScheddSendAllJobs::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    const bool remote = (routeFlag() & 0xffffff) == REMOTE_SEND_ALL_JOBS;
    string cluster;
    // Only the remote form carries a cluster name, and it has to be read before the record is
    // skipped. In the local form cluster stays empty and prints as nothing in the log line.
    if (remote && !(status_ = s.route(cluster))) {
        dprintfx(1, "SendAllJobs from %s: cannot read the cluster name.\n", from());
        return;
    }
    if (!(status_ = s.skiprecord())) {
        dprintfx(1, "SendAllJobs from %s: cannot read the order.\n", from());
        return;
    }
    dprintfx(1, "Got SendAllJobs order from %s%s%s.\n", from(), remote ? " for cluster " : "", cluster.c_str());
    s.encode();
    std::vector<Job*> jobs = schedd.jobs().all("SendAllJobs");
    // Remembers exactly which jobs this list holds. A job filed after the snapshot is not among
    // them, so markSent leaves it unsent and it goes out later.
    std::vector<int> numbers;
    numbers.reserve(jobs.size());
    status_ = 1;
    JobListWriter list(s);
    for (Job* job : jobs) {
        numbers.push_back(job->number_);
        // After a failed write the loop runs on without sending. The references taken by all() are
        // given back in a loop of their own, so that happens on success and on failure alike;
        // markSent is reached only when the whole list got through.
        if (!status_) continue;
        if (!remote) {
            status_ = list.add(job);
            continue;
        }
        // A remote send-all gets after each job the maps the asking cluster keeps of it here (none: 0, 0).
        datum jobMap, credMap;
        schedd.clusters().maps(job->id(), cluster, &jobMap, &credMap);
        status_ = list.addWithMaps(job, jobMap, credMap);
    }
    for (Job* job : jobs) job->rel_ref("SendAllJobs");
    if (status_) status_ = list.end();
    if (!status_) {
        dprintfx(1, "SendAllJobs: cannot send the job list to %s.\n", from());
        return;
    }
    // The central manager has them all now: none waits for a JobNew.
    schedd.jobs().markSent(numbers);
    // A central manager that starts over hears this schedd's usage again.
    schedd.fairShare().sendSoon();
    dprintfx(1, "SendAllJobs: sent %d jobs to %s.\n", static_cast<int>(numbers.size()), from());
}

void ScheddEnableNegotiatorQueue::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    if (!(status_ = s.skiprecord())) {
        dprintfx(1, "EnableNegotiatorQueue from %s: cannot read the order.\n", from());
        return;
    }
    // The queue is enabled before the answer is sent. If the answer fails, the queue stays enabled
    // and only the transaction's status shows the failure.
    schedd.enableNegotiatorQueue();
    dprintfx(1, "Got EnableNegotiatorQueue order from %s.\n", from());
    status_ = send_ack(1);
    if (!status_) dprintfx(1, "EnableNegotiatorQueue: cannot answer %s.\n", from());
}

void ScheddRefetchJobs::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    int flag = 0;
    Vector<string> clusters;
    status_ = s.route(flag);
    // The list of clusters is in the record only when the flag is 1. With any other value the
    // record is skipped at once and names stays empty.
    if (status_ && flag == 1) status_ = clusters.route(s);
    if (status_) status_ = s.skiprecord();
    if (!status_) {
        dprintfx(1, "RefetchJobs from %s: cannot read the order.\n", from());
        return;
    }
    std::vector<string> names;
    for (int i = 0; i < clusters.size(); ++i) names.push_back(clusters[i]);
    // The scale-across jobs submitted here go to those clusters again; their inbound schedds take a copy
    // they keep already as filed.
    const int sent = schedd.clusters().resendCopies(schedd, names);
    string all;
    for (const string& n : names) all += " " + n;
    dprintfx(1, "Got RefetchJobs order from %s for %d clusters%s%s; %d job copies sent.\n", from(), clusters.size(),
             names.empty() ? "" : ":", all.c_str(), sent);
    status_ = send_ack(1);
    if (!status_) dprintfx(1, "RefetchJobs: cannot answer %s.\n", from());
}

// A two-way exchange on one connection: this schedd sends its reservations and an ending integer,
// then reads the central manager's list in the same form and stores it. The two halves must keep
// this order, because each side waits for the other's list to end.
void ScheddSendAllReservations::exchange(Schedd& schedd) {
    static constexpr const char* kTag = "SendAllReservations";
    OxStream& s = *stream();
    s.decode();
    if (!(status_ = s.skiprecord())) {
        dprintfx(1, "SendAllReservations from %s: cannot read the order.\n", from());
        return;
    }
    dprintfx(1, "Got SendAllReservations order from %s.\n", from());
    s.encode();
    std::vector<Reservation*> ours = schedd.reservations().all(kTag);
    const int sent = static_cast<int>(ours.size());
    status_ = 1;
    // Each reservation's reference is given back here, also after a failed route, when the
    // remaining ones are no longer sent.
    for (Reservation* r : ours) {
        if (status_) {
            Element* e = r;
            Element* const& ref = e;
            status_ = s.route(ref);
        }
        r->rel_ref(kTag);
    }
    if (status_) status_ = route_int_element(s, kEndOfOurReservations) && s.endofrecord(TRUE);
    if (!status_) {
        dprintfx(1, "SendAllReservations: cannot send the reservations to %s.\n", from());
        return;
    }
    // The central manager's list ends with an integer element. It is read whole first, the control lock
    // given up meanwhile.
    s.decode();
    if (s.awaitRecord() < 0) {
        status_ = 0;
        dprintfx(1, "SendAllReservations: cannot read the reservations of %s.\n", from());
        return;
    }
    int received = 0, stored = 0;
    // Reads until an integer element, whatever its value. Each reservation is stored as it
    // arrives, so if the list breaks off midway, those already stored stay.
    for (;;) {
        Element* e = nullptr;
        if (!(status_ = s.route(e)) || !e) {
            status_ = 0;
            dprintfx(1, "SendAllReservations: cannot read the reservations of %s.\n", from());
            return;
        }
        if (e->type() == OX_INTEGER) {
            Element::discard(e);
            break;
        }
        // The cast is static, so both the type and the sub-type must be checked first. Anything
        // else is discarded and ends the exchange, since the rest of the stream can no longer be
        // taken for a list of reservations.
        auto* r = e->type() == OX_CONTEXT && e->sub_type() == kTypeReservation ? static_cast<Reservation*>(e)
                                                                               : nullptr;
        if (!r) {
            Element::discard(e);
            status_ = s.refuse("an element that is no reservation");
            return;
        }
        // The reference keeps the reservation alive during store; its release below ends this
        // function's hold on it, whether or not it was stored.
        r->get_ref(kTag);
        // The central manager's copy is the newer one: it replaces ours (store refuses ids not made here).
        stored += schedd.reservations().store(*r);
        r->rel_ref(kTag);
        if (++received >= kMaxReservationsRead) {
            status_ = s.refuse("more than %d reservations in one exchange", kMaxReservationsRead);
            return;
        }
    }
    status_ = s.skiprecord();
    dprintfx(1, "SendAllReservations: sent %d reservations to %s, received %d.\n", sent, from(), received);
    // Refused reservations are logged but do not fail the exchange: with 5 received and 3 stored,
    // the log names 2 and status_ keeps the result of skiprecord.
    if (stored != received)
        dprintfx(1, "SendAllReservations: %d of the %d reservations of %s were not stored.\n",
                 received - stored, received, from());
}
