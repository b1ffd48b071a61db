// Child processes: real children spawned from argument vectors, reaped once, with their descriptors.
#include "thread/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "thread/Event.h"
#include "thread/FileDesc.h"
#include "thread/Thread.h"
#include "util/String.h"

namespace {

// Starts small real programs through Process and checks the wait status, output, environment and
// usage that come back. Usually a test hands over an Event, waits on it and only then reads
// status(); with a null Event it reaps the child itself. The arg helper drops const just to fit
// the char* type of an argument vector, and each vector ends with a null pointer. The last test
// works on ProcessMgr alone and restores the SIGCHLD handler it found.
char* arg(const char* s) { return const_cast<char*>(s); }

TEST(ProcessTest, ExitEventIsPostedOnceWithTheWaitStatus) {
    Process p;
    EXPECT_EQ(p.pid(), -1);
    EXPECT_EQ(p.interrupt_code(), 0);
    Event exit_event("exit");
    // The path comes first, then argv[0] and the other arguments; the closing nullptr ends the
    // variable list.
    int pid = p.spawnl(&exit_event, -1, nullptr, "/bin/sh", "sh", "-c", "exit 3", nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(p.pid(), pid);
    // The posted code is the raw wait status, not the exit code, so 3 has to be taken out with
    // WEXITSTATUS.
    int code = exit_event.wait();
    ASSERT_TRUE(p.ended());
    EXPECT_TRUE(WIFEXITED(p.status()));
    EXPECT_EQ(WEXITSTATUS(p.status()), 3);
    EXPECT_EQ(code, p.status());
    // Reaped by the platform: nothing left to wait for.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    // The same object runs its program again.
    exit_event.lock().p();
    // The first child posted this event. It is cleared, under its own lock, before it serves the
    // second run.
    exit_event.clear();
    exit_event.lock().v();
    // The shell replaces $$ with its own process id and so kills itself, which gives a status with
    // a signal and no exit code.
    char* argv[] = {arg("sh"), arg("-c"), arg("kill -9 $$"), nullptr};
    ASSERT_GT(p.spawnv(&exit_event, -1, nullptr, "/bin/sh", argv), 0);
    exit_event.wait();
    EXPECT_TRUE(WIFSIGNALED(p.status()));
    EXPECT_EQ(WTERMSIG(p.status()), 9);
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchangedAndStdoutGoesWhereAsked) {
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    Process p;
    Event exit_event;
    // A shell would expand these; an argument vector hands them over as they are.
    char* argv[] = {arg("printf"), arg("%s|%s"), arg("$HOME; rm -rf /"), arg("*"), nullptr};
    // The index is the descriptor number in the child: entry 1 makes the pipe's write end its
    // stdout, and entry 0 is left null.
    FileDesc* fds[2] = {nullptr, ends[1]};
    ASSERT_GT(p.spawnv(&exit_event, 2, fds, "/usr/bin/printf", argv), 0);
    delete ends[1];
    exit_event.wait();
    char buf[64] = {};
    // The child has ended, so its short output is already in the pipe and one read fetches it. A
    // result of -1 is turned into length 0 below.
    ssize_t n = ends[0]->read(buf, sizeof buf - 1);
    delete ends[0];
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "$HOME; rm -rf /|*");
}

TEST(ProcessTest, OtherDescriptorsAreClosedInTheChild) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // not close-on-exec
    Process p;
    Event exit_event;
    // Without close-on-exec, exec alone would leave the descriptor open in the child. test -e
    // exits with 1 when the entry is absent and with 0 if it was inherited.
    std::string probe = "test -e /proc/self/fd/" + std::to_string(leak[1]);
    ASSERT_GT(p.spawnl(&exit_event, -1, nullptr, "/bin/sh", "sh", "-c", probe.c_str(), nullptr), 0);
    exit_event.wait();
    EXPECT_EQ(WEXITSTATUS(p.status()), 1);
    close(leak[0]);
    close(leak[1]);
}

class FailingExec : public Process {
public:
    void exec_failure() override {
        // The length passed to write leaves out the terminating null, so the reported text matches
        // exactly.
        const char text[] = "cannot exec\n";
        (void)!write(2, text, sizeof text - 1);
    }
};

