// The startd's running table (SPOOL/running), read by StartdRunning::parse at start. A table taken is
// written again by format and reads back the same; a refused one says which line.
#include <map>
#include <memory>

#include "FuzzTarget.h"
#include "peers/StartdRunning.h"

namespace {

using Steps = std::map<std::string, std::unique_ptr<RunningStep>>;

}  // namespace

void fuzz_one(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Steps steps;
    std::string why;
    if (!StartdRunning::parse(text, &steps, &why)) {
        FUZZ_CHECK(why.rfind("line ", 0) == 0);
        return;
    }
    FUZZ_CHECK(why.empty());
    for (const auto& [id, s] : steps) {
        FUZZ_CHECK(s && !s->stepId.empty() && id == std::string(s->stepId.view()));
        for (const RunningTask& t : s->tasks) FUZZ_CHECK(t.pid >= 0 && !t.child);
        s->firstFailure();
        s->allEnded();
    }
    const std::string once = StartdRunning::format(steps);
    Steps again;
    FUZZ_CHECK(StartdRunning::parse(once, &again, &why));
    FUZZ_CHECK(again.size() == steps.size());
    FUZZ_CHECK(StartdRunning::format(again) == once);
}

namespace {

std::unique_ptr<RunningStep> step(const char* id, int tasks, int state) {
    auto s = std::make_unique<RunningStep>();
    s->stepId = id;
    s->jobId = "node1.example.org.17";
    s->scheddHost = "node1.example.org";
    s->owner = "alice";
    s->uid = 1001;
    for (int k = 0; k < tasks; ++k) {
        RunningTask t;
        t.pid = 4000 + k;
        t.startTicks = 123456789 + k;
        t.state = state;
        t.status = state == RunningTask::kEnded ? (k == 0 ? 0 : 256) : 0;
        s->tasks.push_back(t);
    }
    s->usage.user_seconds_ = 12;
    s->usage.user_microseconds_ = 345678;
    s->usage.system_seconds_ = 1;
    s->usage.counters_[0] = 20480;
    return s;
}

}  // namespace

// Tables written by StartdRunning::format: empty, one running step, an ended step with odd texts (blanks,
// '%', an empty owner) beside a step not started.
std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    Steps steps;
    seeds.push_back(StartdRunning::format(steps));
    steps["node1.example.org.17.0"] = step("node1.example.org.17.0", 2, RunningTask::kRunning);
    seeds.push_back(StartdRunning::format(steps));
    auto ended = step("node1.example.org.18.1", 3, RunningTask::kEnded);
    ended->owner = "";
    ended->jobId = "job with 100% blanks";
    ended->ended = true;
    ended->killed = true;
    ended->startedReported = true;
    ended->status = 256;
    steps[std::string(ended->stepId.view())] = std::move(ended);
    steps["node1.example.org.19.0"] = step("node1.example.org.19.0", 1, RunningTask::kNotStarted);
    seeds.push_back(StartdRunning::format(steps));
    return seeds;
}

std::vector<std::string> fuzz_dictionary() {
    return {"#oxbar-running 1\n", "step ", "task ", "usage ", "%", "%20", " ", "\n", "-1",
            "9223372036854775807"};
}
