// One machine record driven by both of its paths at once: the startd's reports that rewrite it (StartdInfo
// applied as the machine's local queue applies it) and the job queries that send it inside a step placed
// on it. Every answer must carry one whole report, never a record half rewritten.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/ArrivalTestUtil.h"
#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/queues/ScanSteps.h"
#include "cm/records/cmStep.h"
#include "cm/transactions/QueryCmd.h"
#include "config/OxConfig.h"
#include "job/AttributedList.h"
#include "job/Node.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroup.h"
#include "net/CommandDriver.h"
#include "net/ConfigHold.h"
#include "thread/Thread.h"

namespace {

constexpr const char* kTag = "test";
constexpr const char* kMachine = "busy.report.test";

std::string this_host() { return CmTestConfig::host(); }

// The shape of one report: how many of each part it sends. The architecture text names the shape (and is
// long enough to live on the heap), so that an answer tells which report it carries.
struct Shape {
    int cpus = 0;
    int adapters = 0;
    int resources = 0;
    int runclasses = 0;
    int modules = 0;
    int features = 0;

    std::string arch(int index) const { return "x86_64-report-shape-" + std::to_string(index); }
};

std::vector<Shape> random_shapes(int count, unsigned seed) {
    std::mt19937 gen(seed);
    auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    std::vector<Shape> shapes;
    for (int i = 0; i < count; ++i) {
        Shape s;
        s.cpus = 2 * in(1, 32);
        s.adapters = in(1, 6);
        s.resources = in(1, 5);
        s.runclasses = in(1, 6);
        s.modules = in(1, 4);
        s.features = in(0, 4);
        shapes.push_back(s);
    }
    return shapes;
}

// The bytes of the startd's report of one shape: the group instance, then the machine. The configuration
// time stays the same, as a startd that keeps running sends it.
datum report_bytes(const Shape& s, int index) {
    OxMachine m(kMachine);
    m.set_architecture(s.arch(index).c_str());
    m.set_opsys("Linux");
    m.set_cpus(s.cpus);
    m.set_real_memory(65536);
    m.set_total_real_memory(65536);
    m.set_load_average(0.5);
    m.set_startd_state("Running");
    m.set_startd_configtime(1700000000);
    m.set_startd_microsec_time(9);
    Vector<string> features;
    for (int k = 0; k < s.features; ++k) features.insert(string(("feature-with-a-long-name-" + std::to_string(k)).c_str()));
    m.set_feature_list(features);
    auto* policy = new OxRunpolicy();
    policy->setMaxStarters(s.cpus);
    for (int k = 0; k < s.runclasses; ++k) policy->add_runclass(string(("c" + std::to_string(k)).c_str()), 1 + k);
    m.setRunpolicy(policy);
    for (int k = 0; k < s.adapters; ++k) {
        auto* a = new OxAdapter(string(("adapter-number-" + std::to_string(k)).c_str()));
        a->setNetworkType("ethernet");
        a->setInterfaceAddress(string(("10.0.0." + std::to_string(k + 1)).c_str()));
        m.adapters().insert_last(a);
    }
    for (int k = 0; k < s.resources; ++k) m.resources().addResource(string(("res" + std::to_string(k)).c_str()), 100 + k);
    m.cpuManager()->setCpuCount(s.cpus);
    for (int c = 0; c < s.cpus / 2; ++c) m.pcoreManager()->addCore(c, 2 * c, 2);
    const int per = s.cpus / s.modules;
    for (int k = 0; k < s.modules; ++k) m.mcmManager()->addMcm(k, k * per, per);

    OxMachineGroupInstance inst;
    inst.setArch(s.arch(index).c_str());
    inst.setCpus(s.cpus);
    inst.setRealMemory(65536);
    OxMemoryStream w;
    Element* e = &inst;
    EXPECT_TRUE(w.route(e));
    e = &m;
    EXPECT_TRUE(w.route(e));
    EXPECT_TRUE(w.endofrecord(TRUE));
    datum d;
    w.takeBytes(d);
    return d;
}

// While it lives, machines decoded from an answer are records of their own, not the registry's: this
// process is the daemon, and an answer read here would otherwise land in (and be dropped by) the very
// record it describes.
class DetachedMachines {
public:
    DetachedMachines() { AttributedObjectOps<OxMachine>::install(nullptr, nullptr, nullptr, nullptr); }
    ~DetachedMachines() {
        AttributedObjectOps<OxMachine>::install(
            [](Element& key) -> Context* { return OxMachine::allocate(key); },
            [](Element& key) -> Context* { return OxMachine::locate(key); }, &OxMachine::readTwin,
            &OxMachine::mergeTwin);
    }
};

class QueryDuringReportsTest : public CmFixture {
protected:
    void SetUp() override {
        config_.admin("          schedd_host = true\n          class = small(2)\n" + std::string(kMachine) +
                      ": type = machine\n          class = small(1)\n");
        config_.set("CENTRAL_MANAGER_LIST", this_host());
        startDaemon();
        host_ = this_host();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
        queue_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, queue_);
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected | cmMachine::kReported, true);
        schedd_->lock().v();
        machine_ = static_cast<cmMachine*>(Machine::get_machine(kMachine));
        // The orders a report queues (a verification) are kept, not sent.
        startd_ = new RecordingQueue(machine_);
        machine_->setQueue(kStartdQueue, startd_);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for([] { return Thread::active_thread_list.count() == 0; }));
        if (step_) step_->rel_ref(kTag);
        machine_->setQueue(kStartdQueue, nullptr);
        schedd_->setQueue(kScheddQueue, nullptr);
        machine_->rel_ref(kTag);
        schedd_->rel_ref(kTag);
    }

    // A job of one step with one node, filed as arrival files it, then placed on the machine: the step's
    // and the node's machine lists hold the registry's record.
    void fileRunningStep() {
        Job* job = make_test_job(host_, 1, {TestStep{}}, "alice");
        JobStep::step_cursor_t cur = nullptr;
        job->getFirstJobStep(cur)->nodes().insert_last(new Node());
        Vector<cmJob*> jobs(0, 5);
        std::vector<char> bytes = job_list_bytes({job});
        OxMemoryStream r(bytes.data(), bytes.size());
        ASSERT_EQ(daemon_->receive_steps(r, jobs, 7), 1);
        underQueues([&] { daemon_->process_received_steps(jobs); });
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
        step_ = find_step_by_id(daemon_->queues().global_steppath, (host_ + ".1.0").c_str());
        ASSERT_NE(step_, nullptr);
        // As placement changes a step's machines: under "Update Queues" and the step's lock.
        underQueues([&] {
            step_->lock().p();
            step_->machines().insert_last(machine_);
            ContextList<Node>::cursor_t nc = nullptr;
            step_->nodes().list().next(nc)->addMachine(machine_);
            step_->lock().v();
        });
    }

    // Applies one report as the machine's local queue does.
    int report(const datum& bytes) {
        ConfigWorkHold hold;
        hold.take();
        OxMemoryStream s(bytes);
        s.setMachineWriter(kMachine);
        const int rc = machine_->startdInfo(s);
        cmMachine::run_deferred_serverpath_updates();
        return rc;
    }

    // An ordinary user's `oxq -l <step>`: the answer's job, or null.
    Job* query() {
        QueryParms parms;
        parms.query_flags_ = QUERY_STEPID;
        parms.steps_.insert(string((host_ + ".1.0").c_str()));
        parms.setUserName("alice");
        OxMemoryStream w;
        parms.get_ref(kTag);
        EXPECT_TRUE(w.route(*static_cast<Element*>(&parms)));
        EXPECT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = "alice";
        id.uid = 54321;
        r.setPeerIdentity(id);
        r.setRouteFlag(31);
        {
            ConfigWorkHold hold;
            hold.take();
            CommandDriver<QueryJobs>::run(r, nullptr, nullptr);
        }
        OxMemoryStream answer(r.bytes().data(), r.bytes().size());
        Element* e = read_answer_object(answer);
        auto* job = dynamic_cast<Job*>(e);
        if (!job && e) Element::discard(e);
        if (job) job->get_ref(kTag);
        return job;
    }

    // Whether a machine of the answer carries one whole report; why not in *why.
    static bool whole(OxMachine* m, const std::vector<Shape>& shapes, std::string* why) {
        if (!m) {
            *why = "no machine";
            return false;
        }
        const std::string arch = m->get_architecture().c_str();
        const std::string head = "x86_64-report-shape-";
        if (arch.rfind(head, 0) != 0) {
            *why = "architecture " + arch;
            return false;
        }
        const int k = std::stoi(arch.substr(head.size()));
        const Shape& s = shapes.at(size_t(k));
        const OxRunpolicy* policy = m->runpolicy();
        const int got[] = {m->get_cpus(), m->adapterCount(), m->resources().count(),
                           policy ? const_cast<OxRunpolicy*>(policy)->runclasses().count() : -1,
                           m->mcmManager()->mcms().count(), m->pcoreManager()->cores().count(),
                           m->get_feature_list().size()};
        const int want[] = {s.cpus, s.adapters, s.resources, s.runclasses, s.modules, s.cpus / 2, s.features};
        for (size_t i = 0; i < std::size(got); ++i) {
            if (got[i] == want[i]) continue;
            *why = arch + ": part " + std::to_string(i) + " has " + std::to_string(got[i]) + ", not " +
                   std::to_string(want[i]);
            return false;
        }
        return true;
    }

    std::string host_;
    cmMachine* schedd_ = nullptr;
    cmMachine* machine_ = nullptr;
    RecordingQueue* queue_ = nullptr;
    RecordingQueue* startd_ = nullptr;
    cmStep* step_ = nullptr;
};

