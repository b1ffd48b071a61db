// Checkpoint orders.
#include "master/CkptOrder.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "master/Master.h"
#include "stream/NetStream.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kCkptFlag = 0x200;
constexpr const char* kProgramWord = "ox_vtcr-checkpoint";

bool newer(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

string joined(const std::vector<string>& words) {
    string out;
    for (size_t i = 0; i < words.size(); ++i) out = out + (i ? " " : "") + words[i];
    return out;
}

}  // namespace

int CkptOrderParms::route(NetStream& s) {
    return s.route(stepId) && s.route(requestingMachine) && s.route(action) && s.route(vantrelJobId) &&
           s.route(ckptDir) && s.route(softLimit) && s.route(limitName) && s.route(softValue) &&
           s.route(hardValue) && s.route(uid) && s.route(gid);
}

int CkptUpdateData::route(NetStream& s) {
    return s.route(event) && s.route(stepId) && s.route(startTime) && s.route(endTime) &&
           s.route(returnCode) && s.route(errorText);
}

const char* CkptUpdateData::eventName(int event) {
    switch (event) {
        case kBegun:
            return "CKPT_BEGUN";
        case kEnded:
            return "CKPT_ENDED";
        case kFailed:
            return "CKPT_FAILED";
        default:
            return "CKPT_UNKNOWN";
    }
}

CkptRunner::CkptRunner(string program, string programName, Send send)
    : program_(std::move(program)),
      program_name_(std::move(programName)),
      send_(std::move(send)),
      lock_("ckpt processes", kRankLeaf) {}

CkptRunner::~CkptRunner() {
    waitIdle();
}

void CkptRunner::setProgram(const string& program) {
    lock_.p();
    program_ = program;
    lock_.v();
}

int CkptRunner::vantrelCkptTag(const string& dir) {
    struct stat one {
    }, zero{};
    const bool have1 = ::stat((dir + "/ckpt_1").c_str(), &one) == 0;
    const bool have0 = ::stat((dir + "/ckpt_0").c_str(), &zero) == 0;
    if (!have1) return 0;
    return !have0 || newer(one, zero) ? 1 : 0;
}

string CkptRunner::checkpointFile(const string& dir) {
    return dir + "/ckpt_" + (vantrelCkptTag(dir) == 0 ? "1" : "0");
}

std::vector<string> CkptRunner::arguments(const string& program, const CkptOrderParms& parms,
                                          const string& file) {
    std::vector<string> w{program, parms.vantrelJobId, file};
    if (parms.action != 0 && parms.action != 1) w.push_back("-k");
    return w;
}

const char* CkptRunner::refusal(const CkptOrderParms& parms, int* line) {
    *line = 0;
    if (parms.stepId.empty()) return *line = __LINE__, "Unable to receive job step id.";
    if (parms.vantrelJobId.empty()) return *line = __LINE__, "Unable to receive VanTrel jobid.";
    if (parms.action != CkptOrderParms::kAbort && parms.uid <= 0)
        return *line = __LINE__, "The checkpoint program is not run as root.";
    return nullptr;
}

int CkptRunner::order(const CkptOrderParms& parms) {
    if (parms.action == CkptOrderParms::kAbort) {
        lock_.p();
        for (auto& r : running_) {
            if (r->stepId != parms.stepId) continue;
            dprintfx(kCkptFlag, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n",
                     parms.stepId.c_str(), static_cast<int>(r->pid));
            if (parms.softLimit) {
                r->abortMark = true;
                r->limitName = parms.limitName;
                r->softValue = parms.softValue;
                r->hardValue = parms.hardValue;
            }
            ::kill(r->pid, SIGINT);
            break;
        }
        lock_.v();
        return 0;
    }
    const int64_t accepted = Clock::get().now();
    CkptUpdateData begun;
    begun.event = CkptUpdateData::kBegun;
    begun.stepId = parms.stepId;
    begun.startTime = accepted;
    send_(begun);
    {
        std::lock_guard<std::mutex> l(idle_mutex_);
        ++threads_running_;
    }
    std::thread([this, parms, accepted] {
        send_(run(parms, accepted));
        threadEnded();
    }).detach();
    return CkptUpdateData::kBegun;
}

