// A machine's resource-set check: which book is asked for a step's affinity request and what it answers.
#include <gtest/gtest.h>

#include <ostream>

#include <climits>
#include <string>
#include <vector>

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "job/StepScheduleResult.h"

namespace {

// The daemon's book classes for the machines a test builds, restored afterwards.
class DaemonBooks {
public:
    // registerAlloc hands back the allocator that was installed before, so each member keeps what
    // the destructor must put back.
    DaemonBooks()
        : cpu_(CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr)),
          pcoreMgr_(PCoreManager::registerAlloc(&cmPCoreManager::allocPCoreMgr)),
          pcore_(OxPCore::registerAlloc(&cmPCore::allocPCore)),
          mcmMgr_(McmManager::registerAlloc(&cmMcmManager::allocMcmMgr)),
          mcm_(OxMcm::registerAlloc(&cmMcm::allocMcm)) {}
    ~DaemonBooks() {
        CpuManager::registerAlloc(cpu_);
        PCoreManager::registerAlloc(pcoreMgr_);
        OxPCore::registerAlloc(pcore_);
        McmManager::registerAlloc(mcmMgr_);
        OxMcm::registerAlloc(mcm_);
    }
    // A copy's destructor would register the old allocators a second time, perhaps while another
    // machine is still being built.
    DaemonBooks(const DaemonBooks&) = delete;
    DaemonBooks& operator=(const DaemonBooks&) = delete;

private:
    CpuManager::Alloc cpu_;
    PCoreManager::Alloc pcoreMgr_;
    OxPCore::Alloc pcore_;
    McmManager::Alloc mcmMgr_;
    OxMcm::Alloc mcm_;
};

struct MachineSpec {
    int support;
    int cpus;      // cpus 0 .. cpus-1, as cores of two cpus and one module
    int used;      // cpus 0 .. used-1 are used now
    int smt;
    bool consumable;  // ConsumableCpus configured
};

// expected is the check's return value: 0 when the tasks fit, -1 when they do not fit now, -2 when
// the machine can never take them. when is 0 to count the cpus in use and 1 to leave them out.
// usages is the number of usage objects handed back.
struct RSetCase {
    const char* name;
    MachineSpec machine;
    RSetReq req;
    int tasksNeeded;
    int tasksWanted;
    int when;
    int expected;
    int tasksMet;
    int reason;  // stored for the machine; 0 none
    size_t usages;
};

// The cpu count and the core request are also copied into mcmReq, because the module book is given
// that part alone. A pcoreCount of 0 leaves the core fields at their defaults.
RSetReq request(int type, int cpusPerTask, int threads = 0, int pcoreCount = 0) {
    RSetReq r;
    r.rsetType = type;
    r.cpusPerTask = cpusPerTask;
    r.parallelThreadsPerTask = threads;
    r.mcmReq.cpusPerTask = cpusPerTask;
    if (pcoreCount) {
        r.pcoreReqCount = pcoreCount;
        r.pcoreReq.pcoreMode = 1;
        r.pcoreReq.pcoreCount = pcoreCount;
        r.mcmReq.pcore = r.pcoreReq;
    }
    return r;
}

// books is declared before machine, so the allocators are registered before the machine is built
// and restored only after it is destroyed.
class RSetFixture {
public:
    explicit RSetFixture(const MachineSpec& spec) {
        machine = std::make_unique<cmMachine>("rset.test");
        machine->set_rset_support_type(spec.support);
        machine->set_smt_state(spec.smt);
        machine->set_cpus(spec.cpus);
        machine->cpuManager()->setCpuCount(spec.cpus);
        // Pairs neighbouring cpus: 8 cpus give cores 0 to 3, starting at cpus 0, 2, 4 and 6. An
        // odd last cpu would belong to no core.
        for (int c = 0; c + 1 < spec.cpus; c += 2) machine->pcoreManager()->addCore(c / 2, c, 2);
        if (spec.cpus > 0) machine->mcmManager()->addMcm(0, 0, spec.cpus);
        if (spec.consumable) machine->resources().addResource("ConsumableCpus", spec.cpus);
        if (spec.used > 0) {
            // The bit array gets its size first, then one bit for each used cpu, so used 6 of 8
            // marks cpus 0 to 5 and leaves 6 and 7 free.
            BitArray cpus;
            cpus.resize(spec.cpus);
            for (int i = 0; i < spec.used; ++i) cpus += i;
            auto* u = new CpuUsage(cpus);
            // The reference keeps the usage alive across the call into the cpu book. After rel_ref
            // this code must not touch it again.
            u->get_ref("test");
            dynamic_cast<cmCpuManager*>(machine->cpuManager())->decreaseRealResources(u);
            u->rel_ref("test");
        }
        // The result has to exist before a check runs, and under the machine's own name, because
        // result() looks it up by that name.
        StepScheduleResult::setupScheduleResult();
        StepScheduleResult::setupMachineScheduleResult("rset.test");
    }
    ~RSetFixture() {
        // The check fills usages with objects the fixture owns, so a test must not delete them
        // itself.
        for (RSetUsage* u : usages) delete u;
        StepScheduleResult::clearScheduleResult();
    }

