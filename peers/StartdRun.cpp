// The startd's execution of steps: the task children, the running table's life and the schedd's orders.
#include "peers/StartdRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/Credential.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "net/NetProcess.h"
#include "peers/PeerProcess.h"
#include "peers/Startd.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/FileDesc.h"
#include "thread/Process.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "util/FileWrite.h"

namespace {

constexpr int kMaxTasks = 4096;
constexpr int kContextElement = 17;  // the element type of a context
constexpr int kStartedAttempts = 6;
static_assert(StartdRun::kUnknownStatus == Step::kWaitStatusUnknown);
// The signals a task's starter ignores: those sent to the task's process group (SIGTERM when the step is
// ended) and those a task may send its own group. SIGKILL ends the starter with its task.
constexpr int kStarterIgnores[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};
// A status file: the starter's pid, the wait status, user and system time (seconds, microseconds) and the
// rusage counters, blank-separated on one line.
constexpr int kStatusFields = 6 + Rusage::kCounters;
// A starter's process name (at most 15 bytes) and the first word of its command line.
constexpr char kStarterName[] = "Oxbar_starter";

// What a child tells its parent through the report pipe when it cannot exec.
enum Stage : int {
    kStageSession = 1,
    kStageCredentials,
    kStageLimits,
    kStageDirectory,
    kStageInput,
    kStageOutput,
    kStageError,
    kStageExec,
    kStageStarter,
};

const char* stage_text(int stage) {
    switch (stage) {
        case kStageSession: return "cannot start a session";
        case kStageCredentials: return "cannot take the owner's credentials";
        case kStageLimits: return "cannot set a limit";
        case kStageDirectory: return "cannot change to the initial directory";
        case kStageInput: return "cannot open the input file";
        case kStageOutput: return "cannot open the output file";
        case kStageError: return "cannot open the error file";
        case kStageExec: return "cannot execute the program";
        case kStageStarter: return "cannot start the task under its starter";
        default: return "cannot start";
    }
}

struct ChildReport {
    int stage;
    int err;
};

void signal_group(pid_t pid, int sig) {
    if (pid <= 0) return;
    // The task leads its own process group; the pid alone covers a child that has not started its session.
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// What is left of the group of a starter that has ended (reaped, or found gone). While the group has members
// its number is given to no new process; once it is empty the number is free, and a live process that holds
// it is some other process (of another daemon, say) that must be left alone. Never the lone pid: the
// starter is gone. A zombie still holds its own number, so its group is the starter's.
void signal_ended_group(pid_t pid, int sig) {
    if (pid <= 0) return;
    if (::kill(pid, 0) == 0 && StartdRun::processStartTicks(pid) >= 0) return;
    ::kill(-pid, sig);
}

// The words of an arguments text, split at blanks and tabs (no shell, no quoting).
std::vector<std::string> split_words(const string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text.view()) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The decimal text of v at buf (at most 20 bytes); answers its length. Without the C library: a starter is
// the fork of a threaded process and makes async-signal-safe calls only.
size_t put_number(char* buf, long long v) {
    char digits[24];
    size_t n = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t len = 0;
    if (v < 0) buf[len++] = '-';
    while (n > 0) buf[len++] = digits[--n];
    return len;
}

// The fields of a /proc/<pid>/stat file from the state (field 3 as proc(5) numbers them) to field last; fewer
// when the file cannot be read or is shorter. The command name before them is in parentheses and may hold
// blanks: they follow the last ')'. Several threads read at once: no hidden scanning state.
std::vector<std::string> stat_fields(const char* path, int last) {
    std::vector<std::string> out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[2048];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return out;
    buf[n] = '\0';
    char* p = std::strrchr(buf, ')');
    if (!p) return out;
    char* rest = nullptr;
    for (char* tok = ::strtok_r(p + 1, " \n", &rest); tok && static_cast<int>(out.size()) < last - 2;
         tok = ::strtok_r(nullptr, " \n", &rest))
        out.emplace_back(tok);
    return out;
}

// This process's argument strings, as the kernel shows them in /proc/<pid>/cmdline: arg_start to arg_end
// (fields 48 and 49 of /proc/self/stat). Empty when not shown.
struct ArgumentArea {
    char* start = nullptr;
    size_t size = 0;
};

ArgumentArea argument_area() {
    static const ArgumentArea area = [] {
        ArgumentArea a;
        const std::vector<std::string> f = stat_fields("/proc/self/stat", 49);
        if (f.size() != 47) return a;
        const unsigned long long start = std::strtoull(f[45].c_str(), nullptr, 10);
        const unsigned long long end = std::strtoull(f[46].c_str(), nullptr, 10);
        if (start != 0 && end > start) {
            a.start = reinterpret_cast<char*>(static_cast<uintptr_t>(start));
            a.size = static_cast<size_t>(end - start);
        }
        return a;
    }();
    return area;
}

std::string status_text(int status) {
    return status == StartdRun::kUnknownStatus ? std::string("status unknown") : "status " + std::to_string(status);
}

bool env_name_is(const string& entry, const char* name) {
    const size_t n = std::strlen(name);
    return static_cast<size_t>(entry.length()) > n && std::strncmp(entry.c_str(), name, n) == 0 && entry.c_str()[n] == '=';
}

}  // namespace

// Everything a task's child needs, made before the fork (the child of a threaded process may not allocate).
struct StartdRun::Plan {
    string stepId;
    std::string executable;
    std::vector<std::string> args;  // argument 0 first
    std::vector<std::string> env;
    std::string shell;  // for a script without a #! line
    std::string initialDir;
    std::string input, output, error;
    struct Limit {
        int resource;
        int64_t hard, soft;
    };
    std::vector<Limit> limits;
    mode_t umask = StepVars::kDefaultUmask;  // the submitter's
    Credential credential;
    bool asRoot = false;
    int instances = 1;  // task instances on this machine
    // The step's instances on every machine share the files: only the first instance of the step's first
    // machine (the host file's first line) truncates them, every other one appends.
    bool sharedFiles = false;
    bool firstMachine = true;
};

// One task instance: the child's set-up between fork and exec, and its end in the parent.
class TaskProcess : public Process {
public:
    TaskProcess(StartdRun* run, std::shared_ptr<const StartdRun::Plan> plan, size_t index)
        : run_(run),
          plan_(std::move(plan)),
          index_(index),
          status_path_(run->statusFilePath(plan_->stepId, index)),
          status_temp_(status_path_ + ".tmp"),
          title_(std::string(kStarterName) + " " + plan_->stepId.c_str() + " " + std::to_string(index)),
          arguments_(argument_area()),
          exit_event_("task exit") {
        // Room for the interpreter, its argument and the script ahead of the arguments.
        alt_argv_.resize(plan_->args.size() + 4, nullptr);
    }

