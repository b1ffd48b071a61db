// The daemon control reports, run by their command-table driver on a real request stream: who may send
// them, what they change on the machine records and which orders they queue.
#include <functional>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/CollectorCmd.h"
#include "cm/NegotiatorCmd.h"
#include "cm/ScheddTestUtil.h"
#include "job/Element.h"
#include "net/CmdParms.h"
#include "net/CommandDriver.h"
#include "net/Security.h"
#include "stream/OxStream.h"

namespace {

// Runs the handlers of the daemon control reports on the test's own thread, with request bytes
// that are really encoded and decoded, and checks what each one leaves behind. SetUp makes two
// machine records with recording queues; a test prepares their status, sends a report through
// run(), then reads back status bits, fields, queued order codes and log lines. Who the peer is
// and which machine the connection carries are separate inputs, because a report can be turned
// down on either. Log lines pile up within a test, so looped cases compare a count taken before
// the request with one taken after it.
struct Peer {
    const char* user;
    uid_t uid;
};
const Peer kRoot{"root", 0};
const Peer kOxbar{"oxbar", 4242};
// Named in the policy's list that SetUp installs, so CleanMach and DaemonInfo accept this user as
// an administrator, while the daemon reports still refuse the same user.
const Peer kAlice{"alice", 5000};

class ControlReportsTest : public CmFixture {
protected:
    void SetUp() override {
        // The policy is set through a free function and outlives the fixture, so TearDown puts a
        // default one back for the tests that follow.
        setSecurityPolicy(SecurityPolicy{"oxbar", {"alice"}});
        daemon_ = std::make_unique<cm>();
        // Record names carry the test's name, so status bits left on a record by one test cannot
        // turn up in another.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_ = machine(test + ".test");
        other_ = machine(test + ".other");
    }
    void TearDown() override {
        for (auto& [m, s] : assigned_) {
            // locate_value finds the step and sets the position that delete_element then removes.
            // A step that has already left the list is not found and is skipped.
            if (m->assignedPath.locate_value(s)) m->assignedPath.delete_element();
        }
        // Gives back the reference taken in runningStep, after the machines' lists have let go of
        // the step.
        for (cmStep* s : steps_) s->rel_ref("test");
        for (cmMachine* m : machines_) {
            // The recording queue was built with a pointer to this machine, so it is detached
            // before the machine's reference is given up.
            m->setQueue(kScheddQueue, nullptr);
            m->rel_ref("test");
        }
        setSecurityPolicy(SecurityPolicy{});
    }
    cmMachine* machine(const std::string& name) {
        auto* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        m->setLastKnownVersion(212);
        m->setQueue(kScheddQueue, new RecordingQueue(m));
        // TearDown gives up one "test" reference for each entry here, so a machine must be entered
        // once for each time it was obtained.
        machines_.push_back(m);
        return m;
    }
    // The cast is unchecked: it holds only for machines made by machine(), whose schedd queue is a
    // RecordingQueue, and only until TearDown detaches that queue.
    static RecordingQueue& queueOf(cmMachine* m) { return *static_cast<RecordingQueue*>(m->getQueue(kScheddQueue)); }
    // A step running on m whose schedd is schedd.
    cmStep* runningStep(const char* id, cmMachine* on, cmMachine* schedd) {
        auto* s = new cmStep(id);
        // The test's own reference keeps the step valid for the checks made after a handler has
        // run, whatever the handler does with the assignment.
        s->get_ref("test");
        s->state(Step::RUNNING);
        s->setScheddMachine(schedd);
        // Called for the position it leaves for insert_element, so its result is not looked at.
        on->assignedPath.locate_value(s);
        on->assignedPath.insert_element(s);
        assigned_.push_back({on, s});
        steps_.push_back(s);
        return s;
    }
    void setStatus(cmMachine* m, unsigned bits, bool on) {
        m->lock().p();
        m->setStatus(bits, on);
        m->lock().v();
    }

