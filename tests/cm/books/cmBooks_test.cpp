// The processor, processor-core and module books of a machine: used and free cpus over time points, task
// counts per core and module, the fit tests with their answers and stored reasons.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMachineBooks.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "fakes/RecordBytes.h"
#include "job/StepScheduleResult.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "machine/OxCluster.h"
#include "machine/OxMachine.h"
#include "stream/OxStream.h"

namespace {

// The machine and its schedule result entry share this name, so reason() finds what a fit test
// stored for the machine.
constexpr const char* kMachine = "books.test";

// Builds a bit array of the given size with the listed cpus set. The size need not match the
// machine: several tests pass 16 or 24 bits to a book of 8 cpus to see how larger usages are
// treated.
BitArray cpus(int size, std::initializer_list<int> set) {
    BitArray b(size, 0);
    for (int c : set) b += c;
    return b;
}

// "0-1|2-3": the cpu sets of usages in order.
std::string sets(const std::vector<CpuUsage*>& usages) {
    // An empty vector reads as the empty string, which is what the cases expect when nothing is
    // placed.
    std::string out;
    for (CpuUsage* u : usages) {
        if (!out.empty()) out += "|";
        out += u->cpuBArray().toString().c_str();
    }
    return out;
}

// The shape of a test machine. The defaults give 8 cpus in 4 cores of 2 and 2 modules of 4; a test
// names just the fields it changes.
struct Topology {
    int cpus = 8;
    int siblings = 2;  // cpus per core; 0: no cores
    int perMcm = 4;    // cpus per module; 0: no modules
    // The core cases show the three values at work: with 2 the stored reason says SMT is not
    // supported, with 0 that it is not enabled, and with 1 neither text appears.
    int smt = 1;
    // When true, machine() registers a ConsumableCpus resource with the cpu count, and the fit
    // test then skips used cpus instead of letting tasks share them.
    bool consumable = true;
};

// A machine of the daemon's book classes, with the time-point table at V0 alone and a schedule result open
// for the machine.
class BooksTest : public ::testing::Test {
public:
    // Registers the book classes as the ones to allocate and keeps the earlier allocators for the
    // destructor. This has to come before any machine is built, because the tests static_cast
    // cores and modules to cmPCore and cmMcm.
    BooksTest() : capture_(D_ALWAYS | D_USAGE | D_PRIO) {
        cpu_ = CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
        pcoreMgr_ = PCoreManager::registerAlloc(&cmPCoreManager::allocPCoreMgr);
        pcore_ = OxPCore::registerAlloc(&cmPCore::allocPCore);
        mcmMgr_ = McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
        mcm_ = OxMcm::registerAlloc(&cmMcm::allocMcm);
        // Opens a result with an entry for the machine, so a fit test has somewhere to store its
        // reason and reason() is not null.
        StepScheduleResult::setupScheduleResult();
        StepScheduleResult::setupMachineScheduleResult(kMachine);
    }
    // Undoes the process-wide state: the schedule result, the ConsumableCpus flag, the time-point
    // table and the allocators. Usages and machines are released first, while the book classes are
    // still the registered ones. Leaving any of this set would carry over into the next test.
    ~BooksTest() override {
        for (CpuUsage* u : held_) u->rel_ref("test");
        for (OxMachine* m : machines_) m->rel_ref("test");
        StepScheduleResult::clearScheduleResult();
        cmMachineBooks::setScheduleByConsumableCpus(false);
        virtual_spaces()->resetToNow(0);
        CpuManager::registerAlloc(cpu_);
        PCoreManager::registerAlloc(pcoreMgr_);
        OxPCore::registerAlloc(pcore_);
        McmManager::registerAlloc(mcmMgr_);
        OxMcm::registerAlloc(mcm_);
    }

    // Points by their slots; slots deliberately differ from indexes.
    static void setPoints(std::initializer_list<int> slots, int current, int last) {
        // The n-th number is the slot of point Vn. With {2, 0, 1}, 1, 2 the points V0, V1 and V2
        // sit in slots 2, 0 and 1, and the current range is V1 to V2. The tests set the points
        // before they build the machine and its books.
        VirtualSpaces* table = virtual_spaces();
        // Emptied first, so a second call, as in the loops over cases, does not add to the slots
        // of the one before.
        table->spaceSlots.resize(0);
        for (int s : slots) table->spaceSlots.insert(s);
        table->numSpaces = static_cast<int>(slots.size());
        table->currentSpace = current;
        table->lastSpace = last;
    }

    // Builds a machine by hand, without a report. The fixture holds a reference until the test
    // ends, so the returned reference stays valid and a loop over cases may build many machines of
    // the same name.
    OxMachine& machine(const Topology& t) {
        auto* m = new OxMachine(kMachine);
        m->get_ref("test");
        machines_.push_back(m);
        m->set_cpus(t.cpus);
        m->set_smt_state(t.smt);
        m->cpuManager()->setCpuCount(t.cpus);
        // Core ids count up from 0 and each core starts at cpu c: 8 cpus with 2 siblings give
        // cores 0 to 3 starting at cpus 0, 2, 4 and 6. Testing siblings first matters, since with
        // 0 the step would never advance c and the id would divide by 0.
        for (int c = 0; t.siblings > 0 && c < t.cpus; c += t.siblings)
            m->pcoreManager()->addCore(c / t.siblings, c, t.siblings);
        // Modules follow the same scheme: 12 cpus with 4 per module give modules 0, 1 and 2
        // starting at cpus 0, 4 and 8.
        for (int c = 0; t.perMcm > 0 && c < t.cpus; c += t.perMcm)
            m->mcmManager()->addMcm(c / t.perMcm, c, t.perMcm);
        if (t.consumable) m->resources().addResource("ConsumableCpus", t.cpus);
        return *m;
    }
    // A usage held by the test.
    CpuUsage* usage(int size, std::initializer_list<int> set) {
        // The test's own reference keeps the usage alive across calls, so the same object can be
        // taken from a book and later given back to it. The destructor drops the reference.
        auto* u = new CpuUsage(cpus(size, set));
        u->get_ref("test");
        held_.push_back(u);
        return u;
    }
    static const StepScheduleResult::MachineResult* reason() {
        return StepScheduleResult::current()->machineResult(kMachine);
    }
    // -1 means there is no entry for the machine, which is different from 0, an entry without a
    // stored reason.
    static int reasonCode() { return reason() ? reason()->code : -1; }
    static std::string reasonText() { return reason() ? reason()->text.c_str() : ""; }

