// The external-scheduler policy: Start (84) for 1,000 idle one-machine steps on 64 machines, each request
// run by the central manager's handler from a memory stream (the schedd's start orders dropped); and the
// time the tests' extsched needs to read 20,000 idle steps and 512 machines (OX_BENCH_STEPS,
// OX_BENCH_MACHINES): the central manager's answers to its two queries, their decoding and the first-fit
// choice. Each benchmark builds a daemon of its own: run them one per process (--benchmark_filter).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CmBench.h"
#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/ArrivalTestUtil.h"
#include "cm/CmTestConfig.h"
#include "cm/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/transactions/QueryCmd.h"
#include "cm/transactions/StartCommand.h"
#include "config/OxConfig.h"
#include "extsched/ExtSched.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machine/OxMachine.h"
#include "machine/OxRunpolicy.h"
#include "net/CommandDriver.h"
#include "net/StartParms.h"
#include "stream/OxStream.h"

namespace {

std::string this_host() {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it; a failed call yields an empty string.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// Unset and empty variables both give the fallback. Text that isn't a number goes through atoi and
// gives 0, not the fallback.
int env_or(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// A one-step job whose step has one node of one task.
Job* one_task_job(const std::string& host, int number) {
    // Owners repeat every 50 jobs, so jobs 1 and 51 both belong to user1 and the queue is shared
    // by 50 users.
    Job* job = make_test_job(host, number, {TestStep{}}, "user" + std::to_string(number % 50));
    JobStep::step_cursor_t cur = nullptr;
    Step* s = job->getFirstJobStep(cur);
    auto* node = new Node;
    auto* task = new Task;
    task->instances_ = 1;
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks().insert_last(task, tc);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().insert_last(node, nc);
    return job;
}

// Requests here are run from memory streams, so the peer's identity is put on the stream by hand
// before the handler runs.
PeerIdentity root_peer() {
    PeerIdentity peer;
    peer.authenticated = true;
    peer.userName = "root";
    peer.uid = 0;
    return peer;
}

// A daemon under SCHEDULER_TYPE API with machines bench<i> serving "small" and steps idle steps of this host.
struct ApiDaemon {
    // Configuration comes first, then the machine records, then the steps, since each stage looks
    // up what the one before it made. Every early return leaves ok false, which the benchmarks
    // test before they use any other member.
    ApiDaemon(int machineCount, int steps, int starters) : config(dir) {
        // Machine records outlive a daemon: a second daemon in the process would find the first one's.
        static int built = 0;
        // A second instance stops here with a null daemon and ok false, so its benchmark is
        // skipped with an error instead of measuring records left by the first.
        if (built++ > 0) return;
        // After this host's stanza, which CmTestConfig writes.
        std::string admin = "          schedd_host = true\n";
        // One number serves as both the class limit and the starter limit, so neither is reached
        // before the other. With 32, bench0.extsched gets small(32) and max_starters = 32.
        const std::string n = std::to_string(starters);
        for (int i = 0; i < machineCount; ++i)
            admin += machineName(i) + ": type = machine\n          class = small(" + n + ")\n          max_starters = " + n + "\n";
        config.set("CM_DEBUG", "").set("CENTRAL_MANAGER_LIST", this_host()).set("SCHEDULER_TYPE", "API");
        config.admin(admin);
        config.write();
        daemon = std::make_unique<cm>();
        init_bench_cm(*daemon, dir.path());
        string err;
        if (daemon->readConfiguration(&err) != 0) {
            std::fprintf(stderr, "configuration: %s\n", err.c_str());
            return;
        }
        daemon->config();
        schedd = static_cast<cmMachine*>(Machine::get_machine(this_host().c_str()));
        // A DropQueue takes the place of the schedd's queue, so start orders are discarded and no
        // schedd has to be listening.
        schedd->setQueue(kScheddQueue, new DropQueue(schedd));
        schedd->lock().p();
        schedd->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected | cmMachine::kReported, true);
        schedd->lock().v();
        SemaphoreConfig& lock = OxConfig::config_lock();
        // Held for reading over the whole machine set-up and released before the job lists are
        // decoded; the filing below takes it again for each list.
        lock.pr();
        daemon->queues().classpath.lock().p();
        ClassRec* small = daemon->queues().classpath.do_get("small");
        daemon->queues().classpath.lock().v();
        for (int i = 0; i < machineCount; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine(machineName(i).c_str()));
            machines.push_back(m);
            m->setQueue(kStartdQueue, new DropQueue(m));
            // Locks nest in the order serverpath, machine, classpath and are released in reverse.
            // The do_ calls take no lock here themselves: each is made with its path's lock
            // already held.
            daemon->machines().serverpath.lock().p();
            m->lock().p();
            daemon->queues().classpath.lock().p();
            RunClassRec* r = m->get_runclass(small);
            daemon->queues().classpath.lock().v();
            // No startd runs in this process, so the limits, the run policy and the reported
            // status are set by hand. They must agree with the stanza written above.
            r->max = starters;
            m->maxStarters = starters;
            auto* policy = new OxRunpolicy;
            policy->setMaxStarters(starters);
            policy->add_runclass("small", starters);
            m->setRunpolicy(policy);
            // The status is settled before the machine is put on serverpath, and both happen under
            // the same locks.
            m->setStatus(cmMachine::kNotVerified, false);
            m->setStatus(cmMachine::kRecovered | cmMachine::kReported | cmMachine::kOnServerpath, true);
            daemon->machines().serverpath.do_enqueue(m, m);
            m->lock().v();
            daemon->machines().serverpath.lock().v();
        }
        lock.v();
        constexpr int kList = 1000;
        // Steps are sent in lists of at most 1000 jobs, numbered from 1. For 2500 steps the lists
        // are 1 to 1000, 1001 to 2000 and 2001 to 2500.
        for (int first = 1; first <= steps; first += kList) {
            std::vector<Job*> list;
            for (int n = first; n < first + kList && n <= steps; ++n) list.push_back(one_task_job(this_host(), n));
            std::vector<char> bytes = job_list_bytes(std::move(list));
            OxMemoryStream r(bytes.data(), bytes.size());
            Vector<cmJob*> jobs(0, 5);
            // Decoding happens before the locks are taken; only a return of 1 counts as a whole
            // list.
            if (daemon->receive_steps(r, jobs, 7) != 1) {
                std::fprintf(stderr, "a job list was not received\n");
                return;
            }
            // The configuration lock is taken before the queue locks and released after them.
            lock.pr();
            daemon->lockQueues("bench");
            daemon->process_received_steps(jobs);
            daemon->unlockQueues("bench");
            lock.v();
            // Each received job still carries a reference under receive_steps' own tag, which is
            // dropped only after the list has been filed.
            for (int i = 0; i < jobs.size(); ++i)
                jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
        }
        // Each job has exactly one step, so the path's count must equal the number of jobs sent.
        ok = daemon->queues().global_steppath.count() == steps;
        if (!ok)
            std::fprintf(stderr, "filed %d of %d steps\n", daemon->queues().global_steppath.count(), steps);
    }
    // Used for the admin file's stanzas and again for the record lookup, so both must get the same
    // name for an index.
    static std::string machineName(int i) { return "bench" + std::to_string(i) + ".extsched"; }
    // Each job's only step is number 0, so job 7 gives the host name followed by .7.0.
    std::string stepId(int n) const { return this_host() + "." + std::to_string(n) + ".0"; }

    // Declared before config, whose constructor takes it. Members are destroyed in reverse order,
    // so the daemon goes before its configuration and folder.
    CmTestDir dir;
    CmTestConfig config;
    std::unique_ptr<cm> daemon;
    cmMachine* schedd = nullptr;
    std::vector<cmMachine*> machines;
    bool ok = false;
};

// Start for 1,000 idle steps, step n on machine n mod 64: the handler's whole run per request.
void BM_StartOneMachineSteps(benchmark::State& state) {
    constexpr int kMachines = 64, kSteps = 1000;
    // Static, so the set-up runs once and outside the timed loop. The 1000 steps put at most 16 on
    // a machine, well below the limit of 32, so no start should fail for lack of a starter.
    static ApiDaemon api(kMachines, kSteps, 32);
    if (!api.ok) return state.SkipWithError("the daemon or its steps were not set up");
    int n = 0, refused = 0;
    SemaphoreConfig& lock = OxConfig::config_lock();
    for (auto _ : state) {
        // Incremented before use because job numbers start at 1: step 1 goes to machines[1], step
        // 64 to machines[0].
        ++n;
        StartParms parms;
        parms.setUserName("root");
        parms.step_id_ = api.stepId(n).c_str();
        parms.machines_.insert(api.machines[n % kMachines]->name());
        // Timing is never paused, so encoding the request and decoding the answer are part of the
        // measured time.
        OxMemoryStream w;
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        r.setPeerIdentity(root_peer());
        r.setRouteFlag(84);
        lock.pr();
        CommandDriver<StartCommand>::run(r, nullptr, nullptr);
        lock.v();
        // The handler writes its answer into the request's own stream; a fresh stream over those
        // bytes reads it from the start.
        OxMemoryStream answer(r.bytes().data(), r.bytes().size());
        int rc = -99;
        // An answer that can't be decoded counts as refused, just like a nonzero code. A nonzero
        // counter means the timings include failed starts.
        if (!answer.route(rc) || rc != 0) ++refused;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] = refused;
}
// The iteration count must match kSteps: each iteration uses up one idle step, and a longer run
// would name steps that were never filed.
BENCHMARK(BM_StartOneMachineSteps)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The two answers as the central manager writes them, read back as extsched reads them.
template <class Handler>
std::vector<Element*> ask(int code) {
    auto* parms = new QueryParms(0);
    // This reference keeps the parameters alive while they are encoded; the handler works on its
    // own decoded copy.
    parms->get_ref("bench");
    parms->query_flags_ = QUERY_ALL;
    OxMemoryStream w;
    w.route(*static_cast<Element*>(parms));
    w.endofrecord(TRUE);
    parms->rel_ref("bench");
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.setPeerIdentity(root_peer());
    r.setRouteFlag(code);
    CommandDriver<Handler>::run(r, nullptr, nullptr);
    OxMemoryStream answer(r.bytes().data(), r.bytes().size());
    std::vector<Element*> objects;
    while (Element* e = read_answer_object(answer)) {
        if (e->type() != OX_Type(17)) {
            Element::discard(e);
            break;
        }
        objects.push_back(e);
        // One record per object.
        if (!answer.skiprecord()) break;
    }
    // The caller owns the returned elements and must discard each of them.
    return objects;
}

void BM_ExtschedReadsStepsAndMachines(benchmark::State& state) {
    // At the default sizes, 512 machines with 4 starters offer 2048 places for 20,000 steps, so
    // the queue far exceeds what can start.
    static ApiDaemon api(env_or("OX_BENCH_MACHINES", 512), env_or("OX_BENCH_STEPS", 20000), 4);
    if (!api.ok) return state.SkipWithError("the daemon or its steps were not set up");
    size_t idle = 0, machines = 0, chosen = 0;
    for (auto _ : state) {
        // The casts below are unchecked, so each handler must stay paired with its request code
        // and with the type its result is cast to.
        std::vector<Element*> jobs = ask<QueryJobs>(31);
        std::vector<Element*> found = ask<QueryMachines>(32);
        std::vector<Job*> asJobs;
        for (Element* e : jobs) asJobs.push_back(static_cast<Job*>(e));
        std::vector<OxMachine*> asMachines;
        for (Element* e : found) asMachines.push_back(static_cast<OxMachine*>(e));
        std::vector<extsched::IdleStep> steps = extsched::idle_steps(asJobs);
        std::vector<extsched::FreeMachine> free = extsched::free_machines(asMachines);
        idle = steps.size();
        machines = free.size();
        chosen = extsched::first_fit(steps, free).size();
        // Freed only after first_fit has finished with the lists derived from them; this clean-up
        // is timed too.
        for (Element* e : jobs) Element::discard(e);
        for (Element* e : found) Element::discard(e);
    }
    // The counters show the last iteration only, since each pass overwrites the values.
    state.counters["idle_steps"] = static_cast<double>(idle);
    state.counters["machines"] = static_cast<double>(machines);
    state.counters["chosen"] = static_cast<double>(chosen);
}
// The choice is only counted and no start is sent, so repeated iterations leave the idle steps in
// place.
BENCHMARK(BM_ExtschedReadsStepsAndMachines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
