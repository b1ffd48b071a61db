// A real master that runs the central manager, the schedd, the startd, the region manager and the resource
// manager of this host: the region manager's heartbeats reach the central manager, a startd that goes silent
// is taken down by them, the master's schedd list is the resource manager's, and the master's orders reach
// both managers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/ControlCommand.h"
#include "integration/PeerCluster.h"
#include "job/Element.h"
#include "master/MasterProcess.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

std::string munge_socket() {
    const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
    if (!s || !*s) return std::string();
    char real[PATH_MAX];
    return ::realpath(s, real) ? std::string(real) : std::string(s);
}

int count_lines(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

// A connection to the master as a daemon of this host: the header of command, with a credential.
struct MasterRequest {
    std::unique_ptr<Socket> socket;
    std::unique_ptr<OxStream> stream;
    bool sent = false;
    MasterRequest(int port, const std::string& munge, int command) {
        ConnectionHeader h;
        h.command = command;
        h.host = MasterTestConfig::host().c_str();
        string cred, err;
        if (munge_encode_credential(munge.c_str(), credential_payload(h.command, h.host), &cred, &err) != 0)
            return;
        h.credential.assign(cred.data(), cred.length());
        socket.reset(Socket::connectTcp(MasterTestConfig::host().c_str(), port, 20000, &err));
        if (!socket) return;
        socket->setTimeouts(20000, 20000);
        stream = std::make_unique<OxStream>(std::make_unique<FdDescriptor>(socket->fd(), false), XDR_ENCODE);
        // The header is a record of its own; the request's record follows.
        sent = h.encode(*stream);
    }
};

class RegionResourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        munge_ = munge_socket();
        ASSERT_FALSE(munge_.empty()) << "no test munged (OX_TEST_MUNGE_SOCKET)";
        const std::string bin = std::string(OX_BINARY_DIR);
        const std::string host = MasterTestConfig::host();
        cfg_.set("MUNGE_SOCKET", munge_);
        cfg_.set("MASTER_DEBUG", "0x20000");
        cfg_.set("CENTRAL_MANAGER_LIST", host);
        cfg_.set("RESOURCE_MANAGER_LIST", host);
        cfg_.set("NEGOTIATOR", bin + "/cm/Oxbar_negotiator");
        cfg_.set("CM_LOG", dir_.file("NegotiatorLog"));
        cfg_.set("NEGOTIATOR_STREAM_PORT", std::to_string(negotiator_.port()));
        cfg_.set("NEGOTIATOR_COLLECTOR_PORT", std::to_string(collector_.port()));
        cfg_.set("SCHEDD", bin + "/peers/Oxbar_schedd");
        cfg_.set("STARTD", bin + "/peers/Oxbar_startd");
        cfg_.set("STARTER", bin + "/peers/Oxbar_startd");
        cfg_.set("SCHEDD_LOG", dir_.file("ScheddLog"));
        cfg_.set("STARTD_LOG", dir_.file("StartdLog"));
        cfg_.set("REGION_MGR", bin + "/peers/Oxbar_region_mgr");
        cfg_.set("REGION_MGR_LOG", dir_.file("RegionLog"));
        cfg_.set("RESOURCE_MGR", bin + "/peers/Oxbar_resd");
        cfg_.set("RESOURCE_MGR_LOG", dir_.file("ResdLog"));
        cfg_.set("SPOOL", dir_.file("spool"));
        cfg_.set("EXECUTE", dir_.path());
        cfg_.set("MACHINE_UPDATE_INTERVAL", "2");
        cfg_.admin(
            "            schedd_host = true\n            startd = true\n            region = r1\n"
            "r1: type = region\n            region_mgr_list = " +
            host + "\n");
        cfg_.write();
        master_.start({"-f"});
        port_ = master_.streamPort();
        ASSERT_GT(port_, 0) << master_.err() << master_.log();
    }
    void TearDown() override {
        if (stopped_ > 0) ::kill(stopped_, SIGCONT);
        if (master_.pid() > 0) {
            master_.signal(SIGTERM);
            master_.waitExit();
        }
    }
    std::string log(const char* name) const { return MasterProcess::read_file(dir_.file(name)); }
    bool waitFor(const char* name, const std::string& text, int timeoutMs = 60000) const {
        return MasterProcess::waitFor([this, name] { return log(name); }, text, timeoutMs);
    }
    // The pid the master logged for a daemon ("<name> started, pid = <n>"), 0 when none.
    pid_t daemonPid(const std::string& daemon) const {
        const std::string all = master_.log();
        const std::string head = daemon + " started, pid = ";
        const size_t at = all.rfind(head);
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(all.substr(at + head.size())));
    }
    int control(int command) {
        CtlParms p;
        p.command = command;
        string why;
        ControlCommand c(MasterTestConfig::host().c_str(), port_, munge_.c_str());
        const int rc = c.send(p, &why);
        if (rc == ControlCommand::kNoAnswer) ADD_FAILURE() << why.c_str();
        return rc;
    }
    // GetScheddListTx 15: the names the master answers.
    std::vector<std::string> scheddList() {
        MasterRequest r(port_, munge_, GET_SCHEDD_LIST);
        std::vector<std::string> out;
        if (!r.sent || !r.stream->endofrecord(TRUE)) {
            ADD_FAILURE() << "the request could not be sent";
            return out;
        }
        r.stream->decode();
        Element* e = nullptr;
        if (!Element::route_decode(*r.stream, e) || !e) {
            ADD_FAILURE() << "no answer to GetScheddListTx";
            return out;
        }
        if (auto* a = dynamic_cast<ArrayElement*>(e))
            for (const string& n : a->texts()) out.push_back(n.c_str());
        Element::discard(e);
        return out;
    }

    CmTestDir dir_;
    MasterTestConfig cfg_{dir_};
    MasterProcess master_{dir_};
    HeldPort negotiator_, collector_;
    std::string munge_;
    int port_ = -1;
    pid_t stopped_ = 0;
};

