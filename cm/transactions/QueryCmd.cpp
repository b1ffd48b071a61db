// The query transactions of the central manager: the job, machine and cluster queries.
#include "cm/transactions/QueryCmd.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "cm/torusline/cmTorusline.h"
#include "cm/transactions/TransactionHost.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/Element.h"
#include "job/FieldTable.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/ClusterRecord.h"
#include "machine/MachineRouter.h"
#include "net/NetProcess.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"
#include "util/Ref.h"

namespace {

// Answers queries for jobs, machines and clusters. Each command decodes a QueryParms record,
// copies what it needs into its own lists and commandType_, switches the stream to encoding,
// routes the matching records and closes a complete answer with an ending integer. For jobs, the
// selection paths pass steps through check_step, which refreshes the fields about to be reported;
// listed steps keep a reference until they are sent. Machines are gathered in a router before
// sending, and a cluster record is built inside a callback. The enableRoute methods filter during
// routing, so commandType_ must be set first.
constexpr char kQueryJobsFn[] = "virtual void QueryJobs::do_command()";
constexpr char kCheckStepFn[] = "virtual int QueryJobs::check_step(cmStep*)";
constexpr char kQueryMachinesFn[] = "virtual void QueryMachines::do_command()";

// Drops the top byte of a route flag and leaves the command code: 0x31000093 becomes 0x93, which
// is 147, the schedd's form below.
constexpr unsigned kCodeMask = 0x00ffffffu;
constexpr int kScheddFormCode = 147;
constexpr unsigned kRouteQueryAll = 0x3100001fu;
constexpr unsigned kRouteQueryAllSchedd = 0x31000093u;
constexpr unsigned kRouteMachines = 0x38000020u;
constexpr unsigned kRouteClusters = 0x38000012u;

// Replaces the target's contents. Source and target must be different lists, since clear() would
// empty a shared one before the copy.
void copy_list(Vector<string>& to, const Vector<string>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) to.insert(from[i]);
}

// An empty list matches nothing, so a filter flag that arrives without names lets no step pass.
bool on_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

bool holds_code(const Vector<int>& codes, int code) {
    for (int i = 0; i < codes.size(); ++i)
        if (codes[i] == code) return true;
    return false;
}

// A machine a machine query answers: it has reported, or it is a provisioning node. REQUIRES: the
// machine's lock held.
bool machine_answers(OxMachine* m) {
    // A machine that is not a cmMachine has no reported status to ask for and counts as reported.
    auto* cmm = dynamic_cast<cmMachine*>(m);
    const bool reported = cmm ? cmm->hasStatus(cmMachine::kReported) : true;
    return reported || m->get_provision_node() > 0;
}

// send_status callback: every current machine that has reported joins the router.
int add_reported(cmMachine* m, void* router) {
    // The untyped argument must be the MachineRouter that QueryMachines::do_command hands to
    // send_status; the cast does not check it.
    static_cast<MachineRouter*>(router)->addHost(m);
    return 1;
}

// A Torusline step carries the partition it holds as it is now: the id, size, shape, wiring, state, type,
// BPs and I/O nodes of its partition, or none. The control-system job's number and state are the refresh's
// and stay. REQUIRES: the step's lock held for write and, when the step holds a partition, the partition
// manager's lock held.
void record_tl_allocation(cmStep* step) {
    const cmTlPartition* p = step->tlPartition();
    // Runs before the null test, so a step that has lost its partition stops showing the old one.
    step->resetTlStepData();
    if (!p) return;
    step->tl_partition_count_ = 1;
    step->tl_partition_id_ = p->id_;
    step->tl_size_ = p->size_;
    step->tl_shape_x_ = p->shape_.x_;
    step->tl_shape_y_ = p->shape_.y_;
    step->tl_shape_z_ = p->shape_.z_;
    step->tl_connection_ = p->connection_;
    step->tl_partition_state_ = p->state_;
    step->tl_partition_type_ = p->partition_type_;
    copy_list(step->tl_bps_, p->bp_names_);
    copy_list(step->tl_ionodes_, p->ionodes_per_bp_);
}

// The name of the machine a request came from, for the log lines.
const char* peer_name(Machine* machine) {
    return machine ? machine->name().c_str() : "an unknown machine";
}

}  // namespace

