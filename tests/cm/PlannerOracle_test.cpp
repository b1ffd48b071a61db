// The planner's record: seeded backfill cycles (shared and not-shared steps, consumable memory, several
// users and groups, host lists, task geometry, coscheduled sets, running steps that end at known times; in
// the wide runs also steps bound to cpus, data-staging jobs and user and group limits) whose every
// placement, reserved start, staging window, query text, memory and cpu book is written out after each cycle
// and compared with a recorded file under tests/golden/planner. The record is what the straightforward
// planner gives; a faster planner must give the same, cycle by cycle. OX_UPDATE_GOLDEN=1 rewrites the files
// (review the change first).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedMachines.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "integration/Golden.h"
#include "job/Node.h"
#include "job/RSetReq.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "log/DebugFlags.h"
#include "log/Printer.h"
#include "machine/OxResource.h"

namespace {

constexpr int kMemory = 1000;  // MB per machine; the last two machines have twice as much
// The wide runs: machines from kBooked on have cpu books (cores of two cpus, modules of four).
constexpr int kWide = 14;
constexpr int kBooked = 10;
constexpr int kCpus = 8;
// Limits the wide runs' users and groups reach: carol runs at most two steps, bob twelve tasks, the group
// dev twenty tasks, the group staff eight steps (the running steps are alice's, of staff).
constexpr const char* kLimits =
    "carol: type = user\n  maxjobs = 2\n"
    "bob: type = user\n  max_total_tasks = 12\n"
    "dev: type = group\n  max_total_tasks = 20\n"
    "staff: type = group\n  maxjobs = 8\n";

struct OracleCase {
    const char* name;
    unsigned seed;
    const char* maxTopDogs;
    bool wide;  // 14 machines, cpu books, staging jobs and limits
    // The cycles run with the debug lines off, as a daemon mostly runs: the planner then takes its short
    // cuts (kept refusals, quick refusals in the top-dog search), which must decide the same. The record is
    // the one of the case without "quiet-".
    bool quiet = false;
};
void PrintTo(const OracleCase& c, std::ostream* os) {
    *os << c.name;
}

class PlannerOracleTest : public ServedMachinesFixture, public ::testing::WithParamInterface<OracleCase> {
  public:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", GetParam().maxTopDogs);
        config_.set("SCHEDULE_BY_RESOURCES", "ConsumableMemory");
        if (GetParam().wide) {
            config_.set("DSTG_TIME", "JIT");
            adminExtra_ = kLimits;
        }
        static int runs = 0;
        tag_ = "-run" + std::to_string(++runs);
        machineCount_ = GetParam().wide ? kWide : 6;
        startServed(machineCount_);
        // The start orders stay with the test: a queue thread must not drop a started step after the
        // daemon has gone.
        schedd_->setQueue(kScheddQueue, new RecordingQueue(schedd_));
        for (size_t i = 0; i < machines_.size(); ++i) {
            machines_[i]->lock().p();
            machines_[i]->resources().addResource("ConsumableMemory",
                                                  i + 2 < machines_.size() ? kMemory : 2 * kMemory);
            if (GetParam().wide) book(machines_[i], static_cast<int>(i) >= kBooked);
            machines_[i]->lock().v();
        }
        rng_.seed(GetParam().seed);
        start_ = clock_.now();
    }
    void TearDown() override {
        {
            ConfigReadLock config;
            DstgSchedHelper::theInstance().removeAllSchedWindows();
            for (cmStep* s : made_) s->setCmjob(nullptr);
            filer_.reset();
        }
        for (cmJob* j : jobs_) j->rel_ref("test");
        stopServed([](cmMachine* m) {
            m->setMachineGroup(nullptr);
            if (OxResource* r = m->resources().getResource("ConsumableMemory")) r->keepUsages({});
        });
    }

