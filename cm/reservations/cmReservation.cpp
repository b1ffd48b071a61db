// The live reservation record: its machines, its counts and its texts.
#include "cm/reservations/cmReservation.h"

#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/QueueOrder.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/torusline/BridgeManager.h"
#include "cm/torusline/cmTlMachine.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"

namespace {

constexpr uint64_t kPathFlags = D_RESERVATION | D_QUEUES;
constexpr uint64_t kProvisionFlag = 0x10000;
// Label passed to rel_ref when a reference obtained from find_machine or get_machine is given
// back.
constexpr char kMachineTag[] = "cmReservation machine lookup";

// The reservation's write lock with the reservation-lock trace lines.
class WriteHold {
  public:
    // Locks on construction and unlocks when the scope ends or release() is called. Only the
    // pointer who is kept, so the text must outlive the hold; the callers here pass literals or
    // static arrays.
    WriteHold(Reservation& r, const char* who) : r_(r), who_(who) {
        dprintfx(D_LOCKS, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", who_,
                 r_.reservation_id_.c_str(), r_.reservation_lock().reader_count());
        r_.reservation_lock().p();
        dprintfx(D_LOCKS, "RES: %s: Got Reservation write lock, value = %d\n", who_,
                 r_.reservation_lock().reader_count());
    }
    ~WriteHold() { release(); }
    // Lets the lock go before the scope ends. held_ makes it work once, so the destructor that
    // runs afterwards neither traces nor unlocks a second time.
    void release() {
        if (!held_) return;
        held_ = false;
        dprintfx(D_LOCKS, "RES: %s: Releasing lock on Reservation %s , value = %d\n", who_,
                 r_.reservation_id_.c_str(), r_.reservation_lock().reader_count());
        r_.reservation_lock().v();
    }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

  private:
    Reservation& r_;
    const char* who_;
    bool held_ = true;
};

// Index of the first exact match, or -1 when the name is not listed. Callers test for a negative
// result before they use it as a position.
int name_index(const Vector<string>& names, const string& name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return -1;
}

// Looks a machine up by name without adding one. A non-null result carries a reference that the
// caller must give back with rel_ref(kMachineTag). A record that exists but is no cmMachine gives
// its reference back here and counts as unknown, so the caller owes nothing on null.
cmMachine* known_machine(const string& name) {
    Machine* m = Machine::find_machine(name.c_str());
    if (!m) return nullptr;
    auto* cm = dynamic_cast<cmMachine*>(m);
    if (!cm) m->rel_ref(kMachineTag);
    return cm;
}

}  // namespace

// Goes up in initializeCM and down in leaveCounts, with each object's counted_ keeping the two
// paired. A change of owner or group leaves it alone, since the reservation stays in the cluster.
int cmReservation::cur_total_reservations = 0;

const char* res_availability(int code) {
    switch (code) {
        case RES_AVAILABLE:
            return "RES_AVAILABLE";
        case RES_NOT_IN_CM_LIST:
            return "RES_NOT_IN_CM_LIST";
        default:
            return "RES_UNKNOWN";
    }
}

