// OxMachine: field table, parts, expression variables, step and reservation lists, heartbeat, queues.
#include "machine/OxMachine.h"

#include <atomic>

#include "job/AttributedList.h"
#include "job/ContextFactory.h"
#include "job/ExprValue.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "util/TextHelpers.h"

namespace {

// Decoders that build a machine without a key get a detached record of the daemon's class; the machine lists
// of steps and nodes read each machine into the registry's record of its name.
struct MachineFactoryHook {
    // The work is done in a constructor so that the one static object below performs it during
    // static initialization, before any code has to ask for it. The tables it names are reached
    // through functions, which build each one when first called, so the order in which source
    // files are initialized does not matter for OxMachine's own table.
    MachineFactoryHook() {
        OxMachine::field_table();
        // Whoever decodes machines decodes the adapters they carry (the machine's own code makes none):
        // naming their tables links in their registrations.
        OxAdapter::field_table();
        OxSwitchAdapter::field_table();
        OxAdapterManager::field_table();
        // And the run policy with its classes, which a machine in a step's machine list carries.
        OxRunpolicy::field_table();
        OxRunclass::field_table();
        // The int argument is ignored, and the machine is made without a name. It is detached, so
        // decoding into it leaves the registry's records alone.
        ContextFactory::setAllocator(kTypeOxMachine,
                                     [](int) -> Element* { return Machine::allocate_detached(); });
        // These four functions carry a machine read from a list: allocate and locate turn a key
        // into a record, readTwin supplies a separate object to decode into when that record is
        // registered, and mergeTwin then moves the accepted values into the record.
        AttributedObjectOps<OxMachine>::install(
            [](Element& key) -> Context* { return OxMachine::allocate(key); },
            [](Element& key) -> Context* { return OxMachine::locate(key); }, &OxMachine::readTwin,
            &OxMachine::mergeTwin);
    }
};
// Nothing refers to this object by name; it exists for what its constructor does.
const MachineFactoryHook kMachineFactoryHook;

// Atomic because setQueueMaker may exchange it while other threads load it in getQueue. While it
// is null, getQueue can still return queues that exist but makes no new ones.
std::atomic<OxMachine::QueueMaker> g_queue_maker{nullptr};

// Order counts: {1, 2} and {2, 1} differ, while two empty lists are the same. The sizes are
// compared first, so the loop never indexes past the end of b.
template <class T>
bool same_items(const Vector<T>& a, const Vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (int k = 0; k < a.size(); ++k)
        if (!(a[k] == b[k])) return false;
    return true;
}

// The texts of a string element or a string array; nothing for other elements.
void for_each_text(Element* e, const std::function<void(const string&)>& fn) {
    // A null element is accepted and gives no texts, which lets set_step_list(nullptr) simply
    // empty the list.
    if (!e) return;
    if (e->type() == OX_STRING) {
        string t;
        fn(e->to_string(t));
    } else if (e->type() == OX_ARRAY) {
        auto* a = static_cast<ArrayElement*>(e);
        // The item type is tested before texts() is used, so an array of numbers calls fn for
        // nothing instead of being read as strings.
        if (a->item_type() != OX_STRING) return;
        for (const string& t : a->texts()) fn(t);
    }
}

// The name a key gives: a non-empty string; false for any other key.
bool key_name(Element& key, string& name) { return key.type() == OX_STRING && !key.to_string(name).empty(); }

// Record and embedded fields have no single value to give an expression, so fetch and
// MachineVariables::bind both use this test to leave them out. Keep the two callers on the same
// test, or a name would answer differently by the two ways.
bool is_value_kind(FieldKind k) { return k != FieldKind::Record && k != FieldKind::Embedded; }

}  // namespace

