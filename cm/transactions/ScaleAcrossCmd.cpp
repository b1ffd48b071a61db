// The transactions between the central managers of a multicluster, and a schedd's distribution failures.
#include "cm/transactions/ScaleAcrossCmd.h"

#include "cm/queues/QueueHost.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/AllCommands.h"
#include "net/OxNetProcess.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "util/Ref.h"

namespace {

constexpr uint64_t kMetaFlag = D_PRIO;             // the message trace
constexpr uint64_t kSyncFlag = D_NEGOTIATE;        // synchronisation and ForScheduling checks
constexpr uint64_t kClusterFlag = D_SCALE_ACROSS;  // the members' states and notices
constexpr uint64_t kHandlerFlag = D_HANDLERS;      // "@@@" lines

// Peers of this version and older read one further record after the acknowledgement of a MetaCmd, and
// take any acknowledgement as success.
constexpr int kOldMetaPeer = 180;

// Reference tags: what is taken under one of these is given back under the same one. The target's
// spans from queueCM to the destructor, the sender's from the lookup in the inbound do_command to
// either of its exits.
constexpr char kTargetTag[] = "MetaOutboundTransaction target";
constexpr char kSenderTag[] = "virtual void MetaInboundTransaction::do_command()";

OxNetProcess* process() {
    return OxNetProcess::theOxNetProcess;
}

// Hands the cluster to a thread of the daemon, so the caller does not wait for the start-up work.
// Without a process object the call does nothing, and start_down behaves alike.
void start_up(OxMCluster* c) {
    if (OxNetProcess* p = process()) p->startClusterUpThread(c);
}
void start_down(OxMCluster* c) {
    if (OxNetProcess* p = process()) p->startClusterDownThread(c);
}

// A peer whose version is not known speaks this build's protocol.
bool old_peer(int version) {
    // With the limit at 180, version 180 is old and 181 is not. A negative version stands for
    // unknown and gives false, so such a peer gets neither the extra record nor the lenient
    // reading of the acknowledgement.
    return version >= 0 && version <= kOldMetaPeer;
}

// The prefix of a log line, printed directly before the step id. An empty id gives "[dispatch
// cycle]" with nothing after it; an id of "a.1" gives "step a.1".
const char* for_what(const MetaData& m) {
    return m._step_id.empty() ? "[dispatch cycle]" : "step ";
}

// Looks the step up in the global step path. The result is empty both when the queues do not exist
// yet and when no step has this id, so callers test it before use. The Ref carries the reference
// under the caller's tag and gives it back on whichever return path is taken, which is why
// handle() can leave early without a release.
Ref<cmStep, kRunTimeTag> find_step(const string& id, const char* who) {
    dprintfx(D_LOCKS, "%s: Attempting to acquire read lock for global_steppath\n", who);
    cmQueues* q = cmQueues::the();
    auto step =
        Ref<cmStep, kRunTimeTag>::adopt(q ? find_step_by_id(q->global_steppath, id.c_str()) : nullptr, who);
    dprintfx(D_LOCKS, "%s: Acquired, and released read lock for global_steppath\n", who);
    return step;
}

// This cluster's name from its member record, or empty (logged with what) when it has none.
string own_cluster_name(const char* fn, const char* what, const string& to) {
    OxMCluster* own = local_mcluster(fn);
    if (!own) {
        dprintfx(
            1, "%s: Unable to find local cluster information to send with transaction %s to main CM at %s.\n",
            fn, what, to.c_str());
        return string();
    }
    // Copied before the release: the member record may go once the reference is dropped, and its
    // name with it.
    string name = own->name();
    own->rel_ref(fn);
    return name;
}

}  // namespace

// Ties a transaction to the member cluster its machine belongs to. Null, with a log line, when
// there is no machine, the peer is not a daemon, this cluster has no configuration, or the host
// belongs to no remote cluster. Otherwise the caller owns a reference under tag and must release
// it. Any member passes, not just the MAIN, so a caller that needs the MAIN checks the flag
// itself.
OxMCluster* cluster_code_sender(const InboundTransAction& t, const char* who, const char* tag) {
    Machine* m = t.machine();
    const OxCluster* cluster = OxConfig::this_cluster();
    OxMCluster* sender =
        m && t.peerIsDaemon() && cluster ? cluster->getRemoteClusterOfHost(m->name(), tag) : nullptr;
    if (!sender)
        dprintfx(1, "%s: refused: %s is not a daemon of another member cluster.\n", who,
                 m ? m->name().c_str() : "an ordinary user");
    return sender;
}

// ---- MetaCmd ----

MetaOutboundTransaction::MetaOutboundTransaction()
    : OutboundTransAction(META_CMD, 1), lock_("MetaOutboundTransaction", kRankLeaf) {}

MetaOutboundTransaction::~MetaOutboundTransaction() {
    if (target_) target_->rel_ref(kTargetTag);
}

