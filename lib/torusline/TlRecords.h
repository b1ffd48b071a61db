// The records of a Torusline machine as they travel (docs/wire-format.md "Torusline records"): the machine,
// its base partitions (BPs), node cards, I/O nodes, switches with their port connections, wires, and
// partitions. The central manager derives its models from them and has the factory build its classes.
#pragma once

#include <unordered_map>
#include <vector>

#include "job/Context.h"
#include "job/ContextList.h"
#include "torusline/TlBridgeApi.h"
#include "torusline/TlTypes.h"
#include "util/String.h"
#include "util/Vector.h"

// Every record is named in its lists by its name, and a received record never merges into one held (the
// lists' key index finds nothing, since the key is not a field of the table).
#define TL_RECORD_KEY(member)                    \
    Element* key() override {                    \
        return Element::allocate_string(member); \
    }                                            \
    int matches(Element*) override {             \
        return 0;                                \
    }

// Context sub-types.
inline constexpr int kTypeTlBP = 129;
inline constexpr int kTypeTlMachine = 130;
inline constexpr int kTypeTlSwitch = 131;
inline constexpr int kTypeTlPortConnection = 132;
inline constexpr int kTypeTlWire = 133;
inline constexpr int kTypeSize3D = 134;
inline constexpr int kTypeTlPartition = 135;
inline constexpr int kTypeTlNodeCard = 136;
inline constexpr int kTypeTlIONode = 155;

// Three sizes or coordinates (x, y, z).
class Size3D : public Context {
    OX_FIELDS(Size3D)

    Size3D() = default;
    Size3D(int x, int y, int z) : x_(x), y_(y), z_(z) {}
    Size3D(const Size3D& o) : Context(), x_(o.x_), y_(o.y_), z_(o.z_) {}
    Size3D& operator=(const Size3D& o) {
        x_ = o.x_, y_ = o.y_, z_ = o.z_;
        return *this;
    }
    OX_Type sub_type() const override { return OX_Type(kTypeSize3D); }
    bool operator==(const Size3D& o) const { return x_ == o.x_ && y_ == o.y_ && z_ == o.z_; }
    int product() const { return x_ * y_ * z_; }

    int x_ = 0, y_ = 0, z_ = 0;
};

// One setting of a switch: the signal enters at the from-port and leaves at the to-port.
class TlPortConnection : public Context {
    OX_FIELDS(TlPortConnection)

    TlPortConnection() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTlPortConnection); }
    const char* type_name() const override { return "TlPortConnection"; }
    void toSwitchPort(tl_port_t p) { to_port_ = p; }
    void fromSwitchPort(tl_port_t p) { from_port_ = p; }
    void currentPartitionState(tl_partition_state_t s) { partition_state_ = s; }

    tl_port_t to_port_ = TL_PORT_NAV;
    tl_port_t from_port_ = TL_PORT_NAV;
    string partition_id_;
    tl_partition_state_t partition_state_ = TL_PARTITION_FREE;
};

class TlBP;
class TlNodeCard;

class TlIONode : public Context {
    OX_FIELDS(TlIONode)

    TlIONode() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTlIONode); }
    const char* type_name() const override { return "TlIONode"; }
    TL_RECORD_KEY(name_)
    void currentPartitionState(tl_partition_state_t s) { partition_state_ = s; }
    // Reading from the bridge (TlManager::loadResources): 0 or 1.
    virtual int initResources(TlNodeCard* card, rm_ionode_t* h);
    virtual int updateResources(rm_ionode_t* h);

    string name_;
    string full_name_;  // node card's full name, "-", name
    string node_card_id_;
    string ip_address_;
    string partition_id_;
    tl_partition_state_t partition_state_ = TL_PARTITION_FREE;
};

class TlNodeCard : public Context {
    OX_FIELDS(TlNodeCard)