// The table is a local static, built on the first call and shared by all machines from then on. It
// continues Machine's table, so that one is built first. Each entry ties a member to its
// specification code and to the name that find() looks up; a change to a name here also changes
// which variable names expressions can reach through the field fallback.
const FieldTable& OxMachine::field_table() {
    static const FieldTable table(
        "OxMachine", &Machine::field_table(),
        {
            field<&OxMachine::cpus_>(kSpecMachineCpus, "Cpus"),
            field<&OxMachine::real_memory_>(kSpecMachineRealMemory, "Memory"),
            field<&OxMachine::total_real_memory_>(kSpecMachineTotalRealMemory, "TotalMemory"),
            field<&OxMachine::arch_>(kSpecMachineArch, "Arch"),
            field<&OxMachine::swap_space_>(kSpecMachineSwapSpace, "SwapSpace"),
            field<&OxMachine::speed_>(kSpecMachineSpeed, "Speed"),
            field<&OxMachine::features_>(kSpecMachineFeatures, "Feature"),
            field<&OxMachine::pools_>(kSpecMachinePools, "Pool"),
            field<&OxMachine::schedd_state_>(kSpecMachineScheddState, "ScheddState"),
            field<&OxMachine::custom_metric_>(kSpecMachineCustomMetric, "CustomMetric"),
            field<&OxMachine::subnet_>(kSpecMachineSubnet, "Subnet"),
            field<&OxMachine::disk_>(kSpecMachineDisk, "Disk"),
            field<&OxMachine::large_page_size_>(kSpecMachineLargePageSize, "LargePageSize"),
            field<&OxMachine::large_page_count_>(kSpecMachineLargePageCount, "LargePageCount"),
            field<&OxMachine::smt_state_>(kSpecMachineSmtState, "SmtState"),
            field<&OxMachine::consumable_cpus_all_>(kSpecMachineConsumableCpusAll, "ConsumableCpusAll"),
            field<&OxMachine::enforce_resources_>(kSpecMachineEnforceResources, "EnforceResources"),
            field<&OxMachine::rset_support_type_>(kSpecMachineRsetSupportType, "RSetSupportType"),
            field<&OxMachine::submit_only_>(kSpecMachineSubmitOnly, "SubmitOnly"),
            field<&OxMachine::reservation_permitted_>(kSpecMachineReservationPermitted,
                                                      "ReservationPermitted"),
            field<&OxMachine::provision_node_>(kSpecMachineProvisionNode, "ProvisionNode"),
            field<&OxMachine::master_mach_priority_>(kSpecMachineMasterMachPriority, "MasterMachPriority"),
            field<&OxMachine::time_stamp_>(kSpecMachineTimeStamp, "TimeStamp"),
            field<&OxMachine::schedd_fenced_>(kSpecMachineScheddFenced, "ScheddFenced"),
            field<&OxMachine::heartbeat_status_>(kSpecMachineHeartbeatStatus, "HeartbeatStatus"),
            field<&OxMachine::runpolicy_>(kSpecMachineRunpolicy, "Runpolicy"),
            field<&OxMachine::keyboard_idle_>(kSpecMachineKeyboardIdle, "KeyboardIdle"),
            field<&OxMachine::adapters_>(kSpecMachineAdapters, "Adapters"),
            field<&OxMachine::load_average_>(kSpecMachineLoadAverage, "LoadAvg"),
            field<&OxMachine::resources_>(kSpecMachineResources, "Resources"),
            held_record<&OxMachine::cpu_manager_>(kSpecMachineCpuManager, "CpuManager"),
            held_record<&OxMachine::pcore_manager_>(kSpecMachinePCoreManager, "PCoreManager"),
            held_record<&OxMachine::mcm_manager_>(kSpecMachineMcmManager, "McmManager"),
            field<&OxMachine::step_list_>(kSpecMachineStepList, "StepList"),
            field<&OxMachine::tmp_>(kSpecMachineTmp, "Tmp"),
            field<&OxMachine::total_jobs_>(kSpecMachineTotalJobs, "TotalJobs"),
            field<&OxMachine::idle_jobs_>(kSpecMachineIdleJobs, "Idle"),
            field<&OxMachine::pending_jobs_>(kSpecMachinePendingJobs, "Pending"),
            field<&OxMachine::master_node_exclusive_>(kSpecMachineMasterNodeExclusive, "MasterNodeExclusive"),
            field<&OxMachine::starting_jobs_>(kSpecMachineStartingJobs, "Starting"),
            field<&OxMachine::running_jobs_>(kSpecMachineRunningJobs, "ScheddRunning"),
            field<&OxMachine::unexpanded_jobs_>(kSpecMachineUnexpandedJobs, "Unexpanded"),
            field<&OxMachine::held_jobs_>(kSpecMachineHeldJobs, "Held"),
            field<&OxMachine::removed_jobs_>(kSpecMachineRemovedJobs, "Removed"),
            field<&OxMachine::remove_pending_jobs_>(kSpecMachineRemovePendingJobs, "RemovePending"),
            field<&OxMachine::completed_jobs_>(kSpecMachineCompletedJobs, "Completed"),
            field<&OxMachine::running_tasks_>(kSpecMachineRunningTasks, "RunningTasks"),
            field<&OxMachine::opsys_>(kSpecMachineOpSys, "OpSys"),
            field<&OxMachine::startd_configtime_>(kSpecMachineStartdConfigTime, "StartdConfigTime"),
            field<&OxMachine::startd_running_>(kSpecMachineStartdRunning, "StartdRunning"),
            field<&OxMachine::startd_enteredstate_>(kSpecMachineStartdEnteredState, "EnteredCurrentState"),
            field<&OxMachine::startd_state_>(kSpecMachineStartdState, "State"),
            field<&OxMachine::pages_paged_in_>(kSpecMachinePagesPagedIn, "PagesPagedIn"),
            field<&OxMachine::pages_paged_out_>(kSpecMachinePagesPagedOut, "PagesPagedOut"),
            field<&OxMachine::pages_freed_>(kSpecMachinePagesFreed, "PagesFreed"),
            field<&OxMachine::pages_scanned_>(kSpecMachinePagesScanned, "PagesScanned"),
            field<&OxMachine::free_real_memory_>(kSpecMachineFreeRealMemory, "FreeRealMemory"),
            field<&OxMachine::hierarchical_level_delay_>(kSpecMachineHierarchicalLevelDelay,
                                                         "HierarchicalLevelDelay"),
            field<&OxMachine::large_page_free_>(kSpecMachineLargePageFree, "LargePageFree"),
            field<&OxMachine::startd_microsec_time_>(kSpecMachineStartdMicrosecTime, "StartdMicrosecTime"),
            accessor<&OxMachine::routedReservations, &OxMachine::receiveReservations>(
                kSpecMachineReservationList, "Reservations"),
        });
    return table;
}

