// The job query at scale over n queued one-step jobs: the central manager's share (the answer of QUERY_ALL
// written to a socket), the client's share (that answer read from a socket into jobs as the query library
// does) and both at once, with the bytes of the answer and the peak memory of the process. The second
// argument is 1 for the request oxq's standard listing sends (its field codes: a narrowed answer), 0 for a
// request without field codes (whole jobs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/transactions/QueryCmd.h"
#include "commands/Oxq.h"
#include "job/Element.h"
#include "job/FieldTable.h"
#include "job/StepVars.h"
#include "net/CommandDriver.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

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
            daemon_->queues().jobpath.enqueue(job, job);
            daemon_->queues().global_steppath.enqueue(s, s);
            jobs_.push_back(job);
        }
    }
    ~Queue() {
        for (cmJob* j : jobs_) {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur)) {
                auto* cs = static_cast<cmStep*>(s);
                daemon_->queues().global_steppath.dequeue(cs);
                cs->setCmjob(nullptr);
            }
            daemon_->queues().jobpath.dequeue(j);
            j->stepList().steps().clearList();
            j->rel_ref("bench");
        }
    }

  private:
    std::unique_ptr<cm> daemon_;
    std::vector<cmJob*> jobs_;
};

QueryParms& query_parms(bool narrowed) {
    static QueryParms whole, listing;
    static const bool made = [] {
        whole.get_ref("bench");
        listing.get_ref("bench");
        whole.query_flags_ = listing.query_flags_ = QUERY_ALL;
        oxq::add_standard_specifications(listing.specifications_, false);
        return true;
    }();
    (void)made;
    return narrowed ? listing : whole;
}

std::vector<char> request_bytes(bool narrowed) {
    QueryParms& p = query_parms(narrowed);
    OxMemoryStream w;
    w.route(*static_cast<Element*>(&p));
    w.endofrecord(TRUE);
    return w.bytes();
}

// The central manager's side of one query on fd: reads the request and writes the answer, as a connection's
// thread does once it has read the header.
void serve(int fd) {
    OxStream r(std::make_unique<FdDescriptor>(fd), XDR_DECODE);
    PeerIdentity id;
    id.authenticated = true;
    id.userName = "root";
    id.uid = 0;
    r.setPeerIdentity(id);
    r.setRouteFlag(31);
    r.setPeerVersion(212);
    CommandDriver<QueryJobs>::run(r, nullptr, nullptr);
}

// The client's side on fd: sends the request and reads the answer's jobs as the query library does; the
// number of jobs read.
int read_jobs(int fd, const std::vector<char>& request, std::vector<Element*>& jobs, const FieldSelection* narrowed) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    OxStream r(std::make_unique<FdDescriptor>(fd), XDR_DECODE);
    r.setFieldSelection(narrowed);
    for (;;) {
        Element* e = read_answer_object(r);
        if (!e) return -1;
        if (e->type() == OX_INTEGER) {
            e->deallocate();
            break;
        }
        e->get_ref("bench");
        jobs.push_back(e);
        if (!r.skiprecord()) return -1;
    }
    return static_cast<int>(jobs.size());
}

// Drains fd to its end; the bytes read.
size_t drain(int fd, const std::vector<char>& request) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
    std::vector<char> buf(1 << 20);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
    return total;
}

// The central manager's share: the whole answer of QUERY_ALL written to a socket that a reader drains.
void BM_QueryJobsAnswer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Queue queue(n);
    const std::vector<char> request = request_bytes(state.range(1) != 0);
    size_t bytes = 0;
    for (auto _ : state) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        std::thread reader([&] { bytes = drain(fds[1], request); });
        serve(fds[0]);
        ::shutdown(fds[0], SHUT_WR);
        reader.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    state.counters["answer_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryJobsAnswer)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The client's share: the answer, written ahead into memory, read from a socket into jobs, then freed.
void BM_QueryJobsDecode(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool narrowed = state.range(1) != 0;
    const std::vector<char> request = request_bytes(narrowed);
    FieldSelection selection(query_parms(narrowed).specifications_);
    std::vector<char> bytes;
    {
        Queue queue(n);
        OxMemoryStream r(request.data(), request.size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = "root";
        id.uid = 0;
        r.setPeerIdentity(id);
        r.setRouteFlag(31);
        r.setPeerVersion(212);
        CommandDriver<QueryJobs>::run(r, nullptr, nullptr);
        bytes = r.bytes();
    }
    for (auto _ : state) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        std::thread writer([&] {
            std::vector<char> req(request.size());
            size_t got = 0;
            while (got < req.size()) {
                ssize_t k = ::read(fds[0], req.data() + got, req.size() - got);
                if (k <= 0) break;
                got += static_cast<size_t>(k);
            }
            for (size_t off = 0; off < bytes.size();) {
                ssize_t k = ::write(fds[0], bytes.data() + off, bytes.size() - off);
                if (k <= 0) break;
                off += static_cast<size_t>(k);
            }
        });
        std::vector<Element*> jobs;
        jobs.reserve(n);
        if (read_jobs(fds[1], request, jobs, narrowed ? &selection : nullptr) != n)
            state.SkipWithError("the answer did not decode whole");
        writer.join();
        for (Element* e : jobs) e->rel_ref("bench");
        ::close(fds[0]);
        ::close(fds[1]);
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryJobsDecode)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Both at once, as a query runs: the central manager writes while the client reads and builds its jobs.
void BM_QueryJobsEndToEnd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Queue queue(n);
    const bool narrowed = state.range(1) != 0;
    const std::vector<char> request = request_bytes(narrowed);
    FieldSelection selection(query_parms(narrowed).specifications_);
    for (auto _ : state) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        std::vector<Element*> jobs;
        jobs.reserve(n);
        int got = 0;
        std::thread client([&] { got = read_jobs(fds[1], request, jobs, narrowed ? &selection : nullptr); });
        serve(fds[0]);
        client.join();
        if (got != n) state.SkipWithError("the answer did not decode whole");
        for (Element* e : jobs) e->rel_ref("bench");
        ::close(fds[0]);
        ::close(fds[1]);
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryJobsEndToEnd)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
