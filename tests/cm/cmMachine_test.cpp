// The central manager's machine records: what the daemon decodes is its own record, numbered only when
// the registry holds it.
#include "cm/CmFixture.h"
#include "cm/books/cmCpuManager.h"
#include "cm/books/cmMcmManager.h"
#include "cm/books/cmPCoreManager.h"
#include "cm/records/cmMachineGroup.h"
#include "fakes/RecordBytes.h"
#include "job/ContextList.h"
#include "job/Node.h"
#include "job/Status.h"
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

// A new registry record: numbered, schedd down, startd "Down" marked changed, not verified.
TEST_F(CmFixture, NewRecordStartsDownAndNotVerified) {
    cm daemon;
    const int before = daemon.machineCount();
    Machine* m = Machine::get_machine("rec-new.test");
    auto* cmm = static_cast<cmMachine*>(m);
    EXPECT_EQ(cmm->machineIndex, before);
    EXPECT_EQ(daemon.machineCount(), before + 1);
    EXPECT_EQ(cmm->status, unsigned(cmMachine::kNotVerified));
    EXPECT_EQ(cmm->get_schedd_state(), 7);
    EXPECT_EQ(cmm->get_startd_state(), string("Down"));
    EXPECT_TRUE(cmm->changes().isChanged(kSpecMachineStartdState));
    EXPECT_EQ(cmm->pcoreSiblingCount, -1);
    EXPECT_EQ(cmm->machineGroup, nullptr);
    cmm->lock().p();
    cmm->set_connected(1);
    EXPECT_TRUE(cmm->hasStatus(cmMachine::kScheddConnected));
    cmm->set_connected(0);
    EXPECT_FALSE(cmm->hasStatus(cmMachine::kScheddConnected));
    cmm->lock().v();
    m->rel_ref("test");
}

// Placing a step: once in the pending tree, once in assignedSteps of each of its machines (this one among
// them), its id appended once per machine.
TEST_F(CmFixture, EnqueuePendingFilesTheStepOnEveryMachineOnce) {
    cm daemon;
    auto* self = static_cast<cmMachine*>(Machine::get_machine("rec-self.test"));
    auto* other = static_cast<cmMachine*>(Machine::get_machine("rec-other.test"));
    auto* step = new cmStep("rec.1.0");
    step->get_ref("test");
    AttributedListBase::cursor_t cur = nullptr;
    step->machines().AttributedListBase::insert_last(self, cur);
    step->machines().AttributedListBase::insert_last(other, cur);

    EXPECT_EQ(self->enqueue_pending(step), 1);
    EXPECT_EQ(self->enqueue_pending(step), 0);
    for (cmMachine* m : {self, other}) {
        m->lock().p();
        EXPECT_TRUE(m->isAssignedStep(step)) << m->name().c_str();
        m->lock().v();
        ASSERT_EQ(m->get_step_list().size(), 1) << m->name().c_str();
        EXPECT_EQ(m->get_step_list()[0], string("rec.1.0"));
    }
    self->lock().p();
    EXPECT_TRUE(self->isPendingStep(step));
    EXPECT_FALSE(self->isRunningStep(step));
    self->lock().v();
    other->lock().p();
    EXPECT_FALSE(other->isPendingStep(step));
    other->lock().v();

    EXPECT_EQ(self->enqueue_running(step), 1);
    EXPECT_EQ(self->dequeue_pending(step), 1);
    EXPECT_EQ(self->dequeue_pending(step), 0);
    EXPECT_EQ(self->dequeue_running(step), 1);
    EXPECT_EQ(self->get_step_list().size(), 1);
    // assignedSteps is left to the step's release of its machines.
    self->lock().p();
    EXPECT_TRUE(self->isAssignedStep(step));
    self->assignedPath.locate_value(step);
    self->assignedPath.delete_element();
    self->lock().v();
    other->lock().p();
    other->assignedPath.locate_value(step);
    other->assignedPath.delete_element();
    other->lock().v();
    step->rel_ref("test");
    self->rel_ref("test");
    other->rel_ref("test");
}

// The reservation list is a fresh array each time; other codes are the platform record's.
TEST_F(CmFixture, FetchReservationListIsAFreshArray) {
    cm daemon;
    auto* m = new cmMachine("rec-fetch.test");
    m->get_ref("test");
    Element* a = m->fetch(kSpecMachineReservationList);
    Element* b = m->fetch(kSpecMachineReservationList);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    ASSERT_EQ(a->type(), OX_ARRAY);
    EXPECT_EQ(static_cast<ArrayElement*>(a)->item_type(), OX_STRING);
    EXPECT_EQ(static_cast<ArrayElement*>(a)->count(), 0);
    Element::discard(a);
    Element::discard(b);
    m->set_cpus(8);
    Element* cpus = m->fetch(kSpecMachineCpus);
    ASSERT_NE(cpus, nullptr);
    string t;
    EXPECT_EQ(cpus->to_string(t), string("8"));
    Element::discard(cpus);
    m->rel_ref("test");
}

// The group pointer holds one reference; the run policy decides exclusivity; adapters match by kind, name
// and address.
TEST_F(CmFixture, GroupAdapterAndExclusivity) {
    cm daemon;
    auto* m = new cmMachine("rec-group.test");
    m->get_ref("test");
    auto* g1 = new cmMachineGroup;
    auto* g2 = new cmMachineGroup;
    g1->get_ref("test");
    g2->get_ref("test");
    m->setMachineGroup(g1);
    m->setMachineGroup(g1);
    EXPECT_EQ(g1->ref_count(), 2);
    m->setMachineGroup(g2);
    EXPECT_EQ(g1->ref_count(), 1);
    EXPECT_EQ(g2->ref_count(), 2);
    m->setMachineGroup(nullptr);
    EXPECT_EQ(g2->ref_count(), 1);
    g1->rel_ref("test");
    g2->rel_ref("test");

    auto* policy = new OxRunpolicy;
    m->setRunpolicy(policy);
    EXPECT_FALSE(m->isExclusive());
    policy->setMachineMode("exclusive");
    EXPECT_TRUE(m->isExclusive());

    OxAdapter probe("eth0");
    EXPECT_FALSE(m->hasAdapter(&probe));
    auto* eth = new OxAdapter("eth0");
    m->adapters().insert_last(eth);
    EXPECT_TRUE(m->hasAdapter(&probe));
    OxSwitchAdapter sw("eth0");
    EXPECT_FALSE(m->hasAdapter(&sw));
    probe.setInterfaceAddress("10.0.0.1");
    EXPECT_FALSE(m->hasAdapter(&probe));
    m->rel_ref("test");
}

// cmInit takes the configured ConsumableCpus once.
TEST_F(CmFixture, CmInitTakesConsumableCpus) {
    cm daemon;
    auto* m = static_cast<cmMachine*>(Machine::get_machine("rec-init.test"));
    m->resources().addResource("ConsumableCpus", 12);
    m->lock().p();
    m->cmInit("rec-init.test");
    m->lock().v();
    EXPECT_EQ(m->consumableCpus, 12);
    EXPECT_TRUE(m->initialised());
    EXPECT_TRUE(logged("Machine Number index is " + std::to_string(m->machineIndex) + ", adapter list size is 0"));
    m->rel_ref("test");
}

}  // namespace