    const StepScheduleResult::MachineResult* result() const {
        return StepScheduleResult::current()->machineResult("rset.test");
    }

    DaemonBooks books;
    std::unique_ptr<cmMachine> machine;
    std::vector<RSetUsage*> usages;
};

// GoogleTest finds this overload by its argument type and prints the case name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const RSetCase& c, std::ostream* os) { *os << c.name; }

class RSetUsageCheck : public ::testing::TestWithParam<RSetCase> {};

TEST_P(RSetUsageCheck, AnswersTasksAndReasons) {
    const RSetCase& c = GetParam();
    RSetFixture f(c.machine);
    // No case expects -5, so a check that returns without setting tasksMet fails the comparison
    // below.
    int tasksMet = -5;
    int prefLevel = 0;
    EXPECT_EQ(f.machine->checkRSetUsage(c.req, c.tasksNeeded, c.tasksWanted, f.usages, c.when, tasksMet, prefLevel),
              c.expected);
    EXPECT_EQ(tasksMet, c.tasksMet);
    EXPECT_EQ(f.usages.size(), c.usages);
    const StepScheduleResult::MachineResult* r = f.result();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, c.reason) << r->text.c_str();
    // The stored count is not always the returned one. Reason 720 returns 0 tasks but stores -1,
    // since nothing was counted. CpusDoNotFit, an 815 without a core request, stores the 0 it
    // returns.
    EXPECT_EQ(r->tasksMet, c.reason == 720 || (c.reason == 815 && c.req.pcoreReqCount && c.machine.support != 0)
                               ? -1  // refused before any count
                               : c.tasksMet);
}

// Machines: support type, cpus, cpus used now, SMT state, ConsumableCpus.
constexpr MachineSpec kMcm8{RSET_MCM_AFFINITY, 8, 0, 0, true};
// Two cpus stay free, fewer than the three per task that the module cases ask for.
constexpr MachineSpec kMcm8Busy6{RSET_MCM_AFFINITY, 8, 6, 0, true};
constexpr MachineSpec kMcm8Smt{RSET_MCM_AFFINITY, 8, 0, 1, true};
// Without ConsumableCpus a plain request has no limit, while a core request under module affinity
// is refused with 796.
constexpr MachineSpec kMcm8Plain{RSET_MCM_AFFINITY, 8, 0, 0, false};
constexpr MachineSpec kCpus8{RSET_CONSUMABLE_CPUS, 8, 0, 0, true};
constexpr MachineSpec kCpus4{RSET_CONSUMABLE_CPUS, 4, 0, 0, true};
constexpr MachineSpec kUser8{RSET_USER_DEFINED, 8, 0, 0, true};

