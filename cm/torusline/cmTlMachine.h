// The central manager's Torusline machine model: the records of lib/torusline with the links, orders and
// tables the partition search walks. The scheduling model (mode 1) builds them all once per load from the
// bridge; the query model (mode 2) keeps only the grid.
#pragma once

#include <functional>
#include <vector>

#include "cm/torusline/Partition.h"
#include "cm/torusline/PartitionManager.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "torusline/TlRecords.h"
#include "util/Installed.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class cmStep;
class cmTlPartitionManager;
class cmTlBP;
class cmTlMachine;
class cmTlNodeCard;
class cmTlPartition;
class cmTlSwitch;
class cmTlWire;

// A set of positions along a line (bit p: the BP at logical coordinate p).
using TlBits = std::vector<bool>;
// The positions a set holds, in ascending order.
std::vector<int> tlPositions(const TlBits& mask);
// The same into out (emptied first), which keeps its storage.
void tlPositions(const TlBits& mask, std::vector<int>& out);

// How a part's books move by their marks: the use goes up by a take, down by a
// give-back; real moves also carry the time points from V0 to the last of the range, virtual ones only the
// range.
enum class TlApply { GiveVirtual, TakeVirtual, GiveReal, TakeReal };
// Moves one book by its mark (a mark below 0 moves nothing).
void tlApply(ResourceAmount<int>& book, TlApply how);
// Zeroes a book's real value and its time points up to the last of the range; the mark stays.
void tlZero(ResourceAmount<int>& book);

class cmTlIONode : public TlIONode {
  public:
    cmTlIONode() = default;
    // The books (cmTlBooks.cpp).
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void applyRequirements(TlApply how, const char* where);
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    // 0 when the I/O node can serve the step over the range, 1 with the reason told to the step.
    int test_schedule_with_requirements(bool held, const TlStepCheck& step, int mode, bool anyState);

    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> reserved_whole{AMOUNT_USED};
    unsigned char reservation_include = 0;
    int partition_mark = 0;  // reset by the partition-data clean

  private:
    void traceBooks(const char* where) const;
};

class cmTlQuarter {
  public:
    void addNodeCard(cmTlNodeCard* card) { node_cards.push_back(card); }
    void initializeRequirementsOnResources() { steps_running.resetRequirement(); }
    void increaseRequirementsOnResources() { steps_running.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { steps_running.decreaseRequirement(1); }
    void applyRequirements(TlApply how) { tlApply(steps_running, how); }
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();

    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> reserved_whole{AMOUNT_USED};
    unsigned char reservation_include = 0;
    std::vector<cmTlNodeCard*> node_cards;  // in load order
};

// The books and reservation marks that BPs and node cards both keep.
struct cmTlUnitBooks {
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> reserved_whole{AMOUNT_USED};
    ResourceAmount<int> reserved_part{AMOUNT_USED};
    unsigned char reservation_include = 0;
    unsigned char reservation_include_part = 0;
};

class cmTlNodeCard : public TlNodeCard, public cmTlUnitBooks {
  public:
    cmTlNodeCard() = default;
    // The base's reads, then the I/O nodes by pointer and the books' trace.
    int initResources(TlBP* bp, rm_nodecard_t* h) override;
    int updateResources(rm_nodecard_t* h) override;

    // The books (cmTlBooks.cpp): p is the partition whose demand moves; null reaches every I/O node.
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmTlPartition* p);
    void decreaseRequirementsOnResources(cmTlPartition* p);
    void increaseVirtualResourcesByRequirements(cmTlPartition* p);
    void decreaseVirtualResourcesByRequirements(cmTlPartition* p);
    void increaseRealResourcesByRequirements(cmTlPartition* p);
    void decreaseRealResourcesByRequirements(cmTlPartition* p);
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    // Availability (cmTlAvailability.cpp): 0 usable for p, 1 with the reason told to the step.
    int test_schedule_with_requirements(cmTlPartition* p, bool held, const TlStepCheck& step, int mode,
                                        bool anyState);
    // Reservation marks (cmTlReservationMarks.cpp).
    void reservationInclude(bool on);
    void initializeReservationIncludeResources();

    int reuse_weight = 0;
    cmTlQuarter* quarter = nullptr;  // null for a card in no quarter
    std::vector<cmTlIONode*> ionode_ptrs;