    // Starts the child, which waits for go(); its pid, or -1.
    int start(std::string* why) {
        FileDesc* go[2];
        FileDesc* report[2];
        if (FileDesc::pipe(go) != 0) {
            *why = std::strerror(errno);
            return -1;
        }
        if (FileDesc::pipe(report) != 0) {
            *why = std::strerror(errno);
            delete go[0];
            delete go[1];
            return -1;
        }
        go_ = go[1];
        report_ = report[0];
        setEnvironment(plan_->env);
        std::vector<char*> argv;
        for (const std::string& a : plan_->args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        FileDesc* fds[5] = {nullptr, nullptr, nullptr, go[0], report[1]};
        const int pid = spawnv(&exit_event_, 5, fds, plan_->executable.c_str(), argv.data());
        if (pid < 0) *why = std::strerror(errno);
        delete go[0];
        delete report[1];
        return pid;
    }
    // Lets the child go on and waits until it has executed the program or failed: true when it executed.
    bool go(std::string* why) {
        char c = 'g';
        const bool sent = go_->write(&c, 1) == 1;
        delete go_;
        go_ = nullptr;
        if (!sent) {
            *why = "the task ended before it was let go";
            return false;
        }
        ChildReport r{};
        ssize_t n = report_->read(&r, sizeof r);
        delete report_;
        report_ = nullptr;
        if (n == 0) return true;  // the pipe closed on exec
        if (n == static_cast<ssize_t>(sizeof r)) {
            *why = string::format("%s: %s", stage_text(r.stage), std::strerror(r.err)).c_str();
        } else {
            *why = "the task ended before it started";
        }
        return false;
    }
    // Drops the child before it runs anything: it sees the pipe close and exits.
    void abandon() {
        delete go_;
        go_ = nullptr;
        delete report_;
        report_ = nullptr;
    }
    // Off the process manager's list before the exit event goes.
    ~TaskProcess() override {
        retire();
        abandon();
    }

    // In the child: descriptors 3 (go) and 4 (report) are the pipes, 0-2 /dev/null. This process becomes the
    // task's starter: it leads the session, forks the task (which goes on below to its exec) and stays its
    // parent, so that the task's status outlives a startd that dies meanwhile (see keep).
    void initialize() override {
        if (::setsid() < 0) fail(kStageSession, errno);
        ::fcntl(4, F_SETFD, FD_CLOEXEC);
        char c = 0;
        ssize_t n;
        do {
            n = ::read(3, &c, 1);
        } while (n < 0 && errno == EINTR);
        // The startd went away (or gave the task up) before it recorded it: nothing ran.
        if (n != 1) ::_exit(127);
        ::close(3);
        // Held back until the starter ignores them (or the task takes them), so that none sent to the group
        // meanwhile ends the starter.
        sigset_t held;
        sigemptyset(&held);
        for (int sig : kStarterIgnores) sigaddset(&held, sig);
        ::sigprocmask(SIG_BLOCK, &held, nullptr);
        const pid_t task = ::fork();
        if (task < 0) fail(kStageStarter, errno);
        if (task > 0) keep(task);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const Credential& cred = plan_->credential;
        if (cred.setProcessCredentials() != Credential::kOk) fail(kStageCredentials, EPERM);
        ::umask(plan_->umask);
        for (const StartdRun::Plan::Limit& l : plan_->limits) {
            struct rlimit now {};
            if (::getrlimit(l.resource, &now) != 0) fail(kStageLimits, errno);
            // What the owner may have: never more than this process had.
            rlim_t max = now.rlim_max;
            if (l.hard >= 0 && (max == RLIM_INFINITY || static_cast<rlim_t>(l.hard) < max))
                max = static_cast<rlim_t>(l.hard);
            rlim_t cur = l.soft >= 0 ? static_cast<rlim_t>(l.soft) : now.rlim_cur;
            if (max != RLIM_INFINITY && (cur == RLIM_INFINITY || cur > max)) cur = max;
            struct rlimit want = {cur, max};
            if (::setrlimit(l.resource, &want) != 0) fail(kStageLimits, errno);
        }
        if (!plan_->initialDir.empty() && ::chdir(plan_->initialDir.c_str()) != 0) fail(kStageDirectory, errno);
        // Opened as the owner: a task gets no file its owner could not open. Non-blocking, so that a FIFO
        // cannot hold the start up.
        // Several instances (here or on other machines) share the files: the first truncates, every write of
        // each goes to the end.
        const int mode = plan_->sharedFiles ? (index_ == 0 && plan_->firstMachine ? O_TRUNC | O_APPEND : O_APPEND)
                                            : O_TRUNC;
        reopen(0, plan_->input, O_RDONLY, kStageInput);
        reopen(1, plan_->output, O_WRONLY | O_CREAT | mode, kStageOutput);
        // One file for both is one open file, so that neither writes over the other.
        if (plan_->error == plan_->output) {
            if (::dup2(1, 2) < 0) fail(kStageError, errno);
        } else {
            reopen(2, plan_->error, O_WRONLY | O_CREAT | mode, kStageError);
        }
    }

    // The program itself; a file beginning with "#!" through its interpreter, and a file the system does not
    // execute (a job command file without a #! line, or without execute permission) through the shell.
    int execIt() override {
        char* const* argv = execArgv();
        char* const* envp = execEnvp();
        const char* path = execPath();
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        ssize_t n = -1;
        if (fd >= 0) {
            n = ::read(fd, line_, sizeof line_ - 1);
            ::close(fd);
        }
        if (n >= 2 && line_[0] == '#' && line_[1] == '!') {
            line_[n] = '\0';
            char* p = line_ + 2;
            while (*p == ' ' || *p == '\t') ++p;
            char* interp = p;
            while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
            char* arg = nullptr;
            if (*p == ' ' || *p == '\t') {
                *p++ = '\0';
                while (*p == ' ' || *p == '\t') ++p;
                if (*p && *p != '\n') {
                    arg = p;
                    while (*p && *p != '\n') ++p;
                    while (p > arg && (p[-1] == ' ' || p[-1] == '\t')) --p;
                }
            }
            *p = '\0';
            if (*interp) {
                size_t k = 0;
                alt_argv_[k++] = interp;
                if (arg) alt_argv_[k++] = arg;
                alt_argv_[k++] = const_cast<char*>(path);
                for (size_t i = 1; argv[i]; ++i) alt_argv_[k++] = argv[i];
                alt_argv_[k] = nullptr;
                ::execve(interp, alt_argv_.data(), envp);
                return -1;
            }
        }
        ::execve(path, argv, envp);
        if ((errno == ENOEXEC || errno == EACCES) && n >= 0) {
            size_t k = 0;
            alt_argv_[k++] = const_cast<char*>(plan_->shell.c_str());
            alt_argv_[k++] = const_cast<char*>(path);
            for (size_t i = 1; argv[i]; ++i) alt_argv_[k++] = argv[i];
            alt_argv_[k] = nullptr;
            ::execve(plan_->shell.c_str(), alt_argv_.data(), envp);
        }
        return -1;
    }
    void exec_failure() override { fail(kStageExec, errno); }

    // In the parent, once reaped (the process manager's mutex held): the starter's end, which follows its
    // task's.
    void terminated() override { run_->taskEnded(plan_->stepId, index_, pid(), status(), usage()); }

private:
    // The starter: waits for the task, writes its status file and ends as the task ended. A startd that is
    // gone by then finds the file when it starts again (StartdRun::recover); a live one reads it on the
    // starter's end. Only async-signal-safe calls from here on.
    [[noreturn]] void keep(pid_t task) {
        ::close(4);  // the report pipe is the task's now: it closes on the task's exec
        retitle();
        // A signal held back since before the fork was meant for the task: it gets it.
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (int sig : kStarterIgnores) ::sigaction(sig, &ignore, nullptr);
        for (int sig : kStarterIgnores)
            if (sigismember(&pending, sig) == 1) ::kill(task, sig);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int status = 0;
        struct rusage ru {};
        pid_t r;
        do {
            r = ::wait4(task, &status, 0, &ru);
        } while (r < 0 && errno == EINTR);
        if (r != task) ::_exit(127);
        writeStatus(status, ru);
        // Ended as the task ended, for a startd that reaps this process and finds no file.
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            struct rlimit no_core {0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(sig, &dfl, nullptr);
            ::kill(::getpid(), sig);
            ::_exit(128 + sig);
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    // Named as what it is, not as the startd it was forked from, so that what finds the startd by its name
    // or command line (ps, pgrep, quickstart stop) leaves the starters, which ignore SIGTERM, to their
    // tasks: "Oxbar_starter <step id> <task index>".
    void retitle() const {
        ::prctl(PR_SET_NAME, kStarterName, 0, 0, 0);
        if (arguments_.size == 0) return;
        const size_t n = std::min(title_.size(), arguments_.size - 1);
        std::memcpy(arguments_.start, title_.data(), n);
        std::memset(arguments_.start + n, 0, arguments_.size - n);
    }
    // The status file, whole or not at all: written to its temporary name, synced, renamed.
    void writeStatus(int status, const struct rusage& ru) const {
        const long long fields[kStatusFields] = {
            ::getpid(),          status,       ru.ru_utime.tv_sec, ru.ru_utime.tv_usec, ru.ru_stime.tv_sec,
            ru.ru_stime.tv_usec, ru.ru_maxrss, ru.ru_ixrss,        ru.ru_idrss,         ru.ru_isrss,
            ru.ru_minflt,        ru.ru_majflt, ru.ru_nswap,        ru.ru_inblock,       ru.ru_oublock,
            ru.ru_msgsnd,        ru.ru_msgrcv, ru.ru_nsignals,     ru.ru_nvcsw,         ru.ru_nivcsw};
        char text[kStatusFields * 22 + 2];
        size_t len = 0;
        for (int i = 0; i < kStatusFields; ++i) {
            if (i > 0) text[len++] = ' ';
            len += put_number(text + len, fields[i]);
        }
        text[len++] = '\n';
        const int fd = ::open(status_temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        bool ok = true;
        for (size_t done = 0; ok && done < len;) {
            const ssize_t w = ::write(fd, text + done, len - done);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += static_cast<size_t>(w);
        }
        ok = ok && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(status_temp_.c_str(), status_path_.c_str()) != 0) ::unlink(status_temp_.c_str());
    }

    [[noreturn]] static void fail(int stage, int err) {
        ChildReport r{stage, err};
        (void)!::write(4, &r, sizeof r);
        ::_exit(127);
    }
    static void reopen(int target, const std::string& path, int flags, int stage) {
        const std::string& p = path.empty() ? kDevNull : path;
        int fd = ::open(p.c_str(), flags | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0) fail(stage, errno);
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        if (fd != target) {
            if (::dup2(fd, target) < 0) fail(stage, errno);
            ::close(fd);
        }
    }
    static inline const std::string kDevNull = "/dev/null";

    StartdRun* run_;
    std::shared_ptr<const StartdRun::Plan> plan_;
    size_t index_;
    std::string status_path_;
    std::string status_temp_;
    std::string title_;
    ArgumentArea arguments_;  // found here, before the fork: the starter only writes over it
    Event exit_event_;
    FileDesc* go_ = nullptr;
    FileDesc* report_ = nullptr;
    std::vector<char*> alt_argv_;
    char line_[256] = {};
};

// SIGKILL for what is left of a step after the grace.
class StartdRun::KillTimer : public SynchronizationEvent {
public:
    KillTimer(StartdRun& run, string stepId) : run_(run), step_id_(std::move(stepId)) {}
    void post_ready() override { run_.escalate(step_id_); }
    Timer& timer() { return timer_; }

private:
    StartdRun& run_;
    string step_id_;
    Timer timer_;  // last: cancelled (and waited for) before the rest goes
};

void StartdRunTimer::IntervalAction() { run_.poll(); }

UsageFigures UsageFigures::of(const Rusage& r) {
    UsageFigures f;
    f.userSeconds = r.user_seconds_;
    f.userMicroseconds = r.user_microseconds_;
    f.systemSeconds = r.system_seconds_;
    f.systemMicroseconds = r.system_microseconds_;
    f.timestamp = r.timestamp_;
    f.counters = r.counters_;
    return f;
}

void UsageFigures::fill(Rusage& r) const {
    r.user_seconds_ = userSeconds;
    r.user_microseconds_ = userMicroseconds;
    r.system_seconds_ = systemSeconds;
    r.system_microseconds_ = systemMicroseconds;
    r.timestamp_ = timestamp;
    r.counters_ = counters;
}

// ---- StartdRun ----

StartdRun::StartdRun(StartdRunSettings settings, StepReporter* reporter)
    : settings_(std::move(settings)),
      reporter_(reporter),
      table_(settings_.spool + "/running"),
      tasks_lock_("startd tasks", kRankLeaf),
      timer_(*this) {}

StartdRun::~StartdRun() {
    timer_.stop();
    std::map<std::string, std::unique_ptr<KillTimer>> timers;
    tasks_lock_.p();
    timers.swap(kill_timers_);
    tasks_lock_.v();
    timers.clear();
    // Children still running stay (their objects are kept by the process manager's orphan list).
    tasks_lock_.p();
    auto children = std::move(children_);
    children_.clear();
    tasks_lock_.v();
}

bool StartdRun::safeStepId(const string& text) {
    if (text.empty() || text.length() > 1024 || text.c_str()[0] == '.') return false;
    for (char c : text.view())
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

int64_t StartdRun::processStartTicks(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    // The state is field 3, the start time field 22.
    const std::vector<std::string> f = stat_fields(path, 22);
    if (f.size() != 20) return -1;
    // A zombie has ended; its parent has not reaped it yet.
    if (f[0] == "Z" || f[0] == "X") return -1;
    return std::atoll(f[19].c_str());
}

bool StartdRun::processAlive(pid_t pid, int64_t startTicks) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    const int64_t t = processStartTicks(pid);
    return t >= 0 && (startTicks == 0 || t == startTicks);
}

std::string StartdRun::hostFilePath(const string& stepId) const {
    return settings_.spool + "/hostfile." + stepId.c_str();
}

std::string StartdRun::scriptPath(const string& stepId) const {
    return settings_.spool + "/script." + stepId.c_str();
}

std::string StartdRun::statusFilePath(const string& stepId, size_t index) const {
    return settings_.spool + "/status." + stepId.c_str() + "." + std::to_string(index);
}

bool StartdRun::readStatusFile(const std::string& path, pid_t starter, int* status, struct rusage* usage) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char text[kStatusFields * 22 + 2];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0 || text[n - 1] != '\n') return false;
    text[n] = '\0';
    long long f[kStatusFields];
    const char* p = text;
    for (int i = 0; i < kStatusFields; ++i) {
        char* end = nullptr;
        errno = 0;
        f[i] = std::strtoll(p, &end, 10);
        // Blank-separated; the line end after the last field only.
        if (end == p || errno != 0 || (*end != ' ' && *end != '\n') ||
            (*end == '\n') != (i == kStatusFields - 1))
            return false;
        p = end + 1;
    }
    if (p != text + n || f[0] != starter || f[1] < INT32_MIN || f[1] > INT32_MAX) return false;
    *status = static_cast<int>(f[1]);
    *usage = {};
    usage->ru_utime = {static_cast<time_t>(f[2]), static_cast<suseconds_t>(f[3])};
    usage->ru_stime = {static_cast<time_t>(f[4]), static_cast<suseconds_t>(f[5])};
    long* counters[Rusage::kCounters] = {
        &usage->ru_maxrss, &usage->ru_ixrss,    &usage->ru_idrss,   &usage->ru_isrss,   &usage->ru_minflt,
        &usage->ru_majflt, &usage->ru_nswap,    &usage->ru_inblock, &usage->ru_oublock, &usage->ru_msgsnd,
        &usage->ru_msgrcv, &usage->ru_nsignals, &usage->ru_nvcsw,   &usage->ru_nivcsw};
    for (int k = 0; k < Rusage::kCounters; ++k) *counters[k] = static_cast<long>(f[6 + k]);
    return true;
}

bool StartdRun::takeStatusFile(const string& stepId, size_t index, RunningTask& t, Rusage* usage) const {
    int status = 0;
    struct rusage ru {};
    if (!readStatusFile(statusFilePath(stepId, index), t.pid, &status, &ru)) return false;
    t.status = status;
    Rusage r;
    r.set(ru, Clock::get().now());
    usage->add(r);
    return true;
}

void StartdRun::removeStatusFiles(const string& stepId, size_t tasks) const {
    for (size_t i = 0; i < tasks; ++i) {
        const std::string path = statusFilePath(stepId, i);
        ::unlink(path.c_str());
        ::unlink((path + ".tmp").c_str());
    }
}

bool StartdRun::writeStepFile(const std::string& path, const std::string& text, mode_t mode, const Plan& plan,
                              string* why) const {
    std::string tmp = path + ".XXXXXX";
    bool ok = write_synced_temp(tmp, text.data(), text.size(), mode) == 0;
    // The owner's own file: its tasks read it as the owner.
    if (ok && plan.asRoot)
        ok = ::chown(tmp.c_str(), static_cast<uid_t>(plan.credential.resolvedUid()),
                     static_cast<gid_t>(plan.credential.resolvedGid())) == 0;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        *why = string::format("cannot write %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
    }
    return ok;
}

void StartdRun::saveOrLog_locked(const char* what) {
    std::string why;
    if (!table_.save_locked(&why))
        dprintfx(D_ALWAYS, "Startd: cannot write the running table (%s): %s.\n", what, why.c_str());
}

int StartdRun::accept(Job& job, Step& step, const string& machine, int tasks, const Vector<string>& hosts,
                      const string& script, const string& scheddHost, string* why) {
    const string& id = step.id();
    if (!safeStepId(id)) {
        *why = "the step id is not usable";
        return kUnreadable;
    }
    if (tasks < 1 || tasks > kMaxTasks) {
        *why = string::format("%d task instances", tasks);
        return kUnreadable;
    }
    if (machine != settings_.machine) {
        *why = string::format("the step is meant for machine %s, not %s", machine.c_str(), settings_.machine.c_str());
        return kCannotRun;
    }
    Credential* jc = job.credential();
    if (!jc || jc->owner().empty()) {
        *why = "the job has no owner";
        return kUnreadable;
    }
    auto plan = std::make_shared<Plan>();
    plan->stepId = id;
    plan->instances = tasks;
    for (int i = 0; i < hosts.size(); ++i)
        if (hosts[i] != machine) plan->sharedFiles = true;
    if (tasks > 1) plan->sharedFiles = true;
    plan->firstMachine = hosts.size() == 0 || hosts[0] == machine;
    plan->credential.owner_ = jc->owner_;
    plan->credential.uid_ = jc->uid_;
    plan->credential.group_ = jc->group_;
    plan->credential.gid_ = jc->gid_;
    if (plan->credential.resolve() != Credential::kOk) {
        *why = string::format("user %s is not known here as the job says", jc->owner().c_str());
        return kCannotRun;
    }
    plan->asRoot = ::geteuid() == 0;
    if (!plan->asRoot && plan->credential.resolvedUid() != static_cast<int>(::geteuid())) {
        // Without root the startd runs its own user's steps only, and never another's as itself.
        *why = string::format("user %s is not the startd's user, and the startd does not run as root",
                              jc->owner().c_str());
        return kForeignUser;
    }

    // What the task runs.
    TaskVars* tv = nullptr;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step.nodes().list().next(nc); n && !tv; n = step.nodes().list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().list().next(tc); t && !tv; t = n->tasks().list().next(tc))
            if (t->taskVars() && !t->taskVars()->executable_.empty()) tv = t->taskVars();
    }
    StepVars* v = step.stepVars();
    if (!tv || !v) {
        *why = "the step names no executable";
        return kUnreadable;
    }
    plan->executable = tv->executable_.c_str();
    plan->args.push_back(plan->executable);
    for (std::string& w : split_words(tv->arguments_)) plan->args.push_back(std::move(w));
    plan->shell = v->shell_.empty() ? "/bin/sh" : v->shell_.c_str();
    plan->initialDir = v->initial_dir_.c_str();
    plan->input = v->input_file_.c_str();
    plan->output = v->output_file_.c_str();
    plan->error = v->error_file_.c_str();
    if (!StepVars::validUmask(v->umask_)) {
        *why = string::format("the umask %d is not between 0 and 0777", v->umask_);
        return kUnreadable;
    }
    plan->umask = static_cast<mode_t>(v->umask_);
    for (int i = 0; i < v->environment_.size(); ++i) {
        const string& e = v->environment_[i];
        if (!std::strchr(e.c_str(), '=') || env_name_is(e, "OX_JOB_ID") || env_name_is(e, "OX_STEP_ID") ||
            env_name_is(e, "OX_HOSTFILE") || env_name_is(e, "OX_TL_PARTITION"))
            continue;
        plan->env.push_back(e.c_str());
    }
    const std::string host_file = hostFilePath(id);
    plan->env.push_back(std::string("OX_JOB_ID=") + job.id().c_str());
    plan->env.push_back(std::string("OX_STEP_ID=") + id.c_str());
    plan->env.push_back("OX_HOSTFILE=" + host_file);
    if (step.job_type_ == Step::kJobTorusline && !step.tl_partition_id_.empty())
        plan->env.push_back(std::string("OX_TL_PARTITION=") + step.tl_partition_id_.c_str());
    for (ProcessLimit* l : {&v->core_limit_, &v->cpu_limit_, &v->data_limit_, &v->nproc_limit_, &v->locks_limit_,
                            &v->as_limit_, &v->memlock_limit_, &v->nofile_limit_, &v->file_limit_, &v->rss_limit_,
                            &v->stack_limit_}) {
        const int r = l->rlimitResource();
        if (r < 0 || (l->hard_ < 0 && l->soft_ < 0)) continue;
        int64_t hard = l->hard_, soft = l->soft_;
        if (hard >= 0 && soft > hard) soft = hard;
        plan->limits.push_back({r, hard, soft});
    }

