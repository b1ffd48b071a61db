// The Torusline records: their field tables (codes: the sub-type times 1000 plus the field's place, only
// add), their registration with the factory, and the machine's lookups and route restriction.
#include "torusline/TlRecords.h"

#include "job/ContextFactory.h"
#include "thread/Clock.h"

namespace {

const ContextRegistration<Size3D> kRegisterSize3D{kTypeSize3D};
const ContextRegistration<TlPortConnection> kRegisterTlPortConnection{kTypeTlPortConnection};
const ContextRegistration<TlIONode> kRegisterTlIONode{kTypeTlIONode};
const ContextRegistration<TlNodeCard> kRegisterTlNodeCard{kTypeTlNodeCard};
const ContextRegistration<TlBP> kRegisterTlBP{kTypeTlBP};
const ContextRegistration<TlSwitch> kRegisterTlSwitch{kTypeTlSwitch};
const ContextRegistration<TlWire> kRegisterTlWire{kTypeTlWire};
const ContextRegistration<TlPartition> kRegisterTlPartition{kTypeTlPartition};
const ContextRegistration<TlMachine> kRegisterTlMachine{kTypeTlMachine};
}  // namespace

const FieldTable& Size3D::field_table() {
    using C = Size3D;
    static const FieldTable table("Size3D", &Context::field_table(),
                                  {
                                      field<&C::x_>(OX_Specification(134001), "X"),
                                      field<&C::y_>(OX_Specification(134002), "Y"),
                                      field<&C::z_>(OX_Specification(134003), "Z"),
                                  });
    return table;
}

const FieldTable& TlPortConnection::field_table() {
    using C = TlPortConnection;
    static const FieldTable table("TlPortConnection", &Context::field_table(),
                                  {
                                      field<&C::to_port_>(OX_Specification(132001), "ToPort"),
                                      field<&C::from_port_>(OX_Specification(132002), "FromPort"),
                                      field<&C::partition_id_>(OX_Specification(132003), "PartitionId"),
                                      field<&C::partition_state_>(OX_Specification(132004), "PartitionState"),
                                  });
    return table;
}

const FieldTable& TlIONode::field_table() {
    using C = TlIONode;
    static const FieldTable table("TlIONode", &Context::field_table(),
                                  {
                                      field<&C::name_>(OX_Specification(155001), "Name"),
                                      field<&C::full_name_>(OX_Specification(155002), "FullName"),
                                      field<&C::node_card_id_>(OX_Specification(155003), "NodeCardId"),
                                      field<&C::ip_address_>(OX_Specification(155004), "IpAddress"),
                                      field<&C::partition_id_>(OX_Specification(155005), "PartitionId"),
                                      field<&C::partition_state_>(OX_Specification(155006), "PartitionState"),
                                  });
    return table;
}

const FieldTable& TlNodeCard::field_table() {
    using C = TlNodeCard;
    static const FieldTable table("TlNodeCard", &Context::field_table(),
                                  {
                                      field<&C::name_>(OX_Specification(136001), "Name"),
                                      field<&C::full_name_>(OX_Specification(136002), "FullName"),
                                      field<&C::bp_name_>(OX_Specification(136003), "BPName"),
                                      field<&C::state_>(OX_Specification(136004), "State"),
                                      field<&C::quarter_>(OX_Specification(136005), "Quarter"),
                                      field<&C::ionode_count_>(OX_Specification(136006), "IONodeCount"),
                                      field<&C::partition_id_>(OX_Specification(136007), "PartitionId"),
                                      field<&C::partition_state_>(OX_Specification(136008), "PartitionState"),
                                      field<&C::sdb_>(OX_Specification(136009), "SDB"),
                                      field<&C::ionodes_>(OX_Specification(136010), "IONodes"),
                                  });
    return table;
}

