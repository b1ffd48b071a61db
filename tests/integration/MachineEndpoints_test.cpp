// Machines simulated on one host reach one another's daemons at the ports their stanzas give, never at the
// port keywords of their own configuration: the two central-manager candidates cm1 and cm2 (cm2 runs the
// schedd), and node, a third machine with a master and a startd whose configuration's ports are its own.
// node's startd reports the step it ran to cm2's schedd at cm2's schedd_port; once cm1 is gone and cm2 took
// over, oxq and oxstatus run with node's configuration reach cm2's central manager at its negotiator_port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/FailoverCluster.h"

namespace {

class MachineEndpointsTest : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time heartbeats under ThreadSanitizer";
#endif
        const std::string munge = munge_socket();
        if (munge.empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        cluster_.setMunge(PeerCluster::reachable(munge));
        cluster_.write();
    }
    // The ends of the logs that tell where a report or a query went.
    std::string logs() {
        auto tail = [](const std::string& text) {
            return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
        };
        auto& node = cluster_.node();
        return "\n==== node startd\n" + tail(DaemonProcess::read_file(node.file("StartdLog"))) +
               "\n==== node master\n" + tail(node.log()) + "\n==== cm2 schedd\n" +
               tail(cluster_.cm2().scheddLog()) + "\n==== cm2 master\n" + tail(cluster_.cm2().log());
    }
    // A step of class small running /bin/true where requirements allow, through the schedd on cm2; the job
    // id or "".
    std::string submitTrue(const std::string& name, const std::string& requirements) {
        return cluster_.submit(name, "#OX class = small\n#OX requirements = " + requirements +
                                         "\n#OX executable = /bin/true\n#OX initialdir = " + cluster_.work() +
                                         "\n");
    }
    // Whether a command with node's configuration answers within the bound with status 0 and output holding
    // every one of texts; *last keeps its last run.
    bool nodeCommandShows(const std::string& program, const std::vector<std::string>& texts,
                          FailoverCluster::Ran* last) {
        return DaemonProcess::wait_until(
            [&] {
                *last = cluster_.command(cluster_.node(), program);
                if (last->status != 0) return false;
                for (const std::string& t : texts)
                    if (last->out.find(t) == std::string::npos) return false;
                return true;
            },
            90000);
    }

    FailoverCluster cluster_{true};
};

TEST_F(MachineEndpointsTest, StartdReportsAndCommandsReachOtherMachinesAtTheirStanzasPorts) {
    std::string why;
    ASSERT_TRUE(cluster_.startBoth(&why)) << why;
    auto& cm1 = cluster_.cm1();
    auto& cm2 = cluster_.cm2();
    auto& node = cluster_.node();
    cluster_.start(node);
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            return DaemonProcess::count_in(cm1.cmLog(),
                                           "Marking startd available in machine object for node") >= 1;
        },
        90000))
        << cm1.cmLog() << logs();

    // A step that only node runs: its start and end reach the schedd on cm2 only through cm2's schedd_port.
    const std::string job = submitTrue("onnode", "(Machine == \"node\")");
    ASSERT_FALSE(job.empty());
    const std::string history = cm2.file("spool/history");
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] { return DaemonProcess::read_file(history).find(job) != std::string::npos; }, 90000))
        << DaemonProcess::read_file(history) << logs();

    // The primary goes; node's master hears that cm2 is the central manager.
    ASSERT_TRUE(cluster_.killPrimary()) << cm1.log();
    ASSERT_TRUE(
        cm2.waitLog("Alternate central manager cm2 will become an active central manager\n", 1, 60000))
        << cm2.log();
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] { return DaemonProcess::read_file(node.file("Oxbar_CM")) == "cm2"; }, 60000))
        << node.log();

    // The commands of node find cm2 at its negotiator_port: a queue answered, and the machines cm2 heard of.
    const std::string idle = submitTrue("idle", "(Memory > 99999999)");
    ASSERT_FALSE(idle.empty());
    FailoverCluster::Ran oxq;
    EXPECT_TRUE(nodeCommandShows("oxq", {idle + ".0 "}, &oxq)) << oxq.status << "\n"
                                                               << oxq.out << oxq.err << logs();
    FailoverCluster::Ran oxstatus;
    EXPECT_TRUE(nodeCommandShows("oxstatus", {"\ncm2 ", "\nnode "}, &oxstatus))
        << oxstatus.status << "\n"
        << oxstatus.out << oxstatus.err << logs();
}

}  // namespace