    // Runs the handler of code on a request whose body write gives, from peer, with the connection's
    // machine (null: the connection gave none). Answers the driver's result.
    template <class Handler>
    int run(int code, const Peer& peer, cmMachine* machine, const std::function<void(OxStream&)>& write) {
        // The body is written to one memory stream and its bytes are read through a second, so the
        // handler decodes what a sender would have encoded. With no writer the record is empty,
        // which suits reports without a body and serves as an undecodable request for those that
        // need one.
        OxMemoryStream w;
        if (write) write(w);
        EXPECT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = peer.user;
        id.uid = peer.uid;
        r.setPeerIdentity(id);
        // As the connection sets it: a daemon peer's stream speaks for its own machine, a user's for none.
        if (machine && (peer.uid == kRoot.uid || peer.uid == kOxbar.uid)) r.setMachineWriter(machine->name());
        // The code reaches the driver only through the stream's route flag. It matters because one
        // handler class can serve two codes: ScheddResetCommand acts differently for 22 and 180.
        r.setRouteFlag(static_cast<unsigned>(code));
        return CommandDriver<Handler>::run(r, machine, nullptr);
    }
    static std::function<void(OxStream&)> names(std::vector<string> list) {
        // The list is captured by value, as the lambda runs later, inside run(), when the caller's
        // temporary may be gone. Routing leaves the element with the sender, hence the discard.
        return [list](OxStream& s) {
            Element* e = Element::allocate_array(list);
            s.route(e);
            Element::discard(e);
        };
    }

    cmMachine* m_ = nullptr;
    cmMachine* other_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    std::vector<std::pair<cmMachine*, cmStep*>> assigned_;
};

// A report from a peer that may not speak for a machine is one log line and changes nothing.
TEST_F(ControlReportsTest, OnlyDaemonsOfConfiguredMachinesAreServed) {
    // The handler type is a template argument fixed at compile time; wrapping each call in a
    // function lets one loop go through handlers of different classes.
    struct Case {
        int code;
        const char* what;
        std::function<int(const Peer&, cmMachine*)> send;
    };
    const Case cases[] = {
        {22, "ScheddReset from user alice is refused",
         [this](const Peer& p, cmMachine* m) { return run<ScheddResetCommand>(22, p, m, {}); }},
        {24, "ScheddShutdown from user alice is refused",
         [this](const Peer& p, cmMachine* m) { return run<ScheddShutdownCommand>(24, p, m, {}); }},
        {27, "StartdShutdown from user alice is refused",
         [this](const Peer& p, cmMachine* m) { return run<StartdShutdownCommand>(27, p, m, {}); }},
        {169, "SendDaemonsRunsHere from user alice is refused",
         [this](const Peer& p, cmMachine* m) {
             // The body is complete and valid, so a refusal can only come from the peer. Were the
             // report served, get_startd_runs_here() would give 1 instead of -1.
             return run<SendCMDaemonsRunsHereInboundTransaction>(169, p, m, [](OxStream& s) {
                 int one = 1;
                 s.route(one);
                 s.route(one);
             });
         }},
    };
    // Both bits start on, so a shutdown that was served by mistake would show as a cleared bit.
    setStatus(m_, cmMachine::kStartdAvailable | cmMachine::kScheddUp, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // An ordinary user's connection carries no machine; one that claims a machine is still no daemon.
        for (cmMachine* given : {static_cast<cmMachine*>(nullptr), m_}) {
            // Each text is logged twice in this test, once without and once with a machine, so
            // only the growth by one says that this request was refused.
            const int before = countLogged(c.what);
            c.send(kAlice, given);
            EXPECT_EQ(countLogged(c.what), before + 1);
        }
    }
    EXPECT_TRUE(m_->hasStatus(cmMachine::kStartdAvailable | cmMachine::kScheddUp));
    EXPECT_EQ(m_->get_startd_runs_here(), -1);
    EXPECT_TRUE(queueOf(m_).orders.empty());
}

TEST_F(ControlReportsTest, ScheddResetConnectsAndResetsTheSchedd) {
    run<ScheddResetCommand>(22, kOxbar, m_, {});
    EXPECT_TRUE(m_->hasStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected | cmMachine::kReported));
    EXPECT_EQ(m_->get_schedd_state(), 0);
    // 25 is the order that asks the schedd for its jobs and 118 the one that enables its queue, so
    // the jobs are asked for before the queue is enabled.
    EXPECT_EQ(queueOf(m_).codes(), (std::vector<int>{131, 25, 118}));
    EXPECT_TRUE(logged(std::string("Got ScheddReset command from ") + m_->name().c_str()));
}