cmReservation::cmReservation()
    : reswaitpath(step_prio_compare, "reswaitpath", kRankReservationPaths),
      resrunningstepspath(step_compare, "resrunningstepspath", kRankReservationPaths),
      resnodespath(machine_index_compare, "resnodespath", kRankReservationPaths) {
    dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

// Delegates first, so that the three paths exist before data is copied. The qualified call runs
// the base copy alone; what the override would reset besides still has its initial value in a new
// object.
cmReservation::cmReservation(const Reservation& other) : cmReservation() {
    Reservation::setData(other);
}

cmReservation::~cmReservation() {
    dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", reservation_id_.c_str());
    // The remove queue took the machines out before the last reference went; what a path still holds is
    // given back here so that no machine record leaks.
    for (cmMachine* m = resnodespath.first(); m; m = resnodespath.first()) resnodespath.dequeue(m);
    // Pairs with the get_machine call in initializeCM. A reservation that was never made live has
    // no schedd record to give back.
    if (schedd_machine_) schedd_machine_->rel_ref(kMachineTag);
}

// The two record pointers belong to the names held before the copy, so they are cleared rather
// than left pointing at another owner or group. ownerRecord() and groupRecord() return null from
// here until initializeCM runs.
void cmReservation::setData(const Reservation& other) {
    Reservation::setData(other);
    owner_record_ = nullptr;
    group_record_ = nullptr;
    include_first_occurrence = true;
    dprintfx(D_RESERVATION, "RES: set cmReservation date from %s\n", other.reservation_id_.c_str());
}

// Appends to out without clearing it, so the caller may collect several reservations in one
// string. The fixed buffer cuts the first part at 511 characters; the machine names and the bitmap
// are added to out directly and have no such limit.
string& cmReservation::to_string(string& out) const {
    char line[512];
    snprintf(line, sizeof line,
             "RES: reservation_id = %s, state = %s, owner = %s, group = %s, start = %lld, "
             "duration = %d, mode = %s, reserved_nodes =",
             reservation_id_.c_str(), reservation_state(state_), owner_.c_str(), group_.c_str(),
             static_cast<long long>(start_time_), duration_, reservation_mode(mode_).c_str());
    out += line;
    for (int i = 0; i < reserved_nodes_.size(); ++i) {
        out += " ";
        out += reserved_nodes_[i];
    }
    out += "\n\t RES: reservation_bitmap = ";
    // One digit per machine index, starting with index 0: machines 0 and 2 alone print as 101.
    for (bool b : reservation_bitmap) out += b ? "1" : "0";
    out += "\n";
    auto count_line = [&out](const char* label, int n) {
        char buf[80];
        snprintf(buf, sizeof buf, "\t RES: %s = %d\n", label, n);
        out += buf;
    };
    // The const_casts are there because count() on a path is not a const method; only the numbers
    // are read.
    count_line("resnodespath.count()", const_cast<cmReservation*>(this)->resnodespath.count());
    count_line("reswaitpath.count()", const_cast<cmReservation*>(this)->reswaitpath.count());
    count_line("resrunningstepspath.count()", const_cast<cmReservation*>(this)->resrunningstepspath.count());
    return out;
}

void cmReservation::initializeCM(UserRec* user, GroupRec* group) {
    // Asked for once and kept for the life of the object, so a repeated call does not take a
    // second reference that the destructor would not return.
    if (!schedd_machine_) schedd_machine_ = Machine::get_machine(schedd_host_.c_str());
    cmQueues* queues = cmQueues::the();
    // A record passed in wins over the lookup by name. With neither a record nor a cmQueues object
    // the pointer stays null, and the reservation is then left uncounted.
    owner_record_ = user ? user : (queues ? queues->do_get_user(owner_.c_str()) : nullptr);
    group_record_ = group ? group : (queues ? queues->do_get_group(group_.c_str()) : nullptr);
    // A second call (a reservation made live twice) must not count it twice.
    if (!is_occurrence_ && owner_record_ && group_record_ && !counted_) {
        counted_ = true;
        ++owner_record_->cur_total_reservations;
        ++group_record_->cur_total_reservations;
        ++cur_total_reservations;
    }
    dprintfx(
        D_RESERVATION,
        "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d "
        "for Group %s\n",
        reservation_id_.c_str(), schedd_machine_ ? schedd_machine_->name().c_str() : "",
        cur_total_reservations, owner_record_ ? owner_record_->cur_total_reservations : 0,
        owner_record_ ? owner_record_->name().c_str() : "",
        group_record_ ? group_record_->cur_total_reservations : 0,
        group_record_ ? group_record_->name().c_str() : "");
}

// An empty name means that half stays as it is, so owner and group can be changed separately or in
// one call. Both halves run under one write hold. For a counted reservation the move is one down
// and one up: an old owner at 3 and a new one at 1 both end at 2. An uncounted one changes its
// names and records and touches no counter.
void cmReservation::changeReservationOwnerGroup(const string& owner, UserRec* user, const string& group,
                                                GroupRec* grp) {
    static const char kWho[] =
        "void cmReservation::changeReservationOwnerGroup(string, UserRec*, string, GroupRec*)";
    WriteHold hold(*this, kWho);
    if (!owner.empty()) {
        dprintfx(
            D_RESERVATION,
            "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed "
            "from %s to %s.\n",
            reservation_id_.c_str(), owner_.c_str(), owner.c_str());
        // The old record has to be counted down before owner_record_ is overwritten below, as
        // nothing else here still points to it.
        if (counted_ && owner_record_) --owner_record_->cur_total_reservations;
        if (counted_ && user) ++user->cur_total_reservations;
        owner_record_ = user;
        owner_ = owner;
    }
    if (!group.empty()) {
        dprintfx(
            D_RESERVATION,
            "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been "
            "changed from %s to %s.\n",
            reservation_id_.c_str(), group_.c_str(), group.c_str());
        if (counted_ && group_record_) --group_record_->cur_total_reservations;
        if (counted_ && grp) ++grp->cur_total_reservations;
        group_record_ = grp;
        group_ = group;
    }
}

// counted_ is tested and cleared under the write lock, which is what makes a second call return
// without effect. The record pointers are checked again because changeReservationOwnerGroup may
// have stored a null record since the count was taken.
void cmReservation::leaveCounts() {
    WriteHold hold(*this, "void cmReservation::setReservationStatus(Reservation_State_t)");
    if (!counted_) return;
    counted_ = false;
    if (owner_record_) --owner_record_->cur_total_reservations;
    if (group_record_) --group_record_->cur_total_reservations;
    --cur_total_reservations;
}

// The bitmap grows only when a bit is set. With 3 bits present, setting index 5 resizes to 6 and
// leaves 3 and 4 false. Clearing an index past the end needs no work, since holdsMachine reads
// such an index as not held, and a negative index is ignored.
void cmReservation::setBit(int index, bool on) {
    if (index < 0) return;
    if (static_cast<size_t>(index) >= reservation_bitmap.size()) {
        if (!on) return;
        reservation_bitmap.resize(index + 1, false);
    }
    reservation_bitmap[index] = on;
}

// Tests the range before it reads, so a negative index or one past the bitmap's end gives false.
// It takes no lock of its own.
bool cmReservation::holdsMachine(int index) const {
    return index >= 0 && static_cast<size_t>(index) < reservation_bitmap.size() && reservation_bitmap[index];
}

// Keeps the name list, resnodespath and the bitmap in step under one write hold. The name and the
// path are tested separately because a name can be listed while its machine is not on the path:
// removeAllMachines keeps names, and addMachines lists names that had no machine at the time.
// Adding the same machine again changes nothing.
void cmReservation::addMachine(cmMachine* m) {
    if (!m) {
        dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n",
                 reservation_id_.c_str());
        return;
    }
    WriteHold hold(*this, "void cmReservation::addMachine(cmMachine*)");
    if (name_index(reserved_nodes_, m->name()) < 0) {
        reserved_nodes_.insert(m->name());
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
                 m->name().c_str(), reservation_id_.c_str());
    }
    if (cmMachine* there = resnodespath.find(m)) {
        dprintfx(kPathFlags,
                 "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of "
                 "reservation %s.\n",
                 m->name().c_str(), m->machineIndex, reservation_id_.c_str());
        // Returns the reference that came with the find; the one the path holds is not affected.
        there->rel_ref(nullptr);
        return;
    }
    const int ok = resnodespath.enqueue(m, m);
    setBit(m->machineIndex, true);
    dprintfx(
        kPathFlags,
        "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation "
        "%s(%s).\n",
        m->name().c_str(), m->machineIndex, reservation_id_.c_str(), ok ? "OK" : "FAILED");
    // Stand-in: the machine's own list of reservations (machine selection) comes later; an occurrence
    // object would never enter it.
}