// Returns what the member's queue answers, 0 for no member. The first call fixes target_ and holds
// a reference to it, because reInit and the destructor use it long after the caller has dropped
// its own.
int MetaOutboundTransaction::queueCM(OxMCluster* member) {
    if (!member) return 0;
    if (!target_) {
        member->get_ref(kTargetTag);
        target_ = member;
    }
    // The caller's pointer stays good whatever the queue does with the order.
    get_ref("int MetaOutboundTransaction::queueCM(OxMCluster*)");
    const int queued = member->queueCM(this);
    rel_ref("int MetaOutboundTransaction::queueCM(OxMCluster*)");
    return queued;
}

// Sends one order to several clusters and keeps the step's scheduling states in line with what was
// really queued. A single wrapper is shared by the transactions; the reference taken here keeps it
// alive through the loop, even if a transaction is finished and gone before the next is built. The
// step must not be null.
void request_answers(cmStep* step, MetaData* order, const std::vector<OxMCluster*>& clusters) {
    static constexpr const char* kFn = "request_answers(cmStep*, MetaData*, clusters)";
    ScaleAcrossStepData* data = step->getScaleAcross();
    auto* wrapper = new MetaOrderForScheduling();
    wrapper->get_ref(kFn);
    wrapper->_step_id = step->id();
    wrapper->setMetaData(order);
    for (OxMCluster* c : clusters) {
        // SENT is recorded before the order is queued. Done afterwards, it could overwrite the
        // state posted by an answer that came in quickly on another thread. The lock is given up
        // before queueing, so it is not held during the call into the member's queue.
        data->lock().p();
        data->_scheduling_states.state(c, ScaleAcross::SENT);
        data->lock().v();
        auto* t = new MetaOutboundTransaction();
        t->get_ref(kFn);
        t->add(wrapper);
        const int queued = t->queueCM(c);
        t->rel_ref(kFn);
        // No answer can come from a cluster the order was not queued for, so its failure is posted
        // at once and SENT does not stay behind. The loop goes on with the remaining clusters.
        if (!queued) {
            data->lock().p();
            data->_scheduling_states.postFailure(c);
            data->lock().v();
        }
    }
    wrapper->rel_ref(kFn);
}

// True means that the messages were queued, not that they were delivered; the outcome of the
// sending is known later, in do_command and reInit. The reference under kFn keeps the transaction
// valid across queueCM, and releasing it leaves the queue's hold, if any, as the last.
bool DaemonMetaExchange::sendMeta(OxMCluster* cluster, const std::vector<MetaData*>& messages) {
    static constexpr const char* kFn = "bool DaemonMetaExchange::sendMeta(OxMCluster*, messages)";
    auto* t = new MetaOutboundTransaction();
    t->get_ref(kFn);
    for (MetaData* m : messages) t->add(m);
    const int queued = t->queueCM(cluster);
    t->rel_ref(kFn);
    return queued != 0;
}

bool DaemonMetaExchange::sendToMain(const std::vector<MetaData*>& messages) {
    static constexpr const char* kFn = "bool DaemonMetaExchange::sendToMain(messages)";
    auto* t = new MetaOutboundTransaction();
    t->get_ref(kFn);
    for (MetaData* m : messages) t->add(m);
    const int queued = t->queueMainCM();
    t->rel_ref(kFn);
    return queued != 0;
}

// Finds the member flagged kMain and queues to it. Returns 1 when queued, and 0 when there is no
// local record, no MAIN member, or the queue refused.
int MetaOutboundTransaction::queueMainCM() {
    static constexpr const char* kFn = "void MetaOutboundTransaction::queueMainCM()";
    OxMCluster* own = local_mcluster(kFn);
    if (!own) return 0;
    int queued = 0;
    for (OxMCluster* m : own->members(kFn)) {
        // A refusal is stored as -1, not 0, so the test on queued stays false afterwards and no
        // second member is tried. The loop does not break off at the match because each member of
        // the list carries a reference that has to be released; the -1 becomes 0 in the return.
        if (!queued && (m->flags() & OxMCluster::kMain)) queued = queueCM(m) ? 1 : -1;
        m->rel_ref(kFn);
    }
    own->rel_ref(kFn);
    return queued > 0 ? 1 : 0;
}

