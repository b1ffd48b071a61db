// OxMachine: round trips, known-name decoding, variables, change marks, queues and a decoder fuzz loop.
#include "machine/OxMachine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/RecordBytes.h"
#include "fakes/SampleMachine.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "job/AttributedList.h"
#include "job/ContextList.h"
#include "job/Status.h"
#include "log/DebugFlags.h"
#include "net/LogCapture.h"
#include "job/Expr.h"
#include "net/TransAction.h"
#include "thread/SemInternal.h"
#include "thread/WaitUntil.h"

namespace {

// The parts that a byte comparison cannot tell apart: classes and counts.
void expect_parts(OxMachine& m) {
    // ASSERT_* leaves only the function it stands in, so after a failure here the calling test
    // goes on with its own checks. The non-null assertions come before each pointer is used, which
    // keeps a missing part a test failure and not a crash.
    ASSERT_NE(nullptr, m.runpolicy());
    EXPECT_TRUE(m.runpolicy()->isExclusive());
    ASSERT_NE(nullptr, m.runpolicy()->get_runclass("large"));
    EXPECT_TRUE(m.runpolicy()->get_runclass("large")->drained());
    EXPECT_EQ(1, m.runpolicy()->get_runclass("small")->startersInUse());
    ASSERT_EQ(3, m.adapterCount());
    // A null cursor starts at the front and each next() moves it one link on, so the checks below
    // depend on the adapters keeping their order: the plain one, the InfiniBand one, then the
    // manager.
    UiLink<OxAdapter>* cur = nullptr;
    OxAdapter* a = m.adapters().list().next(cur);
    EXPECT_TRUE(a->isType(kTypePlainAdapter));
    a = m.adapters().list().next(cur);
    EXPECT_TRUE(a->isType(kAdapterTypeInfiniBand));
    auto* mgr = dynamic_cast<OxAdapterManager*>(m.adapters().list().next(cur));
    ASSERT_NE(nullptr, mgr);
    // The manager's own member is held in its inner list and is not among the three that
    // adapterCount() gives above.
    EXPECT_EQ(1, mgr->members().count());
    OxResource* cpus = m.getResource("consumablecpus");
    ASSERT_NE(nullptr, cpus);
    // Both sides of the resource are checked because use has to survive the trip as well as the
    // amount: 2 used and 6 available. The same 6 is what the ConsumableCpus variable answers in
    // the fetch test.
    EXPECT_EQ(2, cpus->used());
    EXPECT_EQ(6, cpus->available());
    EXPECT_EQ(8, m.cpuManager()->availCpusBArray().ones());
    EXPECT_EQ(2, m.pcoreManager()->getSiblingCnt());
    ASSERT_NE(nullptr, m.mcmManager()->getMCM(1));
    EXPECT_EQ(string("4-7"), m.mcmManager()->getMCM(1)->cpus().toString());
    // The back pointer must name the machine under test. A decoded machine whose cpu manager still
    // pointed at another object would pass the value checks above and fail here.
    EXPECT_EQ(m.cpuManager()->machine(), &m);
}

// Writes one fast-path record and closes it, so that the bytes can be read back as a whole. The
// checks are EXPECT because googletest allows ASSERT only in functions that return void. A failed
// encode therefore still returns whatever was written.
std::vector<char> fast_bytes(OxMachine& m, int version = OxStream::kUnknownVersion) {
    OxMemoryStream w;
    w.setPeerVersion(version);
    EXPECT_TRUE(m.routeFastPath(w));
    EXPECT_TRUE(w.endofrecord(TRUE));
    return w.bytes();
}

// Decodes any element and keeps it only if it is an OxMachine. An element of another class is
// discarded here, since the failed cast would otherwise lose the last pointer to it. The result is
// then empty, so callers assert on it before use.
Owned<OxMachine> decode_machine(const std::vector<char>& bytes) {
    Element* e = decode_element(bytes);
    auto* m = dynamic_cast<OxMachine*>(e);
    if (!m) Element::discard(e);
    return Owned<OxMachine>(m);
}

TEST(OxMachineRouteTest, FullFormRoundTripsEveryPartThroughMemory) {
    OxMachine m("full.test");
    fill_sample_machine(m);
    std::vector<char> bytes = encode_element(&m);
    auto back = decode_machine(bytes);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->registered());  // built by the factory: detached, named by what it read
    EXPECT_EQ(string("full.test"), back->name());
    // Encoding the copy again compares all that the full form carries in one step: a field that is
    // written but not read back shows up as differing bytes. What the form leaves out cannot be
    // noticed this way.
    EXPECT_EQ(bytes, encode_element(back.get()));
    expect_parts(*back);
    EXPECT_EQ(HB_UP, back->machineHeartbeatStatusValue());
    EXPECT_EQ(0.25, back->get_hierarchical_level_delay());
    // The value needs more than 32 bits, so a counter cut to 32 bits on the way would come back as
    // 0. The braces make the shift itself run in 64 bits.
    EXPECT_EQ(int64_t{1} << 40, back->get_pages_freed());
    EXPECT_EQ(2, back->get_step_list().size());
    EXPECT_EQ(string("node1.r.7"), back->get_reservation_list()[0]);
}