void CkptRunner::terminateAll() {
    lock_.p();
    for (auto& r : running_) ::kill(r->pid, SIGTERM);
    lock_.v();
}

void CkptRunner::waitIdle() {
    std::unique_lock<std::mutex> l(idle_mutex_);
    idle_cv_.wait(l, [this] { return threads_running_ == 0; });
}

void CkptRunner::threadEnded() {
    // Told under the mutex: a waiter may destroy the runner as soon as it has the mutex back, and the thread
    // touches nothing of it after.
    std::lock_guard<std::mutex> l(idle_mutex_);
    --threads_running_;
    idle_cv_.notify_all();
}

CkptUpdateData CkptRunner::run(const CkptOrderParms& parms, int64_t accepted) {
    lock_.p();
    const string program = program_;
    lock_.v();
    const string file = checkpointFile(parms.ckptDir);
    const std::vector<string> words = arguments(program, parms, file);
    dprintfx(kCkptFlag, "CKPT: Invoking \"%s\".\n", joined(words).c_str());
    CkptUpdateData end;
    end.event = CkptUpdateData::kEnded;
    end.stepId = parms.stepId;
    end.startTime = accepted;

    std::vector<char*> argv;
    for (const string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    int err[2];
    pid_t pid = -1;
    if (::pipe2(err, O_CLOEXEC) == 0) {
        pid = ::fork();
        if (pid == 0) {
            ::dup2(err[1], 2);
            const long max = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
            // The program runs as the step's owner; a master that is not root runs it only as itself.
            if (::geteuid() == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(parms.gid)) != 0 ||
                    ::setuid(static_cast<uid_t>(parms.uid)) != 0)
                    ::_exit(126);
            } else if (static_cast<uid_t>(parms.uid) != ::getuid()) {
                ::_exit(126);
            }
            ::signal(SIGINT, SIG_DFL);
            ::execv(argv[0], argv.data());
            char text[512];
            const int n =
                std::snprintf(text, sizeof text, "cannot run %s: %s\n", argv[0], std::strerror(errno));
            if (n > 0) (void)!::write(2, text, static_cast<size_t>(n));
            ::_exit(127);
        }
        ::close(err[1]);
        if (pid < 0) ::close(err[0]);
    }
    if (pid < 0) {
        const int e = errno;
        end.returnCode = -1;
        end.endTime = Clock::get().now();
        end.errorText =
            end.errorText + string::format("%s: 2512-905 Cannot fork process for %s. errno=%ld [%s]\n",
                                           program_name_.c_str(), kProgramWord, static_cast<long>(e),
                                           std::strerror(e));
        return end;
    }
    auto entry = std::make_shared<Running>(
        Running{parms.stepId, pid, false, parms.limitName, parms.softValue, parms.hardValue});
    lock_.p();
    running_.push_back(entry);
    lock_.v();
    std::string stderr_text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n > 0) {
            if (stderr_text.size() < 65536) stderr_text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(err[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    lock_.p();
    const bool aborted = entry->abortMark;
    const Running limit = *entry;
    std::erase(running_, entry);
    lock_.v();
    end.endTime = Clock::get().now();
    dprintfx(kCkptFlag, "CKPT: %s exits with rc=%d, termsig=%d, coredump=%d.\n", kProgramWord,
             (st >> 8) & 0xff, st & 0x7f, st & 0x80);
    const int sig = st & 0x7f;
    if (sig == 0 || sig == 127) {
        const int code = (st >> 8) & 0xff;
        if (code == 1 && aborted)
            end.errorText = end.errorText +
                            string::format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                           program_name_.c_str(), limit.limitName.c_str(),
                                           static_cast<long long>(limit.softValue),
                                           static_cast<long long>(limit.hardValue));
        else
            end.errorText = end.errorText + string(stderr_text.c_str());
        end.returnCode = code;
    } else {
        end.errorText =
            end.errorText + string::format(
                                "%s: 2512-841 Checkpoint operation failed because the process initiating the "
                                "checkpoint terminated abnormally (exit code = %d signal = %d).\n",
                                program_name_.c_str(), (st >> 8) & 0xff, sig);
        end.returnCode = -1;
    }
    return end;
}

// ---- the master's transactions ----

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(const CkptUpdateData& data)
    : OutboundTransAction(93, 1), data_(data) {}

void CkptUpdateOutboundTransaction::do_command() {
    status_ = data_.route(*stream());
    if (status_) status_ = stream()->endofrecord(TRUE);
}

namespace {

// The program of a checkpoint: CKPT_PROGRAM, else the starter's directory and the program's name.
string ckpt_program(Master& m) {
    const OxConfig* cfg = m.oxConfig();
    if (!cfg) return string();
    if (!cfg->get_string(Kw::CKPT_PROGRAM).empty()) return cfg->get_string(Kw::CKPT_PROGRAM);
    const string& starter = cfg->get_string(Kw::STARTER);
    int slash = -1;
    for (int i = 0; i < starter.length(); ++i)
        if (starter[i] == '/') slash = i;
    if (slash < 0) return string();
    return starter.substr(0, slash) + "/" + kProgramWord;
}

void queue_update(Master& m, const CkptUpdateData& d) {
    auto* here = dynamic_cast<OxMachine*>(m.localMachine());
    dprintfx(kCkptFlag, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(d.event), m.netConfig().hostName.c_str());
    if (here) here->queueStartd(new CkptUpdateOutboundTransaction(d));
}

std::atomic<CkptRunner*> g_runner{nullptr};

// Never destroyed: the process may end while a checkpoint runs, and nothing waits for it then.
CkptRunner& master_runner(Master& m) {
    static CkptRunner* runner =
        new CkptRunner(string(), m.myName(), [&m](const CkptUpdateData& d) { queue_update(m, d); });
    g_runner.store(runner);
    return *runner;
}

}  // namespace

void master_terminate_checkpoints() {
    if (CkptRunner* r = g_runner.load()) r->terminateAll();
}

void MasterCkptOrderInboundTransaction::do_command() {
    static constexpr const char* kFile = "CkptOrder.cpp";
    Master* m = Master::theMaster;
    dprintfx(kCkptFlag, "CKPT: Received CkptOrder.\n");
    dprintfx(D_HANDLERS, "@@@ CkptOrder\n");
    // Only this machine's startd orders checkpoints: the record's credential is trusted for no one else.
    if (!m || !peerIsDaemon() || !machine() || machine()->name() != m->netConfig().hostName) {
        dprintfx(D_ALWAYS,
                 "CKPT: CkptOrder from user %s refused: only the startd of this machine may send it.\n",
                 stream()->userName().c_str());
        status_ = 0;
        return;
    }
    CkptOrderParms parms;
    stream()->decode();
    const char* reason = nullptr;
    int line = 0;
    if (!parms.route(*stream()) || !stream()->skiprecord()) {
        reason = "Unable to receive CkptParms object.";
        line = __LINE__;
        parms.stepId = string();
    } else {
        reason = CkptRunner::refusal(parms, &line);
    }
    CkptRunner& runner = master_runner(*m);
    if (!reason) {
        dprintfx(kCkptFlag, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms.stepId.c_str(),
                 machine()->name().c_str());
        const string program = ckpt_program(*m);
        if (program.empty() && parms.action != CkptOrderParms::kAbort) {
            reason = "The checkpoint program cannot be located.";
            line = __LINE__;
        } else {
            runner.setProgram(program);
            runner.order(parms);
            return;
        }
    }
    const string step = parms.stepId.empty() ? string("<unknown>") : parms.stepId;
    const string text = string::format(
        "%s: 2512-753 Checkpoint of job step %s failed due to an internal error (\"%s\", File: %s, Line: "
        "%d).\n",
        m->myName(), step.c_str(), reason, kFile, line);
    if (parms.action == CkptOrderParms::kAbort) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                 text.c_str());
        return;
    }
    if (!parms.stepId.empty()) {
        CkptUpdateData failed;
        failed.event = CkptUpdateData::kFailed;
        failed.stepId = parms.stepId;
        failed.errorText = text;
        dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                 CkptUpdateData::eventName(failed.event), machine()->name().c_str(), text.c_str());
        queue_update(*m, failed);
    } else {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                 text.c_str());
    }
}
