// The central manager's live reservation: the record every side knows, plus the bound steps, the machines
// it holds, the owner's and group's counts and its schedd.
#pragma once

#include <cstdint>
#include <vector>

#include "job/Context.h"
#include "machine/Reservation.h"
#include "thread/BTreeManager.h"
#include "torusline/TlRecords.h"
#include "util/String.h"
#include "util/Vector.h"

class cmMachine;
class cmStep;
class GroupRec;
class Machine;
class UserRec;

// What setupReservation finds of each reserved name.
enum RESAvailability : int {
    RES_AVAILABLE = 0,
    RES_NOT_IN_CM_LIST = 1,
};

// The machine's provision_node value that lends it to provisioning (the configuration offers NONE and FULL
// only today, so no machine has it yet).
inline constexpr int kProvisionNodeShare = 2;

class cmReservation : public Reservation {
  public:
    cmReservation();
    explicit cmReservation(const Reservation& other);
    ~cmReservation() override;
    cmReservation(const cmReservation&) = delete;
    cmReservation& operator=(const cmReservation&) = delete;

    // Copies the other's data; the records are dropped (initializeCM sets them) and the plan includes the
    // first occurrence again.
    void setData(const Reservation& other) override;
    string& to_string(string& out) const override;

    // ---- binding to the central manager. REQUIRES: "Update Queues" held. ----
    // Once, when the reservation becomes live: its schedd's record, its owner's and group's records (the
    // given ones, else found or made by name), and one count more in each and in cur_total_reservations.
    void initializeCM(UserRec* user, GroupRec* group);
    // Moves the count of each non-empty name from the old record to the new one.
    void changeReservationOwnerGroup(const string& owner, UserRec* user, const string& group, GroupRec* grp);
    // Takes the reservation out of the counts, once: later calls change nothing. An occurrence object and
    // a reservation without both records were never counted.
    void leaveCounts();
    bool counted() const { return counted_; }
    UserRec* ownerRecord() const { return owner_record_; }
    GroupRec* groupRecord() const { return group_record_; }
    Machine* scheddMachine() const { return schedd_machine_; }

    // ---- states. REQUIRES: "Update Queues" held for write. ----
    // Sets the state and does what it needs (every call re-runs it): SETUP and ACTIVE take the machines,
    // SETUP checks them too; ACTIVE_SHARED and COMPLETE free them; CANCEL and COMPLETE take the
    // reservation out of the counts, unless partial (a recurring parent that loses some occurrences and
    // stays live). A value that is no state is logged and changes nothing.
    void setReservationStatus(int state, bool partial = false);
    // The work of entering SETUP: machine availability, invading steps, Torusline resources; mail on a
    // problem.
    void setupReservation();
    // Replaces the occurrence object by a new one for occurrence n (-1: unnumbered). 0, or -1 when none
    // could be made.
    int createFirstOccurrence(int n);
    cmReservation* occurrence() const { return dynamic_cast<cmReservation*>(first_occurrence_.get()); }

    // ---- reserved machines ----
    void addMachine(cmMachine* m);
    // Each name: its machine when the central manager knows one, else the name alone.
    void addMachines(const Vector<string>& names);
    void addMachines(const std::vector<cmMachine*>* list);
    void replaceMachines(const std::vector<cmMachine*>* list);
    // keep nonzero leaves the name in reserved_nodes.
    void removeMachine(cmMachine* m, int keep);
    // Every known machine out of resnodespath, the names kept.
    void removeAllMachines();
    void removeMachines(const std::vector<cmMachine*>* list);
    // The machines of resnodespath in index order, each with a reference under tag for the caller: a walk
    // that locks machines works on this copy, never under the path's lock.
    std::vector<cmMachine*> copyMachines(const char* tag);
    bool holdsMachine(int machineIndex) const;

    // Takes the provision-share machines off the server list. REQUIRES: serverpath held for writing.
    void updateProvisionNode();
    // The Torusline components of the reservation's partition that cannot be used: empty when all are up
    // (or the reservation holds no partition).
    string checkTlResources();

