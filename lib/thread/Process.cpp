// Child processes: fork and exec from an argument vector, descriptor set-up, reaping and exit events.
#include "thread/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>

#include "thread/Event.h"
#include "thread/FileDesc.h"
#include "thread/Thread.h"
#include "thread/ThreadInternal.h"
#include "util/String.h"

namespace {

// Runs child programs and collects their results. Process::start lays out the argument,
// environment and descriptor tables before the fork, ProcessMgr::spawn forks and records the pid,
// and the child sets up its descriptors and executes the program. On SIGCHLD, Process::handle
// calls reap, which stores the status and usage of ended children and posts their exit events. The
// manager's recursive mutex guards its lists and the run state of each Process, and stays held
// from start until the pid is recorded.
constexpr int kMaxChildFds = 256;
constexpr size_t kMaxStdErr = 64 * 1024;

// Null makes theProcessMgr answer its fallback. The release store and acquire load let a thread
// that sees an installed manager also see it fully built.
std::atomic<ProcessMgr*> g_installed{nullptr};

void close_from(int first) {
    // The loop below is for a kernel that refuses close_range. An unknown limit (-1) or one above
    // 65536 becomes 65536, which bounds the loop.
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = first; fd < max; ++fd) ::close(fd);
}

// In the child: descriptor i becomes fds[i] (-1: /dev/null), everything else is closed. Only
// async-signal-safe calls; no allocation.
int setup_child_descriptors(const std::vector<int>& fds) {
    const int n = static_cast<int>(fds.size());
    if (n == 0) {
        close_from(3);
        return 0;
    }
    int high[kMaxChildFds];
    // Every source is first copied to a number of n or higher, so that the dup2 calls onto 0 to
    // n-1 cannot overwrite one still needed. With fds {1, 0}, writing 1 onto 0 directly would lose
    // the old 0 before it reached 1.
    for (int i = 0; i < n; ++i) {
        high[i] = -1;
        if (fds[i] >= 0 && (high[i] = fcntl(fds[i], F_DUPFD, n)) < 0) return -1;
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return -1;
    int null_high = fcntl(null_fd, F_DUPFD, n);
    if (null_high < 0) return -1;
    for (int i = 0; i < n; ++i)
        if (dup2(high[i] >= 0 ? high[i] : null_high, i) < 0) return -1;
    // Drops the high copies together with everything else inherited from n upwards.
    close_from(n);
    return 0;
}

}  // namespace

// ---- ProcessMgr ----

ProcessMgr::~ProcessMgr() = default;

ProcessMgr* ProcessMgr::theProcessMgr() {
    ProcessMgr* mgr = g_installed.load(std::memory_order_acquire);
    if (mgr) return mgr;
    static ProcessMgr* fallback = new ProcessMgr;  // never destroyed: the signal thread may still reap
    return fallback;
}

void ProcessMgr::install(ProcessMgr* mgr) { g_installed.store(mgr, std::memory_order_release); }

void ProcessMgr::init() {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    // The base lock() comes through here too, so spawn has the handler registered before it forks.
    if (initialized_ != 0) return;
    initialized_ = 1;
    Thread::register_signal_handler(SIGCHLD, &Process::handle);
}

int ProcessMgr::spawn(Process* p) {
    lock();
    std::lock_guard<std::recursive_mutex> l(mutex_);
    // Under the mutex: the child handler cannot look for this child before its pid is recorded.
    int pid = fork(p);
    if (pid > 0) {
        p->pid_ = pid;
        p->ended_ = false;
        p->status_ = 0;
    }
    unlock();
    return pid;
}

int ProcessMgr::fork(Process* p) {
    // The parent gets the pid or -1 at once; the rest runs in the child. It leaves through _exit,
    // because exit would flush stdio buffers and run exit handlers copied from the parent. Status
    // 1 means that descriptor set-up failed, 127 that the program could not be executed.
    pid_t pid = ::fork();
    if (pid != 0) return static_cast<int>(pid);
    thread_internal::reset_signals_for_exec();
    if (setup_child_descriptors(p->child_fds_) != 0) {
        p->init_failure();
        _exit(1);
    }
    p->initialize();
    p->execIt();
    p->exec_failure();
    _exit(127);
}

void ProcessMgr::post(Process* p) {
    // The hook runs first, so its work is done before a waiter on the exit event wakes.
    p->terminated();
    Event* ev = p->exit_event_;
    if (!ev) return;
    // The event's lock makes the posted test and the post one step for others that use the same
    // lock.
    ev->lock().p();
    if (!ev->posted()) ev->do_post(p->status_);
    ev->lock().v();
}

void ProcessMgr::reap() {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    // Each pid is asked for by itself, since one SIGCHLD may stand for several children, and a
    // child without an exit event must be left for its caller to wait for. Indexing stays valid if
    // a terminated hook creates a Process and so grows live_.
    for (size_t i = 0; i < live_.size(); ++i) {
        Process* p = live_[i];
        if (!p->exit_event_ || p->pid_ <= 0 || p->ended_) continue;
        int status = 0;
        struct rusage ru {};
        if (wait4(p->pid_, &status, WNOHANG, &ru) != p->pid_) continue;
        p->status_ = status;
        p->rusage_ = ru;
        // Set before post, so that the hook and the event's waiters find ended() true with the
        // status and usage in place.
        p->ended_ = true;
        post(p);
    }
    orphans_.erase(std::remove_if(orphans_.begin(), orphans_.end(),
                                  [](pid_t pid) {
                                      int status;
                                      pid_t r = waitpid(pid, &status, WNOHANG);
                                      // An orphan is dropped once reaped, or when ECHILD says
                                      // there is no such child to wait for. An answer of 0 means
                                      // it still runs and keeps it listed.
                                      return r == pid || (r < 0 && errno == ECHILD);
                                  }),
                   orphans_.end());
}

