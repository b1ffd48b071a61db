// Machine parts: consumables, run policy, adapter type codes, processor books and allocators, clusters.
#include <gtest/gtest.h>

#include <memory>

#include "fakes/RecordBytes.h"
#include "machine/OxMCluster.h"
#include "machine/OxMachine.h"

namespace {

// Use is booked per step and summed: 300 + 200 for s1 and 600 for s2 make 1100 of 1000. Dropping
// the 500 of s1 leaves 600 in use, hence 400 available.
TEST(OxResourceTest, ConsumptionByStepAndWhatIsLeft) {
    OxResourceList list;
    OxResource* mem = list.addResource(kConsumableMemory, 1000);
    // The second add finds the existing entry despite the other letter case, and its amount of 5
    // is ignored.
    EXPECT_EQ(mem, list.addResource("consumablememory", 5));  // one resource per name
    EXPECT_EQ(1000, mem->initial());
    EXPECT_EQ(1, mem->consume(300, "s1"));
    EXPECT_EQ(1, mem->consume(200, "s1"));
    EXPECT_EQ(1, mem->consume(600, "s2"));
    // A negative amount is refused with 0 and books nothing, so the sum below stays at 1100.
    EXPECT_EQ(0, mem->consume(-5, "s3"));
    EXPECT_EQ(1100, mem->used());
    EXPECT_EQ(0, mem->available());  // more in use than there is: nothing left, never negative
    EXPECT_EQ(500, mem->amountUsedByStep("s1"));
    // The return value is the amount given back, so repeating the call for the same step gives 0.
    EXPECT_EQ(500, mem->deleteUsage("s1"));
    EXPECT_EQ(0, mem->deleteUsage("s1"));
    EXPECT_EQ(0, mem->amountUsedByStep("s1"));
    EXPECT_EQ(400, mem->available());
    // Setting the initial amount leaves the total where addResource put it.
    mem->initial(800);
    EXPECT_EQ(800, mem->initial());
    EXPECT_EQ(1000, mem->total());
}

TEST(OxResourceTest, LookupIgnoresLetterCaseAndSelectsTheLevel) {
    OxResourceList list;
    list.addResource(kConsumableCpus, 8);
    list.addResource("Licenses", 2);
    // The level passed here is kept on the resource itself: mpl_id answers 3 afterwards, and the
    // walk below reaches this same object.
    OxResource* r = list.getResource("LICENSES", 3);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(string("Licenses"), r->name());
    EXPECT_EQ(3, r->mpl_id());
    EXPECT_EQ(nullptr, list.getResource("ConsumableVirtualMemory"));
    // A null cursor starts the walk, which follows the order of insertion and ends with null.
    UiLink<OxResource>* cur = nullptr;
    EXPECT_EQ(string(kConsumableCpus), list.getFirstResource(cur)->name());
    EXPECT_EQ(r, list.getNextResource(cur));
    EXPECT_EQ(nullptr, list.getNextResource(cur));
}

TEST(OxResourceTest, ReceivedNegativeUseCountsAsNothing) {
    RecordBuilder b;
    // The record is written by hand so that it can carry a negative use: the type and sub type
    // come first, then a code before each value, then the end code. Were -9 kept, the available
    // amount would come out as 4 + 9 = 13 instead of 4.
    b.i(OX_CONTEXT).i(kTypeResource);
    b.i(kSpecResourceName).str_elem("Licenses");
    b.i(kSpecResourceTotal).i(OX_INT64).hyper(4);
    b.i(kSpecResourceUsed).i(OX_INT64).hyper(-9);
    b.i(kSpecEndOfContext);
    Element* e = decode_element(b.bytes());
    Owned<OxResource> r(dynamic_cast<OxResource*>(e));
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->used());
    EXPECT_EQ(4, r->available());
}

TEST(OxRunpolicyTest, RunClassesAndMachineMode) {
    OxRunpolicy p;
    EXPECT_FALSE(p.isExclusive());
    EXPECT_EQ(-1, p.maxStarters());
    p.setMachineMode("EXCLUSIVE");
    EXPECT_TRUE(p.isExclusive());
    OxRunclass* small = p.add_runclass("small", 3);
    EXPECT_EQ(small, p.get_runclass("small"));
    // Run class names are matched with letter case, unlike resource names.
    EXPECT_EQ(nullptr, p.get_runclass("Small"));
    // Either of the bits 0x2 and 0x4 is enough to drain a class; 0x8 alone is not.
    for (int flags : {0x2, 0x4, 0x6}) {
        small->setFlags(flags);
        EXPECT_TRUE(small->drained()) << flags;
    }
    small->setFlags(0x8);
    EXPECT_FALSE(small->drained());
}