    table_.lock().p();
    RunningStep* old = table_.find_locked(id);
    if (old && !old->ended) {
        table_.lock().v();
        *why = "the step runs here already";
        return kAlreadyRunning;
    }
    table_.lock().v();

    // The host file: one machine name per task instance; readable by the owner.
    std::string text;
    for (int i = 0; i < hosts.size(); ++i) text += std::string(hosts[i].c_str()) + "\n";
    if (!writeStepFile(host_file, text, 0644, *plan, why)) return kCannotRun;
    if (!script.empty()) {
        plan->executable = scriptPath(id);
        if (!writeStepFile(plan->executable, std::string(script.view()), 0700, *plan, why)) {
            ::unlink(host_file.c_str());
            return kCannotRun;
        }
    }

    auto rec = std::make_unique<RunningStep>();
    rec->stepId = id;
    rec->jobId = job.id();
    rec->scheddHost = scheddHost;
    rec->owner = jc->owner();
    rec->uid = jc->uid_;
    if (StepVars* v = step.stepVars()) rec->className = v->class_name_;
    rec->tasks.resize(static_cast<size_t>(tasks));
    table_.lock().p();
    old = table_.find_locked(id);
    if (old && !old->ended) {
        table_.lock().v();
        *why = "the step runs here already";
        return kAlreadyRunning;
    }
    // What an earlier run of the step left (its starters' status files) goes with it.
    const size_t old_tasks = old ? old->tasks.size() : 0;
    if (old)
        dprintfx(D_ALWAYS, "Startd: step %s starts again; its earlier end was not answered and is dropped.\n",
                 id.c_str());
    table_.remove_locked(id);
    table_.add_locked(std::move(rec));
    std::string err;
    const bool saved = table_.save_locked(&err);
    if (!saved) table_.remove_locked(id);
    table_.lock().v();
    if (!saved) {
        ::unlink(host_file.c_str());
        ::unlink(scriptPath(id).c_str());
        *why = string::format("cannot write the running table: %s", err.c_str());
        return kCannotRun;
    }
    removeStatusFiles(id, std::max(old_tasks, static_cast<size_t>(tasks)));
    tasks_lock_.p();
    plans_[std::string(id.view())] = plan;
    tasks_lock_.v();
    if (accept_hook_) {
        OxLimit& wc = step.stepVars()->wallClockLimit();
        accept_hook_(id, wc.hard_, wc.soft_);
    }
    return kAccepted;
}