// Sends the list as one record, then waits for the acknowledgement. Each step runs only if ok
// still holds, and there is no early return, so lock_ is released at the single end and status_
// gets the final result.
void MetaOutboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void MetaOutboundTransaction::do_command()";
    lock_.pr();
    OxStream& s = *stream();
    s.encode();
    int ok = _meta_data_list.routeFastPath(s);
    if (!ok) dprintfx(D_PRIO, "%s: unable to send the MetaData ContextList\n", kFn);
    if (ok && !(ok = s.endofrecord(TRUE))) dprintfx(D_PRIO, "%s: unable to send endofrecord\n", kFn);
    int ack = 0;
    if (ok) {
        s.decode();
        ok = s.route(ack) && s.skiprecord();
        if (!ok) dprintfx(D_PRIO, "%s: unable to receive ack for MetaData ContextList\n", kFn);
    }
    const int version = remoteVersion();
    // An old peer writes a second record after its acknowledgement. It must be consumed here, or
    // it would be left in the stream for whatever is read next.
    if (ok && old_peer(version) && !(ok = s.skiprecord()))
        dprintfx(D_PRIO, "%s: unable to send skiprecord\n", kFn);
    // A refusal counts only from a newer peer and with _check_ack set. For example, -1 from
    // version 181 makes the transaction fail, while -1 from version 180 leaves ok as it was and
    // the list is logged as sent.
    if (ok && !old_peer(version) && _check_ack && ack == -1) {
        dprintfx(1, "SA: Receiving cluster was unable to accept the transaction.\n");
        ok = 0;
    }
    if (ok) {
        UiList<MetaData>::cursor_t cur = nullptr;
        for (MetaData* m = _meta_data_list.list().next(cur); m; m = _meta_data_list.list().next(cur))
            dprintfx(kMetaFlag, "SA: MetaOutboundTransaction: sent %s for %s%s\n",
                     meta_type_name(m->sub_type()), for_what(*m), m->_step_id.c_str());
    } else {
        dprintfx(1, "SA: Could not send the MetaOutboundTransaction\n");
    }
    status_ = ok;
    lock_.v();
}

int MetaOutboundTransaction::reInit(int) {
    // The count is raised before the comparison, so a limit of 3 gives three returns of 1; the
    // fourth call logs, starts the cluster-down thread for the target and returns 0. A transaction
    // that was never given a target just ends.
    if (++_retry_count <= _retry_limit) return 1;
    dprintfx(1, "%s: Could not send MetaOutboundTransaction to CM on %s.\n",
             "virtual OutboundTransAction::_reinit_rc MetaOutboundTransaction::reInit(int)",
             target_ ? target_->cmHost().c_str() : "");
    if (target_) start_down(target_);
    return 0;
}

// Answers first and acts afterwards: the acknowledgement says that the list was read and its
// sender recognised, not that the messages were carried out. The sender is identified by the host
// of its central manager, and what a single message leads to is decided in handle().
void MetaInboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void MetaInboundTransaction::do_command()";
    OxStream& s = *stream_;
    s.decode();
    dprintfx(kHandlerFlag, "@@@ MetaCmd\n");
    // A list that cannot be read is answered all the same: silence would have the sender try again and at
    // last take this cluster for down.
    const bool decoded = _meta_data_list.routeFastPath(s) && s.skiprecord();
    if (!decoded) dprintfx(1, "%s: unable to receive the MetaData ContextList\n", kFn);

    // Starts as a refusal and becomes 0 in one branch alone: this is a multicluster, the peer is a
    // daemon on a known central manager host, and the list was decoded. A list that failed to
    // decode may still leave sender set, hence the release on the early exit.
    int ack = -1;
    OxMCluster* sender = nullptr;
    const OxCluster* cluster = OxConfig::this_cluster();
    if (!cluster || !cluster->multicluster()) {
        dprintfx(1,
                 "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept "
                 "MetaTransactions.\n");
    } else if (!machine_ || !peerIsDaemon() ||
               !(sender = cluster->getRemoteClusterOfCM(machine_->name(), kSenderTag))) {
        dprintfx(1, "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine %s\n",
                 machine_ ? machine_->name().c_str() : "(none)");
    } else if (decoded) {
        ack = 0;
    }
    s.encode();
    const int sent = s.route(ack) && s.endofrecord(TRUE);
    if (!sent) dprintfx(1, "%s: unable to send the ack for the MetaInboundTransaction\n", kFn);
    // Nothing is handled unless the acknowledgement went out. A sender that did not get it may
    // send the same list again, and acting now would then carry out the messages twice.
    if (ack == -1 || !sent) {
        status_ = 0;
        if (sender) sender->rel_ref(kSenderTag);
        return;
    }
    if (old_peer(remoteVersion()) && !s.endofrecord(TRUE))
        dprintfx(1, "%s: unable to send endofrecord\n", kFn);
    // A list from a recognised central manager shows that it is running, so a member not yet
    // marked up is brought up without waiting for a poll.
    if (!sender->flagIsSet(OxMCluster::kUp)) start_up(sender);
    UiList<MetaData>::cursor_t cur = nullptr;
    for (MetaData* m = _meta_data_list.list().next(cur); m; m = _meta_data_list.list().next(cur))
        handle(m, sender);
    sender->rel_ref(kSenderTag);
}