  private:
    void traceBooks(const char* where) const;
    void moveMarks(cmTlPartition* p, int by, const char* where);
    void applyRequirements(TlApply how, cmTlPartition* p, const char* where);
};

class cmTlBP : public TlBP, public cmTlUnitBooks {
  public:
    enum availability_codes : int { FREE = 0, ALLOC = 1, SDB = 2, DOWN = 3, DRAINED = 4, MARKED = 5 };
    static const char* availability_to_string(int code);

    cmTlBP() = default;
    // The base's reads; the first load files the node cards in their quarters, every update derives the
    // availability.
    int initResources(rm_BP_t* h) override;
    int updateResources(rm_BP_t* h, int mode) override;

    // The books (cmTlBooks.cpp): p is the partition whose demand moves; null reaches every node card.
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmTlPartition* p);
    void decreaseRequirementsOnResources(cmTlPartition* p);
    void increaseVirtualResourcesByRequirements(cmTlPartition* p);
    void decreaseVirtualResourcesByRequirements(cmTlPartition* p);
    void increaseRealResourcesByRequirements(cmTlPartition* p);
    void decreaseRealResourcesByRequirements(cmTlPartition* p);
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    // Availability (cmTlAvailability.cpp): 0 usable for p, 1 with the reason told to the step.
    int test_schedule_with_requirements(cmTlPartition* p, bool held, const TlStepCheck& step, int mode,
                                        bool anyState);
    // Reservation marks (cmTlReservationMarks.cpp): the BP, its quarters, node cards and I/O nodes.
    void reservationInclude(bool on);
    void initializeReservationIncludeResources();
    // The node cards in list order.
    template <class F>
    void forEachNodeCard(F&& f) const;

    // The first switch of dimension d; the first wire from this BP into a switch of d; the first wire from
    // a switch of d into this BP. Null when none.
    cmTlSwitch* getSwitch(tl_switch_dimension_t d) const;
    cmTlWire* toSwitchWire(tl_switch_dimension_t d) const;
    cmTlWire* fromSwitchWire(tl_switch_dimension_t d) const;
    // The logical coordinate in d (z for any code other than X and Y).
    int position(int d) const {
        return d == TL_DIM_X ? logical_.x_ : d == TL_DIM_Y ? logical_.y_ : logical_.z_;
    }

    unsigned char on_drain_list = 0;
    int availability = FREE;
    std::vector<cmTlSwitch*> switches;         // in link order
    std::vector<cmTlWire*> wires_to_switch;    // start here, end at a switch
    std::vector<cmTlWire*> wires_from_switch;  // start at a switch, end here
    cmTlQuarter quarters[4];
    int reuse_weight = 0;

  private:
    void traceBooks(const char* where) const;
    void moveMarks(cmTlPartition* p, int by, const char* where);
    void applyRequirements(TlApply how, cmTlPartition* p, const char* where);
};

template <class F>
void cmTlBP::forEachNodeCard(F&& f) const {
    UiList<TlNodeCard>::cursor_t cur = nullptr;
    auto& list = const_cast<ContextList<TlNodeCard>&>(node_cards_).list();
    for (TlNodeCard* n = list.next(cur); n; n = list.next(cur))
        if (auto* card = dynamic_cast<cmTlNodeCard*>(n)) f(card);
}

class cmTlSwitch : public TlSwitch {
  public:
    cmTlSwitch() = default;
    // Takes every port connection off (the per-cycle clean-up).
    void cleanPartitionData();
    cmTlBP* bp = nullptr;
    std::vector<cmTlWire*> wires_out;  // start here, in link order
    std::vector<cmTlWire*> wires_in;   // end here, in link order
};

class cmTlWire : public TlWire {
  public:
    cmTlWire() = default;

    bool isFromBP() const { return from_bp != nullptr; }
    bool isToBP() const { return to_bp != nullptr; }
    cmTlSwitch* fromSwitch() const { return from_sw; }
    cmTlSwitch* toSwitch() const { return to_sw; }
    // The dimension of the switch at the from-end, else at the to-end; TL_DIM_NAV (logged) without either.
    tl_switch_dimension_t tlDimension() const;
    // The BP at the from-end, or the BP of the from-end switch.
    cmTlBP* fromBP() const { return from_bp ? from_bp : from_sw ? from_sw->bp : nullptr; }
    // The order of a line: dimension, then the from-BP's position in it, then the from-port.
    bool operator<(const cmTlWire& o) const;