// ---- QueryJobs ----

QueryJobs::QueryJobs(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}

QueryJobs::~QueryJobs() = default;

void QueryJobs::set_thread_control() {
    Thread::loseControl();
}

// Null except while do_command has a request in hand, because queryParms_ only borrows the record
// that do_command owns.
void* QueryJobs::specificationVector() {
    return queryParms_ ? &queryParms_->specifications_ : nullptr;
}

// Under QUERY_ALL everything passes. Otherwise only steps are filtered, so that a job selected for
// one of its steps is not sent with the unselected ones; elements that are not steps pass.
int QueryJobs::enableRoute(Element* element) {
    if (commandType_ & QUERY_ALL) return 1;
    if (!element || element->sub_type() != OX_Type(kTypeStep)) return 1;
    auto* step = static_cast<Step*>(element);
    return is_routed_step(step->id()) ? 1 : 0;
}

// The ending integer goes out alone, so the requester reads an answer that is finished and holds
// no step.
int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    stream_->encode();
    send_ending_integer();
    return status_;
}

namespace {

// On the MAIN a scale-across step lists the clusters of its split, each with the hosts it reported: the
// Meta exchange brings the MAIN no hosts of a share, so each count is 0. REQUIRES: the step's lock held
// for write.
void record_scale_across_clusters(cmStep* step) {
    ScaleAcrossStepData* data = step->scaleAcrossData();
    if (!data) return;
    // Copied under the data's read lock, which is free again before the step's own lists are
    // rewritten.
    data->lock().pr();
    const std::vector<string> assigned = data->_assigned_clusters;
    data->lock().v();
    step->scale_across_clusters_.clear();
    step->scale_across_host_counts_.clear();
    step->scale_across_machines_.clearList();
    for (const string& c : assigned) {
        // Storing at index size() appends and relies on the container growing. Both lists grow
        // together, so entry 2 of the counts belongs to cluster 2.
        step->scale_across_clusters_[step->scale_across_clusters_.size()] = c;
        step->scale_across_host_counts_[step->scale_across_host_counts_.size()] = 0;
    }
}

}  // namespace

// Refreshes rather than filters: it brings the step's reported fields up to date and returns 1 in
// every case. The blocks are independent, and each releases the locks it took before the next one
// starts.
int QueryJobs::check_step(cmStep* step) {
    stepFound_ = 1;
    if (step->scaleAcross() && scale_across_main()) {
        step->lock().p_traced(kCheckStepFn);
        record_scale_across_clusters(step);
        step->lock().v_traced(kCheckStepFn);
    }
    if (!(step->marks() & cmStep::kMarkWaitListCurrent)) {
        // For write: the cycle changes the collection under a read hold, which a reader's read hold would
        // not keep out.
        JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
        collection.lock().p_traced(kCheckStepFn);
        // Nested inside the collection's lock, the same order as the preempt command's
        // process_step; the reverse could deadlock against it.
        step->lock().p_traced(kCheckStepFn);
        // The messages are cleared under the same hold as the rebuild, and only when it returns
        // nonzero.
        if (collection.buildPreemptWaitList(step)) step->clearMessages();
        step->lock().v_traced(kCheckStepFn);
        collection.lock().v_traced(kCheckStepFn);
    }
    if (queryParms_ && (queryParms_->flags2_ & kQueryRefreshClassLimit)) {
        step->lock().p_traced(kCheckStepFn);
        ClassRec* cls = step->classRec();
        // A negative maxjobs never counts as reached. With maxjobs 2 the flag is set at two
        // running steps and cleared at one; a step without a class record has it cleared as well.
        const bool at_limit = cls && cls->maxjobs >= 0 && cls->steps_running.getReal() >= cls->maxjobs;
        step->flags_ =
            at_limit ? (step->flags_ | Step::kFlagClassLimit) : (step->flags_ & ~Step::kFlagClassLimit);
        step->lock().v_traced(kCheckStepFn);
    }
    if (step->job_type_ == Step::kJobTorusline) {
        const TransactionHost* host = TransactionHost::the();
        cmTlPartitionManager* partitions = host ? host->tlPartitionManager() : nullptr;
        step->lock().p_traced(kCheckStepFn);
        if (partitions && step->tlPartition()) {
            // Nested inside the step's lock and held only while the partition's fields are copied;
            // a step without a partition has nothing to protect here.
            partitions->lock().pr_traced(kCheckStepFn);
            record_tl_allocation(step);
            partitions->lock().v_traced(kCheckStepFn);
        } else {
            record_tl_allocation(step);
        }
        step->lock().v_traced(kCheckStepFn);
    }
    return 1;
}

