// A machine stanza's run policy and consumable resources, as the startd reports them.
#include "config/MachineStanza.h"

#include <gtest/gtest.h>

#include "config/ConfigTestUtil.h"
#include "config/OxConfig.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"

namespace {

// Takes a machine stanza from administration text to a run policy and a resource list. A test
// calls read(), which writes both files to a private folder, reads them into an OxConfigCM and
// looks the stanza up; runpolicy_from_stanza or fill_resources_from_stanza then works on that
// stanza. The fixture holds one reference to the configuration and one to the stanza until
// TearDown, so the returned stanza stays valid for the whole test. Call read() once per test, as
// it overwrites both pointers.
class MachineStanzaTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (stanza_) stanza_->rel_ref("test");
        if (cfg_) cfg_->rel_ref("test");
    }

    // The stanza of machine name read from an administration file.
    const Stanza& read(const std::string& admin, const char* name) {
        tmp_.write("admin", admin);
        // The relative name admin is found beside the configuration file, so the working directory
        // does not matter.
        std::string config = tmp_.write("config", "ADMIN_FILE = admin\n");
        OxbarCfg oc;
        oc.path = "Oxbar.cfg";
        oc.userid = oc.groupid = "oxbar";
        oc.config = config.c_str();
        cfg_ = new OxConfigCM;
        cfg_->get_ref("test");
        string err;
        EXPECT_EQ(cfg_->read(oc, &err), 0) << err.c_str();
        stanza_ = cfg_->get_stanza(name, kStanzaMachine, "test");
        EXPECT_NE(stanza_, nullptr);
        return *stanza_;
    }

    TempDir tmp_;
    OxConfig* cfg_ = nullptr;
    Stanza* stanza_ = nullptr;
};

TEST_F(MachineStanzaTest, RunPolicyFromTheStanzaAndItsDefault) {
    const Stanza& st = read(
        "default: type = machine\n  max_starters = 2\n  start = (LoadAvg < 4.0)\n"
        "node1: type = machine\n  class = small(2) large data_stage(0)\n  machine_mode = exclusive\n"
        "  dstg_max_starters = 1\n  kill = (KeyboardIdle < 60)\n",
        "node1");
    ContextRef<OxRunpolicy> policy(runpolicy_from_stanza(st));
    EXPECT_EQ(policy->machineMode(), "exclusive");
    EXPECT_TRUE(policy->isExclusive());
    // node1 sets no start of its own, so this comes from the default stanza. The accessor returns
    // a whole statement with its keyword in front.
    EXPECT_EQ(policy->startExpr(), "START = (LoadAvg < 4.0)");
    EXPECT_EQ(policy->killExpr(), "KILL = (KeyboardIdle < 60)");
    // An unset expression gives an empty string, not a bare "SUSPEND = ".
    EXPECT_EQ(policy->suspendExpr(), "");
    EXPECT_EQ(policy->maxStarters(), 2);
    EXPECT_EQ(policy->dstgMaxStarters(), 1);
    ASSERT_EQ(policy->runclasses().count(), 3);
    const char* names[] = {"small", "large", "data_stage"};
    // A class without a number counts as one starter, and an explicit 0 is kept.
    const int counts[] = {2, 1, 0};
    // A null link starts the walk, and next() moves it on with each call.
    UiLink<OxRunclass>* cur = nullptr;
    for (int i = 0; i < 3; ++i) {
        OxRunclass* rc = policy->runclasses().list().next(cur);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->name(), names[i]);
        EXPECT_EQ(rc->maxStarters(), counts[i]);
        EXPECT_EQ(rc->startersInUse(), 0);
        EXPECT_EQ(rc->flags(), 0);
    }
}

TEST_F(MachineStanzaTest, UnsetValuesMeanNoLimitsAndNoClasses) {
    ContextRef<OxRunpolicy> policy(runpolicy_from_stanza(read("node1: type = machine\n", "node1")));
    EXPECT_EQ(policy->machineMode(), "general");
    EXPECT_EQ(policy->startExpr(), "");
    // -1 means no limit.
    EXPECT_EQ(policy->maxStarters(), -1);
    EXPECT_EQ(policy->dstgMaxStarters(), -1);
    EXPECT_EQ(policy->runclasses().count(), 0);
}

TEST_F(MachineStanzaTest, ResourcesTakeTheirConfiguredAmounts) {
    const Stanza& st = read(
        "node1: type = machine\n"
        "  resources = ConsumableCpus(ALL) ConsumableMemory(16 gb) ConsumableVirtualMemory(512) licences(3)\n",
        "node1");
    OxResourceList list;
    OxResource* old = list.addResource("ConsumableCpus", 4);
    // Two units are in use before the stanza is applied, to show that filling keeps the existing
    // object and its usage.
    old->consume(2, "s.1.0");
    list.addResource("scratch", 9);
    fill_resources_from_stanza(st, list);

    OxResource* cpus = list.getResource("consumablecpus");
    EXPECT_EQ(cpus, old);
    // ALL is expressed by the flag, not by an amount: the earlier 4 gives way to 0.
    EXPECT_EQ(cpus->initial(), 0);
    EXPECT_EQ(cpus->total(), 0);
    EXPECT_NE(cpus->flags() & OxResource::kAll, 0);
    EXPECT_EQ(cpus->used(), 2);  // what steps use stays
    OxResource* mem = list.getResource("ConsumableMemory");
    ASSERT_NE(mem, nullptr);
    // 16 gb is 16 * 1024 = 16384 megabytes.
    EXPECT_EQ(mem->initial(), 16384);  // megabytes, as the machine's memories
    EXPECT_EQ(mem->total(), 16384);
    EXPECT_EQ(mem->flags() & OxResource::kAll, 0);
    // A bare number of a memory resource counts megabytes, of any other resource units.
    EXPECT_EQ(list.getResource("ConsumableVirtualMemory")->initial(), 512);
    EXPECT_EQ(list.getResource("licences")->initial(), 3);
    EXPECT_EQ(list.getResource("scratch")->initial(), 9);  // not in the stanza: left alone
    // The two resources added by hand plus the three that only the stanza names.
    EXPECT_EQ(list.count(), 5);
}

}  // namespace
