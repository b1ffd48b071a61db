// Job submission and log counting for the benches that run real daemons: callers of ox_submit_xtnd on threads
// of this process, and the lines a daemon's log gains.
#pragma once

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/OxSubmit.h"
#include "job/Job.h"
#include "log/OxError.h"

// Submits jobs copies of the job command file text (named name) on submitters threads, through the schedd
// OXBAR_CFG names (ApiProcess created); answers how many submissions failed.
inline int submit_jobs(const char* name, const char* text, int jobs, int submitters) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t)
        threads.emplace_back([&] {
            while (next.fetch_add(1) < jobs) {
                JobManagement* jm = nullptr;
                Job* job = nullptr;
                OxError* error = nullptr;
                if (ox_submit_xtnd(name, &jm, &job, nullptr, nullptr, kSubmitJobVersion, text, &error, 0) != 0)
                    ++failed;
                delete error;
                if (job) job->rel_ref("JobManagement");
                delete jm;
            }
        });
    for (auto& t : threads) t.join();
    return failed;
}

// Whole lines holding text in a file, counted from offset on (which moves past what was read).
inline int count_new(const std::string& path, const std::string& text, std::streamoff& offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (in.eof()) break;
        offset += static_cast<std::streamoff>(line.size() + 1);
        n += line.find(text) != std::string::npos;
    }
    return n;
}