TEST(OxMachineRouteTest, FullFormStartsWithTheNameAndCarriesTheFixedCodes) {
    OxMachine m("codes.test");
    EXPECT_EQ(OX_CONTEXT, m.type());
    EXPECT_EQ(6, m.sub_type());
    EXPECT_STREQ("OxMachine", m.type_name());
    std::vector<uint32_t> w = record_words(encode_element(&m));
    // This has to be an ASSERT: the next check builds an iterator four words in, which is out of
    // range for a shorter record.
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>({17, 6, 25001, 55}), std::vector<uint32_t>(w.begin(), w.begin() + 4));
    // Only the presence of each code is required here, not its place in the record. A missing one
    // is named in the failure through the streamed code.
    for (uint32_t code : {25005u, 25011u, 25013u, 25028u, 25030u, 25036u, 25040u, 25053u, 25082u, 25085u,
                          25089u, 25090u, 25115u, 25116u, 25117u, 25118u, 25119u, 25131u, 25135u, 25148u,
                          25154u})
        EXPECT_NE(w.end(), std::find(w.begin(), w.end(), code)) << code;
    // The record has to close with this word, so a new field belongs before it.
    EXPECT_EQ(4001u, w.back());
}

TEST(OxMachineRouteTest, FastPathRoundTripsIntoAnEmptyMachine) {
    OxMachine m("fast.test");
    fill_sample_machine(m);
    std::vector<char> bytes = fast_bytes(m);
    // The target starts without a name, so the name checked below can only have come from the
    // record.
    OxMachine back;
    OxMemoryStream r(bytes.data(), bytes.size());
    ASSERT_TRUE(back.routeFastPath(r));
    EXPECT_EQ(string("fast.test"), back.name());
    EXPECT_EQ(bytes, fast_bytes(back));
    expect_parts(back);
}

TEST(OxMachineRouteTest, BothFormsCrossASocketPair) {
    int fd[2];
    // One thread writes both records to one end and only then reads the other, so the two together
    // must fit in the socket's buffer. A much larger sample machine would need a second thread.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
    OxMachine m("socket.test");
    fill_sample_machine(m);
    {
        OxStream w(std::make_unique<FdDescriptor>(fd[0]), XDR_ENCODE);
        // Both ends are set to the same peer version, 212, so that writer and reader agree on the
        // layout. Changing one side means changing the other.
        w.setPeerVersion(212);
        // route() takes the pointer by reference, as a decode may fill it in, so the address of
        // the machine needs a variable of its own.
        Element* e = &m;
        ASSERT_TRUE(w.route(e));
        ASSERT_TRUE(w.endofrecord(TRUE));
        ASSERT_TRUE(m.routeFastPath(w));
        ASSERT_TRUE(w.endofrecord(TRUE));
    }
    OxStream r(std::make_unique<FdDescriptor>(fd[1]), XDR_DECODE);
    r.setPeerVersion(212);
    Element* e = nullptr;
    // With a null pointer the stream creates the element and hands it back through e. Where the
    // pointer already names an object, as in the run policy test below, the same call reads into
    // that object.
    ASSERT_TRUE(r.route(e));
    Owned<OxMachine> full(dynamic_cast<OxMachine*>(e));
    ASSERT_TRUE(full);
    expect_parts(*full);
    // Moves on to the second record. The fast-path read must start at a record boundary, not at
    // whatever is left of the first one.
    ASSERT_TRUE(r.skiprecord());
    OxMachine fast;
    ASSERT_TRUE(fast.routeFastPath(r));
    expect_parts(fast);
    // Both machines are encoded in the full form, which makes the comparison independent of how
    // each one travelled: the right-hand machine came over the socket by the fast path.
    EXPECT_EQ(encode_element(&m), encode_element(&fast));
    ::close(fd[0]);
    ::close(fd[1]);
}

TEST(OxMachineRouteTest, ReportWithoutRunPolicyClearsTheOneHeld) {
    OxMachine bare("bare.test");
    OxMachine held("bare.test");
    fill_sample_machine(held);
    std::vector<char> bytes = encode_element(&bare);
    OxMemoryStream r(bytes.data(), bytes.size());
    // The target already holds a run policy and adapters, so the record is read over existing
    // parts. The bare machine sends neither, and the read has to remove what was there instead of
    // leaving it.
    Element* target = &held;
    ASSERT_TRUE(r.route(target));
    EXPECT_EQ(nullptr, held.runpolicy());
    EXPECT_EQ(0, held.adapterCount());  // the list's update mode 0 empties it first
}

// ---- known names ----

enum class ListKind { kPlain, kStep };

// A list of machines as a peer sends it: the plain list locates by key; the step's list makes or finds
// each machine by its name.
std::vector<char> machine_list_bytes(ListKind kind, bool fast, const std::vector<OxMachine*>& machines,
                                     int mode = 0) {
    OxMemoryStream w;
    // The mode is set on the writing stream and travels inside the record. The reading helper sets
    // none, so what happens to a list that already holds entries is decided by these bytes.
    w.setDecodeMode(mode);
    int ok = 0;
    if (kind == ListKind::kPlain) {
        ContextList<OxMachine> sent(0, 1);
        for (OxMachine* m : machines) sent.insert_last(m);
        ok = fast ? sent.routeFastPath(w) : sent.route(w);
    } else {
        AttributedList<OxMachine, Status> sent;
        for (OxMachine* m : machines) sent.insert_last(m);
        ok = fast ? sent.routeFastPath(w) : sent.route(w);
    }
    EXPECT_TRUE(ok);
    EXPECT_TRUE(w.endofrecord(TRUE));
    return w.bytes();
}

