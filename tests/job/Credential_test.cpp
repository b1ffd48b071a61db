// Credential: lookup of the owner, refusals, and the switch of a child process to the owner.
#include "job/Credential.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stream/NetRecordStream.h"

namespace {

// A user other than the one running the tests, when the system has one.
const passwd* other_user() {
    for (const char* name : {"nobody", "daemon", "bin"}) {
        const passwd* pw = ::getpwnam(name);
        if (pw && pw->pw_uid != ::geteuid()) return pw;
    }
    return nullptr;
}

TEST(CredentialTest, ResolveChecksTheRecordAgainstTheUserDatabase) {
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    Credential c;
    c.owner_ = me->pw_name;
    EXPECT_EQ(c.resolve(), Credential::kOk);
    c.uid_ = static_cast<int>(me->pw_uid);
    c.gid_ = static_cast<int>(me->pw_gid);
    EXPECT_EQ(c.resolve(), Credential::kOk);
    c.uid_ = static_cast<int>(me->pw_uid) + 1;
    EXPECT_EQ(c.resolve(), Credential::kIdMismatch);
    EXPECT_EQ(c.setProcessCredentials(), Credential::kNotResolved);

    Credential unknown;
    unknown.owner_ = "no-such-user-oxbar";
    EXPECT_EQ(unknown.resolve(), Credential::kUnknownUser);
    Credential empty;
    EXPECT_EQ(empty.resolve(), Credential::kUnknownUser);
}

// Without root a process runs only its own user's tasks. As root the check runs in a child that has
// given root up first.
TEST(CredentialTest, WithoutRootOnlyTheOwnUserIsAccepted) {
    const passwd* me = ::getpwuid(::geteuid());
    const passwd* other = other_user();
    ASSERT_NE(me, nullptr);
    if (!other) GTEST_SKIP() << "no second user";
    const bool root = ::geteuid() == 0;
    // The process's user after the drop, and a user it is not.
    Credential self;
    self.owner_ = root ? other->pw_name : me->pw_name;
    Credential stranger;
    stranger.owner_ = root ? me->pw_name : other->pw_name;
    ASSERT_EQ(self.resolve(), Credential::kOk);
    ASSERT_EQ(stranger.resolve(), Credential::kOk);
    const uid_t uid = other->pw_uid;
    const gid_t gid = other->pw_gid;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
        bool ok = self.setProcessCredentials() == Credential::kOk &&
                  stranger.setProcessCredentials() == Credential::kNotPermitted;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CredentialTest, ChildTakesTheOwnersIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const passwd* other = other_user();
    if (!other) GTEST_SKIP() << "no second user";
    Credential c;
    c.owner_ = other->pw_name;
    ASSERT_EQ(c.resolve(), Credential::kOk);
    const uid_t uid = other->pw_uid;
    const gid_t gid = other->pw_gid;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int rc = c.setProcessCredentials();
        bool ok = rc == Credential::kOk && ::getuid() == uid && ::geteuid() == uid && ::getgid() == gid &&
                  ::getegid() == gid && ::setuid(0) != 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// The submitter's identity replaces whatever the record claimed; an unauthenticated peer leaves nothing.
TEST(CredentialTest, FilledFromTheAuthenticatedSubmitterOnly) {
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    Credential c;
    c.owner_ = "root";
    c.uid_ = 0;
    c.group_ = "wheel";
    c.gid_ = 0;
    PeerIdentity peer;
    peer.authenticated = true;
    peer.userName = me->pw_name;
    peer.uid = me->pw_uid;
    peer.gid = me->pw_gid;
    ASSERT_EQ(c.fillFromSubmitter(peer), Credential::kOk);
    EXPECT_EQ(c.owner_, me->pw_name);
    EXPECT_EQ(c.uid_, static_cast<int>(me->pw_uid));
    EXPECT_EQ(c.gid_, static_cast<int>(me->pw_gid));
    const group* gr = ::getgrgid(me->pw_gid);
    EXPECT_EQ(c.group_, gr ? gr->gr_name : "");
    EXPECT_EQ(c.resolve(), Credential::kOk);

    PeerIdentity anonymous = peer;
    anonymous.authenticated = false;
    EXPECT_EQ(c.fillFromSubmitter(anonymous), Credential::kUnknownUser);
    EXPECT_TRUE(c.owner_.empty());
    EXPECT_EQ(c.uid_, -1);
    EXPECT_EQ(c.gid_, -1);
}

}  // namespace
