// oxclass against a running cluster (the real central manager, schedd and two startds): the standard and
// long listings, the constrained-slot notes in command-line order, and a cluster whose machines have not
// reported (no classes: nothing printed, status 0).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/Golden.h"
#include "integration/StepRunFixture.h"

namespace {

std::string oxclass_binary() {
    return std::string(OX_BINARY_DIR) + "/commands/oxclass";
}

std::vector<golden::Mask> masks() {
    return {golden::literal(host_name(), "HOST")};
}

class OxclassTest : public StepRunTest {
  protected:
    std::unique_ptr<CommandRun> oxclass(std::vector<std::string> words) {
        auto run = std::make_unique<CommandRun>(work(), oxclass_binary(), std::move(words));
        run->env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").name("oxclass");
        return run;
    }
    void expectGolden(const std::string& name, std::vector<std::string> words) {
        auto run = oxclass(std::move(words));
        const int status = run->run();
        EXPECT_TRUE(golden::matches("oxclass/" + name + ".out", run->out(), status, masks())) << run->err();
    }
};

TEST_F(OxclassTest, ClassesOfARunningClusterWithTheirSlotsAndNotes) {
    // This host runs small(2) large(1) b(4) a(4) under max_starters 3: b and a are cut by MAX_STARTERS, and
    // a's maxjobs of 0 leaves it no free slot. localhost adds small(1).
    ASSERT_TRUE(cluster_.editAdmin("class = small(2) large(1)", "class = small(2) large(1) b(4) a(4)"));
    cluster_.admin(
        "a: type = class\n"
        "          maxjobs = 0\n"
        "          class_comment = \"Class a\"\n"
        "b: type = class\n"
        "          job_cpu_limit = 1:00:00\n"
        "          cpu_limit = 30:00,20:00\n"
        "          data_limit = 2 gb\n"
        "          resources = ConsumableMemory(512 mb) licenses(1)\n"
        "          user_limits = alice(maxjobs=1,maxidle=2)\n"
        "          class_comment = \"Class b\"\n");
    startCluster();
    // Both startds have reported their classes.
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            auto run = oxclass({});
            run->run();
            return run->out().find("small") != std::string::npos &&
                   run->out().find("small                  -") == std::string::npos &&
                   run->out().find("    3     3") != std::string::npos;
        },
        60000));
    expectGolden("standard", {});
    expectGolden("long", {"-l", "b"});
    expectGolden("named", {"-c", "b", "a"});
    expectGolden("named-other-order", {"a", "b"});
}

TEST_F(OxclassTest, ACentralManagerWithoutReportedMachinesListsNothing) {
    startCentralManager();
    ASSERT_FALSE(HasFatalFailure());
    ::mkdir(work().c_str(), 0777);
    expectGolden("no-classes", {});
}

// -X over two clusters whose central managers cannot be reached: each says so, the second is still asked,
// the status is 1.
TEST(OxclassClustersAlone, AFailedClusterStoresStatusOneAndTheNextIsAsked) {
    CmTestDir dir;
    CmTestConfig(dir)
        .set("CENTRAL_MANAGER_LIST", "127.0.0.1")
        .set("MUNGE_SOCKET", munge_socket())
        .set("MULTICLUSTER", "true")
        .admin(
            "alpha: type = cluster\n"
            "          local = true\n"
            "beta: type = cluster\n")
        .write();
    CommandRun run(dir.path(), oxclass_binary(), {"-X", "alpha", "beta"});
    run.env("OXBAR_CFG", dir.file("Oxbar.cfg")).name("oxclass");
    const int status = run.run();
    EXPECT_TRUE(golden::matches("oxclass/two-clusters-failed.out", run.out(), status, masks())) << run.err();
}

}  // namespace