const FieldTable& TlBP::field_table() {
    using C = TlBP;
    static const FieldTable table(
        "TlBP", &Context::field_table(),
        {
            field<&C::name_>(OX_Specification(129001), "Name"),
            field<&C::state_>(OX_Specification(129002), "State"),
            field<&C::location_>(OX_Specification(129003), "Location"),
            field<&C::logical_>(OX_Specification(129004), "LogicalLocation"),
            field<&C::partition_id_>(OX_Specification(129005), "PartitionId"),
            field<&C::partition_state_>(OX_Specification(129006), "PartitionState"),
            field<&C::sdb_>(OX_Specification(129007), "SDB"),
            field<&C::drained_>(OX_Specification(129008), "Drained"),
            field<&C::node_cards_>(OX_Specification(129009), "NodeCards"),
            field<&C::route_enable_>(OX_Specification(129010), "RouteEnable"),
            field<&C::cnode_memory_mb_>(OX_Specification(129011), "CnodeMemory"),
            field<&C::ionode_count_>(OX_Specification(129012), "IONodeCount"),
            field<&C::min_partition_size_>(OX_Specification(129013), "MinPartitionSize"),
        });
    return table;
}

const FieldTable& TlSwitch::field_table() {
    using C = TlSwitch;
    static const FieldTable table("TlSwitch", &Context::field_table(),
                                  {
                                      field<&C::name_>(OX_Specification(131001), "Name"),
                                      field<&C::state_>(OX_Specification(131002), "State"),
                                      field<&C::bp_id_>(OX_Specification(131003), "BPId"),
                                      field<&C::dimension_>(OX_Specification(131004), "Dimension"),
                                      field<&C::connections_>(OX_Specification(131005), "Connections"),
                                  });
    return table;
}

const FieldTable& TlWire::field_table() {
    using C = TlWire;
    static const FieldTable table("TlWire", &Context::field_table(),
                                  {
                                      field<&C::name_>(OX_Specification(133001), "Name"),
                                      field<&C::state_>(OX_Specification(133002), "State"),
                                      field<&C::from_component_>(OX_Specification(133003), "FromComponent"),
                                      field<&C::from_port_>(OX_Specification(133004), "FromPort"),
                                      field<&C::to_component_>(OX_Specification(133005), "ToComponent"),
                                      field<&C::to_port_>(OX_Specification(133006), "ToPort"),
                                      field<&C::partition_id_>(OX_Specification(133007), "PartitionId"),
                                      field<&C::partition_state_>(OX_Specification(133008), "PartitionState"),
                                  });
    return table;
}

const FieldTable& TlPartition::field_table() {
    using C = TlPartition;
    static const FieldTable table(
        "TlPartition", &Context::field_table(),
        {
            field<&C::id_>(OX_Specification(135001), "PartitionId"),
            field<&C::state_>(OX_Specification(135002), "State"),
            field<&C::bp_names_>(OX_Specification(135003), "BPs"),
            field<&C::wire_names_>(OX_Specification(135004), "Wires"),
            field<&C::node_card_names_>(OX_Specification(135005), "NodeCards"),
            field<&C::users_>(OX_Specification(135006), "Users"),
            field<&C::switches_>(OX_Specification(135007), "Switches"),
            field<&C::connection_>(OX_Specification(135008), "Connection"),
            field<&C::node_mode_>(OX_Specification(135009), "NodeMode"),
            field<&C::owner_>(OX_Specification(135010), "Owner"),
            field<&C::mloader_image_>(OX_Specification(135011), "MloaderImage"),
            field<&C::tlrts_image_>(OX_Specification(135012), "TlrtsImage"),
            field<&C::linux_image_>(OX_Specification(135013), "LinuxImage"),
            field<&C::ramdisk_image_>(OX_Specification(135014), "RamDiskImage"),
            field<&C::description_>(OX_Specification(135015), "Description"),
            field<&C::small_>(OX_Specification(135016), "Small"),
            field<&C::size_>(OX_Specification(135017), "Size"),
            field<&C::shape_>(OX_Specification(135018), "Shape"),
            field<&C::ionode_count_>(OX_Specification(135019), "IONodeCount"),
            field<&C::cnload_image_>(OX_Specification(135020), "CnLoadImage"),
            field<&C::ioload_image_>(OX_Specification(135021), "IoLoadImage"),
            field<&C::ionodes_per_bp_>(OX_Specification(135022), "IONodesPerBP"),
            field<&C::partition_type_>(OX_Specification(135023), "PartitionType"),
            field<&C::linux_smp_mloader_image_>(OX_Specification(135024), "LinuxSmpMloaderImage"),
            field<&C::linux_smp_cnload_image_>(OX_Specification(135025), "LinuxSmpCnLoadImage"),
            field<&C::linux_smp_ioload_image_>(OX_Specification(135026), "LinuxSmpIoLoadImage"),
        });
    return table;
}