OxMachine::OxMachine(const char* name)
    : Machine(name),
      changes_(kSpecRangeMachine, kMachineChangeBits),
      cpu_manager_(CpuManager::allocate()),
      pcore_manager_(PCoreManager::allocate()),
      mcm_manager_(McmManager::allocate()),
      queue_lock_("machine queues", kRankLeaf) {
    // The managers are allocated in the initializer list and only here learn which machine they
    // belong to. Code that runs earlier in construction must not expect them to know it.
    cpu_manager_->setMachine(this);
    pcore_manager_->setMachine(this);
    mcm_manager_->setMachine(this);
    // Without a configured grouping every machine is in the group "default"; the machine keeps this reference.
    machine_group_ = OxMachineGroup::get("default");
}

// A queue holds a reference on its machine, so a machine is only deleted once it has no queue left.
OxMachine::~OxMachine() {
    // The instance must forget this machine while the machine still holds its reference: releasing
    // first could free the instance before removeMachine is called on it. A machine that was never
    // put in an instance skips the block.
    if (machine_group_instance_) {
        machine_group_instance_->removeMachine(this);
        machine_group_instance_->rel_ref("OxMachine");
    }
    // This gives back the reference that the constructor got from OxMachineGroup::get.
    if (machine_group_) machine_group_->rel_ref("OxMachine");
}

