// The central manager's Torusline machine model: the records of lib/torusline with the links, orders and
// tables the partition search walks. The scheduling model (mode 1) builds them all once per load from the
// bridge; the query model (mode 2) keeps only the grid.
#pragma once

#include <functional>
#include <vector>

#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "torusline/TlRecords.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class cmTlBP;
class cmTlMachine;
class cmTlNodeCard;
class cmTlPartition;
class cmTlSwitch;
class cmTlWire;

// A set of positions along a line (bit p: the BP at logical coordinate p).
using TlBits = std::vector<bool>;

class cmTlIONode : public TlIONode {
  public:
    cmTlIONode() = default;
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> reserved_whole{AMOUNT_USED};
    unsigned char reservation_include = 0;
    int partition_mark = 0;  // reset by the partition-data clean
};

class cmTlQuarter {
  public:
    void addNodeCard(cmTlNodeCard* card) { node_cards.push_back(card); }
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

    int reuse_weight = 0;
    cmTlQuarter* quarter = nullptr;  // null for a card in no quarter
    std::vector<cmTlIONode*> ionode_ptrs;

  private:
    void traceBooks(const char* where) const;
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
};

class cmTlSwitch : public TlSwitch {
  public:
    cmTlSwitch() = default;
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

class cmTlMachine : public TlMachine {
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
    bool allocated_ = false;
    Semaphore lock_;
};

// Makes the process build the central manager's classes of the Torusline components (idempotent).
void cmTlInstallClasses();
