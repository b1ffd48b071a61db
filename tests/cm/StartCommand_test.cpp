// The external scheduler's Start command under SCHEDULER_TYPE API: the request sent through the command
// table on a socket, the checks and their codes, the machine-list rules of verifyUsage, the booking of
// every named machine, and the resume of a preempted step through a fake system-preempted queue.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/ScheddTestUtil.h"
#include "cm/ServedCommandFixture.h"
#include "cm/ServedMachines.h"
#include "cm/StepFiling.h"
#include "cm/records/ClassRec.h"
#include "cm/transactions/StartCommand.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/OxAdapter.h"
#include "net/CommandTable.h"
#include "net/Security.h"
#include "net/StartParms.h"
#include "net/UserParms.h"
#include "stream/StreamDescriptor.h"

namespace {

// Runs Start and Cancel requests against a live daemon and compares the reply code with what the
// daemon did: the step's state, the bookings of each machine and the orders sent. Most tests file
// a step, name machines by index and send the request through the whole command path. The two
// verify suites call the machine-list check directly on a locked step, so rules can be tried that
// depend only on the list, the blocking and the protocols. Tests that alter machines or queued
// steps take the daemon's locks first, because its threads are running meanwhile.
class StartCommandTest : public ServedCommandTest {
  protected:
    const char* policy() const override { return "API"; }
};

TEST_F(StartCommandTest, AStartBooksEveryNamedMachineAndSendsTheStartOrder) {
    // Two node instances of two tasks each need 2 x 2 = 4 list entries, one per task, so 0, 0, 1,
    // 1 puts one instance on each machine. The bookings below show this: the first number is 1 for
    // the instance, the others 2 for its tasks.
    cmStep* s = step("a", {{2, 2, 2}});
    EXPECT_EQ(start(s, {0, 0, 1, 1}), "0");
    EXPECT_EQ(stateOf(s), Step::PENDING);
    EXPECT_EQ(booked(0), (Booked{1, 2, 2}));
    EXPECT_EQ(booked(1), (Booked{1, 2, 2}));
    EXPECT_EQ(booked(2), (Booked{0, 0, 0}));
    // One order goes out for the whole step, although two machines were booked.
    EXPECT_EQ(orders(), std::vector<int>{3});
    EXPECT_TRUE(logged("Started step " + std::string(s->id().c_str())));
}

// Cancelling an idle interactive step that the external scheduler did not start ends it at once as Not
// Run, with the scheduler's message for the schedd; the other steps named stay as they were. A batch step
// is removed at its schedd as usual.
TEST_F(StartCommandTest, CancellingAnIdleInteractiveStepMakesItNotRunWithTheSchedulersMessage) {
    cmStep* first = step("interactive");
    cmStep* second = step("second");
    // This bit alone separates these two steps from the batch step below, which is filed the same
    // way without it and ends as REMOVE_PENDING instead of NOTRUN.
    first->flags_ |= 0x10000;
    second->flags_ |= 0x10000;
    EXPECT_EQ(cancel({first, second}, "no machine for it\n"), "0");
    EXPECT_EQ(stateOf(first), Step::NOTRUN);
    EXPECT_EQ(stateOf(second), Step::IDLE);
    EXPECT_NE(messagesOf(first).find("no machine for it"), std::string::npos);
    EXPECT_EQ(orders(), std::vector<int>{65});
    EXPECT_TRUE(logged("Sent JobNotRunCommand to Schedd on"));

    cmStep* silent = step("silent");
    silent->flags_ |= 0x10000;
    // With an empty message the command supplies its own text. The check below stops before the
    // time at its end, which differs from run to run.
    EXPECT_EQ(cancel({silent}, ""), "0");
    EXPECT_EQ(stateOf(silent), Step::NOTRUN);
    EXPECT_NE(messagesOf(silent).find("The job step was canceled by the external scheduler at: "),
              std::string::npos);

    cmStep* batch = step("batch");
    EXPECT_EQ(cancel({batch}, ""), "0");
    EXPECT_EQ(stateOf(batch), Step::REMOVE_PENDING);
    // The list runs on through the test: 65 for each of the two interactive steps that ended, then
    // 133 for the removal of the batch step. The idle step named second added nothing.
    EXPECT_EQ(orders(), (std::vector<int>{65, 65, 133}));
}

// Each refusal answers its code and books nothing; the step stays idle and queued.
struct Refusal {
    const char* name;
    std::vector<std::vector<int>> nodes;  // {min, max, tasks}
    // Indexes into the fixture's machines, one entry per task; a negative one stands for a name
    // that no machine has.
    std::vector<int> machines;
    int starters0;  // starters of machine 0
    const char* reply;
    const char* line;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name;
// without it a failure would show the struct's raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class StartRefusals : public StartCommandTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(StartRefusals, AnswerTheirCodeAndBookNothing) {
    const Refusal& c = GetParam();
    std::vector<NodeShape> shapes;
    for (const auto& n : c.nodes) shapes.push_back({n[0], n[1], n[2]});
    // Set before the request goes out, as the starters left on machine 0 decide two of the cases:
    // with 1 the second entry is refused, with 0 the first.
    setStarters(0, c.starters0);
    cmStep* s = step("r", shapes);
    StartParms parms;
    parms.step_id_ = s->id();
    for (int i : c.machines) parms.machines_.insert(string(i < 0 ? "no.such.machine" : name(i).c_str()));
    EXPECT_EQ(start(parms), c.reply);
    EXPECT_TRUE(logged(c.line)) << c.line;
    EXPECT_EQ(stateOf(s), Step::IDLE);
    // Looks at the machines that passed as well as the one refused: with the list {0, -1} machine
    // 0 is acceptable, and must still end with no booking once the unknown name fails the request.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(booked(i), (Booked{0, 0, 0})) << i;
    EXPECT_TRUE(orders().empty());
}

// One instance of two tasks needs two entries, so a single one answers -13 with 2 and 1 in the log
// line. Three instances of one task need three, which {0, 1, 0} has, but it comes back to machine
// 0 after leaving it and answers -15.
INSTANTIATE_TEST_SUITE_P(
    Start, StartRefusals,
    ::testing::Values(
        // One starter named twice for a two-task step: the second entry counts the first.
        Refusal{"MachineNamedTwiceOnOneStarter", {{1, 1, 2}}, {0, 0}, 1, "-11", "Initiator for class small not available"},
        Refusal{"UnknownMachineAfterAGoodOne", {{2, 2, 1}}, {0, -1}, 4, "-10", "Cannot find machine no.such.machine."},
        Refusal{"MachineBusy", {{1, 1, 1}}, {0}, 0, "-11", "Initiator for class small not available"},
        Refusal{"TooFewEntriesForTheTasks", {{1, 1, 2}}, {0}, 4, "-13", "Min tasks=2, Machine List Size=1"},
        Refusal{"MachineAgainAfterAnother", {{3, 3, 1}}, {0, 1, 0}, 4, "-15", "Out of order node"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(StartCommandTest, AMachineBusyWithItsStartersAnswersMinus10) {
    // The class has starters left, the machine not.
    machines_[0]->lock().p();
    // The first entry uses the machine's single starter, so the second finds 1 in use of 1. This
    // limit answers -10, where a class without starters answers -11, and the first entry's share
    // must not stay booked.
    machines_[0]->maxStarters = 1;
    machines_[0]->lock().v();
    cmStep* s = step("b", {{1, 1, 2}});
    EXPECT_EQ(start(s, {0, 0}), "-10");
    EXPECT_TRUE(logged("busy: total_starters_inuse=1 max_starters=1"));
    EXPECT_EQ(booked(0), (Booked{0, 0, 0}));
}

TEST_F(StartCommandTest, RequesterStepAndStateAreCheckedBeforeAnyMachine) {
    cmStep* idle = step("i");
    EXPECT_EQ(start(idle, {0}, kAlice), "-7");
    EXPECT_TRUE(logged("alice not an adminstrator, job start command rejected."));
    StartParms missing;
    missing.step_id_ = "no.such.step";
    EXPECT_EQ(start(missing), "-5");
    EXPECT_TRUE(logged("Step no.such.step not found by Start command."));
    // The checks after this need a step that has really been started, so a failure here ends the
    // test. It also shows that the refusal of alice left the step idle and startable.
    ASSERT_EQ(start(idle, {0}), "0");
    // Names another machine than the first start did, so that the bookings below can tell a
    // harmless refusal from one that moved or added a booking.
    EXPECT_EQ(start(idle, {1}), "-9");
    EXPECT_TRUE(logged("is not in a valid state to be started."));
    EXPECT_EQ(booked(0), (Booked{1, 1, 1}));
    EXPECT_EQ(booked(1), (Booked{0, 0, 0}));
}

TEST_F(StartCommandTest, AMachineOffTheServerListOrFailingTheRequirementsIsRefused) {
    // The server list is locked before the machine, the same order that serve and stopServed use;
    // the reverse order could deadlock with them.
    daemon_->machines().serverpath.lock().p();
    machines_[2]->lock().p();
    daemon_->machines().serverpath.do_dequeue(machines_[2]);
    // The flag must follow the list: stopServed dequeues a machine whenever this flag is set, so a
    // stale one would make it dequeue a machine that is no longer there.
    machines_[2]->setStatus(cmMachine::kOnServerpath, false);
    machines_[2]->lock().v();
    daemon_->machines().serverpath.lock().v();
    cmStep* s = step("o");
    EXPECT_EQ(start(s, {2}), "-10");
    EXPECT_TRUE(logged("Machine " + name(2) + " not available."));

    cmStep* r = step("q");
    r->lock().p();
    ContextList<Node>::cursor_t nc = nullptr;
    // A null cursor makes next return the first node. The requirement is set on the node, under
    // the step's lock, and asks for more memory than the test machine has.
    r->nodes().list().next(nc)->requirements_ = "(Memory > 100000000)";
    r->lock().v();
    EXPECT_EQ(start(r, {0}), "-12");
    EXPECT_TRUE(logged("Requirements not met on machine " + name(0) + "."));
    EXPECT_EQ(booked(0), (Booked{0, 0, 0}));
}

TEST_F(StartCommandTest, AStepWithoutNodesIsAnsweredZeroAndLeftAlone) {
    cmStep* s = step("none", {});
    // A reply of 0 therefore does not prove that a step was started; the state and the orders have
    // to be checked too.
    EXPECT_EQ(start(s, {0, 1}), "0");
    EXPECT_EQ(stateOf(s), Step::IDLE);
    EXPECT_EQ(booked(0), (Booked{0, 0, 0}));
    EXPECT_TRUE(orders().empty());
}

TEST_F(StartCommandTest, AnUndecodableRecordAnswersMinus6) {
    OxMemoryStream w;
    int junk = 12345;
    // A lone integer in a properly ended record, sent as raw bytes because the start helper would
    // encode a well-formed request.
    w.route(junk);
    w.endofrecord(TRUE);
    EXPECT_EQ(sendBytes(w.bytes(), kRoot), "-6");
    EXPECT_TRUE(logged("Error found processing Start command"));
}

// Every machine books its share of the step's network usages, not only the first.
TEST_F(StartCommandTest, EveryMachineBooksItsTasksUsages) {
    for (int i = 0; i < 2; ++i) {
        auto* a = new OxAdapter("en0");
        // The request below spells the type ETHERNET, and the match must succeed despite the
        // different case.
        a->setNetworkType("ethernet");
        machines_[i]->lock().p();
        ContextList<OxAdapter>::cursor_t cur = nullptr;
        machines_[i]->adapters().insert_last(a, cur);
        machines_[i]->lock().v();
    }
    cmStep* s = step("n", {{2, 2, 1}});
    StartParms parms;
    parms.step_id_ = s->id();
    parms.machines_.insert(string(name(0).c_str()));
    parms.machines_.insert(string(name(1).c_str()));
    // The network lists run in parallel: the entries at one index together describe one usage, so
    // each list here gets exactly one.
    parms.network_ids_.insert(0);
    parms.network_types_.insert("ETHERNET");
    parms.protocols_.insert("MPI");
    parms.subsystems_.insert("IP");
    parms.windows_.insert(1);
    parms.instances_.insert(2);
    parms.exclusive_.insert(0);
    ASSERT_EQ(start(parms), "0");
    for (int i = 0; i < 2; ++i) {
        machines_[i]->lock().pr();
        ContextList<OxAdapter>::cursor_t cur = nullptr;
        OxAdapter* a = machines_[i]->adapters().list().next(cur);
        // One window times two instances for the machine's single task gives 2. A count of 0 on
        // machine 1 would mean that only the first machine was charged.
        EXPECT_EQ(a->windowsInUse(), 2) << i;
        machines_[i]->lock().v();
    }
}

TEST_F(StartCommandTest, TheNetworkUsageFormRefusesAnUnknownTypeOrSubsystem) {
    cmStep* s = step("t");
    // Each pair has one wrong value: an unknown type answers -48, and a known type with an unknown
    // subsystem -26. A refusal leaves the step idle, so both requests can use the same one.
    for (auto [type, sub, reply] : {std::tuple{"token-ring", "ip", "-48"}, std::tuple{"switch", "xx", "-26"}}) {
        StartParms parms;
        parms.step_id_ = s->id();
        parms.machines_.insert(string(name(0).c_str()));
        parms.network_ids_.insert(7);
        parms.network_types_.insert(type);
        parms.protocols_.insert("MPI");
        parms.subsystems_.insert(sub);
        EXPECT_EQ(start(parms), reply) << type << " " << sub;
    }
    EXPECT_EQ(booked(0), (Booked{0, 0, 0}));
}

class StartUnderHoldDefer : public StartCommandTest {
  public:
    // The policy is the one difference from the parent fixture; under API the same default step on
    // machine 0 is started.
    const char* policy() const override { return "HOLD_DEFER"; }
};

TEST_F(StartUnderHoldDefer, StartIsRefusedWithMinus14) {
    cmStep* s = step("h");
    EXPECT_EQ(start(s, {0}), "-14");
    EXPECT_TRUE(logged("Internal scheduler on, can't start job."));
}

// ---- verifyUsage ----

struct UsageCase {
    const char* name;
    std::vector<std::vector<int>> nodes;  // {min, max, tasks}
    // 0 means no blocking, 1 unlimited blocking, and a larger number is the count of consecutive
    // tasks that must share a machine.
    int blocking;
    std::vector<int> machines;
    std::vector<const char*> protocols;
    std::vector<const char*> subsystems;
    int expected;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class VerifyUsage : public StartCommandTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(VerifyUsage, Answers) {
    const UsageCase& c = GetParam();
    std::vector<NodeShape> shapes;
    for (const auto& n : c.nodes) shapes.push_back({n[0], n[1], n[2]});
    cmStep* s = step("v", shapes, c.blocking);
    Vector<cmMachine*> accepted(0, 5);
    for (int i : c.machines) accepted.insert(machines_[i]);
    // The devices stay empty in this suite, which is why the case that lists protocols expects
    // -22.
    Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
    for (const char* p : c.protocols) protocols.insert(p);
    for (const char* p : c.subsystems) subsystems.insert(p);
    // The check is called without the command around it, so the test holds the step's lock itself.
    s->lock().p();
    EXPECT_EQ(StartCommand::verifyUsage(s, &accepted, devices, protocols, subsystems), c.expected);
    s->lock().v();
}

// With two tasks per instance, {0, 1, 0, 1} separates tasks that must be adjacent and answers -15.
// For {1, 2, 2} on {0, 1} the two entries would be enough for one instance, but its tasks land on
// different machines: -13. Blocking by two reads {0, 1, 1, 0} as the blocks (0, 1) and (1, 0),
// each spread over two machines: -13.
INSTANTIATE_TEST_SUITE_P(
    Start, VerifyUsage,
    ::testing::Values(
        UsageCase{"OneTaskOneMachine", {{1, 1, 1}}, 0, {0}, {}, {}, 0},
        UsageCase{"TwoTasksPerInstanceSideBySide", {{2, 2, 2}}, 0, {0, 0, 1, 1}, {}, {}, 0},
        UsageCase{"TooManyEntries", {{1, 1, 1}}, 0, {0, 1}, {}, {}, -13},
        UsageCase{"TasksOfAnInstanceSplit", {{2, 2, 2}}, 0, {0, 1, 0, 1}, {}, {}, -15},
        UsageCase{"InstanceTasksOnTwoMachines", {{1, 2, 2}}, 0, {0, 1}, {}, {}, -13},
        UsageCase{"TooFewDistinctMachines", {{2, 2, 1}}, 0, {0, 0}, {}, {}, -13},
        UsageCase{"UnlimitedBlockingTakesAnyOrder", {{4, 4, 1}}, 1, {0, 1, 0, 1}, {}, {}, 0},
        UsageCase{"BlockingFactorTwo", {{2, 2, 2}}, 2, {0, 0, 1, 1}, {}, {}, 0},
        UsageCase{"BlockingFactorTwoBroken", {{2, 2, 2}}, 2, {0, 1, 1, 0}, {}, {}, -13},
        UsageCase{"ProtocolsWithoutDevices", {{2, 2, 1}}, 0, {0, 1}, {"MPI", "MPI"}, {"US", "US"}, -22}),
    [](const ::testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

// The protocol rules need a device per protocol entry: the machines carry an adapter "sn0".
struct ProtocolCase {
    const char* name;
    std::vector<const char*> protocols;  // two tasks' blocks, side by side
    std::vector<const char*> subsystems;
    // Also steers the set-up: -21 makes the test name a device that the machines do not have.
    int expected;
    // Text the log must contain; an empty string skips that check.
    const char* line;
};
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class VerifyProtocols : public StartCommandTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(VerifyProtocols, Answers) {
    const ProtocolCase& c = GetParam();
    for (int i = 0; i < 2; ++i) {
        machines_[i]->lock().p();
        ContextList<OxAdapter>::cursor_t cur = nullptr;
        machines_[i]->adapters().insert_last(new OxAdapter("sn0"), cur);
        machines_[i]->lock().v();
    }
    cmStep* s = step("p", {{2, 2, 1}});
    Vector<cmMachine*> accepted(0, 5);
    accepted.insert(machines_[0]);
    accepted.insert(machines_[1]);
    Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
    // One device per protocol entry, since a shorter list would be refused for its length before
    // any protocol rule applied. Only the first entry is spoilt in the -21 case.
    for (size_t i = 0; i < c.protocols.size(); ++i) devices.insert(i == 0 && c.expected == -21 ? "nope" : "sn0");
    for (const char* p : c.protocols) protocols.insert(p);
    for (const char* p : c.subsystems) subsystems.insert(p);
    s->lock().p();
    EXPECT_EQ(StartCommand::verifyUsage(s, &accepted, devices, protocols, subsystems), c.expected);
    s->lock().v();
    if (*c.line) {
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
}

// Four entries over two tasks make blocks of two. In SecondTaskDiffers the blocks are MPI, LAPI
// and MPI, MPI, so the second entry of the second task differs: window 1 on task 1, both counted
// from 0. In BothSubsystems the blocks agree, but each uses MPI over US and IP at once.
INSTANTIATE_TEST_SUITE_P(
    Start, VerifyProtocols,
    ::testing::Values(
        ProtocolCase{"SameBlocks", {"MPI", "MPI"}, {"US", "US"}, 0, "successful"},
        ProtocolCase{"DeviceNotOnTheMachine", {"MPI", "MPI"}, {"US", "US"}, -21, "Adapter nope could not be found"},
        ProtocolCase{"SecondTaskDiffers", {"MPI", "LAPI", "MPI", "MPI"}, {"US", "US", "US", "US"}, -1,
                     "Window 1 on task 1 has protocol MPI but previous tasks had protocol LAPI."},
        ProtocolCase{"UnknownProtocol", {"TCP", "TCP"}, {"IP", "IP"}, -24, ""},
        ProtocolCase{"BothSubsystems", {"MPI", "MPI", "MPI", "MPI"}, {"US", "IP", "US", "IP"}, -23,
                     "The protocol for MPI communication is specified as both IP and User"},
        ProtocolCase{"MpiLapiWithMpi", {"mpi_lapi", "MPI", "mpi_lapi", "MPI"}, {"US", "US", "US", "US"}, -25,
                     "MPI_LAPI cannot be specified with any other protocol"},
        ProtocolCase{"UnknownSubsystem", {"MPI", "MPI"}, {"XY", "XY"}, -26, "XY is an unrecognized protocol"}),
    [](const ::testing::TestParamInfo<ProtocolCase>& i) { return std::string(i.param.name); });

// ---- a preempted step ----

// A preempted step is resumed by the Start command only from the system-preempted queue: a user-preempted
// one (empty preempted-by) is refused and keeps its counts.
TEST_F(StartCommandTest, APreemptedStepNotOnTheQueueStaysPreemptedWithItsCountsAndOneOnItResumes) {
    cmStep* s = filer_->make((prefix_ + "pre").c_str(), schedd_);
    auto* node = new Node;
    auto* task = new Task;
    task->instances_ = 1;
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks().insert_last(task, tc);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().insert_last(node, nc);
    filer_->file(s);
    // Changes a filed step by taking it off its queue, editing it and filing it again, since the
    // state and the preempted-by id decide where it is filed. The queues are locked before the
    // step.
    auto refile = [&](int state, const char* preemptedBy) {
        daemon_->lockQueues("test");
        s->lock().p();
        cm::dequeue_step(s);
        if (node->machines().count() == 0) {
            node->machines().insert_last(machines_[0]);
            // One instance of the node on this machine, with one task instance, which gives the
            // preempted count of 1 checked below.
            static_cast<NodeMachineUsage*>(node->machines().find(machines_[0])->attribute())->count_ = 1;
            Step::machine_cursor_t mc = nullptr;
            s->machines().insert_last(machines_[0], mc);
        }
        s->preemptingStepId() = preemptedBy;
        s->state(state);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("test");
    };
    refile(Step::PREEMPTED, "");
    EXPECT_EQ(machines_[0]->preemptedInitiators, 1);

    // The request's machines are not read for a preempted step: its own are.
    EXPECT_EQ(start(s, {2}), "-5");
    EXPECT_TRUE(logged("could not find step " + std::string(s->id().c_str()) + " on system preempted steps queue"));
    EXPECT_EQ(stateOf(s), Step::PREEMPTED);
    EXPECT_EQ(machines_[0]->preemptedInitiators, 1);

    daemon_->lockQueues("test");
    s->lock().p();
    // Taking the step off and filing it again must remove its preempted count and add it back, so
    // the count reads 1 afterwards and not 2. Only the preempted-by id changes in between.
    cm::dequeue_step(s);
    s->preemptingStepId() = "hi.1.0";
    cm::enqueue_step(s);
    s->lock().v();
    daemon_->unlockQueues("test");
    EXPECT_EQ(machines_[0]->preemptedInitiators, 1);
    EXPECT_EQ(booked(0), (Booked{0, 0, 0}));
    EXPECT_EQ(start(s, {2}), "0");
    EXPECT_EQ(stateOf(s), Step::RESUME_PENDING);
    EXPECT_EQ(daemon_->queues().systempreemptedpath.count(), 0);
    // The resume moves the step's share from the preempted count to the ordinary booking, on its
    // own machine 0; machine 2, named in the request, gets nothing.
    EXPECT_EQ(machines_[0]->preemptedInitiators, 0);
    EXPECT_EQ(booked(0), (Booked{1, 1, 1}));
    EXPECT_EQ(booked(2), (Booked{0, 0, 0}));
    // A single resume order: the refused request before it sent none.
    EXPECT_EQ(orders(), std::vector<int>{96});
}

}  // namespace