// ---- Process ----

Process::Process() : mgr_(ProcessMgr::theProcessMgr()), interrupt_code_(mgr_->initial_code()) {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    mgr_->live_.push_back(this);
}

Process::~Process() {
    retire();
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    if (stderr_capture_ >= 0) ::close(stderr_capture_);
}

void Process::retire() {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    // A subclass destructor may have been here already; going on would list a running child's pid
    // in orphans_ twice.
    if (retired_) return;
    retired_ = true;
    auto& live = mgr_->live_;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    // Still running: it is reaped later, so that it does not stay a zombie.
    if (exit_event_ && pid_ > 0 && !ended_) mgr_->orphans_.push_back(pid_);
}

int Process::execIt() {
    // An empty list given to setEnvironment still counts: envp_ is then just the closing null, and
    // the child starts with no variables.
    if (has_env_)
        execve(path_.c_str(), argv_.data(), envp_.data());
    else
        execv(path_.c_str(), argv_.data());
    return -1;
}

void Process::setEnvironment(std::vector<std::string> env) {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    env_ = std::move(env);
    has_env_ = true;
}

int Process::spawnl(Event* exit_event, int nfds, FileDesc** fds, const char* path, ...) {
    std::vector<std::string> args;
    va_list ap;
    va_start(ap, path);
    for (const char* a = va_arg(ap, const char*); a; a = va_arg(ap, const char*)) args.emplace_back(a);
    va_end(ap);
    return start(exit_event, nfds, fds, false, path, std::move(args));
}

int Process::spawnv(Event* exit_event, int nfds, FileDesc** fds, const char* path, char* const argv[]) {
    std::vector<std::string> args;
    for (int i = 0; argv && argv[i]; ++i) args.emplace_back(argv[i]);
    return start(exit_event, nfds, fds, false, path, std::move(args));
}

int Process::open(Event* end_event, FileDesc** fds, const char* path, char* const argv[]) {
    std::vector<std::string> args;
    for (int i = 0; argv && argv[i]; ++i) args.emplace_back(argv[i]);
    // A null fds becomes three null entries, not a null table, because start takes a null table to
    // mean that the child keeps the caller's descriptors.
    FileDesc* std_fds[3] = {fds ? fds[0] : nullptr, fds ? fds[1] : nullptr, fds ? fds[2] : nullptr};
    return start(end_event, 3, std_fds, std_fds[2] == nullptr, path, std::move(args));
}

int Process::start(Event* exit_event, int nfds, FileDesc** fds, bool capture_stderr, const char* path,
                   std::vector<std::string> args) {
    if (!path || !*path || nfds > kMaxChildFds) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    // Without an exit event nothing here ever sets ended_, so such a Process may be started again;
    // waiting for the earlier pid is the caller's task.
    if (pid_ > 0 && !ended_ && exit_event_) {
        errno = EBUSY;  // the previous child still runs
        return -1;
    }
    path_ = path;
    args_ = std::move(args);
    if (args_.empty()) args_.push_back(path_);
    argv_.clear();
    // The pointers refer into the strings of args_, so they are collected only after args_ has its
    // final content.
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    envp_.clear();
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    rusage_ = {};
    child_fds_.clear();
    if (nfds >= 0 && fds) {
        // At least three entries, so that descriptors 0 to 2 are covered: nfds 1 gives {fd, -1,
        // -1}, with output and error on /dev/null.
        child_fds_.assign(static_cast<size_t>(std::max(nfds, 3)), -1);
        for (int i = 0; i < nfds; ++i) child_fds_[i] = fds[i] ? fds[i]->fd() : -1;
    }
    if (stderr_capture_ >= 0) {
        ::close(stderr_capture_);
        stderr_capture_ = -1;
    }
    if (capture_stderr) {
        // Close-on-exec does not keep the capture from this child, because the duplicate that dup2
        // puts on descriptor 2 does not carry the flag.
        stderr_capture_ = memfd_create("oxbar-stderr", MFD_CLOEXEC);
        if (stderr_capture_ < 0) return -1;
        child_fds_[2] = stderr_capture_;
    }
    exit_event_ = exit_event;
    ended_ = false;
    return mgr_->spawn(this);
}

int Process::reportStdErr(string* out) {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    if (stderr_capture_ < 0 || !out) return 0;
    char buf[4096];
    size_t total = 0;
    while (total < kMaxStdErr) {
        // pread leaves the file offset alone, which the child's descriptor shares and writes at.
        // Each call starts again from offset 0, so a second call appends the same text again.
        ssize_t n = pread(stderr_capture_, buf, std::min(sizeof buf, kMaxStdErr - total), static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    return static_cast<int>(total);
}

pid_t Process::pid() const {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    return pid_;
}

int Process::status() const {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    return status_;
}

struct rusage Process::usage() const {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    return rusage_;
}

bool Process::ended() const {
    std::lock_guard<std::recursive_mutex> l(mgr_->mutex_);
    return ended_;
}

// The manager is looked up at each signal, so one installed after registration does the reaping.
void Process::handle(int) { ProcessMgr::theProcessMgr()->reap(); }
