// Job modification: the checks of the request, the change of each keyword and the order to the schedd.
#include "cm/transactions/ModifyCmd.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "cm/Scheduler.h"
#include "cm/queues/Distribution.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/queues/cmTimedQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/StepOverlap.h"
#include "cm/transactions/TransactionHost.h"
#include "config/ClassAccess.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/Credential.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/ParseConsumableResourceNameCount.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "net/ModifyParms.h"
#include "stream/OxStream.h"
#include "util/TextHelpers.h"

namespace {

constexpr const char* kWho = "ModifyCommand::do_command";
constexpr const char* kFunction = "virtual void ModifyJobInboundTransaction::do_command()";
constexpr const char* kProgram = "Oxbar_negotiator";
constexpr uint64_t kBit15 = 1ULL << 15;
constexpr uint64_t kModifyFlags = kBit15 | D_PRIO;
// A limit in seconds at or above this value counts as unlimited and is not extended; it is also
// the ceiling at which the extended limits and the end times computed in moved() stop.
constexpr int64_t kUnlimitedLimit = 2147483647;

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// Gives an empty string when the step has no job or the job no credential. check_request tests
// that the requester's name is not empty before it compares, so an ownerless step does not match a
// nameless requester.
string step_owner(cmStep* step) {
    Job* job = step->job();
    Credential* c = job ? job->credential() : nullptr;
    return c ? c->owner() : string();
}

// In these states check_request refuses every keyword with -20. The set differs from the one in
// check_step: COMPLETE_PENDING and TERMINATED are refused here but pass there, and NOTRUN is
// refused there but is not listed here.
bool terminating(int st) {
    return st == Step::COMPLETE_PENDING || st == Step::REMOVE_PENDING || st == Step::COMPLETED ||
           st == Step::REMOVED || st == Step::CANCELED || st == Step::TERMINATED;
}

// The states in which a wall-clock change has to move end times as well as the limits. Only the
// two wall-clock keywords consult this test; the others ask idle_like or accept both kinds of
// state.
bool running_like(int st) {
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::PREEMPTED ||
           st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING;
}

// The waiting states: the step holds no machines and may still start.
bool idle_like(int st) {
    return st == Step::IDLE || st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED ||
           st == Step::SCHEDD_IDLE || st == Step::VACATED || st == Step::REJECTED;
}

// For these keywords being the owner of the step is not enough. A keyword left out of this list
// can be changed by its step's owner as well as by an administrator.
bool admin_keyword(int k) {
    return k == MODIFY_WCLIMIT_ADD_MIN || k == MODIFY_PREEMPTABLE || k == MODIFY_SYSPRIO ||
           k == MODIFY_STARTDATE || k == MODIFY_WALL_CLOCK_LIMIT;
}

bool refused_for_scale_across(int k) {
    return k == MODIFY_CONSUMABLE_CPUS || k == MODIFY_CONSUMABLE_MEMORY || k == MODIFY_WCLIMIT_ADD_MIN ||
           k == MODIFY_ACCOUNT_NO || k == MODIFY_PREEMPTABLE || k == MODIFY_RESOURCES ||
           k == MODIFY_NODE_RESOURCES || k == MODIFY_WALL_CLOCK_LIMIT;
}

// The range test depends on the enumerators from MODIFY_TL_SIZE to MODIFY_TL_REQUIREMENTS being
// consecutive, with no other kind of keyword between them. The partition type and the user list
// are named on their own, so a further torusline keyword outside the range must be added here too.
bool torusline_keyword(int k) {
    return (k >= MODIFY_TL_SIZE && k <= MODIFY_TL_REQUIREMENTS) || k == MODIFY_TL_PARTITION_TYPE ||
           k == MODIFY_TL_USER_LIST;
}

// The queues around a change of what orders a waiting step: out before, back after. REQUIRES: "Update
// Queues" and the step's lock held.
template <typename Change>
void refile(cmStep* step, Change change) {
    // The step leaves the queues while it still carries the values it was queued under. Changing
    // them first would leave a queued step whose place no longer agrees with its ordering values.
    cmQueues::dequeue_step(step);
    // Remembers whether the step was in the user queues, so that it is filed again only if it was
    // there before. A step that was not filed, such as one kept out by a hold, does not slip in
    // through a change of priority or date.
    const bool filed = JobCmdBase::leave_user_queues(step);
    change();
    if (filed) cmQueues::add_to_user(step);
    cmQueues::enqueue_step(step);
}

// The message of one catalogue text with the program name first.
template <typename... A>
string message(const char* fmt, A... args) {
    // The program name takes position 1, so a caller's first argument is %2$s in the text. With
    // the arguments "resources" and a step id, %2$s prints resources and %3$s the id.
    return string::format(fmt, kProgram, args...);
}

// Cuts one trailing newline.
string chomp(const string& text) {
    // The callers log the result with a newline of their own, and the same trimmed text goes into
    // the answer to the client.
    if (text.length() > 0 && text.c_str()[text.length() - 1] == '\n')
        return string(text.c_str(), text.length() - 1);
    return text;
}

// The amount of a class limit's item in the statement's units; -1 when it cannot be read.
int64_t limit_amount(const NameValue& item) {
    // The item is put back into the form of a job's statement, so that the job's own parser
    // converts the units: name "mem" with value "2gb" is read as "mem(2gb)". The result can then
    // be compared directly with an amount parsed from a request.
    std::vector<ConsumableResourceCount> one;
    string err;
    string text = item.name;
    text += "(";
    text += item.value;
    text += ")";
    // The text must yield exactly one resource. The -1 given otherwise is the value class_limit
    // also returns for a resource without a limit, and modify_resources enforces only limits of 0
    // or more.
    if (ParseConsumableResourceNameCount(text.c_str(), one, err) != 0 || one.size() != 1) return -1;
    return one[0].amount;
}

// The class limit of the resource (name compared without case) in the stanza's list; -1 when none.
int64_t class_limit(Stanza* cls, SKey list, const string& name) {
    if (!cls) return -1;
    // The first item with a matching name decides; later items of the same name are not read.
    for (const NameValue& item : cls->get_items(list))
        if (strcasecmpx(item.name.c_str(), name.c_str()) == 0) return limit_amount(item);
    return -1;
}

// Calls f for the tasks node by node, in list order. There is no early exit: a caller that wants
// only the first match must keep a flag of its own, as modify_resources does. The callback must
// not add or remove nodes or tasks, because both cursors are live while it runs.
template <typename F>
void for_each_task(cmStep* step, F f) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes().list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* task = node->tasks().list().next(tc)) f(node, task);
    }
}

}  // namespace

// ---- the inbound request ----

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
    // The negotiator is tapped whenever a request object goes away, whether the request was
    // refused, failed to decode or succeeded. The tap in do_command comes on top of this one. The
    // test covers the case that no queue host exists.
    if (QueueHost* host = QueueHost::the()) host->tapNegotiatorThread();
}

// Returns 1 when the step may be changed and 0 when it may not, with the reason only in the log;
// no refusal is recorded for the answer vectors.
int ModifyJobInboundTransaction::check_step(cmStep* step) {
    // Set before the tests, so that a step that exists but is refused can be told from one that
    // was not found.
    stepFound_ = 1;
    if (!permitted_on(step)) {
        dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n", requesterName_.c_str(),
                 sid(step));
        return 0;
    }
    const int st = step->state();
    if (st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED || st == Step::CANCELED ||
        st == Step::NOTRUN) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(step));
        return 0;
    }
    return 1;
}