    unsigned draw(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    // A wide run's machine: with cpu books it places by modules, without it asks for no placement. Its
    // startd has reported, so a started step's cpus are charged to its book. REQUIRES: the machine's lock.
    static void book(cmMachine* m, bool cpus) {
        m->setStatus(cmMachine::kRecovered, true);
        if (!cpus) {
            m->set_rset_support_type(RSET_NONE);
            return;
        }
        m->set_rset_support_type(RSET_MCM_AFFINITY);
        m->set_cpus(kCpus);
        m->cpuManager()->setCpuCount(kCpus);
        for (int c = 0; c < kCpus; c += 2) m->pcoreManager()->addCore(c / 2, c, 2);
        for (int c = 0; c < kCpus; c += 4) m->mcmManager()->addMcm(c / 4, c, 4);
    }

    // A seeded idle step of one or two nodes: sizes, limit, users and groups, sharing, memory a task and
    // now and then a host list; filed unless asked not to.
    enum Kind { kPlain, kGeometry, kMember };  // members and bound steps get no host list
    // owner, when given, is the step's user and group instead of the drawn ones (the draws are still made).
    cmStep* submit(Kind kind = kPlain, bool file = true, std::string id = {},
                   const std::pair<const char*, const char*>& owner = {}) {
        ConfigReadLock config;
        static const char* const kUsers[] = {"alice", "bob", "carol"};
        static const char* const kGroups[] = {"staff", "dev"};
        if (id.empty()) id = prefix_ + "s" + std::to_string(made_.size());
        const char* user = kUsers[draw(3)];
        const char* group = kGroups[draw(2)];
        if (owner.first) std::tie(user, group) = owner;
        cmStep* s = filer_->make(id.c_str(), schedd_, user, group);
        made_.push_back(s);
        const int limit = 300 + static_cast<int>(draw(12)) * 300;
        s->stepVars()->wallClockLimit().hard_ = s->stepVars()->wallClockLimit().soft_ = limit;
        s->stepVars()->node_usage_ = draw(4) == 0 ? 3 : 2;
        const int nodes = kind == kGeometry || draw(5) == 0 ? 2 : 1;
        const bool hosts = kind == kPlain && draw(6) == 0;
        out_ << "+ " << id << " " << user << "/" << group << " limit " << limit
             << (s->stepVars()->node_usage_ == 3 ? " not shared" : " shared");
        std::vector<int> groups;
        for (int n = 0; n < nodes; ++n) {
            auto* node = new Node;
            node->number_ = n;
            node->min_instances_ = 1 + static_cast<int>(draw(2));
            node->max_instances_ = node->min_instances_ + static_cast<int>(draw(3));
            if (hosts || kind == kGeometry) node->min_instances_ = node->max_instances_ = 1;
            auto* task = new Task;
            task->instances_ = 1 + static_cast<int>(draw(3));
            groups.push_back(task->instances_);
            const int mb = draw(3) == 0 ? 0 : 100 * (1 + static_cast<int>(draw(6)));
            if (mb > 0) task->resourceReqs().add("ConsumableMemory", int64_t{mb} << 20);
            node->tasks().insert_last(task);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
            out_ << ", node " << node->min_instances_ << "-" << node->max_instances_ << " x "
                 << task->instances_ << " tasks of " << mb << " MB";
            if (hosts) {
                s->host_list.push_back(string((prefix_ + std::to_string(draw(machineCount_))).c_str()));
                s->node_host_index.push_back(n);
                out_ << " on " << s->host_list.back().c_str();
            }
        }
        if (kind == kGeometry) {
            // One group of task ids per node; arrival orders the groups by size, the largest first.
            std::string geometry = "{";
            int task = 0;
            for (int g : groups) {
                geometry += geometry.size() > 1 ? " (" : "(";
                for (int i = 0; i < g; ++i) geometry += (i ? "," : "") + std::to_string(task++);
                geometry += ")";
            }
            s->task_geometry_ = (geometry + "}").c_str();
            std::vector<int> order(groups.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
            std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return groups[x] > groups[y]; });
            s->taskGeometryOrder().clear();
            for (int n : order) s->taskGeometryOrder().insert(n);
            out_ << ", geometry " << geometry << "}";
        }
        out_ << "\n";
        return file ? filer_->file(s) : s;
    }
    // Steps alike in all that placement reads (their draws made from one seed, an owner without limits),
    // so that a quiet cycle answers the later ones from the refusal kept for the first.
    void alike(int n) {
        const std::mt19937 saved = rng_;
        for (int k = 0; k < n; ++k) {
            rng_.seed(1000 + GetParam().seed);
            out_ << "alike ";
            submit(kMember, true, {}, {"dave", "ops"});
        }
        rng_ = saved;
    }
    // A job of two coscheduled seeded steps.
    void coscheduled() {
        auto* job = new cmJob;
        job->get_ref("test");
        job->setId((prefix_ + "set").c_str(), 1);
        jobs_.push_back(job);
        std::vector<cmStep*> members;
        for (int k = 0; k < 2; ++k) {
            out_ << "coscheduled ";
            cmStep* s = submit(kMember, false);
            s->stepVars()->flags_ |= StepVars::kCoschedule;
            s->number_ = k;
            job->stepList().addStep(s);
            s->setCmjob(job);
            members.push_back(s);
        }
        for (cmStep* s : members) filer_->file(s);
    }
    // A seeded step bound to one or two cpus a task, placed by modules.
    void bound() {
        out_ << "bound ";
        cmStep* s = submit(kMember, false);
        RSetReq& r = s->rsetReq();
        r.rsetType = RSET_MCM_AFFINITY;
        r.cpusPerTask = r.mcmReq.cpusPerTask = 1 + static_cast<int>(draw(2));
        out_ << "  " << r.cpusPerTask << " cpus a task\n";
        filer_->file(s);
    }
    // A data-staging job: an inbound staging step of one task, a seeded application step that depends on
    // it and an outbound staging step that depends on the application step. The steps carry their job's
    // ids from the start: the dependencies name them.
    void staged() {
        auto* job = new cmJob;
        job->get_ref("test");
        const std::string jobId = prefix_ + "dstg" + std::to_string(jobs_.size());
        job->setId(jobId.c_str(), 1);
        jobs_.push_back(job);
        // Counted active as arrival counts it, one more than its steps.
        job->job_new();
        ConfigReadLock config;
        const std::string id = jobId + ".1.0";
        cmStep* in = filer_->make(id.c_str(), schedd_, "alice", "staff");
        made_.push_back(in);
        in->stepVars()->flags_ |= StepVars::kDstgInbound;
        in->stepVars()->wallClockLimit().hard_ = in->stepVars()->wallClockLimit().soft_ = 600;
        auto* node = new Node;
        node->number_ = 0;
        node->min_instances_ = node->max_instances_ = 1;
        auto* task = new Task;
        task->instances_ = 1;
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        in->nodes().insert_last(node, nc);
        out_ << "+ " << id << " alice/staff limit 600 shared, inbound staging, node 1-1 x 1 tasks of 0 MB\n";
        out_ << "application ";
        cmStep* app = submit(kMember, false, jobId + ".1.1");
        app->stepVars()->flags_ |= StepVars::kDstgDependent;
        app->stepVars()->dstg_dependency_ = in->id();
        out_ << "outbound ";
        cmStep* out = submit(kMember, false, jobId + ".1.2");
        out->stepVars()->flags_ |= StepVars::kDstgOutbound;
        out->stepVars()->dstg_dependency_ = app->id();
        int number = 0;
        for (cmStep* s : {in, app, out}) {
            s->number_ = number++;
            job->stepList().addStep(s);
            s->setCmjob(job);
            job->job_new();
        }
        for (cmStep* s : {in, app, out}) filer_->file(s);
    }
    // A step running on a machine until end seconds from now, holding memory there.
    void running(int machine, int end, int memory) {
        ConfigReadLock config;
        const std::string id = prefix_ + "r" + std::to_string(made_.size());
        cmStep* s = filer_->fileOn(id.c_str(), schedd_, machines_[machine], Step::RUNNING);
        made_.push_back(s);
        s->setExpectedEndTime(static_cast<int>(clock_.now()) + end);
        machines_[machine]->lock().p();
        machines_[machine]->resources().getResource("ConsumableMemory")->consume(memory, id.c_str());
        machines_[machine]->lock().v();
    }

