// The schedd's run file, in-process: the table is written outside "schedd run", the reports that come
// while a write is on its way are taken by one later write, and a report is taken only once the file holds it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/TestRoot.h"
#include "peers/ScheddJobs.h"
#include "peers/ScheddRun.h"

namespace {

constexpr int kBoundMs = 20000;

// The run file as a schedd wrote it before its writes left the lock: three one-machine steps accepted on
// node3, and one report the central manager has not answered.
const char* const kOldFile =
    "#oxbar-schedd-running 1\n"
    "seq\t5\n"
    "step\th.1.0\t1700000001\t0\t-1\t0\t\t0\n"
    "machine\th.1.0\tnode3\t1\t1\t0\t0\t0\t0\t0\t0\n"
    "step\th.2.0\t1700000002\t0\t-1\t0\t\t0\n"
    "machine\th.2.0\tnode3\t1\t1\t0\t0\t0\t0\t0\t0\n"
    "step\th.3.0\t1700000003\t0\t-1\t0\t\t0\n"
    "machine\th.3.0\tnode3\t1\t1\t0\t0\t0\t0\t0\t0\n"
    "report\t4\t114\th.3.0\t1700000003\t0\t\n";

// A run table whose writes the test can hold (each waits while held) or fail; it keeps every text written.
class WatchedRun : public ScheddRun {
public:
  // The writes from the n-th on (0 is the one open makes) wait until a later call lets them go.
  void holdFrom(size_t n) {
      std::lock_guard<std::mutex> l(mutex_);
      hold_from_ = n;
      cv_.notify_all();
  }
    void failNext() {
        std::lock_guard<std::mutex> l(mutex_);
        fail_next_ = true;
    }
    // Waits until n writes have begun.
    bool waitWrites(size_t n) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(kBoundMs), [&] { return texts_.size() >= n; });
    }
    // The texts of the writes begun, and of those that reached the file.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> l(mutex_);
        return texts_;
    }
    std::vector<std::string> written() {
        std::lock_guard<std::mutex> l(mutex_);
        return written_;
    }

protected:
    bool writeFile(const std::string& text) override {
        std::unique_lock<std::mutex> l(mutex_);
        const size_t index = texts_.size();
        texts_.push_back(text);
        cv_.notify_all();
        cv_.wait(l, [&] { return index < hold_from_; });
        const bool fail = fail_next_;
        fail_next_ = false;
        l.unlock();
        if (fail || !ScheddRun::writeFile(text)) return false;
        l.lock();
        written_.push_back(text);
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t hold_from_ = SIZE_MAX;
    bool fail_next_ = false;
    std::vector<std::string> texts_, written_;
};

class ScheddRunFile : public ::testing::Test {
protected:
    void SetUp() override {
        spool_ = make_test_folder("ox-schedd-run-");
        ASSERT_FALSE(spool_.empty());
        std::ofstream(file()) << kOldFile;
        ASSERT_TRUE(jobs_.open(spool_.c_str(), (spool_ + "/history").c_str()));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(spool_, ec);
    }
    std::string file() const { return spool_ + "/schedd_running"; }
    std::string fileText() const {
        std::ifstream in(file());
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool open(ScheddRun& run) { return run.open(nullptr, &jobs_, spool_.c_str(), "h", "oxbar", "/bin/true"); }
    // The machine line of step id as text holds it.
    static std::string machineLine(const std::string& text, const std::string& id) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("machine\t" + id + "\t", 0) == 0) return line;
        return "";
    }
    static std::string phase(const std::string& text, const std::string& id) {
        const std::string line = machineLine(text, id);
        const std::string head = "machine\t" + id + "\tnode3\t1\t";
        return line.rfind(head, 0) == 0 ? line.substr(head.size(), 1) : "?";
    }

    std::string spool_;
    ScheddJobs jobs_;
};