// Only records the refusal; nothing reaches the client until send_ack_vector runs. Returning
// kRefused lets a check end with "return refuse(...)". The id is usually the step's, but
// modify_class passes the name of the user or group that the class does not admit.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::refuse(int code, const string& id,
                                                                         const string& text) {
    codes_.insert(code);
    step_ids_.insert(id);
    // Codes and ids are recorded together, a text only when there is one, so the list of texts can
    // be shorter. A step that does not exist gives code -15 and its id but no text.
    if (!text.empty()) messages_.insert(text);
    return kRefused;
}

// Sends a refusal in a fixed order that the reader has to follow: -1 as a record of its own, then
// the array of codes, the array of ids and, for newer peers, the array of texts, closed by one end
// of record. The first failure stops the sending and leaves status_ at 0.
void ModifyJobInboundTransaction::send_ack_vector() {
    OxStream& s = *stream_;
    s.encode();
    // Stands where a request that was not refused gets the 0 of reply(0), and so announces that
    // the vectors follow.
    int minus = -1;
    status_ = s.route(minus);
    if (status_) status_ = s.endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to oxmodify command.\n");
        return;
    }
    auto route_array = [&](ArrayElement* a) {
        Element* e = a;
        const int rc = s.route(e);
        // The array is given up before the result is looked at, so the early returns after a
        // failed send have nothing left to release.
        Element::discard(e);
        return rc;
    };
    ArrayElement* codes = Element::allocate_array(OX_INTEGER);
    for (int i = 0; i < codes_.size(); ++i) codes->append(static_cast<int64_t>(codes_[i]));
    if (!(status_ = route_array(codes))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to oxmodify command.\n");
        return;
    }
    ArrayElement* ids = Element::allocate_array(OX_STRING);
    for (int i = 0; i < step_ids_.size(); ++i) ids->append(step_ids_[i]);
    if (!(status_ = route_array(ids))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of stepids to oxmodify command.\n");
        return;
    }
    // Peers known to be at version 149 or lower get the two arrays and the end of record only;
    // version 150 and later, and peers of unknown version, get the third array as well. Sending it
    // to an older peer would put data on the stream that it does not expect.
    if (!s.peerVersionKnown() || s.peerVersion() > 149) {
        ArrayElement* texts = Element::allocate_array(OX_STRING);
        for (int i = 0; i < messages_.size(); ++i) texts->append(messages_[i]);
        if (!(status_ = route_array(texts))) {
            dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of error messages to oxmodify command.\n");
            return;
        }
    }
    if (!(status_ = s.endofrecord(TRUE))) dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
}

// Handles one request from decoding to forwarding: it finds the step, lets modify_locked check and
// change it under the locks, answers the client and only then passes the change on. No lock taken
// by modify_locked is still held while the client is answered.
void ModifyJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Modify command\n");
    dprintfx(D_HANDLERS, "@@@ ModifyJob\n");
    Ref<OxModifyParms, kModifyJobTag> parms(new OxModifyParms);
    // The requester is the connection's authenticated user from here on (decode_record sets it).
    if (!decode_record(*parms, "Error found processing Modify command\n")) return;
    // A request without types yields 0, which the range test rejects, so everything after it can
    // count on a keyword from 1 to 21.
    const int keyword = parms->types_.size() > 0 ? parms->types_[0] : 0;
    if (keyword < 1 || keyword > 21) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        return;
    }
    commandType_ = keyword;
    stepList().clear();
    // The whole list is kept, but only its first entry is looked up and modified.
    for (int i = 0; i < parms->steps_.size(); ++i) stepList().insert(parms->steps_[i]);
    const string id = stepList().size() > 0 ? stepList()[0] : string();
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", requesterName_.c_str(), id.c_str());

    TransactionHost* transactions = TransactionHost::the();
    QueueHost* host = QueueHost::the();
    dprintfx(D_LOCKS, "%s: Attempting to acquire read lock for global_steppath", kFunction);
    // The reference that comes with the found step is taken over by held and keeps the step alive
    // through the change, the answer and the forwarding. An empty id skips the search and ends in
    // the same -15 answer as an unknown one.
    auto held = Ref<cmStep, nullptr>::adopt(
        id.empty() ? nullptr : find_step_by_id(cmQueues::the()->global_steppath, id.c_str()));
    cmStep* step = held.get();
    dprintfx(D_LOCKS, "%s: Acquired, and released read lock for global_steppath", kFunction);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", id.c_str());
        refuse(-15, id);
        send_ack_vector();
        return;
    }
    dprintfx(kModifyFlags, "User %s requested to modify %s of step %s\n", requesterName_.c_str(),
             modify_keyword_name(keyword), sid(step));

    Ref<cmJob, kModifyJobTag> job;
    // job is filled only when the outcome is not a refusal; it keeps the step's job referenced
    // after the step's lock is released.
    const Outcome outcome = modify_locked(step, *parms, &job);
    if (outcome == kRefused) {
        // Given up before the sending, so that a slow client does not keep the step referenced on
        // the refusal path either.
        held.reset();
        send_ack_vector();
        return;
    }
    // Answered once the queues and the step are free again: a client that is slow to read holds nothing.
    reply(0);
    // The client has its 0 by now. That answer means the change was accepted here, not that the
    // schedd stored it; a schedd that does not store it is only logged by the outbound
    // transaction. An outcome of kNoForward also answers 0 but skips this block.
    if (outcome == kForward) {
        // A distributed copy on a scale-across LOCAL: the job's home schedd keeps the copy's map instead.
        if (distribution::change_goes_as_map(step)) {
            if (cmJob* owner = step->cmjob()) distribution::send_job_maps(owner, false);
        } else if (cmMachine* schedd = step->scheddMachine()) {
            // The outbound transaction takes over the parameters, including the flag bits that
            // modify_wall_clock has added to their types. parms must not be read after this line.
            schedd->queueSchedd(new ModifyJobOutboundTransaction(step, std::move(parms)));
        }
    }
    // After a forward to the schedd parms is already empty and this does nothing; on the other
    // paths it releases the request. All three references are gone before the negotiator is woken.
    parms.reset();
    job.reset();
    held.reset();
    if (transactions->negotiationWanted() == 1) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        host->tapNegotiatorThread();
    }
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_locked(
    cmStep* step, OxModifyParms& p, Ref<cmJob, kModifyJobTag>* job) {
    cmQueues* queues = cmQueues::the();
    const int keyword = p.keyword();
    // The queue lock is taken before the step's lock, and both are held across the check and the
    // change. The state that check_request approved is therefore still the state apply works on,
    // and refile has the two locks it requires.
    queues->lockQueues(kWho);
    step->lock().p();
    Outcome outcome = check_request(step, keyword);
    if (outcome != kRefused) outcome = apply(step, p, keyword);
    // The queues are freed as soon as the change is done, while the step stays locked for the read
    // of its job below.
    queues->unlockQueues(kWho);
    if (outcome != kRefused) {
        // The job is read and referenced under the step's lock, so the caller can rely on it after
        // the lock is gone. Reaching this point without a job is treated as a broken invariant and
        // not as a refusal.
        cmJob* mine = step->cmjob();
        if (!mine) OXEXCEPT("cm/UserCmd", "%s", "cm_job != __null");
        job->reset(mine);
    }
    step->lock().v();
    return outcome;
}

