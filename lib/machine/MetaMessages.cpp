// The scale-across messages: their fast-path forms, what each holds, and their registration.
#include "machine/MetaMessages.h"

#include "job/ContextFactory.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMCluster.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "util/TextHelpers.h"

namespace {

// Version of a peer whose form is not known: what this build speaks.
constexpr int kCurrentVersion = 212;
// The first version whose scheduling-aid answer carries its flags word.
constexpr int kFlagsVersion = 181;

// Each tag is passed to both get_ref and rel_ref by the holder it stands for, so a reference is
// taken and given back under the same text. Keep the two calls of a pair on one constant.
constexpr const char kClusterTag[] = "MetaData::_cluster";
constexpr const char kInnerTag[] = "MetaForScheduling::_meta_data";
constexpr const char kAllocationTag[] = "MetaOrderAssignResources::_meta_resource_allocation";
constexpr const char kMachineAllocationTag[] = "virtual TaskNodeAllocation::~TaskNodeAllocation()";

// The trace of one routed part: "Routed" under the routing flag, the catalogue failure message otherwise.
int routed(int ok, const char* field, long id, const char* where) {
    // The part has already been routed when this runs: the callers pass the result of route() as
    // ok, and this only reports it and narrows it to 1 or 0. That lets callers chain parts with
    // &&, where the first failure stops everything behind it.
    if (ok) {
        // The flag is tested first so that a normal run does not pay for building the trace
        // arguments on every field.
        if (dprintf_flag_is_set(D_ROUTE))
            dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), field, id, where);
        return 1;
    }
    // The failure message takes its name from the specification id, not from field, so the id
    // given by the caller must be the one that belongs to the part.
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(OX_Specification(id)), id, where);
    return 0;
}

// The filter that MetaForScheduling hands to decode_record. It accepts MetaData and whatever
// derives from it, and answers false for null or for a task allocation, which is a Context but not
// a message.
bool is_meta_data(const Context* c) {
    return dynamic_cast<const MetaData*>(c) != nullptr;
}

// The allocators, in the order the central manager has always registered them.
#define OX_META_ALLOC(Class) [](int) -> Element* { return Class::createNew(); }
// The lambda runs once, during static initialisation, and its only purpose is the setAllocator
// calls; the bool exists to give it something to initialise. A new message class needs a row here
// as well as a sub-type in MetaType and a case in meta_type_name.
const bool kRegistered = [] {
    const struct {
        int type;
        ContextAllocator make;
    } kTypes[] = {
        {kTypeMetaResourceAllocation, OX_META_ALLOC(MetaResourceAllocation)},
        {kTypeTaskAllocation, OX_META_ALLOC(TaskAllocation)},
        {kTypeTaskNodeAllocation, OX_META_ALLOC(TaskNodeAllocation)},
        {kTypeMetaData, OX_META_ALLOC(MetaData)},
        {kTypeMetaOrder, OX_META_ALLOC(MetaOrder)},
        {kTypeMetaResponse, OX_META_ALLOC(MetaResponse)},
        {kTypeMetaOrderForScheduling, OX_META_ALLOC(MetaOrderForScheduling)},
        {kTypeMetaResponseForScheduling, OX_META_ALLOC(MetaResponseForScheduling)},
        {kTypeMetaOrderAssignResources, OX_META_ALLOC(MetaOrderAssignResources)},
        {kTypeMetaOrderUnassignResources, OX_META_ALLOC(MetaOrderUnassignResources)},
        {kTypeMetaOrderStartStep, OX_META_ALLOC(MetaOrderStartStep)},
        {kTypeMetaOrderScheduleMaxSubStep, OX_META_ALLOC(MetaOrderScheduleMaxSubStep)},
        {kTypeMetaOrderSynchronize, OX_META_ALLOC(MetaOrderSynchronize)},
        {kTypeMetaOrderUnSynchronize, OX_META_ALLOC(MetaOrderUnSynchronize)},
        {kTypeMetaOrderSchedulingAid, OX_META_ALLOC(MetaOrderSchedulingAid)},
        {kTypeMetaResponseStepArrived, OX_META_ALLOC(MetaResponseStepArrived)},
        {kTypeMetaResponseMaxSubStep, OX_META_ALLOC(MetaResponseMaxSubStep)},
        {kTypeMetaResponseSchedulingAid, OX_META_ALLOC(MetaResponseSchedulingAid)},
        {kTypeMetaResponseSynchronize, OX_META_ALLOC(MetaResponseSynchronize)},
    };
    // The table is local to the lambda, but the allocators are captureless lambdas converted to
    // what ContextAllocator takes, so nothing registered refers back to it.
    for (const auto& t : kTypes) ContextFactory::setAllocator(t.type, t.make);
    return true;
}();
#undef OX_META_ALLOC

}  // namespace

