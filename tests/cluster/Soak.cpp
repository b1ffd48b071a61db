// The soak of the namespace cluster (Soak.h).
#include "cluster/Soak.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "cluster/Cluster.h"
#include "cluster/Faults.h"

namespace oxcluster {

namespace {

using Steady = std::chrono::steady_clock;

// Signed: negative when b is earlier than a, which the soak loop reads as "already due". The cast
// drops fractions of a millisecond.
int64_t ms_between(Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The daemons a master restarts: the soak kills only these, so that every kill is healed by the cluster
// itself (a killed master would need the harness).
const char* const kDaemons[] = {"Oxbar_negotiator", "Oxbar_schedd", "Oxbar_startd"};

}  // namespace

// Submits and kills in one single-threaded loop until the time is up, then waits for the history
// to catch up and lets tally() judge each accepted job. On an early return only error is set and
// the counts stay zero, so a caller must look at error before trusting them.
SoakFigures run_soak(const SoakOptions& o) {
    SoakFigures f;
    if (const std::string why = Cluster::unavailable(); !why.empty()) {
        f.error = why;
        return f;
    }
    ClusterOptions co;
    co.hosts = o.hosts;
    co.maxStarters = 2;
    co.config["RESTARTS_PER_HOUR"] = "120";
    Cluster cluster(co);
    std::string why;
    if (!cluster.up(&why)) {
        f.error = "the cluster did not come up: " + why;
        return f;
    }
    Faults faults(cluster, o.seed);
    Host& schedd = cluster.scheddHost();
    std::map<std::string, std::string> jobs;  // id -> run file

    const auto start = Steady::now();
    // The multiplication is done in double before the cast, so fractions of a minute count: 0.5
    // gives 30000 ms.
    const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(o.minutes * 60000));
    auto nextKill = start + std::chrono::seconds(o.killEverySec);
    auto nextSubmit = start;
    auto nextNote = start + std::chrono::seconds(60);
    int serial = 0;
    // Bounded in count as well as in time: a round waits at most a second, most rounds wait that second.
    const int64_t rounds = static_cast<int64_t>(o.minutes * 60) * 100 + 1000;
    int64_t round = 0;
    // For 10 minutes the bound is 600 * 100 + 1000 = 61000 rounds.
    for (; round < rounds && Steady::now() < end; ++round) {
        const auto now = Steady::now();
        if (now >= nextSubmit) {
            // The next turn is counted from the last due time, not from now, so delays are caught
            // up. With a period of 2 s, a submission due at 0 s that returns at 5 s is followed at
            // once by those due at 2 s and 4 s.
            nextSubmit += std::chrono::seconds(o.submitEverySec);
            const std::string name = std::string("soak").append(std::to_string(serial++));
            const std::string runs = cluster.work() + "/" + name + ".runs";
            const std::string text = "#OX class = small\n#OX initialdir = " + cluster.work() + "\n#OX output = " +
                                     cluster.work() + "/" + name + ".out\n#OX error = " + cluster.work() + "/" + name +
                                     ".err\n" + run_script(runs, o.jobSeconds);
            // A refused submission has still used up its serial, so no two jobs of a soak share a
            // run file, which would mix their runs in the ledger.
            const std::string id = cluster.submit(schedd, name, text);
            if (id.empty())
                ++f.refused;
            else
                jobs[id] = runs;
        }
        if (now >= nextKill) {
            nextKill += std::chrono::seconds(o.killEverySec);
            // Listed afresh for each kill, so a daemon still down from an earlier kill is not
            // drawn. If none is up, this turn passes without a kill.
            std::vector<std::pair<Host*, const char*>> live;
            for (Host* h : cluster.hosts())
                for (const char* d : kDaemons)
                    if (faults.daemonPid(*h, d) > 0) live.emplace_back(h, d);
            if (!live.empty()) {
                const auto& [h, d] = live[faults.pick(live.size())];
                // The daemon may have gone since it was listed: only a kill that returns a pid is
                // counted, which keeps kills equal to the size of killed.
                if (faults.killDaemon(*h, d) > 0) {
                    ++f.kills;
                    f.killed.push_back(h->name() + " " + d);
                }
            }
        }
        if (now >= nextNote) {
            nextNote += std::chrono::seconds(60);
            std::printf("soak: %lld s, %zu jobs submitted, %d refused, %d kills\n",
                        static_cast<long long>(ms_between(start, now) / 1000), jobs.size(), f.refused, f.kills);
            std::fflush(stdout);
        }
        // nextNote is left out: a progress line may come late, at most by about one wait.
        const auto next = std::min({nextSubmit, nextKill, end});
        // The clock is read again because the submission and the kill above may have taken longer
        // than the time that was left.
        const int64_t wait = ms_between(Steady::now(), next);
        // poll() without descriptors is a plain sleep. If a signal cuts it short, the next round
        // works out the wait anew.
        if (wait > 0) ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(wait, 1000)));
    }

    std::printf("soak: faults stopped after %lld s (%lld rounds); draining\n",
                static_cast<long long>(ms_between(start, Steady::now()) / 1000), static_cast<long long>(round));
    std::fflush(stdout);
    // The faults stop; every job the schedd took must end.
    const std::string history = schedd.file("spool/history");
    // The result is not checked: after a time-out, tally() counts the jobs without a history line
    // as lost.
    Cluster::waitUntil(
        [&] {
            // Read again at each check, since the schedd is still adding lines. Only presence
            // matters here; tally() looks for second lines.
            const std::map<std::string, int> h = history_steps(history);
            for (const auto& [id, file] : jobs)
                if (!h.count(id + ".0")) return false;
            return true;
        },
        o.drainSec * 1000);
    f.jobs = tally(jobs, history);
    if (f.jobs.lost || f.jobs.duplicated || f.jobs.twiceAtOnce) {
        // The logs of a bad run outlive the cluster.
        const std::string keep = std::string("/tmp/ox-soak-logs-").append(std::to_string(faults.seed()));
        // With an error_code, file system errors are not thrown, so a failed copy cannot cost the
        // caller the figures.
        std::error_code ec;
        std::filesystem::create_directories(keep, ec);
        for (Host* h : cluster.hosts())
            std::filesystem::copy(h->logFolder(), keep + "/" + h->name(), std::filesystem::copy_options::recursive, ec);
        std::filesystem::copy(cluster.work(), keep + "/work", std::filesystem::copy_options::recursive, ec);
        std::printf("soak: logs kept in %s\n", keep.c_str());
    }
    cluster.down();
    return f;
}

