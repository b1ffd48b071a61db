// The Torusline records on the wire: a machine read from the simulated bridge and a partition come back the
// same from the full form and from the fast path; a restricted machine sends only the BPs named.
#include <memory>

#include "TlSimFixture.h"
#include "fakes/RecordBytes.h"
#include "stream/OxStream.h"

namespace {

// Sends a record through the full form. The result is empty if the bytes decode to another type,
// so callers assert on it before using it.
template <class T>
Owned<T> full_round_trip(T& record) {
    std::vector<char> bytes = encode_element(&record);
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one; a failure is recorded and the code carries on.
    EXPECT_FALSE(bytes.empty());
    Element* e = decode_element(bytes);
    T* t = dynamic_cast<T*>(e);
    // An element of the wrong type would otherwise be lost, since the returned owner receives
    // null.
    if (!t) Element::discard(e);
    return Owned<T>(t);
}

// Sends a record through the fast path. The same routeFastPath both writes and reads, and the
// stream decides which: the one built empty takes data in, the one built over bytes gives it out.
template <class T>
std::unique_ptr<T> fast_round_trip(T& record) {
    OxMemoryStream w;
    // The record has to be closed with endofrecord before its bytes are taken for reading.
    EXPECT_TRUE(record.routeFastPath(w) && w.endofrecord(TRUE));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    auto back = std::make_unique<T>();
    EXPECT_TRUE(back->routeFastPath(r));
    return back;
}

// Takes the element pointers in list order, so that two lists can be compared by index. The list
// keeps its elements; the pointers are good only as long as they stay in it.
template <class T>
std::vector<T*> items(ContextList<T>& list) {
    std::vector<T*> out;
    typename UiList<T>::cursor_t cur = nullptr;
    for (T* e = list.list().next(cur); e; e = list.list().next(cur)) out.push_back(e);
    return out;
}

// Compares two machines pair by pair, so the order of the lists counts as well as their content.
// The size checks are ASSERTs because the loops index both sides by the first one's size. A failed
// one leaves this helper, not the test that called it.
void expect_same_machine(TlMachine& a, TlMachine& b) {
    EXPECT_EQ(a.machine_name_, b.machine_name_);
    EXPECT_EQ(a.machine_size_, b.machine_size_);
    EXPECT_EQ(a.bp_size_, b.bp_size_);
    EXPECT_EQ(a.min_partition_size_, b.min_partition_size_);
    EXPECT_EQ(a.step_count_, b.step_count_);
    EXPECT_EQ(a.loaded_, b.loaded_);
    auto abps = items(a.bps_), bbps = items(b.bps_);
    ASSERT_EQ(abps.size(), bbps.size());
    for (size_t i = 0; i < abps.size(); ++i) {
        TlBP& x = *abps[i];
        TlBP& y = *bbps[i];
        EXPECT_EQ(x.name_, y.name_);
        EXPECT_EQ(x.state_, y.state_);
        EXPECT_EQ(x.location_, y.location_);
        EXPECT_EQ(x.partition_id_, y.partition_id_);
        EXPECT_EQ(x.partition_state_, y.partition_state_);
        EXPECT_EQ(x.cnode_memory_mb_, y.cnode_memory_mb_);
        auto xc = items(x.node_cards_), yc = items(y.node_cards_);
        ASSERT_EQ(xc.size(), yc.size());
        for (size_t k = 0; k < xc.size(); ++k) {
            EXPECT_EQ(xc[k]->full_name_, yc[k]->full_name_);
            EXPECT_EQ(xc[k]->quarter_, yc[k]->quarter_);
            EXPECT_EQ(xc[k]->partition_id_, yc[k]->partition_id_);
            auto xi = items(xc[k]->ionodes_), yi = items(yc[k]->ionodes_);
            ASSERT_EQ(xi.size(), yi.size());
            for (size_t j = 0; j < xi.size(); ++j) EXPECT_EQ(xi[j]->ip_address_, yi[j]->ip_address_);
        }
    }
    auto asw = items(a.switches_), bsw = items(b.switches_);
    ASSERT_EQ(asw.size(), bsw.size());
    for (size_t i = 0; i < asw.size(); ++i) {
        EXPECT_EQ(asw[i]->name_, bsw[i]->name_);
        EXPECT_EQ(asw[i]->dimension_, bsw[i]->dimension_);
        // For connections the number alone is compared; the ports of a connection are checked in
        // the partition test.
        EXPECT_EQ(asw[i]->connections_.count(), bsw[i]->connections_.count());
    }
    auto aw = items(a.wires_), bw = items(b.wires_);
    ASSERT_EQ(aw.size(), bw.size());
    for (size_t i = 0; i < aw.size(); ++i) {
        EXPECT_EQ(aw[i]->name_, bw[i]->name_);
        EXPECT_EQ(aw[i]->state_, bw[i]->state_);
        EXPECT_EQ(aw[i]->from_component_, bw[i]->from_component_);
        EXPECT_EQ(aw[i]->to_port_, bw[i]->to_port_);
    }
}

// Builds a partition with lists, nested records and plain fields filled in, so that a field
// dropped on the way shows up. The caller owns the result.
TlPartition* sample_partition() {
    TlPartition* p = new TlPartition();
    p->id_ = "OX26122911300101";
    p->state_ = TL_PARTITION_READY;
    p->bp_names_.insert("R000");
    p->bp_names_.insert("R100");
    p->wire_names_.insert("X_R000_R100");
    p->users_.insert("alice");
    p->connection_ = TL_TORUS;
    p->owner_ = "oxbar";
    p->description_ = "Oxbarrow Partition";
    // The sizes fit together: 2x1x1 BPs of 512 c-nodes make 1024, and 64 I/O nodes make 32 per BP.
    p->size_ = 1024;
    p->shape_ = Size3D(2, 1, 1);
    p->ionode_count_ = 64;
    p->ionodes_per_bp_.insert("N00-J00");
    p->partition_type_ = TL_HTC_VN;
    p->linux_smp_ioload_image_ = "/images/io";
    TlSwitch* sw = new TlSwitch();
    sw->name_ = "X_R000";
    sw->dimension_ = TL_DIM_X;
    TlPortConnection* c = new TlPortConnection();
    c->from_port_ = TL_PORT_S3;
    c->to_port_ = TL_PORT_S2;
    UiList<TlPortConnection>::cursor_t cc = nullptr;
    // The connection goes into the switch and the switch into the partition, which gives the
    // encoders two levels of nesting to carry.
    sw->connections_.insert_last(c, cc);
    UiList<TlSwitch>::cursor_t sc = nullptr;
    p->switches_.insert_last(sw, sc);
    return p;
}

// Works for the record from sample_partition alone, because several list entries are compared with
// its literal values. Checking b against literals also catches a case where both sides lost the
// same entry.
void expect_same_partition(TlPartition& a, TlPartition& b) {
    EXPECT_EQ(a.id_, b.id_);
    EXPECT_EQ(a.state_, b.state_);
    ASSERT_EQ(b.bp_names_.size(), 2);
    EXPECT_EQ(b.bp_names_[1], "R100");
    EXPECT_EQ(b.wire_names_[0], a.wire_names_[0]);
    EXPECT_EQ(b.users_[0], "alice");
    EXPECT_EQ(a.connection_, b.connection_);
    EXPECT_EQ(a.owner_, b.owner_);
    EXPECT_EQ(a.description_, b.description_);
    EXPECT_EQ(a.size_, b.size_);
    EXPECT_EQ(a.shape_, b.shape_);
    EXPECT_EQ(a.ionode_count_, b.ionode_count_);
    EXPECT_EQ(b.ionodes_per_bp_[0], "N00-J00");
    EXPECT_EQ(a.partition_type_, b.partition_type_);
    EXPECT_EQ(a.linux_smp_ioload_image_, b.linux_smp_ioload_image_);
    auto sw = items(b.switches_);
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0]->name_, "X_R000");
    auto conns = items(sw[0]->connections_);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->from_port_, TL_PORT_S3);
    EXPECT_EQ(conns[0]->to_port_, TL_PORT_S2);
}

}  // namespace