void StartdRun::launch(const string& stepId) {
    const std::string key(stepId.view());
    tasks_lock_.p();
    auto pit = plans_.find(key);
    std::shared_ptr<Plan> plan;
    if (pit != plans_.end()) {
        plan = pit->second;
        plans_.erase(pit);
    }
    tasks_lock_.v();
    if (!plan) return;

    table_.lock().p();
    RunningStep* s = table_.find_locked(stepId);
    const size_t n = s ? s->tasks.size() : 0;
    const string schedd = s ? s->scheddHost : string();
    table_.lock().v();

    std::vector<std::unique_ptr<TaskProcess>> procs;
    std::vector<pid_t> pids(n, 0);
    for (size_t i = 0; i < n; ++i) {
        auto p = std::make_unique<TaskProcess>(this, plan, i);
        std::string why;
        pids[i] = p->start(&why);
        if (pids[i] < 0) {
            dprintfx(D_ALWAYS, "Startd: step %s task %zu cannot be started: %s.\n", stepId.c_str(), i, why.c_str());
            pids[i] = 0;
        }
        procs.push_back(std::move(p));
    }
    // Recorded before any task runs, so that a restarted startd knows every process it may find.
    StepEnd end;
    bool end_due = false;
    table_.lock().p();
    s = table_.find_locked(stepId);
    if (s) {
        for (size_t i = 0; i < n; ++i) {
            RunningTask& t = s->tasks[i];
            if (pids[i] > 0 && t.state == RunningTask::kNotStarted) {
                t.pid = pids[i];
                t.startTicks = processStartTicks(pids[i]);
                if (t.startTicks < 0) t.startTicks = 0;
                t.state = RunningTask::kRunning;
                t.child = true;
            } else if (pids[i] <= 0) {
                t.state = RunningTask::kEnded;
                t.status = kNotStartedStatus;
            }
        }
        end_due = finishIfEnded_locked(*s, &end);
    }
    std::string err;
    const bool saved = s && table_.save_locked(&err);
    table_.lock().v();
    if (!saved) {
        if (s) dprintfx(D_ALWAYS, "Startd: cannot write the running table: %s; step %s is not run.\n", err.c_str(), stepId.c_str());
        for (auto& p : procs) p->abandon();
    }
    std::vector<TaskProcess*> ready;
    for (size_t i = 0; i < procs.size() && saved; ++i)
        if (pids[i] > 0) ready.push_back(procs[i].get());
    tasks_lock_.p();
    auto& kept = children_[key];
    for (auto& p : procs) kept.push_back(std::move(p));
    tasks_lock_.v();

    // Task 0 truncates the output files: the others follow once it has its files open.
    int started = 0;
    for (TaskProcess* p : ready) {
        std::string why;
        if (p->go(&why))
            ++started;
        else
            dprintfx(D_ALWAYS, "Startd: a task of step %s cannot be started: %s.\n", stepId.c_str(), why.c_str());
    }
    if (saved && started > 0) {
        dprintfx(D_ALWAYS, "Startd: step %s: %d of %zu tasks started.\n", stepId.c_str(), started, n);
        if (reporter_) reporter_->stepStarted(schedd, stepId, settings_.machine, started);
    }
    if (end_due && reporter_) reporter_->stepEnded(end);
}