std::string soak_summary(const SoakOptions& o, const SoakFigures& f) {
    if (!f.error.empty()) return "soak: not run: " + f.error + "\n";
    std::map<std::string, int> byDaemon;
    // Keeps what follows the first space: "h3 Oxbar_schedd" counts under "Oxbar_schedd".
    for (const std::string& k : f.killed) ++byDaemon[k.substr(k.find(' ') + 1)];
    std::string kills;
    for (const auto& [d, n] : byDaemon) kills += (kills.empty() ? "" : ", ") + d + " " + std::to_string(n);
    char minutes[32];
    // %g prints 10 as "10" and 0.5 as "0.5", where std::to_string would pad with zeros.
    std::snprintf(minutes, sizeof minutes, "%g", o.minutes);
    std::string out = std::string("soak: ") + minutes + " minute(s), " + std::to_string(o.hosts) +
                      " hosts, a kill -9 every " + std::to_string(o.killEverySec) + " s (" + std::to_string(f.kills) +
                      ": " + kills + ")\n";
    out += std::string("jobs submitted ").append(std::to_string(f.jobs.submitted)) + ", completed " + std::to_string(f.jobs.completed) +
           ", lost " + std::to_string(f.jobs.lost) + ", duplicated " + std::to_string(f.jobs.duplicated) +
           ", twice at once " + std::to_string(f.jobs.twiceAtOnce) + " (submissions refused: " +
           std::to_string(f.refused) + ")\n";
    // One job may fill several lines, for example when it is both run twice and twice at once.
    for (const std::string& n : f.jobs.notes) out += "  " + n + "\n";
    return out;
}

}  // namespace oxcluster
