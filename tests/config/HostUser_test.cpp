// Host names and thread-safe user and group look-ups.
#include "config/HostUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Looks up the current user and group by id, then by the name found, and checks that both ways
// agree. Look-ups return 0 when found and 1 when not, a null user name included. The host name
// test changes state of the whole process.
TEST(HostUserTest, UsersAndGroupsByNameAndId) {
    OxPasswd me;
    ASSERT_EQ(getpwuid_ox(getuid(), &me), 0);
    EXPECT_FALSE(me.name.empty());
    OxPasswd again;
    ASSERT_EQ(getpwnam_ox(me.name.c_str(), &again), 0);
    EXPECT_EQ(again.uid, getuid());
    EXPECT_EQ(again.dir, me.dir);
    EXPECT_EQ(getpwnam_ox("no-such-oxbar-user", &again), 1);
    EXPECT_EQ(getpwnam_ox(nullptr, &again), 1);

    OxGroup group;
    ASSERT_EQ(getgrgid_ox(getgid(), &group), 0);
    OxGroup by_name;
    ASSERT_EQ(getgrnam_ox(group.name.c_str(), &by_name), 0);
    EXPECT_EQ(by_name.gid, getgid());
    EXPECT_EQ(getgrnam_ox("no-such-oxbar-group", &by_name), 1);
}

TEST(HostUserTest, OfficialHostnameAndItsOverride) {
    string system = OfficialHostname();
    EXPECT_FALSE(system.empty());
    set_official_hostname("node7");
    EXPECT_EQ(OfficialHostname(), "node7");
    // An empty name ends the override, so later tests see the system's name again.
    set_official_hostname("");
    EXPECT_EQ(OfficialHostname(), system);

    string name = "LOCALHOST";
    EXPECT_EQ(adjustHostName(name), 0);
    EXPECT_EQ(name, "localhost");
    string empty;
    EXPECT_EQ(adjustHostName(empty), -1);
}

}  // namespace