// Reads the bytes into a new list of that kind (holding `held` first) on a stream carrying the writer's
// reports; answers the machines it holds, each with a reference for the caller.
std::vector<OxMachine*> read_machine_list(ListKind kind, bool fast, const std::vector<char>& bytes,
                                          const char* writer, OxMachine* held = nullptr) {
    OxMemoryStream r(bytes.data(), bytes.size());
    // The writer's name must be set before the list is read, because the decision whether a report
    // may change a registry record is made during the read.
    r.setMachineWriter(writer);
    std::vector<OxMachine*> machines;
    if (kind == ListKind::kPlain) {
        ContextList<OxMachine> got;
        if (held) got.insert_last(held);
        EXPECT_TRUE(fast ? got.routeFastPath(r) : got.route(r));
        ContextList<OxMachine>::cursor_t cur = nullptr;
        while (OxMachine* m = got.list().next(cur)) machines.push_back(m);
        // The references are taken while the list is still alive. It goes out of scope at the end
        // of this branch and gives its own references back, and a machine that is not in the
        // registry could go with it. The caller must release one reference for each entry.
        for (OxMachine* m : machines) m->get_ref("test");
    } else {
        AttributedList<OxMachine, Status> got;
        if (held) got.insert_last(held);
        EXPECT_TRUE(fast ? got.routeFastPath(r) : got.route(r));
        AttributedList<OxMachine, Status>::cursor_t cur = nullptr;
        // The pointers are collected in list order, which the tests rely on when they take got[0]
        // for the first machine sent and got[1] for the second.
        for (OxMachine* m = got.first(cur); m; m = got.next(cur)) machines.push_back(m);
        for (OxMachine* m : machines) m->get_ref("test");
    }
    return machines;
}

struct KnownNameCase {
    const char* name;
    ListKind kind;
    bool fast;
    const char* writer;  // the stream's machine writer
    bool merged;         // the registry record takes the report
    bool held = false;   // the reading list holds the registry record already (read in mode 1)
};

// googletest finds this overload by argument-dependent lookup and prints the case's name. Without
// it a failure would show the struct as raw bytes.
void PrintTo(const KnownNameCase& c, std::ostream* os) { *os << c.name; }

class KnownMachineListTest : public testing::TestWithParam<KnownNameCase> {};

// Sends a list with one known and one unknown name and reads it back as if from the case's writer.
// The known name must resolve to the registry's record in every case, while its values change only
// if the writer's name is that machine's own.
TEST_P(KnownMachineListTest, OnlyTheMachineItselfChangesItsRegistryRecord) {
    const KnownNameCase c = GetParam();
    Machine* known = Machine::get_machine("known.list.test");
    auto* record = static_cast<OxMachine*>(known);
    record->set_architecture("old");
    record->set_subnet("10.1.0.0");
    // Clearing the marks here means that a change mark found after the read was set by the read,
    // not by the two setters above.
    record->clearChanges();

    // A second object with the same name plays the sending machine. Its values all differ from
    // those of the record, so that a merge and a dropped report cannot look alike: 64 cpus against
    // 0, schedd state 0 against 7, Busy against Down.
    auto* report = new OxMachine("known.list.test");
    report->set_architecture("aarch64");
    report->set_cpus(64);
    report->set_schedd_state(0);
    report->set_startd_state("Busy");
    report->set_subnet("192.0.2.0");  // configuration: not the machine's to report
    const std::vector<char> bytes =
        machine_list_bytes(c.kind, c.fast, {report, new OxMachine("unknown.list.test")}, c.held ? 1 : 0);
    // Counted after the lists are encoded, so the later comparison measures the decoding alone.
    const int registered = Machine::machineCount();

    std::vector<OxMachine*> got =
        read_machine_list(c.kind, c.fast, bytes, c.writer, c.held ? record : nullptr);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(record, got[0]);  // the list holds the registry's record either way
    EXPECT_FALSE(got[1]->registered());
    EXPECT_EQ(string("unknown.list.test"), got[1]->name());
    EXPECT_EQ(registered, Machine::machineCount());  // a name nobody knows does not join the registry
    if (c.merged) {
        EXPECT_EQ(string("aarch64"), record->get_architecture());
        EXPECT_EQ(64, record->get_cpus());
        EXPECT_EQ(0, record->get_schedd_state());
        EXPECT_EQ(string("Busy"), record->get_startd_state());
        EXPECT_TRUE(record->changes().isChanged(kSpecMachineArch));
    } else {
        EXPECT_EQ(string("old"), record->get_architecture());
        EXPECT_EQ(0, record->get_cpus());
        EXPECT_EQ(7, record->get_schedd_state());
        EXPECT_EQ(string("Down"), record->get_startd_state());
        EXPECT_FALSE(record->changes().isChanged(kSpecMachineArch));
    }
    // Checked outside the branches because the subnet must stay as it was even when the machine
    // itself sends the report.
    EXPECT_EQ(string("10.1.0.0"), record->get_subnet());
    for (OxMachine* m : got) m->rel_ref("test");
    EXPECT_EQ(2, known->ref_count());  // the registry's and ours: the list gave its own back

    // Put the record back for the next case.
    record->set_cpus(0);
    // The record stays in the registry between cases, so the values that the dropped-report branch
    // expects must be restored. Architecture and subnet need no such step, as each case sets them
    // at its start.
    record->set_schedd_state(7);
    record->set_startd_state("Down");
    known->rel_ref("test");
}

// The merged flag is true exactly in the rows whose writer is known.list.test. A new row should
// keep to that, whatever its list kind, form or held flag. The name becomes part of the test's
// name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Senders, KnownMachineListTest,
    testing::Values(
        KnownNameCase{"PlainNoWriter", ListKind::kPlain, false, "", false},
        KnownNameCase{"PlainOtherMachine", ListKind::kPlain, false, "other.list.test", false},
        KnownNameCase{"PlainTheMachine", ListKind::kPlain, false, "known.list.test", true},
        KnownNameCase{"PlainFastNoWriter", ListKind::kPlain, true, "", false},
        KnownNameCase{"PlainFastTheMachine", ListKind::kPlain, true, "known.list.test", true},
        KnownNameCase{"StepNoWriter", ListKind::kStep, false, "", false},
        KnownNameCase{"StepOtherMachine", ListKind::kStep, false, "other.list.test", false},
        KnownNameCase{"StepTheMachine", ListKind::kStep, false, "known.list.test", true},
        KnownNameCase{"StepFastOtherMachine", ListKind::kStep, true, "other.list.test", false},
        KnownNameCase{"StepFastTheMachine", ListKind::kStep, true, "known.list.test", true},
        KnownNameCase{"PlainHeldOtherMachine", ListKind::kPlain, false, "other.list.test", false, true},
        KnownNameCase{"PlainHeldTheMachine", ListKind::kPlain, true, "known.list.test", true, true},
        KnownNameCase{"StepHeldNoWriter", ListKind::kStep, true, "", false, true},
        KnownNameCase{"StepHeldTheMachine", ListKind::kStep, false, "known.list.test", true, true}),
    [](const testing::TestParamInfo<KnownNameCase>& info) { return std::string(info.param.name); });