// What else happens to the step while the reports come: nothing, or the placement gives the machine up and
// takes it again (under "Update Queues" and the step's lock, as the queue changes do).
struct Case {
    const char* name;
    bool moves;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class QueryDuringReportsCase : public QueryDuringReportsTest, public ::testing::WithParamInterface<Case> {};

// Reports of random shapes rewrite the machine's parts (every list emptied and filled again) while three
// threads ask for the step placed on it: each answer holds the machine as one report left it, in the step's
// list and in its node's (or, while the placement has given it up, in neither), and the last answer holds
// the last report.
TEST_P(QueryDuringReportsCase, AnswersCarryWholeReportsWhileReportsRewriteTheMachine) {
    constexpr int kReports = 300;
    const std::vector<Shape> shapes = random_shapes(kReports, 20240531u);
    std::vector<datum> reports;
    for (int i = 0; i < kReports; ++i) reports.push_back(report_bytes(shapes[size_t(i)], i));
    ASSERT_EQ(report(reports[0]), 1);
    ASSERT_NO_FATAL_FAILURE(fileRunningStep());

    DetachedMachines detached;
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::atomic<int> torn{0};
    std::string firstWhy;
    std::mutex whyLock;
    auto asker = [&] {
        do {
            Job* job = query();
            if (!job) {
                ++torn;
                continue;
            }
            JobStep::step_cursor_t sc = nullptr;
            Step* step = job->getFirstJobStep(sc);
            std::string why;
            bool ok = step != nullptr;
            if (ok) {
                Step::machine_cursor_t mc = nullptr;
                OxMachine* listed = step->getFirstMachine(mc);
                ContextList<Node>::cursor_t nc = nullptr;
                Node* node = step->nodes().list().next(nc);
                AttributedListBase::cursor_t nmc = nullptr;
                OxMachine* nodes = node ? dynamic_cast<OxMachine*>(node->machines().first(nmc)) : nullptr;
                if (!node) {
                    ok = false;
                    why = "no node";
                } else if (!listed && !nodes && GetParam().moves) {
                    ok = true;  // sent while the placement had given the machine up
                } else {
                    ok = whole(listed, shapes, &why) && whole(nodes, shapes, &why);
                }
            } else {
                why = "no step";
            }
            if (!ok) {
                ++torn;
                std::lock_guard<std::mutex> hold(whyLock);
                if (firstWhy.empty()) firstWhy = why;
            }
            ++answers;
            job->rel_ref(kTag);
        } while (!done.load());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(asker);
    if (GetParam().moves)
        threads.emplace_back([&] {
            do {
                for (bool placed : {false, true})
                    underQueues([&] {
                        step_->lock().p();
                        ContextList<Node>::cursor_t nc = nullptr;
                        Node* node = step_->nodes().list().next(nc);
                        if (placed) {
                            step_->machines().insert_last(machine_);
                            node->addMachine(machine_);
                        } else {
                            node->machines().remove(machine_);
                            step_->machines().remove(machine_);
                        }
                        step_->lock().v();
                    });
            } while (!done.load());
        });
    for (int i = 1; i < kReports; ++i) {
        if (report(reports[size_t(i)]) == 1) continue;
        ADD_FAILURE() << "report " << i << " was not applied";
        break;
    }
    done = true;
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(torn.load(), 0) << firstWhy;
    EXPECT_GE(answers.load(), 3);
    Job* last = query();
    ASSERT_NE(last, nullptr);
    JobStep::step_cursor_t sc = nullptr;
    Step::machine_cursor_t mc = nullptr;
    OxMachine* m = last->getFirstJobStep(sc)->getFirstMachine(mc);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_architecture(), string(shapes.back().arch(kReports - 1).c_str()));
    last->rel_ref(kTag);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryDuringReportsCase,
                         ::testing::Values(Case{"ReportsAlone", false},
                                           Case{"PlacementMovesMeanwhile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
