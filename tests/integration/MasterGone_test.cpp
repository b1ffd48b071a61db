// A master killed with SIGKILL leaves no daemon running unsupervised: the central manager, the schedd and
// the startd it started see the end of its pipe and end as on SIGTERM, with status 0, and a master started
// afterwards passes its port check and starts daemons of its own.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/PeerCluster.h"
#include "master/MasterProcess.h"

namespace {

constexpr const char* kDaemons[] = {"Oxbar_negotiator", "Oxbar_schedd", "Oxbar_startd"};
constexpr const char* kGoneLine =
    "The master that started this daemon is gone; the daemon shuts down as on SIGTERM.";

class MasterGone : public ::testing::Test {
  protected:
    void SetUp() override {
        if (munge_socket().empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        // The daemons of a killed master become children of this process: their end and status are seen.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            GTEST_SKIP() << "this process cannot be a child subreaper";
        subreaper_ = true;
        const std::string bin = std::string(OX_BINARY_DIR) + "/";
        cfg_.set("MUNGE_SOCKET", munge_socket());
        cfg_.set("COMM", comm_.path());
        cfg_.set("CENTRAL_MANAGER_LIST", MasterTestConfig::host());
        cfg_.set("NEGOTIATOR", bin + "cm/Oxbar_negotiator");
        cfg_.set("SCHEDD", bin + "peers/Oxbar_schedd");
        cfg_.set("STARTD", bin + "peers/Oxbar_startd");
        cfg_.set("STARTER", bin + "peers/Oxbar_startd");
        cfg_.set("CM_LOG", dir_.file("NegotiatorLog"));
        cfg_.set("SCHEDD_LOG", dir_.file("ScheddLog"));
        cfg_.set("STARTD_LOG", dir_.file("StartdLog"));
        cfg_.set("SPOOL", dir_.file("spool"));
        cfg_.set("EXECUTE", dir_.path());
        // Fixed ports (held, never listened on here): the peers find the central manager, and a master
        // started while a daemon still listens refuses to start.
        const std::pair<const char*, HeldPort*> ports[] = {{"NEGOTIATOR_STREAM_PORT", &negotiator_},
                                                           {"NEGOTIATOR_COLLECTOR_PORT", &collector_},
                                                           {"SCHEDD_STREAM_PORT", &schedd_},
                                                           {"STARTD_STREAM_PORT", &startd_}};
        for (const auto& [keyword, held] : ports) cfg_.set(keyword, std::to_string(held->port()));
        cfg_.admin("            schedd_host = true\n            startd = true\n");
        cfg_.write();
    }
    void TearDown() override {
        if (master_.pid() > 0) {
            master_.signal(SIGTERM);
            if (master_.waitExit(60000) < 0) master_.signal(SIGKILL);
        }
        // Only daemons of ours not reaped yet: a reaped pid may be another process's by now.
        for (pid_t p : orphans_) {
            ::kill(p, SIGKILL);
            int st;
            ::waitpid(p, &st, 0);
        }
        if (subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::string log(const char* name) const { return MasterProcess::read_file(dir_.file(name)); }
    // Whether every daemon's log says it listens (the count of such lines at least n).
    bool daemonsListening(int n) const {
        for (const char* file : {"NegotiatorLog", "ScheddLog", "StartdLog"})
            if (DaemonProcess::count_in(log(file), ": Listening on port ") < n) return false;
        return true;
    }
    // The pid the master logged for a daemon ("<name> started, pid = <n>"); 0 when none.
    pid_t daemonPid(const std::string& daemon) const {
        const std::string all = master_.log();
        const std::string head = daemon + " started, pid = ";
        const size_t at = all.rfind(head);
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(all.substr(at + head.size())));
    }
    // The wait statuses of the orphaned daemons that ended within timeoutMs, by pid (all of them, or the
    // test's bound ran out).
    std::map<pid_t, int> waitOrphans(int timeoutMs) {
        std::map<pid_t, int> ended;
        DaemonProcess::wait_until(
            [&] {
                for (auto it = orphans_.begin(); it != orphans_.end();) {
                    int st = 0;
                    if (::waitpid(*it, &st, WNOHANG) == *it) {
                        ended[*it] = st;
                        it = orphans_.erase(it);
                    } else {
                        ++it;
                    }
                }
                return orphans_.empty();
            },
            timeoutMs);
        return ended;
    }

    CmTestDir dir_;
    ShortFolder comm_;
    MasterTestConfig cfg_{dir_};
    MasterProcess master_{dir_};
    HeldPort negotiator_, collector_, schedd_, startd_;
    std::vector<pid_t> orphans_;
    bool subreaper_ = false;
};

TEST_F(MasterGone, DaemonsEndWhenTheirMasterIsKilledAndTheNextMasterStartsItsOwn) {
    master_.start({"-f"});
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return daemonsListening(1) || !master_.running(); }, 90000))
        << master_.err() << master_.log();
    ASSERT_TRUE(master_.running()) << master_.err() << master_.log();
    std::map<std::string, pid_t> first;
    for (const char* d : kDaemons) {
        first[d] = daemonPid(d);
        ASSERT_GT(first[d], 0) << d << "\n" << master_.log();
        orphans_.push_back(first[d]);
    }

    master_.signal(SIGKILL);
    master_.waitExit();
    const std::map<pid_t, int> ended = waitOrphans(60000);
    for (const char* d : kDaemons) {
        const auto it = ended.find(first[d]);
        if (it == ended.end()) {
            ADD_FAILURE() << d << " still runs after its master was killed";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(it->second) && WEXITSTATUS(it->second) == 0)
            << d << " ended with wait status " << it->second;
    }
    for (const char* file : {"NegotiatorLog", "ScheddLog", "StartdLog"}) {
        EXPECT_NE(log(file).find(kGoneLine), std::string::npos) << file << ":\n" << log(file);
        EXPECT_NE(log(file).find("Killed by SIGTERM"), std::string::npos) << file << ":\n" << log(file);
    }

    // Nothing holds the daemons' ports: the next master passes its port check and starts them again.
    master_.start({"-f"});
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return daemonsListening(2) || !master_.running(); }, 90000))
        << master_.err() << master_.log();
    EXPECT_EQ(master_.err().find("Oxbarrow daemons are already running on this machine"), std::string::npos)
        << master_.err();
    ASSERT_TRUE(master_.running()) << master_.err() << master_.log();
    for (const char* d : kDaemons) {
        const pid_t again = daemonPid(d);
        EXPECT_GT(again, 0) << d << "\n" << master_.log();
        EXPECT_NE(again, first[d]) << d;
    }
}

}  // namespace
