// Standard Workload Format traces for the replay tools: the reader, the options they share and the figures
// they print.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

struct SwfJob {
    int64_t submit = 0;
    int64_t run = 0;    // cut at the limit: a job runs no longer than it asked
    int64_t limit = 0;  // the requested time (the run time when the trace has none)
    int procs = 0;
};

struct SwfTrace {
    int maxProcs = 0;
    std::vector<SwfJob> jobs;  // in submit order (stable: ties keep their trace order)
};

namespace swf_detail {

// The lines of a file; one ending in .gz comes through gzip, run without a shell so that no character of
// the name can change the command.
class LineSource {
  public:
    explicit LineSource(const std::string& path) {
        if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) {
            f_ = std::fopen(path.c_str(), "r");
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string arg0 = "gzip", arg1 = "-dc", arg2 = "--", arg3 = path;
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
        const bool spawned = posix_spawnp(&child_, "gzip", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (!spawned) {
            ::close(fds[0]);
            child_ = -1;
            return;
        }
        f_ = ::fdopen(fds[0], "r");
    }
    ~LineSource() { close(); }
    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    bool open() const { return f_ != nullptr; }
    bool next(std::string& line) {
        line.clear();
        char buf[4096];
        while (std::fgets(buf, sizeof buf, f_)) {
            line += buf;
            if (line.back() == '\n') return true;
        }
        return !line.empty();
    }
    // False when the file could not be read whole (gzip failed).
    bool close() {
        bool ok = true;
        if (f_) std::fclose(f_);
        f_ = nullptr;
        if (child_ > 0) {
            int status = 0;
            ok = ::waitpid(child_, &status, 0) == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            child_ = -1;
        }
        return ok;
    }

  private:
    FILE* f_ = nullptr;
    pid_t child_ = -1;
};

}  // namespace swf_detail

// Reads MaxProcs from the header and the first maxJobs jobs that are kept: a run time of 0 or more and
// 1 to MaxProcs processors (allocated, else requested). The processors are the allocated ones; the limit is
// the requested time. On failure error says why.
inline bool readSwf(const std::string& path, size_t maxJobs, SwfTrace& trace, std::string& error) {
    trace = SwfTrace();
    swf_detail::LineSource in(path);
    if (!in.open()) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::vector<double> v;
    while (trace.jobs.size() < maxJobs && in.next(line)) {
        if (line[0] == ';') {
            const auto p = line.find("MaxProcs:");
            if (p != std::string::npos) trace.maxProcs = std::atoi(line.c_str() + p + 9);
            continue;
        }
        std::istringstream fields(line);
        v.clear();
        for (double x; fields >> x;) v.push_back(x);
        if (v.size() < 9) continue;
        SwfJob j;
        j.submit = static_cast<int64_t>(v[1]);
        j.run = static_cast<int64_t>(v[3]);
        j.procs = v[4] != -1 ? static_cast<int>(v[4]) : static_cast<int>(v[7]);
        j.limit = v[8] != -1 ? static_cast<int64_t>(v[8]) : j.run;
        if (j.run < 0 || j.procs <= 0 || j.procs > trace.maxProcs) continue;
        j.run = std::min(j.run, j.limit);
        trace.jobs.push_back(j);
    }
    // Stopped early on purpose, gzip's status says nothing.
    const bool whole = trace.jobs.size() >= maxJobs;
    if (!in.close() && !whole) {
        error = "cannot read " + path + " whole";
        return false;
    }
    if (trace.maxProcs <= 0) {
        error = path + " names no MaxProcs";
        return false;
    }
    std::stable_sort(trace.jobs.begin(), trace.jobs.end(),
                     [](const SwfJob& a, const SwfJob& b) { return a.submit < b.submit; });
    return true;
}

// The options both tools take: TRACE [--jobs n] and those the caller handles (option, value: true when
// known). Answers false on a wrong command line.
inline bool parseSwfArgs(int argc, char** argv, std::string& trace, size_t& maxJobs,
                         const std::function<bool(const std::string&, const char*)>& other) {
    if (argc < 2 || argv[1][0] == '-') return false;
    trace = argv[1];
    maxJobs = static_cast<size_t>(-1);
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string o = argv[i];
        if (o == "--jobs") {
            char* end = nullptr;
            const long long n = std::strtoll(argv[i + 1], &end, 10);
            if (*end || n <= 0) return false;
            maxJobs = static_cast<size_t>(n);
        } else if (!other(o, argv[i + 1])) {
            return false;
        }
    }
    return true;
}

// The help lines of the shared options and of what printSwfFigures prints: the first and the last part of
// the tools' help texts.
constexpr const char* kSwfArgsHelp =
    "  TRACE: a Standard Workload Format trace, plain or gzip-compressed (.gz)\n"
    "  --jobs: the first n jobs kept (all by default)\n";
constexpr const char* kSwfFiguresHelp =
    "Prints the mean wait, the mean bounded slowdown max(1, (wait + run) / max(run, 10 s)),\n"
    "the utilisation of MaxProcs and the tool's own wall time.\n";

// The figures of a replay, from each job's start time (seconds, as the trace's): the mean wait, the mean
// bounded slowdown max(1, (wait + run) / max(run, 10 s)) and the utilisation of MaxProcs from the first
// submission to the last end.
inline void printSwfFigures(const SwfTrace& trace, const std::vector<int64_t>& starts, double wallSeconds) {
    double wait = 0, slowdown = 0, work = 0;
    int64_t first = trace.jobs.empty() ? 0 : trace.jobs.front().submit, last = first;
    for (size_t i = 0; i < trace.jobs.size(); ++i) {
        const SwfJob& j = trace.jobs[i];
        const double w = double(starts[i] - j.submit);
        wait += w;
        slowdown += std::max(1.0, (w + double(j.run)) / std::max(double(j.run), 10.0));
        work += double(j.run) * j.procs;
        last = std::max(last, starts[i] + j.run);
    }
    const double n = std::max<double>(1, double(trace.jobs.size()));
    const double span = std::max<double>(1, double(last - first));
    std::printf(
        "jobs %zu\nmean wait %.1f s\nmean bounded slowdown %.2f\nutilisation %.3f\nwall time %.1f s\n",
        trace.jobs.size(), wait / n, slowdown / n, work / (double(trace.maxProcs) * span), wallSeconds);
    std::fflush(stdout);
}