bool StartdRun::finishIfEnded_locked(RunningStep& s, StepEnd* end) {
    if (!s.ended && s.allEnded()) {
        s.ended = true;
        s.status = s.firstFailure();
        s.terminating = false;
    }
    if (!s.ended || s.endInFlight) return false;
    s.endInFlight = true;
    end->stepId = s.stepId;
    end->scheddHost = s.scheddHost;
    end->machine = settings_.machine;
    end->status = s.status;
    end->killed = s.killed;
    end->usage = UsageFigures::of(s.usage);
    return true;
}

void StartdRun::taskEnded(const string& stepId, size_t index, pid_t starter, int status,
                          const struct rusage& usage) {
    // The task's own status, as its starter kept it; the starter's end stands for it where there is no file
    // (a starter killed with its task).
    const std::string file = statusFilePath(stepId, index);
    int kept = 0;
    struct rusage kept_usage {};
    const bool from_file = readStatusFile(file, starter, &kept, &kept_usage);
    if (from_file) status = kept;
    StepEnd end;
    bool due = false;
    pid_t pid = 0;
    table_.lock().p();
    RunningStep* s = table_.find_locked(stepId);
    if (s && index < s->tasks.size() && s->tasks[index].state != RunningTask::kEnded) {
        RunningTask& t = s->tasks[index];
        pid = t.pid;
        t.state = RunningTask::kEnded;
        t.status = status;
        Rusage r;
        r.set(from_file ? kept_usage : usage, Clock::get().now());
        s->usage.add(r);
        due = finishIfEnded_locked(*s, &end);
        saveOrLog_locked("a task ended");
    }
    table_.lock().v();
    // Recorded in the table: the file has served.
    if (from_file) ::unlink(file.c_str());
    // What the task left behind in its process group ends with it.
    signal_ended_group(pid, SIGKILL);
    if (s) dprintfx(D_HANDLERS, "Startd: step %s task %zu ended with status %d.\n", stepId.c_str(), index, status);
    if (due) {
        dprintfx(D_ALWAYS, "Startd: step %s ended with %s.\n", stepId.c_str(), status_text(end.status).c_str());
        if (reporter_) reporter_->stepEnded(end);
    }
}

void StartdRun::end(const string& stepId, EndMode mode) {
    std::vector<std::pair<pid_t, int64_t>> pids;
    bool stopped = false;
    table_.lock().p();
    RunningStep* s = table_.find_locked(stepId);
    if (s && !s->ended) {
        if (mode != kLimit) s->killed = true;
        s->terminating = true;
        stopped = s->suspended || s->stopSent;
        s->suspended = false;
        s->stopSent = false;
        for (const RunningTask& t : s->tasks)
            if (t.state == RunningTask::kRunning) pids.emplace_back(t.pid, t.child ? 0 : t.startTicks);
        saveOrLog_locked("a step is ended");
    }
    table_.lock().v();
    if (!s || pids.empty()) return;
    dprintfx(D_ALWAYS, "Startd: ending step %s (%s): SIGTERM to %zu tasks.\n", stepId.c_str(),
             mode == kRemove ? "remove" : mode == kVacate ? "vacate" : "limit", pids.size());
    for (const auto& [pid, ticks] : pids)
        if (ticks == 0 || processAlive(pid, ticks)) signal_group(pid, SIGTERM);
    // The SIGTERM waits in the stopped group; SIGCONT lets its traps run before the SIGKILL.
    if (stopped)
        for (const auto& [pid, ticks] : pids)
            if (ticks == 0 || processAlive(pid, ticks)) signal_group(pid, SIGCONT);
    armKill(stepId);
}

char StartdRun::processState(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const std::vector<std::string> f = stat_fields(path, 3);
    return f.empty() || f[0].empty() ? 0 : f[0][0];
}

