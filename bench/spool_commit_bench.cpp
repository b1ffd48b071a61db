// The schedd's spool alone: commits of one-step jobs, each commit one journal sync, in a folder beside the
// build (the disk the schedd's spool is on). The sync bounds the submission rate the schedd can reach.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job/Job.h"
#include "job/JobQueue.h"
#include "job/Step.h"
#include "job/StepVars.h"

namespace {

Job* make_job(int number) {
    Job* job = Job::allocate();
    job->get_ref("bench");
    job->name_ = "intake";
    job->setId("node1.example.org", number);
    job->credential()->owner_ = "alice";
    job->credential()->uid_ = 1001;
    Step* s = Step::allocate();
    s->number_ = 0;
    s->stepVars()->class_name_ = "small";
    job->stepList().addStep(s);
    return job;
}

// Jobs per commit from the argument; 2,000 jobs per iteration.
void BM_SpoolCommit(benchmark::State& state) {
    const int per_commit = static_cast<int>(state.range(0));
    const int kJobs = 2000;
    std::string dir = std::string(OX_BINARY_DIR) + "/bench-spool.XXXXXX";
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("no folder");
        return;
    }
    const string text("#!/bin/sh\n#OX job_name = intake\n#OX class = small\n#OX output = /dev/null\necho run\n");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        auto q = JobQueue::open(string(dir.c_str()));
        std::vector<JobQueue::Prepared> prepared(kJobs);
        for (JobQueue::Prepared& p : prepared) {
            Job* job = make_job(q->reserveJobNumber());
            q->prepare(job, text, p);
            job->rel_ref("bench");
        }
        state.ResumeTiming();
        for (int at = 0; at < kJobs; at += per_commit) {
            std::vector<const JobQueue::Prepared*> batch;
            for (int k = at; k < at + per_commit && k < kJobs; ++k) batch.push_back(&prepared[k]);
            if (!q->commit(batch)) state.SkipWithError("commit failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpoolCommit)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
