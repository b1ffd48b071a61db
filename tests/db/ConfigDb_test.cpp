// The configuration database's housekeeping records, in this process, on SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/CmTestConfig.h"
#include "commands/OdbcSources.h"
#include "db/ConfigDb.h"
#include "db/Db.h"
#include "thread/Clock.h"

// The driver manager and its drivers keep state they never free: their leaks are not this program's.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0:print_suppressions=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libodbc.so\nleak:libodbcinst.so\nleak:libsqlite3odbc\nleak:psqlodbc\n";
}

namespace {

class ConfigDbTest : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        source_ = std::make_unique<odbc_test::Source>(GetParam(), dir_.path());
        if (!source_->ready()) GTEST_SKIP() << "no " << GetParam() << " data source can be set up here";
        ::setenv("ODBCSYSINI", source_->sysini().c_str(), 1);
        ::setenv("ODBCINI", source_->ini().c_str(), 1);
    }
    void TearDown() override {
        DBLibrary::release();
        ::unsetenv("ODBCSYSINI");
        ::unsetenv("ODBCINI");
    }
    CmTestDir dir_;
    std::unique_ptr<odbc_test::Source> source_;
};

INSTANTIATE_TEST_SUITE_P(Backends, ConfigDbTest, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_P(ConfigDbTest, HostsRegisterOnceAndLeave) {
    std::string err;
    for (const char* h : {"node2", "node1", "node2"}) ASSERT_EQ(register_host("oxtest", h, &err), 0) << err;
    std::vector<std::string> hosts;
    ASSERT_EQ(registered_hosts("oxtest", &hosts, &err), 0) << err;
    EXPECT_EQ(hosts, (std::vector<std::string>{"node1", "node2"}));
    ASSERT_EQ(deregister_host("oxtest", "node2", &err), 0) << err;
    hosts.clear();
    ASSERT_EQ(registered_hosts("oxtest", &hosts, &err), 0) << err;
    EXPECT_EQ(hosts, (std::vector<std::string>{"node1"}));
    // A name that would be statement text is a name like any other.
    ASSERT_EQ(register_host("oxtest", "x'); DELETE FROM TOX_Host; --", &err), 0) << err;
    hosts.clear();
    ASSERT_EQ(registered_hosts("oxtest", &hosts, &err), 0) << err;
    EXPECT_EQ(hosts.size(), 2u);
}

TEST_P(ConfigDbTest, AnEmptyDatabaseHasNoChangeTimeAndNoRows) {
    std::string err;
    int64_t updated = 0;
    EXPECT_EQ(config_db_updated("oxtest", &updated, &err), -1);
    EXPECT_EQ(err, "the database holds no configuration");
    std::vector<std::string> rows;
    ASSERT_EQ(raw_config_rows("oxtest", &rows, &err), 0) << err;
    EXPECT_TRUE(rows.empty());
    err.clear();
    EXPECT_EQ(register_host("no-such-source", "node1", &err), -1);
    EXPECT_NE(err.find("data source no-such-source: not reachable"), std::string::npos) << err;
}

// A master compares the change time it read with the database's: every change records a later one, also
// when the clock has not moved, and the raw rows show the change.
TEST_P(ConfigDbTest, EveryChangeRecordsALaterTime) {
    FakeClock clock;
    CmTestConfig(dir_).write();
    dir_.write("Oxbar.cfg", "OxbarUserid = " + CmTestConfig::user() +
                                "\nOxbarGroupid = " + CmTestConfig::group() + "\nOxbarDB = oxtest\n");
    ::setenv("OXBAR_CFG", dir_.file("Oxbar.cfg").c_str(), 1);
    std::string err;
    std::vector<std::string> results;
    ASSERT_EQ(ox_config(410, 0, {dir_.file("Oxbar_config")}, &results, {}, &err), 0) << err;
    int64_t loaded = 0, first = 0, second = 0;
    ASSERT_EQ(config_db_updated("oxtest", &loaded, &err), 0) << err;
    EXPECT_EQ(loaded, clock.now_ms() / 1000);
    ASSERT_EQ(ox_config(410, 1, {"MAX_TOP_DOGS = 3"}, &results, {"default"}, &err), 0) << err;
    ASSERT_EQ(config_db_updated("oxtest", &first, &err), 0) << err;
    ASSERT_EQ(ox_config(410, 1, {"MAX_TOP_DOGS = 4"}, &results, {"node2"}, &err), 0) << err;
    ASSERT_EQ(config_db_updated("oxtest", &second, &err), 0) << err;
    EXPECT_GT(first, loaded);
    EXPECT_GT(second, first);
    std::vector<std::string> rows;
    ASSERT_EQ(raw_config_rows("oxtest", &rows, &err), 0) << err;
    EXPECT_NE(std::find(rows.begin(), rows.end(), "keyword\tnode2\tMAX_TOP_DOGS\t4"), rows.end());
    // A new load starts after the last change too.
    ASSERT_EQ(ox_config(410, 0, {dir_.file("Oxbar_config")}, &results, {}, &err), 0) << err;
    int64_t reloaded = 0;
    ASSERT_EQ(config_db_updated("oxtest", &reloaded, &err), 0) << err;
    EXPECT_GT(reloaded, second);
    ::unsetenv("OXBAR_CFG");
}

}  // namespace