TEST_F(RegionResourceTest, HeartbeatsReachTheCentralManagerAndASilentStartdGoesDown) {
    const std::string host = MasterTestConfig::host();
    ASSERT_TRUE(waitFor("RegionLog", "Region r1: 1 machines.")) << log("RegionLog") << master_.log();
    // The region manager announced itself to its master, which made it the region's manager.
    EXPECT_TRUE(master_.waitLog("REGMGR_NOTIFY: Notification received from local RegMgr")) << master_.log();
    ASSERT_TRUE(waitFor("NegotiatorLog", "Marking startd available in machine object for " + host))
        << log("NegotiatorLog");
    ASSERT_TRUE(
        waitFor("NegotiatorLog", "HeartbeatStatusLocalTransaction: Routed machine context for " + host + "."))
        << log("NegotiatorLog");
    EXPECT_TRUE(waitFor("RegionLog", "The startd of " + host + " is up.")) << log("RegionLog");

    // A startd that stops answering is down at the next heartbeat: the central manager takes it down.
    const pid_t startd = daemonPid("Oxbar_startd");
    ASSERT_GT(startd, 0) << master_.log();
    ASSERT_EQ(0, ::kill(startd, SIGSTOP));
    stopped_ = startd;
    const std::string down = "The startd of " + host + " is down.";
    ASSERT_TRUE(waitFor("RegionLog", down, 120000)) << log("RegionLog");
    EXPECT_TRUE(waitFor("NegotiatorLog", "Startd machine " + host + " is down now.", 120000))
        << log("NegotiatorLog");
    ::kill(startd, SIGCONT);
    stopped_ = 0;
    // Answering again, it is up again: a line after the one that took it down.
    const auto sinceDown = [&] {
        const std::string all = log("RegionLog");
        const size_t at = all.rfind(down);
        return at == std::string::npos ? std::string() : all.substr(at);
    };
    EXPECT_TRUE(MasterProcess::waitFor(sinceDown, "The startd of " + host + " is up.", 120000))
        << log("RegionLog");
}