// Filters by direction, then acts by type. The MAIN refuses orders, a LOCAL refuses responses and
// takes orders from the MAIN alone, so the branches below need not ask who sent the message. The
// sync lock and a step's data lock are never held together in here, and steps are looked up with
// neither held; keep to that when adding a branch, so that no lock order comes into being.
void MetaInboundTransaction::handle(MetaData* m, OxMCluster* sender) {
    static constexpr const char* kFn = "virtual void MetaInboundTransaction::do_command()";
    const string id = m->_step_id;
    const char* type = meta_type_name(m->sub_type());
    const char* from = sender->name().c_str();
    dprintfx(kMetaFlag, "SA: MetaInboundTransaction: receive %s for %s%s from cluster %s\n", type,
             for_what(*m), id.c_str(), from);
    const bool main = scale_across_main();
    if (main && dynamic_cast<MetaOrder*>(m)) {
        dprintfx(1, "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders.\n");
        return;
    }
    if (!main && dynamic_cast<MetaResponse*>(m)) {
        dprintfx(1, "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.\n");
        return;
    }
    // Only the MAIN directs a LOCAL: another member's orders would place this cluster's resources.
    if (!main && dynamic_cast<MetaOrder*>(m) && !sender->flagIsSet(OxMCluster::kMain)) {
        dprintfx(1, "SA: MetaInboundTransaction(): ERROR - %s is not the MAIN cluster; its %s is refused.\n",
                 from, type);
        return;
    }
    ScaleAcrossSync* sync = ScaleAcrossSync::the();
    auto not_found = [&] {
        dprintfx(kMetaFlag, "SA: receive %s for non-existing step %s from %s\n", type, id.c_str(), from);
    };

    if (dynamic_cast<MetaResponseStepArrived*>(m)) {
        auto step = find_step(id, kFn);
        ScaleAcrossStepData* data = step ? step->scaleAcrossData() : nullptr;
        if (!step) {
            not_found();
            return;
        }
        // A step without scale-across data has no arrival state to post, yet the cycle is still
        // requested below. Only a step that is not found ends the branch early.
        if (data) {
            data->lock().p();
            data->_arrival_states.post(sender);
            data->lock().v();
        }
        QueueHost* host = QueueHost::the();
        if (host && host->maxCycleDelay() > 0) host->requestCycle();
        return;
    }

    MetaData* inner = nullptr;
    if (auto* w = dynamic_cast<MetaOrderForScheduling*>(m)) inner = w->metaData();
    const bool response = dynamic_cast<MetaResponseForScheduling*>(m) != nullptr;
    if (response) inner = static_cast<MetaResponseForScheduling*>(m)->metaData();
    // The types are tested again because inner is null in two cases: the message is of another
    // kind, or it is a scheduling wrapper that carries nothing. The second still belongs here,
    // since its arrival has to be posted.
    if (inner || response || dynamic_cast<MetaOrderForScheduling*>(m)) {
        static constexpr const char* kCheck = "void MetaInboundTransaction::forScheduling()";
        string synced;
        bool synchronized = false;
        // Both fields are copied under one read lock, so they belong to the same moment, and the
        // checks run on the copies. Together they tell three states apart: not synchronized;
        // synchronized with an empty step, meaning the dispatch cycle; synchronized with a step
        // id. Without a sync object the flag stays false and the message is refused as not
        // synchronized.
        if (sync) {
            sync->lock().pr();
            synchronized = sync->synchronized;
            synced = sync->synchronized_step;
            sync->lock().v();
        }
        if (id.empty()) {
            dprintfx(kSyncFlag,
                     "%s: ERROR - receive ForScheduling request but no step id received. Request ignored.\n",
                     kCheck);
            return;
        }
        if (!synchronized) {
            dprintfx(kSyncFlag,
                     "%s: ERROR - receive ForScheduling request for step %s but not synchronized. Request "
                     "ignored.\n",
                     kCheck, id.c_str());
            return;
        }
        if (synced.empty()) {
            dprintfx(
                kSyncFlag,
                "%s: ERROR - receive ForScheduling request for step %s but synchronized on [dispatch cycle]. "
                "Request ignored.\n",
                kCheck, id.c_str());
            return;
        }
        // The message must concern the very step agreed upon: while synchronized on "a.1", data
        // for "a.2" is dropped here and does not reach that step's states.
        if (synced != id) {
            dprintfx(kSyncFlag,
                     "%s: ERROR - receive ForScheduling request for step %s but synchronized on different "
                     "step %s. "
                     "Request ignored.\n",
                     kCheck, id.c_str(), synced.c_str());
            return;
        }
        auto step = find_step(id, kFn);
        ScaleAcrossStepData* data = step ? step->scaleAcrossData() : nullptr;
        if (!data) {
            not_found();
            return;
        }
        data->lock().p();
        // The data is stored before the state is posted, and under the same lock, so whoever sees
        // the posted state also finds the data. An empty wrapper posts the state alone. A response
        // is posted under its sender; an order, which is no member's answer, is posted with null.
        if (inner) data->pushMetaData(inner, sender);
        data->_scheduling_states.post(response ? sender : nullptr);
        data->lock().v();
        return;
    }

    // Synchronization has two levels. An empty id establishes the general one on the dispatch
    // cycle, and a step id then narrows it to that step. So "" followed by "a.1" is accepted,
    // while "a.1" as the first request is ignored. A later "" goes back to the dispatch cycle and
    // lets go of the step held until then.
    if (dynamic_cast<MetaOrderSynchronize*>(m)) {
        static constexpr const char* kSync = "void MetaInboundTransaction::synchronize()";
        if (!sync) return;
        sync->lock().pr();
        const bool general = sync->synchronized;
        const string previous = sync->synchronized_step;
        sync->lock().v();
        if (!id.empty() && !general) {
            dprintfx(kSyncFlag,
                     "%s: ERROR - synchronization on step %s requested, but no general synchonization "
                     "established. "
                     "Ignoring request.\n",
                     kSync, id.c_str());
            return;
        }
        // Fetched before synchronized_step is overwritten, since the earlier step still has a
        // timer and states of its own to be settled further down. An empty previous id means there
        // is no such step.
        auto before = previous.empty() ? Ref<cmStep, kRunTimeTag>() : find_step(previous, kFn);
        const int timeout = scale_across_timeout();
        if (id.empty()) {
            dprintfx(kSyncFlag, "SA: synchronization requested on [dispatch cycle]\n");
            // The fields change together under the write lock, so a reader never sees the flag set
            // with a step id from the earlier state. The timer started here belongs to the
            // dispatch cycle's states; synchronization on a step uses the timer of that step's
            // scheduling states instead.
            sync->lock().p();
            sync->response_owed = true;
            sync->synchronized = true;
            sync->noteFreeze(true);
            sync->synchronized_step = string();
            sync->_dispatch_cycle_states.startTimer(timeout);
            sync->lock().v();
        } else if (auto now = find_step(id, kFn); !now || !now->scaleAcrossData()) {
            not_found();
        } else {
            dprintfx(kSyncFlag, "SA: synchronization requested on step %s\n", id.c_str());
            sync->lock().p();
            sync->response_owed = true;
            sync->synchronized = true;
            sync->noteFreeze(true);
            sync->synchronized_step = id;
            sync->lock().v();
            // The step's lock is taken only after the sync lock has been given up. The pointer
            // stays good because now, declared in the condition, holds the step until the end of
            // the whole if statement.
            ScaleAcrossStepData* data = now->scaleAcrossData();
            data->lock().p();
            data->_scheduling_states.startTimer(timeout);
            data->lock().v();
        }
        if (before && before->scaleAcrossData()) {
            dprintfx(kSyncFlag,
                     "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on step %s\n",
                     previous.c_str(), id.c_str());
            ScaleAcrossStepData* data = before->scaleAcrossData();
            data->lock().p();
            data->_scheduling_states.cancelTimer();
            data->_scheduling_states.post(nullptr);
            data->lock().v();
        }
        sync->lock().p();
        sync->_dispatch_cycle_states.post(nullptr);
        sync->lock().v();
        // General synchronization needs a dispatch cycle to take part in it, so one is asked for
        // and the negotiator thread is tapped. A step request skips this.
        if (id.empty()) {
            if (QueueHost* host = QueueHost::the()) {
                host->wantCycle();
                host->tapNegotiatorThread();
            }
        }
        return;
    }

    // Undoes either level in one go. The step id is read before it is cleared, because the step's
    // timer and states must still be settled. The shared fields are cleared before anything is
    // posted, so a thread that goes on because of a post finds the synchronization already gone.
    if (dynamic_cast<MetaOrderUnSynchronize*>(m)) {
        if (!sync) return;
        sync->lock().pr();
        const string previous = sync->synchronized_step;
        sync->lock().v();
        auto before = previous.empty() ? Ref<cmStep, kRunTimeTag>() : find_step(previous, kFn);
        sync->lock().p();
        sync->response_owed = false;
        sync->synchronized = false;
        sync->synchronized_step = string();
        sync->noteFreeze(false);
        sync->lock().v();
        if (!before) {
            dprintfx(kSyncFlag, "SA: unsynchronize the [dispatch cycle]\n");
        } else {
            dprintfx(kSyncFlag, "SA: unsynchronize the step %s\n", previous.c_str());
            if (ScaleAcrossStepData* data = before->scaleAcrossData()) {
                data->lock().p();
                data->_scheduling_states.cancelTimer();
                data->_scheduling_states.post(nullptr);
                data->lock().v();
            }
        }
        // Done at both levels, not just when no step was set: the dispatch cycle's timer was
        // started by the general request that came before the step's.
        sync->lock().p();
        sync->_dispatch_cycle_states.cancelTimer();
        sync->_dispatch_cycle_states.post(nullptr);
        sync->lock().v();
        return;
    }

    // A member's answer to a synchronize order. It is recorded under the sender, so the MAIN can
    // tell which members have answered.
    if (dynamic_cast<MetaResponseSynchronize*>(m)) {
        if (!sync) return;
        sync->lock().p();
        sync->_dispatch_cycle_states.post(sender);
        sync->lock().v();
        return;
    }
    // Reached by a message that passed the direction checks but matches no branch above. It is
    // logged and dropped; the acknowledgement has gone out by then and is not affected.
    dprintfx(kMetaFlag, "SA: receive unkown MetaInboundTransaction\n");
}