// addMachine takes the write lock itself, so this loop locks only for a name without a machine.
// The lookup reference is given back after addMachine has returned, which keeps the machine alive
// throughout the call.
void cmReservation::addMachines(const Vector<string>& names) {
    for (int i = 0; i < names.size(); ++i) {
        if (cmMachine* m = known_machine(names[i])) {
            addMachine(m);
            m->rel_ref(kMachineTag);
        } else {
            WriteHold hold(*this, "void cmReservation::addMachines(Vector<string>&)");
            reserved_nodes_.insert(names[i]);
        }
    }
}

void cmReservation::addMachines(const std::vector<cmMachine*>* list) {
    if (!list) return;
    for (cmMachine* m : *list) addMachine(m);
}

// Order matters: removeAllMachines finds the machines through reserved_nodes_, so the names may be
// cleared only after it has run. Clearing them first would leave the old machines on resnodespath
// with their bits set. A null list leaves the reservation without machines.
void cmReservation::replaceMachines(const std::vector<cmMachine*>* list) {
    removeAllMachines();
    {
        // Held for the clear alone, in a block of its own, because the calls before and after it
        // lock for themselves.
        WriteHold hold(*this, "void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)");
        reserved_nodes_.clear();
    }
    addMachines(list);
}

// The name list is the gate: a machine whose name is not listed is left untouched. With keep
// nonzero the machine leaves the path and the bitmap but its name stays, so a later addMachine
// puts it back without listing the name twice.
void cmReservation::removeMachine(cmMachine* m, int keep) {
    if (!m) {
        dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 reservation_id_.c_str());
        return;
    }
    WriteHold hold(*this, "void cmReservation::removeMachine(cmMachine*, int)");
    const int at = name_index(reserved_nodes_, m->name());
    if (at < 0) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
                 m->name().c_str(), reservation_id_.c_str());
        return;
    }
    if (keep == 0) {
        reserved_nodes_.remove(at);
        dprintfx(
            D_RESERVATION,
            "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
            m->name().c_str(), reservation_id_.c_str());
    }
    cmMachine* there = resnodespath.find(m);
    // A listed name need not have its machine on the path. With keep 0 the name is already gone by
    // now, and there is nothing more to undo.
    if (!there) return;
    setBit(m->machineIndex, false);
    const int ok = resnodespath.dequeue(m);
    dprintfx(kPathFlags,
             "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of "
             "reservation %s(%s).\n",
             m->name().c_str(), m->machineIndex, reservation_id_.c_str(), ok ? "OK" : "FAILED");
    // The lock goes first, so that giving back the reference from find, possibly the last one,
    // does not happen while the reservation is locked.
    hold.release();
    there->rel_ref(nullptr);
}