bool StartdRun::suspend(const string& stepId, bool stop) {
    std::vector<std::pair<pid_t, int64_t>> pids;
    bool found = false;
    table_.lock().p();
    RunningStep* s = table_.find_locked(stepId);
    if (s && !s->ended && !s->terminating) {
        found = true;
        // Set before the signal: an end that comes while the groups stop continues them too.
        if (stop) s->stopSent = true;
        for (const RunningTask& t : s->tasks) {
            // A task not started yet would run on unstopped: the suspend cannot be complete.
            if (t.state == RunningTask::kNotStarted) pids.emplace_back(0, 0);
            if (t.state == RunningTask::kRunning) pids.emplace_back(t.pid, t.child ? 0 : t.startTicks);
        }
    }
    table_.lock().v();
    if (!found) {
        dprintfx(D_ALWAYS, "Startd: %s of step %s: it does not run here.\n", stop ? "suspend" : "resume",
                 stepId.c_str());
        return true;
    }
    const int sig = stop ? SIGSTOP : SIGCONT;
    for (const auto& [pid, ticks] : pids)
        if (pid > 0 && (ticks == 0 || processAlive(pid, ticks))) signal_group(pid, sig);
    // Every leader is looked at until it is seen in the state asked; one that ended meanwhile counts as done
    // (its end is reported as ever). A wait status would do for children, but the process manager reaps
    // them: /proc serves children and tasks adopted after a restart alike, and takes no one's exit status.
    const int rounds = std::max(1, settings_.stopWaitMs / 10);
    size_t pending = pids.size();
    std::vector<bool> done(pids.size(), false);
    for (int round = 0; round < rounds && pending > 0; ++round) {
        if (round > 0) ::poll(nullptr, 0, 10);
        for (size_t i = 0; i < pids.size(); ++i) {
            if (done[i] || pids[i].first <= 0) continue;
            const auto [pid, ticks] = pids[i];
            const char state = processState(pid);
            const bool gone = !processAlive(pid, ticks) || state == 0 || state == 'Z' || state == 'X';
            if (gone || (stop ? state == 'T' : state != 'T')) {
                done[i] = true;
                --pending;
            }
        }
    }
    int64_t suspendedFor = -1;
    table_.lock().p();
    s = table_.find_locked(stepId);
    // An end that came meanwhile has continued the step for its SIGTERM: it is not marked stopped again.
    if (s && pending == 0 && !(stop && (s->terminating || s->ended))) {
        const int64_t now = Clock::get().now();
        if (!stop && s->suspended)
            suspendedFor = s->suspendedAt > 0 ? std::max<int64_t>(now - s->suspendedAt, 0) : 0;
        if (stop && !s->suspended) s->suspendedAt = now;
        if (!stop) s->suspendedAt = 0;
        s->suspended = stop;
        s->stopSent = stop;
        saveOrLog_locked(stop ? "a step is suspended" : "a step is resumed");
    }
    table_.lock().v();
    if (suspendedFor >= 0 && resume_hook_) resume_hook_(stepId, suspendedFor);
    if (pending == 0)
        dprintfx(D_ALWAYS, "Startd: step %s %s: %zu tasks.\n", stepId.c_str(), stop ? "suspended" : "resumed",
                 pids.size());
    else
        dprintfx(D_ALWAYS, "Startd: %s of step %s: %zu of %zu tasks not seen %s within %d ms.\n",
                 stop ? "suspend" : "resume", stepId.c_str(), pending, pids.size(),
                 stop ? "stopped" : "continued", settings_.stopWaitMs);
    return pending == 0;
}

bool StartdRun::isSuspended(const string& stepId) {
    table_.lock().p();
    RunningStep* s = table_.find_locked(stepId);
    const bool suspended = s && s->suspended;
    table_.lock().v();
    return suspended;
}

void StartdRun::armKill(const string& stepId) {
    const std::string key(stepId.view());
    tasks_lock_.p();
    auto& t = kill_timers_[key];
    if (!t) t = std::make_unique<KillTimer>(*this, stepId);
    if (!t->timer().armed()) t->timer().enable(settings_.killGraceMs, *t);
    tasks_lock_.v();
}

void StartdRun::escalate(const string& stepId) {
    std::vector<std::pair<pid_t, int64_t>> pids;
    table_.lock().p();
    RunningStep* s = table_.find_locked(stepId);
    if (s && !s->ended)
        for (const RunningTask& t : s->tasks)
            if (t.state == RunningTask::kRunning) pids.emplace_back(t.pid, t.child ? 0 : t.startTicks);
    table_.lock().v();
    if (pids.empty()) return;
    dprintfx(D_ALWAYS, "Startd: step %s did not end within %d s of SIGTERM: SIGKILL to %zu tasks.\n", stepId.c_str(),
             settings_.killGraceMs / 1000, pids.size());
    for (const auto& [pid, ticks] : pids)
        if (ticks == 0 || processAlive(pid, ticks)) signal_group(pid, SIGKILL);
}

Vector<string> StartdRun::running(const Vector<string>& ask) {
    Vector<string> out(0, 5);
    table_.lock().p();
    for (const auto& [id, s] : table_.steps_locked()) {
        if (s->ended) continue;
        bool wanted = ask.size() == 0;
        for (int i = 0; i < ask.size() && !wanted; ++i) wanted = ask[i] == s->stepId;
        if (wanted) out[out.size()] = s->stepId;
    }
    table_.lock().v();
    return out;
}

int StartdRun::signalAll(int sig) {
    std::vector<std::pair<pid_t, int64_t>> pids;
    table_.lock().p();
    for (const auto& [id, s] : table_.steps_locked()) {
        if (s->ended || (sig == SIGCONT && s->suspended)) continue;
        for (const RunningTask& t : s->tasks)
            if (t.state == RunningTask::kRunning) pids.emplace_back(t.pid, t.child ? 0 : t.startTicks);
    }
    table_.lock().v();
    int n = 0;
    for (const auto& [pid, ticks] : pids)
        if (ticks == 0 || processAlive(pid, ticks)) {
            signal_group(pid, sig);
            ++n;
        }
    return n;
}

std::map<std::string, int> StartdRun::startersInUse() {
    std::map<std::string, int> in_use;
    table_.lock().p();
    for (const auto& [id, s] : table_.steps_locked()) {
        if (s->ended || s->className.empty()) continue;
        int n = 0;
        for (const RunningTask& t : s->tasks) n += t.state != RunningTask::kEnded;
        in_use[std::string(s->className.view())] += n;
    }
    table_.lock().v();
    return in_use;
}

int StartdRun::runningTasks() {
    int n = 0;
    table_.lock().p();
    for (const auto& [id, s] : table_.steps_locked())
        for (const RunningTask& t : s->tasks) n += t.state == RunningTask::kRunning;
    table_.lock().v();
    return n;
}

void StartdRun::resend(const string& scheddHost) {
    std::vector<StepEnd> ends;
    table_.lock().p();
    for (auto& [id, s] : table_.steps_locked()) {
        if (!scheddHost.empty() && s->scheddHost != scheddHost) continue;
        StepEnd e;
        if (finishIfEnded_locked(*s, &e)) ends.push_back(std::move(e));
    }
    table_.lock().v();
    for (const StepEnd& e : ends) {
        dprintfx(D_HANDLERS, "Startd: StepEnded for step %s goes to %s again.\n", e.stepId.c_str(),
                 e.scheddHost.c_str());
        if (reporter_) reporter_->stepEnded(e);
    }
}

void StartdRun::startedAnswered(const string& stepId) {
    table_.lock().p();
    if (RunningStep* s = table_.find_locked(stepId); s && !s->startedReported) {
        s->startedReported = true;
        saveOrLog_locked("StepStarted was answered");
    }
    table_.lock().v();
}

void StartdRun::endedAnswered(const string& stepId, bool answered) {
    size_t tasks = 0;
    table_.lock().p();
    RunningStep* s = table_.find_locked(stepId);
    if (s && s->ended) {
        s->endInFlight = false;
        if (answered) {
            tasks = s->tasks.size();
            table_.remove_locked(stepId);
            saveOrLog_locked("StepEnded was answered");
            s = nullptr;
        }
    }
    table_.lock().v();
    if (answered) forget(stepId, tasks);
}

void StartdRun::forget(const string& stepId, size_t tasks) {
    const std::string key(stepId.view());
    std::vector<std::unique_ptr<TaskProcess>> procs;
    std::unique_ptr<KillTimer> timer;
    tasks_lock_.p();
    if (auto it = children_.find(key); it != children_.end()) {
        procs = std::move(it->second);
        children_.erase(it);
    }
    if (auto it = kill_timers_.find(key); it != kill_timers_.end()) {
        timer = std::move(it->second);
        kill_timers_.erase(it);
    }
    tasks_lock_.v();
    // Outside every lock: a firing timer waits for the table, a process object for the process manager.
    timer.reset();
    procs.clear();
    ::unlink(hostFilePath(stepId).c_str());
    ::unlink(scriptPath(stepId).c_str());
    removeStatusFiles(stepId, tasks);
}