TEST(OxMachineKnownNameTest, FullFormReportChangesOnlyTheFieldsItCarries) {
    Machine* known = Machine::get_machine("partial.list.test");
    auto* record = static_cast<OxMachine*>(known);
    record->set_architecture("x86_64");
    record->set_cpus(4);
    // A plain list in mode 1 that locates by key, naming the machine with its cpus alone.
    RecordBuilder b;
    // The record is built by hand because encoding a real machine would send its other fields too.
    // The list's settings come first, each as a field code followed by its element.
    b.i(kSpecContextListLocateByKey).int_elem(1).i(kSpecContextListDeleteElems).int_elem(0);
    b.i(kSpecContextListDecodeMode).int_elem(1).i(kSpecContextListElements);
    // One entry is the key, the type and subtype, and then the fields up to the end mark. With
    // cpus as the only field, the read turns 4 into 64 and has no architecture to apply.
    b.str_elem("partial.list.test").i(OX_CONTEXT).i(kTypeOxMachine);
    b.i(kSpecMachineCpus).int_elem(64).i(kSpecEndOfContext);
    // The end of the entries is itself sent in the place of a key, and after it comes the end mark
    // of the list.
    b.str_elem(ENDOFCONTEXTLIST).i(kSpecEndOfContext);

    std::vector<OxMachine*> got = read_machine_list(ListKind::kPlain, false, b.bytes(), "partial.list.test");
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(record, got[0]);
    EXPECT_EQ(64, record->get_cpus());
    EXPECT_EQ(string("x86_64"), record->get_architecture());  // not sent, so not reset
    got[0]->rel_ref("test");
    known->rel_ref("test");
}

TEST(OxMachineKnownNameTest, ListReadWhileAReaderHoldsTheMachineLock) {
    Machine* known = Machine::get_machine("locked.list.test");
    auto* record = static_cast<OxMachine*>(known);
    record->machineLock().p();
    record->set_architecture("old");
    record->machineLock().v();
    auto* report = new OxMachine("locked.list.test");
    report->set_architecture("aarch64");
    const std::vector<char> bytes = machine_list_bytes(ListKind::kStep, true, {report});

    // These flags are the only signals between the threads and are atomic for that reason: holding
    // tells the test that the lock is taken, and release tells the reader to give it up.
    std::atomic<bool> holding{false}, release{false};
    std::atomic<int> oldSeen{0};
    std::thread reader([&] {
        record->machineLock().pr();
        holding = true;
        // Reads the record all along, as a negotiation pass does.
        while (!release.load())
            if (record->get_architecture() == "old") ++oldSeen;
        record->machineLock().v();
    });
    // Without this wait the lists could be read before the reader has the lock, and the test would
    // prove nothing about reading under it.
    wait_until([&] { return holding.load(); });

    // A sender that is not the machine: read and dropped while the reader holds the lock.
    for (const char* writer : {"", "other.list.test"}) {
        // This runs on the test's own thread, which sets release only later. If dropping a foreign
        // report had to wait for the reader to finish, the call would never return.
        std::vector<OxMachine*> got = read_machine_list(ListKind::kStep, true, bytes, writer);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(record, got[0]);
        got[0]->rel_ref("test");
    }

    // The machine itself: the merge waits for the lock.
    std::atomic<bool> merged{false};
    // The merge is expected to block, so it needs its own thread. The test thread must stay free
    // to let the reader go.
    std::thread decoder([&] {
        std::vector<OxMachine*> got = read_machine_list(ListKind::kStep, true, bytes, "locked.list.test");
        merged = true;
        for (OxMachine* m : got) m->rel_ref("test");
    });
    // The second condition ends the wait if the merge went ahead without the lock, so that mistake
    // fails at the next line and does not hang here.
    wait_until([&] { return record->machineLock().internal()->waiting_writers() == 1 || merged.load(); });
    EXPECT_FALSE(merged.load());
    // Must come before the joins: the reader loops until it sees this flag, and the decoder cannot
    // finish until the reader has let go.
    release = true;
    reader.join();
    decoder.join();
    EXPECT_GT(oldSeen.load(), 0);
    record->machineLock().pr();
    EXPECT_EQ(string("aarch64"), record->get_architecture());
    record->machineLock().v();
    known->rel_ref("test");
}

TEST(OxMachineKnownNameTest, AllocateGivesTheKnownRecordOrADetachedOne) {
    StringElement key("by-key.test");
    const int registered = Machine::machineCount();
    // Looking up an unknown name gives null and adds nothing; the count compared further down
    // covers this call as well as allocate().
    EXPECT_EQ(nullptr, OxMachine::locate(key));
    Owned<OxMachine> fresh(OxMachine::allocate(key));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->registered());  // a name a peer sends does not join the registry
    EXPECT_EQ(string("by-key.test"), fresh->name());
    EXPECT_EQ(0, fresh->ref_count());
    EXPECT_EQ(registered, Machine::machineCount());

    Machine* known = Machine::get_machine("by-key.test");
    EXPECT_EQ(known, OxMachine::allocate(key));
    EXPECT_EQ(2, known->ref_count());  // the registry's and ours: allocate leaves none to its caller
    // Unlike allocate(), locate() adds a reference for its caller, which takes the count from 2 to
    // 3 and has to be given back.
    OxMachine* found = OxMachine::locate(key);
    EXPECT_EQ(known, found);
    EXPECT_EQ(3, found->ref_count());
    found->rel_ref("test");

    StringElement empty("");
    IntegerElement number(5);
    EXPECT_EQ(nullptr, OxMachine::allocate(empty));
    EXPECT_EQ(nullptr, OxMachine::allocate(number));
    EXPECT_EQ(nullptr, OxMachine::locate(number));
    // The key is a new element that belongs to the caller, hence the Owned around it.
    Owned<Element> k(found->key());
    EXPECT_TRUE(found->matches(k.get()));
    EXPECT_FALSE(found->matches(&empty));
    known->rel_ref("test");
}