void cmReservation::removeAllMachines() {
    Vector<string> names;
    {
        WriteHold hold(*this, "void cmReservation::removeAllMachines()");
        // Works from a copy, because removeMachine takes the write lock for each machine and the
        // lock therefore cannot be held around the loop.
        names = reserved_nodes_;
    }
    for (int i = names.size() - 1; i >= 0; --i) {
        if (cmMachine* m = known_machine(names[i])) {
            // The 1 keeps the name listed. Names that known_machine does not recognise are
            // skipped, as no machine record stands behind them.
            removeMachine(m, 1);
            m->rel_ref(kMachineTag);
        }
    }
}

void cmReservation::removeMachines(const std::vector<cmMachine*>* list) {
    if (!list) return;
    for (cmMachine* m : *list) removeMachine(m, 0);
}

std::vector<cmMachine*> cmReservation::copyMachines(const char* tag) {
    return copy_entries(resnodespath, tag);
}

void cmReservation::updateProvisionNode() {
    if (!provision_flag_) return;
    cmMachines* machines = cmMachines::the();
    if (!machines) return;
    static constexpr char kTag[] = "void cmReservation::updateProvisionNode()";
    // The copied machines each carry a reference under kTag, so the loop gives one back for every
    // machine, including those whose provision_node has another value.
    for (cmMachine* m : copyMachines(kTag)) {
        if (m->get_provision_node() == kProvisionNodeShare) {
            if (!(m->status & cmMachine::kOnServerpath))
                dprintfx(kProvisionFlag,
                         "provision_node=share machine %s, was already deleted from server list.\n",
                         m->name().c_str());
            // Tried even when the status bit says the machine is already off the list; that case
            // is only traced above. The bit is cleared only if the dequeue took the machine out,
            // so it follows the list itself.
            if (machines->serverpath.do_dequeue(m)) {
                m->setStatus(cmMachine::kOnServerpath, false);
                dprintfx(
                    kProvisionFlag,
                    "Deleting provision_node=share machine %s from server list, since this machine has been "
                    "used for provision.\n",
                    m->name().c_str());
            }
        }
        m->rel_ref(kTag);
    }
}

// ---- Torusline ----

TlPartition* copyTlPartitionRecord(const TlPartition& p) {
    auto* r = new TlPartition();
    r->id_ = p.id_;
    r->state_ = p.state_;
    r->bp_names_ = p.bp_names_;
    r->wire_names_ = p.wire_names_;
    r->node_card_names_ = p.node_card_names_;
    r->ionodes_per_bp_ = p.ionodes_per_bp_;
    r->connection_ = p.connection_;
    r->small_ = p.small_;
    r->size_ = p.size_;
    r->shape_ = p.shape_;
    r->ionode_count_ = p.ionode_count_;
    r->partition_type_ = p.partition_type_;
    // Who may use it: a later search for the reservation checks them again.
    r->owner_ = p.owner_;
    r->users_ = p.users_;
    UiList<TlSwitch>::cursor_t cur = nullptr;
    // The walk over the list needs a non-const object; the source is only read.
    auto& switches = const_cast<ContextList<TlSwitch>&>(p.switches_);
    for (TlSwitch* sw = switches.list().next(cur); sw; sw = switches.list().next(cur)) {
        auto* named = new TlSwitch();
        named->name_ = sw->name_;
        named->state_ = sw->state_;
        UiList<TlSwitch>::cursor_t at = nullptr;
        r->switches_.insert_last(named, at);
    }
    return r;
}

