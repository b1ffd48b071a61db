// The job query at scale: the central manager's share (building the answer of QUERY_ALL over n queued
// one-step jobs into a memory stream) and the client's share (decoding that answer into jobs as the query
// library does), with the bytes of the answer and the peak memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/QueryCmd.h"
#include "cm/cm.h"
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "net/CommandDriver.h"
#include "stream/OxStream.h"

namespace {

double peak_rss_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// n jobs of one idle step each, in the job tree and the global step index, as arrival leaves them.
class Queue {
  public:
    explicit Queue(int n) {
        daemon_ = std::make_unique<cm>();
        for (int i = 0; i < n; ++i) {
            auto* job = new cmJob;
            job->get_ref("bench");
            job->queue_date_ = 1700000000 + i;
            job->credential()->owner_ = ("user" + std::to_string(i % 20)).c_str();
            job->submit_host_ = "bench.host";
            auto* s = new cmStep();
            s->number_ = 0;
            s->name_ = "0";
            job->stepList().addStep(s);
            job->setId("bench.host", i + 1);
            s->setCmjob(job);
            StepVars* v = s->stepVars();
            v->class_name_ = ("class" + std::to_string(i % 4)).c_str();
            v->group_name_ = "No_Group";
            v->initial_dir_ = "/home/user/work";
            v->output_file_ = "/home/user/work/out";
            v->error_file_ = "/home/user/work/err";
            daemon_->jobpath.enqueue(job, job);
            daemon_->global_steppath.enqueue(s, s);
            jobs_.push_back(job);
        }
    }
    ~Queue() {
        for (cmJob* j : jobs_) {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur)) {
                auto* cs = static_cast<cmStep*>(s);
                daemon_->global_steppath.dequeue(cs);
                cs->setCmjob(nullptr);
            }
            daemon_->jobpath.dequeue(j);
            j->stepList().steps().clearList();
            j->rel_ref("bench");
        }
    }

  private:
    std::unique_ptr<cm> daemon_;
    std::vector<cmJob*> jobs_;
};

std::vector<char> request_bytes() {
    QueryParms p;
    p.get_ref("bench");
    p.query_flags_ = QUERY_ALL;
    OxMemoryStream w;
    w.route(*static_cast<Element*>(&p));
    w.endofrecord(TRUE);
    return w.bytes();
}

std::vector<char> answer(const std::vector<char>& request) {
    OxMemoryStream r(request.data(), request.size());
    PeerIdentity id;
    id.authenticated = true;
    id.userName = "root";
    id.uid = 0;
    r.setPeerIdentity(id);
    r.setRouteFlag(31);
    r.setPeerVersion(212);  // as the connection header sets it: records inside lists go in the fast path
    CommandDriver<QueryJobs>::run(r, nullptr, nullptr);
    return r.bytes();
}

// The central manager's share: the whole answer of QUERY_ALL.
void BM_QueryJobsAnswer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Queue queue(n);
    const std::vector<char> request = request_bytes();
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<char> out = answer(request);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["answer_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryJobsAnswer)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The client's share: the answer's records decoded into jobs, kept as the query keeps them, then freed.
void BM_QueryJobsDecode(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<char> bytes;
    {
        Queue queue(n);
        bytes = answer(request_bytes());
    }
    for (auto _ : state) {
        OxMemoryStream r(bytes.data(), bytes.size());
        std::vector<Element*> jobs;
        jobs.reserve(n);
        for (;;) {
            Element* e = read_answer_object(r);
            if (!e) break;
            if (e->type() == OX_INTEGER) {
                e->deallocate();
                break;
            }
            e->get_ref("bench");
            jobs.push_back(e);
            if (!r.skiprecord()) break;
        }
        if (static_cast<int>(jobs.size()) != n) state.SkipWithError("the answer did not decode whole");
        for (Element* e : jobs) e->rel_ref("bench");
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryJobsDecode)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