// Runs the tests one after another; the first that fails decides the code, so their order is
// visible to the client. Nothing on the step is changed here. kForward only means that the tests
// passed: modify_locked replaces it with the outcome of apply.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::check_request(cmStep* step, int keyword) {
    const char* name = modify_keyword_name(keyword);
    const string id = step->id();
    // The two keywords exclude each other: a data stage step takes only dstg_resources and any
    // other step only resources. Both mismatches answer -28 with a text.
    if (keyword == MODIFY_RESOURCES && step->isDstgStep())
        return refuse(-28, id,
                      message("%1$s: 2512-213 Cannot modify the %2$s keyword for data stage step %3$s.\n",
                              "resources", sid(step)));
    if (keyword == MODIFY_DSTG_RESOURCES && !step->isDstgStep())
        return refuse(-28, id,
                      message("%1$s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %2$s.\n",
                              sid(step)));
    // Only the combination is refused. A scale-across step that is not a top dog goes on to the
    // later test, which turns away just some of the keywords.
    if (step->scaleAcross() && step->top_dog_) {
        dprintfx(D_ALWAYS, "Can not modify scale-across top dog %s.\n", sid(step));
        return refuse(-32, id);
    }
    // The right: an administrator (the ending integer's test, which knows ZKSEC), else the step's owner.
    const bool admin = peerIsDaemon() || requester_is_admin();
    // The test for an empty name matters because step_owner gives an empty string for a step
    // without a credential, and two empty names would compare equal.
    const bool owner = !requesterName_.empty() && requesterName_ == step_owner(step);
    // The owner who asks for a new start date is refused with -13, since that keyword is for
    // administrators; the same owner may change the class. Someone who is neither owner nor
    // administrator gets -14 for the class.
    if (admin_keyword(keyword) ? !admin : !(admin || owner)) {
        if (admin_keyword(keyword))
            dprintfx(D_PRIO, "User %s is not a OX administrator.\n", requesterName_.c_str());
        else
            dprintfx(D_PRIO, "User %s is not the step owner.\n", requesterName_.c_str());
        dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", requesterName_.c_str(), name, sid(step));
        return refuse(admin_keyword(keyword) ? -13 : -14, id);
    }
    dprintfx(D_PRIO, "%s: Passed permission check.\n", kFunction);
    const int st = step->state();
    if (terminating(st)) {
        dprintfx(D_PRIO, "Step %s is in a terminating state.\n", sid(step));
        return refuse(-20, id);
    }
    // The keyword decides which states are acceptable. For a RUNNING step a wall-clock change
    // passes, preemptable and sysprio pass in any state that is not terminating, and a start date
    // is refused with -12. A wall-clock change in a state that is neither running-like nor
    // idle-like is refused with -16.
    if (keyword == MODIFY_WCLIMIT_ADD_MIN || keyword == MODIFY_WALL_CLOCK_LIMIT) {
        if (running_like(st)) {
            dprintfx(D_PRIO, "Step %s is in a running-like state.\n", sid(step));
        } else if (idle_like(st)) {
            dprintfx(D_PRIO, "Step %s is in a idle-like state.\n", sid(step));
        } else {
            dprintfx(D_PRIO, "Step %s is in a neither running-like nor idle-like state.\n", sid(step));
            return refuse(-16, id);
        }
    } else if (keyword != MODIFY_PREEMPTABLE && keyword != MODIFY_SYSPRIO && !idle_like(st)) {
        dprintfx(D_PRIO, "Step %s is not in an idle-like state.\n", sid(step));
        return refuse(-12, id);
    }
    // The class, the system priority, the start date and the cluster option are not in the refused
    // set, so they can still be changed on a scale-across step that got this far.
    if (step->scaleAcross() && refused_for_scale_across(keyword)) {
        dprintfx(D_ALWAYS, "This attribute can not be modified for scale across step %s\n", sid(step));
        return refuse(-31, id);
    }
    if (torusline_keyword(keyword) && step->job_type_ != Step::kJobTorusline) {
        dprintfx(D_ALWAYS, "Torus line job attributes can not be modified for non torus line step %s\n",
                 sid(step));
        return refuse(-23, id);
    }
    dprintfx(D_PRIO, "%s: Passed step state check.\n", kFunction);
    StepVars* v = step->stepVars();
    // Naming a partition makes modify_torusline set these three to fixed defaults. They stay there
    // as long as the partition is named; a change of TL_SIZE or TL_SHAPE drops the partition and
    // opens them again.
    if ((keyword == MODIFY_TL_CONNECTION || keyword == MODIFY_TL_ROTATE ||
         keyword == MODIFY_TL_REQUIREMENTS) &&
        v && !v->tl_partition_.empty()) {
        dprintfx(
            D_ALWAYS,
            "Torus line job attributes TL_CONNECTION, TL_ROTATE, or TL_REQUIREMENTS can not be modified for "
            "step %s because TL_PARTITION is set.\n",
            sid(step));
        return refuse(-27, id);
    }
    return kForward;
}

// Hands the request to the method for its keyword and returns that method's outcome. It relies on
// check_request having passed, because the methods below do not test rights or states again.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::apply(cmStep* step, OxModifyParms& p,
                                                                        int keyword) {
    StepVars* v = step->stepVars();
    if (!v) OXEXCEPT("cm/UserCmd", "%s", "step->stepVars() != __null");
    switch (keyword) {
        case MODIFY_JOB_CLASS:
            return modify_class(step, p.text_);
        case MODIFY_ACCOUNT_NO:
            dprintfx(D_PRIO, "Modify ACCOUNT_NO to be %s\n", p.text_.c_str());
            // Stored without taking the step out of its queues, unlike the class, the system
            // priority and the start date, which go through refile.
            v->account_ = p.text_;
            return kForward;
        case MODIFY_PREEMPTABLE:
            return modify_preemptable(step, p.number());
        case MODIFY_SYSPRIO:
            return modify_sysprio(step, static_cast<int>(p.number()));
        case MODIFY_STARTDATE:
            return modify_startdate(step, p.number());
        case MODIFY_CONSUMABLE_CPUS:
            return modify_consumable(step, "ConsumableCpus", static_cast<int>(p.number()));
        case MODIFY_CONSUMABLE_MEMORY:
            return modify_consumable(step, "ConsumableMemory", p.number());
        case MODIFY_CLUSTER_OPTION:
            return modify_cluster_option(step, p.text_);
        case MODIFY_RESOURCES:
        case MODIFY_NODE_RESOURCES:
        case MODIFY_DSTG_RESOURCES:
            return modify_resources(step, p.text_, keyword);
        case MODIFY_WCLIMIT_ADD_MIN:
        case MODIFY_WALL_CLOCK_LIMIT:
            return modify_wall_clock(step, p, keyword);
        default:
            // Whatever has no case above is taken for a torusline keyword. A new keyword of
            // another kind needs its own case here, or it ends in the exception at the bottom of
            // modify_torusline.
            return modify_torusline(step, p, keyword);
    }
}