template <class T>
bool ready(std::future<T>& f, int ms = kBoundMs) {
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// While one report's write is on its way the table stays open: two more reports are recorded (their
// JobStarted reports queued), wait for the disk, and are written together once the first write is done. Each
// returns only once a write that holds it has reached the file.
TEST_F(ScheddRunFile, ReportsAreRecordedWhileAWriteIsOnItsWayAndShareTheNextWrite) {
    WatchedRun run;
    ASSERT_TRUE(open(run));
    ASSERT_TRUE(run.waitWrites(1));
    EXPECT_EQ(run.runs(), 3);
    EXPECT_EQ(run.unsentReports(), 1);

    auto report = [&run](const std::string& id) {
        return std::async(std::launch::async, [&run, id] {
            const ScheddRun::Taken taken = run.stepStarted(id.c_str(), "node3", 1);
            bool held = false;
            for (const std::string& text : run.written()) held = held || phase(text, id) == "2";
            return std::make_pair(taken, held);
        });
    };
    // Held writes are let go before anything can stop the test (the reports wait for them).
    run.holdFrom(1);
    auto first = report("h.1.0");
    EXPECT_TRUE(run.waitWrites(2));
    auto second = report("h.2.0");
    auto third = report("h.3.0");
    // The table answers while the write waits: both later reports are in it.
    auto queued = std::async(std::launch::async, [&] {
        while (run.unsentReports() < 4) std::this_thread::yield();
        return true;
    });
    const bool answered = ready(queued);
    // None is taken before the file holds it.
    const bool early = ready(first, 0) || ready(second, 0) || ready(third, 0);
    // The first write goes on; the next, which took the two others, waits.
    run.holdFrom(2);
    EXPECT_TRUE(answered) << "the table was locked while its file was written";
    EXPECT_FALSE(early);
    EXPECT_TRUE(ready(first));
    EXPECT_TRUE(run.waitWrites(3));
    run.holdFrom(SIZE_MAX);
    ASSERT_TRUE(ready(second) && ready(third));
    for (auto* f : {&first, &second, &third}) {
        const auto [taken, held] = f->get();
        EXPECT_EQ(taken, ScheddRun::kStored);
        EXPECT_TRUE(held) << "taken before the file held it";
    }

    // The held write had the first report only; one more write took both others.
    const std::vector<std::string> texts = run.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(phase(texts[1], "h.1.0"), "2");
    EXPECT_EQ(phase(texts[1], "h.2.0"), "1");
    EXPECT_EQ(phase(texts[2], "h.2.0"), "2");
    EXPECT_EQ(phase(texts[2], "h.3.0"), "2");
    EXPECT_EQ(fileText(), texts[2]);

    // A schedd started on the file finds all three started.
    WatchedRun again;
    ASSERT_TRUE(open(again));
    EXPECT_EQ(again.runs(), 3);
    EXPECT_EQ(again.unsentReports(), 4);
    for (const char* id : {"h.1.0", "h.2.0", "h.3.0"}) EXPECT_EQ(phase(fileText(), id), "2") << id;
}

// A report whose write fails is not taken; its repeat is, once a write succeeds, and the file then holds it.
TEST_F(ScheddRunFile, AReportWhoseWriteFailedIsNotTakenUntilItsRepeatIsOnDisk) {
    WatchedRun run;
    ASSERT_TRUE(open(run));
    const int64_t usage[4] = {2, 0, 1, 0};
    run.failNext();
    bool fresh = false;
    EXPECT_EQ(run.stepEnded("h.1.0", "node3", 0, usage, 0, &fresh), ScheddRun::kNotStored);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(phase(fileText(), "h.1.0"), "1");
    // Its outcome went into the job's record meanwhile, so the run has left the table: the repeat finds no
    // run and is answered once the file holds the table as it is, with the run's report.
    EXPECT_EQ(run.stepEnded("h.1.0", "node3", 0, usage, 0, &fresh), ScheddRun::kNoRun);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(fileText().find("step\th.1.0\t"), std::string::npos) << fileText();
    EXPECT_NE(fileText().find("report\t5\t10\th.1.0\t1700000001\t0\t\n"), std::string::npos) << fileText();
    // The same for a report of a run that is still there.
    run.failNext();
    EXPECT_EQ(run.stepStarted("h.2.0", "node3", 1), ScheddRun::kNotStored);
    EXPECT_EQ(phase(fileText(), "h.2.0"), "1");
    EXPECT_EQ(run.stepStarted("h.2.0", "node3", 1), ScheddRun::kStored);
    EXPECT_EQ(phase(fileText(), "h.2.0"), "2");
    // No run has the machine: nothing to store.
    EXPECT_EQ(run.stepStarted("h.9.0", "node3", 1), ScheddRun::kNoRun);
}

}  // namespace