    // Runs one cycle and writes what it decided: per step its state, machines and query text, the top dogs
    // it reserved, and the memory each machine has in use.
    void cycle(const std::string& title) {
        const size_t logFrom = capture_.sink().all().size();
        if (GetParam().quiet) Printer::defPrinter()->set_debug_flags(D_ALWAYS);
        {
            ConfigReadLock config;
            daemon_->scheduler()->do_dispatching();
        }
        if (GetParam().quiet) Printer::defPrinter()->set_debug_flags(kLogFlags);
        const std::string log = capture_.sink().all().substr(logFrom);
        out_ << "== " << title << " at +" << clock_.now() - start_ << "\n";
        for (cmStep* s : made_) {
            out_ << s->id().c_str() << " " << Step::stateName(s->state()) << " on";
            for (int i = 0; i < s->runMachineCount(); ++i)
                out_ << " " << (s->runMachines()[i] ? s->runMachines()[i]->name().c_str() : "-");
            out_ << "\n";
            string text;
            s->getMessages(text);
            std::istringstream lines(text.c_str());
            for (std::string line; std::getline(lines, line);) out_ << "  | " << line << "\n";
            if (s->rsetReq().rsetType != RSET_NONE)
                for_each_node_machine(s, [&](Node*, cmMachine* m, NodeMachineUsage* usage) {
                    if (!usage) return;
                    out_ << "  cpus on " << m->name().c_str() << ":";
                    for (const BitArray& cpus : usage->cpus()) out_ << " " << cpus.toString().c_str();
                    out_ << "\n";
                });
            if (SchedWindow* w = s->schedWindow())
                out_ << "  window " << w->start << " to " << w->end << (w->accumulator() ? " placed" : "")
                     << "\n";
        }
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("BF PR: TopDog = ") != std::string::npos)
                out_ << line.substr(line.find("BF PR:")) << "\n";
        for (cmMachine* m : machines_) {
            out_ << m->name().c_str() << " memory used "
                 << m->resources().getResource("ConsumableMemory")->used();
            if (m->cpuManager()->availCpusBArray().ones() > 0)
                out_ << ", cpus used " << m->cpuManager()->usedCpus().real().toString().c_str();
            out_ << "\n";
        }
    }

    // The record with what varies between runs masked: the test's name in step and machine names, and
    // absolute times, written as offsets from the first cycle's time.
    std::string record() const {
        // Dates in the query texts follow the local time zone.
        static const std::regex date(R"(\b[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\b)");
        const std::string text = std::regex_replace(
            golden::mask(out_.str(), {golden::literal(prefix_, "M.", false)}), date, "<date>");
        static const std::regex time(R"(\b\d{10}\b)");
        std::string masked;
        size_t done = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), time); it != std::sregex_iterator();
             ++it) {
            const int64_t t = std::stoll(it->str());
            if (t < start_ - 1000000 || t > start_ + 1000000) continue;
            masked.append(text, done, static_cast<size_t>(it->position()) - done);
            masked += "T+" + std::to_string(t - start_);
            done = static_cast<size_t>(it->position() + it->length());
        }
        return masked.append(text, done, std::string::npos);
    }

    static std::string recordName() {
        std::string name = GetParam().name;
        if (name.rfind("quiet-", 0) == 0) name.erase(0, 6);
        return "planner/" + name;
    }

    std::mt19937 rng_;
    int machineCount_ = 0;
    int64_t start_ = 0;
    std::vector<cmStep*> made_;
    std::vector<cmJob*> jobs_;
    std::ostringstream out_;
};

