// The user programs the master runs: their own process group, the requester's user, and SIGTERM at the end.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "job/Credential.h"
#include "master/DaemonSet.h"
#include "master/MasterTestUtil.h"
#include "thread/Event.h"
#include "thread/FileDesc.h"

namespace {

// The requester: the caller, or "nobody" for a caller who is root (a switch to root is refused).
Credential* requester() {
    // getpwuid can return null for a user without a passwd entry; the owner name is then empty.
    // The credential is returned without a reference, so callers take their own.
    const passwd* pw = getpwuid(geteuid());
    auto* c = new Credential;
    c->owner_ = geteuid() == 0 ? "nobody" : (pw ? pw->pw_name : "");
    return c;
}

TEST(MasterUserProcessTest, RunsInItsOwnGroupAsTheRequester) {
    Credential* cred = requester();
    cred->get_ref("test");
    ASSERT_EQ(cred->resolve(), Credential::kOk) << cred->owner_.c_str();
    auto* p = new MasterUserVtcrCheckpointProcess(cred, "cat", "");
    p->get_ref("test");
    EXPECT_EQ(p->type(), 1);
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    // Slot 0 gets no descriptor; slot 1, the child's standard output, is the pipe's write end.
    FileDesc* fds[2] = {nullptr, ends[1]};
    Event done;
    // /proc/self names whoever opens it, so cat reports on its own process after the exec.
    ASSERT_GT(p->spawnl(&done, 2, fds, "/bin/cat", "cat", "/proc/self/stat", "/proc/self/status", nullptr),
              0);
    // While the parent keeps a write end open, the read loop below would never see end of file.
    delete ends[1];
    // Waiting before reading works because the two short files fit in the pipe's buffer, so cat
    // does not block.
    done.wait();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ends[0]->read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    delete ends[0];
    ASSERT_FALSE(text.empty());
    // pid (comm) state ppid pgrp ...
    std::istringstream in(text);
    long pid = 0, ppid = 0, pgrp = 0;
    std::string comm, state;
    in >> pid >> comm >> state >> ppid >> pgrp;
    EXPECT_EQ(pid, p->pid());
    // A process whose group number equals its pid leads its own group.
    EXPECT_EQ(pgrp, pid);
    // The newline ties the match to the start of the Uid line, and the closing tab keeps 99 from
    // matching 999. The first number there is the real uid.
    EXPECT_NE(text.find("\nUid:\t" + std::to_string(getpwnam(cred->owner_.c_str())->pw_uid) + "\t"), std::string::npos) << text;
    EXPECT_EQ(WEXITSTATUS(p->status()), 0);
    p->rel_ref("test");
    cred->rel_ref("test");
}

TEST(MasterUserProcessTest, UnresolvedCredentialEndsTheChildBeforeExec) {
    Credential* cred = requester();
    cred->get_ref("test");
    auto* p = new MasterUserProcess(cred, "true", "");
    p->get_ref("test");
    EXPECT_EQ(p->type(), 0);
    Event done;
    // resolve() was not called on this credential. The spawn still returns a pid, so the failure
    // shows only in the exit status: 1, where /bin/true itself would give 0.
    ASSERT_GT(p->spawnl(&done, -1, nullptr, "/bin/true", "true", nullptr), 0);
    done.wait();
    EXPECT_EQ(WEXITSTATUS(p->status()), 1);
    p->rel_ref("test");
    cred->rel_ref("test");
}

TEST(MasterUserProcessTest, TerminateSendsSigtermToEveryUserProcess) {
    TestHost host;
    DaemonSet set(host);
    Credential* cred = requester();
    cred->get_ref("test");
    ASSERT_EQ(cred->resolve(), Credential::kOk);
    auto* p = new MasterUserProcess(cred, "sleep", "");
    // The test takes no reference of its own, so the set's keeps p valid until removeUserProcess;
    // p must not be used after that.
    set.addUserProcess(p);
    Event done;
    // Sleeping for 600 seconds leaves the signal as the way this wait ends soon.
    ASSERT_GT(p->spawnl(&done, -1, nullptr, "/bin/sleep", "sleep", "600", nullptr), 0);
    set.terminateUserProcesses();
    done.wait();
    EXPECT_TRUE(WIFSIGNALED(p->status()));
    EXPECT_EQ(WTERMSIG(p->status()), SIGTERM);
    EXPECT_TRUE(set.removeUserProcess(p));  // the list's reference was the last one
    cred->rel_ref("test");
}

}  // namespace