// Stops at the first step that check_step refuses. A job without steps counts as accepted.
int QueryJobs::check_job(Job* job) {
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        if (!check_step(static_cast<cmStep*>(s))) return 0;
    return 1;
}

void QueryJobs::do_command() {
    OxStream& s = *stream_;
    dprintfx(D_HANDLERS, "@@@ QueryJobs\n");
    // The schedd's query shares this handler and is told apart only by the code in the route flag.
    // It skips the queue position update and gets a different route flag on a QUERY_ALL answer.
    const bool schedd_form = (s.routeFlag() & kCodeMask) == kScheddFormCode;
    dprintfx(D_PRIO, schedd_form ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");

    Vector<cmStep*> result(0, 5);
    Ref<QueryParms, kQueryJobsFn> parms(new QueryParms(0));
    queryParms_ = parms.get();
    s.decode();
    Element* target = parms.get();
    Element::route_decode(s, target);
    s.skiprecord();

    // Clears the borrowed pointer before the record's reference is dropped, so check_step and
    // specificationVector cannot follow it to a freed record. Every return after this point has to
    // call it.
    auto finish = [&]() {
        queryParms_ = nullptr;
        parms.reset();
    };

    // The requester is the connection's authenticated user, never the name the record carries.
    if (!initialize_for_usercommand(*parms)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        s.encode();
        send_ending_integer();
        finish();
        return;
    }
    copy_list(userList(), parms->users_);
    copy_list(hostList(), parms->hosts_);
    copy_list(stepList(), parms->steps_);
    copy_list(jobList(), parms->jobs_);
    copy_list(groupList(), parms->groups_);
    copy_list(classList(), parms->classes_);
    // Reservation names have to go into the same numbered list that send_filtered reads them from.
    copy_list(list(kList6), parms->reservations_);
    take_requester();
    commandType_ = parms->query_flags_;
    hostFilter_ = 0;
    dprintfx(D_ALWAYS, "oxq: by %s from %s: start\n", requesterName_.c_str(), peer_name(machine_));

    const Vector<int>& specs = parms->specifications_;
    // Queue positions are brought up to date only when the answer can contain them: no field codes
    // means whole jobs, otherwise one of the two position codes must be named. A request for other
    // fields alone skips the work.
    if (!schedd_form && (specs.size() == 0 || holds_code(specs, kSpecStepQueuePositionFirst) ||
                         holds_code(specs, kSpecStepQueuePositionSecond)))
        cmQueues::the()->update_queue_info();

    // A request that names field codes gets each job with only those fields (and what identifies and
    // links its records); one that names none gets whole jobs.
    std::unique_ptr<FieldSelection> narrowed;
    if (specs.size() > 0) narrowed = std::make_unique<FieldSelection>(specs);
    // The stream gets a raw pointer, null when whole jobs are wanted. It is taken back after the
    // sending, while narrowed is still alive.
    s.setFieldSelection(narrowed.get());

    // The order of the cases is a precedence: QUERY_ALL wins over QUERY_TOP_DOG, and both win over
    // named jobs and steps. A request with none of these reaches send_filtered, and if it sets no
    // filter flag either, each step that has a job is selected.
    if (commandType_ & QUERY_ALL) {
        send_all(schedd_form);
    } else if (commandType_ & QUERY_TOP_DOG) {
        send_top_dogs(&result);
    } else if (stepList().size() > 0 || jobList().size() > 0) {
        if (jobList().size() > 0) scan_cmdjoblist(&result);
        if (stepList().size() > 0) scan_cmdsteplist(&result);
        send_result(&result);
    } else {
        send_filtered(&result);
    }
    s.setFieldSelection(nullptr);

    dprintfx(D_ALWAYS, "oxq: by %s from %s: end\n", requesterName_.c_str(), peer_name(machine_));
    finish();
}

void QueryJobs::send_all(bool scheddForm) {
    OxStream& s = *stream_;
    // A copy whose entries hold references, so sending, which can be slow, does not walk the live
    // index.
    const auto steps = copy_global_steps(kQueryJobsFn);

    s.encode();
    const unsigned flag = scheddForm ? kRouteQueryAllSchedd : kRouteQueryAll;
    s.setRouteFlag(flag);
    // Each job once per answer, wherever its steps lie in the index.
    std::unordered_set<cmJob*> sent;
    // The step count is an upper bound for the number of jobs, so the set need not grow during the
    // walk.
    sent.reserve(steps.size());
    for (const auto& step : steps) {
        cmJob* job = step->cmjob();
        if (!job || !sent.insert(job).second) continue;
        int routed;
        {
            // One hold for the check and the routing; the record's end is written after it.
            JobRouteHold hold;
            // The continue also ends the route hold, which lives only in this inner scope.
            if (!check_job(job)) continue;
            dprintfx(D_PRIO, "oxq: send job %s\n", job->name().c_str());
            // Set on the origin thread for one job at a time and cleared after the record's end,
            // whether the send worked or not.
            Thread::origin_thread->set_transaction(this);
            routed = route_job_to_requester(s, job);
        }
        // The record's end is tried only if the job was routed. Failure of either leaves status_
        // at 0 and ends the walk.
        status_ = routed && s.endofrecord(FALSE);
        Thread::origin_thread->set_transaction(nullptr);
        if (!status_) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->name().c_str());
            s.setRouteFlag(0);
            break;
        }
    }
    dprintfx(D_ALWAYS, "oxq: All steps sent\n");
    send_ending_integer();
    s.setRouteFlag(0);
}