// ---- polls of the LOCALs ----

PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(OxMCluster* member)
    : OutboundTransAction(POLLING_LOCAL_CM, 1), member_(member) {
    // The order may wait in the queue after the poller has released its own reference to the
    // member, so it holds one until its destructor.
    if (member_) member_->get_ref("PollingLocalCMOutboundTransaction");
}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction() {
    if (member_) member_->rel_ref("PollingLocalCMOutboundTransaction");
}

// The request has no content, just an end of record; the command itself is the question. An answer
// of 1 brings up a member not yet marked up. Any other answer is a successful exchange too, with
// status_ 1, but leaves the member as it is.
void PollingLocalCMOutboundTransaction::do_command() {
    OxStream& s = *stream();
    const char* name = member_ ? member_->name().c_str() : "";
    int rc = s.endofrecord(TRUE);
    int answer = 0;
    if (rc) {
        s.decode();
        rc = s.route(answer);
        if (rc) rc = s.skiprecord();
    }
    status_ = rc ? 1 : 0;
    if (!rc) {
        dprintfx(1, "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n", name, rc);
        return;
    }
    dprintfx(kClusterFlag,
             "SA: Received polling response from cm of local cluster, %s. Cluster %s scale across jobs.\n",
             name, answer == 1 ? "allows" : "does not allow");
    if (answer == 1 && member_ && !member_->flagIsSet(OxMCluster::kUp)) start_up(member_);
}

void PollingLocalCMInboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void PollingLocalCMInboundTransaction::do_command()";
    // The answer is 1 only for a daemon of a member cluster and only while this cluster acts as a
    // scale-across LOCAL. Any other caller is still answered, with 0. The reference is kept to the
    // end because the member may be brought up after the reply.
    OxMCluster* main = cluster_code_sender(*this, kFn, kFn);
    int answer = main && scale_across_local() ? 1 : 0;
    dprintfx(kMetaFlag, "SA: get polling request from main CM.\n");
    dprintfx(kHandlerFlag, "@@@ PollingLocalCMCmd\n");
    OxStream& s = *stream_;
    s.skiprecord();
    s.encode();
    int rc = s.route(answer);
    if (rc) rc = s.endofrecord(TRUE);
    if (!rc)
        dprintfx(1, "SA: can't send ack back to main cm when responding PollingLocalCMCmd. errorCode = %d\n",
                 rc);
    // The MAIN that polls is up, whether or not the answer reached it.
    if (main && answer == 1 && (main->flags() & OxMCluster::kMain) && !main->flagIsSet(OxMCluster::kUp))
        start_up(main);
    if (main) main->rel_ref(kFn);
}

// Asks each LOCAL not yet marked up whether it takes scale-across jobs; the reply is dealt with in
// the outbound do_command. This cluster, the MAIN and members already up are passed over, so a
// poll stops by itself once the member is up.
void pollingLocalCM() {
    static constexpr const char* kFn = "void cm::pollingLocalCM()";
    dprintfx(kMetaFlag, "SA: polling local CMs.\n");
    SemaphoreConfig& config = OxConfig::config_lock();
    // The configuration lock is taken only if this thread does not hold it already. The decision
    // is remembered in take, so the function releases exactly what it took and leaves a caller's
    // hold alone.
    const bool take = config.held_here() == 0;
    if (take) config.pr_config(kFn);
    OxMCluster* own = local_mcluster(kFn);
    if (own) {
        for (OxMCluster* m : own->members(kFn)) {
            if (m != own && !(m->flags() & OxMCluster::kMain) && !m->flagIsSet(OxMCluster::kUp)) {
                // Without contact there is no queue to poll on: first contact is asked again (one order
                // at a time), since its first attempt may have met an inbound schedd that did not yet
                // know its central manager.
                if (!m->flagIsSet(OxMCluster::kContact)) {
                    dprintfx(kClusterFlag, "SA: no contact with the central manager of cluster %s; asking again.\n",
                             m->name().c_str());
                    OxMCluster::requestRemoteCMContact(m);
                }
                auto* pt = new PollingLocalCMOutboundTransaction(m);
                // Held across the queueing so that pt cannot vanish before the release. The poll
                // is queued even when contact was only just asked for.
                pt->get_ref(kFn);
                dprintfx(kClusterFlag, "SA: queue polling request for local CM, %s.\n", m->name().c_str());
                m->forceQueueCM(pt);
                pt->rel_ref(kFn);
            }
            m->rel_ref(kFn);
        }
        own->rel_ref(kFn);
    }
    if (take) config.v_config(kFn);
}

// ---- reset and shutdown notices ----

LocalCMResetOutboundTransaction::LocalCMResetOutboundTransaction() : OutboundTransAction(LOCAL_CM_RESET, 1) {}

// The notice consists of this cluster's name and no answer is read, so status_ says only that it
// was sent. The receiver compares the name with the cluster it recognises from the sending
// machine.
void LocalCMResetOutboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void LocalCMResetOutboundTransaction::do_command()";
    string name = own_cluster_name(kFn, "LocalCMResetCmd", string());
    OxStream& s = *stream();
    status_ = s.route(name) && s.endofrecord(TRUE);
    if (!status_) dprintfx(1, "%s: Failed to send LocalCMResetCmd transaction to %s.\n", kFn, "the main CM");
}