// ---- the queued-step attributes ----

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_class(cmStep* step,
                                                                               const string& cls) {
    StepVars* v = step->stepVars();
    const string user = step_owner(step);
    const string group = v->group_name_;
    dprintfx(D_PRIO, "Modify JOB_CLASS to be %s\n", cls.c_str());
    // A step can move neither out of the data_stage class nor into it; both names are compared
    // without case.
    if (strcasecmpx(v->class_name_.c_str(), "data_stage") == 0 ||
        strcasecmpx(cls.c_str(), "data_stage") == 0) {
        dprintfx(D_ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", v->class_name_.c_str(), cls.c_str());
        return refuse(-33, step->id());
    }
    // A class the cluster knows: its own stanza, a class record (a machine runs it, a step uses it) or a
    // written "default" stanza. Any other name would leave the step in a class nothing runs, and no record
    // of it is made.
    static constexpr char kTag[] = "ModifyJobInboundTransaction::modify_class";
    // cfg may be null. The stanza then stays null too, and the refusal below is reached before
    // *cfg is used by the group and user tests.
    OxConfig* cfg = OxConfig::current();
    auto stanza =
        Ref<Stanza, kTag>::adopt(cfg && !cls.empty() ? cfg->get_stanza(cls, kStanzaClass, kTag) : nullptr);
    // The lookup can hand back the default stanza for a name that has none of its own, so a stanza
    // alone does not prove that the class exists. Its name must match, or it must come from a
    // written line, or a class record must be found.
    bool known = stanza && stanza->name() == cls;
    if (!known && stanza && stanza->line() > 0) known = true;
    if (!known && !cls.empty()) {
        ClasspathUnderStep classes(cmQueues::the()->classpath, kFunction);
        known = classes.find(cls.c_str()) != nullptr;
    }
    // A class known only by its record is refused as well if no stanza came back, because the
    // priority for the step is read from the stanza further down.
    if (!known || !stanza) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", kFunction);
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.c_str(), user.c_str());
        return refuse(-17, user);
    }
    int code = 0;
    string who;
    // Both tests run, and the user's result overwrites the group's: if neither is admitted, the
    // client gets -17 with the user's name, and the log has a line for each.
    if (!parse_group_in_class(group, cls, *cfg)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", cls.c_str(), group.c_str());
        code = -18;
        who = group;
    }
    if (!parse_user_in_class(user, cls, *cfg)) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", cls.c_str(), user.c_str());
        code = -17;
        who = user;
    }
    if (code != 0) return refuse(code, who);
    if (dprintf_flag_is_set(D_PRIO)) {
        dprintfx(D_PRIO, "queues before changing class name:\n");
        cmQueues::show_queues(step);
    }
    // Saved before the change replaces it; the comparison after refile needs the old record to
    // know where a slot was freed.
    AuxClassRec* oldUserClass = step->userClassRec();
    // The name, the class records and the priority change together while the step is out of the
    // queues, so it is queued again with values that all belong to the new class.
    refile(step, [&] {
        v->class_name_ = cls;
        ClassRec* rec = nullptr;
        {
            // The inner block ends the hold on the class path right after the lookup, before the
            // step's records are set.
            ClasspathUnderStep classes(cmQueues::the()->classpath, kFunction);
            rec = classes.get(cls.c_str());
        }
        step->setClassRec(rec);
        // The per-user and per-group records depend on the class record and are looked up again
        // from the new one. They become null when the step has no user or group record.
        step->setUserClassRec(step->userRec() ? step->userRec()->get_uclass(rec) : nullptr);
        step->setGroupClassRec(step->groupRec() ? step->groupRec()->get_gclass(rec) : nullptr);
        // Set ahead of calculate_sysprio, so that the new class's priority is already on the step
        // when the system priority is worked out.
        step->class_sysprio_ = stanza->get_int(SKey::priority);
        const int prio = step->calculate_sysprio();
        // previous_sysprio_ moves only on a real change. If the new class leads to the same
        // priority, the older value is kept and not overwritten with the current one.
        if (prio != step->sysprio_) {
            step->previous_sysprio_ = step->sysprio_;
            step->sysprio_ = prio;
        }
        step->last_sysprio_ = prio;
    });
    // Kept until here because the change above reads the priority from it.
    stanza.reset();
    // A slot the step freed under its old class's limit goes to a step that waits there.
    if (oldUserClass && oldUserClass != step->userClassRec()) oldUserClass->check_maxqueued();
    if (dprintf_flag_is_set(D_PRIO)) {
        dprintfx(D_PRIO, "queues after changing class name:\n");
        cmQueues::show_queues(step);
    }
    QueueHost::the()->wantCycle();
    step->recreate_step_vector = 1;
    return kForward;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_preemptable(cmStep* step,
                                                                                     int64_t value) {
    StepVars* v = step->stepVars();
    // Only 1, and 0 for a step that is preemptable now, have an effect. A step that already has
    // the wanted 0 is left alone, yet the outcome is still kForward.
    if (value == 1) {
        if (step->isDstgStep()) {
            dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is data stage step\n",
                     sid(step));
            return refuse(-34, step->id());
        }
        // Only the value 2 lets the step become preemptable; with any other it is refused as
        // checkpointable.
        if (v->checkpoint_ != 2) {
            dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is checkpointable step\n",
                     sid(step));
            return refuse(-34, step->id());
        }
        v->preemptable_ = 1;
    } else if (value == 0 && v->preemptable_ == 1) {
        // The second argument is the number of seconds to add, so 0 tests the step at its present
        // length. The test comes before the change, and a refusal leaves the step preemptable.
        if (overlapWithReservation(step, 0)) {
            dprintfx(D_ALWAYS,
                     "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
                     sid(step));
            return refuse(-21, step->id());
        }
        v->preemptable_ = 0;
    }
    return kForward;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_sysprio(cmStep* step, int value) {
    dprintfx(D_PRIO, "Modify SYSPRIO to be a fixed value %d\n", value);
    refile(step, [&] {
        // With a priority of 50 a request for 70 sets previous_sysprio_ to 50. Repeating the
        // request for 70 leaves it at 50, where an unconditional copy would make it 70.
        if (value != step->sysprio_) {
            step->previous_sysprio_ = step->sysprio_;
            step->sysprio_ = value;
        }
        step->last_sysprio_ = value;
        // Marks the priority as set by request. The flag is set whether or not the number changed,
        // so asking for the current value still fixes it.
        step->setStepFlag(Step::kFlagSysprioFixed, true);
    });
    QueueHost::the()->wantCycle();
    step->recreate_step_vector = 1;
    return kForward;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_startdate(cmStep* step,
                                                                                   int64_t when) {
    StepVars* v = step->stepVars();
    dprintfx(D_PRIO, "Modify the startdate of step %s from %lld to %lld.\n", sid(step),
             static_cast<long long>(v->start_date_), static_cast<long long>(when));
    // A start date ahead makes a waiting step Deferred as it is queued again.
    refile(step, [&] { v->start_date_ = when; });
    QueueHost::the()->wantCycle();
    step->recreate_step_vector = 1;
    return kForward;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_consumable(cmStep* step,
                                                                                    const char* resource,
                                                                                    int64_t amount) {
    dprintfx(kModifyFlags, "Modify %s to be %lld\n", resource, static_cast<long long>(amount));
    // Every node is tested before any task changes: a refusal leaves the step as it was.
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes().list().next(nc)) {
        // A resource may come from one statement only. If any node already has it from
        // node_resources, adding it to the tasks would request it twice.
        if (node->resourceReqs().getResourceReq(resource, 0)) {
            string text = message(
                "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both the "
                "\"resources\" and \"node_resources\" statements.\n",
                resource);
            dprintfx(D_ALWAYS, "%s", text.c_str());
            return refuse(-28, step->id(), text);
        }
    }
    const bool parallel = step->job_type_ == Step::kJobParallel;
    for_each_task(step, [&](Node*, Task* task) {
        // An existing request is updated on every task, the master of a parallel job included. A
        // missing one is added, except on that master, which gets no request it did not have.
        // modify_resources is stricter and leaves the master alone altogether.
        if (OxResourceReq* r = task->getResourceReq(resource, 0)) {
            r->amount_ = amount;
        } else if (!(parallel && task->master_)) {
            task->resourceReqs().add(resource, amount);
        }
    });
    step->recreate_step_vector = 1;
    return kForward;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_cluster_option(cmStep* step,
                                                                                        const string& value) {
    StepVars* v = step->stepVars();
    dprintfx(D_PRIO, "Modify CLUSTER_OPTION to be %s\n", value.c_str());
    // Compared without case. The client still gets 0, but the schedd is not contacted.
    if (strcasecmpx(value.c_str(), v->cluster_option_.c_str()) == 0) {
        dprintfx(D_PRIO,
                 "Do nothing, because the specified cluster option is the same with current setting.\n");
        return kNoForward;
    }
    string text;
    if (strcasecmpx(value.c_str(), "scale_across") == 0) {
        // Stand-in: scale-across scheduling is not built, so the configuration never supports it.
        text =
            message("%1$s: 2512-098 The current configuration does not support scale-across scheduling.\n");
    } else if (strcasecmpx(value.c_str(), "none") != 0) {
        text = message("%1$s: 2512-577 %2$s is not a valid value for the keyword %3$s.\n", value.c_str(),
                       "CLUSTER_OPTION");
    }
    // text is the refusal and the switch at once: it stays empty only for the value that is
    // accepted.
    if (!text.empty()) {
        dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", "CLUSTER_OPTION", sid(step));
        text = chomp(text);
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
        return refuse(-30, step->id(), text);
    }
    // "none" for a step that is not scale-across (none is while scale-across is off).
    v->cluster_option_ = value;
    // Cleared together with the option's text, so that the flag and the text agree.
    v->flags_ &= ~StepVars::kScaleAcross;
    return kForward;
}

// ---- Torusline requests ----

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_torusline(cmStep* step,
                                                                                   OxModifyParms& p,
                                                                                   int keyword) {
    StepVars* v = step->stepVars();
    const int64_t n = p.number();
    const string& text = p.text_;
    // The settings that go with a named partition: connection 0, which is MESH in the message of
    // TL_CONNECTION below, rotation on, and no requirements. They are set when a partition is
    // named and again when a size or shape replaces it, so nothing from the old choice carries
    // over.
    auto named_defaults = [&] {
        v->tl_connection_ = 0;
        v->flags_ |= StepVars::kTlRotate;
        step->noTlRequirements();
    };
    switch (keyword) {
        case MODIFY_TL_SIZE:
            // Size, shape and partition exclude one another, and setting one clears the other two.
            // The value is tested as 64 bits before it is narrowed, so a number above INT_MAX is
            // refused and does not wrap.
            if (n < 1 || n > INT_MAX) {
                dprintfx(
                    D_ALWAYS,
                    "%s: %d is not a valid value for TL_SIZE.  TL_SIZE value must be be greater than zero.  "
                    "Step %s TL_SIZE will not be changed. \n",
                    kFunction, i64toi32(n), sid(step));
                return refuse(-24, step->id());
            }
            dprintfx(D_NEGOTIATE, "Modify TL_SIZE to be %d\n", static_cast<int>(n));
            v->tl_size_ = static_cast<int>(n);
            step->noTlShape();
            // This test has to come before noTlPartition, because it needs to see whether a
            // partition was named.
            if (!v->tl_partition_.empty()) named_defaults();
            step->noTlPartition();
            return kForward;
        case MODIFY_TL_SHAPE: {
            dprintfx(D_NEGOTIATE, "Modify TL_SHAPE to be %s\n", text.c_str());
            int dims[3] = {0, 0, 0};
            int count = 0;
            bool ok = !text.empty();
            const char* q = text.c_str();
            // Each pass reads one number and the separator after it. "4x4x8" gives 4, 4 and 8;
            // "4x4" ends with a count of 2 and is refused.
            while (ok && *q) {
                // A pass must start on a digit, so signs, blanks and a doubled separator as in
                // "4xx4" fail here. The count is tested too: a fourth number would be written past
                // the end of dims.
                if (count == 3 || !(*q >= '0' && *q <= '9')) {
                    ok = false;
                    break;
                }
                // The digits are added up in 64 bits and the loop stops once the value exceeds
                // INT_MAX, so a very long number cannot overflow. 2147483648 stops the loop and is
                // refused on the next line.
                int64_t d = 0;
                while (*q >= '0' && *q <= '9' && d <= INT_MAX) d = d * 10 + (*q++ - '0');
                if (d < 1 || d > INT_MAX) ok = false;
                dims[count++] = static_cast<int>(d);
                if (*q == 'x' || *q == 'X') {
                    ++q;
                    // A separator must be followed by another number, which refuses "4x4x" and
                    // also "4x4x8x".
                    if (!*q) ok = false;
                } else if (*q) {
                    ok = false;
                }
            }
            if (!ok || count != 3) {
                dprintfx(D_ALWAYS,
                         "%s: %s is not valid for TL_SHAPE.  SHAPE must be specified as XxYxZ where X, Y and "
                         "Z are "
                         "integers greater than zero.  Step will not be changed. \n",
                         kFunction, text.c_str());
                return refuse(-22, step->id());
            }
            // The step is touched only after the whole text was accepted. Setting the size to 0
            // lets the shape stand alone.
            v->tl_shape_x_ = dims[0];
            v->tl_shape_y_ = dims[1];
            v->tl_shape_z_ = dims[2];
            v->tl_size_ = 0;
            if (!v->tl_partition_.empty()) named_defaults();
            step->noTlPartition();
            return kForward;
        }
        case MODIFY_TL_CONNECTION:
            // The accepted values are not a range: 2 lies between valid values and is refused.
            if (n != 0 && n != 1 && n != 3) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for TL_CONNECTION.  Valid values are %d (TORUS), %d "
                         "(MESH) and "
                         "%d (PREFER_TORUS).  Step %s TL_CONNECTION will not be changed. \n",
                         kFunction, i64toi32(n), 1, 0, 3, sid(step));
                return refuse(-25, step->id());
            }
            dprintfx(D_PRIO, "Modify TL_CONNECTION to be %d\n", static_cast<int>(n));
            v->tl_connection_ = static_cast<int>(n);
            return kForward;
        case MODIFY_TL_PARTITION:
            // There is no request that only clears the partition; it goes when a size or a shape
            // is set.
            if (text.empty()) {
                dprintfx(D_ALWAYS,
                         "%s: Requested Torusline partition name cannot be set to an empty string.  Step %s "
                         "TL_PARTITION will not be changed. \n",
                         kFunction, sid(step));
                return refuse(-26, step->id());
            }
            dprintfx(D_PRIO, "Modify TL_PARTITION to be %s\n", text.c_str());
            // The name replaces both the size and the shape, and the defaults follow. From then on
            // check_request refuses TL_CONNECTION, TL_ROTATE and TL_REQUIREMENTS with -27.
            v->tl_partition_ = text;
            v->tl_size_ = 0;
            step->noTlShape();
            named_defaults();
            return kForward;
        case MODIFY_TL_ROTATE:
            dprintfx(D_PRIO, "Modify TL_ROTATE to be %s\n", n ? "True" : "False");
            if (n)
                v->flags_ |= StepVars::kTlRotate;
            else
                v->flags_ &= ~StepVars::kTlRotate;
            return kForward;
        case MODIFY_TL_REQUIREMENTS:
            // An empty requirement changes nothing and is refused as an empty partition name is.
            if (text.empty()) return refuse(-26, step->id());
            dprintfx(D_PRIO, "Modify TL_REQUIREMENTS to be %s\n", text.c_str());
            v->tl_requirements_ = text;
            return kForward;
        case MODIFY_TL_PARTITION_TYPE:
            if (n < 0 || n > 4) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for TL_PARTITION_TYPE.  Valid values are %d (HPC), %d "
                         "(HTC_SMP) ,%d (HTC_DUAL), %d (HTC_VN) and %d (HTC_LINUX_SMP).  Step %s "
                         "TL_PARTITION_TYPE "
                         "will not be changed. \n",
                         kFunction, i64toi32(n), 0, 1, 2, 3, 4, sid(step));
                return refuse(-25, step->id());
            }
            dprintfx(D_PRIO, "Modify TL_PARTITION_TYPE to be %d\n", static_cast<int>(n));
            v->tl_partition_type_ = static_cast<int>(n);
            return kForward;
        case MODIFY_TL_USER_LIST: {
            // A list of no words is refused as an empty partition name is.
            const string words = modify_user_list(text);
            if (words.length() == 0) return refuse(-26, step->id());
            dprintfx(D_PRIO, "Modify TL_USER_LIST to be %s\n", text.c_str());
            // The step keeps the list as modify_user_list returned it, while the log line shows
            // the text as it was requested.
            v->tl_user_list_ = words;
            return kForward;
        }
        default:
            break;
    }
    OXEXCEPT("cm/UserCmd", "unknown modify command type %d", keyword);
    return kRefused;
}