// ---- machine group ----

OxMachineGroup* OxMachine::get_machine_group() {
    // The reference is taken for the caller, who has to release it; the machine's own reference is
    // separate and stays until the destructor.
    machine_group_->get_ref("OxMachine::get_machine_group");
    return machine_group_;
}

OxMachineGroupInstance* OxMachine::get_machine_group_instance() {
    // Null is a normal answer, for a machine that has no instance. Otherwise the caller receives a
    // reference to release.
    if (machine_group_instance_) machine_group_instance_->get_ref("OxMachine::get_machine_group_instance");
    return machine_group_instance_;
}

void OxMachine::set_machine_group_instance(OxMachineGroupInstance* inst) {
    // Setting the present instance again changes no counts. For a different one, the new reference
    // is taken before the old is dropped, and null just drops the old one and leaves the machine
    // without an instance.
    if (inst == machine_group_instance_) return;
    if (inst) inst->get_ref("OxMachine");
    if (machine_group_instance_) machine_group_instance_->rel_ref("OxMachine");
    machine_group_instance_ = inst;
}

// ---- expression variables ----

Element* OxMachine::fetch(const char* name) {
    // Names are tried in a fixed order: computed variables, reported values, consumable resources,
    // then the remaining value fields. MachineVariables::bind follows the same order, so a name
    // added to one has to be added to the other.
    if (!name) return nullptr;
    auto is = [name](const char* var) { return strcasecmpx(name, var) == 0; };
    // The parameter hides the method name(), hence the explicit this.
    if (is("Machine")) return Element::allocate_string(this->name());
    // The stored swap space is divided by 1024 for this variable: a swap_space_ of 4096 answers 4.
    // The field's own name, SwapSpace, is not caught here and goes on to the look-ups below.
    if (is("VirtualMemory")) return Element::allocate_int64(swap_space_ / 1024);
    if (is("Arch") || is("OpSys") || is("Memory") || is("TotalMemory") || is("FreeRealMemory") ||
        is("Disk") || is("LoadAvg") || is("Cpus") || is("Speed") || is("CustomMetric") ||
        is("KeyboardIdle") || is("State") || is("Feature") || is("Pool"))
        return Machine::fetch(name);
    // Resources come before the field table, so a resource that shares its name with one of the
    // remaining fields hides that field.
    if (Element* e = fetchConsumable(name)) return e;
    const FieldDesc* f = fields().find(name);
    // An unknown name and a field that is a record or embedded both answer null.
    return f && is_value_kind(f->kind) ? FieldTable::fetch(*f, *this) : nullptr;
}