void StartdRun::recover() {
    std::string why;
    table_.lock().p();
    if (!table_.load(&why))
        dprintfx(D_ALWAYS, "Startd: the running table cannot be read whole (%s); the steps read are kept.\n",
                 why.c_str());
    std::vector<std::pair<string, int>> starts;
    std::vector<StepEnd> ends;
    std::vector<pid_t> orphans;   // groups of starters that are gone
    std::vector<pid_t> unwanted;  // live starters of steps killed before the restart
    std::vector<std::string> taken;  // status files now in the table
    int adopted = 0, unknown = 0;
    for (auto& [id, s] : table_.steps_locked()) {
        for (size_t i = 0; i < s->tasks.size(); ++i) {
            RunningTask& t = s->tasks[i];
            t.child = false;
            if (t.state == RunningTask::kNotStarted) {
                t.state = RunningTask::kEnded;
                t.status = kNotStartedStatus;
            } else if (t.state == RunningTask::kRunning) {
                if (processAlive(t.pid, t.startTicks)) {
                    ++adopted;
                    // A step ended before the restart is not given its grace again.
                    if (s->killed) unwanted.push_back(t.pid);
                } else {
                    // Ended while no startd watched: its starter kept the status, or nothing did.
                    t.state = RunningTask::kEnded;
                    if (takeStatusFile(s->stepId, i, t, &s->usage)) {
                        taken.push_back(statusFilePath(s->stepId, i));
                    } else {
                        t.status = kUnknownStatus;
                        ++unknown;
                    }
                    // The starter is gone; what is left of its group is nobody's.
                    orphans.push_back(t.pid);
                }
            }
        }
        if (!s->ended && !s->allEnded() && !s->startedReported) {
            int n = 0;
            for (const RunningTask& t : s->tasks) n += t.state == RunningTask::kRunning;
            starts.emplace_back(s->stepId, n);
        }
        StepEnd e;
        if (finishIfEnded_locked(*s, &e)) ends.push_back(std::move(e));
    }
    saveOrLog_locked("start-up");
    std::vector<string> schedds;
    for (const auto& [pid_step, n] : starts) {
        RunningStep* s = table_.find_locked(pid_step);
        schedds.push_back(s ? s->scheddHost : string());
    }
    const size_t steps = table_.steps_locked().size();
    table_.lock().v();
    for (const std::string& f : taken) ::unlink(f.c_str());
    for (pid_t pid : unwanted) signal_group(pid, SIGKILL);
    for (pid_t pid : orphans) signal_ended_group(pid, SIGKILL);
    dprintfx(D_ALWAYS, "Startd: the running table holds %zu steps; %d tasks still run, %zu ends to report.\n", steps,
             adopted, ends.size());
    if (unknown > 0)
        dprintfx(D_ALWAYS, "Startd: %d tasks ended while no startd ran and left no status: their status is unknown.\n",
                 unknown);
    for (size_t i = 0; i < starts.size(); ++i)
        if (reporter_ && starts[i].second > 0)
            reporter_->stepStarted(schedds[i], starts[i].first, settings_.machine, starts[i].second);
    for (const StepEnd& e : ends)
        if (reporter_) reporter_->stepEnded(e);
    last_resend_ms_ = Clock::get().steady_ms();
    timer_.update_interval(settings_.pollMs);
}

void StartdRun::poll() {
    std::vector<std::pair<string, std::pair<pid_t, int64_t>>> adopted;
    table_.lock().p();
    for (const auto& [id, s] : table_.steps_locked())
        for (const RunningTask& t : s->tasks)
            if (!t.child && t.state == RunningTask::kRunning) adopted.push_back({s->stepId, {t.pid, t.startTicks}});
    table_.lock().v();
    std::vector<StepEnd> ends;
    for (const auto& [stepId, task] : adopted) {
        if (processAlive(task.first, task.second)) continue;
        // An adopted starter is not this startd's child: its task's status is in its file, or unknown.
        int status = kUnknownStatus;
        std::string file;
        table_.lock().p();
        RunningStep* s = table_.find_locked(stepId);
        if (s) {
            for (size_t i = 0; i < s->tasks.size(); ++i) {
                RunningTask& t = s->tasks[i];
                if (t.child || t.pid != task.first || t.state != RunningTask::kRunning) continue;
                t.state = RunningTask::kEnded;
                if (takeStatusFile(s->stepId, i, t, &s->usage))
                    file = statusFilePath(s->stepId, i);
                else
                    t.status = kUnknownStatus;
                status = t.status;
            }
            StepEnd e;
            if (finishIfEnded_locked(*s, &e)) ends.push_back(std::move(e));
            saveOrLog_locked("an adopted task ended");
        }
        table_.lock().v();
        if (!file.empty()) ::unlink(file.c_str());
        signal_ended_group(task.first, SIGKILL);
        dprintfx(D_ALWAYS, "Startd: task %d of step %s has ended with %s.\n", static_cast<int>(task.first),
                 stepId.c_str(), status_text(status).c_str());
    }
    for (const StepEnd& e : ends) {
        dprintfx(D_ALWAYS, "Startd: step %s ended with %s.\n", e.stepId.c_str(), status_text(e.status).c_str());
        if (reporter_) reporter_->stepEnded(e);
    }
    const int64_t now = Clock::get().steady_ms();
    if (now - last_resend_ms_ >= settings_.resendMs) {
        last_resend_ms_ = now;
        resend(string());
    }
}

// ---- the reports to the schedd ----

ScheddReporter::ScheddReporter(string ownHost, std::string commDir)
    : own_host_(std::move(ownHost)),
      comm_dir_(std::move(commDir)),
      lock_("startd schedd queues", kRankLeaf) {}

ScheddReporter::~ScheddReporter() { stop(); }

void ScheddReporter::stop() {
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> queues;
    lock_.p();
    queues.swap(queues_);
    lock_.v();
    for (auto& [host, q] : queues) q->stop();
}

StreamMachineQueue* ScheddReporter::queueFor(const string& host) {
    const std::string key(host.view());
    lock_.p();
    auto it = queues_.find(key);
    StreamMachineQueue* q = it == queues_.end() ? nullptr : it->second.get();
    lock_.v();
    if (q) return q;
    // The registry and the queue thread are set up outside the leaf lock.
    Machine* target = Machine::get_machine(host.c_str());
    const std::string name = "schedd queue of " + key;
    std::unique_ptr<StreamMachineQueue> made;
    if (strcasecmp(host.c_str(), own_host_.c_str()) == 0 && !comm_dir_.empty())
        made = std::make_unique<StreamMachineQueue>(name.c_str(), target,
                                                    (comm_dir_ + "/" + kScheddUnixStreamFileName).c_str());
    else {
        const DaemonEndpoint ep = machine_endpoint(host, EndpointDaemon::kSchedd);
        made = std::make_unique<StreamMachineQueue>(name.c_str(), target, ep.address.c_str(), ep.port);
    }
    target->rel_ref(nullptr);  // the registry keeps the record for the queue
    lock_.p();
    auto& slot = queues_[key];
    if (!slot) slot = std::move(made);
    q = slot.get();
    lock_.v();
    if (made) made->stop();
    return q;
}

void ScheddReporter::stepStarted(const string& scheddHost, const string& stepId, const string& machine, int tasks) {
    if (scheddHost.empty()) return;
    queueFor(scheddHost)->enqueue(new StepStartedReport(run_, stepId, machine, tasks));
}

