// The startd's policy from its stanza and the record of its report.
#include "peers/StartdReport.h"

#include <gtest/gtest.h>

#include "cm/CmTestConfig.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroup.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"
#include "machine/PCoreManager.h"
#include "peers/Startd.h"

namespace {

// Hands an element to Element::discard instead of deleting it, so that Owned can hold what a
// stream's route() creates and give it back on every way out of a test.
struct Discard {
    void operator()(Element* e) const { Element::discard(e); }
};
using Owned = std::unique_ptr<Element, Discard>;

// Keeps a configuration and the stanzas found in it alive for one test. Both are reference
// counted: a stanza found under the label "test" has to go through hold(), or be released by the
// test itself.
class StartdPolicyTest : public ::testing::Test {
protected:
    // Takes the reference that the deleter of config_ gives back with rel_ref().
    StartdPolicyTest() { config_->get_ref(); }
    // Reads an administration file holding text; answers the stanza of name and type.
    Stanza* stanza(const std::string& admin, const char* name, int type) {
        CmTestConfig cfg(dir_);
        cfg.admin(admin);
        cfg.write();
        string err;
        // A failed read is only recorded here and the lookup still follows, so callers check the
        // stanza for null before using it.
        EXPECT_EQ(config_->read(dir_.path().c_str(), &err), 0) << err.c_str();
        return config_->find_stanza(name, type, "test");
    }
    // Runs before the members are destroyed, so the stanzas are released while config_ still holds
    // its reference.
    void TearDown() override {
        for (Stanza* s : held_) s->rel_ref("test");
    }
    Stanza* hold(Stanza* s) {
        // Null passes through without being kept: the test's own ASSERT_NE reports it, and
        // TearDown never calls rel_ref on it.
        if (s) held_.push_back(s);
        return s;
    }