TEST_F(ControlReportsTest, RemoteScheddResetResetsWithoutConnecting) {
    run<ScheddResetCommand>(180, kRoot, m_, {});
    EXPECT_TRUE(m_->hasStatus(cmMachine::kScheddUp));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddConnected));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kReported));
    // 181 and 182 are the remote forms of 25 and 118, in the same order; 131 has no counterpart
    // here.
    EXPECT_EQ(queueOf(m_).codes(), (std::vector<int>{181, 182}));
    EXPECT_TRUE(logged("Got RemoteSendAllJobsCmd command from"));
}

TEST_F(ControlReportsTest, ResetOfAFencedScheddIsDiscarded) {
    m_->lock().p();
    // The mark has to be on the record before the request runs, since it is what makes the handler
    // drop the reset.
    m_->set_schedd_fenced(1);
    m_->lock().v();
    run<ScheddResetCommand>(22, kOxbar, m_, {});
    EXPECT_TRUE(logged(std::string("ScheddReset command for \"") + m_->name().c_str() + "\" discarded. Schedd has been fenced."));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected));
    // 7 is the state a shutdown leaves as well; a reset that went through would have left 0.
    EXPECT_EQ(m_->get_schedd_state(), 7);
    EXPECT_TRUE(queueOf(m_).orders.empty());
}

TEST_F(ControlReportsTest, ScheddShutdownTakesAnUpScheddDown) {
    // Not up: only the time of the last report and the connected mark change.
    setStatus(m_, cmMachine::kScheddConnected, true);
    // Moves the clock away from the time the record was made, so the time stamp can equal now()
    // only if the shutdown wrote it.
    clock_.advance(5000);
    run<ScheddShutdownCommand>(24, kOxbar, m_, {});
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddConnected));
    EXPECT_EQ(m_->get_time_stamp(), Clock::get().now());
    EXPECT_FALSE(logged(std::string("Schedd on machine ") + m_->name().c_str() + " is down"));

    // The reset brings the schedd up first, so the second shutdown takes the path that marks it
    // down and logs it.
    run<ScheddResetCommand>(22, kOxbar, m_, {});
    run<ScheddShutdownCommand>(24, kOxbar, m_, {});
    EXPECT_FALSE(m_->hasStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected));
    EXPECT_EQ(m_->get_schedd_state(), 7);
    EXPECT_TRUE(logged(std::string("Schedd on machine ") + m_->name().c_str() + " is down"));
    // Counts both shutdowns: the "@@@" line is logged whether or not the schedd was up.
    EXPECT_EQ(countLogged(std::string("@@@ ScheddShutdown machine ") + m_->name().c_str()), 2);
}