TEST(OxMachineKnownNameTest, StepMachineListThatLocatesFailsOnAnUnknownName) {
    Machine* known = Machine::get_machine("attr.known.test");
    AttributedList<OxMachine, Status> sent;
    // Set on the sending list only. The reading list below is left at its defaults, so the setting
    // has to arrive with the record for the unknown name to be refused.
    sent.setLocate(1);
    sent.insert_last(new OxMachine("attr.known.test"));
    sent.insert_last(new OxMachine("attr.unknown.test"));
    OxMemoryStream w;
    ASSERT_TRUE(sent.routeFastPath(w));
    ASSERT_TRUE(w.endofrecord(TRUE));

    AttributedList<OxMachine, Status> got;
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    // The read is meant to fail, so its message is captured and thrown away to keep the test
    // output readable.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(got.routeFastPath(r));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(1, got.count());  // the entries read until then stay
    AttributedList<OxMachine, Status>::cursor_t cur = nullptr;
    EXPECT_EQ(known, got.first(cur));
    known->rel_ref("test");
}

// ---- expression variables ----

TEST(OxMachineFetchTest, VariablesAnswerTheReportedValues) {
    OxMachine m("vars.test");
    fill_sample_machine(m);
    struct Case {
        const char* name;
        OX_Type type;
        const char* text;
    };
    // Names are matched without regard to case: arch here and Arch in the expression test reach
    // the same value. ConsumableCpus answers what is still available, 6, and not the amount in
    // use. Arrays give their items as text with a blank between them.
    const Case cases[] = {
        {"Machine", OX_STRING, "vars.test"},
        {"arch", OX_STRING, "x86_64"},
        {"OpSys", OX_STRING, "Linux"},
        {"Memory", OX_INT64, "16384"},
        {"TotalMemory", OX_INT64, "17408"},
        {"FreeRealMemory", OX_INT64, "12000"},
        {"VirtualMemory", OX_INT64, "8192"},
        {"Disk", OX_INT64, "500000"},
        {"LoadAvg", OX_FLOAT, "1.5"},
        {"CPUS", OX_INTEGER, "8"},
        {"Speed", OX_FLOAT, "2.5"},
        {"CustomMetric", OX_INTEGER, "-3"},
        {"KeyboardIdle", OX_INTEGER, "600"},
        {"State", OX_STRING, "Idle"},
        {"Feature", OX_ARRAY, "gpu fast"},
        {"Pool", OX_ARRAY, "1 3"},
        {"ConsumableCpus", OX_INT64, "6"},
        {"licenses", OX_INT64, "5"},
        {"Tmp", OX_INT64, "40000"},  // any value field by its name
    };
    for (const Case& c : cases) {
        // Each call hands over an element that the caller must free, which Owned does even when an
        // assertion leaves the loop early.
        Owned<Element> e(m.fetch(c.name));
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(c.type, e->type()) << c.name;
        string text;
        EXPECT_EQ(string(c.text), e->to_string(text)) << c.name;
    }
    // Unknown names and names of parts that are objects rather than values get the same answer,
    // null, so a caller cannot tell them apart.
    for (const char* none : {"NoSuchVariable", "Adapters", "Runpolicy", "CpuManager", ""})
        EXPECT_EQ(nullptr, m.fetch(none)) << none;
    EXPECT_EQ(nullptr, m.fetch(static_cast<const char*>(nullptr)));
}

TEST(OxMachineFetchTest, StartExpressionEvaluatesOverTheMachine) {
    OxMachine m("expr.test");
    fill_sample_machine(m);
    struct Case {
        const char* statement;
        int result;
    };
    // With the sample values the first row is 1.5 < 2.0 and 600 > 300, so 1. In the second,
    // comparing the array "gpu fast" with "gpu" is true because one item matches. In the third, 6
    // >= 7 is false, so 0.
    const Case cases[] = {
        {"START = (LoadAvg < 2.0) && (KeyboardIdle > 300)", 1},
        {"REQUIREMENTS = (Arch == \"x86_64\") && (Memory >= 4096) && (Feature == \"gpu\")", 1},
        {"REQUIREMENTS = (ConsumableCpus >= 7)", 0},
        {"REQUIREMENTS = (Machine == \"expr.test\") && (State == \"Idle\")", 1},
    };
    for (const Case& c : cases) {
        EXPR* e = scan(c.statement);
        ASSERT_NE(nullptr, e) << c.statement;
        // Starts at a value that no case expects, so an evaluation that never stores a result
        // fails the comparison. The return value tells only whether evaluating worked; a false
        // expression still returns 0 or more.
        int result = -1;
        EXPECT_GE(evaluate_bool(e, result, {&m}), 0) << c.statement;
        EXPECT_EQ(c.result, result) << c.statement;
        free_expr(e);
    }
}

// ---- change marks ----