// The results are string literals, so they stay valid for the whole run and need no release.
// MetaForScheduling builds its trace text from them.
const char* meta_type_name(int subType) {
    switch (subType) {
        case kTypeTaskAllocation:
            return "TaskAllocation";
        case kTypeTaskNodeAllocation:
            return "TaskNodeAllocation";
        case kTypeMetaResourceAllocation:
            return "MetaResourceAllocation";
        case kTypeMetaData:
            return "MetaData";
        case kTypeMetaOrder:
            return "MetaOrder";
        case kTypeMetaOrderForScheduling:
            return "MetaOrderForScheduling";
        case kTypeMetaOrderUnassignResources:
            return "MetaOrderUnassignResources";
        case kTypeMetaOrderAssignResources:
            return "MetaOrderAssignResources";
        case kTypeMetaOrderStartStep:
            return "MetaOrderStartStep";
        case kTypeMetaOrderScheduleMaxSubStep:
            return "MetaOrderScheduleMaxSubStep";
        case kTypeMetaOrderSynchronize:
            return "MetaOrderSynchronize";
        case kTypeMetaOrderUnSynchronize:
            return "MetaOrderUnSynchronize";
        case kTypeMetaOrderSchedulingAid:
            return "MetaOrderSchedulingAid";
        case kTypeMetaResponse:
            return "MetaResponse";
        case kTypeMetaResponseForScheduling:
            return "MetaResponseForScheduling";
        case kTypeMetaResponseStepArrived:
            return "MetaResponseStepArrived";
        case kTypeMetaResponseMaxSubStep:
            return "MetaResponseMaxSubStep";
        case kTypeMetaResponseSchedulingAid:
            return "MetaResponseSchedulingAid";
        case kTypeMetaResponseSynchronize:
            return "MetaResponseSynchronize";
        default:
            return "unknown";
    }
}

// An unknown peer is treated as version 212, so it gets the newest form: 212 is above 181, and the
// scheduling-aid answer then carries its flags.
int meta_peer_version(const OxStream& s) {
    return s.peerVersionKnown() ? s.peerVersion() : kCurrentVersion;
}

// ---- task allocations ----

Element* TaskAllocation::createNew() {
    return new TaskAllocation();
}

// The key is a constant 0 and cannot tell two allocations apart, which fits matches() refusing
// every comparison.
Element* TaskAllocation::key() {
    return Element::allocate_int(0);
}

Element* TaskNodeAllocation::createNew() {
    return new TaskNodeAllocation();
}

// Releases only what is still in the vector; allocations handed out by takeFirstMachineAllocation
// have left it and are the caller's to release.
TaskNodeAllocation::~TaskNodeAllocation() {
    for (RefCounted* a : _machine_allocations) a->rel_ref(kMachineAllocationTag);
}

// Null is ignored, so the vector never holds one and the destructor can call rel_ref without a
// check. Adding the same allocation twice takes two references and stores two entries.
void TaskNodeAllocation::addMachineAllocation(RefCounted* a) {
    if (!a) return;
    a->get_ref(kMachineAllocationTag);
    _machine_allocations.push_back(a);
}

