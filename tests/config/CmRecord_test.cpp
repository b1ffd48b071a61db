// The file Oxbar_CM: written whole by rename, read back, refused names, removal.
#include "config/CmRecord.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/ConfigTestUtil.h"
#include "config/OxConfig.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CmRecordTest, WritesTheNameWithoutLineEndAndReplacesIt) {
    TempDir dir;
    ASSERT_EQ(write_cm_rec(dir.path().c_str(), "node1"), 0);
    EXPECT_EQ(contents(dir.file("Oxbar_CM")), "node1");
    ASSERT_EQ(write_cm_rec(dir.path().c_str(), "node2.example.com"), 0);
    string host;
    ASSERT_EQ(read_cm_rec(dir.path().c_str(), &host), 0);
    EXPECT_EQ(host, "node2.example.com");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Oxbar_CM"}));  // no temporary file left
}

TEST(CmRecordTest, RefusesNamesThatWouldBreakTheRecord) {
    TempDir dir;
    ASSERT_EQ(write_cm_rec(dir.path().c_str(), "node1"), 0);
    for (const char* bad : {"", "two words", "node\n2", "tab\there"}) {
        errno = 0;
        EXPECT_EQ(write_cm_rec(dir.path().c_str(), bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(contents(dir.file("Oxbar_CM")), "node1");
    EXPECT_EQ(write_cm_rec((dir.path() + "/missing").c_str(), "node1"), -1);
}

TEST(CmRecordTest, ReadAndRemove) {
    TempDir dir;
    string host = "unchanged";
    EXPECT_EQ(read_cm_rec(dir.path().c_str(), &host), -1);
    dir.write("Oxbar_CM", "");
    EXPECT_EQ(read_cm_rec(dir.path().c_str(), &host), -1);
    EXPECT_EQ(host, "unchanged");
    ASSERT_EQ(write_cm_rec(dir.path().c_str(), "node1"), 0);
    EXPECT_EQ(remove_cm_rec(dir.path().c_str()), 0);
    EXPECT_EQ(remove_cm_rec(dir.path().c_str()), 0);
    EXPECT_TRUE(dir.list().empty());
}

// Where every daemon and command finds the central manager: Oxbar_CM in LOG first, then the list.
struct CurrentCmCase {
    const char* name;
    const char* list;    // CENTRAL_MANAGER_LIST, or null for none
    const char* record;  // the text of LOG/Oxbar_CM, or null for no file
    const char* expected;
};

void PrintTo(const CurrentCmCase& c, std::ostream* os) { *os << c.name; }

class CurrentCentralManager : public ::testing::TestWithParam<CurrentCmCase> {};

TEST_P(CurrentCentralManager, RecordFirstThenTheList) {
    const CurrentCmCase& c = GetParam();
    TempDir dir;
    dir.write("Oxbar.cfg", "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = config\n");
    std::string config = "LOG = " + dir.path() + "\n";
    if (c.list) config += std::string("CENTRAL_MANAGER_LIST = ") + c.list + "\n";
    dir.write("config", config);
    if (c.record) dir.write("Oxbar_CM", c.record);
    auto* cfg = new OxConfig;
    cfg->get_ref("test");
    string err;
    ASSERT_EQ(cfg->read(dir.path().c_str(), &err), 0) << err.c_str();
    EXPECT_STREQ(current_central_manager(*cfg).c_str(), c.expected);
    cfg->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(Cases, CurrentCentralManager,
                         ::testing::Values(CurrentCmCase{"RecordWins", "cm1 cm2", "cm9", "cm9"},
                                           CurrentCmCase{"NoRecordFirstOfTheList", "cm1 cm2", nullptr, "cm1"},
                                           CurrentCmCase{"EmptyRecordFirstOfTheList", "cm1", "", "cm1"},
                                           CurrentCmCase{"RecordWithoutList", nullptr, "cm9", "cm9"},
                                           CurrentCmCase{"Neither", nullptr, nullptr, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
