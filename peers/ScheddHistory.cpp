// The schedd's history file and its step-notify program.
#include "peers/ScheddHistory.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "job/Job.h"
#include "job/Rusage.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "thread/Process.h"
#include "util/FileWrite.h"

namespace {

// A tab goes in only when the line already holds text, so the first field of a line must not be
// empty. Later empty fields still add their tab, which keeps the columns in place.
void put_field(std::string& line, const std::string& text) {
    if (!line.empty()) line += '\t';
    line += history_escape(text);
}

void put_field(std::string& line, int64_t v) { put_field(line, std::to_string(v)); }

// The names of the step's machines, blank-separated, in assignment order.
std::string hosts_of(Step* s) {
    // A step without machines gives an empty string. append_history calls this with the step's
    // lock held.
    std::string out;
    Step::machine_cursor_t cur = nullptr;
    for (OxMachine* m = s->getFirstMachine(cur); m; m = s->getNextMachine(cur)) {
        if (!out.empty()) out += ' ';
        out += m->name().c_str();
    }
    return out;
}

}  // namespace

// '%' is escaped too, so that a reader can undo the escapes without doubt: a tab followed by "50%"
// becomes "%0950%25". Other bytes, blanks included, pass unchanged.
std::string history_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
            // Room for '%', two hex digits and the terminating null.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool append_history(const string& path, Job* job, bool detail) {
    // O_APPEND puts each write at the end of the file, O_NOFOLLOW refuses a symbolic link as the
    // file itself, and O_CLOEXEC keeps the descriptor out of programs the schedd execs.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "The history file %s cannot be opened: %s.\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string text;
    struct stat st {};
    // Only an empty file gets the heading; it travels in the same buffer as the step lines.
    if (::fstat(fd, &st) == 0 && st.st_size == 0) text = "#oxbar-history 1\n";
    Credential* cred = job->credential();
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        StepVars* v = s->stepVars();
        std::string line;
        // Held while the step's fields are read, so that the line shows one state; the file is
        // written after the last unlock.
        s->stepLock().pr();
        put_field(line, job->id().c_str());
        put_field(line, job->name().c_str());
        put_field(line, s->id().c_str());
        put_field(line, s->name_.c_str());
        put_field(line, cred ? cred->owner_.c_str() : "");
        put_field(line, cred ? cred->group_.c_str() : "");
        put_field(line, v ? v->group_name_.c_str() : "");
        put_field(line, v ? v->class_name_.c_str() : "");
        put_field(line, v ? v->account_.c_str() : "");
        put_field(line, job->submit_host_.c_str());
        put_field(line, job->queue_date_);
        put_field(line, s->dispatch_time_);
        put_field(line, s->completion_date_);
        put_field(line, s->completion_code_);
        put_field(line, hosts_of(s));
        // Whole seconds only: 1.9 user and 1.9 system seconds are written as 2.
        put_field(line, s->step_rusage_.user_seconds_ + s->step_rusage_.system_seconds_);
        put_field(line, s->wall_clock_used_);
        // Kept empty as the 18th column, so that the nine detail fields always begin at the 19th.
        put_field(line, "");  // consumable usage
        if (detail) {
            const Rusage& ru = s->step_rusage_;
            char cpu[64];
            // The microseconds are padded to six digits: 3 seconds and 4500 microseconds give
            // 3.004500, not 3.4500.
            std::snprintf(cpu, sizeof cpu, "%lld.%06lld", static_cast<long long>(ru.user_seconds_),
                          static_cast<long long>(ru.user_microseconds_));
            put_field(line, cpu);
            std::snprintf(cpu, sizeof cpu, "%lld.%06lld", static_cast<long long>(ru.system_seconds_),
                          static_cast<long long>(ru.system_microseconds_));
            put_field(line, cpu);
            // maxrss, minflt, majflt, inblock, oublock, nvcsw, nivcsw of the counters' getrusage order.
            for (int k : {0, 4, 5, 7, 8, 12, 13}) put_field(line, ru.counters_[k]);
        }
        s->stepLock().v();
        text += line + "\n";
    }
    const bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // Logged before the close, which could change errno.
    if (!ok) dprintfx(D_ALWAYS, "The history file %s cannot be written: %s.\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return ok;
}

