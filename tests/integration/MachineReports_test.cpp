// Machine reports sent to a running Oxbar_negotiator's collector port over TCP with MUNGE credentials.
#include <gtest/gtest.h>

#include <iostream>

#include "integration/NegotiatorProcess.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroup.h"

namespace {

// A startd report of name: its group instance, then its machine.
datum startd_report(const std::string& name, int cpus) {
    OxMachine m(name.c_str());
    m.set_architecture("x86_64");
    m.set_cpus(cpus);
    m.set_real_memory(65536);
    m.set_startd_state("Idle");
    m.set_startd_configtime(1700000000);
    OxMachineGroupInstance inst;
    inst.setArch("x86_64");
    inst.setCpus(cpus);
    inst.setRealMemory(65536);
    OxMemoryStream w;
    Element* e = &inst;
    w.route(e);
    e = &m;
    w.route(e);
    w.endofrecord(TRUE);
    datum d;
    w.takeBytes(d);
    return d;
}

class MachineReportsTest : public ::testing::Test {
protected:
    MachineReportsTest() : config_(dir_), daemon_(dir_) {
        config_.set("CM_LOG", dir_.file("NegotiatorLog"))
            .set("CM_DEBUG", "0x100000 0x20000 handlers")
            .set("MUNGE_SOCKET", munge_socket())
            .set("NEGOTIATOR_MIN_CYCLE_DELAY", "1")
            .set("NEGOTIATOR_MAX_CYCLE_DELAY", "2");
    }
    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        config_.write();
        daemon_.start();
        ASSERT_TRUE(daemon_.waitFor("Listening on unix socket")) << "the listeners did not open";
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- daemon log ----\n" << daemon_.log() << "--------------------\n";
    }
    void report(int code, const datum& buffer) {
        int fd = connect_tcp(daemon_.collectorPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_report(fd, code, buffer));
        EXPECT_TRUE(closed_by_peer(fd, 20000));
        ::close(fd);
    }

    CmTestDir dir_;
    CmTestConfig config_;
    NegotiatorProcess daemon_;
};

// The startd's report of its own machine makes the machine available; one about another machine is refused
// with one line, and the daemon goes on taking reports.
TEST_F(MachineReportsTest, StartdInfoAboutItsOwnMachineOnly) {
    const std::string host = host_name();
    report(20, startd_report("elsewhere.test", 8));
    EXPECT_TRUE(daemon_.waitFor("a report naming machine elsewhere.test is refused for machine " + host));
    EXPECT_EQ(daemon_.count("Marking startd available"), 0);
    report(20, startd_report(host, 16));
    EXPECT_TRUE(daemon_.waitFor("Marking startd available in machine object for " + host));
    EXPECT_EQ(daemon_.count("is refused"), 1);
}

}  // namespace