    // The books (cmTlBooks.cpp).
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void applyRequirements(TlApply how) { tlApply(exclusive, how); }
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    // Availability (cmTlAvailability.cpp): 0 usable, 1 with the reason told to the step.
    int test_schedule_with_requirements(bool held, const TlStepCheck& step, int mode, bool anyState);
    int check_solution(const TlStepCheck& step, int mode);

    // Exactly one of each pair is set once linked.
    cmTlSwitch* from_sw = nullptr;
    cmTlBP* from_bp = nullptr;
    cmTlSwitch* to_sw = nullptr;
    cmTlBP* to_bp = nullptr;
    int line_index = -1;
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> reserved_whole{AMOUNT_USED};
    unsigned char reservation_include = 0;
    int reuse_weight = 0;
};

// One set of BPs along the reference line of a dimension with the wires that join them.
class cmTlWiring {
  public:
    // Names the BPs and marks and orders the wires (each wire's line index); wire_mask must have its length.
    void setWires(const std::vector<cmTlWire*>& wires, std::vector<cmTlBP*> bps);
    string toString(bool verbose) const;

    TlBits bp_mask;
    TlBits wire_mask;  // by line index of the reference line
    std::vector<int> wire_order;
    string bp_names;    // each followed by a blank, in the order the search met them
    string wire_names;  // each followed by a blank, in wire order
};

// Bit i of value, for i below n.
TlBits int_to_bit_vector(int value, int n);
bool is_contiguous(const TlBits& mask);
// One run that holds both the last and the first position without filling the mask.
bool is_contiguous_wrap(const TlBits& mask);
// Where the wiring search starts along the line.
int getFirstBPinMask(tl_connection_t conn, const TlBits& mask);
bool findWiring_ContainsWire(const std::vector<cmTlWire*>& path, const cmTlWire* w);
bool findWiring_CheckSolution(const std::vector<cmTlWire*>& path, const TlBits& mask, cmTlBP* first,
                              tl_connection_t conn, std::vector<cmTlBP*>& bps);

// The scheduling model is installed while the daemon has one (the inventory dump finds it so).
class cmTlMachine : public TlMachine, public Installed<cmTlMachine> {
  public:
    // The scheduling model's lock by default; the query model has its own name and rank.
    explicit cmTlMachine(const char* lockName = "tl_machine.lock", int lockRank = kRankTlMachine);
    ~cmTlMachine() override;
    Semaphore& lock() { return lock_; }

    int updateResources(rm_TL_t* tl, int mode) override;
    int wipeResources() override;

    // The grid by logical linear location x + X*y + X*Y*z; null outside it or before the load.
    cmTlBP* bpAt(int slot) const;
    // The BP at position p along the reference line of dim.
    cmTlBP* bpOnLine(int dim, int p) const;
    cmTlBP* findCmBP(const string& name) const;
    int size(int dim) const;

    // Links switches and wires to their ends: 0, 1 when a named BP, switch or component is missing, 4 for
    // a wire between switches of different dimensions or between two BPs.
    int wireBPsAndSwitches();
    // From the end ids of the wires in error: the one midplane they share has its BP set to state error.
    void find_bad_midplane_by_wires(std::vector<string> fromIds, std::vector<string> toIds);

    // The positions along each dimension follow the cabling from the line through slot 0; 0, or 1 when an
    // order was found but cannot be applied.
    int orderBPsRelativeToTopology();
    // 0, the search's code when no order was found (the dimension keeps its positions), or kOrderNotApplied.
    int orderBPsRelativeToTopology(tl_switch_dimension_t dim);
    static constexpr int kOrderNotApplied = -1;
    int computeBPOrderCycle(tl_switch_dimension_t dim, int n, cmTlSwitch** order, int index);
    int computeBPOrderXOrder(tl_switch_dimension_t dim, int n, cmTlSwitch** order);
    static bool SWinSWs(cmTlSwitch* sw, cmTlSwitch** first, cmTlSwitch** last);
    int applyBPOrder(cmTlSwitch** order, tl_switch_dimension_t dim);
    int printBPOrders();

    void computeWireIndices();
    static void insertWireToWireIndex(cmTlWire* w, std::vector<cmTlWire*>& line);
    // The wires of a line, sorted: [y][z] for X, [x][z] for Y, [x][y] for Z.
    std::vector<cmTlWire*>* wireLine(int dim, int a, int b);