// Two running steps, a queue of idle steps and a cycle; then time passes, more steps arrive (one with a
// task geometry, a coscheduled pair) and the next cycles plan around what the earlier ones started.
TEST_P(PlannerOracleTest, EveryCycleDecidesAsRecorded) {
    running(0, 600, 700);
    running(1, 1500, 300);
    for (int i = 0; i < 16; ++i) submit();
    cycle("first");
    clock_.advance(900 * 1000);
    for (int i = 0; i < 6; ++i) submit();
    submit(kGeometry);
    coscheduled();
    cycle("second");
    clock_.advance(1200 * 1000);
    cycle("third");
    EXPECT_TRUE(golden::matches(recordName(), record(), 0, {}));
}

// The wide runs: three running steps, a long queue with bound steps and a data-staging job, users and
// groups that reach their limits; then more of each arrives and time passes twice.
class PlannerOracleWideTest : public PlannerOracleTest {};

TEST_P(PlannerOracleWideTest, EveryCycleDecidesAsRecorded) {
    running(0, 600, 700);
    running(1, 1500, 300);
    running(kBooked, 900, 200);
    for (int i = 0; i < 20; ++i) {
        submit();
        if (i % 5 == 4) bound();
    }
    alike(4);
    staged();
    cycle("first");
    clock_.advance(900 * 1000);
    for (int i = 0; i < 8; ++i) submit();
    bound();
    bound();
    submit(kGeometry);
    coscheduled();
    alike(3);
    staged();
    cycle("second");
    clock_.advance(1200 * 1000);
    cycle("third");
    EXPECT_TRUE(golden::matches(recordName(), record(), 0, {}));
    if (GetParam().quiet) {
        EXPECT_GT(dynamic_cast<Hard&>(*daemon_->scheduler()).v0RefusalsReused(), 0u)
            << "the steps alike were each placed in full";
    }
}