TEST_F(ControlReportsTest, StartdShutdownTellsNoSchedd) {
    setStatus(other_, cmMachine::kScheddUp, true);
    // The same layout as in the CleanMach test, a step on m_ whose schedd is other_. There it
    // yields an order to other_; here other_'s queue must stay empty.
    runningStep("cm.1.0", m_, other_);
    setStatus(m_, cmMachine::kStartdAvailable, true);
    m_->lock().p();
    // Starting from "Running" and 1 makes the later "Down" and 0 prove a change.
    m_->set_startd_state("Running");
    m_->set_startd_running(1);
    m_->lock().v();
    run<StartdShutdownCommand>(27, kRoot, m_, {});
    EXPECT_FALSE(m_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_EQ(m_->get_startd_state(), string("Down"));
    EXPECT_EQ(m_->get_startd_running(), 0);
    EXPECT_TRUE(queueOf(other_).orders.empty());
}

// A machine named is cleaned: its steps' schedds are told once, the machine goes down; a name given twice
// only takes the machine down again; a machine not named keeps running.
TEST_F(ControlReportsTest, CleanMachTellsTheSchedsOfTheStepsOnTheMachine) {
    setStatus(other_, cmMachine::kScheddUp | cmMachine::kStartdAvailable, true);
    cmStep* a = runningStep("cm.1.0", m_, other_);
    cmStep* b = runningStep("cm.2.0", m_, other_);
    runningStep("cm.3.0", other_, other_);
    setStatus(m_, cmMachine::kStartdAvailable, true);
    // Three names for three paths: the first cleans m_, the repeat finds it cleaned already, and
    // the last matches no machine.
    run<CleanMachCommand>(21, kOxbar, m_, names({m_->name(), m_->name(), "nowhere.test"}));

    EXPECT_FALSE(m_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_TRUE(m_->hasStatus(cmMachine::kStepsReportedDown));
    EXPECT_TRUE(other_->hasStatus(cmMachine::kStartdAvailable));
    // One line for each time the name was given, although the orders below are queued only for the
    // first.
    EXPECT_EQ(countLogged(std::string("Schedd on ") + m_->name().c_str() + " no longer available."), 2);
    EXPECT_EQ(countLogged("Machine nowhere.test not found"), 1);

    RecordingQueue& q = queueOf(other_);
    // One order for each of the two steps on m_, not one for each name. Repeating the name adds
    // none, and cm.3.0 gets none because its machine was not named.
    ASSERT_EQ(q.codes(), (std::vector<int>{2, 2}));
    for (size_t i = 0; i < 2; ++i) {
        auto* order = dynamic_cast<MachineDownCommand*>(q.orders[i]);
        ASSERT_NE(order, nullptr);
        EXPECT_EQ(order->step(), i == 0 ? a : b);
        ASSERT_EQ(order->machines().size(), 1);
        EXPECT_EQ(order->machines()[0], m_->name());
    }
    // The machine's name has gone out with the order, so nothing stays on the step to be reported
    // a second time.
    EXPECT_EQ(a->downMachines().size(), 0);
    EXPECT_EQ(b->downMachines().size(), 0);
}

// Cleaning machines is an administrator's request (oxcancel -f), from any host and for any machine; a plain
// user's changes nothing.
TEST_F(ControlReportsTest, CleanMachIsAnAdministratorsRequestForAnyMachine) {
    setStatus(m_, cmMachine::kStartdAvailable, true);
    setStatus(other_, cmMachine::kStartdAvailable, true);
    const int before = countLogged("CleanMachCmd from user bob is refused");
    // The refusal rests on the user alone: bob is not in the policy's list, and the connection
    // carries no machine.
    run<CleanMachCommand>(21, {"bob", 5001}, nullptr, names({m_->name()}));
    EXPECT_EQ(countLogged("CleanMachCmd from user bob is refused"), before + 1);
    EXPECT_TRUE(m_->hasStatus(cmMachine::kStartdAvailable));

    run<CleanMachCommand>(21, kAlice, nullptr, names({m_->name(), other_->name()}));
    EXPECT_FALSE(m_->hasStatus(cmMachine::kStartdAvailable));
    EXPECT_FALSE(other_->hasStatus(cmMachine::kStartdAvailable));
}

TEST_F(ControlReportsTest, CleanMachWithAScheddDownQueuesNothing) {
    setStatus(other_, cmMachine::kScheddUp, false);
    cmStep* a = runningStep("cm.1.0", m_, other_);
    setStatus(m_, cmMachine::kStartdAvailable, true);
    run<CleanMachCommand>(21, kOxbar, m_, names({m_->name()}));
    EXPECT_TRUE(queueOf(other_).orders.empty());
    // With no schedd told, the machine does not get the mark that its steps were reported, and the
    // step keeps no pending name either.
    EXPECT_FALSE(m_->hasStatus(cmMachine::kStepsReportedDown));
    EXPECT_EQ(a->downMachines().size(), 0);
}

TEST_F(ControlReportsTest, CleanMachThatCannotBeDecodedChangesNothing) {
    setStatus(m_, cmMachine::kStartdAvailable, true);
    // The first writer is an empty function, so the record holds nothing; the second sends an
    // integer element where the list of names is expected.
    for (auto write : std::vector<std::function<void(OxStream&)>>{
             {}, [](OxStream& s) {
                 Element* e = Element::allocate_int(3);
                 s.route(e);
                 Element::discard(e);
             }}) {
        const int before = countLogged("CleanMachCommand: routing error");
        run<CleanMachCommand>(21, kOxbar, m_, write);
        EXPECT_EQ(countLogged("CleanMachCommand: routing error"), before + 1);
    }
    EXPECT_TRUE(m_->hasStatus(cmMachine::kStartdAvailable));
}

TEST_F(ControlReportsTest, DaemonsRunsHereAppliesOnlyWhatItCouldRead) {
    struct Case {
        // What the record holds, in wire order: the startd value, then the schedd value. A shorter
        // list ends the record early.
        std::vector<int> sent;
        int startd;
        int schedd;
        bool startd_marked;
        bool schedd_marked;
        const char* logged;
    };
    // The cases share one machine and build on each other, so their order matters. Startd goes
    // from -1 to 1, stays 1, drops to 0, then stays 0 when nothing arrives; schedd goes from 5 to
    // 0 and stays there.
    const Case cases[] = {
        {{1, 0}, 1, 0, true, true, nullptr},
        {{1, 0}, 1, 0, false, false, nullptr},  // the same again marks nothing
        {{0}, 0, 0, true, false, "Could not receive schedd_runs_here from"},
        {{}, 0, 0, false, false, "Could not receive startd_runs_here from"},
    };
    m_->lock().p();
    // Starting at 5 makes the 0 of the first case a real change, which must then be marked.
    m_->set_schedd_runs_here(5);
    m_->lock().v();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.size());
        m_->lock().p();
        // Marks stay on the record between requests, so they are cleared to show only what this
        // request changed.
        m_->clearChanges();
        m_->lock().v();
        const int before = c.logged ? countLogged(c.logged) : 0;
        run<SendCMDaemonsRunsHereInboundTransaction>(169, kRoot, m_, [&](OxStream& s) {
            for (int v : c.sent) s.route(v);
        });
        EXPECT_EQ(m_->get_startd_runs_here(), c.startd);
        EXPECT_EQ(m_->get_schedd_runs_here(), c.schedd);
        EXPECT_EQ(m_->changes().isChanged(kSpecMachineStartdRunsHere), c.startd_marked);
        EXPECT_EQ(m_->changes().isChanged(kSpecMachineScheddRunsHere), c.schedd_marked);
        if (c.logged) {
            EXPECT_EQ(countLogged(c.logged), before + 1);
        }
    }
}

