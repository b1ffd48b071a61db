// The configuration pass of the central manager: settings, their fallbacks, the scheduler and the banner.
#include "cm/CmFixture.h"
#include "cm/Scheduler.h"
#include "config/OxConfig.h"
#include "job/Expr.h"

namespace {

struct IntervalCase {
    const char* name;
    int min_delay;
    int rescan;
    int parallel_hold;
    int want_rescan;
    int want_hold;
    bool rescan_fallback;
    bool hold_fallback;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class InitParamsIntervals : public CmFixture, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(InitParamsIntervals, FallBackOnlyBelowTheMinimumDelay) {
    const IntervalCase& c = GetParam();
    config_.set("NEGOTIATOR_MIN_CYCLE_DELAY", std::to_string(c.min_delay))
        .set("NEGOTIATOR_RESCAN_QUEUE", std::to_string(c.rescan))
        .set("NEGOTIATOR_PARALLEL_HOLD", std::to_string(c.parallel_hold));
    startDaemon();
    EXPECT_EQ(daemon_->rescanInterval(), c.want_rescan);
    EXPECT_EQ(daemon_->queues().AssignedQueue.delay(), c.want_hold);
    EXPECT_EQ(logged("Invalid Negotiator Rescan Queue Interval = " + std::to_string(c.rescan) +
                     " specified, default will be used.\n"),
              c.rescan_fallback);
    EXPECT_EQ(logged("Negotiator Parallel Hold Interval not specified, default of " + std::to_string(c.want_hold) +
                     " will be used.\n"),
              c.hold_fallback);
    EXPECT_TRUE(logged("CM Rescan Queue Interval = " + std::to_string(c.want_rescan) + "\n"));
    EXPECT_TRUE(logged("Negotiator Parallel Hold Interval = " + std::to_string(c.want_hold) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, InitParamsIntervals,
                         ::testing::Values(IntervalCase{"BelowMinimum", 10, 5, 9, 30, 50, true, true},
                                           IntervalCase{"EqualToMinimum", 10, 10, 10, 10, 10, false, false},
                                           IntervalCase{"NoMinimum", 0, 90, 300, 90, 300, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmFixture, SettingsAndBannerReachTheLog) {
    config_.set("NEGOTIATOR_MIN_CYCLE_DELAY", "10")
        .set("NEGOTIATOR_MAX_CYCLE_DELAY", "60")
        .set("NEGOTIATOR_REJECT_DEFER", "77")
        .set("NEGOTIATOR_REMOVE_COMPLETED", "33")
        .set("MAX_TOP_DOGS", "4");
    startDaemon();
    EXPECT_EQ(daemon_->minCycleDelay(), 10);
    EXPECT_EQ(daemon_->maxCycleDelay(), 60);
    EXPECT_EQ(daemon_->topDogLimit(), 4);
    EXPECT_EQ(daemon_->queues().RejectQueue.delay(), 77);
    EXPECT_EQ(daemon_->queues().InactiveQueue.delay(), 33);
    const std::string all = capture_.sink().all();
    const size_t min = all.find("Min_CM_cycle_delay = 10\n");
    const size_t max = all.find("Max_CM_cycle_delay = 60\n");
    const size_t banner = all.find("***       OXBAR_NEGOTIATOR STARTING UP        ***\n");
    ASSERT_NE(min, std::string::npos);
    ASSERT_NE(max, std::string::npos);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(min, max);
    EXPECT_LT(max, banner);
    EXPECT_EQ(countLogged("*************************************************\n"), 2);
    EXPECT_TRUE(logged("CM Reject Defer Interval = 77\n"));
    EXPECT_TRUE(logged("The Hold_and_Defer scheduler will be used.\n"));
    // Without MACHPRIO and SYSPRIO the defaults are used.
    EXPECT_TRUE(logged("\"MACHPRIO\" expression not specified in config file\n"));
    OxCluster* cluster = OxConfig::this_cluster();
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(FormatExpression2(cluster->machprio()), "0 - (LoadAvg)");
    EXPECT_EQ(FormatExpression2(cluster->sysprio()), "0");
    EXPECT_TRUE(cluster->changeBits().isChanged(kSpecClusterMachprio));
    EXPECT_TRUE(cluster->changeBits().isChanged(kSpecClusterSysprio));
}

struct SchedulerCase {
    const char* name;
    const char* type;
    int policy;
    int external;
    const char* line;
};

void PrintTo(const SchedulerCase& c, std::ostream* os) { *os << c.name; }

class SchedulerChoice : public CmFixture, public ::testing::WithParamInterface<SchedulerCase> {};

TEST_P(SchedulerChoice, ByTypeAndKeptAcrossReconfiguration) {
    const SchedulerCase& c = GetParam();
    config_.set("SCHEDULER_TYPE", c.type);
    startDaemon();
    Scheduler* s = daemon_->scheduler();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->policy(), c.policy);
    EXPECT_EQ(daemon_->externalScheduler(), c.external);
    EXPECT_TRUE(logged(c.line));
    // A running daemon keeps its policy whatever the configuration says later.
    config_.set("SCHEDULER_TYPE", std::string(c.type) == "BACKFILL" ? "API" : "BACKFILL");
    config_.write();
    daemon_->reconfig();
    EXPECT_EQ(daemon_->scheduler(), s);
    EXPECT_EQ(daemon_->externalScheduler(), c.external);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerChoice,
    ::testing::Values(
        SchedulerCase{"Backfill", "BACKFILL", 1, 0,
                      "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"},
        SchedulerCase{"Api", "api", 2, 1, "The API scheduler will be used, the bitmap is currently 32 bit long .n"},
        SchedulerCase{"Other", "GANG", 0, 0, "The Hold_and_Defer scheduler will be used.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmFixture, RgmLimitsStepsPerMachine) {
    config_.set("WORKLOAD_MANAGER", "RGM");
    startDaemon();
    EXPECT_EQ(daemon_->maxStepsRunningPerMachine(), 64);
    EXPECT_TRUE(logged("RGM(init_params): max_steps_running_per_machine is being set to 64.\n"));
}

TEST_F(CmFixture, CloudMachinesJoinTheCloudServerList) {
    config_.admin("cloud1: type = machine\n          provision_node = FULL\nplain1: type = machine\n");
    startDaemon();
    // The records exist once the platform has made them; the pass covers the configured ones it knows.
    Machine* c1 = Machine::get_machine("cloud1");
    Machine* p1 = Machine::get_machine("plain1");
    daemon_->config();
    EXPECT_EQ(daemon_->machines().Cloudserverpath.count(), 1);
    EXPECT_TRUE(logged("Put Machine cloud1 into cloud server list\n"));
    daemon_->config();
    EXPECT_TRUE(logged("Machine cloud1 already in cloud server list.\n"));
    // A reconfiguration that takes the provisioning away takes the machine off the list.
    config_.admin("cloud1: type = machine\nplain1: type = machine\n");
    config_.write();
    daemon_->reconfig();
    EXPECT_EQ(daemon_->machines().Cloudserverpath.count(), 0);
    EXPECT_TRUE(logged("Delete Machine cloud1 from cloud server list\n"));
    c1->rel_ref();
    p1->rel_ref();
}

TEST_F(CmFixture, WithoutConfigurationTheDefaultPortIsUsed) {
    cm daemon;
    EXPECT_EQ(daemon.netprocessStreamPort(), 9614);
    EXPECT_EQ(daemon.topDogLimit(), 1);
    EXPECT_EQ(daemon.maxStepsRunningPerMachine(), 2147483647);
    EXPECT_EQ(daemon.scheduler(), nullptr);
    EXPECT_EQ(cm::thecm, &daemon);
    EXPECT_EQ(cm::admin_uidcmp("nobody-in-particular"), 0);
}

TEST_F(CmFixture, FactoryHooksBuildTheDaemonsOwnObjects) {
    cm daemon;
    Step* step = Step::allocate();
    Job* job = Job::allocate();
    EXPECT_NE(dynamic_cast<cmStep*>(step), nullptr);
    EXPECT_NE(dynamic_cast<cmJob*>(job), nullptr);
    step->get_ref("test");
    step->rel_ref("test");
    job->get_ref("test");
    job->rel_ref("test");
    const int before = daemon.machineCount();
    Machine* m = Machine::get_machine("factory-hook-node");
    auto* cmm = dynamic_cast<cmMachine*>(m);
    ASSERT_NE(cmm, nullptr);
    EXPECT_EQ(cmm->number(), before);
    EXPECT_EQ(daemon.machineCount(), before + 1);
    m->rel_ref();
}

TEST_F(CmFixture, UnixPathIsBuiltOnce) {
    startDaemon();
    std::string first = daemon_->netprocessUnixPath();
    EXPECT_EQ(first, dir_.file("comm") + "/Oxbar_negotiator_stream");
    config_.set("COMM", dir_.file("elsewhere"));
    config_.write();
    daemon_->reconfig();
    EXPECT_EQ(std::string(daemon_->netprocessUnixPath()), first);
}

TEST_F(CmFixture, AdministratorsComeFromTheConfiguration) {
    config_.set("OXBAR_ADMIN", "alice bob");
    startDaemon();
    EXPECT_EQ(cm::admin_uidcmp("bob"), 1);
    EXPECT_EQ(cm::admin_uidcmp("carol"), 0);
}

TEST_F(CmFixture, BasedTimeCountsMicrosecondsSinceConstruction) {
    startDaemon();
    const double t0 = daemon_->get_based_time();
    clock_.advance(1500);
    EXPECT_DOUBLE_EQ(daemon_->get_based_time() - t0, 1500000.0);
}

}  // namespace