// ---- consumable-resource statements ----

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_resources(cmStep* step,
                                                                                   const string& value,
                                                                                   int keyword) {
    // Works in three stages: the statement is parsed, every resource in it is checked, and only
    // then are the old requests replaced. A refusal in the first two stages leaves the step
    // unchanged. The last part looks at whether a modify hold can now be lifted.
    const char* name = modify_keyword_name(keyword);
    dprintfx(kModifyFlags, "Modify %s to be \"%s\".\n", name, value.c_str());
    const char* keywordText = keyword == MODIFY_NODE_RESOURCES   ? "node_resources"
                              : keyword == MODIFY_DSTG_RESOURCES ? "dstg_resources"
                                                                 : "resources";
    auto refused = [&](const string& text) {
        string t = chomp(text);
        dprintfx(D_ALWAYS, "%s\n", t.c_str());
        return refuse(-28, step->id(), t);
    };
    ModifyResources parsed;
    const bool read = parse_modify_resources(value.c_str(), keywordText, kProgram, &parsed);
    // Logged before the result is tested, so the parser's notes appear for refused statements too.
    for (const string& note : parsed.notes) dprintfx(D_ALWAYS, "%s", note.c_str());
    if (!read) return refused(parsed.refusal);
    const std::vector<ConsumableResourceCount>& list = parsed.list;
    // The checks against the step's other statement, the cluster's floating resources and the class limits.
    static constexpr char kTag[] = "ModifyJobInboundTransaction::modify_resources";
    OxConfig* cfg = OxConfig::current();
    StepVars* v = step->stepVars();
    // Without a configuration or a stanza the reference is null, and class_limit then reports no
    // limit for any resource.
    auto cls = Ref<Stanza, kTag>::adopt(cfg ? cfg->get_stanza(v->class_name_, kStanzaClass, kTag) : nullptr);
    const bool parallel = step->job_type_ == Step::kJobParallel;
    string text;
    ContextList<Node>::cursor_t first = nullptr;
    // The first node stands for all of them in the check against node_resources; this method
    // itself writes the same list to every node.
    Node* firstNode = step->nodes().list().next(first);
    for (const ConsumableResourceCount& r : list) {
        // Whether the other statement names the resource too, and the class limit that bounds it.
        bool both = false;
        SKey limitKey = SKey::max_resources;
        if (keyword != MODIFY_NODE_RESOURCES) {
            if (!firstNode) continue;
            both = firstNode->resourceReqs().getResourceReq(r.name.c_str(), 0) != nullptr;
        } else {
            OxCluster* cluster = OxConfig::this_cluster();
            // A floating resource belongs to the cluster as a whole, so it cannot be requested per
            // node.
            if (cluster && cluster->getResource(r.name, 0)) {
                text = message(
                    "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be specified "
                    "using the \"%3$s\" keyword.\n",
                    r.name.c_str(), "node_resources");
                break;
            }
            bool looked = false;
            for_each_task(step, [&](Node*, Task* task) {
                // Only the first task that is not the master of a parallel job is examined. The
                // flag is needed because for_each_task goes on to the remaining tasks, whose
                // answers would overwrite the first one.
                if (looked || (parallel && task->master_)) return;
                looked = true;
                both = task->getResourceReq(r.name.c_str(), 0) != nullptr;
            });
            limitKey = SKey::max_node_resources;
        }
        if (both) {
            text = message(
                "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is specified by both "
                "the \"resources\" and \"node_resources\" statements.\n",
                r.name.c_str());
            break;
        }
        const int64_t limit = class_limit(cls.get(), limitKey, r.name);
        // A request equal to the limit passes: with a limit of 8, an amount of 8 is accepted and 9
        // is refused. A limit of -1 means that there is none.
        if (limit >= 0 && limit < r.amount) {
            text = message(
                "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds the maximum "
                "allowed for the \"%3$s\" class.\n",
                r.name.c_str(), v->class_name_.c_str());
            break;
        }
    }
    cls.reset();
    if (!text.empty()) return refused(text);

    if (keyword == MODIFY_NODE_RESOURCES) {
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* node = step->nodes().list().next(nc)) {
            // The new list replaces the old one and is not merged with it: a resource that the new
            // statement leaves out is no longer requested.
            node->resourceReqs().clearList();
            for (const ConsumableResourceCount& r : list) node->resourceReqs().add(r.name.c_str(), r.amount);
        }
    } else {
        for_each_task(step, [&](Node*, Task* task) {
            // The master of a parallel job keeps the requests it had, in line with the checks
            // above, which did not look at it.
            if (parallel && task->master_) return;
            task->resourceReqs().clearList();
            for (const ConsumableResourceCount& r : list) task->resourceReqs().add(r.name.c_str(), r.amount);
        });
    }
    step->recreate_step_vector = 1;
    // The modify hold that a missing consumable requirement put on the step goes once the step requests
    // every consumable the cluster enforces; otherwise it stays.
    OxCluster* cluster = OxConfig::this_cluster();
    // enforced is a reference, so the empty list used when there is no cluster must be a named
    // object that lives as long as it does.
    const std::vector<string> none;
    const std::vector<string>& enforced = cluster ? cluster->settings().enforce_resource_usage : none;
    string missing;
    // The requests are tested only for a step in modify hold. missing then names the resource that
    // keeps the hold, for the log line below.
    if ((step->stepFlags() & Step::kFlagModifyHold) && step_requests_enforced(*step, enforced, &missing)) {
        // As in refile, the step is dequeued with the hold still set and queued again without it,
        // so each queue operation sees a consistent step.
        cmQueues::dequeue_step(step);
        step->setStepFlag(Step::kFlagModifyHold, false);
        // The user queues are touched only if no move, system or user hold remains and the step is
        // IDLE. Lifting one hold must not release a step that another one still keeps back.
        if (!(step->stepFlags() & (Step::kFlagMoveHold | Step::kFlagSystemHold | Step::kFlagUserHold)) &&
            step->state() == Step::IDLE) {
            if (leave_user_queues(step)) cmQueues::add_to_user(step);
        }
        cmQueues::enqueue_step(step);
        // The cleared flag goes to the schedd as an order of its own. It is queued here, before
        // do_command queues the order with the new resource statement.
        if (cmMachine* schedd = step->scheddMachine()) schedd->queueSchedd(new JobFlagsCommand(step));
        QueueHost::the()->wantCycle();
    } else if (step->stepFlags() & Step::kFlagModifyHold) {
        dprintfx(D_ALWAYS, "Step %s stays in modify hold: it does not request the enforced resource %s.\n",
                 sid(step), missing.c_str());
    }
    return kForward;
}