RefCounted* TaskNodeAllocation::takeFirstMachineAllocation() {
    if (_machine_allocations.empty()) return nullptr;
    // No rel_ref here: the reference taken in addMachineAllocation moves to the caller. Erasing
    // the entry keeps the destructor from releasing it a second time.
    RefCounted* a = _machine_allocations.front();
    _machine_allocations.erase(_machine_allocations.begin());
    return a;
}

// The three numbers go in this fixed order in both directions, so a change of order breaks the
// exchange with a peer that keeps the old one. The machine allocations stay behind, and a decoded
// part has none.
int TaskNodeAllocation::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int TaskNodeAllocation::routeFastPath(OxStream&)";
    return TaskAllocation::routeFastPath(s) && routed(s.route(_node_count), "_node_count", 118001, kWhere) &&
           routed(s.route(_tasks_per_node), "_tasks_per_node", 118002, kWhere) &&
           routed(s.route(_node_set_id), "_node_set_id", 118003, kWhere);
}

Element* MetaResourceAllocation::createNew() {
    return new MetaResourceAllocation();
}

MetaResourceAllocation::~MetaResourceAllocation() {
    _task_allocations.clearList();
}

Element* MetaResourceAllocation::key() {
    return Element::allocate_int(0);
}

// The cursor starts null, which makes next() begin at the head, and a null element ends the walk.
// An empty share gives 0.
int MetaResourceAllocation::getNodeCount() const {
    int n = 0;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    for (TaskAllocation* t = _task_allocations.list().next(cur); t; t = _task_allocations.list().next(cur))
        if (auto* p = dynamic_cast<TaskNodeAllocation*>(t)) n += p->_node_count;
    return n;
}

// Two parts of 2 nodes with 4 tasks each and 1 node with 3 tasks give 2*4 + 1*3 = 11, while
// getNodeCount gives 3 for the same share.
int MetaResourceAllocation::computeTotalTasks() const {
    int n = 0;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    for (TaskAllocation* t = _task_allocations.list().next(cur); t; t = _task_allocations.list().next(cur))
        if (auto* p = dynamic_cast<TaskNodeAllocation*>(t)) n += p->_node_count * p->_tasks_per_node;
    return n;
}

// The wire order is not the order of the ids: both deltas (119002, 119003) go before the parts
// (119001).
int MetaResourceAllocation::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int MetaResourceAllocation::routeFastPath(OxStream&)";
    // Emptied before reading so that parts from an earlier use cannot remain beside the ones read.
    if (s.decoding()) _task_allocations.clearList();
    return routed(s.route(_start_time_delta), "_start_time_delta", 119002, kWhere) &&
           routed(s.route(_index_start_time_delta), "_index_start_time_delta", 119003, kWhere) &&
           routed(_task_allocations.routeFastPath(s), "_task_allocations", 119001, kWhere);
}

// ---- messages ----

Element* MetaData::createNew() {
    return new MetaData();
}

MetaData::~MetaData() {
    setCluster(nullptr);
}

Element* MetaData::key() {
    return Element::allocate_int(0);
}

// The new reference is taken before the old one is released. With c equal to the cluster already
// held, the other order could drop the last reference and leave _cluster pointing at a destroyed
// object.
void MetaData::setCluster(OxMCluster* c) {
    if (c) c->get_ref(kClusterTag);
    if (_cluster) _cluster->rel_ref(kClusterTag);
    _cluster = c;
}

// The step id is all that the base form carries. The overrides of the derived messages call this
// first, so the step id leads every message; the cluster is not sent and has to be set by the
// receiving side.
int MetaData::routeFastPath(OxStream& s) {
    return routed(s.route(_step_id), "_step_id", 121001, "virtual int MetaData::routeFastPath(OxStream&)");
}