std::string caseName(const ::testing::TestParamInfo<OracleCase>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// Full depth is a limit above the idle steps of any run (0 would allow no top dog).
INSTANTIATE_TEST_SUITE_P(
    Seeds, PlannerOracleTest,
    ::testing::Values(OracleCase{"seed1-depth1", 1, "1", false}, OracleCase{"seed2-depth1", 2, "1", false},
                      OracleCase{"seed3-depth1", 3, "1", false}, OracleCase{"seed1-full", 1, "100", false},
                      OracleCase{"seed2-full", 2, "100", false}, OracleCase{"seed3-full", 3, "100", false}),
    caseName);
// Without ConsumableCpus tasks may share cpus and a module is filled first: in wide5-*, M.s14's three tasks
// of two cpus on M.13 are given "0-1 2-3 0-1", all in the first module.
INSTANTIATE_TEST_SUITE_P(
    Seeds, PlannerOracleWideTest,
    ::testing::Values(OracleCase{"wide4-depth1", 4, "1", true}, OracleCase{"wide4-depth5", 4, "5", true},
                      OracleCase{"wide4-full", 4, "1000", true}, OracleCase{"wide5-depth1", 5, "1", true},
                      OracleCase{"wide5-depth5", 5, "5", true}, OracleCase{"wide5-full", 5, "1000", true},
                      OracleCase{"wide6-depth1", 6, "1", true}, OracleCase{"wide6-depth5", 6, "5", true},
                      OracleCase{"wide6-full", 6, "1000", true}),
    caseName);
INSTANTIATE_TEST_SUITE_P(Quiet, PlannerOracleTest,
                         ::testing::Values(OracleCase{"quiet-seed1-depth1", 1, "1", false, true},
                                           OracleCase{"quiet-seed2-full", 2, "100", false, true}),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Quiet, PlannerOracleWideTest,
                         ::testing::Values(OracleCase{"quiet-wide4-depth1", 4, "1", true, true},
                                           OracleCase{"quiet-wide5-depth5", 5, "5", true, true},
                                           OracleCase{"quiet-wide6-depth1", 6, "1", true, true}),
                         caseName);

}  // namespace