    // 0 with the wires of the BPs of mask along the reference line of dim appended (members' wires into
    // and out of their switches included) and the member BPs in path order; 1 when no path joins them or a
    // member lacks a wire to or from its switch.
    int findWiring(tl_switch_dimension_t dim, tl_connection_t conn, const TlBits& mask,
                   std::vector<cmTlWire*>& wires, std::vector<cmTlBP*>& bps);
    // False when a member BP lacks its wire into or out of its switch (the wires are then incomplete).
    bool findWiring_PostProcess(const std::vector<cmTlWire*>& path, std::vector<cmTlWire*>& wires,
                                tl_switch_dimension_t dim, tl_connection_t conn, const TlBits& mask,
                                cmTlBP* first);

    void computeSizeToWirings();
    void addNewWiring(tl_switch_dimension_t dim, tl_connection_t conn, const cmTlWiring& w);
    void computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmTlWire*> wires,
                                                         std::vector<cmTlBP*> bps);
    void computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmTlWire*> wires,
                                                          std::vector<cmTlBP*> bps);
    void wireOrderWithExtraSplitWires(const cmTlWiring& w, const std::vector<int>& bpIndices,
                                      std::vector<int>* out);
    void printWiring(tl_switch_dimension_t dim, tl_connection_t conn, int index);
    void printWiring(tl_switch_dimension_t dim, tl_connection_t conn);
    // The wirings of n BPs (1 to the size of dim); null outside the table.
    const std::vector<cmTlWiring>* wirings(tl_connection_t conn, int dim, int n) const;

    void computeSizeToShapes();
    // Appends the rotations of shape that fit the machine and are not in out yet; a rotation that does not
    // fit is told to reason (when given) as "shape AxBxC does not fit machine XxYxZ.\n".
    void addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out,
                             const std::function<void(const string&)>& reason = {}) const;
    void sortShapesByRotationPreference(std::vector<Size3D>& shapes) const;
    int rotationScore(const Size3D& s) const;
    // The canonical shapes of the smallest volume of at least s BPs; null outside the table.
    const std::vector<Size3D>* shapesOfSize(int s) const;

    // The partition manager whose table the machine-wide book operations walk; the manager links itself.
    // Null: those operations skip the partitions.
    cmTlPartitionManager* partitionManager() const { return partition_manager_; }
    void setPartitionManager(cmTlPartitionManager* m) { partition_manager_ = m; }

    // ---- the resource books (cmTlBooks.cpp); no lock of their own: callers hold this model's lock ----
    // Clears the marks of p's parts (every part and every partition of the manager's table for null) and
    // empties required_partitions. 0.
    int initializeRequirementsOnResources(cmTlPartition* p);
    // Marks p's demand and lists p (one reference per entry). 0. REQUIRES: p not null.
    int increaseRequirementsOnResourcesBy(cmTlPartition* p);
    // Takes p's marks back off; the list stays. 0. REQUIRES: p not null.
    int decreaseRequirementsOnResourcesBy(cmTlPartition* p);
    // Moves the marks into the range's time points: p's parts, or every part and the listed partitions.
    int increaseVirtualResourcesByRequirements(cmTlPartition* p);
    int decreaseVirtualResourcesByRequirements(cmTlPartition* p);
    // End of use of p: its parts and the listed partitions give back; the list is emptied. 0.
    // REQUIRES: p not null.
    int increaseRealResourcesByRequirements(cmTlPartition* p);
    // Start of use of p by step (every part's marks for a null p): takes the real books, sets the listed
    // partitions' switch settings and labels, empties the list. Always kSuccess.
    TlManager::return_codes decreaseRealResourcesByRequirements(cmStep* step, cmTlPartition* p);
    // Time point i starts as a copy of point i-1 (of the real value for V0), in every book. 0.
    int initializeVirtualResourcesFromVirtualSpace(const int& i);
    // The per-cycle clean-up: books zeroed, labels and switch settings cleared. 0.
    int cleanPartitionData();

    // ---- availability (cmTlAvailability.cpp): 0 usable, 1 not, the first refusal told to the step ----
    TlManager::return_codes test_schedule_with_requirements(const TlStepCheck& step, cmTlPartition* p,
                                                            bool notHeld, int mode, bool anyState);
    // A box of BPs given by three wirings, with their wires (extraSplitWires: the X wires that split
    // the line as well).
    int check_solution(cmTlWiring& wx, cmTlWiring& wy, cmTlWiring& wz, const TlStepCheck& step, int mode,
                       bool extraSplitWires);

    // ---- reservation marks and reserved-partition books (cmTlReservationMarks.cpp) ----
    int initializeReservationIncludeResources();
    // Marks the parts of the reservation's partition record: 0, or 1 for no record or a name the model
    // lacks (nothing marked then).
    int addReservationToIncludeResources(const string& reservationId, TlPartition* record);
    // One unit in or out of the reservation books of every part the record names: 0, or 1 for no record
    // or a name the model lacks (nothing booked then).
    int increaseRealResourcesByReservedPartition(TlPartition* rp);
    int decreaseRealResourcesByReservedPartition(TlPartition* rp);
    int increaseVirtualResourcesByReservedPartition(TlPartition* rp);
    int decreaseVirtualResourcesByReservedPartition(TlPartition* rp);

    // Every BP, switch and wire of the lists, as the central manager's classes.
    template <class F>
    void forEachBP(F&& f);
    template <class F>
    void forEachSwitch(F&& f);
    template <class F>
    void forEachWire(F&& f);
    cmTlSwitch* findCmSwitch(const string& name) const;
    cmTlWire* findCmWire(const string& name) const;

    // The grid and its tables (allocDataStructures), absent before a load and after a wipe.
    std::vector<cmTlBP*> BPs;
    std::vector<int> rmToOXloc;
    std::vector<std::vector<Size3D>> sizeToShapes;
    std::vector<std::vector<cmTlWiring>> sizeToWirings[2][3];
    std::vector<std::vector<cmTlWire*>> wireIndexToWire_X, wireIndexToWire_Y, wireIndexToWire_Z;
    std::vector<cmTlPartition*> required_partitions;
    std::unordered_map<string, cmTlBP*, StringHash> drained_bps;

  protected:
    int allocDataStructures(int mode) override;
    // Fills the grid from the load; mode 1 then links, orders and builds the tables.
    int setupDataStructures(int mode) override;

  private:
    // Walks of the partitions of the manager's table (none without a manager).
    template <class F>
    void forEachManagedPartition(F&& f);
    void releaseRequiredPartitions();
    int reservedPartitionWalk(TlPartition* rp, TlApply how, const char* op);

    bool allocated_ = false;
    Semaphore lock_;
    cmTlPartitionManager* partition_manager_ = nullptr;
};