// These createNew functions are the ones the registration table calls. A message class without its
// own routeFastPath, such as MetaOrderSynchronize, has the step id as its whole body, so its
// sub-type alone tells what it asks for.
Element* MetaOrder::createNew() {
    return new MetaOrder();
}
Element* MetaResponse::createNew() {
    return new MetaResponse();
}
Element* MetaOrderForScheduling::createNew() {
    return new MetaOrderForScheduling();
}
Element* MetaResponseForScheduling::createNew() {
    return new MetaResponseForScheduling();
}
Element* MetaOrderUnassignResources::createNew() {
    return new MetaOrderUnassignResources();
}
Element* MetaOrderAssignResources::createNew() {
    return new MetaOrderAssignResources();
}
Element* MetaOrderStartStep::createNew() {
    return new MetaOrderStartStep();
}
Element* MetaOrderScheduleMaxSubStep::createNew() {
    return new MetaOrderScheduleMaxSubStep();
}
Element* MetaOrderSynchronize::createNew() {
    return new MetaOrderSynchronize();
}
Element* MetaOrderUnSynchronize::createNew() {
    return new MetaOrderUnSynchronize();
}
Element* MetaOrderSchedulingAid::createNew() {
    return new MetaOrderSchedulingAid();
}
Element* MetaResponseStepArrived::createNew() {
    return new MetaResponseStepArrived();
}
Element* MetaResponseMaxSubStep::createNew() {
    return new MetaResponseMaxSubStep();
}
Element* MetaResponseSchedulingAid::createNew() {
    return new MetaResponseSchedulingAid();
}
Element* MetaResponseSynchronize::createNew() {
    return new MetaResponseSynchronize();
}

// Same order as in setCluster: take, then release, so that setting the message already held is
// harmless.
template <class Base, int Type, long Id>
void MetaForScheduling<Base, Type, Id>::setMetaData(MetaData* m) {
    if (m) m->get_ref(kInnerTag);
    if (_meta_data) _meta_data->rel_ref(kInnerTag);
    _meta_data = m;
}

// The inner message's sub-type (0: none), then its form. An inner type that is not a message fails the
// read: its body cannot be skipped, so nothing after it could be read either.
template <class Base, int Type, long Id>
int MetaForScheduling<Base, Type, Id>::routeFastPath(OxStream& s) {
    // One string per instantiation, built on the first call, because the class name depends on
    // Type.
    static const string kWhere =
        string::format("virtual int %s::routeFastPath(OxStream&)", meta_type_name(Type));
    if (!Base::routeFastPath(s)) return 0;
    // Sub-type 0 stands for no inner message. A wrapper around a MetaOrderStartStep sends its own
    // step id, then 165, then the inner step id and dispatch time.
    int inner = _meta_data ? static_cast<int>(_meta_data->sub_type()) : 0;
    if (!s.route(inner)) {
        // A failed read must not leave the inner message of an earlier use looking like the one
        // just received.
        if (s.decoding()) setMetaData(nullptr);
        return 0;
    }
    if (!s.decoding())
        return inner == 0 ? 1 : routed(_meta_data->routeFastPath(s), "(*_meta_data)", Id, kWhere.c_str());
    // Dropped before the sub-type is looked at, so a 0 from the peer, or a failed decode below,
    // leaves the wrapper without an inner message.
    setMetaData(nullptr);
    if (inner == 0) return 1;
    Context* got = ContextFactory::decode_record(s, inner, nullptr, &is_meta_data, true);
    if (!got) return routed(0, "(*_meta_data)", Id, kWhere.c_str());
    // The static cast relies on the is_meta_data filter passed to decode_record; without that
    // filter a registered type that is no message could arrive here.
    setMetaData(static_cast<MetaData*>(got));
    return routed(1, "(*_meta_data)", Id, kWhere.c_str());
}

// The member templates are defined in this source file, so other sources can link to them only
// through these explicit instantiations. Another wrapper type needs its own line here, with the
// same arguments as its base class in the header.
template class MetaForScheduling<MetaOrder, kTypeMetaOrderForScheduling, 124001>;
template class MetaForScheduling<MetaResponse, kTypeMetaResponseForScheduling, 125001>;