namespace {

// The expression variables of machines as fetch(name) answers them, bound once per name: the computed ones,
// the reported values by their variable names, and for any other name a consumable resource of that name
// (resources come and go, so it is looked up each time) before a value field of it.
class MachineVariables final : public ExprClass {
public:
    // The name is compared here once, and the chosen read function then runs for each evaluation
    // without repeating the comparisons. The functions capture nothing, so whatever they need from
    // binding time has to travel in the binding, as the field does in b.arg.
    ExprBinding bind(const char* name) const override {
        auto is = [name](const char* var) { return strcasecmpx(name, var) == 0; };
        ExprBinding b;
        b.kind = ExprBinding::kRead;
        if (is("Machine")) {
            b.read = [](ExprContext& c, const void*, const char*, ExprValue& out) {
                out.set_string(machine(c).name());
                return true;
            };
        } else if (is("VirtualMemory")) {
            b.read = [](ExprContext& c, const void*, const char*, ExprValue& out) {
                out.set_int64(machine(c).get_swap_space() / 1024);
                return true;
            };
        } else if (is("Arch") || is("OpSys") || is("Memory") || is("TotalMemory") || is("FreeRealMemory") ||
                   is("Disk") || is("LoadAvg") || is("Cpus") || is("Speed") || is("CustomMetric") ||
                   is("KeyboardIdle") || is("State") || is("Feature") || is("Pool")) {
            // The whole binding is replaced, including the kind set above, by the one the field
            // table makes for this name.
            b = OxMachine::field_table().bind_variable(name);
        } else {
            // The field can be looked up once because the table is static and outlives the
            // binding. A null b.arg records that there is no value field to fall back on.
            const FieldDesc* f = OxMachine::field_table().find(name);
            b.arg = f && is_value_kind(f->kind) ? f : nullptr;
            b.read = [](ExprContext& c, const void* field, const char* var, ExprValue& out) {
                // The look-up is made at evaluation and on the machine being evaluated, so one
                // binding can give the resource on one machine and the field, or nothing, on
                // another.
                if (OxResource* r = machine(c).getResource(var)) {
                    out.set_int64(r->available());
                    return true;
                }
                // With no resource and no field the function returns false and leaves out
                // untouched.
                return field && FieldTable::read_variable(c, field, var, out);
            };
        }
        return b;
    }

private:
    // The cast is unchecked: these bindings may only be evaluated with an OxMachine as the
    // context. That is why expr_class, a method of OxMachine, is what hands this class out.
    static OxMachine& machine(ExprContext& c) { return static_cast<OxMachine&>(static_cast<Context&>(c)); }
};

}  // namespace

const ExprClass* OxMachine::expr_class() const {
    // One object serves all machines, as it has no members; the machine arrives with each
    // evaluation.
    static const MachineVariables variables;
    return &variables;
}

Element* OxMachine::fetchConsumable(const char* name) {
    // The answer is the amount still available. A null result tells fetch that no such resource
    // exists, which differs from a resource with 0 available, since that one gives an element
    // holding 0.
    OxResource* r = resources_.getResource(name);
    return r ? Element::allocate_int64(r->available()) : nullptr;
}

// ---- list look-ups ----

OxMachine* OxMachine::allocate(Element& key) {
    // A registered machine is used when there is one, so allocate builds a record only for a name
    // that locate does not find as an OxMachine.
    if (OxMachine* known = locate(key)) {
        // The registry keeps the record alive; the caller takes its own reference.
        known->rel_ref("OxMachine::allocate");
        return known;
    }
    string name;
    // A key that is no string, or an empty one, makes no machine.
    if (!key_name(key, name)) return nullptr;
    Machine* m = Machine::allocate_detached(name.c_str());
    auto* ox = dynamic_cast<OxMachine*>(m);
    // The allocator may have built some other class of Machine. That object is of no use here and
    // is discarded, and the caller gets null.
    if (!ox) Element::discard(m);
    return ox;
}

OxMachine* OxMachine::locate(Element& key) {
    string name;
    if (!key_name(key, name)) return nullptr;
    // The find comes with a reference, which passes to the caller on success. allocate, above, is
    // such a caller and releases it.
    Machine* m = Machine::find_machine(name.c_str());
    auto* ox = dynamic_cast<OxMachine*>(m);
    // A machine of another class is not returned, so its reference has to be released here or it
    // would never be freed. With m null there is nothing to release and null is returned.
    if (m && !ox) m->rel_ref("OxMachine::locate");
    return ox;
}

// ---- reading registry records ----

Context* OxMachine::readTwin(Context& shared) {
    auto* record = dynamic_cast<OxMachine*>(&shared);
    // Only a registered OxMachine gets a twin. For any other object the answer is null, meaning
    // that there is no separate copy to read into.
    if (!record || !record->registered()) return nullptr;
    // The twin bears the record's name but is detached, so a half-read or rejected report never
    // shows in the shared record.
    Machine* made = Machine::allocate_detached(record->name().c_str());
    auto* twin = dynamic_cast<OxMachine*>(made);
    if (!twin) {
        // An allocator that builds no OxMachine still gets no peer bytes into the registry.
        Element::discard(made);
        twin = new OxMachine(record->name().c_str());
    }
    // What the twin's class marked at construction was not received.
    twin->clearChanges();
    // From here on decode and routeFastPath note what they read. On ordinary machines twin_ is
    // false and they add nothing to the base class's work.
    twin->twin_ = true;
    return twin;
}

