// What the cluster recorded of each job, and the verdicts the fault tests and the soak take from it.
//
// Each job the tests submit is a shell script that appends to its own run file in the shared work folder:
// "start <host> <pid> <ms>" when a run begins, "tick <host> <pid> <ms>" every second, "end <host> <pid> <ms>"
// when it has done its work (<host> the network namespace it ran in, <ms> the wall clock in milliseconds).
// A run killed with its host, or vacated, has a start and no end. From these files and the schedd's history:
//   - lost: a job oxsubmit answered with an id that, once the cluster is quiet, has no history line, or has
//     one but no run that reached its end;
//   - run twice (duplicated): more than one run of a job reached its end, or its step has more than one
//     history line;
//   - twice at once: two runs of one job whose lives overlap, a run's life going from its start to its last
//     line (a killed run's last tick is the latest moment it is known to have lived).
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace oxcluster {

struct JobRun {
    std::string host;
    long pid = 0;
    int64_t startMs = 0;
    int64_t lastMs = 0;  // the newest line of the run
    bool ended = false;
};

// The runs of one job, from its run file, in the order they started.
inline std::vector<JobRun> read_runs(const std::string& path) {
    std::ifstream in(path);
    std::vector<JobRun> runs;
    std::map<std::pair<std::string, long>, size_t> at;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string what, host;
        long pid = 0;
        int64_t ms = 0;
        if (!(f >> what >> host >> pid >> ms)) continue;  // a line cut by a kill
        const auto key = std::make_pair(host, pid);
        auto it = at.find(key);
        if (what == "start" || it == at.end()) {
            at[key] = runs.size();
            runs.push_back(JobRun{host, pid, ms, ms, false});
            it = at.find(key);
        }
        JobRun& r = runs[it->second];
        r.lastMs = std::max(r.lastMs, ms);
        if (what == "end") r.ended = true;
    }
    return runs;
}

inline int ended_runs(const std::vector<JobRun>& runs) {
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](const JobRun& r) { return r.ended; }));
}

// Whether two runs lived at the same time (touching ends count as apart: a second is the finest grain).
inline bool overlap(const std::vector<JobRun>& runs, std::string* which = nullptr) {
    for (size_t i = 0; i < runs.size(); ++i)
        for (size_t j = i + 1; j < runs.size(); ++j)
            if (runs[i].startMs < runs[j].lastMs && runs[j].startMs < runs[i].lastMs) {
                if (which)
                    *which = runs[i].host + " pid " + std::to_string(runs[i].pid) + " and " + runs[j].host + " pid " +
                             std::to_string(runs[j].pid);
                return true;
            }
    return false;
}

// The schedd's history lines by step id (tab-separated; the step id is the third field).
inline std::map<std::string, int> history_steps(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, int> n;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
        if (fields.size() > 2) ++n[fields[2]];
    }
    return n;
}

// A job script body: the #OX lines are the caller's; seconds of work, one tick each.
inline std::string run_script(const std::string& runFile, int seconds) {
    return "f=" + runFile +
           "\n"
           "h=$(hostname)\n"
           "[ -n \"$h\" ] || h=$(head -n 1 \"$OX_HOSTFILE\" 2>/dev/null)\n"
           
           "now() { date +%s%3N; }\n"
           "echo \"start $h $$ $(now)\" >> \"$f\"\n"
           "i=0\n"
           "while [ $i -lt " +
           std::to_string(seconds) +
           " ]; do sleep 1; i=$((i+1)); echo \"tick $h $$ $(now)\" >> \"$f\"; done\n"
           "echo \"end $h $$ $(now)\" >> \"$f\"\n";
}

// The verdict over a set of jobs (job id -> its run file), with the step ids of the history (a job of one
// step, "<job id>.0").
struct LedgerCounts {
    int submitted = 0, completed = 0, lost = 0, duplicated = 0, twiceAtOnce = 0;
    std::vector<std::string> notes;  // one line per job that is lost, duplicated or ran twice at once
};

inline LedgerCounts tally(const std::map<std::string, std::string>& jobs, const std::string& historyPath) {
    LedgerCounts c;
    const std::map<std::string, int> history = history_steps(historyPath);
    for (const auto& [job, file] : jobs) {
        ++c.submitted;
        const std::vector<JobRun> runs = read_runs(file);
        const auto h = history.find(job + ".0");
        const int lines = h == history.end() ? 0 : h->second;
        const int ends = ended_runs(runs);
        std::string which;
        if (lines == 0 || ends == 0) {
            ++c.lost;
            c.notes.push_back(job + " lost: " + std::to_string(lines) + " history line(s), " + std::to_string(ends) +
                              " finished run(s) of " + std::to_string(runs.size()));
        } else {
            ++c.completed;
        }
        if (lines > 1 || ends > 1) {
            ++c.duplicated;
            c.notes.push_back(job + " run twice: " + std::to_string(lines) + " history line(s), " +
                              std::to_string(ends) + " finished run(s)");
        }
        if (overlap(runs, &which)) {
            ++c.twiceAtOnce;
            c.notes.push_back(job + " ran twice at once: " + which);
        }
    }
    return c;
}

}  // namespace oxcluster