// The reverse of what setReservationTlPartition writes into the tl_ fields. The switches come back
// with names alone, as their states are not among those fields; checkTlResources takes the states
// from the live machine anyway. As with copyTlPartitionRecord, the caller must take a reference on
// the result.
TlPartition* tlPartitionFromParts(const Reservation& r) {
    if (!r.tl_parts_ || r.tl_partition_.empty()) return nullptr;
    auto* p = new TlPartition();
    p->id_ = r.tl_partition_;
    p->state_ = static_cast<tl_partition_state_t>(r.tl_partition_state_);
    p->bp_names_ = r.tl_base_partitions_;
    p->wire_names_ = r.tl_wires_;
    p->node_card_names_ = r.tl_node_cards_;
    p->ionodes_per_bp_ = r.tl_ionodes_;
    p->connection_ = static_cast<tl_connection_t>(r.tl_connection_);
    p->small_ = r.tl_small_;
    p->size_ = r.tl_cnodes_;
    // Three numbers in the order x, y, z, as setReservationTlPartition stores them: 8, 4, 4
    // becomes Size3D(8, 4, 4). With any other count the new record keeps its initial shape.
    if (r.tl_shape_.size() == 3) p->shape_ = Size3D(r.tl_shape_[0], r.tl_shape_[1], r.tl_shape_[2]);
    p->ionode_count_ = r.tl_ionode_count_;
    p->partition_type_ = static_cast<tl_partition_type_t>(r.tl_partition_type_);
    p->owner_ = r.tl_partition_owner_;
    p->users_ = r.tl_partition_users_;
    UiList<TlSwitch>::cursor_t at = nullptr;
    for (int i = 0; i < r.tl_switches_.size(); ++i) {
        auto* named = new TlSwitch();
        named->name_ = r.tl_switches_[i];
        p->switches_.insert_last(named, at);
    }
    return p;
}

void cmReservation::setReservationTlPartition(const TlPartition* record) {
    if (!record) {
        tl_record_.reset();
        // The empty string selects the base overload that takes a name, so this does not call
        // itself again.
        Reservation::setReservationTlPartition(string());
        return;
    }
    // Copied before tl_record_ is replaced, so passing the record the reservation already holds
    // works too. The caller keeps its own record in either case.
    TlPartition* copy = copyTlPartitionRecord(*record);
    // A partition the search built has no name yet: it is known by the reservation's.
    if (copy->id_.empty()) copy->id_ = reservation_id_;
    // From here tl_record_ owns the copy, and the plain pointer stays usable below because the
    // reservation keeps it alive.
    tl_record_.reset(copy);
    WriteHold hold(*this, "void cmReservation::setReservationTlPartition(TlPartition*)");
    tl_partition_ = copy->id_;
    tl_cnodes_ = copy->size_;
    tl_connection_ = copy->connection_;
    // Emptied first because insert adds to what is there: old values left in place would make more
    // than three, and tlPartitionFromParts would then ignore the shape. The switch names further
    // down are cleared for the same reason.
    tl_shape_.clear();
    tl_shape_.insert(copy->shape_.x_);
    tl_shape_.insert(copy->shape_.y_);
    tl_shape_.insert(copy->shape_.z_);
    tl_base_partitions_ = copy->bp_names_;
    // The parts go with the record to the schedd, which gives them back after a restart of ours.
    tl_parts_ = true;
    tl_partition_state_ = copy->state_;
    tl_wires_ = copy->wire_names_;
    tl_node_cards_ = copy->node_card_names_;
    tl_ionodes_ = copy->ionodes_per_bp_;
    tl_ionode_count_ = copy->ionode_count_;
    tl_switches_.clear();
    UiList<TlSwitch>::cursor_t cur = nullptr;
    for (TlSwitch* sw = copy->switches_.list().next(cur); sw; sw = copy->switches_.list().next(cur))
        tl_switches_.insert(sw->name_);
    tl_small_ = copy->small_;
    tl_partition_type_ = copy->partition_type_;
    tl_partition_owner_ = copy->owner_;
    tl_partition_users_ = copy->users_;
}

