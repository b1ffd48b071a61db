// The startd's workload statistics of a running step.
#include "peers/StartdStats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "client/RgmStat.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "net/AllCommands.h"
#include "peers/Startd.h"
#include "peers/StartdRun.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

constexpr char kTag[] = "StartdWorkloadStats";
// The answer when figures were found. It is sent as the ending integer after the RgmStat record;
// the other answers go out without a record.
constexpr int kFiguresFollow = 0;

// The fields of /proc/<pid>/stat after the command name: state is field 3, session 6, utime 14 ... cstime 17.
struct StatLine {
    pid_t session = -1;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
};

bool read_stat(const std::string& path, StatLine& out) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name may hold blanks and parentheses: the fields begin after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream f(line.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0, session = 0, skip = 0;
    f >> state >> ppid >> pgrp >> session;
    // Passes over fields 7 to 13, seven numbers, so that the next one read is field 14, utime.
    // Once a read fails, all later ones fail too, so the single test of f below covers the whole
    // line.
    for (int i = 7; i <= 13; ++i) f >> skip;
    f >> out.utime >> out.stime >> out.cutime >> out.cstime;
    if (!f) return false;
    out.session = static_cast<pid_t>(session);
    return true;
}

// VmRSS, VmHWM, VmSize, VmPeak and HugetlbPages of /proc/<pid>/status, in kilobytes.
struct StatusKb {
    long long rss = 0, hwm = 0, size = 0, peak = 0, huge = 0;
};

StatusKb read_status(const std::string& path) {
    StatusKb kb;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The key has to start the line, and atoll skips the blanks and stops before the unit:
        // "VmRSS:   2048 kB" gives 2048. A line that is absent, as for a kernel thread, leaves the
        // figure at 0.
        auto take = [&](const char* key, long long& into) {
            const size_t n = std::char_traits<char>::length(key);
            if (line.compare(0, n, key) == 0) into = std::atoll(line.c_str() + n);
        };
        take("VmRSS:", kb.rss);
        take("VmHWM:", kb.hwm);
        take("VmSize:", kb.size);
        take("VmPeak:", kb.peak);
        take("HugetlbPages:", kb.huge);
    }
    return kb;
}

int clamp_int(long long v) { return v > 2147483647LL ? 2147483647 : static_cast<int>(v); }

}  // namespace

// The sums are written to stat only after the whole walk, so stat is untouched when procRoot
// cannot be opened. Memory is added up process by process: shared pages count once for each
// process that maps them, and the high-water sums add peaks that may lie at different times.
int read_session_figures(const std::vector<pid_t>& sessions, RgmStat& stat, const std::string& procRoot,
                         bool leaders) {
    const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    // Multiplies before dividing, so that the part below a second is kept: at 100 ticks a second,
    // 250 ticks are 2500 ms.
    auto ms = [&](long long t) { return t * 1000 / ticks; };
    long long cpuTotal = 0, cpuNow = 0, rss = 0, hwm = 0, size = 0, peak = 0, huge = 0;
    int counted = 0;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return 0;
    while (dirent* d = ::readdir(dir)) {
        // Processes are the folders named by a number. Names such as self, which would count a
        // process twice, are passed over.
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        const std::string base = procRoot + "/" + d->d_name;
        StatLine st;
        // A process that ended meanwhile is simply not counted.
        if (!read_stat(base + "/stat", st)) continue;
        if (std::find(sessions.begin(), sessions.end(), st.session) == sessions.end()) continue;
        // A session's id is the pid of its leader, so a folder named like the session is the
        // leader's.
        if (!leaders && std::to_string(st.session) == d->d_name) continue;
        const StatusKb kb = read_status(base + "/status");
        cpuNow += ms(st.utime + st.stime);
        // The total also takes the time of children that ended and were waited for. A child still
        // alive is not in it; its own folder counts it when its session matches.
        cpuTotal += ms(st.utime + st.stime + st.cutime + st.cstime);
        rss += kb.rss;
        hwm += kb.hwm;
        size += kb.size;
        peak += kb.peak;
        huge += kb.huge;
        ++counted;
    }
    ::closedir(dir);
    stat.cpu_total_ = cpuTotal;
    stat.cpu_snapshot_ = clamp_int(cpuNow);
    stat.real_snapshot_ = clamp_int(rss);
    stat.real_high_water_ = hwm;
    stat.virtual_snapshot_ = size;
    stat.virtual_high_water_ = peak;
    stat.large_page_snapshot_ = clamp_int(huge);
    return counted;
}

void StartdWorkloadStats::set_thread_control() { Thread::loseControl(); }

void StartdWorkloadStats::do_command() {
    OxStream& s = *stream();
    Ref<QueryParms, kTag> parms;
    parms.reset(new QueryParms(0));
    s.decode();
    Element* target = parms.get();
    if (!Element::route_decode(s, target) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "WorkloadStats: the request of %s cannot be read; no answer.\n",
                 s.userName().empty() ? "an unknown user" : s.userName().c_str());
        status_ = 0;
        return;
    }
    const string step = parms->steps_.size() > 0 ? parms->steps_[0] : string();
    // A null anywhere in this chain leaves enforced false. When enforced is true, startd is
    // therefore not null, and the call of startd->run() below needs no test.
    auto* startd = dynamic_cast<Startd*>(PeerProcess::thePeer);
    OxConfig* config = startd ? startd->oxConfig() : nullptr;
    OxCluster* cluster = config ? config->cluster() : nullptr;
    const bool enforced = cluster && !cluster->settings().enforce_resource_usage.empty();

    int answer = OxQueryRgmStat::kNotEnforced;
    Ref<RgmStat, kTag> stat;
    if (enforced) {
        std::vector<pid_t> sessions;
        if (StartdRun* run = startd->run()) {
            // Only the pids are copied under the lock. The step belongs to the table and must not
            // be used after v(); the walk through /proc then runs without holding up other users
            // of the table.
            run->table().lock().p();
            if (RunningStep* rs = run->table().find_locked(step))
                for (const RunningTask& t : rs->tasks)
                    if (t.state == RunningTask::kRunning && t.pid > 0) sessions.push_back(t.pid);
            run->table().lock().v();
        }
        answer = OxQueryRgmStat::kNotRunningHere;
        if (!sessions.empty()) {
            stat.reset(new RgmStat());
            read_session_figures(sessions, *stat, "/proc", false);
            answer = kFiguresFollow;
        }
    }
    dprintfx(D_ALWAYS, "WorkloadStats: step %s for %s: %s.\n", step.c_str(), s.userName().c_str(),
             answer == kFiguresFollow ? "figures sent"
             : answer == OxQueryRgmStat::kNotEnforced ? "resource usage not enforced"
                                                       : "not running here");
    s.encode();
    status_ = 1;
    // The record goes out first, after its type and subtype, and does not end the answer; the
    // integer below does. If the record cannot be sent, the integer is not tried.
    if (stat) {
        int type = OX_CONTEXT;
        int sub = static_cast<int>(stat->sub_type());
        status_ = s.route(type) && s.route(sub) && stat->routeFastPath(s) && s.endofrecord(FALSE);
    }
    if (status_) {
        Element* e = Element::allocate_int(answer);
        status_ = s.route(*e) && s.endofrecord(TRUE);
        e->deallocate();
    }
}