// ---- wall-clock limits ----

int64_t ModifyJobInboundTransaction::extend_wall_clock_limit(int64_t limit, int64_t seconds) {
    // A limit already above the ceiling is returned as it is, so that it is not cut down.
    // Otherwise the sum stops at the ceiling: 2147483000 plus 3600 gives 2147483647.
    if (limit > kUnlimitedLimit) return limit;
    // Tested before the addition because a signed overflow is undefined. A requested limit near
    // the 64-bit maximum can bring an amount this large.
    if (seconds > 0 && limit > INT64_MAX - seconds) return kUnlimitedLimit;
    const int64_t sum = limit + seconds;
    return sum > kUnlimitedLimit ? kUnlimitedLimit : sum;
}

namespace {

// The 32-bit end time moved by seconds, saturating at 2147483647.
int moved(int end, int64_t seconds) {
    // Added in 64 bits, because the sum of two ints near the maximum would overflow before it
    // could be capped.
    const int64_t t = static_cast<int64_t>(end) + seconds;
    return t > kUnlimitedLimit ? static_cast<int>(kUnlimitedLimit) : static_cast<int>(t);
}

}  // namespace

namespace {

// What sets the hard and the soft limit apart: the limit's field, the queue that watches its end time, how
// the step's end times follow the extension, and the words of the log lines.
struct WallClockSide {
    // A pointer to member, so the same side can be applied both to the step's current limit and to
    // the requested one.
    int64_t OxLimit::*field;
    cmWallClockQueue cmQueues::*queue;
    // Tells whether the limit has already passed and can no longer be extended. The hard side
    // answers false without looking at the step; the soft side asks the step.
    bool (*expired)(cmStep*);
    void (*moveEnd)(cmStep*, int64_t by);
    int (*endTime)(cmStep*);
    const char* word;       // "Hard"
    const char* function;   // the function the queue lines name
    const char* queueName;  // "wallclockhardqueue"
};

// An extended hard limit moves two times, the expected end of the step and the end of the limit
// itself. The soft side below moves only its own end time.
const WallClockSide kHardSide = {
    &OxLimit::hard_,
    &cmQueues::WallClockHardQueue,
    [](cmStep*) { return false; },
    [](cmStep* step, int64_t by) {
        step->adj_expected_end_time(static_cast<int>(by));
        step->setHardLimitEndTime(moved(step->hardLimitEndTime(), by));
    },
    [](cmStep* step) { return step->hardLimitEndTime(); },
    "Hard",
    "ModifyJobInboundTransaction::extend_hard_wall_clock_limit",
    "wallclockhardqueue",
};

const WallClockSide kSoftSide = {
    &OxLimit::soft_,
    &cmQueues::WallClockSoftQueue,
    [](cmStep* step) { return static_cast<bool>(step->softLimitPassed()); },
    [](cmStep* step, int64_t by) { step->adj_soft_limit_end_time(static_cast<int>(by)); },
    [](cmStep* step) { return step->softLimitEndTime(); },
    "Soft",
    "ModifyJobInboundTransaction::extend_soft_wall_clock_limit",
    "wallclocksoftqueue",
};

}  // namespace

