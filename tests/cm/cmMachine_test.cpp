// The central manager's machine records: what the daemon decodes is its own record, numbered only when
// the registry holds it.
#include "cm/CmFixture.h"
#include "cm/cmCpuManager.h"
#include "cm/cmMcmManager.h"
#include "cm/cmPCoreManager.h"
#include "job/ContextList.h"
#include "job/Node.h"
#include "job/Status.h"
#include "fakes/RecordBytes.h"
#include "stream/OxStream.h"

namespace {

// A step that ran on two machines, one the daemon knows and one it does not, through both stream forms.
TEST_F(CmFixture, DecodedStepAndNodeMachineListsHoldTheDaemonsRecords) {
    cm daemon;
    Machine* known = Machine::get_machine("glue-known.test");
    auto* record = dynamic_cast<cmMachine*>(known);
    ASSERT_NE(record, nullptr);
    EXPECT_GE(record->number(), 0);
    Machine* stranger = Machine::allocate_detached("glue-stranger.test");
    ASSERT_NE(dynamic_cast<cmMachine*>(stranger), nullptr);
    EXPECT_EQ(static_cast<cmMachine*>(stranger)->number(), -1);
    const int numbered = daemon.machineCount();
    const int registered = Machine::machineCount();

    ContextList<Step> sent;
    Step* step = Step::allocate();
    auto* node = new Node();
    AttributedListBase::cursor_t cur = nullptr;
    for (Machine* m : {known, stranger}) {
        step->machines().AttributedListBase::insert_last(m, cur);
        node->machines().AttributedListBase::insert_last(m, cur);
    }
    step->nodes().insert_last(node);
    sent.insert_last(step);

    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "tagged form");
        OxMemoryStream w;
        ASSERT_TRUE(fast ? sent.routeFastPath(w) : sent.route(w));
        ASSERT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        ContextList<Step> back;
        ASSERT_TRUE(fast ? back.routeFastPath(r) : back.route(r));
        ASSERT_EQ(back.count(), 1);
        Step* got = back.list().head()->elem;
        EXPECT_NE(dynamic_cast<cmStep*>(got), nullptr);

        Step::machine_cursor_t mc = nullptr;
        EXPECT_EQ(got->getFirstMachine<OxMachine>(mc), record);  // the registry's record, read in place
        auto* other = dynamic_cast<cmMachine*>(got->getNextMachine<OxMachine>(mc));
        ASSERT_NE(other, nullptr) << "an unknown machine must still decode into the daemon's class";
        EXPECT_EQ(other->name(), string("glue-stranger.test"));
        EXPECT_FALSE(other->registered());
        EXPECT_EQ(other->number(), -1);

        Node* gotNode = got->nodes().list().head()->elem;
        ASSERT_EQ(gotNode->machines().count(), 2);
        EXPECT_EQ(gotNode->machines().list().head()->elem->object(), record);
        auto* nodeOther = dynamic_cast<cmMachine*>(gotNode->machines().list().tail()->elem->object());
        ASSERT_NE(nodeOther, nullptr);
        EXPECT_EQ(nodeOther->number(), -1);

        // What a peer sends neither numbers records nor adds them to the registry.
        EXPECT_EQ(daemon.machineCount(), numbered);
        EXPECT_EQ(Machine::machineCount(), registered);
    }
    known->rel_ref("test");
}

// A record's lock is the one its routing takes: the daemon's changes and a decode exclude each other.
TEST_F(CmFixture, MachineAndStepRecordsHaveOneLockEach) {
    cm daemon;
    Machine* m = Machine::get_machine("glue-lock.test");
    auto* cmm = static_cast<cmMachine*>(m);
    EXPECT_EQ(&cmm->lock(), &cmm->machineLock());
    m->rel_ref("test");
    cmStep step("glue.1.0");
    EXPECT_EQ(&step.lock(), &step.stepLock());
}

// The processor, core and module books of the daemon's machines, built or decoded, are its own classes;
// once the daemon is gone the platform's classes are built again.
TEST_F(CmFixture, ProcessorBooksAreTheDaemonsOwn) {
    {
        cm daemon;
        auto* m = new cmMachine();
        m->get_ref("test");
        EXPECT_NE(dynamic_cast<cmCpuManager*>(m->cpuManager()), nullptr);
        EXPECT_NE(dynamic_cast<cmPCoreManager*>(m->pcoreManager()), nullptr);
        EXPECT_NE(dynamic_cast<cmMcmManager*>(m->mcmManager()), nullptr);
        EXPECT_NE(dynamic_cast<cmPCore*>(m->pcoreManager()->addCore(0, 0, 2)), nullptr);
        EXPECT_NE(dynamic_cast<cmMcm*>(m->mcmManager()->addMcm(0, 0, 2)), nullptr);

        // A report decoded into the record keeps the daemon's books, and its cores and modules.
        m->set_cpus(2);
        std::vector<char> bytes = encode_element(m);
        Element* back = decode_element(bytes);
        auto* got = dynamic_cast<cmMachine*>(back);
        ASSERT_NE(got, nullptr);
        EXPECT_NE(dynamic_cast<cmCpuManager*>(got->cpuManager()), nullptr);
        ASSERT_EQ(got->pcoreManager()->cores().count(), 1);
        EXPECT_NE(dynamic_cast<cmPCore*>(got->pcoreManager()->cores().list().head()->elem), nullptr);
        ASSERT_EQ(got->mcmManager()->mcms().count(), 1);
        EXPECT_NE(dynamic_cast<cmMcm*>(got->mcmManager()->mcms().list().head()->elem), nullptr);
        Element::discard(back);
        m->rel_ref("test");
    }
    auto* plain = new OxMachine("glue-plain.test");
    plain->get_ref("test");
    EXPECT_EQ(dynamic_cast<cmCpuManager*>(plain->cpuManager()), nullptr);
    EXPECT_EQ(dynamic_cast<cmPCore*>(plain->pcoreManager()->addCore(0, 0, 1)), nullptr);
    plain->rel_ref("test");
}

}  // namespace