    CmTestDir dir_;
    // The deleter drops a reference rather than deleting, since the object counts its own
    // references.
    std::unique_ptr<OxConfig, void (*)(OxConfig*)> config_{new OxConfig, [](OxConfig* c) { c->rel_ref(); }};
    std::vector<Stanza*> held_;
};

TEST_F(StartdPolicyTest, ClassesResourcesAndTheAdapterOfTheStanza) {
    const std::string admin =
        "m1: type = machine\n"
        "    class = small(2) large(1) small(5)\n"
        "    resources = ConsumableCpus(ALL) ConsumableMemory(2 gb) Licenses(3)\n"
        "    start = (LoadAvg < 4.0)\n"
        "    speed = 1.5\n"
        "    machine_mode = batch\n"
        "    adapter_stanzas = m1-eth\n"
        "m1-eth: type = adapter\n"
        "    network_type = ethernet\n"
        "    interface_name = eth7\n";
    Stanza* m = hold(stanza(admin, "m1", kStanzaMachine));
    // Looks in the configuration the line above has just read; calling stanza() again would
    // rewrite and reread the file.
    Stanza* a = hold(config_->find_stanza("m1-eth", kStanzaAdapter, "test"));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(a, nullptr);
    StartdPolicy p = startd_policy_from_stanza(m, a);
    EXPECT_EQ(p.maxStarters, -1);  // not given: no limit
    // The stanza names small twice, as small(2) and small(5). It yields one entry, in first place,
    // and the first count of 2 stays.
    ASSERT_EQ(p.classes.size(), 2u);
    EXPECT_EQ(p.classes[0].name, string("small"));
    EXPECT_EQ(p.classes[0].starters, 2);
    EXPECT_EQ(p.machineMode, string("batch"));
    EXPECT_DOUBLE_EQ(p.speed, 1.5);
    EXPECT_EQ(p.startExpr, string("START = (LoadAvg < 4.0)"));
    ASSERT_EQ(p.resources.size(), 3u);
    EXPECT_TRUE(p.resources[0].all);
    // 2 gb is 2 * 1024 = 2048.
    EXPECT_EQ(p.resources[1].amount, 2048);  // megabytes
    EXPECT_EQ(p.resources[2].amount, 3);
    EXPECT_EQ(p.adapterName, string("m1-eth"));
    EXPECT_EQ(p.interfaceName, string("eth7"));
}

TEST_F(StartdPolicyTest, MaxStartersOfTheStanzaWinsAndNoStanzaMeansDefaults) {
    Stanza* m = hold(stanza("m1: type = machine\n    class = small(4)\n    max_starters = 1\n", "m1", kStanzaMachine));
    ASSERT_NE(m, nullptr);
    // The class alone would allow 4 starters; the stanza's max_starters of 1 is what the policy
    // carries.
    EXPECT_EQ(startd_policy_from_stanza(m, nullptr).maxStarters, 1);
    StartdPolicy none = startd_policy_from_stanza(nullptr, nullptr);
    EXPECT_EQ(none.maxStarters, -1);
    EXPECT_TRUE(none.classes.empty());
    EXPECT_EQ(none.networkType, string("ethernet"));
}

TEST(StartdReportTest, GroupInstanceThenMachineInOneRecord) {
    HostFacts f;
    f.arch = "x86_64";
    f.opsys = "Linux";
    f.cpus = 4;
    f.memoryMb = 8192;
    f.swapKb = 777;
    f.load = 0.25;
    f.smt = 1;
    // Core 0 has cpus 0 and 2, core 1 has cpus 1 and 3: the two parts, with two cpus in part 0,
    // that are expected after decoding.
    f.cores = {{0, {0, 2}}, {1, {1, 3}}};
    f.modules = {{0, {0, 1, 2, 3}}};
    f.interfaceName = "eth0";
    f.interfaceAddress = "10.1.2.3";
    StartdPolicy p;
    p.classes = {{"small", 2}};
    p.maxStarters = 2;
    // The amount is 0 and the flag says all, so the initial 4 expected below can only come from
    // the facts' cpu count.
    p.resources = {{kConsumableCpus, 0, true}};
    OxMachine m("node9");
    fill_startd_machine(m, f, p, "Idle", 1700000000, 12);
    datum record;
    ASSERT_EQ(encode_startd_report(m, &record), 1);

    OxMemoryStream r(record.dptr, record.dsize);
    // The elements come out in the order they were encoded, so the group instance has to be read
    // before the machine.
    Element* first = nullptr;
    ASSERT_TRUE(r.route(first));
    // Owned before the cast is checked, so a failed assertion still discards the element.
    Owned instance(first);
    auto* mgi = dynamic_cast<OxMachineGroupInstance*>(first);
    ASSERT_NE(mgi, nullptr);
    EXPECT_EQ(mgi->swapSpace(), 777);
    EXPECT_EQ(mgi->arch(), string("x86_64"));
    EXPECT_EQ(mgi->cpus(), 4);
    EXPECT_EQ(mgi->realMemory(), 8192);
    Element* second = nullptr;
    ASSERT_TRUE(r.route(second));
    Owned machine(second);
    auto* got = dynamic_cast<OxMachine*>(second);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name(), string("node9"));
    EXPECT_EQ(got->get_cpus(), 4);
    EXPECT_EQ(got->get_startd_configtime(), 1700000000);
    EXPECT_EQ(got->get_startd_microsec_time(), 12);
    EXPECT_EQ(got->get_smt_state(), 1);
    EXPECT_EQ(got->machineHeartbeatStatusValue(), HB_UNKNOWN);  // a regional manager's word, not the startd's
    ASSERT_NE(got->runpolicy(), nullptr);
    EXPECT_EQ(got->runpolicy()->get_runclass("small")->maxStarters(), 2);
    EXPECT_EQ(got->getResource(kConsumableCpus)->initial(), 4);  // ALL: the cpus
    EXPECT_EQ(got->pcoreManager()->parts().count(), 2);
    EXPECT_EQ(got->pcoreManager()->findPart(0)->cpus().ones(), 2);
    // The policy sets no adapter here; the interface is named in the host facts.
    ASSERT_EQ(got->adapterCount(), 1);
    Element* rest = nullptr;
    EXPECT_FALSE(r.route(rest));  // nothing else in the record
}

}  // namespace

namespace {

// The shipped folder of a machine simulated on another host reads, names its machine and finds its stanza.
TEST(StartdSampleTest, SecondMachineFolderReads) {
    OxConfig* cfg = new OxConfig;
    cfg->get_ref();
    string err;
    // Reads the folder in the source tree itself, so a change to the shipped files can fail this
    // test.
    ASSERT_EQ(cfg->read((std::string(OX_SOURCE_DIR) + "/etc/node2").c_str(), &err), 0) << err.c_str();
    EXPECT_EQ(cfg->oxbar_cfg().hostname, string("node2"));
    Stanza* st = cfg->find_stanza("node2", kStanzaMachine, "test");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(startd_policy_from_stanza(st, nullptr).maxStarters, 4);
    // The stanza's reference goes back before the configuration's own is dropped.
    st->rel_ref("test");
    EXPECT_NE(cfg->get_int(Kw::STARTD_STREAM_PORT), 9611);
    cfg->rel_ref();
}

}  // namespace