// An adapter answers isType for several codes but has one sub_type. The InfiniBand network type
// adds a further code, 144 for a switch adapter and 145 for a manager, and the manager gets its
// code with a different spelling of the name.
TEST(OxAdapterTest, ObjectTypeCodes) {
    OxAdapter eth("eth0");
    OxSwitchAdapter sw("sn0");
    OxSwitchAdapter ib("ib0");
    ib.setNetworkType("infiniband");
    OxAdapterManager mgr("agg0");
    OxAdapterManager ibmgr("agg1");
    ibmgr.setNetworkType("InfiniBand");
    struct Case {
        const OxAdapter* a;
        std::vector<int> yes;
    };
    const Case cases[] = {
        {&eth, {70}},
        {&sw, {67, 95}},
        {&ib, {67, 95, 144}},
        {&mgr, {67, 93, 95}},
        {&ibmgr, {67, 93, 95, 145}},
    };
    for (const Case& c : cases)
        for (int code : {67, 70, 93, 95, 144, 145}) {
            // All six codes are tried on each adapter, so a code answered by mistake fails just as
            // a missing one does.
            bool expect = std::find(c.yes.begin(), c.yes.end(), code) != c.yes.end();
            EXPECT_EQ(expect, c.a->isType(code)) << c.a->adapterName() << " " << code;
        }
    EXPECT_EQ(70, eth.sub_type());
    EXPECT_EQ(67, sw.sub_type());
    EXPECT_EQ(93, mgr.sub_type());
}

TEST(OxAdapterTest, ManagerWalksItsMembersUntilTold) {
    OxAdapterManager mgr("agg0");
    for (const char* n : {"a", "b", "c"}) mgr.members().insert_last(new OxSwitchAdapter(n));
    std::vector<string> seen;
    // The callback records "b" before it returns false, so "b" is seen and "c" is not. traverse
    // passes the early stop on as false and returns true after a full walk.
    EXPECT_FALSE(mgr.traverse([&](OxAdapter& a) {
        seen.push_back(a.adapterName());
        return a.adapterName() != "b";
    }));
    EXPECT_EQ((std::vector<string>{"a", "b"}), seen);
    EXPECT_TRUE(mgr.traverse([](OxAdapter&) { return true; }));
}

// ---- processor books ----

class DaemonCpuManager : public CpuManager {};
// These classes add nothing; their dynamic type alone tells which allocator built an object.
class DaemonPCore : public OxPCore {};
class DaemonMcm : public OxMcm {};

TEST(ProcessorBookTest, RegisteredAllocatorsBuildEveryBookAndDecodedPart) {
    // registerAlloc returns the allocator it replaces. The hooks are shared by the whole process,
    // so the previous ones are kept and put back at the end; otherwise later tests would also get
    // the Daemon classes.
    auto cpu = CpuManager::registerAlloc([]() -> CpuManager* { return new DaemonCpuManager(); });
    auto core = OxPCore::registerAlloc([]() -> OxPCore* { return new DaemonPCore(); });
    auto mcm = OxMcm::registerAlloc([]() -> OxMcm* { return new DaemonMcm(); });
    {
        OxMachine m("books.test");
        EXPECT_NE(nullptr, dynamic_cast<DaemonCpuManager*>(m.cpuManager()));
        m.cpuManager()->setCpuCount(4);
        m.pcoreManager()->addCore(0, 0, 4);
        m.mcmManager()->addMcm(0, 0, 4);
        // The round trip makes the decoder build its own parts, which must come from the hooks
        // just as those of a constructed machine do.
        auto back = Owned<Element>(decode_element(encode_element(&m)));
        auto* copy = dynamic_cast<OxMachine*>(back.get());
        ASSERT_NE(nullptr, copy);
        EXPECT_NE(nullptr, dynamic_cast<DaemonCpuManager*>(copy->cpuManager()));
        UiLink<OxPCore>* c = nullptr;
        EXPECT_NE(nullptr, dynamic_cast<DaemonPCore*>(copy->pcoreManager()->cores().list().next(c)));
        EXPECT_NE(nullptr, dynamic_cast<DaemonMcm*>(copy->mcmManager()->getMCM(0)));
        EXPECT_EQ(4, copy->pcoreManager()->getSiblingCnt());
    }
    EXPECT_NE(nullptr, CpuManager::registerAlloc(cpu));
    OxPCore::registerAlloc(core);
    OxMcm::registerAlloc(mcm);
    // With the previous allocator back in place, a new book is no longer of the Daemon class.
    Owned<CpuManager> plain(CpuManager::allocate());
    EXPECT_EQ(nullptr, dynamic_cast<DaemonCpuManager*>(plain.get()));
}