TEST_F(TlSimTest, ALoadedMachineRoundTripsInBothForms) {
    load(
        "machine name=tl1 size=2x1x1 bp=8x8x8 io=1\n"
        "bp R100 state=down\n"
        "wire X_R000_R100 state=3\n"
        "partition P1 bps=R000 state=ready\n");
    ASSERT_EQ(manager_.loadResources(&machine_, 2), TlManager::kSuccess);
    // Set by hand after the load, so that the comparison has a value of its own to find for this
    // field.
    machine_.step_count_ = 3;
    {
        Owned<TlMachine> back = full_round_trip(machine_);
        ASSERT_TRUE(back);
        expect_same_machine(machine_, *back);
    }
    std::unique_ptr<TlMachine> fast = fast_round_trip(machine_);
    expect_same_machine(machine_, *fast);
}

// The restriction is kept on the sending machine and applies when it is encoded; the receiver
// needs no setting.
TEST_F(TlSimTest, ARestrictedMachineSendsTheNamedBPs) {
    load("machine name=tl1 size=2x2x1 bp=8x8x8 io=1\n");
    ASSERT_EQ(manager_.loadResources(&machine_, 2), TlManager::kSuccess);
    Vector<string> names;
    names.insert("R010");
    names.insert("R100");
    machine_.enableBPRoute(names);
    std::unique_ptr<TlMachine> fast = fast_round_trip(machine_);
    auto bps = items(fast->bps_);
    ASSERT_EQ(bps.size(), 2u);
    // The names were given as R010, R100, but the BPs arrive in the order of the machine's own
    // list, where x runs fastest: R100 is at location 1 and R010 at location 2.
    EXPECT_EQ(bps[0]->name_, "R100");
    EXPECT_EQ(bps[1]->name_, "R010");
    // Lifted: every BP again.
    machine_.enableBPRoute();
    // Calling enableBPRoute without names removes the restriction; it would otherwise still hold
    // for this second trip. 2x2x1 gives 4 BPs.
    EXPECT_EQ(fast_round_trip(machine_)->bps_.count(), 4);
}