    TlNodeCard() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTlNodeCard); }
    const char* type_name() const override { return "TlNodeCard"; }
    TL_RECORD_KEY(name_)
    void tlNodeCardState(int rm) { state_ = rm_to_TlComponentState_t(rm); }
    void tlNodeCardQuarter(int rm) { quarter_ = rm_to_TlQuarter_t(rm); }
    void currentPartitionState(int rm) { partition_state_ = rm_to_TlPartitionState_t(rm); }
    // 0 or 1; the update also 5 for an I/O node the card does not know.
    virtual int initResources(TlBP* bp, rm_nodecard_t* h);
    virtual int updateResources(rm_nodecard_t* h);

    string name_;
    string full_name_;  // BP name, "-", name
    string bp_name_;
    tl_component_state_t state_ = TL_COMPONENT_UP;
    tl_quarter_t quarter_ = TL_NO_QUARTER;
    int ionode_count_ = 0;
    string partition_id_;
    tl_partition_state_t partition_state_ = TL_PARTITION_FREE;
    int sdb_ = 0;
    ContextList<TlIONode> ionodes_{0, 0};
};

class TlBP : public Context {
    OX_FIELDS(TlBP)

    TlBP() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTlBP); }
    const char* type_name() const override { return "TlBP"; }
    TL_RECORD_KEY(name_)
    // A BP whose route-enable flag is off is left out of the lists it is in.
    int enableRoute() override { return route_enable_; }
    void basePartitionState(int rm) { state_ = rm_to_TlComponentState_t(rm); }
    void basePartitionCnodeMemory(int rm) { cnode_memory_mb_ = rm_to_TlCnodeMemoryMB(rm); }
    void currentPartitionState(int rm) { partition_state_ = rm_to_TlPartitionState_t(rm); }
    int64_t get_real_memory() const { return cnode_memory_mb_; }
    // 0, the sum of the failed reads' statuses, or (update) 5 for a node card the BP does not know.
    virtual int initResources(rm_BP_t* h);
    virtual int updateResources(rm_BP_t* h, int mode);
    TlNodeCard* findNodeCard(const string& name);

    string name_;
    tl_component_state_t state_ = TL_COMPONENT_UP;
    Size3D location_;
    Size3D logical_;  // the wiring position: the location at load, reordered by the BP order
    string partition_id_;
    tl_partition_state_t partition_state_ = TL_PARTITION_FREE;
    int sdb_ = 0;
    int drained_ = 0;
    ContextList<TlNodeCard> node_cards_{0, 0};
    int route_enable_ = 1;
    int cnode_memory_mb_ = 0;
    int ionode_count_ = 0;
    int min_partition_size_ = 512;  // c-nodes: 16, 32, 64, 128 or 512
};

class TlSwitch : public Context {
    OX_FIELDS(TlSwitch)

    TlSwitch() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTlSwitch); }
    const char* type_name() const override { return "TlSwitch"; }
    TL_RECORD_KEY(name_)
    void tlSwitchState(int rm) { state_ = rm_to_TlComponentState_t(rm); }
    void tlSwitchDimension(int rm) { dimension_ = rm_to_TlSwitchDimension_t(rm); }
    // 0 or the sum of the failed reads' statuses; the update replaces every connection.
    virtual int initResources(rm_switch_t* h);
    virtual int updateResources(rm_switch_t* h);

    string name_;
    tl_component_state_t state_ = TL_COMPONENT_UP;
    string bp_id_;
    tl_switch_dimension_t dimension_ = TL_DIM_NAV;
    ContextList<TlPortConnection> connections_{0, 0};
};

class TlWire : public Context {
    OX_FIELDS(TlWire)

    TlWire() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTlWire); }
    const char* type_name() const override { return "TlWire"; }
    TL_RECORD_KEY(name_)
    void tlWireState(int rm) { state_ = rm_to_TlComponentState_t(rm); }
    void currentPartitionState(int rm) { partition_state_ = rm_to_TlPartitionState_t(rm); }
    // 0 or the sum of the failed reads' statuses.
    virtual int initResources(rm_wire_t* h);
    virtual int updateResources(rm_wire_t* h);

    string name_;
    tl_component_state_t state_ = TL_COMPONENT_UP;
    string from_component_;  // a switch or BP id
    tl_port_t from_port_ = TL_PORT_NAV;
    string to_component_;
    tl_port_t to_port_ = TL_PORT_NAV;
    string partition_id_;
    tl_partition_state_t partition_state_ = TL_PARTITION_FREE;
};

class TlPartition : public Context {
    OX_FIELDS(TlPartition)