void ScheddReporter::stepEnded(const StepEnd& end) {
    if (end.scheddHost.empty()) {
        if (run_) run_->endedAnswered(end.stepId, false);
        return;
    }
    queueFor(end.scheddHost)->enqueue(new StepEndedReport(run_, end));
}

StepStartedReport::StepStartedReport(StartdRun* run, string stepId, string machine, int tasks)
    : OutboundTransAction(STEP_STARTED, 1),
      run_(run),
      step_id_(std::move(stepId)),
      machine_(std::move(machine)),
      tasks_(tasks) {}

void StepStartedReport::do_command() {
    OxStream& s = *stream();
    status_ = s.route(step_id_) && s.route(machine_) && s.route(tasks_) && s.endofrecord(TRUE);
    int ack = 0;
    if (status_) status_ = receive_ack(ack);
    if (status_ && ack != 1) status_ = 0;
    if (!status_) {
        dprintfx(D_ALWAYS, "Startd: StepStarted for step %s was not taken.\n", step_id_.c_str());
        return;
    }
    if (run_) run_->startedAnswered(step_id_);
}

int StepStartedReport::reInit(int failures) {
    if (failures < kStartedAttempts) return 1;
    dprintfx(D_ALWAYS, "Startd: Giving up StepStarted for step %s after %d failed attempts.\n", step_id_.c_str(),
             failures);
    return 0;
}

StepEndedReport::StepEndedReport(StartdRun* run, const StepEnd& end)
    : OutboundTransAction(STEP_ENDED, 1), run_(run), end_(end) {
    end_.usage.fill(usage_);
}

void StepEndedReport::do_command() {
    OxStream& s = *stream();
    int status = end_.status;
    int killed = end_.killed ? 1 : 0;
    Element* const usage = &usage_;
    status_ = s.route(end_.stepId) && s.route(end_.machine) && s.route(status) && s.route(usage) &&
              s.route(killed) && s.endofrecord(TRUE);
    int ack = 0;
    if (status_) status_ = receive_ack(ack);
    if (status_ && ack != 1) status_ = 0;
    answered_ = status_ != 0;
    if (!answered_) dprintfx(D_ALWAYS, "Startd: StepEnded for step %s was not taken; it is sent again later.\n",
                             end_.stepId.c_str());
}

void StepEndedReport::dequeued() {
    if (run_) run_->endedAnswered(end_.stepId, answered_);
    OutboundTransAction::dequeued();
}

// ---- the orders ----

namespace {

StartdRun* the_run() {
    auto* startd = dynamic_cast<Startd*>(PeerProcess::thePeer);
    return startd ? startd->run() : nullptr;
}

// Whether host's machine stanza says it is a schedd machine.
bool is_schedd_host(const string& host) {
    static constexpr const char* kTag = "StartdScheddOrder";
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    OxConfig* cfg = OxConfig::current();
    Stanza* st = cfg ? cfg->find_stanza(host, kStanzaMachine, kTag) : nullptr;
    const bool yes = st && st->get_bool(SKey::schedd_host);
    if (st) st->rel_ref(kTag);
    lock.v();
    return yes;
}

}  // namespace

void StartdScheddOrder::set_thread_control() { Thread::loseControl(); }

const char* StartdScheddOrder::from() const {
    return stream()->machineWriter().empty() ? "an unknown machine" : stream()->machineWriter().c_str();
}

void StartdScheddOrder::do_command() {
    const char* name = transaction_name(code());
    if (!peerIsDaemon() || stream()->machineWriter().empty() || !is_schedd_host(stream()->machineWriter())) {
        dprintfx(D_ALWAYS, "%s from user %s on %s is refused: only the daemons of a schedd machine send it.\n", name,
                 stream()->userName().empty() ? "(unauthenticated)" : stream()->userName().c_str(), from());
        status_ = 0;
        return;
    }
    StartdRun* run = the_run();
    if (!run) {
        status_ = 0;
        return;
    }
    stream()->decode();
    serve(*run);
}

void StartdStartStep::serve(StartdRun& run) {
    OxStream& s = *stream();
    string stepId, machine;
    Element* e = nullptr;
    int tasks = 0;
    Vector<string> hosts(0, 5);
    string script;
    bool read = s.route(stepId) && Element::route_decode(s, e) && e;
    Job* job = read && static_cast<int>(e->type()) == kContextElement && static_cast<int>(e->sub_type()) == kTypeJob
                   ? dynamic_cast<Job*>(e)
                   : nullptr;
    if (job) job->get_ref("StartStep");
    else if (e) Element::discard(e);
    read = read && job && s.route(machine) && s.route(tasks) && hosts.route(s) && s.route(script) && s.skiprecord();
    int answer = StartdRun::kUnreadable;
    string why = "the record cannot be read";
    Step* step = nullptr;
    if (read) {
        JobStep::step_cursor_t cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st && !step; st = job->getNextJobStep(cur))
            if (st->id() == stepId) step = st;
        if (!step) why = string::format("the job holds no step %s", stepId.c_str());
        else answer = run.accept(*job, *step, machine, tasks, hosts, script, stream()->machineWriter(), &why);
    }
    if (answer == StartdRun::kAccepted)
        dprintfx(D_ALWAYS, "Got StartStep from %s: step %s, %d tasks, owner %s.\n", from(), stepId.c_str(), tasks,
                 job->owner().c_str());
    else
        dprintfx(D_ALWAYS, "StartStep from %s for step %s is refused (%d): %s.\n", from(), stepId.c_str(), answer,
                 why.c_str());
    if (job) job->rel_ref("StartStep");
    if (!read) {
        // A record that cannot be read is answered when the stream still lets us.
        status_ = send_ack(answer);
        return;
    }
    status_ = send_ack(answer);
    if (answer == StartdRun::kAccepted) run.launch(stepId);
    run.resend(stream()->machineWriter());
}

void StartdKillStep::serve(StartdRun& run) {
    OxStream& s = *stream();
    string stepId;
    int mode = 0;
    if (!(status_ = s.route(stepId) && s.route(mode) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "KillStep from %s: cannot read the order.\n", from());
        return;
    }
    dprintfx(D_ALWAYS, "Got KillStep from %s: step %s, mode %d.\n", from(), stepId.c_str(), mode);
    if (mode == StartdRun::kKillSuspend || mode == StartdRun::kKillResume) {
        status_ = send_ack(run.suspend(stepId, mode == StartdRun::kKillSuspend) ? 1 : 0);
        return;
    }
    run.end(stepId, mode == 1 ? StartdRun::kVacate : StartdRun::kRemove);
    status_ = send_ack(1);
    run.resend(stream()->machineWriter());
}

void StartdStepStatus::serve(StartdRun& run) {
    OxStream& s = *stream();
    Vector<string> ask(0, 5);
    if (!(status_ = ask.route(s) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "StepStatus from %s: cannot read the order.\n", from());
        return;
    }
    Vector<string> answer = run.running(ask);
    dprintfx(D_ALWAYS, "Got StepStatus from %s: %d steps asked, %d running.\n", from(), ask.size(), answer.size());
    s.encode();
    status_ = answer.route(s) && s.endofrecord(TRUE);
    run.resend(stream()->machineWriter());
}

void StartdStepLimit::do_command() {
    if (!peerIsDaemon()) {
        dprintfx(D_ALWAYS, "STEP_LIMIT from user %s is refused: only a daemon sends it.\n",
                 stream()->userName().c_str());
        status_ = 0;
        return;
    }
    OxStream& s = *stream();
    s.decode();
    string stepId;
    int type = 0;
    if (!(status_ = s.route(stepId) && s.route(type) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "STEP_LIMIT: cannot read the order.\n");
        return;
    }
    dprintfx(D_ALWAYS, "Got STEP_LIMIT for step %s (%s wall clock limit).\n", stepId.c_str(),
             type == 2 ? "hard" : "soft");
    if (StartdRun* run = the_run()) run->end(stepId, StartdRun::kLimit);
    status_ = send_ack(1);
}