// Reads a reset or shutdown notice (the cluster's name) and answers the member it may act on, with a
// reference under fn: only the sender's own cluster. A notice naming another member is refused with a log
// line; one naming no member acts on nothing (the shutdown notice logs it).
static OxMCluster* notice_member(InboundTransAction& t, const char* fn, const char* what, const char* act,
                                 bool logUnknown) {
    OxStream& s = *t.stream();
    s.decode();
    string name;
    const char* from = t.machine() ? t.machine()->name().c_str() : "(unknown)";
    if (!s.route(name)) {
        dprintfx(1, "%s: Failed to receive cluster name from %s.\n", fn, from);
        t.setStatus(0);
        return nullptr;
    }
    dprintfx(kHandlerFlag, "@@@ %s machine %s\n", what, from);
    OxMCluster* sender = cluster_code_sender(t, fn, fn);
    // Covers two outcomes: null, when the sender was refused and logged already, or the sender
    // itself when the name matches, with its reference passed on to the caller. Below this line
    // the name differs, and the sender's reference is released here instead.
    if (!sender || sender->name() == name) return sender;
    if (logUnknown) dprintfx(kClusterFlag, "%s: Cluster %s is not configured.\n", fn, name.c_str());
    if (const OxCluster* c = OxConfig::this_cluster()) {
        // Looked up just to word the log: a name that belongs to a member is reported as an
        // attempt on that member. Nothing is done to the cluster found.
        if (OxMCluster* named = c->getRemoteCluster(name, fn)) {
            dprintfx(1, "%s: %s of cluster %s may not %s cluster %s.\n", fn, from, sender->name().c_str(),
                     act, name.c_str());
            named->rel_ref(fn);
        }
    }
    sender->rel_ref(fn);
    return nullptr;
}

void LocalCMResetInboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void LocalCMResetInboundTransaction::do_command()";
    OxMCluster* member = notice_member(*this, kFn, "LocalCMResetCmd", "reset", false);
    if (!member) return;
    if (OxNetProcess* p = process()) p->startResetClusterThread(member);
    member->rel_ref(kFn);
}

LocalCMShutdownOutboundTransaction::LocalCMShutdownOutboundTransaction(Event* done, const string* cluster)
    : OutboundTransAction(LOCAL_CM_SHUTDOWN, 1), done_(done) {
    // The name is copied, so the caller's string need not outlive the order. Without one,
    // do_command falls back on this cluster's own name.
    if (cluster) cluster_ = *cluster;
}

LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction() {
    // Posted from the destructor and not after sending, so a waiter is let go however the order
    // ends, whether sent, failed or never run. The event must therefore outlive the transaction.
    if (done_) done_->post_ready();
}

void LocalCMShutdownOutboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void LocalCMShutdownOutboundTransaction::do_command()";
    string name = cluster_.empty() ? own_cluster_name(kFn, "LocalCMShutdownCmd", string()) : cluster_;
    OxStream& s = *stream();
    status_ = s.route(name) && s.endofrecord(TRUE);
    if (!status_)
        dprintfx(1, "%s: Failed to send LocalCMShutdownCmd transaction to %s.\n", kFn, "the main CM");
}

void LocalCMShutdownInboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void LocalCMShutdownInboundTransaction::do_command()";
    OxMCluster* member = notice_member(*this, kFn, "LocalCMShutdownCmd", "shut down", true);
    if (!member) return;
    start_down(member);
    member->rel_ref(kFn);
}

// ---- first contact ----

FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction() {
    OxMCluster* main = target();
    // Runs once the contact order is finished. If its target is the MAIN and contact now exists,
    // the MAIN is sent a reset notice, which makes it start a reset of this cluster on its side.
    // Contact with another member, or an attempt that failed, sends nothing.
    if (!main || !(main->flags() & OxMCluster::kMain) || !main->flagIsSet(OxMCluster::kContact)) return;
    auto* reset = new LocalCMResetOutboundTransaction;
    reset->get_ref("FirstRemoteCMContactOutboundTransaction");
    main->forceQueueCM(reset);
    reset->rel_ref("FirstRemoteCMContactOutboundTransaction");
}

