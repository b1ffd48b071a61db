// A central manager that reads its configuration from a SQLite database through ODBC, loaded by oxconfig,
// and reads it again at reconfiguration after oxconfig changed a keyword.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"
#include "integration/NegotiatorProcess.h"

namespace {

const char* const kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

TEST(ConfigDatabaseTest, TheCentralManagerReadsTheDatabaseAtStartAndReconfiguration) {
    if (::access(kSqliteDriver, R_OK) != 0) GTEST_SKIP() << "no SQLite ODBC driver";
    CmTestDir dir;
    CmTestConfig(dir).set("SCHEDULER_TYPE", "BACKFILL").set("CM_DEBUG", "prio").write();
    dir.write("odbcinst.ini", std::string("[SQLite3]\nDriver = ") + kSqliteDriver + "\nDontDLClose = 1\n");
    dir.write("odbc.ini", "[oxtest]\nDriver = SQLite3\nDatabase = " + dir.file("ox.db") + "\n");
    dir.write("Oxbar_dsn", "DSN = oxtest\n");
    // The daemon inherits the ODBC set-up of the test.
    ::setenv("ODBCSYSINI", dir.path().c_str(), 1);
    ::setenv("ODBCINI", dir.file("odbc.ini").c_str(), 1);
    // The driver manager and its drivers keep state they never free; the full stacks let the suppressions
    // see their frames.
    ::setenv("LSAN_OPTIONS", "suppressions=" OX_SOURCE_DIR "/tests/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0", 1);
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
