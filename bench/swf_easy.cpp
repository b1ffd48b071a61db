// A test tool: plain EASY backfilling over a Standard Workload Format trace, the yardstick of swf_replay at
// MAX_TOP_DOGS 1. MaxProcs processors, jobs first come first served. The first job that does not fit gets a
// reservation at the earliest time enough processors are free by the running jobs' requested ends; a later
// job starts now only when it fits now and either ends (by its request) by then or takes only processors
// the reservation leaves free.
//   swf_easy TRACE [--jobs n]
// Prints the jobs, mean wait, mean bounded slowdown (bound 10 s), utilisation and its own wall time.
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "SwfTrace.h"

namespace {

class Easy {
  public:
    explicit Easy(const SwfTrace& trace)
        : jobs_(trace.jobs), free_(trace.maxProcs), starts_(jobs_.size(), -1), booked_(jobs_.size()) {}

    std::vector<int64_t> run() {
        size_t next = 0;
        while (next < jobs_.size() || !ends_.empty()) {
            int64_t t = next < jobs_.size() ? jobs_[next].submit : INT64_MAX;
            if (!ends_.empty()) t = std::min(t, ends_.top().first);
            for (; !ends_.empty() && ends_.top().first == t; ends_.pop()) {
                const size_t i = ends_.top().second;
                free_ += jobs_[i].procs;
                running_.erase(booked_[i]);
            }
            for (; next < jobs_.size() && jobs_[next].submit == t; ++next) waiting_.push_back(next);
            schedule(t);
        }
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
    std::priority_queue<std::pair<int64_t, size_t>, std::vector<std::pair<int64_t, size_t>>, std::greater<>>
        ends_;  // (actual end, job)
};

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    size_t maxJobs = 0;
    if (!parseSwfArgs(argc, argv, path, maxJobs, [](const std::string&, const char*) { return false; })) {
        std::fprintf(stderr, "usage: swf_easy TRACE [--jobs n]\n%s%s", kSwfArgsHelp, kSwfFiguresHelp);
        return 2;
    }
    SwfTrace trace;
    std::string error;
    if (!readSwf(path, maxJobs, trace, error)) {
        std::fprintf(stderr, "swf_easy: %s\n", error.c_str());
        return 1;
    }
    const auto wall0 = std::chrono::steady_clock::now();
    const std::vector<int64_t> starts = Easy(trace).run();
    printSwfFigures(trace, starts,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    return 0;
}