// Asks for first contact with the MAIN through one of its inbound schedds. It does nothing without
// a local record or a MAIN, and with no inbound schedd it only logs. Success here means that the
// order was queued; the reset notice follows from the order's destructor.
void requestMainCMContact() {
    static constexpr const char* kFn = "void cm::requestMainCMContact()";
    const OxCluster* cluster = OxConfig::this_cluster();
    OxMCluster* own = cluster ? cluster->getMCluster(kFn) : nullptr;
    if (!own) return;
    OxMCluster* main = cluster->getMainCluster(kFn);
    if (!main) {
        own->rel_ref(kFn);
        return;
    }
    auto* t = new FirstRemoteCMContactOutboundTransaction(main, &main->usage());
    t->requesting_cluster_ = own->name();
    t->flags_ = 0;
    t->text_ = string();
    t->value_ = -1;
    t->setRemoteKind(6);
    t->get_ref(kFn);
    if (!t->inboundSchedds().empty()) {
        if (!queueRemoteCMContactOrder(main, t))
            dprintfx(1, "(RALLY): the RemoteCMContact transaction to cluster %s could not be queued.\n",
                     main->name().c_str());
    } else {
        dprintfx(1,
                 "(RALLY): No inbound schedd is configured for cluster %s; the RemoteCMContact transaction "
                 "cannot be "
                 "queued.\n",
                 main->name().c_str());
    }
    // Released before main: this may be the last reference, and the order's destructor reads the
    // flags of its target.
    t->rel_ref(kFn);
    main->rel_ref(kFn);
    own->rel_ref(kFn);
}

// ---- ClusterDown ----

ClusterDownOutboundTx::ClusterDownOutboundTx(const string& cluster, const Vector<string>& steps)
    : OutboundTransAction(CLUSTER_DOWN, 1), cluster_(cluster), steps_(steps) {}

void ClusterDownOutboundTx::do_command() {
    static constexpr const char* kFn = "virtual void ClusterDownOutboundTx::do_command()";
    OxStream& s = *stream();
    const char* to = machine() ? machine()->name().c_str() : "";
    // The status is settled by the sending alone. The acknowledgement read afterwards is just
    // logged, so one that is lost or negative does not turn the transaction into a failure.
    status_ = s.route(cluster_) && steps_.route(s) && s.endofrecord(TRUE);
    if (!status_) {
        dprintfx(1, "%s: Cannot send ClusterDown command to schedd on %s\n", kFn, to);
        return;
    }
    dprintfx(kMetaFlag, "%s: Sent ClusterDown transaction for %s to %s.\n", kFn, cluster_.c_str(), to);
    s.decode();
    int ack = -1;
    if (!(s.route(ack) && s.skiprecord()))
        dprintfx(1, "%s: Error receiving ClusterDown ack from %s\n", kFn, to);
    else
        dprintfx(kMetaFlag, "%s: ClusterDown ack %d for cluster %s.\n", kFn, ack, cluster_.c_str());
}

// ---- DistributeFailCmd ----

void DistributeFailInboundTransaction::do_command() {
    static constexpr const char* kFn = "virtual void DistributeFailInboundTransaction::do_command()";
    OxStream& s = *stream_;
    s.decode();
    string id, name;
    int reason = 0;
    // The fields are read in the order they are sent: step id, reason, cluster name. A failure at
    // any of them returns without an acknowledgement.
    if (!s.route(id)) {
        dprintfx(1, "SA: %s:can't receive step id\n", kFn);
        return;
    }
    dprintfx(kHandlerFlag, "@@@ DistributeFailCmd stepid %s\n", id.c_str());
    if (!s.route(reason)) {
        dprintfx(1, "SA: %s:can't receive failed reason\n", kFn);
        return;
    }
    if (!s.route(name)) {
        dprintfx(1, "SA: %s:can't receive cluster name\n", kFn);
        return;
    }
    s.skiprecord();
    // Confirms receipt before the content is judged. The refusals below are therefore seen in this
    // log alone, not by the schedd.
    status_ = send_ack(1);
    dprintfx(1, "SA: %s:receive step %s from cluster %s\n", kFn, id.c_str(), name.c_str());
    const OxCluster* cluster = OxConfig::this_cluster();
    if (!cluster || !cluster->multicluster()) {
        dprintfx(1,
                 "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not accept "
                 "DistributeFailInboundTransaction.\n");
        return;
    }
    // The name is that of the cluster the step could not be distributed to, not of the sender; the
    // sender is checked against the step's schedd below. The Ref releases the member on each of
    // the returns that follow.
    auto member = Ref<OxMCluster, kRunTimeTag>::adopt(cluster->getRemoteCluster(name, kFn), kFn);
    if (!member) {
        dprintfx(
            1, "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with cluster name %s\n",
            name.c_str());
        return;
    }
    auto step = find_step(id, kFn);
    if (!step) {
        dprintfx(1, "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
                 id.c_str(), name.c_str());
        return;
    }
    // Only the step's own schedd speaks of its distribution.
    cmMachine* schedd = step->scheddMachine();
    if (!machine_ || !peerIsDaemon() || !schedd || schedd->name() != machine_->name()) {
        dprintfx(1, "SA: %s: refused: %s is not the schedd of step %s.\n", kFn,
                 machine_ ? machine_->name().c_str() : "an ordinary user", id.c_str());
        return;
    }
    ScaleAcrossStepData* data = step->scaleAcrossData();
    if (!data) return;
    data->lock().p();
    // Reason 1: the cluster cannot take it now, and is asked again later.
    if (reason == 1)
        data->_arrival_states.postRetry(member.get());
    else
        data->_arrival_states.postFailure(member.get());
    data->lock().v();
}
