// The schedd's look-up of a step by its id, as every order of the central manager and every report of a
// startd makes it: one job of many steps filed in an in-process ScheddJobs, then one order per step
// (JOB_ELIGIBLE_TIME, which changes the step in memory only, so the look-up is what is timed).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job/Job.h"
#include "job/Step.h"
#include "peers/ScheddJobs.h"

namespace {

void BM_ScheddStepOrders(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    std::string dir = std::string(OX_BINARY_DIR) + "/bench-schedd-steps.XXXXXX";
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("no folder");
        return;
    }
    {
        ScheddJobs jobs;
        if (!jobs.open(dir.c_str(), (dir + "/history").c_str())) {
            state.SkipWithError("cannot open the spool");
            return;
        }
        Job* job = Job::allocate();
        job->get_ref("bench");
        for (int k = 0; k < steps; ++k) {
            Step* s = Step::allocate();
            s->number_ = k;
            s->name_ = string::format("s%d", k);
            job->stepList().addStep(s);
        }
        string why;
        if (jobs.file(job, "h", "#OX class = small\n", &why) != ScheddJobs::kAccepted) {
            job->rel_ref("bench");
            state.SkipWithError(why.c_str());
            return;
        }
        std::vector<string> ids;
        JobStep::step_cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) ids.push_back(s->id());
        job->rel_ref("bench");
        int64_t when = 1700000000;
        for (auto _ : state) {
            for (const string& id : ids) benchmark::DoNotOptimize(jobs.stepEligibleTime(id, ++when));
        }
        state.SetItemsProcessed(state.iterations() * steps);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ScheddStepOrders)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