TEST(TlRecordsTest, APartitionRoundTripsInBothForms) {
    Owned<TlPartition> p(sample_partition());
    {
        Owned<TlPartition> back = full_round_trip(*p);
        ASSERT_TRUE(back);
        expect_same_partition(*p, *back);
    }
    std::unique_ptr<TlPartition> fast = fast_round_trip(*p);
    expect_same_partition(*p, *fast);
    // Inside a machine's list (a partition query's answer).
    TlMachine m;
    m.machine_name_ = "tl1";
    UiList<TlPartition>::cursor_t cur = nullptr;
    // The list takes the partition over and p is empty from here on, so the two trips above have
    // to come first and the last comparison fetches the original from the list.
    m.partitions_.insert_last(p.release(), cur);
    Owned<TlMachine> back = full_round_trip(m);
    ASSERT_TRUE(back);
    auto parts = items(back->partitions_);
    ASSERT_EQ(parts.size(), 1u);
    expect_same_partition(*items(m.partitions_)[0], *parts[0]);
}

TEST(TlTypesTest, ConvertersMapTheBridgeNumbers) {
    using namespace tlcode;
    // State 0 is FREE (or up) on both sides; a number the converter does not know is NAV.
    EXPECT_EQ(rm_to_TlPartitionState_t(kBridgePartFree), TL_PARTITION_FREE);
    EXPECT_EQ(rm_to_TlComponentState_t(kBridgeUp), TL_COMPONENT_UP);
    // Starts from the bridge's number and must come back to it, so no two states in this range may
    // share a converted value.
    for (int s = kBridgePartFree; s <= kBridgePartError; ++s)
        EXPECT_EQ(TlPartitionState_t_to_rm(rm_to_TlPartitionState_t(s)), s);
    EXPECT_EQ(rm_to_TlPartitionState_t(99), TL_PARTITION_NAV);
    EXPECT_EQ(rm_to_TlComponentState_t(kBridgeError), TL_COMPONENT_ERROR);
    EXPECT_EQ(rm_to_TlComponentState_t(-1), TL_COMPONENT_NAV);
    struct {
        int rm;
        tl_switch_dimension_t dim;
    } dims[] = {{kBridgeDimX, TL_DIM_X}, {kBridgeDimY, TL_DIM_Y}, {kBridgeDimZ, TL_DIM_Z}};
    for (auto d : dims) {
        EXPECT_EQ(rm_to_TlSwitchDimension_t(d.rm), d.dim);
        EXPECT_EQ(TlSwitchDimension_t_to_rm(d.dim), d.rm);
    }
    // For dimensions 0 is not a valid number, unlike the states above, where 0 means free or up.
    EXPECT_EQ(rm_to_TlSwitchDimension_t(0), TL_DIM_NAV);
    // Goes the other way round, from the Torusline port to the bridge's number and back.
    for (int p = TL_PORT_S0; p <= TL_PORT_S5; ++p)
        EXPECT_EQ(rm_to_TlPort_t(TlPort_t_to_rm(static_cast<tl_port_t>(p))), p);
    // One past the last port checks the upper edge of the range.
    EXPECT_EQ(rm_to_TlPort_t(kBridgePortS5 + 1), TL_PORT_NAV);
    // NAV has no counterpart in the bridge, so the way back yields -1 instead of some real port.
    EXPECT_EQ(TlPort_t_to_rm(TL_PORT_NAV), -1);
    EXPECT_EQ(rm_to_TlQuarter_t(kBridgeQ1), TL_Q1);
    EXPECT_EQ(rm_to_TlQuarter_t(kBridgeQ4), TL_Q4);
    // Having no quarter is a known answer with a value of its own, not the NAV given for unknown
    // numbers.
    EXPECT_EQ(rm_to_TlQuarter_t(kBridgeNoQuarter), TL_NO_QUARTER);
    // The preference is sent as a plain torus, so this conversion cannot be undone from the
    // bridge's number.
    EXPECT_EQ(TlConnection_t_to_rm(TL_PREFER_TORUS), kBridgeTorus);
    EXPECT_EQ(rm_to_TlConnection_t(kBridgeMesh), TL_MESH);
    // The bridge gives a code for the memory size, and the converter turns it into megabytes.
    EXPECT_EQ(rm_to_TlCnodeMemoryMB(kBridgeMemory2048), 2048);
    EXPECT_STREQ(enum_to_string(TL_PARTITION_READY), "READY");
    // A value outside the enum still yields a printable name.
    EXPECT_STREQ(enum_to_string(static_cast<tl_partition_state_t>(42)), "NAV");
}