TEST(ProcessTest, OpenKeepsStandardErrorAndAFailedExecIsReported) {
    FailingExec p;
    Event end_event;
    char* argv[] = {arg("missing"), nullptr};
    // Starting succeeds and returns a pid although the program does not exist. The failure shows
    // only in exit status 127 and in the text exec_failure wrote to descriptor 2.
    ASSERT_GT(p.open(&end_event, nullptr, "/nonexistent/program", argv), 0);
    end_event.wait();
    EXPECT_EQ(WEXITSTATUS(p.status()), 127);
    string err;
    p.reportStdErr(&err);
    EXPECT_EQ(err, "cannot exec\n");

    Process q;
    Event done;
    char* sh[] = {arg("sh"), arg("-c"), arg("echo oops >&2; exit 2"), nullptr};
    ASSERT_GT(q.open(&done, nullptr, "/bin/sh", sh), 0);
    done.wait();
    string text;
    // Returns the number of bytes collected: "oops" and its newline make 5.
    EXPECT_EQ(q.reportStdErr(&text), 5);
    EXPECT_EQ(text, "oops\n");
}

TEST(ProcessTest, TheEnvironmentGivenIsTheChildsAndItsUsageIsKept) {
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    Process p;
    Event exit_event;
    // Replaces the inherited environment instead of adding to it, which is why HOME must not turn
    // up in the output.
    p.setEnvironment({"ONLY=this", "OTHER=that"});
    // Some CPU time to show in the usage, then the environment.
    char* argv[] = {arg("sh"), arg("-c"), arg("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; env"), nullptr};
    FileDesc* fds[2] = {nullptr, ends[1]};
    ASSERT_GT(p.spawnv(&exit_event, 2, fds, "/bin/sh", argv), 0);
    // The read loop below ends only when no write end is open, so this copy has to go as well as
    // the child's.
    delete ends[1];
    exit_event.wait();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ends[0]->read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    delete ends[0];
    EXPECT_NE(text.find("ONLY=this\n"), std::string::npos);
    EXPECT_NE(text.find("OTHER=that\n"), std::string::npos);
    EXPECT_EQ(text.find("HOME="), std::string::npos);
    const struct rusage ru = p.usage();
    // User and system time are added up in microseconds, since a short run may be charged mostly
    // to either one.
    EXPECT_GT(ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec,
              0);
    EXPECT_GT(ru.ru_maxrss, 0);
}

TEST(ProcessTest, WithoutExitEventTheCallerWaitsForTheChild) {
    Process p;
    char* argv[] = {arg("true"), nullptr};
    // With no Event the child is left for the caller to reap, so waitpid returns its pid here
    // instead of -1.
    int pid = p.spawnv(nullptr, -1, nullptr, "/bin/true", argv);
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTest, BadArgumentsAreRefused) {
    Process p;
    EXPECT_EQ(p.spawnl(nullptr, -1, nullptr, "", "x", nullptr), -1);
    EXPECT_EQ(p.spawnv(nullptr, -1, nullptr, nullptr, nullptr), -1);
}

// Does nothing; its address serves as a marker. Registering a handler returns the previous one, so
// putting spy in place shows what was installed before.
void spy(int) {}

TEST(ProcessMgrTest, FirstLockRegistersTheChildHandlerOnce) {
    ProcessMgr mgr;
    EXPECT_EQ(mgr.initialized(), 0);
    EXPECT_EQ(mgr.initial_code(), 0);
    Thread::SignalHandler before = Thread::register_signal_handler(SIGCHLD, spy);
    mgr.lock();
    EXPECT_EQ(mgr.initialized(), 1);
    // Reads back the handler set by the first lock and leaves spy in its place, so a second
    // registration would show up in the last check.
    EXPECT_EQ(Thread::register_signal_handler(SIGCHLD, spy), &Process::handle);
    mgr.lock();  // already initialised: the handler stays as it is
    EXPECT_EQ(Thread::register_signal_handler(SIGCHLD, before), &spy);
}

}  // namespace