void QueryJobs::send_top_dogs(Vector<cmStep*>* result) {
    BTreeManager<cmStep, cmStep>& index = cmQueues::the()->global_steppath;
    // The last cycle's top dogs (the cycle rewrites the list under the index's lock for writing): a
    // coscheduled one stands for every step of its job. Each is kept with a reference, for the checks take
    // the collection's lock and the routing the steps' machines, which rank before the index's.
    std::vector<Ref<cmStep, kQueryJobsFn>> found;
    index.lock().pr_traced(kQueryJobsFn);
    static const SimpleVector<TopDog*> kNone{0, 5};
    // Before a plan exists the empty static list is used, so the walk finds nothing and the answer
    // is the ending integer alone.
    const SimpleVector<TopDog*>& top_dogs = cmPlan::the() ? cmPlan::the()->former_top_dogs : kNone;
    for (int i = 0; i < top_dogs.size(); ++i) {
        cmStep* step = top_dogs[i] ? top_dogs[i]->step() : nullptr;
        if (!step) continue;
        const bool coscheduled = step->stepVars() && (step->stepVars()->flags_ & StepVars::kCoschedule);
        if (coscheduled && step->job()) {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* s = step->job()->getFirstJobStep(cur); s; s = step->job()->getNextJobStep(cur)) {
                found.emplace_back(static_cast<cmStep*>(s));
            }
        } else {
            found.emplace_back(step);
        }
    }
    index.lock().v_traced(kQueryJobsFn);
    for (auto& held : found) {
        cmStep* step = held.get();
        if (check_step(step)) {
            result->insert(held.release());  // the result keeps the walk's reference
            dprintfx(D_PRIO,
                     "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = %d\n",
                     step->id().c_str(), static_cast<int>(step->estimatedStartTime()),
                     static_cast<int>(step->consideredAt()), step->top_dog_);
        }
    }
    stream_->encode();
    route_joblist(result);
    send_ending_integer();
    // Must follow the routing, since these references are what keeps the listed steps alive until
    // they are sent.
    release_refs(result);
    dprintfx(D_PRIO, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", result->size());
}

