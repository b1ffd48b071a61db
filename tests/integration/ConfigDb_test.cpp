// A central manager that reads its configuration from a database through ODBC (SQLite, PostgreSQL), loaded
// by oxconfig, and reads it again at reconfiguration after oxconfig changed a keyword.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"
#include "commands/OdbcSources.h"
#include "integration/NegotiatorProcess.h"

namespace {

class ConfigDatabaseTest : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Backends, ConfigDatabaseTest, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_P(ConfigDatabaseTest, TheCentralManagerReadsTheDatabaseAtStartAndReconfiguration) {
    CmTestDir dir;
    odbc_test::Source source(GetParam(), dir.path());
    if (!source.ready()) GTEST_SKIP() << "no " << GetParam() << " data source can be set up here";
    CmTestConfig(dir).set("SCHEDULER_TYPE", "BACKFILL").set("CM_DEBUG", "prio").write();
    dir.write("Oxbar_dsn", "DSN = oxtest\n");
    // The daemon inherits the ODBC set-up of the test.
    ::setenv("ODBCSYSINI", source.sysini().c_str(), 1);
    ::setenv("ODBCINI", source.ini().c_str(), 1);
    ::setenv("LSAN_OPTIONS", odbc_test::kLsanOptions, 1);
    auto oxconfig = [&](std::vector<std::string> words) {
        CommandRun run(dir.path(), std::string(OX_BINARY_DIR) + "/commands/oxconfig", std::move(words));
        run.env("OXBAR_CFG", dir.file("Oxbar.cfg"));
        const int rc = run.run();
        EXPECT_EQ(rc, 0) << run.out() << run.err();
    };
    oxconfig({"-i", "-q"});
    // Only the database is left: a configuration file that would say otherwise is gone.
    ::unlink(dir.file("Oxbar_config").c_str());

    NegotiatorProcess cm(dir);
    cm.start();
    // The first reading is reported before the log opens, on standard output; later ones in the log.
    auto shows = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if ((cm.output() + cm.log()).find(text) != std::string::npos) return true;
            ::poll(nullptr, 0, 20);
        }
        return false;
    };
    ASSERT_TRUE(shows("Listening on port")) << cm.log() << cm.output();
    EXPECT_TRUE(shows("The BACKFILL scheduler will be used")) << cm.log() << cm.output();

    oxconfig({"-c", "NEGOTIATOR_MAX_CYCLE_DELAY", "=", "77"});
    cm.signal(SIGHUP);
    EXPECT_TRUE(shows("Max_CM_cycle_delay = 77")) << cm.log() << cm.output();
    ::unsetenv("ODBCSYSINI");
    ::unsetenv("ODBCINI");
    ::unsetenv("LSAN_OPTIONS");
}

}  // namespace