TEST(OxMachineChangeTest, SettersMarkOnlyValuesThatDiffer) {
    struct Case {
        OX_Specification code;
        // A plain function pointer is enough because none of the lambdas in the table captures
        // anything. The int is 0 for the value held at construction and 1 for a different one; for
        // the load average these become 0.0 and 0.25.
        void (*set)(OxMachine&, int);
    };
    const Case cases[] = {
        {kSpecMachineArch, [](OxMachine& m, int v) { m.set_architecture(v ? "ppc64" : ""); }},
        {kSpecMachineCustomMetric, [](OxMachine& m, int v) { m.set_custom_metric(v); }},
        {kSpecMachineDisk, [](OxMachine& m, int v) { m.set_disk(v); }},
        {kSpecMachineKeyboardIdle, [](OxMachine& m, int v) { m.set_keyboard_idle(v); }},
        {kSpecMachineLoadAverage, [](OxMachine& m, int v) { m.set_load_average(v / 4.0); }},
        {kSpecMachineTmp, [](OxMachine& m, int v) { m.set_tmp(v); }},
        {kSpecMachineMasterNodeExclusive, [](OxMachine& m, int v) { m.set_master_node_exclusive(v); }},
        {kSpecMachineOpSys, [](OxMachine& m, int v) { m.set_opsys(v ? "Linux" : ""); }},
        {kSpecMachineStartdConfigTime, [](OxMachine& m, int v) { m.set_startd_configtime(v); }},
        {kSpecMachineStartdRunning, [](OxMachine& m, int v) { m.set_startd_running(v); }},
        {kSpecMachineStartdEnteredState, [](OxMachine& m, int v) { m.set_startd_enteredstate(v); }},
        {kSpecMachineStartdState, [](OxMachine& m, int v) { m.set_startd_state(v ? "Busy" : "Down"); }},
        {kSpecMachinePagesPagedIn, [](OxMachine& m, int v) { m.set_pages_paged_in(v); }},
        {kSpecMachinePagesPagedOut, [](OxMachine& m, int v) { m.set_pages_paged_out(v); }},
        {kSpecMachinePagesFreed, [](OxMachine& m, int v) { m.set_pages_freed(v); }},
        {kSpecMachinePagesScanned, [](OxMachine& m, int v) { m.set_pages_scanned(v); }},
        {kSpecMachineFreeRealMemory, [](OxMachine& m, int v) { m.set_free_real_memory(v); }},
        {kSpecMachineHierarchicalLevelDelay, [](OxMachine& m, int v) { m.set_hierarchical_level_delay(v); }},
        {kSpecMachineLargePageFree, [](OxMachine& m, int v) { m.set_large_page_free(v); }},
        {kSpecMachineStartdMicrosecTime, [](OxMachine& m, int v) { m.set_startd_microsec_time(v); }},
        {kSpecMachineCpus, [](OxMachine& m, int v) { m.set_cpus(v); }},
        {kSpecMachineSwapSpace, [](OxMachine& m, int v) { m.set_swap_space(v); }},
    };
    for (const Case& c : cases) {
        OxMachine m("changes.test");
        c.set(m, 0);  // the value held at construction (startd "Down"): nothing changes
        EXPECT_FALSE(m.changes().isChanged(c.code)) << int(c.code);
        c.set(m, 1);
        EXPECT_TRUE(m.changes().isChanged(c.code)) << int(c.code);
        // Clearing between the two equal calls is what makes the last check mean something: the
        // mark from the first call would otherwise still be there.
        m.clearChanges();
        c.set(m, 1);
        EXPECT_FALSE(m.changes().isChanged(c.code)) << int(c.code);
        EXPECT_FALSE(m.changes().isChanged(kSpecMachineName));
    }
}