void QueryJobs::send_filtered(Vector<cmStep*>* result) {
    Vector<string>& hosts = hostList();
    Vector<string>& users = userList();
    Vector<string>& classes = classList();
    Vector<string>& groups = groupList();
    Vector<string>& reservations = list(kList6);
    const int flags = commandType_;
    for (auto& held : copy_global_steps(kQueryJobsFn)) {
        cmStep* step = held.get();
        cmJob* job = step->cmjob();
        StepVars* vars = step->stepVars();
        static const string kNone;
        // The filters combine as a logical and, and once one fails the rest are skipped. With
        // QUERY_USER and QUERY_CLASS both set, a step needs a listed owner and a listed class. A
        // step without a job fails here, so the tests below may use job freely.
        bool pass = job != nullptr;
        if (pass && (flags & QUERY_HOST)) pass = on_list(hosts, job->schedd_host_);
        if (pass && (flags & QUERY_USER)) pass = on_list(users, job->owner());
        // kNone takes the place of the name when a step has no StepVars, so the null pointer is
        // not followed.
        if (pass && (flags & QUERY_CLASS)) pass = on_list(classes, vars ? vars->class_name_ : kNone);
        if (pass && (flags & QUERY_GROUP)) pass = on_list(groups, vars ? vars->group_name_ : kNone);
        if (pass && (flags & QUERY_RESERVATION_ID)) pass = on_list(reservations, step->reservation_id_);
        if (pass && (flags & QUERY_TL_STEPS)) pass = step->job_type_ == Step::kJobTorusline;
        if (pass && check_step(step)) {
            result->insert(held.release());  // the result keeps the walk's reference
        }
    }
    send_result(result);
}

// The common end of the named and the filtered selections. An empty result still sends the ending
// integer, so the requester gets a complete answer without jobs.
void QueryJobs::send_result(Vector<cmStep*>* result) {
    stream_->encode();
    route_joblist(result);
    send_ending_integer();
    release_refs(result);
}

// ---- QueryMachines ----

QueryMachines::QueryMachines(OxStream& stream, Machine* machine)
    : UserCommand(stream, machine), router_(std::make_unique<MachineRouter>()) {}

QueryMachines::~QueryMachines() = default;

void QueryMachines::set_thread_control() {
    Thread::loseControl();
}

int QueryMachines::enableRoute(Element* element) {
    // For a query of all machines the reported test is made here, as each machine is routed, and
    // elements of other types pass. For named hosts do_command has already tested them while
    // collecting, and the router decides.
    if (commandType_ == QUERY_ALL) {
        auto* m = dynamic_cast<OxMachine*>(element);
        if (!m || element->sub_type() != OX_Type(kTypeOxMachine)) return 1;
        return machine_answers(m) ? 1 : 0;
    }
    return router_->enableRoute(element);
}

void QueryMachines::do_command() {
    OxStream& s = *stream_;
    dprintfx(D_PRIO, "Got Query machines command\n");
    dprintfx(D_HANDLERS, "@@@ QueryMachines\n");
    Ref<QueryParms, kQueryMachinesFn> parms(new QueryParms(0));
    s.decode();
    Element* target = parms.get();
    if (!Element::route_decode(s, target) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        // Leaves before encode(), so a request that cannot be read gets neither records nor an
        // ending integer.
        return;
    }
    initialize_for_usercommand(*parms);
    take_requester();
    copy_list(hostList(), parms->hosts_);
    commandType_ = parms->query_flags_;
    s.setRouteFlag(kRouteMachines);
    s.encode();

    if (commandType_ & QUERY_ALL) {
        // Every machine group's machines are the current machines that reported, taken in name order.
        router_->setAllMachines(true);
        cmMachines::the()->send_status(add_reported, router_.get());
    } else if (commandType_ & QUERY_HOST) {
        Vector<string>& hosts = hostList();
        for (int i = 0; i < hosts.size(); ++i) {
            // adopt takes over the reference that came with the lookup, so it is dropped at the
            // end of each turn of the loop, on the continue as well.
            auto found = Ref<Machine, kQueryMachinesFn>::adopt(Machine::find_machine(hosts[i].c_str()));
            auto* m = dynamic_cast<OxMachine*>(found.get());
            // An unknown name, or a machine that is not an OxMachine, is passed over without a
            // message; the answer is simply shorter.
            if (!m) continue;
            dprintfx(D_LOCKS, "%s: Requesting shared lock for machine %s.\n", kQueryMachinesFn,
                     m->name().c_str());
            m->machineLock().pr();
            dprintfx(D_LOCKS, "%s: Acquired shared lock for machine %s.\n", kQueryMachinesFn,
                     m->name().c_str());
            // The test needs the machine's lock. The hold covers just the test and the entry into
            // the router, not the sending that follows the loop.
            if (machine_answers(m)) router_->addHost(m);
            m->machineLock().v();
            dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", kQueryMachinesFn, m->name().c_str());
        }
    } else {
        // The command still goes on to the routing, with no machine collected.
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }

    // The lambda lets the router ask this command about an element; for named hosts enableRoute
    // passes the question back to the router's own test.
    const int ok = router_->route_machines(s, [this](Element* e) { return enableRoute(e); });
    if (ok) {
        send_ending_integer();
        s.setRouteFlag(0);
    } else {
        // No ending integer follows a failed send, so a list that broke off is not closed as if it
        // were complete.
        status_ = 0;
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
    }
}

