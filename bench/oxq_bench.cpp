// oxq over a queue of 100,000 steps (OX_BENCH_STEPS): the client's share of a query, from the answer's
// bytes (read from a descriptor, as from the central manager's socket) to the last line of the standard listing (decoding the jobs, building oxq's records, formatting,
// sorting and printing the rows to /dev/null), and the formatting alone over decoded jobs. Each benchmark
// also runs its work once in a child process and reports the child's peak resident memory above what it
// had when it began (peak_mb).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchDevNull.h"
#include "BenchMemory.h"
#include "client/OxQuery.h"
#include "commands/Oxq.h"
#include "commands/OxqDisplay.h"
#include "commands/OxqListing.h"
#include "job/Element.h"
#include "job/FieldTable.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/Printer.h"
#include "machine/OxMachine.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

int steps_wanted() {
    const char* n = std::getenv("OX_BENCH_STEPS");
    return n ? std::atoi(n) : 100000;
}

// One-step jobs of 50 users in 4 classes, a quarter of them running on one of 64 machines.
std::vector<Job*> make_jobs(int n) {
    std::vector<Job*> jobs;
    std::vector<OxMachine*> machines;
    for (int m = 0; m < 64; ++m)
        machines.push_back(static_cast<OxMachine*>(Machine::get_machine(("node" + std::to_string(m) + ".bench.example").c_str())));
    for (int i = 0; i < n; ++i) {
        Job* j = Job::allocate();
        j->get_ref("bench");
        j->setId("schedd1.bench.example", i + 1);
        j->queue_date_ = 1700000000 + i;
        j->credential()->owner_ = ("user" + std::to_string(i % 50)).c_str();
        Step* s = Step::allocate();
        s->state_ = s->query_state_ = (i % 4 == 0) ? Step::RUNNING : Step::IDLE;
        s->last_sysprio_ = i * 7919 % 1000;
        s->stepVars()->class_name_ = ("class" + std::to_string(i % 4)).c_str();
        if (s->state_ == Step::RUNNING) {
            Step::machine_cursor_t cur = nullptr;
            s->machines().insert_last(machines[static_cast<size_t>(i % 64)], cur);
        }
        j->stepList().addStep(s);
        jobs.push_back(j);
    }
    for (OxMachine* m : machines) m->rel_ref("Machine::get_machine");
    return jobs;
}

// The answer as the central manager sends it: one record per job, then a record with the ending integer.
std::vector<char> encode_answer(const std::vector<Job*>& jobs, const FieldSelection* narrowed) {
    OxMemoryStream w;
    w.setFieldSelection(narrowed);
    for (Job* j : jobs) {
        // A context element with the job's fast-path body, as the central manager routes it.
        int type = OX_CONTEXT;
        int sub = static_cast<int>(j->sub_type());
        w.route(type);
        w.route(sub);
        j->routeFastPath(w);
        w.endofrecord(TRUE);
    }
    IntegerElement end(0);
    Element* e = &end;
    w.route(e);
    w.endofrecord(TRUE);
    return w.bytes();
}