void OxMachine::mergeTwin(OxStream& s, Context& shared, Context& twin) {
    auto* record = dynamic_cast<OxMachine*>(&shared);
    auto* read = dynamic_cast<OxMachine*>(&twin);
    if (!record || !read) return;
    // Only the machine itself reports its state; what others send of it is read and dropped.
    if (s.machineWriter().empty() || s.machineWriter() != record->name()) return;
    // The lock is held across the whole merge, so others that take it see the report before or
    // after, not partly applied. Decoding was done into the twin, outside this hold.
    record->machineLock().p();
    record->mergeReport(*read);
    record->machineLock().v();
}

// All eleven schedd values are taken without asking whether they were received, so from must be a
// complete report. mergeReport takes the same eleven, but each only when it arrived. A new schedd
// counter belongs in both.
void OxMachine::takeScheddReport(const OxMachine& from) {
    set_schedd_state(from.schedd_state_);
    set_total_jobs(from.total_jobs_);
    set_idle_jobs(from.idle_jobs_);
    set_pending_jobs(from.pending_jobs_);
    set_starting_jobs(from.starting_jobs_);
    set_running_jobs(from.running_jobs_);
    set_unexpanded_jobs(from.unexpanded_jobs_);
    set_held_jobs(from.held_jobs_);
    set_removed_jobs(from.removed_jobs_);
    set_remove_pending_jobs(from.remove_pending_jobs_);
    set_completed_jobs(from.completed_jobs_);
}

