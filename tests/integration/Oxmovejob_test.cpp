// oxmovejob over three clusters of real daemons (integration/MultiCluster.h): an administrator moves an idle
// job of cluster a to cluster b, whose inbound schedd files it under its own number and whose machines run
// it; a user who is no administrator and a running job are refused; and a move whose copy cannot reach b's
// inbound schedd is undone, the job waiting on a again.
#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/OtherUser.h"
#include "integration/MultiCluster.h"

namespace {

class OxmovejobTest : public MultiClusterTest {
  protected:
    // Submits the job command file text on a; the job's id ("a1.N").
    std::string submitOnA(const std::string& name, const std::string& text) {
        const std::string file = clusters_.work(name);
        std::ofstream(file) << "#!/bin/sh\n" << text;
        auto run = clusters_.command(clusters_.a(), "oxsubmit", {file});
        EXPECT_EQ(run->run(), 0) << run->out() << run->err();
        const std::string out = run->out();
        const size_t open = out.find('"'), close = out.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) {
            ADD_FAILURE() << "no job id in: " << out;
            return "";
        }
        return out.substr(open + 1, close - open - 1);
    }
    // A step of class small that runs program with arguments on machine only.
    std::string stepOn(const std::string& machine, const std::string& program, const std::string& arguments) {
        return "#OX class = small\n#OX executable = " + program + "\n#OX arguments = " + arguments +
               "\n#OX wall_clock_limit = 00:10:00\n#OX initialdir = " + clusters_.work() + "\n#OX requirements = (Machine == \"" + machine +
               "\")\n";
    }
    // Runs oxmovejob on a (as other when given); its exit status, and its output in *out.
    int moveJob(const std::string& job, std::string* out, const passwd* other = nullptr) {
        std::vector<std::string> words{"-C", "b", "-j", job};
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/oxmovejob";
        if (other) run_as_other(*other, &binary, &words);
        CommandRun run(clusters_.work(), binary, std::move(words));
        run.env("OXBAR_CFG", clusters_.a().files.machineFolder(clusters_.a().head()) + "/Oxbar.cfg")
            .env("TMPDIR", clusters_.work())
            .name("oxmovejob");
        const int rc = run.run(60000);
        *out = run.out() + run.err();
        return rc;
    }
    // Whether the member's central manager has logged a state change of the step that ends with change
    // ("RUNNING(new)", "HOLD(cur)->IDLE(new)").
    static bool reached(MultiCluster::Member& c, const std::string& step, const std::string& change,
                        int timeoutMs = 60000) {
        const std::string head = "OX: Step " + step + ": state change ";
        const std::string tail = change + "\n";
        return DaemonProcess::wait_until(
            [&] {
                const std::string log = c.cm->log();
                for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
                    const size_t end = log.find('\n', at);
                    if (end != std::string::npos && log.substr(at, end + 1 - at).find(tail) != std::string::npos)
                        return true;
                }
                return false;
            },
            timeoutMs);
    }
};

TEST_F(OxmovejobTest, AnAdministratorMovesAnIdleJobWhereItRunsAndRefusalsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    // Idle on a for good: only b has the machine it asks for.
    const std::string idle = submitOnA("idle.cmd", stepOn("b1", "/bin/true", ""));
    const std::string busy = submitOnA("busy.cmd", stepOn("a1", "/bin/sleep", "300"));
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(busy.empty());
    ASSERT_TRUE(reached(clusters_.a(), busy + ".0", "RUNNING(new)"));

    std::string out;
    if (const passwd* other = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr) {
        EXPECT_EQ(moveJob(idle, &out, other), 1) << out;
        EXPECT_TRUE(clusters_.a().cm->waitFor("Oxbarrow administrator must issue MoveJob command\n"));
    }
    EXPECT_EQ(moveJob(busy, &out), 1) << out;
    EXPECT_TRUE(clusters_.a().cm->waitFor("2512-383 Cannot move job " + busy + " because step " + busy +
                                          ".0 is not in an idle state, current state is RUNNING.\n"));
    EXPECT_EQ(clusters_.a().schedd->count("Got MoveJob order"), 0) << "a refused move reaches no schedd";

    ASSERT_EQ(moveJob(idle, &out), 0) << out;
    ASSERT_TRUE(clusters_.a().schedd->waitFor("MoveJob: job " + idle + " moved to cluster b as b1."));
    const std::string log = clusters_.a().schedd->log();
    const size_t as = log.find("moved to cluster b as ") + std::string("moved to cluster b as ").size();
    const std::string moved = log.substr(as, log.find(".\n", as) - as);
    ASSERT_EQ(moved.rfind("b1.", 0), 0u) << moved;
    EXPECT_TRUE(clusters_.b().schedd->waitFor("JobCopy: job " + moved + " moved here from cluster a"));
    // b runs it; a forgets it.
    EXPECT_TRUE(reached(clusters_.b(), moved + ".0", "COMPLETED(new)"));
    EXPECT_TRUE(reached(clusters_.a(), idle + ".0", "REMOVED(new)"));
    // The running job was left alone.
    EXPECT_FALSE(reached(clusters_.a(), busy + ".0", "HOLD(new)", 1));
}

TEST_F(OxmovejobTest, AMoveThatCannotReachTheTargetsInboundScheddLeavesTheJobIdleAtHome) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::string idle = submitOnA("idle.cmd", stepOn("b1", "/bin/true", ""));
    ASSERT_FALSE(idle.empty());
    ASSERT_TRUE(clusters_.a().schedd->waitFor("JobNew: the central manager received"));
    clusters_.b().schedd->signal(SIGKILL);
    clusters_.b().schedd->waitExit();

    std::string out;
    ASSERT_EQ(moveJob(idle, &out), 0) << out;
    ASSERT_TRUE(reached(clusters_.a(), idle + ".0", "HOLD(new)"));
    EXPECT_TRUE(clusters_.a().schedd->waitFor("MoveJob: the inbound schedd of cluster b cannot be reached; job " +
                                              idle + " stays.\n"));
    EXPECT_TRUE(reached(clusters_.a(), idle + ".0", "HOLD(cur)->IDLE(new)"));
    // Released, it may be moved again.
    EXPECT_EQ(moveJob(idle, &out), 0) << out;
}

}  // namespace