// A descriptor that reads the answer's bytes as a socket would hand them over.
int answer_fd(const std::vector<char>& bytes) {
    const int fd = memfd_create("oxq-answer", 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return fd;
}

// Reads the jobs of an answer up to its ending integer, as the query library does.
std::vector<Job*> decode_answer(int fd, const FieldSelection* narrowed) {
    std::vector<Job*> jobs;
    lseek(fd, 0, SEEK_SET);
    OxStream r(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
    r.setFieldSelection(narrowed);
    for (;;) {
        Element* e = read_answer_object(r);
        if (!e) break;
        Job* j = dynamic_cast<Job*>(e);
        if (!j) {
            Element::discard(e);
            break;
        }
        j->get_ref("bench");
        jobs.push_back(j);
        if (!r.skiprecord()) break;
    }
    return jobs;
}

void release(std::vector<Job*>& jobs) {
    for (Job* j : jobs) j->rel_ref("bench");
    jobs.clear();
}

// The standard listing of the jobs, printed through the default printer.
void list(const std::vector<Job*>& jobs) {
    oxq::init_default_disp_recs();
    oxq::first_trip = 1;
    size_t at = 0;
    oxq::DisplayJobInfo(jobs.empty() ? nullptr : jobs[0], static_cast<int>(jobs.size()),
                        [&] { return ++at < jobs.size() ? jobs[at] : nullptr; }, nullptr, 0, oxq::kModeStandard,
                        oxq::kFlagsQuery);
    oxq::query_status_lines.clear();
}

// The standard listing of an answer of n jobs decoded one at a time, each let go once the next is read, as
// the query library's hand-over form hands them to oxq.
void list_handed_over(int fd, int n, const FieldSelection* narrowed, size_t& decoded) {
    lseek(fd, 0, SEEK_SET);
    OxStream r(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
    r.setFieldSelection(narrowed);
    Job* current = nullptr;
    auto read_next = [&]() -> Job* {
        if (current) current->rel_ref("bench");
        current = nullptr;
        Element* e = read_answer_object(r);
        if (!e) return nullptr;
        current = dynamic_cast<Job*>(e);
        if (!current) {
            Element::discard(e);
            return nullptr;
        }
        current->get_ref("bench");
        ++decoded;
        r.skiprecord();
        return current;
    };
    oxq::init_default_disp_recs();
    oxq::first_trip = 1;
    Job* first = read_next();
    oxq::DisplayJobInfo(first, n, read_next, nullptr, 0, oxq::kModeStandard, oxq::kFlagsQuery);
    if (current) current->rel_ref("bench");
    oxq::query_status_lines.clear();
}

// Argument 0: whole jobs, every one kept until the listing ends; 1: the answer narrowed to the field codes of
// oxq's standard listing, every job kept; 2: narrowed and handed over one job at a time, as oxq reads it.
void BM_OxqClientShare(benchmark::State& state) {
    DevNull out;
    const int n = steps_wanted();
    Vector<int> codes(0, 5);
    oxq::add_standard_specifications(codes, false);
    FieldSelection selection(codes);
    const FieldSelection* narrowed = state.range(0) ? &selection : nullptr;
    std::vector<Job*> source = make_jobs(n);
    const std::vector<char> bytes = encode_answer(source, narrowed);
    const int fd = answer_fd(bytes);
    release(source);
    size_t decoded = 0;
    auto once = [&] {
        if (state.range(0) == 2) {
            decoded = 0;
            list_handed_over(fd, n, narrowed, decoded);
            return;
        }
        std::vector<Job*> jobs = decode_answer(fd, narrowed);
        decoded = jobs.size();
        list(jobs);
        release(jobs);
    };
    state.counters["peak_mb"] = child_peak_mb(once);
    for (auto _ : state) once();
    if (decoded != static_cast<size_t>(n)) state.SkipWithError("the answer did not decode whole");
    state.counters["steps"] = n;
    state.counters["answer_mb"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    close(fd);
}
BENCHMARK(BM_OxqClientShare)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OxqFormatting(benchmark::State& state) {
    DevNull out;
    const int n = steps_wanted();
    std::vector<Job*> jobs = make_jobs(n);
    state.counters["peak_mb"] = child_peak_mb([&] { list(jobs); });
    for (auto _ : state) list(jobs);
    state.counters["steps"] = n;
    release(jobs);
}
BENCHMARK(BM_OxqFormatting)->Unit(benchmark::kMillisecond)->Iterations(3);

// -W: every row is measured before the first is formatted, so every job's records are kept at once.
void BM_OxqFormattingWide(benchmark::State& state) {
    DevNull out;
    const int n = steps_wanted();
    std::vector<Job*> jobs = make_jobs(n);
    oxq::W_option = 1;
    state.counters["peak_mb"] = child_peak_mb([&] { list(jobs); });
    for (auto _ : state) list(jobs);
    oxq::W_option = 0;
    state.counters["steps"] = n;
    release(jobs);
}
BENCHMARK(BM_OxqFormattingWide)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