TEST_F(ControlReportsTest, DaemonInfoDumpsForAdministratorsOnly) {
    struct Case {
        Peer peer;
        int flags;  // -1: a record that cannot be decoded; -2: an integer element
        const char* logged;
    };
    // Bit 0x80 decides: 0xff contains it and is accepted, while 0x7f has the seven bits below it
    // and is turned down as unknown.
    const Case cases[] = {
        {kAlice, 0x80, "DAEMON_INFO: Got request for daemon info."},
        {kRoot, 0xff, "DAEMON_INFO: Got request for daemon info."},
        {kAlice, 0x7f, "DAEMON_INFO: Request for unknown data type."},
        {kAlice, -1, "DAEMON_INFO: Cannot receive command parameters."},
        {kAlice, -2, "DAEMON_INFO: Cannot receive command parameters."},  // not the parameter record
        {{"bob", 5001}, 0x80, "DAEMON_INFO: bob is not an administrator; nothing is dumped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const int before = countLogged(c.logged);
        const int dumps = countLogged("BF PR: inventory, START");
        run<DaemonInfoInboundTransaction>(82, c.peer, nullptr, [&](OxStream& s) {
            if (c.flags == -1) return;
            if (c.flags == -2) {
                // Carries the same 0x80 that is accepted in a parameter record, so only the
                // element's type can be the cause of the failure.
                Element* e = Element::allocate_int(0x80);
                s.route(e);
                Element::discard(e);
                return;
            }
            // Lives on the stack, so unlike the allocated element above it must not be discarded.
            CmdParms parms(0);
            parms.data_type_flags_ = c.flags;
            Element* e = &parms;
            s.route(e);
        });
        EXPECT_EQ(countLogged(c.logged), before + 1);
        // Nothing is dumped on the request's thread: the negotiator writes the dumps between cycles, once.
        EXPECT_EQ(countLogged("BF PR: inventory, START"), dumps);
        const bool dumped = std::string(c.logged).find("Got request") != std::string::npos;
        {
            // Held across both calls, as the dumps are written under the configuration's read
            // lock.
            ConfigReadLock config;
            daemon_->writeRequestedDumps();
            // The second call must add nothing: the first one has used up the request.
            daemon_->writeRequestedDumps();
        }
        EXPECT_EQ(countLogged("BF PR: inventory, START"), dumps + (dumped ? 1 : 0));
    }
}

}  // namespace