const FieldTable& TlMachine::field_table() {
    using C = TlMachine;
    static const FieldTable table(
        "TlMachine", &Context::field_table(),
        {
            field<&C::bps_>(OX_Specification(130001), "BPs"),
            field<&C::switches_>(OX_Specification(130002), "Switches"),
            field<&C::wires_>(OX_Specification(130003), "Wires"),
            field<&C::partitions_>(OX_Specification(130004), "Partitions"),
            field<&C::bp_size_>(OX_Specification(130005), "BPSize"),
            field<&C::nodecard_grid_>(OX_Specification(130006), "NodeCardGrid"),
            field<&C::bp_in_nodecards_>(OX_Specification(130007), "BPInNodeCards"),
            field<&C::machine_size_>(OX_Specification(130008), "MachineSize"),
            field<&C::machine_in_units_>(OX_Specification(130009), "MachineInUnits"),
            field<&C::mloader_image_>(OX_Specification(130010), "MloaderImage"),
            field<&C::tlrts_image_>(OX_Specification(130011), "TlrtsImage"),
            field<&C::linux_image_>(OX_Specification(130012), "LinuxImage"),
            field<&C::ramdisk_image_>(OX_Specification(130013), "RamDiskImage"),
            field<&C::cnload_image_>(OX_Specification(130014), "CnLoadImage"),
            field<&C::ioload_image_>(OX_Specification(130015), "IoLoadImage"),
            field<&C::linux_smp_mloader_image_>(OX_Specification(130016), "LinuxSmpMloaderImage"),
            field<&C::linux_smp_cnload_image_>(OX_Specification(130017), "LinuxSmpCnLoadImage"),
            field<&C::linux_smp_ioload_image_>(OX_Specification(130018), "LinuxSmpIoLoadImage"),
            field<&C::machine_name_>(OX_Specification(130019), "MachineName"),
            field<&C::step_count_>(OX_Specification(130020), "StepCount"),
            field<&C::running_step_count_>(OX_Specification(130021), "RunningStepCount"),
            field<&C::loaded_>(OX_Specification(130022), "Loaded"),
            field<&C::min_partition_size_>(OX_Specification(130023), "MinPartitionSize"),
            field<&C::last_update_>(OX_Specification(130024), "LastUpdate"),
        });
    return table;
}

TlMachine::~TlMachine() {
    for (TlBP* bp : rm_grid_)
        if (bp) bp->rel_ref("TlMachine::~TlMachine");
}

void TlMachine::enableBPRoute(const Vector<string>& names) {
    UiList<TlBP>::cursor_t cur = nullptr;
    for (TlBP* bp = bps_.list().next(cur); bp; bp = bps_.list().next(cur)) {
        bp->route_enable_ = 0;
        for (int i = 0; i < names.size(); ++i)
            if (names[i] == bp->name_) bp->route_enable_ = 1;
    }
}

void TlMachine::enableBPRoute() {
    UiList<TlBP>::cursor_t cur = nullptr;
    for (TlBP* bp = bps_.list().next(cur); bp; bp = bps_.list().next(cur)) bp->route_enable_ = 1;
}

void TlMachine::setLastUpdate() {
    last_update_ = static_cast<int64_t>(Clock::get().now());
}

TlBP* TlMachine::findBP(const string& name) {
    auto it = bp_by_name_.find(name);
    return it == bp_by_name_.end() ? nullptr : it->second;
}
TlSwitch* TlMachine::findSwitch(const string& name) {
    auto it = switch_by_name_.find(name);
    return it == switch_by_name_.end() ? nullptr : it->second;
}
TlWire* TlMachine::findWire(const string& name) {
    auto it = wire_by_name_.find(name);
    return it == wire_by_name_.end() ? nullptr : it->second;
}

TlNodeCard* TlBP::findNodeCard(const string& name) {
    UiList<TlNodeCard>::cursor_t cur = nullptr;
    for (TlNodeCard* nc = node_cards_.list().next(cur); nc; nc = node_cards_.list().next(cur))
        if (nc->name_ == name) return nc;
    return nullptr;
}