// Extends one limit of a running-like step and returns 1, or returns 0 and changes nothing if the
// limit has passed, was not given or is unlimited. The order matters: out of the queue, then the
// limits, then the end time, then back into the queue.
int ModifyJobInboundTransaction::extend_step_wall_clock_limit(cmStep* step, WallClock which, int64_t seconds,
                                                               int external) {
    const WallClockSide& side = which == WallClock::kHard ? kHardSide : kSoftSide;
    // Both are references into the step's variables, so the assignments below change the step
    // directly. The old values must be copied first, for the log and for the distance the end time
    // moves.
    int64_t& limit = step->stepVars()->wall_clock_limit_.*side.field;
    int64_t& orig = step->stepVars()->requested_wall_clock_limit_.*side.field;
    if (side.expired(step)) {
        dprintfx(D_PRIO, "%s Wall Clock Limit is already expired for step %s.\n", side.word, sid(step));
        return 0;
    }
    if (limit == -1) {
        dprintfx(D_PRIO, "%s Wall Clock Limit is not specified for step %s.\n", side.word, sid(step));
        return 0;
    }
    // It is enough that one of the two, the current or the requested limit, is unlimited for both
    // to be left alone.
    if (limit >= kUnlimitedLimit || orig >= kUnlimitedLimit) {
        dprintfx(D_PRIO, "%s Wall Clock Limit is unlimited for step %s.\n", side.word, sid(step));
        return 0;
    }
    cmWallClockQueue& queue = cmQueues::the()->*side.queue;
    // The step leaves the queue before its end time moves, because the queue watches that time.
    // With external set the queue is not touched at all, neither here nor at the end.
    const bool queued = !external && queue.dequeue(step);
    if (queued)
        dprintfx(D_PRIO, "%s: removed Step %s from %s\n", side.function, sid(step), side.queueName);
    else if (!external)
        dprintfx(D_PRIO, "Step %s is not in %s Wall Clock Limit queue.\n", sid(step), side.word);
    const int64_t oldLimit = limit, oldOrig = orig;
    limit = extend_wall_clock_limit(limit, seconds);
    // A requested limit of -1 was not given and stays so; adding seconds to it would turn it into
    // a real limit.
    if (orig != -1) orig = extend_wall_clock_limit(orig, seconds);
    dprintfx(D_PRIO, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.word,
             static_cast<long long>(oldLimit), static_cast<long long>(limit));
    dprintfx(D_PRIO, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", side.word,
             static_cast<long long>(oldOrig), static_cast<long long>(orig));
    // The end time moves by what the limit really gained, not by what was asked. When 2147483000
    // is extended by 3600 and stops at the ceiling, the end moves by 647 seconds.
    side.moveEnd(step, limit - oldLimit);
    // Only a step that was found in the queue goes back, so this call does not put a step there
    // that was not being watched.
    if (queued) {
        queue.enqueue(step);
        dprintfx(D_PRIO, "%s: added Step %s with end_time of %d to %s\n", side.function, sid(step),
                 side.endTime(step), side.queueName);
    }
    return 1;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_wall_clock(cmStep* step,
                                                                                    OxModifyParms& p,
                                                                                    int keyword) {
    StepVars* v = step->stepVars();
    OxLimit& limit = v->wall_clock_limit_;
    OxLimit& orig = v->requested_wall_clock_limit_;
    int64_t hardBy = 0, softBy = 0;
    bool hardWanted = false, softWanted = false;
    if (keyword == MODIFY_WCLIMIT_ADD_MIN) {
        dprintfx(D_PRIO, "Command type is WCLIMIT_ADD_MIN.\n");
        // Limits only grow: no minutes, or a negative number of them, changes nothing and is refused.
        const int64_t minutes = p.number();
        // The upper bound keeps the product within an int: 35791394 minutes make 2147483640
        // seconds, and one minute more would not fit.
        if (minutes < 1 || minutes > INT_MAX / 60) return refuse(-35, step->id());
        hardBy = softBy = minutes * 60;
        hardWanted = softWanted = true;
    } else {
        // These are new totals, not extensions. They are turned into differences so that the rest
        // of the method treats both keywords alike: from 3600 to 5400 seconds is an extension by
        // 1800.
        const int64_t hard = p.number(0), soft = p.number(1);
        dprintfx(D_PRIO, "Command type is WALL_CLOCK_LIMIT.\n");
        dprintfx(D_PRIO, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n", static_cast<long long>(hard),
                 static_cast<long long>(soft));
        // A limit the step does not have is skipped, whatever value was sent for it; this request
        // can lengthen a limit but not introduce one.
        if (limit.hard_ != -1) {
            dprintfx(D_PRIO, "The original hard wall_clock_limit is %lld\n",
                     static_cast<long long>(limit.hard_));
            if (hard <= limit.hard_) return refuse(-35, step->id());
            hardBy = hard - limit.hard_;
            hardWanted = true;
        }
        if (limit.soft_ != -1) {
            dprintfx(D_PRIO, "The original soft wall_clock_limit is %lld\n",
                     static_cast<long long>(limit.soft_));
            // The hard limit may have been accepted already, but so far only differences were
            // computed, so this refusal still leaves both limits untouched.
            if (soft <= limit.soft_) return refuse(-35, step->id());
            softBy = soft - limit.soft_;
            softWanted = true;
        }
    }
    dprintfx(D_PRIO, "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n",
             static_cast<long long>(hardBy), static_cast<long long>(softBy));
    Vector<int>& types = p.types_;
    // Makes sure that a second entry exists, since the soft flag may be written there.
    if (types.size() < 2) types.insert(0);
    // Used on the idle-like path only: the soft flag goes into the second entry for
    // WALL_CLOCK_LIMIT and into the first for added minutes. The running-like path puts both flags
    // into the first entry.
    const int softEntry = keyword == MODIFY_WALL_CLOCK_LIMIT ? 1 : 0;

    // A waiting step has no running clock, so only the limits change here; no end time is moved
    // and no wall-clock queue is involved.
    if (idle_like(step->state())) {
        dprintfx(D_PRIO, "The step %s is Idle-like.\n", sid(step));
        // Needed for added minutes, where both sides were marked as wanted without asking whether
        // the step has the limit.
        if (limit.hard_ == -1) hardWanted = false;
        if (limit.soft_ == -1) softWanted = false;
        // The new values are worked out in locals and written inside refile, so the step keeps its
        // old limits for as long as it is queued under them.
        int64_t newHard = limit.hard_, newOrigHard = orig.hard_, newSoft = limit.soft_,
                newOrigSoft = orig.soft_;
        if (hardWanted) {
            if (limit.hard_ < kUnlimitedLimit && orig.hard_ < kUnlimitedLimit) {
                dprintfx(D_PRIO, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                         static_cast<long long>(limit.hard_), static_cast<long long>(orig.hard_));
                newHard = extend_wall_clock_limit(limit.hard_, hardBy);
                if (orig.hard_ != -1) newOrigHard = extend_wall_clock_limit(orig.hard_, hardBy);
                dprintfx(D_PRIO, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                         static_cast<long long>(newHard), static_cast<long long>(newOrigHard));
            } else {
                dprintfx(D_PRIO, "Hard Wall Clock Limit is unlimited for step %s.\n", sid(step));
                hardWanted = false;
            }
        }
        if (softWanted) {
            if (limit.soft_ < kUnlimitedLimit && orig.soft_ < kUnlimitedLimit) {
                dprintfx(D_PRIO, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                         static_cast<long long>(limit.soft_), static_cast<long long>(orig.soft_));
                newSoft = extend_wall_clock_limit(limit.soft_, softBy);
                if (orig.soft_ != -1) newOrigSoft = extend_wall_clock_limit(orig.soft_, softBy);
                dprintfx(D_PRIO, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                         static_cast<long long>(newSoft), static_cast<long long>(newOrigSoft));
            } else {
                dprintfx(D_PRIO, "Soft Wall Clock Limit is unlimited for step %s.\n", sid(step));
                softWanted = false;
            }
        }
        // Neither limit exists, or the ones that do are unlimited. The step stays in its queues,
        // the client gets 0 and nothing goes to the schedd.
        if (!hardWanted && !softWanted) {
            dprintfx(D_PRIO, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n",
                     sid(step));
            return kNoForward;
        }
        refile(step, [&] {
            if (hardWanted) {
                limit.hard_ = newHard;
                orig.hard_ = newOrigHard;
                // The flag travels with the request to the schedd and tells which limit was really
                // changed, since the numbers alone do not show that one side was left out.
                types[0] |= kModifyHardChanged;
            } else {
                dprintfx(D_PRIO, "Hard Wall Clock Limit is not specified for step %s.\n", sid(step));
            }
            if (softWanted) {
                limit.soft_ = newSoft;
                orig.soft_ = newOrigSoft;
                types[softEntry] |= kModifySoftChanged;
            } else {
                dprintfx(D_PRIO, "Soft Wall Clock Limit is not specified for step %s.\n", sid(step));
            }
        });
        QueueHost::the()->wantCycle();
        step->recreate_step_vector = 1;
        return kForward;
    }

    dprintfx(D_PRIO, "The step %s is Running-like.\n", sid(step));
    // The longer extension covers both: with 1800 seconds for the hard and 600 for the soft limit,
    // 1800 is tested. It is capped because overlapWithReservation takes an int. The test precedes
    // both extensions, so a refusal cannot leave just one of them done.
    const int64_t longer = std::min<int64_t>(std::max(hardBy, softBy), INT_MAX);
    if (overlapWithReservation(step, static_cast<int>(longer))) {
        dprintfx(D_ALWAYS,
                 "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
                 "reservation if its wall clock limit is extended.\n",
                 sid(step));
        return refuse(-19, step->id());
    }
    Scheduler* scheduler = Scheduler::current();
    // When this is 1, extend_step_wall_clock_limit leaves the wall-clock queues alone but still
    // changes the limits and the end times.
    const int external = scheduler && scheduler->policy() == 2 ? 1 : 0;
    if (external) types[0] |= kModifyExternal;
    int changed = 0;
    // A flag is set only when the limit was really extended. A passed soft limit, for example,
    // does not stop the hard one from being extended and reported by itself.
    if (hardWanted && extend_step_wall_clock_limit(step, WallClock::kHard, hardBy, external)) {
        types[0] |= kModifyHardChanged;
        changed = 1;
    }
    if (softWanted && extend_step_wall_clock_limit(step, WallClock::kSoft, softBy, external)) {
        types[0] |= kModifySoftChanged;
        changed = 1;
    }
    // One extended limit is enough to forward the request. If neither changed, the flags already
    // written are dropped with it.
    return changed ? kForward : kNoForward;
}

// ---- the order to the schedd ----

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(cmStep* step,
                                                           Ref<OxModifyParms, kModifyJobTag> parms)
    : OutboundStepTransAction(35, 1, step), parms_(std::move(parms)) {
    setHighRouteNibble(3);
    setSecondRouteNibble(2);
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() = default;

// Sends the parameters as one record and then waits for the schedd's answer. A failure of the
// sending or of the answer leaves status_ at 0, while an answer that refuses the change is only
// logged and leaves status_ set.
void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_PRIO, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    Element* e = parms_.get();
    status_ = stream_->route(e);
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_PRIO, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
        return;
    }
    // Starts at a value other than 1, so an answer that was never filled in cannot pass for a
    // stored change.
    int stored = -1;
    if (!(status_ = receive_ack(stored))) {
        dprintfx(D_ALWAYS, "ModifyJob: no answer from the schedd for step %s.\n", step_->id().c_str());
        return;
    }
    // A schedd that cannot store the change answers 0: sending it again would not change that.
    if (stored != 1)
        dprintfx(D_ALWAYS, "ModifyJob: the schedd did not store the change of %s for step %s (answer %d).\n",
                 modify_keyword_name(parms_->keyword()), step_->id().c_str(), stored);
}

int ModifyJobOutboundTransaction::reInit(int) {
    // The argument is ignored; resends_ alone decides whether the order is sent again. The text is
    // a temporary that lives until the call returns, so its pointer is valid only during the call.
    return resends_.again(*this, ("ModifyJob for step " + step_->id()).c_str());
}