template <class F>
void cmTlMachine::forEachManagedPartition(F&& f) {
    if (!partition_manager_) return;
    for (auto& [id, p] : partition_manager_->table()) f(p);
}

template <class F>
void cmTlMachine::forEachBP(F&& f) {
    UiList<TlBP>::cursor_t cur = nullptr;
    for (TlBP* b = bps_.list().next(cur); b; b = bps_.list().next(cur))
        if (auto* bp = dynamic_cast<cmTlBP*>(b)) f(bp);
}

template <class F>
void cmTlMachine::forEachSwitch(F&& f) {
    UiList<TlSwitch>::cursor_t cur = nullptr;
    for (TlSwitch* s = switches_.list().next(cur); s; s = switches_.list().next(cur))
        if (auto* sw = dynamic_cast<cmTlSwitch*>(s)) f(sw);
}

template <class F>
void cmTlMachine::forEachWire(F&& f) {
    UiList<TlWire>::cursor_t cur = nullptr;
    for (TlWire* w = wires_.list().next(cur); w; w = wires_.list().next(cur))
        if (auto* wire = dynamic_cast<cmTlWire*>(w)) f(wire);
}

// The machine's books as the partition manager books the partitions in use into them.
class cmTlMachineBooks : public TlPartitionBooks {
  public:
    explicit cmTlMachineBooks(cmTlMachine* m, cmStep* step = nullptr) : m_(m), step_(step) {}
    void initializeRequirementsOnResources() override { m_->initializeRequirementsOnResources(nullptr); }
    void increaseRequirementsOnResourcesBy(cmTlPartition* p) override {
        m_->increaseRequirementsOnResourcesBy(p);
    }
    void decreaseRealResourcesByRequirements() override {
        m_->decreaseRealResourcesByRequirements(step_, nullptr);
    }

  private:
    cmTlMachine* m_;
    cmStep* step_;
};

// Makes the process build the central manager's classes of the Torusline components (idempotent).
void cmTlInstallClasses();