// Every record's change bits start one below its first field code, so that bit = code - first - 1 and
// bit = code - (first code of the record) name the same bit; the codes just outside mark nothing.
TEST(OxMachineChangeTest, ChangeBitsOfEachRecordCoverExactlyItsCodes) {
    OxMachine machine("bits.test");
    OxCluster cluster{OxCluster::Settings{}};
    OxMCluster member("bits-cluster");
    struct Case {
        const char* record;
        int firstCode;
        int lastCode;
        std::function<void(int)> mark;
        // Returns a reference, and the lambdas in the table spell that type out. Without it they
        // would return a copy, and the reference would outlive the object it names.
        std::function<const ChangeBits&()> bits;
        std::function<void()> clear;
    };
    const Case cases[] = {
        {"machine", 25001, 25200, [&](int c) { machine.markChanged(OX_Specification(c)); },
         [&]() -> const ChangeBits& { return machine.changes(); }, [&] { machine.clearChanges(); }},
        {"cluster", 17001, 17999, [&](int c) { cluster.changeBits().setChangeBit(OX_Specification(c)); },
         [&]() -> const ChangeBits& { return cluster.changeBits(); }, [&] { cluster.changeBits().clearAll(); }},
        {"multicluster member", 76001, 76100, [&](int c) { member.changeBits().setChangeBit(OX_Specification(c)); },
         [&]() -> const ChangeBits& { return member.changes(); }, [&] { member.changeBits().clearAll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // Construction may already have marked some fields, so the count at the end needs a clean
        // start.
        c.clear();
        const BitVector& v = c.bits().changes();
        // For the machine record this is 25200 - 25001 + 1 = 200 bits. Code 25001 is bit 0 and
        // 25200 is bit 199, while 25000 and 25201 would be bits -1 and 200 and must be ignored.
        const int size = c.lastCode - c.firstCode + 1;
        ASSERT_EQ(v.size(), size);
        c.mark(c.firstCode - 1);
        c.mark(c.lastCode + 1);
        for (int i = 0; i < size; ++i) EXPECT_FALSE(v[i]) << i;
        c.mark(c.firstCode);
        c.mark(c.lastCode);
        // Marking the same code twice must leave it set, not flip it back, so the total below
        // stays at 2.
        c.mark(c.lastCode);
        EXPECT_TRUE(v[0]);
        EXPECT_TRUE(v[size - 1]);
        int set = 0;
        for (int i = 0; i < size; ++i) set += v[i] ? 1 : 0;
        EXPECT_EQ(set, 2);
    }
}

TEST(OxMachineChangeTest, HierarchicalDelayIsNeverNegativeAndListsCompareByItems) {
    OxMachine m("lists.test");
    // The negative delay is stored as 0. As the machine already held 0, the setter sees no
    // difference and leaves no mark.
    m.set_hierarchical_level_delay(-2.0);
    EXPECT_EQ(0.0, m.get_hierarchical_level_delay());
    EXPECT_FALSE(m.changes().isChanged(kSpecMachineHierarchicalLevelDelay));
    Vector<string> f;
    f.insert("gpu");
    m.set_feature_list(f);
    EXPECT_TRUE(m.changes().isChanged(kSpecMachineFeatures));
    m.clearChanges();
    // A separate vector with equal contents shows that the setter compares the items and not the
    // object it is given.
    Vector<string> same;
    same.insert("gpu");
    m.set_feature_list(same);
    EXPECT_FALSE(m.changes().isChanged(kSpecMachineFeatures));
}

TEST(OxMachineTest, HeartbeatStatusIsTracedOnlyUnderTheHeartbeatFlag) {
    OxMachine m("hb.test");
    for (uint64_t flags : {uint64_t{1}, D_HEARTBEAT}) {
        // A new capture for each pass, so the counts start at zero. The value must be stored under
        // both flags; only the trace lines depend on them.
        LogCapture log(flags);
        m.setMachineHeartbeatStatusValue(HB_DOWN);
        // This call also writes the second of the two trace lines counted below, so reading the
        // value a second time would raise that count to 2.
        EXPECT_EQ(HB_DOWN, m.machineHeartbeatStatusValue());
        const int expect = flags == D_HEARTBEAT ? 1 : 0;
        EXPECT_EQ(expect, log.count("void OxMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t): "
                                    "hb.test heartbeat state is set to  2\n"));
        EXPECT_EQ(expect, log.count("HB: HeartbeatStatus_t OxMachine::machineHeartbeatStatusValue(): hb.test "
                                    "heartbeat state is 2\n"));
    }
}

TEST(OxMachineTest, StepListTakesStringsAndStringArrays) {
    OxMachine m("steps.test");
    m.append_step("a.1.0");
    Owned<Element> arr(Element::allocate_array(std::vector<string>{"b.1.0", "c.1.0"}));
    m.append_step_list(arr.get());
    EXPECT_EQ(3, m.get_step_list().size());
    StringElement one("d.1.0");
    // Setting replaces where appending adds: the list grows from 1 to 3 entries above and falls to
    // 1 here.
    m.set_step_list(&one);
    ASSERT_EQ(1, m.get_step_list().size());
    EXPECT_EQ(string("d.1.0"), m.get_step_list()[0]);
    IntegerElement number(4);
    m.set_step_list(&number);  // not texts: the list is only emptied
    EXPECT_EQ(0, m.get_step_list().size());
    m.set_step_list(nullptr);
    EXPECT_EQ(0, m.get_step_list().size());
}

// ---- order queues ----

class TestOrder : public OutboundTransAction {
public:
    // The orders are only stored and counted by the recording queue, so the command has nothing to
    // do.
    TestOrder() : OutboundTransAction(3, 1) {}
    void do_command() override {}
};

// Keeps what it is given (one reference each) and gives them back when it goes.
class RecordingQueue : public MachineQueue {
public:
    RecordingQueue(MachineQueueKind kind, Machine* m)
        : MachineQueue(machine_queue_kind_name(kind), m), kind_(kind) {}
    ~RecordingQueue() override {
        for (OutboundTransAction* t : orders_) t->rel_ref("RecordingQueue");
    }
    int enqueue(OutboundTransAction* t) override {
        // The tests pass newly made orders and keep no reference themselves, so this one keeps the
        // order alive until the destructor gives it back.
        t->get_ref("RecordingQueue");
        orders_.push_back(t);
        return 0;
    }
    int drain() override { return 0; }
    void purged(OutboundTransAction*) override {}
    int pending() const override { return static_cast<int>(orders_.size()); }
    MachineQueueKind kind_;
    std::vector<OutboundTransAction*> orders_;
    // Counts over the whole test program and is never reset, so a test must compare it with a
    // value it took beforehand.
    static inline int made = 0;
};

MachineQueue* make_recording_queue(OxMachine& m, MachineQueueKind kind) {
    ++RecordingQueue::made;
    return new RecordingQueue(kind, &m);
}

// Installs a queue maker for one scope and puts the former one back, even when an assertion leaves
// the test early. The maker is shared by all machines, so one left installed would affect later
// tests.
class MakerScope {
public:
    explicit MakerScope(OxMachine::QueueMaker maker) : previous_(OxMachine::setQueueMaker(maker)) {}
    ~MakerScope() { OxMachine::setQueueMaker(previous_); }

private:
    OxMachine::QueueMaker previous_;
};

TEST(OxMachineQueueTest, EachKindHasOneQueueBuiltOnFirstUse) {
    MakerScope scope(make_recording_queue);
    Machine* m = Machine::get_machine("queues.test");
    auto* ox = static_cast<OxMachine*>(m);
    const int made = RecordingQueue::made;
    EXPECT_EQ(0, ox->queueSchedd(new TestOrder()));
    EXPECT_EQ(0, ox->queueSchedd(new TestOrder()));
    EXPECT_EQ(0, ox->queueStartd(new TestOrder()));
    EXPECT_EQ(0, ox->queueStreamMaster(new TestOrder()));
    EXPECT_EQ(0, ox->queueLocal(new TestOrder()));
    // Five orders but four queues: the second schedd order must go into the queue that the first
    // one caused to be built.
    EXPECT_EQ(made + 4, RecordingQueue::made);
    // The cast holds only because the maker installed above builds nothing but RecordingQueue
    // objects.
    auto* schedd = static_cast<RecordingQueue*>(ox->getQueue(kScheddQueue));
    EXPECT_EQ(kScheddQueue, schedd->kind_);
    EXPECT_EQ(2, schedd->pending());
    EXPECT_EQ(ox, schedd->machine());
    EXPECT_EQ(1, ox->getQueue(kStartdQueue)->pending());
    EXPECT_EQ(nullptr, ox->getQueue(MachineQueueKind(9)));
    // An installed queue replaces the one built; the old one gives its orders back.
    ox->setQueue(kScheddQueue, new RecordingQueue(kScheddQueue, ox));
    EXPECT_EQ(0, ox->getQueue(kScheddQueue)->pending());
    // The machine stays in the registry after the test, so its queues are removed here; otherwise
    // they would live on with their orders.
    for (MachineQueueKind k : {kScheddQueue, kStartdQueue, kStreamMasterQueue, kLocalQueue})
        ox->setQueue(k, nullptr);
    m->rel_ref("test");
}

TEST(OxMachineQueueTest, QueueingWithoutAQueueIsABrokenInvariant) {
    // With no maker installed there is nothing to build the missing queue with, which brings the
    // call to its fatal check.
    MakerScope scope(nullptr);
    OxMachine m("no-queue.test");
    TestOrder order;
    // googletest runs the statement in a child process and matches the text as a pattern against
    // its error output, so the test process itself goes on.
    EXPECT_DEATH(m.queueSchedd(&order), "No schedd queue for machine no-queue.test");
}

// ---- fuzzing ----

const int kInteresting[] = {
    0,     1,     2,     -1,    4001,  5001,  5002,  5003,  5004,  OX_CONTEXT, OX_STRING, OX_INTEGER,
    OX_INT64, OX_LOGICAL, OX_FLOAT, OX_ARRAY, OX_NULL, 6, 67, 70, 93, 123, 125, 153, 154, 180, 181, 182,
    25001, 25027, 25029, 25031, 25032, 25033, 25034, 25210, 25421, 25501, 25551, 25601, 1 << 30};

// Puts damaged words back into a well-formed record, so the damage reaches the machine decoder and
// is not stopped by the record framing.
std::vector<char> as_record(const std::vector<uint32_t>& words) {
    RecordBuilder b;
    for (uint32_t w : words) b.i(int(w));
    return b.bytes();
}

TEST(OxMachineFuzzTest, DamagedReportsNeverCrashOrLeak) {
    OxMachine sample("fuzz.test");
    fill_sample_machine(sample);
    const std::vector<uint32_t> full = record_words(encode_element(&sample));
    const std::vector<uint32_t> fast = record_words(fast_bytes(sample));
    const int registered = Machine::machineCount();
    // A fixed seed gives the same sequence on each run, so a failing iteration can be repeated.
    // Adding or removing a call to rng() changes every input after it.
    std::mt19937 rng(20240917);
    testing::internal::CaptureStderr();  // refusals are logged once per stream
    int decoded = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        // Odd iterations use the fast form. Of the even ones, multiples of four decode into a new
        // element and the rest into a filled machine, which gives 2000, 1000 and 1000 runs.
        const bool fastBase = iter % 2 == 1;
        std::vector<uint32_t> words = fastBase ? fast : full;
        switch (rng() % 4) {
            case 0:  // truncated
                // The new length is always below the old one and may be 0, so an empty record is
                // tried as well.
                words.resize(rng() % words.size());
                break;
            case 1:  // a few words replaced
                for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
                    words[rng() % words.size()] =
                        rng() % 2 ? uint32_t(kInteresting[rng() % std::size(kInteresting)]) : rng();
                break;
            case 2:  // random words
                words.resize(rng() % 96);
                // About two words in three come from the table. Purely random 32-bit values would
                // seldom match a code the decoder knows, and most records would be refused at the
                // first word.
                for (uint32_t& w : words)
                    w = rng() % 3 ? uint32_t(kInteresting[rng() % std::size(kInteresting)]) : rng();
                break;
            default:  // a run repeated
                // The guard keeps the modulo below from dividing by zero: at least 7 words are
                // needed, and with exactly 7 the run always starts at 0.
                if (words.size() > 6) {
                    size_t at = rng() % (words.size() - 6);
                    // Copied out first because a vector must not be given a range of itself to
                    // insert. Inserted at its own start, the run then appears twice in a row.
                    const std::vector<uint32_t> run(words.begin() + long(at), words.begin() + long(at) + 6);
                    words.insert(words.begin() + long(at), run.begin(), run.end());
                }
                break;
        }
        std::vector<char> bytes = as_record(words);
        OxMemoryStream r(bytes.data(), bytes.size());
        if (fastBase) {
            OxMachine target;
            decoded += target.routeFastPath(r);
        } else if (iter % 4 == 0) {
            Element* e = nullptr;
            decoded += r.route(e);
            // A read that fails partway can still have made an element, so it is discarded
            // whatever route() answered.
            Element::discard(e);
        } else {
            // Filled before the read so that damaged input also meets parts that must be updated,
            // replaced or removed, which a new machine does not have.
            OxMachine target("held.test");
            fill_sample_machine(target);
            Element* t = &target;
            decoded += r.route(t);
        }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(decoded, 0);  // some damaged records still read
    // Names taken from damaged records must not enter the registry, just like the unknown names in
    // the list tests.
    EXPECT_EQ(registered, Machine::machineCount());
}

}  // namespace