// The rebuilt record is only a go-between. setReservationTlPartition keeps its own copy and
// rewrites the tl_ fields from it, which is harmless because the record no longer depends on them.
// The reference taken around the call lets rel_ref dispose of the go-between.
bool cmReservation::restoreTlPartitionFromParts() {
    TlPartition* record = tlPartitionFromParts(*this);
    if (!record) return false;
    record->get_ref("bool cmReservation::restoreTlPartitionFromParts()");
    setReservationTlPartition(record);
    record->rel_ref("bool cmReservation::restoreTlPartitionFromParts()");
    return true;
}

// The copy takes name as its id, whatever the source was called. A second record under the same
// name replaces the first, so a name occurs once in the list. A null record changes nothing, so it
// cannot be used to drop an entry.
void cmReservation::keepAlternateTlPartition(const string& name, const TlPartition* record) {
    if (!record) return;
    TlPartition* copy = copyTlPartitionRecord(*record);
    copy->id_ = name;
    for (auto& [n, rec] : alternate_tl_records_)
        if (n == name) {
            rec.reset(copy);
            return;
        }
    alternate_tl_records_.emplace_back(name, ContextRef<TlPartition>(copy));
}

// The reservation's own record is tried before the alternates. The result is a plain pointer
// without a reference of its own: it lasts only while the reservation keeps that record.
TlPartition* cmReservation::tlRecordNamed(const string& name) const {
    if (tl_record_ && tl_record_->id_ == name) return tl_record_.get();
    for (const auto& [n, rec] : alternate_tl_records_)
        if (n == name) return rec.get();
    return nullptr;
}

// Checks from the general to the particular, since component states mean little when Torus Line is
// off or inactive: either of those ends the check with its own text. An empty result is read as
// nothing in the way, and it is also what a reservation without a record gets.
string cmReservation::checkTlResources() {
    static const char kWho[] = "String cmReservation::checkTlResources()";
    TlPartition* rp = tl_record_.get();
    if (!rp) return string();
    const OxCluster* cluster = OxConfig::this_cluster();
    if (!cluster || !cluster->torusline())
        return catalogueText(15, 155, "%1$s: 2512-305 Support for Torus Line is not enabled.\n", "Oxbarrow");
    cmTlManager* bridge = cmTlManager::the();
    // Without a cmTlManager this test is passed over and the component states below decide alone.
    if (bridge && !bridge->tlActive())
        return catalogueText(15, 156, "%1$s: 2512-306 The Torus Line system is not active.\n", "Oxbarrow");
    cmTlMachine* m = cmTlMachine::the();
    // With no machine to compare against the case is logged and reported as empty, not as a
    // problem.
    if (!m) {
        dprintfx(D_ALWAYS, "TL: %s: tl_mach or _reservation_tl_partition == NULL\n", kWho);
        return string();
    }
    string bps, switches;
    // Held for reading across both loops, so BPs and switches are judged against one state of the
    // machine. The texts are put together after it is let go.
    m->lock().pr();
    for (int i = 0; i < rp->bp_names_.size(); ++i) {
        const cmTlBP* bp = m->findCmBP(rp->bp_names_[i]);
        // A component the machine does not know is listed just like one that is not up.
        if (!bp || bp->state_ != TL_COMPONENT_UP) {
            bps += rp->bp_names_[i];
            bps += " ";
        }
    }
    UiList<TlSwitch>::cursor_t cur = nullptr;
    for (TlSwitch* s = rp->switches_.list().next(cur); s; s = rp->switches_.list().next(cur)) {
        const cmTlSwitch* sw = m->findCmSwitch(s->name_);
        if (!sw || sw->state_ != TL_COMPONENT_UP) {
            switches += s->name_;
            switches += " ";
        }
    }
    m->lock().v();
    string out;
    // A kind without problems gets no line. If BPs A and B are down and all switches are up, out
    // is the single line "BP       : A B " and the Switch line is missing.
    if (!bps.empty()) {
        out += "BP       : ";
        out += bps;
        out += "\n";
    }
    if (!switches.empty()) {
        out += "Switch   : ";
        out += switches;
        out += "\n";
    }
    // The heading is added only when something was listed, so that callers can go on testing for
    // an empty string.
    if (out.empty()) return out;
    string text = catalogueText(53, 13, "2544-812 The following Torus Line components are not in the UP state:\n\n");
    text += out;
    return text;
}