    TlPartition() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeTlPartition); }
    const char* type_name() const override { return "TlPartition"; }
    TL_RECORD_KEY(id_)

    string id_;
    tl_partition_state_t state_ = TL_PARTITION_FREE;
    Vector<string> bp_names_;
    Vector<string> wire_names_;
    Vector<string> node_card_names_;  // small partitions only
    Vector<string> users_;            // besides the owner
    ContextList<TlSwitch> switches_{0, 0};
    tl_connection_t connection_ = TL_MESH;
    tl_node_mode_t node_mode_ = TL_COPROCESSOR;
    string owner_;
    string mloader_image_, tlrts_image_, linux_image_, ramdisk_image_;
    string description_;
    int small_ = 0;
    int size_ = 0;  // c-nodes
    Size3D shape_;  // BPs
    int ionode_count_ = 0;
    string cnload_image_, ioload_image_;
    Vector<string> ionodes_per_bp_;  // "N04-J00"
    tl_partition_type_t partition_type_ = TL_HPC;
    string linux_smp_mloader_image_, linux_smp_cnload_image_, linux_smp_ioload_image_;
};

class TlMachine : public Context {
    OX_FIELDS(TlMachine)

    TlMachine() = default;
    ~TlMachine() override;
    OX_Type sub_type() const override { return OX_Type(kTypeTlMachine); }
    const char* type_name() const override { return "TlMachine"; }
    TL_RECORD_KEY(machine_name_)

    // Only the named BPs are sent from now on (every BP with an empty list).
    void enableBPRoute(const Vector<string>& names);
    void enableBPRoute();
    // Stamps the time of the last refresh (seconds, the platform clock).
    void setLastUpdate();
    TlBP* findBP(const string& name);
    TlSwitch* findSwitch(const string& name);
    TlWire* findWire(const string& name);

    // Reading from the bridge (TlManager::loadResources). initResources builds the model on an empty one
    // (0 or 1); updateResources refreshes it in place (0, 1, or 5: the bridge describes another machine);
    // wipeResources empties it (always 0), after which initResources may build it again.
    virtual int initResources(rm_TL_t* tl, int mode);
    virtual int updateResources(rm_TL_t* tl, int mode);
    virtual int wipeResources();
    // The BP at the bridge's linear location x + X*y + X*Y*z (null when none).
    TlBP* bpAtRmLocation(int loc) const;

  protected:
    // The central manager's model keeps its grid and wiring tables beside the lists: it overrides these and
    // calls them from its own. allocDataStructures makes the location grid (1 when one exists already);
    // setupDataStructures runs once the lists are filled (mode 1: the wiring data).
    virtual int allocDataStructures(int mode);
    virtual int setupDataStructures(int mode) { return 0; }
    // Builders of the components, so that a model derived from this one gets its own classes: the factory's
    // classes of the sub-types.
    virtual TlBP* newBP();
    virtual TlSwitch* newSwitch();
    virtual TlWire* newWire();

  public:
    ContextList<TlBP> bps_{0, 0};  // in the order of logical linear locations once loaded
    ContextList<TlSwitch> switches_{0, 0};
    ContextList<TlWire> wires_{0, 0};
    ContextList<TlPartition> partitions_{0, 0};  // only in a model built for a partition query
    Size3D bp_size_;                             // c-nodes per BP
    Size3D nodecard_grid_;                       // 8, 8, 8 once loaded
    Size3D bp_in_nodecards_;                     // 8 / BP size, per dimension
    Size3D machine_size_;                        // BPs
    Size3D machine_in_units_;                    // machine size / bp_in_nodecards_, per dimension
    string mloader_image_, tlrts_image_, linux_image_, ramdisk_image_, cnload_image_, ioload_image_;
    string linux_smp_mloader_image_, linux_smp_cnload_image_, linux_smp_ioload_image_;
    string machine_name_;
    int step_count_ = 0;
    int running_step_count_ = 0;
    int loaded_ = 0;
    int min_partition_size_ = 0;  // c-nodes, over all BPs; 0 until loaded
    int64_t last_update_ = 0;

    // Not routed: the lookups of the loaded model.
    std::vector<TlBP*> rm_grid_;  // by the bridge's linear location; empty until allocated
    std::unordered_map<string, TlBP*, StringHash> bp_by_name_;
    std::unordered_map<string, TlSwitch*, StringHash> switch_by_name_;
    std::unordered_map<string, TlWire*, StringHash> wire_by_name_;
};