TEST_F(RegionResourceTest, TheMastersScheddListIsTheResourceManagersAndItsOrdersReachBothManagers) {
    const std::string host = MasterTestConfig::host();
    EXPECT_TRUE(master_.waitLog("RESDnotifyCommandIn::do_command: Notification received from local RESD"))
        << master_.log();
    // The resource manager learns the schedd from the central manager; the master asks it in turn.
    ASSERT_TRUE(waitFor("ResdLog", "Oxbar_resd: 1 schedds are active."))
        << log("ResdLog") << log("NegotiatorLog");
    ASSERT_TRUE(master_.waitLog("Received 1 active schedds from central manager.", 100000)) << master_.log();
    EXPECT_EQ(std::vector<std::string>{host}, scheddList());

    // DUMPLOGS reaches both managers (with the central manager, the schedd and the startd).
    EXPECT_EQ(0, control(CtlParms::DUMPLOGS));
    EXPECT_TRUE(waitFor("ResdLog", "Got Dumplogs order from the master")) << log("ResdLog");
    EXPECT_TRUE(waitFor("RegionLog", "Got Dumplogs order from the master")) << log("RegionLog");

    // A protocol reset from a daemon of this machine is passed on to both.
    {
        MasterRequest r(port_, munge_, PROTOCOL_RESET);
        ASSERT_TRUE(r.sent);
        int value = 150;
        string name = "elsewhere.test";
        ASSERT_TRUE(r.stream->route(value) && r.stream->route(name) && r.stream->endofrecord(TRUE));
    }
    EXPECT_TRUE(
        waitFor("ResdLog", "Got ProtocolReset order from the master: elsewhere.test speaks version 150."))
        << log("ResdLog") << master_.log();
    EXPECT_TRUE(
        waitFor("RegionLog", "Got ProtocolReset order from the master: elsewhere.test speaks version 150."))
        << log("RegionLog");
    // The log-saving switch, as the master's queue sends it over each manager's local socket: one int,
    // answered with 0.
    for (const char* socketName : {"Oxbar_resd_stream", "Oxbar_regmgr_stream"}) {
        string err;
        std::unique_ptr<Socket> s(Socket::connectUnix((dir_.file("comm") + "/" + socketName).c_str(), &err));
        ASSERT_TRUE(s) << err.c_str();
        s->setTimeouts(20000, 20000);
        OxStream st(std::make_unique<FdDescriptor>(s->fd(), false), XDR_ENCODE);
        ConnectionHeader h;
        h.command = CONTROL_SAVELOG;
        h.host = host.c_str();
        int on = 1;
        ASSERT_TRUE(h.encode(st) && st.route(on) && st.endofrecord(TRUE));
        st.decode();
        int ack = -1;
        EXPECT_TRUE(st.route(ack)) << socketName;
        EXPECT_EQ(0, ack) << socketName;
    }
    EXPECT_TRUE(waitFor("ResdLog", "Got ControlSavelog order from the master: on.")) << log("ResdLog");
    EXPECT_TRUE(waitFor("RegionLog", "Got ControlSavelog order from the master: on.")) << log("RegionLog");
    // Each manager hears it once.
    EXPECT_EQ(1, count_lines(log("ResdLog"), "Got ProtocolReset order"));
    EXPECT_EQ(1, count_lines(log("RegionLog"), "Got ProtocolReset order"));
}

// The master's log switch as the file-system monitor throws it: an administrator's reconfiguration sets a
// Suspend bound above the free space of the log folder, the new monitor checks at once, and the master
// turns its own log off and orders the startd, the schedd, the central manager and the region manager of
// its machine to do the same (the resource manager is not ordered).
TEST_F(RegionResourceTest, AFullLogFolderSwitchesTheLogsOfTheMachinesDaemonsOff) {
    ASSERT_TRUE(master_.waitLog("REGMGR_NOTIFY: Notification received from local RegMgr")) << master_.log();
    ASSERT_TRUE(master_.waitLog("RESDnotifyCommandIn::do_command: Notification received from local RESD"))
        << master_.log();
    ASSERT_TRUE(waitFor("NegotiatorLog",
                        "Marking startd available in machine object for " + MasterTestConfig::host()))
        << log("NegotiatorLog");
    const std::string mail = dir_.file("mail.sh");
    {
        std::ofstream out(mail);
        out << "#!/bin/sh\ncat >/dev/null\n";
    }
    ::chmod(mail.c_str(), 0755);
    cfg_.set("MAIL_PROGRAM", mail);
    cfg_.set("FS_INTERVAL", "1");
    for (const char* k : {"FS_NOTIFY", "FS_TERMINATE", "INODE_NOTIFY", "INODE_SUSPEND", "INODE_TERMINATE"})
        cfg_.set(k, "0,1");
    // Far above any real free space.
    cfg_.set("FS_SUSPEND", "9000000000000000000,9100000000000000000");
    cfg_.write();
    EXPECT_EQ(0, control(CtlParms::RECONFIG));
    const std::string off = "Got ControlLogging order from the master: off.";
    for (const char* daemon : {"StartdLog", "ScheddLog", "NegotiatorLog", "RegionLog"})
        EXPECT_TRUE(waitFor(daemon, off)) << daemon << ":\n" << log(daemon) << master_.log();
    EXPECT_TRUE(master_.waitLog("Logs being turned off")) << master_.log();
    EXPECT_EQ(0, count_lines(log("ResdLog"), "Got ControlLogging order"));
}

}  // namespace
