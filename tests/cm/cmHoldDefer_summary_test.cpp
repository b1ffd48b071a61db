// The hold-and-defer pass decides the same with and without its per-pass summaries of the class queues:
// the same fixture is run twice, once with the step lines on (every step is walked and tested on every
// machine) and once with them off, and every pass's starts, assignments, waiting reasons, queues and
// deferrals are compared. Most fixtures queue enough steps for the walks to go past the steps they test
// one by one before they summarise a queue; the small ones do not.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/StepFiling.h"
#include "cm/backfill/cmBackfill.h"
#include "cm/queues/cmTimedQueues.h"
#include "cm/records/ClassRec.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "log/LogTestUtil.h"
#include "machine/OxRunpolicy.h"

namespace {

constexpr int kWaitBits = static_cast<int>(0x80000000u) | 0x8000000 | 0x10000000;
// The step-choice lines: with them on, the pass walks every step of a class on every machine.
constexpr uint64_t kStepLines = 0x4000;
constexpr uint64_t kQuiet = 0x1 | 0x20000;

struct Scenario {
    const char* name;
    unsigned seed;
    int machines;
    int steps;
    // The kinds of START a machine may have; the requirements texts a step may have.
    std::vector<const char*> starts;
    std::vector<const char*> requirements;
    std::vector<const char*> preferences;
    bool limits;       // user, group and schedd limits that stop some steps
    bool parallel;     // steps of several machines, and a master-only machine
    int oddities;      // one step in oddities rejected by a machine, one with its schedd away, one with
                       // large pages mandatory, one with a big image (0: none)
    bool master_class; // the second class requires a master machine
};
// The case by its name: gtest would otherwise print its bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class HoldDeferSummaryTest : public CmFixture, public ::testing::WithParamInterface<Scenario> {
  public:
    void SetUp() override {
        config_.set("NEGOTIATOR_RESCAN_QUEUE", "90");
        config_.set("NEGOTIATOR_PARALLEL_HOLD", "300");
        config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "1");
        startDaemon();
    }
    void TearDown() override { daemon_.reset(); }

    // Builds the scenario's machines and steps under names of their own, runs its passes and returns what
    // each pass left, with the names made alike.
    std::vector<std::string> run(const std::string& tag, uint64_t flags) {
        capture_.printer().set_debug_flags(flags);
        const Scenario& sc = GetParam();
        const std::string prefix = std::string(sc.name) + "." + tag + ".";
        std::mt19937 rng(sc.seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

        auto* schedd = static_cast<cmMachine*>(Machine::get_machine((prefix + "schedd").c_str()));
        schedd->lock().p();
        schedd->setQueue(kScheddQueue, new RecordingQueue(schedd));
        if (sc.limits) schedd->max_jobs_scheduled = sc.steps / 3;
        schedd->lock().v();

        ClassRec* classes[2];
        {
            ConfigReadLock config;
            daemon_->queues().classpath.lock().p();
            classes[0] = daemon_->queues().classpath.do_get((prefix + "a").c_str());
            classes[1] = daemon_->queues().classpath.do_get((prefix + "b").c_str());
            daemon_->queues().classpath.lock().v();
        }
        if (sc.master_class) classes[1]->flags |= ClassRec::kMasterNode;

        std::vector<cmMachine*> machines;
        daemon_->machines().serverpath.lock().p();
        for (int i = 0; i < sc.machines; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine((prefix + std::to_string(i)).c_str()));
            m->lock().p();
            if (const char* start = sc.starts[static_cast<size_t>(pick(static_cast<int>(sc.starts.size())))];
                *start) {
                auto* policy = new OxRunpolicy;
                policy->setStartExpr(start);
                m->setRunpolicy(policy);
            }
            m->set_cpus(8);
            m->set_real_memory(512 << pick(5));
            m->set_free_real_memory(1024);
            m->set_swap_space(i == 1 && sc.oddities ? 100 : 1 << 22);
            m->set_load_average(pick(8));
            const int starters = 1 + pick(2);
            m->maxStarters = starters;
            m->setStatus(cmMachine::kNotVerified, false);
            if (sc.parallel && i == sc.machines - 1) m->setStatus(cmMachine::kMasterNodeExclusive, true);
            m->machprio = float(pick(100));
            daemon_->queues().classpath.lock().p();
            m->get_runclass(classes[0])->max = starters;
            if (i % 2 == 0 || i == sc.machines - 1) m->get_runclass(classes[1])->max = starters;
            daemon_->queues().classpath.lock().v();
            daemon_->machines().serverpath.do_enqueue(m, m);
            m->setStatus(cmMachine::kOnServerpath, true);
            m->lock().v();
            machines.push_back(m);
        }
        daemon_->machines().serverpath.lock().v();

        StepFiler filer(*daemon_);
        std::vector<cmStep*> steps;
        int made = 0;
        auto file_steps = [&](int n) {
            for (int k = 0; k < n; ++k) {
                const int i = made++;
                const int user = pick(4);
                const int group = pick(2);
                const int cls = pick(2);
                cmStep* s = filer.make((prefix + "s" + std::to_string(i)).c_str(), schedd,
                                       (prefix + "u" + std::to_string(user)).c_str(),
                                       (prefix + "g" + std::to_string(group)).c_str(),
                                       (prefix + (cls ? "b" : "a")).c_str());
                if (sc.limits) {
                    if (user == 1) s->userRec()->max_steps_running = 1;
                    if (user == 3) s->userRec()->max_steps_running = 0;
                    if (group == 1) s->groupRec()->max_steps_running = 2;
                }
                auto* node = new Node;
                if (sc.parallel && pick(4) == 0) {
                    node->min_instances_ = 2;
                    node->max_instances_ = 2 + pick(2);
                    s->job_type_ = Step::kJobParallel;
                }
                node->requirements_ =
                    sc.requirements[static_cast<size_t>(pick(static_cast<int>(sc.requirements.size())))];
                node->preferences_ =
                    sc.preferences[static_cast<size_t>(pick(static_cast<int>(sc.preferences.size())))];
                ContextList<Node>::cursor_t nc = nullptr;
                s->nodes().insert_last(node, nc);
                const int odd = sc.oddities ? pick(sc.oddities) : -1;
                int sysprio = pick(1000);
                if (odd == 0) {
                    // Rejected by the first machine, which would otherwise take it before any other step.
                    auto* r = new RejectedStepMach(s, machines[0]);
                    r->get_ref("cmStep rejected machines");
                    s->rejectedMachines().insert_last(r);
                    sysprio += 1000;
                } else if (odd == 1) {
                    sysprio += 1000;
                }
                if (odd == 2) s->stepVars()->large_page_ = 2;
                if (odd == 3) s->stepVars()->image_size_ = 5000;
                // Some steps start with waiting reasons the pass must clear or keep.
                if (pick(3) == 0) s->setStepFlag(kWaitBits & ~0x8000000, true);
                // Fixed, so that no recalculation between the passes makes the two runs differ.
                s->sysprio_ = s->last_sysprio_ = sysprio;
                s->setStepFlag(Step::kFlagSysprioFixed, true);
                steps.push_back(filer.file(s));
                // Its schedd went away while it waits in the class queue.
                if (odd == 1) {
                    s->lock().p();
                    s->setStepFlag(Step::kFlagScheddDown, true);
                    s->lock().v();
                }
            }
        };
        file_steps(sc.steps);

        std::vector<std::string> passes;
        const int64_t t0 = Clock::get().now();
        size_t seen = capture_.sink().all().size();
        for (int p = 0; p < 6; ++p) {
            if (p == 3) file_steps(sc.steps / 4);
            clock_.advance(p == 4 ? 91000 : 1000);
            {
                ConfigReadLock config;
                daemon_->do_negotiations();
            }
            const std::string all = capture_.sink().all();
            passes.push_back(normalise(describe(all.substr(seen), steps, machines, classes, t0), prefix));
            seen = all.size();
        }

        filer.retireAll();
        daemon_->machines().serverpath.lock().p();
        for (cmMachine* m : machines) {
            m->lock().p();
            if (m->hasStatus(cmMachine::kOnServerpath)) daemon_->machines().serverpath.do_dequeue(m);
            m->setStatus(cmMachine::kOnServerpath, false);
            m->status = cmMachine::kNotVerified;
            m->setRunpolicy(nullptr);
            m->lock().v();
        }
        daemon_->machines().serverpath.lock().v();
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        schedd->rel_ref(nullptr);
        return passes;
    }

  private:
    // What a pass left: the lines both runs log, in order, then every step and every machine's classes.
    std::string describe(const std::string& log, const std::vector<cmStep*>& steps,
                         const std::vector<cmMachine*>& machines, ClassRec* const* classes, int64_t t0) {
        std::ostringstream out;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            for (const char* kind : {"Machine ", "Schedd for step "}) {
                const size_t at = line.find(kind);
                if (at != std::string::npos && (line.find(" as processor ") != std::string::npos ||
                                                line.find(" is not available.") != std::string::npos)) {
                    out << line.substr(at) << "\n";
                    break;
                }
            }
        for (cmStep* s : steps) {
            out << s->id().c_str() << " sysprio=" << s->sysprio_ << " state=" << s->state()
                << " wait=" << std::hex << (s->stepFlags() & kWaitBits) << std::dec
                << " machines=" << s->runMachineCount()
                << " assigned=" << daemon_->queues().AssignedQueue.is_queued(s) << "\n";
        }
        daemon_->lockQueues("test");
        for (cmStep* s = daemon_->queues().minimumpath.first(); s; s = daemon_->queues().minimumpath.next())
            out << "minimum " << s->id().c_str() << "\n";
        daemon_->unlockQueues("test");
        for (cmMachine* m : machines) {
            m->lock().p();
            for (ClassRec* const* c = classes; c != classes + 2; ++c)
                if (RunClassRec* r = m->runClasses.find((*c)->name().c_str()))
                    out << m->name().c_str() << " " << r->name().c_str() << " count=" << r->count.getReal()
                        << " deferred=" << (r->deferValue != 0.0) << " defer_time=" << (r->deferTime ? r->deferTime - t0 : 0) << "\n";
            out << m->name().c_str() << " running=" << m->steps_running.getReal() << "\n";
            m->lock().v();
        }
        return out.str();
    }
    static std::string normalise(std::string text, const std::string& prefix) {
        const std::string common = "run.";
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
            text.replace(at, prefix.size(), common);
        return text;
    }
};

