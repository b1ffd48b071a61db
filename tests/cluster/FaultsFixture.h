// The fixture of the fault tests: a cluster of real hosts (Cluster.h), the faults on it (Faults.h) and the
// jobs it was given with what they recorded (Ledger.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/Cluster.h"
#include "cluster/Faults.h"
#include "cluster/Ledger.h"

namespace oxcluster {

class FaultsFixture : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Heartbeats and machine reports of a few seconds against daemons the sanitizer slows several times
        // over: what the tests then see follows the machine's load.
        GTEST_SKIP() << "real-time heartbeats under ThreadSanitizer";
#endif
        if (const std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        faults_.reset();
        if (cluster_ && HasFailure()) keepLogs();
        if (cluster_) cluster_->down();
    }
    // A failed test's logs and run files outlive the cluster's folder: OX_CLUSTER_LOGS (or /tmp)/
    // ox-fault-logs/<test>/.
    void keepLogs() {
        const char* base = std::getenv("OX_CLUSTER_LOGS");
        const std::string dir = std::string(base && *base ? base : "/tmp") + "/ox-fault-logs/" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir, ec);
        for (Host* h : cluster_->hosts())
            std::filesystem::copy(h->logFolder(), dir + "/" + h->name(), std::filesystem::copy_options::recursive, ec);
        std::filesystem::copy(cluster_->work(), dir + "/work", std::filesystem::copy_options::recursive, ec);
        std::printf("logs kept in %s\n", dir.c_str());
    }

    // h1 and h2 the central-manager candidates, h3 the schedd and a startd, h4.. startds with 2 starters.
    static ClusterOptions options(int hosts = 5) {
        ClusterOptions o;
        o.hosts = hosts;
        o.maxStarters = 2;
        o.config["RESTARTS_PER_HOUR"] = "120";
        return o;
    }
    void up(const ClusterOptions& o) {
        cluster_ = std::make_unique<Cluster>(o);
        std::string why;
        ASSERT_TRUE(cluster_->up(&why)) << why;
        faults_ = std::make_unique<Faults>(*cluster_);
    }
    Cluster& cluster() { return *cluster_; }
    Faults& faults() { return *faults_; }
    Host& schedd() { return cluster_->scheddHost(); }

    // A job of one step that works for the given seconds, submitted on the schedd host; its id (kept) or "".
    std::string submitJob(const std::string& name, int seconds) {
        const std::string runs = cluster_->work() + "/" + name + ".runs";
        const std::string text = "#OX class = small\n#OX initialdir = " + cluster_->work() + "\n#OX output = " +
                                 cluster_->work() + "/" + name + ".out\n#OX error = " + cluster_->work() + "/" + name +
                                 ".err\n" + run_script(runs, seconds);
        std::string out;
        const std::string id = cluster_->submit(schedd(), name, text, "root", &out);
        if (id.empty()) {
            ADD_FAILURE() << "oxsubmit of " << name << ": " << out;
            return id;
        }
        jobs_[id] = runs;
        return id;
    }
    std::vector<std::string> submitJobs(const std::string& prefix, int n, int seconds) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) ids.push_back(submitJob(prefix + std::to_string(i), seconds));
        return ids;
    }
    std::vector<JobRun> runsOf(const std::string& id) const {
        auto it = jobs_.find(id);
        return it == jobs_.end() ? std::vector<JobRun>() : read_runs(it->second);
    }
    // The jobs with a run going on host (started there, not ended), with that run.
    std::map<std::string, JobRun> runningOn(const Host& host) const {
        std::map<std::string, JobRun> out;
        for (const auto& [id, file] : jobs_)
            for (const JobRun& r : read_runs(file))
                if (r.host == host.name() && !r.ended) out[id] = r;
        return out;
    }
    int startedRuns() const {
        int n = 0;
        for (const auto& [id, file] : jobs_) n += static_cast<int>(read_runs(file).size());
        return n;
    }
    std::string historyPath() { return schedd().file("spool/history"); }
    // True once every job has its history line (the schedd moves a job there when its step has ended).
    bool allInHistory(int timeoutMs) {
        return Cluster::waitUntil(
            [&] {
                const std::map<std::string, int> h = history_steps(historyPath());
                for (const auto& [id, file] : jobs_)
                    if (!h.count(id + ".0")) return false;
                return true;
            },
            timeoutMs);
    }
    LedgerCounts verdict() { return tally(jobs_, historyPath()); }
    // Fails the test on any job lost, run twice or run twice at once.
    void expectEveryJobOnce() {
        const LedgerCounts c = verdict();
        std::string notes;
        for (const std::string& n : c.notes) notes += n + "\n";
        EXPECT_EQ(c.lost, 0) << notes << tails();
        EXPECT_EQ(c.duplicated, 0) << notes;
        EXPECT_EQ(c.twiceAtOnce, 0) << notes;
        EXPECT_EQ(c.completed, c.submitted) << notes;
    }

    // The ends of the daemons' logs of every host, for a failure's message.
    std::string tails(size_t each = 5000) {
        auto tail = [&](const std::string& t) { return t.size() > each ? "...\n" + t.substr(t.size() - each) : t; };
        std::string out;
        for (Host* h : cluster_->hosts()) {
            if (h->centralManager()) out += "\n==== " + h->name() + " NegotiatorLog\n" + tail(h->cmLog());
            out += "\n==== " + h->name() + " MasterLog\n" + tail(h->masterLog());
            if (h->schedd()) out += "\n==== " + h->name() + " ScheddLog\n" + tail(h->scheddLog());
            if (h->startd()) out += "\n==== " + h->name() + " StartdLog\n" + tail(h->startdLog());
        }
        return out;
    }

    static int64_t msSince(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }

    std::unique_ptr<Cluster> cluster_;
    std::unique_ptr<Faults> faults_;
    std::map<std::string, std::string> jobs_;  // job id -> its run file
};

}  // namespace oxcluster