// ---- QueryClusters ----

QueryClusters::QueryClusters(OxStream& stream, Machine* machine) : UserCommand(stream, machine) {}

QueryClusters::~QueryClusters() = default;

void QueryClusters::do_command() {
    OxStream& s = *stream_;
    dprintfx(D_PRIO, "Got Query clusters command\n");
    dprintfx(D_HANDLERS, "@@@ QueryClusters\n");
    // Static because it serves as a template argument of Ref, which requires an object with static
    // storage.
    static constexpr char kTag[] = "virtual void QueryClusters::do_command()";
    Ref<QueryParms, kTag> parms(new QueryParms(0));
    s.decode();
    Element* target = parms.get();
    Element::route_decode(s, target);
    s.skiprecord();
    initialize_for_usercommand(*parms);
    take_requester();
    commandType_ = parms->query_flags_;
    s.setRouteFlag(kRouteClusters);
    s.encode();
    if (commandType_ & QUERY_ALL)
        cmMachines::the()->send_cluster_status(&QueryClusters::send_status_all, this);
    else
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    // Sent for an unknown command type too, so the requester then reads an empty but finished
    // answer.
    send_ending_integer();
    s.setRouteFlag(0);
}

// A static callback that receives its command as an untyped pointer, which must be a
// QueryClusters. The machine argument is unused, because the record describes the cluster as a
// whole. Returns 1 after a complete send and 0 otherwise.
int QueryClusters::send_status_all(cmMachine*, void* command) {
    auto* self = static_cast<QueryClusters*>(command);
    static constexpr char kTag[] = "QueryClusters::send_status_all";
    Ref<ClusterRecord, kTag> record(new ClusterRecord());
    NetProcess* process = NetProcess::theNetProcess;
    QueueHost* host = QueueHost::the();
    const OxCluster* cluster = OxConfig::this_cluster();
    // The serving central manager is this daemon; Torusline is active once its bridge is loaded.
    const TransactionHost* transactions = TransactionHost::the();
    const cmTlManager* tl = transactions ? transactions->tlManager() : nullptr;
    if (cluster)
        record->fill(*cluster, process->netConfig().hostName, host->maxCycleDelay(), tl && tl->tlActive());
    if (const OxConfig* cfg = process->oxConfig()) {
        // These lists are taken from the configuration and emptied first, so names already in the
        // record are not doubled.
        record->central_managers_.clear();
        for (const string& n : cfg->get_list(Kw::CENTRAL_MANAGER_LIST)) record->central_managers_.insert(n);
        record->machines_.clear();
        record->submit_only_.clear();
        for (const string& n : cfg->stanza_names(kStanzaMachine)) {
            // The default stanza stands for no machine and would otherwise be listed as one.
            if (n == "default") continue;
            record->machines_.insert(n);
            auto st = Ref<Stanza, kTag>::adopt(cfg->find_stanza(n, kStanzaMachine, kTag));
            // A submit-only machine ends up on both lists, since it was already added to machines_
            // above.
            if (st && st->get_bool(SKey::submit_only)) record->submit_only_.insert(n);
        }
    }
    OxStream& s = *self->stream();
    int type = OX_CONTEXT;
    int sub = static_cast<int>(record->sub_type());
    // Type and subtype go ahead of the fields, and the chain stops at the first part that fails.
    // route takes its argument by reference, hence the local variables.
    const int ok = s.route(type) && s.route(sub) && record->routeFastPath(s) && s.endofrecord(FALSE);
    record.reset();
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send cluster\n");
        return 0;
    }
    return 1;
}