TEST_P(HoldDeferSummaryTest, PassDecidesAsTheWalkOfEveryStep) {
    const std::vector<std::string> walked = run("walked", kQuiet | kStepLines);
    const std::vector<std::string> summarised = run("summarised", kQuiet);
    ASSERT_EQ(walked.size(), summarised.size());
    for (size_t p = 0; p < walked.size(); ++p) {
        SCOPED_TRACE("pass " + std::to_string(p));
        EXPECT_EQ(walked[p], summarised[p]);
    }
    // The fixture gives out machines: the comparison is not one of two idle clusters.
    EXPECT_NE(walked.front().find(" as processor "), std::string::npos);
}

const Scenario kScenarios[] = {
    {"machine_only", 1, 6, 200, {"", "START = (LoadAvg < 5)"}, {"", "(Memory >= 1024)", "(Memory >= 4096)"},
     {"", "(Memory >= 8192)"}, false, false, 0, false},
    {"step_dependent", 2, 6, 200, {"", "START = (Sysprio < 500)", "START = (LoadAvg < 4)"},
     {"", "(Memory >= 2048)", "(Sysprio > 300)"}, {"", "(Sysprio > 700)"}, false, false, 0, false},
    {"limits", 3, 5, 200, {"", "START = (LoadAvg < 6)"}, {"", "(Memory >= 1024)"}, {""}, true, false, 0, false},
    {"refusals", 4, 6, 200, {"", "START = (LoadAvg < 2)", "START = (NoSuchValue > 1)"},
     {"", "(NoSuchValue > 1)", "(Memory >= 4096)"}, {"", "(Memory >= 8192)"}, false, false, 0, false},
    {"oddities", 8, 6, 200, {"", "START = (LoadAvg < 6)"}, {"", "(Memory >= 1024)"}, {""}, false, false, 5,
     false},
    {"many_groups", 9, 6, 200, {"", "START = (LoadAvg < 6)"},
     {"(Memory >= 512)", "(Memory >= 700)", "(Memory >= 1024)", "(Memory >= 1500)", "(Memory >= 2048)",
      "(Memory >= 3000)", "(Memory >= 4096)", "(Memory >= 6000)", "(Memory >= 8192)", "(Memory > 9000)"},
     {"", "(Memory >= 4096)"}, true, false, 0, false},
    {"parallel", 5, 7, 36, {"", "START = (LoadAvg < 6)"}, {"", "(Memory >= 1024)"}, {""}, false, true, 0, true},
    {"everything", 6, 8, 240, {"", "START = (LoadAvg < 5)", "START = (Sysprio < 600)"},
     {"", "(Memory >= 1024)", "(Memory >= 8192)", "(Sysprio > 200)", "(NoSuchValue > 1)"},
     {"", "(Memory >= 4096)"}, true, true, 12, true},
    {"everything_again", 7, 8, 60, {"", "START = (LoadAvg < 5)", "START = (Sysprio < 600)"},
     {"", "(Memory >= 1024)", "(Memory >= 8192)", "(Sysprio > 200)"}, {"", "(Sysprio > 500)"}, true, true, 12,
     false},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, HoldDeferSummaryTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
