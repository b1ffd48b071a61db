// Machine: the registry by name, the allocator hook, references and their trace, the protocol version.
#include "machine/Machine.h"

#include <gtest/gtest.h>

#include "fakes/RecordBytes.h"
#include "log/DebugFlags.h"
#include "machine/OxMachine.h"
#include "stream/OxStream.h"
#include <cstring>
#include "net/LogCapture.h"

namespace {

// A daemon's machine class, as the central manager installs its own.
class DaemonMachine : public OxMachine {
public:
    explicit DaemonMachine(const char* name) : OxMachine(name) { ++built; }
    static inline int built = 0;
};

Machine* alloc_daemon_machine(const char* name) { return new DaemonMachine(name); }

// Installs an allocator for one test and puts the previous one back.
class AllocScope {
public:
    explicit AllocScope(Machine::AllocFcn fn) : previous_(Machine::_allocFcn) { Machine::_allocFcn = fn; }
    ~AllocScope() { Machine::_allocFcn = previous_; }

private:
    Machine::AllocFcn previous_;
};

TEST(MachineRegistryTest, GetMachineCreatesOnceAndFindMachineOnlyFinds) {
    const int before = Machine::machineCount();
    EXPECT_EQ(nullptr, Machine::find_machine("registry-a.test"));
    Machine* a = Machine::get_machine("registry-a.test");
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(a->registered());
    EXPECT_EQ(string("registry-a.test"), a->name());
    EXPECT_EQ(2, a->ref_count());  // the registry's and the caller's
    Machine* again = Machine::get_machine("registry-a.test");
    Machine* found = Machine::find_machine("registry-a.test");
    EXPECT_EQ(a, again);
    EXPECT_EQ(a, found);
    EXPECT_EQ(4, a->ref_count());
    EXPECT_EQ(before + 1, Machine::machineCount());
    // Names are exact: another spelling is another machine.
    EXPECT_EQ(nullptr, Machine::find_machine("Registry-A.test"));
    // Giving back every caller reference leaves the record with the registry.
    EXPECT_EQ(3, found->rel_ref("test"));
    again->rel_ref("test");
    EXPECT_EQ(1, a->rel_ref("test"));
    EXPECT_EQ(a, Machine::find_machine("registry-a.test"));
    a->rel_ref("test");
    EXPECT_EQ(nullptr, Machine::get_machine(""));
    EXPECT_EQ(nullptr, Machine::get_machine(nullptr));
    EXPECT_EQ(nullptr, Machine::find_machine(""));
}

TEST(MachineRegistryTest, ForEachMachineVisitsInNameOrder) {
    for (const char* n : {"order-c.test", "order-a.test", "order-b.test"})
        Machine::get_machine(n)->rel_ref("test");
    std::vector<string> seen;
    Machine::forEachMachine([&](Machine* m) {
        if (m->name().starts_with("order-")) seen.push_back(m->name());
    });
    EXPECT_EQ((std::vector<string>{"order-a.test", "order-b.test", "order-c.test"}), seen);
}

TEST(MachineRegistryTest, InstalledAllocatorBuildsEveryNewRecordAndNullRestoresThePlatformClass) {
    {
        AllocScope scope(alloc_daemon_machine);
        const int built = DaemonMachine::built;
        Machine* m = Machine::get_machine("daemon-class.test");
        EXPECT_NE(nullptr, dynamic_cast<DaemonMachine*>(m));
        EXPECT_EQ(built + 1, DaemonMachine::built);
        // A decoder's record without a key is of the daemon's class too, and stays out of the registry.
        Element* e = Element::allocateContext(kTypeOxMachine);
        auto* detached = dynamic_cast<DaemonMachine*>(e);
        ASSERT_NE(nullptr, detached);
        EXPECT_FALSE(detached->registered());
        Element::discard(e);
        m->rel_ref("test");
    }
    {
        AllocScope scope(nullptr);
        Machine* m = Machine::get_machine("platform-class.test");
        EXPECT_NE(nullptr, dynamic_cast<OxMachine*>(m));
        EXPECT_EQ(nullptr, dynamic_cast<DaemonMachine*>(m));
        m->rel_ref("test");
    }
}

// A daemon's allocator numbering its records under a leaf lock, as the central manager's does.
Machine* alloc_numbered_machine(const char* name) {
    static Semaphore numbering("MachineNumber", kRankLeaf);
    numbering.p();
    numbering.v();
    return new DaemonMachine(name);
}

// Decoders look machines up while they hold the record they decode, and the registry runs the allocator:
// "MachineSync" ranks above the record locks and below the leaves.
TEST(MachineRegistryTest, RegistryRanksBetweenTheRecordLocksAndTheLeaves) {
    AllocScope scope(alloc_numbered_machine);
    Semaphore step("step 1.1.0", kRankStep);
    Semaphore record("fair-share record", kRankRecord);
    step.p();
    record.p();
    Machine* m = Machine::get_machine("ranked.test");
    ASSERT_NE(nullptr, m);
    m->rel_ref("test");
    record.v();
    step.v();
#ifdef OX_LOCK_CHECK
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto under_a_leaf = [] {
        Semaphore leaf("queue_dirty_flags", kRankLeaf);
        leaf.p();
        Machine::find_machine("ranked.test");
    };
    EXPECT_DEATH(under_a_leaf(),
                 "Lock order violation: taking \"MachineSync\" \\(rank 980\\) while holding \"queue_dirty_flags\"");
#endif
}

TEST(MachineRefTest, LastReleaseDeletesAndTheTraceNeedsBothFlags) {
    struct Case {
        uint64_t flags;
        int lines;
    };
    for (Case c : {Case{D_REFS, 0}, Case{D_START_EXPR, 0}, Case{D_REFS | D_START_EXPR, 2}}) {
        LogCapture log(c.flags);
        int live = DaemonMachine::built;
        Machine* m = new DaemonMachine("detached-refs.test");
        EXPECT_EQ(live + 1, DaemonMachine::built);
        EXPECT_EQ(1, m->get_ref("holder"));
        EXPECT_EQ(0, m->rel_ref(nullptr));  // deleted; the line still names it
        EXPECT_EQ(c.lines, log.count("REF(MACHINE): detached-refs.test:"));
        if (c.lines) {
            EXPECT_EQ(1, log.count("+REF(MACHINE): detached-refs.test: count incremented to 1, "
                                   "label holder.\n"));
            EXPECT_EQ(1, log.count("-REF(MACHINE): detached-refs.test: count decremented to 0, "
                                   "label NULL.\n"));
        }
    }
}

TEST(MachineRefTest, ReleaseBelowZeroIsFatal) {
    EXPECT_DEATH(
        {
            OxMachine m("below-zero.test");
            m.rel_ref("test");
        },
        "Reference count of machine below-zero.test is -1");
}

TEST(MachineTest, ProtocolVersionUnderItsTracedLock) {
    Machine* m = Machine::get_machine("version.machine.test");
    LogCapture log(D_LOCKS);
    EXPECT_EQ(-1, m->getLastKnownVersion());
    m->setLastKnownVersion(212);
    EXPECT_EQ(212, m->getLastKnownVersion());
    EXPECT_EQ(2, log.count("LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for "
                           "read."));
    EXPECT_EQ(2, log.count("LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock."));
    m->rel_ref("test");
}

TEST(MachineTest, TransactionCountsAndTheMachineLock) {
    Machine* m = Machine::get_machine("counts.machine.test");
    m->transactionCounter().incrData(TransActionCounter::kTotalInTransactions);
    m->transactionCounter().incrData(TransActionCounter::kTotalInTransactions);
    m->transactionCounter().incrData(99);  // ignored
    EXPECT_EQ(2, m->transactionCounter().getData(TransActionCounter::kTotalInTransactions));
    EXPECT_EQ(0, m->transactionCounter().getData(TransActionCounter::kFailedInTransactions));
    EXPECT_STREQ("machine counts.machine.test", m->machineLock().name());
    EXPECT_EQ(kRankMachine, m->machineLock().rank());
    m->rel_ref("test");
}

// A registry record takes a report only about itself: one naming another machine is refused whole, before
// anything of it is applied; one about itself applies.
TEST(MachineTest, RegisteredRecordRefusesAReportAboutAnotherMachine) {
    Machine* m = Machine::get_machine("keeps-name.test");
    auto* ox = static_cast<OxMachine*>(m);
    for (const char* sender : {"other-name.test", "keeps-name.test"}) {
        SCOPED_TRACE(sender);
        const bool own = strcmp(sender, "keeps-name.test") == 0;
        OxMachine report(sender);
        report.set_architecture(own ? "ppc64" : "x86_64");
        std::vector<char> bytes = encode_element(&report);
        OxMemoryStream r(bytes.data(), bytes.size());
        Element* target = m;
        testing::internal::CaptureStderr();
        EXPECT_EQ(own, r.route(target) != 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(!own, m->reportRefused());
        EXPECT_EQ(string("keeps-name.test"), ox->name());
        EXPECT_EQ(string(own ? "ppc64" : ""), ox->get_architecture());
    }
    EXPECT_EQ(nullptr, Machine::find_machine("other-name.test"));

    // A report that does not open with the name is refused as well.
    OxMemoryStream w;
    int type = OX_CONTEXT, sub = kTypeOxMachine, code = kSpecMachineArch, end = kSpecEndOfContext;
    string arch = "s390";
    Element* value = Element::allocate_string(arch);
    ASSERT_TRUE(w.route(type) && w.route(sub) && w.route(code) && w.route(value) && w.route(end));
    value->deallocate();
    ASSERT_TRUE(w.endofrecord(TRUE));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    Element* target = m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.route(target));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m->reportRefused());
    EXPECT_EQ(string("ppc64"), ox->get_architecture());
    m->rel_ref("test");
}

}  // namespace