MetaOrderAssignResources::~MetaOrderAssignResources() {
    setAllocation(nullptr);
}

// Takes the new reference first, which keeps an allocation alive when it is set over itself.
void MetaOrderAssignResources::setAllocation(MetaResourceAllocation* a) {
    if (a) a->get_ref(kAllocationTag);
    if (_meta_resource_allocation) _meta_resource_allocation->rel_ref(kAllocationTag);
    _meta_resource_allocation = a;
}

int MetaOrderAssignResources::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int MetaOrderAssignResources::routeFastPath(OxStream&)";
    if (!MetaOrder::routeFastPath(s)) return 0;
    // Read into a fresh share; an order without one sends an empty share.
    if (s.decoding() || !_meta_resource_allocation) setAllocation(new MetaResourceAllocation());
    // The pointer cannot be null here: the line above installs an allocation whenever decoding or
    // when none was held. As a result, sending an order without one leaves it holding an empty
    // share afterwards.
    return routed(_meta_resource_allocation->routeFastPath(s), "(*_meta_resource_allocation)", 126001,
                  kWhere);
}

int MetaOrderStartStep::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int MetaOrderStartStep::routeFastPath(OxStream&)";
    if (!MetaOrder::routeFastPath(s)) return 0;
    // The time travels as an int, so a value beyond 32 bits is saturated: 3000000000 goes out as
    // 2147483647. When decoding, t is only a place to read into.
    int t = s.decoding() ? 0 : i64toi32(_dispatch_time);
    if (!routed(s.route(t), "_dispatch_time", 128001, kWhere)) return 0;
    // Stored only after a successful read, so a failure leaves _dispatch_time as it was.
    if (s.decoding()) _dispatch_time = t;
    return 1;
}

int MetaOrderScheduleMaxSubStep::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int MetaOrderScheduleMaxSubStep::routeFastPath(OxStream&)";
    if (!MetaOrder::routeFastPath(s)) return 0;
    // Cleared only when decoding; when sending, the vector is the data to be written.
    if (s.decoding()) _proposed_start_time_deltas.clear();
    return routed(_proposed_start_time_deltas.route(s), "_proposed_start_time_deltas", 129001, kWhere);
}

int MetaOrderSchedulingAid::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int MetaOrderSchedulingAid::routeFastPath(OxStream&)";
    return MetaOrder::routeFastPath(s) &&
           routed(s.route(_time_delta_to_prior_T_NOW), "_time_delta_to_prior_T_NOW", 132001, kWhere);
}

int MetaResponseMaxSubStep::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int MetaResponseMaxSubStep::routeFastPath(OxStream&)";
    return MetaResponse::routeFastPath(s) &&
           routed(_max_sub_steps.routeFastPath(s), "_max_sub_steps", 134001, kWhere);
}

int MetaResponseSchedulingAid::routeFastPath(OxStream& s) {
    static constexpr const char* kWhere = "virtual int MetaResponseSchedulingAid::routeFastPath(OxStream&)";
    if (!MetaResponse::routeFastPath(s)) return 0;
    if (s.decoding()) {
        // Both vectors are emptied before either is read, so a failure in the first cannot leave
        // old values in the second.
        _resource_consume_time_deltas.clear();
        _resource_release_time_deltas.clear();
    }
    if (!routed(_resource_consume_time_deltas.route(s), "_resource_consume_time_deltas", 135001, kWhere) ||
        !routed(_resource_release_time_deltas.route(s), "_resource_release_time_deltas", 135002, kWhere))
        return 0;
    // Stopping here is a success, not a failure: a peer at 180 neither sends nor expects the flags
    // word, and trying to read it would take bytes that belong to whatever follows. A freshly
    // built answer from such a peer keeps _flags at 0.
    if (meta_peer_version(s) < kFlagsVersion) return 1;
    return routed(s.route(_flags), "_flags", 135003, kWhere);
}