    // Collects the log for the whole test. The flags given in the constructor let through the
    // trace lines that some tests search for.
    ScopedCapture capture_;

private:
    // The allocators that were registered before this fixture, kept to be put back.
    CpuManager::Alloc cpu_;
    PCoreManager::Alloc pcoreMgr_;
    OxPCore::Alloc pcore_;
    McmManager::Alloc mcmMgr_;
    OxMcm::Alloc mcm_;
    std::vector<CpuUsage*> held_;
    std::vector<OxMachine*> machines_;
};

// ---- processor book ----

struct CpuCase {
    // One call of the processor fit test: the state of the book, the arguments, and the expected
    // answer.
    const char* name;
    bool consumable;
    std::vector<int> busy;
    // Written straight into the book's lastReleasedCpu; -1 is the value a new book has.
    int lastReleased;
    int cpusPerTask, needed, wanted;
    // No value passes a null mask, which excludes nothing. A value, even an empty list, passes a
    // real array that limits the test to its cpus.
    std::optional<std::vector<int>> mask;
    // 0 asks about now, so used cpus matter; 1 asks whether the tasks could ever fit, and used
    // cpus are ignored.
    int when;
    int result;
    const char* usages;
    int reason;  // 0: none stored
};

TEST_F(BooksTest, CpuFitTestPlacesTasksOnTheEligibleCpus) {
    // Some traces on 4 cpus. Three cpus per task with ConsumableCpus give 4 / 3 = 1 whole task,
    // below the 2 needed, so the answer is 0 with reason 815. Without ConsumableCpus four tasks of
    // 2 cpus wrap round and share: 0-1, 2-3, 0-1, 2-3. With a mask and one free cpu the short
    // count 1 is returned as it is. A task of 8 cpus still counts as 1 but brings no usage.
    const CpuCase cases[] = {
        {"every cpu outside the mask", true, {}, -1, 1, 1, 2, std::vector<int>{6}, 0, 0, "", 0},
        {"without ConsumableCpus tasks share cpus", false, {}, -1, 2, 1, 4, {}, 0, 4, "0-1|2-3|0-1|2-3", 0},
        {"ConsumableCpus: too few whole tasks", true, {}, -1, 3, 2, 2, {}, 0, 0, "", 815},
        {"no cpus per task: every task takes all", true, {}, -1, 0, 1, 3, {}, 0, 3, "0-3|0-3|0-3", 0},
        {"ever: used cpus do not count", true, {0, 1}, -1, 1, 1, 4, {}, 1, 4, "0|1|2|3", 0},
        {"ConsumableCpus: used cpus are skipped", true, {1}, -1, 1, 1, 4, {}, 0, 3, "0|2|3", 0},
        {"a mask answers the short count and stores nothing", true, {0, 1, 2}, -1, 1, 2, 2,
         std::vector<int>{0, 1, 2, 3}, 0, 1, "", 0},
        {"busy cpus join after the cpu given back last", false, {0, 1, 2, 3}, 1, 1, 2, 2, {}, 0, 2, "2|3", 0},
        {"a task larger than the machine gets no usage", false, {}, -1, 8, 1, 1, {}, 0, 1, "", 0},
        {"a scan that comes back short keeps every cpu", false, {0, 1, 2, 3}, 2, 1, 4, 4, {}, 0, 4, "0|1|2|3",
         0},
    };
    for (const CpuCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh result for each case, so a reason stored by the case before cannot be taken for
        // this one's.
        StepScheduleResult::setupScheduleResult();
        StepScheduleResult::setupMachineScheduleResult(kMachine);
        OxMachine& m = machine({.cpus = 4, .siblings = 0, .perMcm = 0, .smt = 2, .consumable = c.consumable});
        cmMachineBooks books(m);
        CpuUsage* busy = usage(4, {});
        for (int b : c.busy) busy->cpuBArray() += b;
        // In the books "decrease" takes cpus from the machine, which sets their bits in the used
        // set, and "increase" gives them back.
        books.cpu().decreaseRealResources(busy);
        // The scan over busy cpus begins after this cpu. With all four busy and 1 given back last,
        // two tasks get 2 and 3. With 2 given back last only cpu 3 remains for four tasks, so the
        // scan comes back short and all of 0 to 3 are kept.
        books.cpu().lastReleasedCpu = c.lastReleased;
        std::optional<BitArray> mask;
        if (c.mask) {
            // Wider than the 4 cpus of the machine, so a case can name cpu 6, which the machine
            // does not have, and find no cpu eligible.
            mask = BitArray(8, 0);
            for (int b : *c.mask) *mask += b;
        }
        std::vector<CpuUsage*> got;
        EXPECT_EQ(c.result, books.cpu().check_usage(c.cpusPerTask, c.needed, c.wanted, got,
                                                     mask ? &*mask : nullptr, c.when));
        EXPECT_EQ(c.usages, sets(got));
        EXPECT_EQ(c.reason, reason()->code);
        // A returned usage carries exactly one reference, and it belongs to the caller, who has to
        // give it back as the next line does.
        for (CpuUsage* u : got) EXPECT_EQ(1, u->display_ref());
        release_cpu_usages(got, "test");
    }
}

TEST_F(BooksTest, CpuFitTestReasonAndTraces) {
    OxMachine& m = machine({.cpus = 4, .siblings = 0, .perMcm = 0});
    cmMachineBooks books(m);
    std::vector<CpuUsage*> got;
    // 4 cpus hold one whole task of 3, and 2 are needed. The stored text repeats both numbers.
    EXPECT_EQ(0, books.cpu().check_usage(3, 2, 2, got, nullptr, 0));
    EXPECT_EQ(815, reasonCode());
    EXPECT_EQ("This machine cannot not meet the RSet/CPU request of this step. The number of tasks meeting the "
              "requirement = 1, needed = 2.",
              reasonText());
    // An array without bits leaves no cpu eligible, unlike the null mask of the call before. The
    // log checked below must hold the exit traces of both calls.
    BitArray none(4, 0);
    books.cpu().check_usage(1, 1, 1, got, &none, 0);
    std::string log = capture_.sink().all();
    EXPECT_NE(std::string::npos, log.find("cmCpuManager::check_usage: Entered\n"));
    EXPECT_NE(std::string::npos, log.find("cmCpuManager::check_usage: Exiting(288)\n"));
    EXPECT_NE(std::string::npos, log.find("cmCpuManager::check_usage: Exiting(87)\n"));
}

// Each operation from the same start: real and every point use 0, 1 and 4; the requirements are 4 and 5.
// Points V0 to V2 sit in slots 2, 0 and 1; the current range is V1 to V2.
TEST_F(BooksTest, CpuBookOperationsMoveCpusBetweenRealPointsAndRequirements) {
    struct Case {
        const char* name;
        // The operations are lambdas without captures, since they have to convert to a function
        // pointer. The fixture is therefore passed in, so that they can make usages it holds.
        void (*op)(cmCpuManager&, BooksTest&);
        const char* expect;  // real|V0|V1|V2|requirements
    };
    // The start is {0,1,4} used and {4,5} required. Operations on real resources change the real
    // set and the three points alike: giving back 1 leaves 0,4 in all four. Operations on virtual
    // resources change the current range only: giving back the requirements clears 4 in V1 and V2,
    // while the real set and V0 keep 0-1,4. Changing the requirements moves no cpus.
    const Case cases[] = {
        {"increaseRealResources", [](cmCpuManager& b, BooksTest& t) { b.increaseRealResources(t.usage(8, {1})); },
         "0,4|0,4|0,4|0,4|4-5"},
        {"decreaseRealResources", [](cmCpuManager& b, BooksTest& t) { b.decreaseRealResources(t.usage(8, {6})); },
         "0-1,4,6|0-1,4,6|0-1,4,6|0-1,4,6|4-5"},
        {"initializeRequirementsOnResources", [](cmCpuManager& b, BooksTest&) { b.initializeRequirementsOnResources(); },
         "0-1,4|0-1,4|0-1,4|0-1,4|"},
        {"increaseRequirementsOnResources",
         [](cmCpuManager& b, BooksTest& t) { b.increaseRequirementsOnResources(t.usage(8, {7})); },
         "0-1,4|0-1,4|0-1,4|0-1,4|4-5,7"},
        {"decreaseRequirementsOnResources",
         [](cmCpuManager& b, BooksTest& t) { b.decreaseRequirementsOnResources(t.usage(8, {5})); },
         "0-1,4|0-1,4|0-1,4|0-1,4|4"},
        {"increaseRealResourcesByRequirements", [](cmCpuManager& b, BooksTest&) { b.increaseRealResourcesByRequirements(); },
         "0-1|0-1|0-1|0-1|4-5"},
        {"decreaseRealResourcesByRequirements", [](cmCpuManager& b, BooksTest&) { b.decreaseRealResourcesByRequirements(); },
         "0-1,4-5|0-1,4-5|0-1,4-5|0-1,4-5|4-5"},
        {"increaseVirtualResourcesByRequirements",
         [](cmCpuManager& b, BooksTest&) { b.increaseVirtualResourcesByRequirements(); }, "0-1,4|0-1,4|0-1|0-1|4-5"},
        {"decreaseVirtualResourcesByRequirements",
         [](cmCpuManager& b, BooksTest&) { b.decreaseVirtualResourcesByRequirements(); },
         "0-1,4|0-1,4|0-1,4-5|0-1,4-5|4-5"},
        {"initializeVirtualResources copies the point before",
         [](cmCpuManager& b, BooksTest&) {
             // Taking the requirements first makes V1 and V2 0-1,4-5, so V1 differs from V0. The
             // copy then brings V1 back to 0-1,4 and leaves V2 as it was.
             b.decreaseVirtualResourcesByRequirements();
             b.initializeVirtualResources(1);
         },
         "0-1,4|0-1,4|0-1,4|0-1,4-5|4-5"},
        {"initializeVirtualResources of V0 copies the real set",
         [](cmCpuManager& b, BooksTest&) {
             // The range is widened to V0 so that giving back 4 makes V0 differ from the real set.
             // Without this step V0 would already equal the real set and the copy would show
             // nothing.
             virtual_spaces()->currentSpace = 0;
             b.increaseVirtualResourcesByRequirements();
             virtual_spaces()->currentSpace = 1;
             b.initializeVirtualResources(0);
         },
         "0-1,4|0-1,4|0-1|0-1|4-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because one of the operations moves the current point.
        setPoints({2, 0, 1}, 1, 2);
        OxMachine& m = machine({.cpus = 8});
        cmMachineBooks books(m);
        books.cpu().decreaseRealResources(usage(8, {0, 1, 4}));
        books.cpu().increaseRequirementsOnResources(usage(8, {4, 5}));
        c.op(books.cpu(), *this);
        const ResourceAmountDiscrete& used = books.cpu().usedCpus();
        std::string got = used.real().toString().c_str();
        // pointSet() takes the index of a point, not its slot. As the two differ here, mixing them
        // up would show the changes of V1 and V2 at the wrong places.
        for (int p = 0; p < 3; ++p) got += std::string("|") + used.pointSet(p)->toString().c_str();
        got += std::string("|") + used.requirements().toString().c_str();
        EXPECT_EQ(c.expect, got);
    }
}

TEST_F(BooksTest, GivingCpusBackRemembersTheHighestAndLargerUsagesGrowTheBook) {
    setPoints({0, 1}, 0, 1);
    OxMachine& m = machine({.cpus = 8});
    // The reference is used after this temporary is gone, so the book has to belong to the machine
    // and not to the cmMachineBooks object.
    cmCpuManager& book = cmMachineBooks(m).cpu();
    EXPECT_EQ(-1, book.lastReleasedCpu);
    // The highest cpu of the usage is remembered, here 5 of {2,5}, even though neither cpu was in
    // use.
    book.increaseRealResources(usage(8, {2, 5}));
    EXPECT_EQ(5, book.lastReleasedCpu);
    book.increaseRealResources(usage(8, {}));
    EXPECT_EQ(5, book.lastReleasedCpu) << "an empty usage leaves it";
    book.increaseRealResources(nullptr);
    // Cpu 20 lies beyond the 8 cpus the book started with. The real set, the points and the
    // requirements have to grow together to 24 bits, or later operations between them would meet
    // sets of different sizes.
    book.decreaseRealResources(usage(24, {20}));
    EXPECT_EQ(24, book.usedCpus().real().size());
    EXPECT_EQ(24, book.usedCpus().pointSet(1)->size());
    EXPECT_EQ(24, book.usedCpus().requirements().size());
    EXPECT_EQ(string("20"), book.usedCpus().real().toString());
}

TEST_F(BooksTest, ScheduleWithRequirementsFailsOnAnyCpuInTwoOfTheSets) {
    struct Case {
        const char* name;
        std::vector<int> busy, required, task;
        bool fits;
    };
    // Three sets are compared in pairs: the cpus used in the current range, the requirements, and
    // the task's cpus. The fourth case fails although the task's cpu 3 is free, because the
    // requirements already clash with used cpu 0.
    const Case cases[] = {
        {"disjoint", {0}, {1}, {2}, true},
        {"task and requirements share a cpu no point uses", {0}, {1}, {1}, false},
        {"task on a used cpu", {0}, {1}, {0}, false},
        {"requirements on a used cpu", {0}, {0}, {3}, false},
        {"no task", {0}, {1}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The current range is V1 alone. Taking the busy cpus below marks them at each point, so
        // V1 sees them.
        setPoints({0, 1}, 1, 1);
        OxMachine& m = machine({.cpus = 4});
        cmCpuManager& book = cmMachineBooks(m).cpu();
        CpuUsage* busy = usage(4, {});
        for (int b : c.busy) busy->cpuBArray() += b;
        book.decreaseRealResources(busy);
        CpuUsage* req = usage(4, {});
        for (int r : c.required) req->cpuBArray() += r;
        book.increaseRequirementsOnResources(req);
        CpuUsage* task = usage(4, {});
        for (int t : c.task) task->cpuBArray() += t;
        EXPECT_EQ(c.fits, book.test_schedule_with_requirements(task));
    }
    // Searched once after the loop. The line looked for has counts of 0 and empty cpu lists, as
    // when no two of the sets meet.
    EXPECT_NE(std::string::npos,
              capture_.sink().all().find("AFNT #cmCpuManager# Boolean cmCpuManager::test_schedule_with_requirements("
                                         "CpuUsage*):  used_cpus = 0 used_req_cpus = 0  used_cu_cpus =  req_cu_cpus  "
                                         "\n"));
}

// ---- processor-core book ----

struct CoreCase {
    // One call of the processor-core fit test, with a topology of its own. The mask and when work
    // as in CpuCase.
    const char* name;
    Topology topo;
    std::vector<int> busy;
    PCoreReq req;
    int needed, wanted;
    std::optional<std::vector<int>> mask;
    int when;
    int result;
    const char* usages;
    int reason;
    const char* text;  // a part of the reason's text
    // The number of tasks the check reports as possible when it is short of cores. The test
    // presets -1, so an untouched argument can be told from a real 0.
    int satisfied;     // -1: left alone
};

TEST_F(BooksTest, CoreFitTestChoosesCoresAndLetsTheProcessorBookPlaceCpus) {
    // Two machines with the same 4 cores of 2 cpus, which differ in SMT alone.
    const Topology smt{.cpus = 8, .siblings = 2, .perMcm = 0, .smt = 1};
    const Topology noSmtTwoCpuCores{.cpus = 8, .siblings = 2, .perMcm = 0, .smt = 0};
    // Some traces on 4 cores of 2 cpus. Two cores per task hold 4 cpus, enough for 4 parallel
    // threads (0-3 and 4-7) but not for 5. In mode 2 a count of 2 means two cpus with SMT (0-1)
    // but two whole cores without it (0-3). With 1, 3, 5 and 7 busy, two cores offer just 2 free
    // cpus for a count of 3, so three cores are combined into 0,2,4. With cpus 0-3 busy two whole
    // cores are left, so 2 of 4 tasks fit.
    const CoreCase cases[] = {
        {"SMT not supported", {.cpus = 8, .siblings = 2, .smt = 2}, {}, {.pcoreMode = 1, .pcoreCount = 1}, 1, 1, {},
         0, 0, "", 796, "reason : \" SMT is not support on this machine \".  The resource", -1},
        {"cpus per core without SMT", noSmtTwoCpuCores, {}, {.pcoreMode = 1, .pcoreCount = 1, .cpusPerCore = 2}, 1,
         1, {}, 0, 0, "", 796, "reason : \" SMT is not enabled on this machine \". The resource", -1},
        {"a mask without cpus", smt, {}, {.pcoreMode = 1, .pcoreCount = 1}, 1, 1, std::vector<int>{}, 0, 0, "", 815,
         "cannot meet the \" processor core affinity \" request of this step. The number of tasks meeting the "
         "requirement = 0, needed = 1 .\n",
         -1},
        {"too few cpus for the parallel threads", smt, {}, {.pcoreMode = 1, .pcoreCount = 2, .parallelThreads = 5},
         1, 2, {}, 0, 0, "", 791, "The \" Parallel Threads \"  requirement", -1},
        {"two whole cores per task", smt, {}, {.pcoreMode = 1, .pcoreCount = 2, .parallelThreads = 4}, 1, 2, {}, 0,
         2, "0-3|4-7", 0, "", -1},
        {"one whole core per task", smt, {}, {.pcoreMode = 1, .pcoreCount = 1}, 4, 4, {}, 0, 4, "0-1|2-3|4-5|6-7", 0,
         "", -1},
        {"spread cpus without SMT are whole cores", noSmtTwoCpuCores, {}, {.pcoreMode = 2, .pcoreCount = 2}, 1, 2, {},
         0, 2, "0-3|4-7", 0, "", -1},
        {"spread cpus with SMT", smt, {}, {.pcoreMode = 2, .pcoreCount = 2}, 1, 2, {}, 0, 2, "0-1|2-3", 0, "", -1},
        {"pairs short of cpus: triples", smt, {1, 3, 5, 7}, {.pcoreMode = 2, .pcoreCount = 3}, 1, 1, {}, 0, 1,
         "0,2,4", 0, "", -1},
        {"first cpu of each core", smt, {}, {.pcoreMode = 1, .pcoreCount = 2, .cpusPerCore = 1}, 1, 2, {}, 0, 2,
         "0,2|4,6", 0, "", -1},
        {"ever without ConsumableCpus", {.cpus = 8, .siblings = 2, .smt = 1, .consumable = false}, {0, 1, 2},
         {.pcoreMode = 1, .pcoreCount = 1}, 1, 3, {}, 1, 3, "", 0, "", -1},
        {"SMT without cores", {.cpus = 8, .siblings = 0, .smt = 1}, {}, {.pcoreMode = 1, .pcoreCount = 1, .cpusPerCore = 1},
         1, 1, {}, 0, 0, "", 796, "\" The number of cpus per core requested cannot be met \"", -1},
        {"too few free cores", smt, {0, 1, 2, 3}, {.pcoreMode = 1, .pcoreCount = 1}, 4, 4, {}, 0, 0, "", 796,
         "\" not enough processor cores available on this machine \".  The resource requirement can be satisfied "
         "for only 2 of the 4 tasks requested.\n",
         2},
        {"spread cpus on a machine without cores", {.cpus = 8, .siblings = 0, .smt = 1}, {},
         {.pcoreMode = 2, .pcoreCount = 2}, 1, 1, {}, 0, 0, "", 796, "\" not enough processor cores available", 0},
        {"fallback to a plain cpu placement", {.cpus = 4, .siblings = 0, .smt = 2},
         {}, {.pcoreMode = 1, .pcoreCount = 1, .cpuFallback = 1}, 1, 2, {}, 0, 2, "0|1", 0, "", -1},
    };
    for (const CoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        StepScheduleResult::setupScheduleResult();
        StepScheduleResult::setupMachineScheduleResult(kMachine);
        OxMachine& m = machine(c.topo);
        cmMachineBooks books(m);
        CpuUsage* busy = usage(c.topo.cpus, {});
        for (int b : c.busy) busy->cpuBArray() += b;
        // Busy cpus are entered in the processor book alone; the core check has to see them from
        // there.
        books.cpu().decreaseRealResources(busy);
        std::optional<BitArray> mask;
        if (c.mask) {
            mask = BitArray(c.topo.cpus, 0);
            for (int b : *c.mask) *mask += b;
        }
        std::vector<CpuUsage*> got;
        int satisfied = -1;
        EXPECT_EQ(c.result, books.pcore().check_usage(c.req, c.needed, c.wanted, got, mask ? &*mask : nullptr,
                                                      c.when, satisfied));
        EXPECT_EQ(c.usages, sets(got));
        EXPECT_EQ(c.reason, reason()->code);
        // An empty text is found in any string, so cases without a reason pass here and are held
        // to code 0 by the check above.
        EXPECT_NE(std::string::npos, reasonText().find(c.text)) << reasonText();
        EXPECT_EQ(c.satisfied, satisfied);
        release_cpu_usages(got, "test");
    }
}

TEST_F(BooksTest, CoreCountsFollowTheCoresAUsageTouches) {
    setPoints({1, 0, 2}, 1, 2);
    OxMachine& m = machine({.cpus = 8, .siblings = 2});
    cmMachineBooks books(m);
    // The cast is valid because the fixture registered cmPCore as the class to allocate for cores.
    std::vector<cmPCore*> cores;
    // A null cursor starts the walk at the head of the list, and next() moves it on until it
    // returns null.
    UiLink<OxPCore>* cur = nullptr;
    while (OxPCore* c = m.pcoreManager()->cores().list().next(cur)) cores.push_back(static_cast<cmPCore*>(c));
    // One entry per core, in list order: all tasks, then core-bound tasks, then after the @ the
    // task count at V2.
    auto counts = [&]() {
        std::string out;
        for (cmPCore* c : cores) {
            out += std::to_string(c->taskCount.getReal()) + "/" + std::to_string(c->coreBoundTaskCount.getReal()) +
                   "@" + std::to_string(c->taskCount.getVirtual(2)) + " ";
        }
        return out;
    };
    const PCoreReq bound{.pcoreMode = 1, .pcoreCount = 1};
    // With the fallback to plain cpus allowed, a task counts as running on the core but not as
    // bound to it, so cpu 6 below gives core 3 "1/0".
    const PCoreReq loose{.pcoreMode = 1, .pcoreCount = 1, .cpuFallback = 1};
    // Cpus 1 and 2 lie in cores 0 and 1. Each core touched counts the task once, however many of
    // its cpus are used.
    CpuUsage* spanning = usage(8, {1, 2});
    books.pcore().decreaseRealResources(spanning, bound);
    EXPECT_EQ("1/1@1 1/1@1 0/0@0 0/0@0 ", counts());
    books.pcore().decreaseRealResources(usage(8, {6}), loose);
    EXPECT_EQ("1/1@1 1/1@1 0/0@0 1/0@1 ", counts());
    books.pcore().decreaseRealResources(nullptr, bound);
    // Cpu 12 is beyond the last core, which ends at cpu 7.
    books.pcore().decreaseRealResources(usage(16, {12}), bound);
    EXPECT_EQ("1/1@1 1/1@1 0/0@0 1/0@1 ", counts()) << "a usage that touches no core changes nothing";
    books.pcore().increaseRealResources(spanning, bound);
    EXPECT_EQ("0/0@0 0/0@0 0/0@0 1/0@1 ", counts());

    // Cpu 4 belongs to core 2. Moving the requirements into the virtual range changes that core's
    // count at V2 but not its real count.
    books.pcore().increaseRequirementsOnResources(usage(8, {4}), bound);
    books.pcore().decreaseVirtualResourcesByRequirements();
    EXPECT_EQ("0/0@0 0/0@0 0/0@1 1/0@1 ", counts());
    books.pcore().increaseVirtualResourcesByRequirements();
    // Zeroes the requirements first, so the real operation that follows has nothing to move.
    books.pcore().initializeRequirementsOnResources();
    books.pcore().decreaseRealResourcesByRequirements();
    EXPECT_EQ("0/0@0 0/0@0 0/0@0 1/0@1 ", counts());
    // Nothing was required on core 0, so the amount drops to -1: the count itself is not bounded
    // at 0. The operations that apply requirements have to treat such a value as nothing.
    books.pcore().decreaseRequirementsOnResources(usage(8, {0}), bound);
    EXPECT_EQ(-1, cores[0]->taskCount.getAmountRequirement());
    books.pcore().decreaseRealResourcesByRequirements();
    EXPECT_EQ("0/0@0 0/0@0 0/0@0 1/0@1 ", counts()) << "a requirement below 0 moves nothing";

    // Adds 2 at V1 alone, where the task on cpu 6 already counts 1. Initializing V2 copies the
    // point before it, hence 3. On a task count "increase" raises the number, while
    // increaseRealResources on the book lowers it.
    cores[3]->taskCount.increaseVirtual(2, 1, 1);
    books.pcore().initializeVirtualResources(2);
    EXPECT_EQ(3, cores[3]->taskCount.getVirtual(2));
}

TEST_F(BooksTest, CpusPerCoreMaskTakesTheFirstEligibleCpusOfEachCore) {
    OxMachine& m = machine({.cpus = 8, .siblings = 2});
    cmMachineBooks books(m);
    // With cpu 0 used, the first argument limits the cpus per core and 0 means no limit. One per
    // core now gives 1,2,4,6, as core 0 offers its second cpu; asked for ever, used cpus are
    // ignored and it is 0,2,4,6. For two per core, core 0 has too few free cpus and drops out,
    // leaving 2-7.
    books.cpu().decreaseRealResources(usage(8, {0}));
    EXPECT_EQ(string("1-7"), books.pcore().getCpusPerPCoreMask(0, 0).toString());
    EXPECT_EQ(string("1-2,4,6"), books.pcore().getCpusPerPCoreMask(1, 0).toString());
    EXPECT_EQ(string("0,2,4,6"), books.pcore().getCpusPerPCoreMask(1, 1).toString());
    EXPECT_EQ(string("2-7"), books.pcore().getCpusPerPCoreMask(2, 0).toString());
    std::vector<OxPCore*> two;
    UiLink<OxPCore>* cur = nullptr;
    two.push_back(m.pcoreManager()->cores().list().next(cur));
    // The result is dropped on purpose: this skips core 1, so the vector holds cores 0 and 2.
    m.pcoreManager()->cores().list().next(cur);
    two.push_back(m.pcoreManager()->cores().list().next(cur));
    // Starts smaller than the machine to show that the call resizes it to 8 cpus.
    BitArray out(2, 1);
    books.pcore().getPCoreCpuArray(two, out);
    EXPECT_EQ(8, out.size());
    EXPECT_EQ(string("0-1,4-5"), out.toString());
}

// ---- module book ----

TEST_F(BooksTest, ModuleCountsFollowTheModulesAUsageTouches) {
    setPoints({0, 1}, 1, 1);
    OxMachine& m = machine({.cpus = 8, .siblings = 2, .perMcm = 4});
    cmMachineBooks books(m);
    cmMcm* first = static_cast<cmMcm*>(m.mcmManager()->getMCM(0));
    cmMcm* second = static_cast<cmMcm*>(m.mcmManager()->getMCM(1));
    // The real counts of both modules, then after the @ their counts at V1.
    auto counts = [&]() {
        return std::to_string(first->taskCount.getReal()) + "," + std::to_string(second->taskCount.getReal()) + "@" +
               std::to_string(first->taskCount.getVirtual(1)) + "," + std::to_string(second->taskCount.getVirtual(1));
    };
    books.mcm().decreaseRealResources(nullptr);
    books.mcm().decreaseRealResources(usage(16, {9}));
    EXPECT_EQ("0,0@0,0", counts());
    // Cpus 3 and 4 sit on either side of the border between the modules, so the one task counts in
    // both.
    CpuUsage* both = usage(8, {3, 4});
    books.mcm().decreaseRealResources(both);
    EXPECT_EQ("1,1@1,1", counts());
    books.mcm().increaseRealResources(both);
    EXPECT_EQ("0,0@0,0", counts());

    // As with the cores, the amount goes below 0. Applying it must act as if it were 0, or taking
    // by requirements would lower the counts.
    books.mcm().decreaseRequirementsOnResources(usage(8, {0}));
    EXPECT_EQ(-1, first->taskCount.getAmountRequirement());
    books.mcm().decreaseRealResourcesByRequirements();
    books.mcm().decreaseVirtualResourcesByRequirements();
    EXPECT_EQ("0,0@0,0", counts()) << "the bounded requirement is 0";
    books.mcm().initializeRequirementsOnResources();
    books.mcm().increaseRequirementsOnResources(usage(8, {5}));
    books.mcm().decreaseVirtualResourcesByRequirements();
    EXPECT_EQ("0,0@0,1", counts());
    // Copies V0, where module 1 still counts 0, over the 1 that the requirement put at V1.
    books.mcm().initializeVirtualResources(1);
    EXPECT_EQ("0,0@0,0", counts());
    // Taking and giving back the same requirement of 1 on module 1 has to cancel out.
    books.mcm().decreaseRealResourcesByRequirements();
    books.mcm().increaseRealResourcesByRequirements();
    EXPECT_EQ("0,0@0,0", counts());

    std::vector<int> ids;
    m.mcmManager()->getMcmIds(both, ids);
    EXPECT_EQ((std::vector<int>{0, 1}), ids);
    // A null usage empties the list, so ids from the call before do not remain.
    m.mcmManager()->getMcmIds(nullptr, ids);
    EXPECT_TRUE(ids.empty());
}

TEST_F(BooksTest, ModuleCpuArrayIsSizedToTheMachine) {
    OxMachine& m = machine({.cpus = 8, .siblings = 2, .perMcm = 4});
    cmMachineBooks books(m);
    // Starts with the wrong size and all bits set. An empty range of ids must still resize it to 8
    // and clear the old bits.
    BitArray out(3, 1);
    std::vector<int> none;
    books.mcm().mcmsCpuArray(none.begin(), none.end(), out);
    EXPECT_EQ(8, out.size());
    EXPECT_EQ(0, out.ones());
    // There is no module 5, and the unknown id is passed over: the result is module 1's cpus, 4-7.
    std::vector<int> ids{1, 5};
    books.mcm().mcmsCpuArray(ids.begin(), ids.end(), out);
    EXPECT_EQ(string("4-7"), out.toString());
    // The null entry shows that the list is cleared before it is filled. The modules built here
    // have no adapters, so it stays empty.
    std::list<OxAdapter*> adapters{nullptr};
    books.mcm().mcmsAdpList(ids.begin(), ids.end(), adapters);
    EXPECT_TRUE(adapters.empty());
}

TEST_F(BooksTest, ModuleSummariesOrderByCpusThenPorts) {
    auto summary = [](int cpus, std::map<uint64_t, int> ports) {
        OxMcmSummary s;
        s.numCpus = cpus;
        s.ports = std::move(ports);
        return s;
    };
    struct Case {
        const char* name;
        OxMcmSummary a, b;
        bool less;
    };
    // The cpu count decides first and ports matter only when it is equal. Ports then compare as
    // maps do, entry by entry, with the key before the value: {1:5} is less than {2:1} although it
    // has more ports, and a map that is a prefix of another is less.
    const Case cases[] = {
        {"fewer cpus", summary(2, {{9, 9}}), summary(4, {}), true},
        {"more cpus", summary(4, {}), summary(2, {{1, 1}}), false},
        {"prefix map is less", summary(4, {{1, 2}}), summary(4, {{1, 2}, {3, 1}}), true},
        {"longer map is not less", summary(4, {{1, 2}, {3, 1}}), summary(4, {{1, 2}}), false},
        {"smaller network id", summary(4, {{1, 5}}), summary(4, {{2, 1}}), true},
        {"fewer ports", summary(4, {{1, 1}}), summary(4, {{1, 2}}), true},
        {"equal", summary(4, {{1, 2}}), summary(4, {{1, 2}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.less, c.a < c.b) << c.name;
    OxMcmSummary s = summary(4, {{1, 2}});
    // Assigning a summary to itself must leave both the cpu count and the ports map as they were.
    OxMcmSummary& self = s;
    s = self;
    EXPECT_EQ(4, s.numCpus);
    EXPECT_EQ(1u, s.ports.size());
    { OxMcmSummary gone; }
    EXPECT_NE(std::string::npos, capture_.sink().all().find("delete OxMcmSummary 0x"));
}

// The module check places each task within one module; only a preference relaxes to combinations of
// modules. Two modules of 4 cpus and a task of 5 cpus: no module alone holds it.
TEST_F(BooksTest, ModuleCheckPlacesWithinAModuleAndRelaxesOnlyAPreference) {
    OxMachine& m = machine({.cpus = 8, .siblings = 0, .perMcm = 4, .smt = 2});
    cmMachineBooks books(m);
    McmReq req;
    req.cpusPerTask = 5;
    req.adpAffinity = 5;
    // Filled with one entry per placed task. The caller owns the entries and deletes them at the
    // end.
    std::vector<RSetUsage*> got;
    int met = -1;
    int pref = -1;
    req.memAffinity = 0;  // required
    // A module offers 4 cpus and the task wants 5, so nothing is placed, met is 0, and the reason
    // is stored.
    EXPECT_EQ(-2, books.mcm().check_usage(req, 1, 1, got, nullptr, 0, met, pref));
    EXPECT_EQ(0, met);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(815, reasonCode());
    EXPECT_NE(std::string::npos, reasonText().find("\" memory/adapter affinity(cpu) \"  requirement"))
        << reasonText();
    EXPECT_NE(std::string::npos, reasonText().find("only 0 of the 1 tasks")) << reasonText();
    req.memAffinity = 1;  // preferred: the pair of modules holds it
    // The result is 0 on success; the number of tasks placed comes back in met, not as the return
    // value as in the processor and core checks.
    EXPECT_EQ(0, books.mcm().check_usage(req, 1, 1, got, nullptr, 0, met, pref));
    EXPECT_EQ(1, met);
    EXPECT_EQ(-1, pref);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(5, got[0]->cpuUsage()->cpuBArray().ones());
    EXPECT_EQ(1, got[0]->cpuUsage()->display_ref()) << "the placement holds the only reference";
    for (RSetUsage* r : got) delete r;
}

struct ModuleCase {
    const char* name;
    // 7 deals tasks out to the modules in turn; the cases use 8 for filling one module before the
    // next.
    int taskPlacement;
    int wanted;
    int result;
    const char* placed;  // the tasks' cpus in order
};
// gtest calls this to show a parameter, in place of a dump of its bytes. It is found through the
// type's namespace, so it has to stay beside ModuleCase.
void PrintTo(const ModuleCase& c, std::ostream* os) {
    *os << c.name;
}
// BooksTest already derives from ::testing::Test, so only the parameter interface is added.
class ModulePlacementTest : public BooksTest, public ::testing::WithParamInterface<ModuleCase> {};

// Three modules of 4 cpus, tasks of one cpu: placement 7 takes one task from each module in turn,
// starting over at the first; any other placement fills a module before the next.
TEST_P(ModulePlacementTest, TasksGoToTheModulesInTheirOrder) {
    const ModuleCase& c = GetParam();
    OxMachine& m = machine({.cpus = 12, .siblings = 0, .perMcm = 4, .smt = 2});
    cmMachineBooks books(m);
    McmReq req;
    req.cpusPerTask = 1;
    req.memAffinity = 0;
    req.adpAffinity = 5;
    req.taskPlacement = c.taskPlacement;
    std::vector<RSetUsage*> got;
    int met = -1;
    int pref = -1;
    // The wanted number is also passed as the needed one, so a partial placement is no answer: 13
    // tasks on 12 cpus give -1, no usages and a met of 0.
    EXPECT_EQ(c.result, books.mcm().check_usage(req, c.wanted, c.wanted, got, nullptr, 0, met, pref));
    std::string placed;
    for (RSetUsage* r : got) {
        if (!placed.empty()) placed += "|";
        placed += r->cpuUsage()->cpuBArray().toString().c_str();
        // Deleted once its cpus are read, since the caller owns it; got must not be used after
        // this loop.
        delete r;
    }
    EXPECT_EQ(placed, c.placed);
    EXPECT_EQ(met, c.result == 0 ? c.wanted : 0);
}

// Four tasks over three modules take 0, 4 and 8, then return to the first module for 1. Filling
// puts tasks on 0 to 3 and then starts the second module with 4 and 5.
INSTANTIATE_TEST_SUITE_P(Cases, ModulePlacementTest,
                         ::testing::Values(ModuleCase{"DistributedStartsOverAtTheFirst", 7, 4, 0, "0|4|8|1"},
                                           ModuleCase{"AccumulatedFillsAModuleFirst", 8, 6, 0, "0|1|2|3|4|5"},
                                           ModuleCase{"MoreThanTheModulesHold", 8, 13, -1, ""}),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so the case names must have no spaces.
                             return std::string(info.param.name);
                         });

// ---- the books together ----

TEST_F(BooksTest, MachineBooksApplyEachOperationToAllThree) {
    setPoints({0, 1}, 0, 1);
    OxMachine& m = machine({.cpus = 8, .siblings = 2, .perMcm = 4});
    cmMachineBooks books(m);
    const PCoreReq bound{.pcoreMode = 1, .pcoreCount = 1};
    // Cpus 2 and 3 are the whole of core 1 and lie in module 0, so one usage can be followed
    // through the three books.
    CpuUsage* task = usage(8, {2, 3});
    books.decreaseRealResources(task, bound);
    auto* core1 = static_cast<cmPCore*>(m.pcoreManager()->findPart(1));
    auto* mcm0 = static_cast<cmMcm*>(m.mcmManager()->getMCM(0));
    EXPECT_EQ(string("2-3"), books.cpu().usedCpus().real().toString());
    EXPECT_EQ(1, core1->coreBoundTaskCount.getReal());
    EXPECT_EQ(1, mcm0->taskCount.getReal());
    // As text a core or module shows its used cpus, until the flag set below switches both to the
    // number of tasks running.
    EXPECT_EQ(string("2-3"), string(*core1));
    EXPECT_EQ(string("2-3"), string(*mcm0));
    // The flag is shared by all machine books; the fixture's destructor switches it off again.
    cmMachineBooks::setScheduleByConsumableCpus(true);
    EXPECT_EQ(string("Tasks Running = 1"), string(*core1));
    EXPECT_EQ(string("Tasks Running = 1"), string(*mcm0));

    books.initializeRequirementsOnResources();
    books.increaseRequirementsOnResources(task, bound);
    // The requirements equal the running task, so giving them back empties the real books and the
    // points too. The virtual step after it then puts the task back at the points alone.
    books.increaseRealResourcesByRequirements();
    EXPECT_EQ(0, books.cpu().usedCpus().real().ones());
    EXPECT_EQ(0, core1->taskCount.getReal());
    EXPECT_EQ(0, mcm0->taskCount.getReal());
    books.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(string("2-3"), books.cpu().usedCpus().pointSet(1)->toString());
    EXPECT_EQ(1, core1->taskCount.getVirtual(1));
    EXPECT_EQ(1, mcm0->taskCount.getVirtual(1));
    // The order matters: the points are freed first, and then the real step takes the task again
    // in the real books and at the points. Initializing V1 from V0 therefore still finds 2-3.
    books.increaseVirtualResourcesByRequirements();
    books.decreaseRealResourcesByRequirements();
    books.decreaseRequirementsOnResources(task, bound);
    books.initializeVirtualResources(1);
    EXPECT_EQ(string("2-3"), books.cpu().usedCpus().pointSet(1)->toString());
    // Gives back the same usage with the same core request, so the core-bound count returns to 0
    // along with the others.
    books.increaseRealResources(task, bound);
    EXPECT_EQ(0, books.cpu().usedCpus().real().ones());
    EXPECT_EQ(0, core1->coreBoundTaskCount.getReal());
    EXPECT_EQ(0, mcm0->taskCount.getReal());
}

// A report's topology: cores with their sibling cpus and modules with their cpus arrive with the machine,
// and its parts know the machine they arrived in.
TEST_F(BooksTest, ReportedTopologyArrivesWithTheMachine) {
    OxMachine& m = machine({.cpus = 8, .siblings = 2, .perMcm = 4});
    // Sends the machine through the tagged form and builds a new object from the bytes.
    Element* back = decode_element(encode_element(&m));
    auto* copy = dynamic_cast<OxMachine*>(back);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(string("0-7"), copy->cpuManager()->availCpusBArray().toString());
    EXPECT_EQ(4, copy->pcoreManager()->cores().count());
    EXPECT_EQ(2, copy->pcoreManager()->getSiblingCnt());
    OxPCore* core = copy->pcoreManager()->findPart(3);
    ASSERT_NE(nullptr, core);
    EXPECT_EQ(string("6-7"), core->cpus().toString());
    // The part must point to the decoded machine, not to the one it was sent from.
    EXPECT_EQ(copy, core->machine());
    OxMcm* module = copy->mcmManager()->getMCM(1);
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(string("4-7"), module->cpus().toString());
    EXPECT_EQ(copy, module->machine());
    cmMachineBooks books(*copy);
    // Books opened on a decoded machine have to work like those on one built by hand. Cpu 7 is in
    // core 3, and the core's text shows just that cpu.
    books.decreaseRealResources(usage(8, {7}), PCoreReq{});
    EXPECT_EQ(string("7"), string(*static_cast<cmPCore*>(core)));
    // The decoded machine was not made by the fixture, so the test has to dispose of it; core,
    // module and books are not used after this.
    Element::discard(back);

    // The fast path is a separate encoding and has to set the parts' machine as well, here on an
    // object that exists before it is read.
    OxMemoryStream w;
    ASSERT_TRUE(m.routeFastPath(w));
    ASSERT_TRUE(w.endofrecord(TRUE));
    OxMachine fast;
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    ASSERT_TRUE(fast.routeFastPath(r));
    OxMcm* fastModule = fast.mcmManager()->getMCM(1);
    ASSERT_NE(nullptr, fastModule);
    EXPECT_EQ(&fast, fastModule->machine());
    EXPECT_EQ(&fast, fast.pcoreManager()->findPart(0)->machine());
}

TEST_F(BooksTest, TheClusterSaysWhetherTextsShowTaskCounts) {
    OxCluster::Settings settings;
    // The resource name is written in lower case and still matches, so the comparison ignores
    // case.
    settings.schedule_by_resources = {"ConsumableMemory", "consumablecpus"};
    OxCluster byCpus(settings);
    cmMachineBooks::configure(&byCpus);
    EXPECT_TRUE(cmMachineBooks::scheduleByConsumableCpus());
    settings.schedule_by_resources = {"ConsumableMemory"};
    OxCluster byMemory(settings);
    cmMachineBooks::configure(&byMemory);
    EXPECT_FALSE(cmMachineBooks::scheduleByConsumableCpus());
    // Switches the flag on first, so that the null cluster can be seen to switch it off.
    cmMachineBooks::configure(&byCpus);
    cmMachineBooks::configure(nullptr);
    EXPECT_FALSE(cmMachineBooks::scheduleByConsumableCpus());
}

// A report that sends the whole topology again replaces the parts; the counts of a part with the same number
// and cpus carry over, a part whose cpus changed starts at 0.
TEST_F(BooksTest, CountsSurviveAReportOfTheSameTopology) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "tagged form");
        OxMachine& record = machine({.cpus = 8, .siblings = 2, .perMcm = 4});
        cmMachineBooks books(record);
        const PCoreReq bound{.pcoreMode = 1, .pcoreCount = 1};
        // Cpus 1 and 2 count the task on cores 0 and 1 and on module 0; the next usage, cpu 6,
        // counts on core 3 and module 1.
        books.decreaseRealResources(usage(8, {1, 2}), bound);
        books.decreaseRealResources(usage(8, {6}), bound);

        // A second machine of the same shape plays the reporting side. It has no tasks of its own,
        // so counts found afterwards can only be the record's.
        OxMachine& report = machine({.cpus = 8, .siblings = 2, .perMcm = 4});
        report.pcoreManager()->findPart(3)->setCpuList(Vector<int>());  // core 3 lost its cpus
        OxMemoryStream w;
        ASSERT_TRUE(fast ? report.routeFastPath(w) : w.route(static_cast<Element*>(&report)));
        ASSERT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        if (fast) {
            ASSERT_TRUE(record.routeFastPath(r));
        } else {
            // With a target already set, decoding fills that machine in place instead of making a
            // new one.
            Element* target = &record;
            ASSERT_TRUE(Element::route_decode(r, target));
        }

        // Looks the core up on each call, because the report replaces the parts and a pointer
        // taken before it would no longer be the record's core.
        auto core = [&](int id) { return static_cast<cmPCore*>(record.pcoreManager()->findPart(id)); };
        ASSERT_EQ(4, record.pcoreManager()->cores().count());
        EXPECT_EQ(1, core(0)->taskCount.getReal());
        EXPECT_EQ(1, core(1)->coreBoundTaskCount.getReal());
        EXPECT_EQ(0, core(2)->taskCount.getReal());
        // Core 3 counted the task on cpu 6 before the report. Its cpu list arrived empty, so the
        // count is not carried over.
        EXPECT_EQ(0, core(3)->taskCount.getReal()) << "a core whose cpus changed starts again";
        EXPECT_EQ(&record, core(3)->machine());
        EXPECT_EQ(1, record.mcmManager()->getMCM(0)->taskCount.getReal());
        // Module 1 kept its cpus 4-7, so its count from cpu 6 stays although core 3 within it
        // started again.
        EXPECT_EQ(1, record.mcmManager()->getMCM(1)->taskCount.getReal());
        EXPECT_EQ(string("1-2,6"), books.cpu().usedCpus().real().toString()) << "the used cpus never travel";
    }
}

}  // namespace