// The caller holds the record's machine lock, as mergeTwin does. A field that did not arrive keeps
// the record's value, so a report with only Cpus leaves Memory as it was. Fields not named below,
// such as heartbeat_status_ and step_list_, are not taken from a report.
void OxMachine::mergeReport(const OxMachine& from) {
    // The member pointer picks the same field in both objects, and code must be that field's own
    // specification: it decides whether the value is taken and which change is noted.
    auto take = [&](auto member, OX_Specification code) {
        if (from.received(code)) change_(this->*member, from.*member, code);
    };
    // Lists go through change_list_, which compares item by item before it copies.
    auto take_list = [&](auto member, OX_Specification code) {
        if (from.received(code)) change_list_(this->*member, from.*member, code);
    };
    // The startd's report.
    take(&OxMachine::arch_, kSpecMachineArch);
    take(&OxMachine::opsys_, kSpecMachineOpSys);
    take(&OxMachine::cpus_, kSpecMachineCpus);
    take(&OxMachine::real_memory_, kSpecMachineRealMemory);
    take(&OxMachine::total_real_memory_, kSpecMachineTotalRealMemory);
    take(&OxMachine::free_real_memory_, kSpecMachineFreeRealMemory);
    take(&OxMachine::swap_space_, kSpecMachineSwapSpace);
    take(&OxMachine::disk_, kSpecMachineDisk);
    take(&OxMachine::tmp_, kSpecMachineTmp);
    take(&OxMachine::load_average_, kSpecMachineLoadAverage);
    take(&OxMachine::speed_, kSpecMachineSpeed);
    take(&OxMachine::custom_metric_, kSpecMachineCustomMetric);
    take(&OxMachine::keyboard_idle_, kSpecMachineKeyboardIdle);
    take(&OxMachine::large_page_size_, kSpecMachineLargePageSize);
    take(&OxMachine::large_page_count_, kSpecMachineLargePageCount);
    take(&OxMachine::large_page_free_, kSpecMachineLargePageFree);
    take(&OxMachine::pages_paged_in_, kSpecMachinePagesPagedIn);
    take(&OxMachine::pages_paged_out_, kSpecMachinePagesPagedOut);
    take(&OxMachine::pages_freed_, kSpecMachinePagesFreed);
    take(&OxMachine::pages_scanned_, kSpecMachinePagesScanned);
    take(&OxMachine::smt_state_, kSpecMachineSmtState);
    take(&OxMachine::rset_support_type_, kSpecMachineRsetSupportType);
    take(&OxMachine::startd_state_, kSpecMachineStartdState);
    take(&OxMachine::startd_running_, kSpecMachineStartdRunning);
    take(&OxMachine::startd_configtime_, kSpecMachineStartdConfigTime);
    take(&OxMachine::startd_microsec_time_, kSpecMachineStartdMicrosecTime);
    take(&OxMachine::startd_enteredstate_, kSpecMachineStartdEnteredState);
    // This value goes through its setter, so that a negative delay from the stream is raised to 0
    // as it is for local callers.
    if (from.received(kSpecMachineHierarchicalLevelDelay))
        set_hierarchical_level_delay(from.hierarchical_level_delay_);
    take(&OxMachine::running_tasks_, kSpecMachineRunningTasks);
    take_list(&OxMachine::features_, kSpecMachineFeatures);
    take_list(&OxMachine::pools_, kSpecMachinePools);
    // The schedd's report.
    take(&OxMachine::schedd_state_, kSpecMachineScheddState);
    take(&OxMachine::total_jobs_, kSpecMachineTotalJobs);
    take(&OxMachine::idle_jobs_, kSpecMachineIdleJobs);
    take(&OxMachine::pending_jobs_, kSpecMachinePendingJobs);
    take(&OxMachine::starting_jobs_, kSpecMachineStartingJobs);
    take(&OxMachine::running_jobs_, kSpecMachineRunningJobs);
    take(&OxMachine::unexpanded_jobs_, kSpecMachineUnexpandedJobs);
    take(&OxMachine::held_jobs_, kSpecMachineHeldJobs);
    take(&OxMachine::removed_jobs_, kSpecMachineRemovedJobs);
    take(&OxMachine::remove_pending_jobs_, kSpecMachineRemovePendingJobs);
    take(&OxMachine::completed_jobs_, kSpecMachineCompletedJobs);
}

int OxMachine::decode(OX_Specification spec, OxStream& s) {
    int ok = Machine::decode(spec, s);
    // A field is noted only after the base class has read it successfully; one that failed keeps
    // its bit clear and is not counted as received through it.
    if (ok && twin_) changes_.setChangeBit(spec);
    return ok;
}

int OxMachine::routeFastPath(OxStream& s) {
    int ok = Machine::routeFastPath(s);
    // The fast path does not pass through this class's per-field note here, so one flag stands for
    // the whole read. It is set only when decoding: sending a twin brings nothing in.
    if (ok && twin_ && s.decoding()) read_whole_ = true;
    return ok;
}

// ---- values ----

void OxMachine::set_hierarchical_level_delay(double v) {
    // Values at or below zero become 0.0: -1.5 is stored as 0 and 2.5 stays 2.5. A NaN also
    // becomes 0, because its comparison is false.
    change_(hierarchical_level_delay_, v > 0.0 ? v : 0.0, kSpecMachineHierarchicalLevelDelay);
}

template <class T>
void OxMachine::change_list_(Vector<T>& member, const Vector<T>& value, OX_Specification code) {
    // An equal list returns before the copy and the mark, so setting {1, 2} over {1, 2} records no
    // change. Setting {2, 1} does, as the order differs.
    if (same_items(member, value)) return;
    member = value;
    changes_.setChangeBit(code);
}

void OxMachine::set_feature_list(const Vector<string>& v) {
    change_list_(features_, v, kSpecMachineFeatures);
}

void OxMachine::set_pool_list(const Vector<int>& v) { change_list_(pools_, v, kSpecMachinePools); }

void OxMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
    // The status is stored directly and no change bit is set, unlike the list setters above.
    heartbeat_status_ = status;
    // The flag is tested first so that the arguments are not prepared when heartbeat logging is
    // off.
    if (dprintf_flag_is_set(D_HEARTBEAT))
        dprintfx(D_PRIO | D_HEARTBEAT, "%s: %s heartbeat state is set to  %d\n",
                 "void OxMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t)", name().c_str(),
                 int(status));
}

HeartbeatStatus_t OxMachine::machineHeartbeatStatusValue() {
    if (dprintf_flag_is_set(D_HEARTBEAT))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %d\n",
                 "HeartbeatStatus_t OxMachine::machineHeartbeatStatusValue()", name().c_str(),
                 int(heartbeat_status_));
    return heartbeat_status_;
}

void OxMachine::set_step_list(Element* steps) {
    // Clearing comes first, so steps replaces the list. A null element, or one without texts,
    // leaves it empty.
    step_list_.clear();
    append_step_list(steps);
}

void OxMachine::append_step_list(Element* steps) {
    // A single string adds one step and a string array adds each of its texts; other elements
    // leave the list as it is.
    for_each_text(steps, [this](const string& id) { step_list_.insert(id); });
}

void OxMachine::append_step(const string& stepId) { step_list_.insert(stepId); }

// ---- order queues ----

OxMachine::QueueMaker OxMachine::setQueueMaker(QueueMaker maker) { return g_queue_maker.exchange(maker); }

MachineQueue* OxMachine::getQueue(MachineQueueKind kind) {
    // The kind indexes queues_, so values outside 0 to kMachineQueueKinds - 1 are refused before
    // the array is touched.
    if (kind < 0 || kind >= kMachineQueueKinds) return nullptr;
    // The usual case, a queue that exists, needs only the read lock. The lock is released before
    // the maker runs.
    queue_lock_.pr();
    MachineQueue* q = queues_[kind].get();
    queue_lock_.v();
    if (q) return q;
    QueueMaker maker = g_queue_maker.load();
    if (!maker) return nullptr;
    // Built outside the lock: a queue may take the configuration or other locks while it is set up.
    std::unique_ptr<MachineQueue> made(maker(*this, kind));
    if (!made) return nullptr;
    queue_lock_.p();
    // The slot is tested again because it may have been filled while no lock was held. Two threads
    // may both build a queue, but only the first is stored and both return that one. The loser's
    // is destroyed when made goes out of scope, after the lock is released.
    if (!queues_[kind]) queues_[kind] = std::move(made);  // else another thread won; ours is dropped below
    q = queues_[kind].get();
    queue_lock_.v();
    return q;
}

void OxMachine::setQueue(MachineQueueKind kind, MachineQueue* queue) {
    if (kind < 0 || kind >= kMachineQueueKinds) return;
    // Declared before the lock is taken, so the replaced queue is destroyed on return, when
    // queue_lock_ is free again. Its destructor may therefore take time or locks of its own
    // without holding up getQueue.
    std::unique_ptr<MachineQueue> old;
    queue_lock_.p();
    old = std::move(queues_[kind]);
    // The machine owns the queue from here on. Null empties the slot, and the next getQueue for
    // this kind asks the maker again.
    queues_[kind].reset(queue);
    queue_lock_.v();
}

int OxMachine::queue(MachineQueueKind kind, OutboundTransAction* t) {
    // A null order is refused with -1 before getQueue, so it never causes a queue to be made.
    if (!t) return -1;
    MachineQueue* q = getQueue(kind);
    if (!q)
        OXEXCEPT("lib/machine/OxMachine",
                 "No %s queue for machine %s: this process installed no queue maker.",
                 machine_queue_kind_name(kind), name().c_str());
    // The result of enqueue is passed on as it is.
    return q ? q->enqueue(t) : -1;
}