    // ---- Torusline resources ----
    // The partition record chosen for the reservation (names of its BPs, wires, node cards, I/O nodes and
    // switches, its size and shape), or null.
    TlPartition* getReservationTlPartition() const { return tl_record_.get(); }
    // Keeps a copy of the record (null: none) and shows it in the record's Torusline fields: the partition
    // name (the reservation's id for an unnamed one), its c-nodes, shape, connection and BPs, and its
    // parts (wires, node cards, I/O nodes, switches and the rest of tl_parts_), which travel to the schedd.
    void setReservationTlPartition(const TlPartition* record);
    // A copy received from a schedd: the record rebuilt from the parts it carries. False, and nothing
    // kept, for a copy without them (written before they travelled): it keeps its name and BPs only.
    bool restoreTlPartitionFromParts();
    // The record's name only (an occurrence's or a schedd's copy): the record follows by name from the
    // parent when it has one.
    using Reservation::setReservationTlPartition;
    bool holdsTlPartition() const { return tl_record_ || !tl_partition_.empty(); }
    // A later occurrence's own partition: kept under name (what alternate_tl_partitions_ lists).
    void keepAlternateTlPartition(const string& name, const TlPartition* record);
    // The record kept under name (the reservation's own or an alternate's), or null.
    TlPartition* tlRecordNamed(const string& name) const;
    // Whether the partition is in the real reservation books now (taken once, given back once).
    bool tl_books_held = false;

    // Mail (ReservationMail): modeResetMail after enqueue_reservation reset modes (old mode given);
    // setupErrorMail when the setup found machines, steps or Torusline resources in the way. Called under
    // reservation_lock for reading; the mail is composed now and sent once "Update Queues" is let go.
    virtual void modeResetMail(int oldMode);
    virtual void setupErrorMail(const std::vector<int>& availability, const string& invadingSteps,
                                const string& tlText);

    // ---- bound steps. REQUIRES: "Update Queues" held for write and the step's write lock. ----
    // Binds a step that asked for the reservation (the default binding method when it has none), files it
    // on its path and tells its schedd.
    void bind_step(cmStep* step);
    // Puts the step on, or takes it off, the path its state calls for (a TERMINATED step leaves
    // bound_steps instead).
    void enqueue_step(cmStep* step);
    void dequeue_step(cmStep* step);
    // The step leaves bound_steps; the paths are left to the caller's dequeue.
    void unbind_step(cmStep* step);
    // Every bound step is unbound: waiting ones return to the ordinary queues, running ones keep running.
    // REQUIRES: "Update Queues" held for write, no step lock.
    void unbind_all_steps();

    // ---- the central manager's parts ----
    BTreeManager<cmStep, cmStep> reswaitpath;
    BTreeManager<cmStep, cmStep> resrunningstepspath;
    BTreeManager<cmMachine, cmMachine> resnodespath;
    // One bit per machine index, set while that machine is in resnodespath.
    std::vector<bool> reservation_bitmap;
    // Whether the backfill plan's availability space includes the current occurrence.
    bool include_first_occurrence = true;
    // When the remove queue forgets it (its actual end plus the remove-completed interval).
    int64_t remove_time = 0;

    // Live reservations counted in the cluster.
    static int cur_total_reservations;

  private:
    void setBit(int index, bool on);

    UserRec* owner_record_ = nullptr;
    GroupRec* group_record_ = nullptr;
    Machine* schedd_machine_ = nullptr;  // a reference of the record's own
    bool counted_ = false;
    ContextRef<TlPartition> tl_record_;
    std::vector<std::pair<string, ContextRef<TlPartition>>> alternate_tl_records_;
};

// A new record with the names, size, shape, connection, type, owner and users of p (its switches by name
// only).
TlPartition* copyTlPartitionRecord(const TlPartition& p);
// A new record of the partition whose parts r carries (tl_parts_), or null when it carries none or names
// no partition.
TlPartition* tlPartitionFromParts(const Reservation& r);

// The entries of an index in its order, each with a reference under tag for the caller, copied under the
// index's read lock: the caller works on them without it.
template <class T, class K>
std::vector<T*> copy_entries(BTreeManager<T, K>& index, const char* tag) {
    std::vector<T*> out;
    index.lock().pr();
    typename BTreeManager<T, K>::Stack stack;
    for (void* p = index.path().BT_Path::locate_first(stack); p;
         p = index.path().BT_Path::locate_next(stack)) {
        T* e = static_cast<T*>(p);
        e->get_ref(tag);
        out.push_back(e);
    }
    index.lock().v();
    return out;
}

// Texts of the reservation's machine availability codes.
const char* res_availability(int code);