// Counts are all or nothing below tasksNeeded and capped at tasksWanted. With 4 cpus and 3 per
// task one task would fit, but two are needed, so the answer is -1 with 0 met. With 8 cpus and 2
// per task four would fit, but three are wanted, so 3 are met. INT_MAX means no book set a limit.
// A fit found by a book yields one usage per task, except with when set to 1, where none is handed
// back.
const RSetCase kRSetCases[] = {
    // Type mismatches are refused before any book is asked.
    {"CoreRequestNeedsModuleSupport", kCpus8, request(RSET_NONE, 1, 0, 1), 1, 1, 0, -2, 0, 815, 0},
    {"TypeDiffersFromSupport", kCpus8, request(RSET_USER_DEFINED, 1), 1, 1, 0, -2, 0, 720, 0},
    // Requests no book limits.
    {"UserDefinedOnItsMachine", kUser8, request(RSET_USER_DEFINED, 1), 4, 4, 0, 0, INT_MAX, 0, 0},
    {"NoneOnUserDefinedMachine", kUser8, request(RSET_NONE, 1), 4, 4, 0, 0, INT_MAX, 0, 0},
    {"NoneWithoutConsumableCpus", kMcm8Plain, request(RSET_NONE, 2), 4, 4, 0, 0, INT_MAX, 0, 0},
    {"NoneWithoutCpusPerTask", kMcm8, request(RSET_NONE, 0), 4, 4, 0, 0, INT_MAX, 0, 0},
    // The processor book.
    {"NoneOnModuleMachineAsksTheCpuBook", kMcm8, request(RSET_NONE, 2), 2, 3, 0, 0, 3, 0, 3},
    {"NoneOnCpuMachineAsksTheCpuBook", kCpus8, request(RSET_NONE, 4), 2, 2, 0, 0, 2, 0, 2},
    {"CpusFit", kCpus8, request(RSET_CONSUMABLE_CPUS, 2), 4, 4, 0, 0, 4, 0, 4},
    {"CpusDoNotFit", kCpus4, request(RSET_CONSUMABLE_CPUS, 3), 2, 2, 0, -1, 0, 815, 0},
    // The processor-core book.
    {"NoneWithCoreRequestAsksTheCoreBook", kMcm8Smt, request(RSET_NONE, 0, 0, 1), 2, 2, 0, 0, 2, 0, 2},
    // Module affinity: the cpu count first, then the module book.
    {"ModulesNotNowWhenTheMachineCouldHoldOneTask", kMcm8, request(RSET_MCM_AFFINITY, 3), 4, 4, 0, -1, 0, 0, 0},
    {"ModulesNeverWithTooFewFreeCpusForOneTask", kMcm8Busy6, request(RSET_MCM_AFFINITY, 3), 4, 4, 0, -2, 0, 0, 0},
    {"ModulesCountUsedCpusOnlyNow", kMcm8Busy6, request(RSET_MCM_AFFINITY, 3), 2, 2, 1, 0, 2, 0, 0},
    {"ModulesFit", kMcm8, request(RSET_MCM_AFFINITY, 2), 4, 4, 0, 0, 4, 0, 4},
    {"ModulesCoreRequestNeedsConsumableCpus", kMcm8Plain, request(RSET_MCM_AFFINITY, 1, 0, 1), 2, 2, 0, -2, 0, 796,
     0},
    {"ModulesThreadsNeedTheirCpus", kMcm8, request(RSET_MCM_AFFINITY, 1, 2), 2, 2, 0, -2, 0, 0, 0},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RSetUsageCheck, ::testing::ValuesIn(kRSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RSetUsage, UnknownTypeNeverFits) {
    // The same 7 is the machine's support type and the request's type, so a mismatch between the
    // two cannot be what causes the -2.
    RSetFixture f({7, 8, 0, 0, true});
    int tasksMet = -5, prefLevel = 0;
    EXPECT_EQ(f.machine->checkRSetUsage(request(7, 1), 1, 1, f.usages, 0, tasksMet, prefLevel), -2);
    EXPECT_EQ(tasksMet, 0);
}

TEST(RSetUsage, ReasonsNameTheTypesAndTheMachine) {
    {
        // Each fixture has its own block because the schedule result and the registered allocators
        // are shared by the whole process. The first must be torn down before the second sets them
        // up.
        RSetFixture f(kCpus8);
        int tasksMet = 0, prefLevel = 0;
        f.machine->checkRSetUsage(request(RSET_USER_DEFINED, 1), 1, 1, f.usages, 0, tasksMet, prefLevel);
        EXPECT_STREQ(f.result()->text.c_str(),
                     "This step cannot run on this machine since the step's rset request type RSET_USER_DEFINED does "
                     "not match with this machine's rset support type RSET_CONSUMABLE_CPUS\n");
    }
    {
        RSetFixture f(kMcm8Plain);
        cmStep step("rset.1.0");
        RSetReq req = request(RSET_MCM_AFFINITY, 1, 0, 1);
        // With a step attached, the reason goes to the step's messages as well as to the machine's
        // result, and the last check wants both texts equal.
        req.step = &step;
        int tasksMet = 0, prefLevel = 0;
        f.machine->checkRSetUsage(req, 3, 3, f.usages, 0, tasksMet, prefLevel);
        const std::string text = f.result()->text.c_str();
        EXPECT_NE(text.find("ConsumableCpus is not configured on machine rset.test"), std::string::npos) << text;
        EXPECT_NE(text.find("satisfied for only 0 of the 3 tasks requested."), std::string::npos) << text;
        string messages;
        EXPECT_STREQ(step.getMessages(messages).c_str(), text.c_str());
    }
}

}  // namespace

// A module check that falls short names what is lacking and counts no task placed, for a requirement (815,
// refused) and for a preference (814, accepted).
TEST(McmCheck, ShortfallReasonsNameWhatIsLacking) {
    struct Case {
        const char* name;
        int memAffinity;
        int expected;
        int reason;
        const char* lacking;
    };
    // The closing quote is part of the search text, so the preference wording cannot match a
    // message that says "affinity(cpu)".
    const Case cases[] = {{"requirement", 0, -1, 815, "\" memory/adapter affinity(cpu) \""},
                          {"preference", 1, 0, 814, "\" memory/adapter affinity \""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RSetFixture f(kMcm8);
        // Three tasks of 3 cpus need 9 of the machine's 8. Two would fit, yet the message must say
        // 0 of 3.
        RSetReq r = request(RSET_MCM_AFFINITY, 3);
        r.mcmReq.memAffinity = c.memAffinity;
        // The book is called directly, so the cpu count that checkRSetUsage makes first does not
        // answer in its place. The cast succeeds only if the fixture registered the daemon's
        // allocator.
        auto* book = dynamic_cast<cmMcmManager*>(f.machine->mcmManager());
        ASSERT_NE(book, nullptr);
        int tasksMet = 0;
        int prefLevel = 0;
        EXPECT_EQ(book->check_usage(r.mcmReq, 3, 3, f.usages, nullptr, 0, tasksMet, prefLevel), c.expected);
        const StepScheduleResult::MachineResult* res = f.result();
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->code, c.reason);
        const std::string text = res->text.c_str();
        EXPECT_NE(text.find(c.lacking), std::string::npos) << text;
        EXPECT_NE(text.find("for only 0 of the 3 tasks"), std::string::npos) << text;
    }
}
