// The file Oxbar_CM: written whole by rename, read back, refused names, removal.
#include "config/CmRecord.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/ConfigTestUtil.h"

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

}  // namespace