TEST(ProcessorBookTest, CpuNumbersOutsideTheBoundAreDropped) {
    RecordBuilder b;
    b.i(OX_CONTEXT).i(kTypeCpuManager);
    // The array announces four numbers, with one on each side of the allowed range: -1 and
    // kMaxCpus, the first value past the end. Only 0 and 3 survive, and the bit array is sized to
    // the highest one kept, 3 + 1 = 4.
    b.i(kSpecCpuManagerCpus).i(OX_ARRAY).i(OX_INTEGER).i(4).i(0).i(3).i(-1).i(CpuSetField::kMaxCpus);
    b.i(kSpecEndOfContext);
    testing::internal::CaptureStderr();
    Element* e = decode_element(b.bytes());
    std::string log = testing::internal::GetCapturedStderr();
    Owned<CpuManager> mgr(dynamic_cast<CpuManager*>(e));
    ASSERT_TRUE(mgr);
    string text;
    EXPECT_EQ(string("0,3"), mgr->to_string(text));
    EXPECT_EQ(4, mgr->availCpusBArray().size());
    EXPECT_NE(std::string::npos, log.find("2 cpu numbers outside 0 to 65535 were dropped"));
}

TEST(ProcessorBookTest, McmManagerAnswersTheCpuManagerSubTypeButTravelsInsideItsMachine) {
    McmManager mm;
    EXPECT_EQ(123, mm.sub_type());
    // Allocating by code 123 yields a CpuManager, so the code an McmManager reports does not lead
    // back to its own class.
    Owned<Element> e(Element::allocateContext(123));
    EXPECT_NE(nullptr, dynamic_cast<CpuManager*>(e.get()));
    PCoreManager pm;
    EXPECT_EQ(0, pm.getSiblingCnt());
    EXPECT_EQ(153, pm.sub_type());
    EXPECT_EQ(154, OxPCore().sub_type());
    EXPECT_EQ(125, OxMcm().sub_type());
}

// ---- multicluster member ----

TEST(OxMClusterTest, UpBitChangesOnlyWhenItDiffersAndAlwaysMarksTheFlags) {
    OxMCluster c("east");
    c.setFlags(OxMCluster::kLocal | OxMCluster::kContact);
    EXPECT_TRUE(c.flagIsSet(OxMCluster::kLocal));
    // Neither of the two bits asked for is set at this point.
    EXPECT_FALSE(c.flagIsSet(OxMCluster::kMain | OxMCluster::kUp));
    EXPECT_FALSE(c.changes().isChanged(kSpecMClusterFlags));
    // The result tells whether the bit changed. The cluster is already down, so the answer is 0,
    // yet the flags are marked as changed, which setFlags above did not do.
    EXPECT_EQ(0, c.set_cluster_up(false));
    EXPECT_TRUE(c.changes().isChanged(kSpecMClusterFlags));
    EXPECT_EQ(1, c.set_cluster_up(true));
    EXPECT_EQ(0, c.set_cluster_up(true));
    EXPECT_TRUE(c.flagIsSet(OxMCluster::kUp));
    EXPECT_EQ(1, c.set_cluster_up(false));
    EXPECT_FALSE(c.flagIsSet(OxMCluster::kUp));
    EXPECT_EQ(0, c.queueCM(nullptr));
}

TEST(OxMClusterTest, RoundTripsNameAndFlags) {
    OxMCluster c("west");
    c.setFlags(OxMCluster::kMain | OxMCluster::kUp);
    Owned<Element> back(decode_element(encode_element(&c)));
    auto* copy = dynamic_cast<OxMCluster*>(back.get());
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(string("west"), copy->name());
    EXPECT_EQ(OxMCluster::kMain | OxMCluster::kUp, copy->flags());
    StringElement key("west");
    // Decoding a cluster does not enter it among those that locate finds by name.
    EXPECT_EQ(nullptr, OxMCluster::locate(key));
}

}  // namespace
