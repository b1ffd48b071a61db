// A test tool: plain EASY backfilling over a Standard Workload Format trace, the yardstick of swf_replay at
// MAX_TOP_DOGS 1. MaxProcs processors, jobs first come first served. The first job that does not fit gets a
// reservation at the earliest time enough processors are free by the running jobs' requested ends; a later
// job starts now only when it fits now and either ends (by its request) by then or takes only processors
// the reservation leaves free. With --machines-of k the same rule places jobs on MaxProcs/k machines of k
// cpus as the central manager does (below), which swf_replay must then match job for job.
//   swf_easy TRACE [--jobs n] [--machines-of k]
// Prints the jobs, mean wait, mean bounded slowdown (bound 10 s), utilisation and its own wall time.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SwfTrace.h"

namespace {

// (actual end, job), the earliest first.
using EndQueue =
    std::priority_queue<std::pair<int64_t, size_t>, std::vector<std::pair<int64_t, size_t>>, std::greater<>>;

// The event loop of both forms: at each instant the ends due (end(job)), then the arrivals, then a pass over
// the waiting jobs (schedule(now)).
template <class End, class Schedule>
void replayEvents(const std::vector<SwfJob>& jobs, EndQueue& ends, std::vector<size_t>& waiting, End end,
                  Schedule schedule) {
    size_t next = 0;
    while (next < jobs.size() || !ends.empty()) {
        int64_t t = next < jobs.size() ? jobs[next].submit : INT64_MAX;
        if (!ends.empty()) t = std::min(t, ends.top().first);
        for (; !ends.empty() && ends.top().first == t; ends.pop()) end(ends.top().second);
        for (; next < jobs.size() && jobs[next].submit == t; ++next) waiting.push_back(next);
        schedule(t);
    }
}

class Easy {
  public:
    explicit Easy(const SwfTrace& trace)
        : jobs_(trace.jobs), free_(trace.maxProcs), starts_(jobs_.size(), -1), booked_(jobs_.size()) {}

    std::vector<int64_t> run() {
        replayEvents(
            jobs_, ends_, waiting_,
            [&](size_t i) {
                free_ += jobs_[i].procs;
                running_.erase(booked_[i]);
            },
            [&](int64_t t) { schedule(t); });
        return starts_;
    }

  private:
    void start(size_t i, int64_t t) {
        starts_[i] = t;
        free_ -= jobs_[i].procs;
        booked_[i] = running_.emplace(t + jobs_[i].limit, jobs_[i].procs);
        ends_.emplace(t + jobs_[i].run, i);
    }

    void schedule(int64_t t) {
        size_t first = 0;
        while (first < waiting_.size() && jobs_[waiting_[first]].procs <= free_) start(waiting_[first++], t);
        if (first == waiting_.size()) {
            waiting_.clear();
            return;
        }
        // The reservation of the first blocked job: the running jobs' requested ends in order until enough
        // processors are free; those ending at that same instant count as free then too.
        const SwfJob& head = jobs_[waiting_[first]];
        int64_t shadow = t;
        int avail = free_;
        for (auto it = running_.begin(); it != running_.end(); ++it) {
            if (avail >= head.procs && it->first > shadow) break;
            shadow = it->first;
            avail += it->second;
        }
        int extra = avail - head.procs;
        std::vector<size_t> still{waiting_[first]};
        for (size_t k = first + 1; k < waiting_.size(); ++k) {
            const size_t i = waiting_[k];
            const SwfJob& j = jobs_[i];
            const bool beforeShadow = t + j.limit <= shadow;
            if (j.procs <= free_ && (beforeShadow || j.procs <= extra)) {
                if (!beforeShadow) extra -= j.procs;
                start(i, t);
            } else {
                still.push_back(i);
            }
        }
        waiting_.swap(still);
    }

    const std::vector<SwfJob>& jobs_;
    int free_;
    std::vector<int64_t> starts_;
    std::vector<size_t> waiting_;                                // in submit order
    std::multimap<int64_t, int> running_;                        // requested end -> processors
    std::vector<std::multimap<int64_t, int>::iterator> booked_;  // each running job's entry there
    EndQueue ends_;
};

// The same rule over machines, each job given them as the central manager's planner gives them: ceil(procs/k)
// machines of k cpus with min(procs, k) free cpus each, tried in the server list's order (fewest tasks ever
// started first, as the load estimate ranks them, ties by name), and the reservation holding the machines it
// was placed on at the first requested end of the running jobs after which enough machines are free.
class MachineEasy {
  public:
    MachineEasy(const SwfTrace& trace, int cpus)
        : jobs_(trace.jobs),
          cpus_(cpus),
          free_(trace.maxProcs / cpus, cpus),
          load_(free_.size()),
          rank_(free_.size()),
          starts_(jobs_.size(), -1),
          placed_(jobs_.size()) {
        std::vector<std::string> names;
        for (size_t m = 0; m < free_.size(); ++m) names.push_back("swf-" + std::to_string(m));
        order_.resize(free_.size());
        std::iota(order_.begin(), order_.end(), 0);
        std::sort(order_.begin(), order_.end(), [&](int a, int b) { return names[a] < names[b]; });
        for (size_t r = 0; r < order_.size(); ++r) rank_[order_[r]] = static_cast<int>(r);
    }