// The unknown value is tested first, before the wait macros could read it as a real status. An
// exit with code 3 gives 3, a kill by signal 9 gives 137.
int notify_exit_status(int waitStatus) {
    if (waitStatus == Step::kWaitStatusUnknown) return -1;  // as for a step that did not complete
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return waitStatus;
}

namespace {

// The notify child: switches to the Oxbar user between fork and exec when the schedd runs as root.
class NotifyProcess : public Process {
public:
    NotifyProcess(bool switchUser, uid_t uid, gid_t gid, std::vector<gid_t> groups)
        : switch_(switchUser), uid_(uid), gid_(gid), groups_(std::move(groups)) {}
    void initialize() override {
        // The order matters: setgroups and setgid need root's rights, which setuid gives up. If
        // one fails, the child leaves with 126 before the exec, so the program never runs with
        // root's identity.
        if (switch_ && (::setgroups(groups_.size(), groups_.data()) != 0 || ::setgid(gid_) != 0 ||
                        ::setuid(uid_) != 0))
            ::_exit(126);
    }
private:
    bool switch_;
    uid_t uid_;
    gid_t gid_;
    std::vector<gid_t> groups_;
};

}  // namespace

bool run_step_notify(const string& program, const string& argument, const string& stepId, int exitStatus,
                     const string& oxbarUser) {
    if (program.empty() || program[0] != '/') {
        dprintfx(D_ALWAYS, "STEP_NOTIFY \"%s\" is not an absolute path; step %s is not notified.\n", program.c_str(),
                 stepId.c_str());
        return false;
    }
    // Everything the child needs is looked up here: between fork and exec it only switches user and execs.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::vector<gid_t> groups;
    // Otherwise the program runs as the schedd's own user and initialize() changes nothing.
    const bool switchUser = uid == 0 && !oxbarUser.empty() && oxbarUser != "root";
    if (switchUser) {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        // getpwnam_r returns 0 for a name it does not find and leaves found null, so both are
        // tested.
        if (::getpwnam_r(oxbarUser.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
            dprintfx(D_ALWAYS, "STEP_NOTIFY for step %s: the Oxbar user %s is unknown.\n", stepId.c_str(),
                     oxbarUser.c_str());
            return false;
        }
        uid = pw.pw_uid;
        gid = pw.pw_gid;
        int n = 64;
        groups.resize(static_cast<size_t>(n));
        // When 64 entries are too few, the call fails and sets n to the number needed, and the
        // second call uses that size. If that fails as well, the child gets no supplementary
        // groups.
        if (::getgrouplist(oxbarUser.c_str(), gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<size_t>(n));
            if (::getgrouplist(oxbarUser.c_str(), gid, groups.data(), &n) < 0) n = 0;
        }
        // Cuts off the unused entries: they are zero, and setgroups would take them as group 0.
        groups.resize(static_cast<size_t>(n));
    }
    auto* child = new NotifyProcess(switchUser, uid, gid, std::move(groups));
    std::vector<std::string> args{program.c_str(), argument.c_str(), stepId.c_str(), std::to_string(exitStatus)};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until spawnv has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Standard input, output and error are /dev/null: the program reports elsewhere.
    FileDesc* fds[3] = {nullptr, nullptr, nullptr};
    // No exit event: the thread below reaps the child itself, so that nothing posts to an object it deletes.
    const int pid = child->spawnv(nullptr, 3, fds, argv[0], argv.data());
    if (pid < 0) {
        dprintfx(D_ALWAYS, "STEP_NOTIFY for step %s cannot be started: %s.\n", stepId.c_str(), std::strerror(errno));
        // Only a failed start deletes the child here; after a good one it belongs to the reaping
        // thread.
        delete child;
        return false;
    }
    dprintfx(D_ALWAYS, "STEP_NOTIFY %s started for step %s (pid %d).\n", program.c_str(), stepId.c_str(), pid);
    // The program may take its time; the schedd does not wait for it.
    std::thread([child, pid] {
        int status = 0;
        // A signal only restarts the wait; any other error ends it. The status is not used.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        delete child;
    }).detach();
    // True means that the child was started, not that the program succeeded.
    return true;
}