    std::vector<int64_t> run() {
        replayEvents(
            jobs_, ends_, waiting_,
            [&](size_t i) {
                for (int m : placed_[i]) free_[m] += tasks(jobs_[i]);
                running_.erase({starts_[i] + jobs_[i].limit, i});
            },
            [&](int64_t t) { schedule(t); });
        return starts_;
    }

  private:
    int nodes(const SwfJob& j) const { return (j.procs + cpus_ - 1) / cpus_; }
    int tasks(const SwfJob& j) const { return std::min(j.procs, cpus_); }

    // The first machines in the list's order that hold the job's tasks now and, when given, at the
    // reservation's time too.
    std::vector<int> fit(const SwfJob& j, const std::vector<int>& now, const std::vector<int>* later) const {
        std::vector<int> got;
        for (int m : order_) {
            if (now[m] < tasks(j) || (later && (*later)[m] < tasks(j))) continue;
            got.push_back(m);
            if (static_cast<int>(got.size()) == nodes(j)) break;
        }
        return got;
    }

    // The reservation of job i: the machines free at the first requested end after which it fits, taken
    // there; answers that time.
    int64_t reserve(size_t i, std::vector<int>& at) {
        const SwfJob& j = jobs_[i];
        at = free_;
        int fitting = 0;
        for (int c : at) fitting += c >= tasks(j);
        for (auto it = running_.begin(); it != running_.end();) {
            // The jobs of one requested end free their machines together.
            const int64_t end = it->first;
            for (; it != running_.end() && it->first == end; ++it)
                for (int m : placed_[it->second]) {
                    const bool before = at[m] >= tasks(j);
                    at[m] += tasks(jobs_[it->second]);
                    fitting += !before && at[m] >= tasks(j);
                }
            if (fitting < nodes(j)) continue;
            for (int m : fit(j, at, nullptr)) at[m] -= tasks(j);
            return end;
        }
        return INT64_MAX;  // too big for the whole cluster
    }

    void schedule(int64_t t) {
        std::vector<int> atReservation;
        int64_t reserved = -1;  // the reservation's time, none yet
        std::vector<size_t> still;
        for (size_t i : waiting_) {
            const SwfJob& j = jobs_[i];
            const bool past = reserved >= 0 && t + j.limit > reserved;
            std::vector<int> got = fit(j, free_, past ? &atReservation : nullptr);
            if (static_cast<int>(got.size()) < nodes(j)) {
                still.push_back(i);
                if (reserved < 0) reserved = reserve(i, atReservation);
                continue;
            }
            starts_[i] = t;
            for (int m : got) {
                free_[m] -= tasks(j);
                load_[m] += tasks(j);
                if (past) atReservation[m] -= tasks(j);
            }
            placed_[i] = std::move(got);
            running_.insert({t + j.limit, i});
            ends_.emplace(t + j.run, i);
            // The list takes the new load estimates at once.
            std::sort(order_.begin(), order_.end(), [&](int a, int b) {
                return load_[a] != load_[b] ? load_[a] < load_[b] : rank_[a] < rank_[b];
            });
        }
        waiting_.swap(still);
    }

    const std::vector<SwfJob>& jobs_;
    int cpus_;
    std::vector<int> free_;   // free cpus per machine
    std::vector<long> load_;  // tasks ever started per machine
    std::vector<int> rank_;   // place in name order
    std::vector<int> order_;  // the server list
    std::vector<int64_t> starts_;
    std::vector<std::vector<int>> placed_;          // each started job's machines
    std::vector<size_t> waiting_;                   // in submit order
    std::set<std::pair<int64_t, size_t>> running_;  // (requested end, job)
    EndQueue ends_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    size_t maxJobs = 0;
    int cpus = 0;  // counted processors, no machines
    const auto other = [&](const std::string& o, const char* v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (o != "--machines-of" || *end || n < 1 || n > INT_MAX) return false;
        cpus = static_cast<int>(n);
        return true;
    };
    if (!parseSwfArgs(argc, argv, path, maxJobs, other)) {
        std::fprintf(stderr,
                     "usage: swf_easy TRACE [--jobs n] [--machines-of k]\n%s"
                     "  --machines-of: MaxProcs/k machines of k cpus tried in the central manager's order\n"
                     "                 (processors counted by default)\n%s",
                     kSwfArgsHelp, kSwfFiguresHelp);
        return 2;
    }
    SwfTrace trace;
    std::string error;
    if (!readSwf(path, maxJobs, trace, error)) {
        std::fprintf(stderr, "swf_easy: %s\n", error.c_str());
        return 1;
    }
    const auto wall0 = std::chrono::steady_clock::now();
    const std::vector<int64_t> starts = cpus ? MachineEasy(trace, cpus).run() : Easy(trace).run();
    printSwfFigures(trace, starts,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    return 0;
}
