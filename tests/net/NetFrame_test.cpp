// The transaction bases, the command driver, command codes, user rights, listeners and the header record,
// without a network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "machine/Machine.h"
#include "net/AllCommands.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/ConnectionHeader.h"
#include "net/ListenInfo.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "net/OxUserCommand.h"
#include "net/PeerHost.h"
#include "net/Security.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Thread.h"

namespace {

// Bit 33 of the log mask, hence the 64-bit constant. Tests that count the lines on reference
// counts capture with 1 | kRefs.
constexpr uint64_t kRefs = 0x200000000ULL;

// Two connected streams over a socket pair: what one writes the other reads.
struct StreamPair {
    // The pair never closes these numbers itself; it hands them on to the two descriptors.
    int fds[2] = {-1, -1};
    std::unique_ptr<OxStream> a, b;
    StreamPair() {
        // A fatal ASSERT cannot be used in a constructor, so a failed socketpair is only reported,
        // and the streams are then built on -1.
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // The direction is fixed here: a encodes and b decodes. A test that needs an answer to
        // travel must write it on a and read it from b.
        a = std::make_unique<OxStream>(std::make_unique<FdDescriptor>(fds[0], true), XDR_ENCODE);
        b = std::make_unique<OxStream>(std::make_unique<FdDescriptor>(fds[1], true), XDR_DECODE);
    }
};

struct Outcome {
    int runs = 0;
};
// The driver is given only the handler's type and builds the object itself, so a test has no
// handler to ask. What a handler did is passed out through this global, which CommandDriverTest
// resets before its tests.
Outcome g_outcome;
// Set by KeepingHandler together with a reference of its own. The test that runs that handler must
// release the reference and clear the pointer.
TransAction* g_kept = nullptr;

class OkHandler : public InboundTransAction {
public:
    OkHandler(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    // status_ is left as the base class set it, which the driver takes as success.
    void do_command() override { ++g_outcome.runs; }
};

class FailingHandler : public InboundTransAction {
public:
    FailingHandler(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++g_outcome.runs;
        // A status of 0 is how a handler reports failure: the driver then answers 0 and counts a
        // failed transaction.
        status_ = 0;
    }
};

class KeepingHandler : public InboundTransAction {
public:
    KeepingHandler(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++g_outcome.runs;
        // This reference comes on top of the driver's, so the count is 2 while the command runs
        // and the driver's release leaves 1. Without it g_kept would point at a handler the driver
        // has finished with.
        get_ref("test keeps it");
        g_kept = this;
    }
};

class RerunHandler : public InboundTransAction {
public:
    RerunHandler(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        // The count goes up before the comparison: runs 1 and 2 ask for another execution, run 3
        // does not, so the work ends after exactly three runs.
        if (++g_outcome.runs < 3) requestReExecute();
    }
};

class FilteredHandler : public InboundTransAction {
public:
    FilteredHandler(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    // A value other than 0 refuses the command, and do_command must then not be called. The run
    // count would show it if it were.
    int commandFilter() override { return 1; }
    void do_command() override { ++g_outcome.runs; }
};

class CommandDriverTest : public ::testing::Test {
protected:
    // The machine record is shared by name and its counters live on from test to test. The values
    // found at the start are therefore kept, and total() and failed() report only what the current
    // test added.
    void SetUp() override {
        g_outcome = Outcome{};
        machine_ = Machine::get_machine("driver.test");
        before_total_ = machine_->transactionCounter().getData(TransActionCounter::kTotalInTransactions);
        before_failed_ = machine_->transactionCounter().getData(TransActionCounter::kFailedInTransactions);
    }
    // Gives back the reference that get_machine took in SetUp.
    void TearDown() override { machine_->rel_ref(); }
    int total() const {
        return machine_->transactionCounter().getData(TransActionCounter::kTotalInTransactions) - before_total_;
    }
    int failed() const {
        return machine_->transactionCounter().getData(TransActionCounter::kFailedInTransactions) - before_failed_;
    }

    // The fixture is built anew for each test, so bytes left in one test's sockets cannot reach
    // the next.
    StreamPair pair_;
    Machine* machine_ = nullptr;
    int before_total_ = 0;
    int before_failed_ = 0;
};

TEST_F(CommandDriverTest, SuccessfulHandlerCountsAndLogsItsReferences) {
    LogCapture log(1 | kRefs);
    EXPECT_EQ(1, CommandDriver<OkHandler>::run(*pair_.b, machine_, nullptr));
    EXPECT_EQ(1, g_outcome.runs);
    EXPECT_EQ(1, total());
    EXPECT_EQ(0, failed());
    // The expected text holds the function's full signature including the handler's type. Renaming
    // OkHandler, moving it out of the unnamed namespace or changing run's parameters changes this
    // line. It must appear twice for a single run.
    EXPECT_EQ(2, log.count("static int CommandDriver<CMD>::run(OxStream&, Machine*, void*) [with CMD = "
                           "{anonymous}::OkHandler]: Transaction["));
    // One step up to 1 and one down to 0 show that the driver's own reference is the only one
    // taken, and that it is given back before run returns.
    EXPECT_EQ(1, log.count("reference count incremented to 1\n"));
    EXPECT_EQ(1, log.count("reference count decremented to 0\n"));
}

TEST_F(CommandDriverTest, FailedHandlerIsCountedAndAnswersZero) {
    EXPECT_EQ(0, CommandDriver<FailingHandler>::run(*pair_.b, machine_, nullptr));
    EXPECT_EQ(1, total());
    EXPECT_EQ(1, failed());
}

TEST_F(CommandDriverTest, StreamWithoutConnectionAnswersZeroWithoutFailure) {
    OxMemoryStream memory;
    // The handler runs and its status stays good, yet the answer is 0 because a memory stream has
    // no open connection. The answer therefore does not tell failure by itself; the failed counter
    // does.
    EXPECT_EQ(0, CommandDriver<OkHandler>::run(memory, machine_, nullptr));
    EXPECT_EQ(1, g_outcome.runs);
    EXPECT_EQ(0, failed());
}

TEST_F(CommandDriverTest, HandlerKeepingAReferenceOutlivesTheDriver) {
    LogCapture log(1 | kRefs);
    EXPECT_EQ(1, CommandDriver<KeepingHandler>::run(*pair_.b, machine_, nullptr));
    // Fatal on purpose: the lines below dereference the pointer.
    ASSERT_NE(nullptr, g_kept);
    // The driver has already released its reference, 2 to 1, and what is left is the one the
    // handler took.
    EXPECT_EQ(1, g_kept->display_ref());
    EXPECT_EQ(1, log.count("reference count decremented to 1\n"));
    // The last release answers 0. The handler must not be touched afterwards, so the pointer is
    // cleared at once.
    EXPECT_EQ(0, g_kept->rel_ref("test"));
    g_kept = nullptr;
}

TEST_F(CommandDriverTest, ReExecutionRunsUntilTheWorkIsDone) {
    EXPECT_EQ(1, CommandDriver<RerunHandler>::run(*pair_.b, machine_, nullptr));
    EXPECT_EQ(3, g_outcome.runs);
    EXPECT_FALSE(Thread::hasControl());  // the driver gave the control lock back
}

TEST_F(CommandDriverTest, RefusingFilterKeepsTheHandlerFromRunningAndAnswersAsItsStatus) {
    // Bit 0x8 is captured here in place of kRefs, since the test looks for the filter's message
    // and not for reference counts.
    LogCapture log(1 | 0x8);
    // The status stays 1: the open connection answers 1 and no failure is counted.
    EXPECT_EQ(1, CommandDriver<FilteredHandler>::run(*pair_.b, machine_, nullptr));
    EXPECT_EQ(0, g_outcome.runs);
    // A refused command still counts as an inbound transaction.
    EXPECT_EQ(1, total());
    EXPECT_EQ(0, failed());
    EXPECT_EQ(1, log.count("Filter prevented transaction from executing."));
}

TEST_F(CommandDriverTest, HandlerTakesTheControlLockByDefault) {
    struct Probe : InboundTransAction {
        Probe(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
        // The field carries a verdict here, not a count: 1 means the lock was held, -1 that it was
        // not, and the 0 from SetUp that the probe never ran.
        void do_command() override { g_outcome.runs = Thread::hasControl() ? 1 : -1; }
    };
    CommandDriver<Probe>::run(*pair_.b, machine_, nullptr);
    EXPECT_EQ(1, g_outcome.runs);
    EXPECT_FALSE(Thread::hasControl());
}

// An order that only reads the one-integer answer.
class AckOrder : public OutboundTransAction {
public:
    AckOrder() : OutboundTransAction(JOB_START, 1) {}
    // The result of receive_ack becomes the order's status, so a failed read shows as a failed
    // order.
    void do_command() override { status_ = receive_ack(ack); }
    // Starts at -1 so that an integer never received cannot be mistaken for the 7 the handler
    // sends.
    int ack = -1;
};

class AckHandler : public InboundTransAction {
public:
    AckHandler(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override { status_ = send_ack(7); }
};

TEST(TransActionTest, OneIntegerAcknowledgementTravels) {
    // Both sides run on one thread, so the handler must send first: the integer waits in the
    // socket until the order reads it. The other way round, the order would block on an empty
    // socket.
    StreamPair pair;
    auto* handler = new AckHandler(*pair.a, nullptr);
    // No driver is at work here, so the test takes the reference itself and holds it until the
    // status has been read.
    handler->get_ref();
    handler->do_command();
    EXPECT_EQ(1, handler->status());
    handler->rel_ref();

    auto* order = new AckOrder;
    order->get_ref();
    // The order runs directly on the receiving stream. It writes nothing, as its do_command only
    // reads the answer.
    EXPECT_EQ(1, order->executeCommand(pair.b.get()));
    EXPECT_EQ(7, order->ack);
    order->rel_ref();
}

TEST(TransActionTest, RouteFlagCarriesCodeAndNibbles) {
    AckOrder order;
    EXPECT_EQ(3, order.routeFlag());
    order.setHighRouteNibble(3);
    order.setSecondRouteNibble(2);
    // The high nibble fills bits 28 to 31 and the second one bits 24 to 27, above the code:
    // 0x30000000 + 0x02000000 + 3 = 0x32000003.
    EXPECT_EQ(0x32000003, order.routeFlag());
    EXPECT_EQ(1, order.reInit(5));  // retried without limit unless an order says otherwise
}

TEST(TransActionTest, RemoteVersionFallsBackToTheMachine) {
    Machine* m = Machine::get_machine("version.test");
    // Holds only for a record whose version has not been set, so this machine name must not be
    // given a version by another test.
    EXPECT_EQ(-1, m->getLastKnownVersion());
    m->setLastKnownVersion(205);
    OxMemoryStream s;
    auto* h = new AckHandler(s, m);
    h->get_ref();
    // The stream has no peer version yet, so the machine's 205 is used. Once the stream knows 212,
    // that value wins over the machine's.
    EXPECT_EQ(205, h->remoteVersion());
    s.setPeerVersion(212);
    EXPECT_EQ(212, h->remoteVersion());
    h->rel_ref();
    m->rel_ref();
}

TEST(AllCommandsTest, TransactionNames) {
    EXPECT_STREQ("JobNew", transaction_name(JOB_NEW));
    EXPECT_STREQ("ScheddInfo", transaction_name(SCHEDD_INFO));
    // Two different constants lead to the same name, so a name cannot be turned back into one
    // code.
    EXPECT_STREQ("ScheddInfo", transaction_name(SCHEDD_INFO_COMMAND));
    EXPECT_STREQ("QueryJobSchedd", transaction_name(147));
    EXPECT_STREQ("JOB_FLAGS", transaction_name(4));
    // A code inside the range may have no name. It gets the same text as codes outside it, of
    // which -1 and kCommandCodes are the nearest on either side.
    EXPECT_STREQ("Unknown", transaction_name(1));
    EXPECT_STREQ("Unknown", transaction_name(-1));
    EXPECT_STREQ("Unknown", transaction_name(kCommandCodes));
}

TEST(CommandTableTest, EntriesByCode) {
    CommandTable table;
    EXPECT_EQ(256, table.count());
    table.set(21, "CleanMachCmd", CommandDriver<OkHandler>::run);
    // Setting a code a second time is allowed and leaves a usable entry.
    table.set(21, "CleanMachCmd", CommandDriver<OkHandler>::run);
    // Code 300 lies beyond the 256 entries. The call is ignored and does not make the table grow,
    // as the null entry(300) below shows.
    table.set(300, "Outside", CommandDriver<OkHandler>::run);
    ASSERT_NE(nullptr, table.entry(21));
    EXPECT_STREQ("CleanMachCmd", table.entry(21)->name.c_str());
    // A code in range that was never set has an entry, but one whose run is null. A caller must
    // therefore check both the entry and its run before calling.
    EXPECT_EQ(nullptr, table.entry(67)->run);
    EXPECT_EQ(nullptr, table.entry(300));
    EXPECT_EQ(nullptr, table.entry(-1));
    // The bound is the table's own size: 240 would fit the default 256 entries but not these 236.
    CommandTable master(236);
    EXPECT_EQ(nullptr, master.entry(240));
}

struct UserCmd : OxUserCommand {
    using OxUserCommand::OxUserCommand;
    // Does nothing, because the tests use only the setup of the requester and never execute the
    // command.
    void do_command() override {}
};

class UserCommandTest : public ::testing::Test {
protected:
    // Makes oxbar the daemon user and carol an administrator. The policy holds for the whole
    // process, so TearDown must put the default back or later tests would run under these names.
    void SetUp() override { setSecurityPolicy(SecurityPolicy{"oxbar", {"carol"}}); }
    void TearDown() override { setSecurityPolicy(SecurityPolicy{}); }

    // Builds an identity that counts as authenticated; a plain PeerIdentity{} stands for a peer
    // that is not.
    static PeerIdentity peer(uid_t uid, const char* name) {
        PeerIdentity p;
        p.authenticated = true;
        p.uid = uid;
        p.userName = name;
        return p;
    }
};

TEST_F(UserCommandTest, RequesterMustBeTheAuthenticatedUserUnlessADaemonForwards) {
    struct Case {
        PeerIdentity peer;
        const char* recordUser;
        int result;
        const char* requester;
    };
    PeerIdentity nobody;
    // An ordinary peer may speak only for itself: alice naming alice, or nobody, becomes alice,
    // while alice naming bob is refused. Root and oxbar may name bob, since daemons forward users'
    // commands. Without authentication even a plausible name is refused.
    const Case cases[] = {
        {peer(1001, "alice"), "alice", 1, "alice"},
        {peer(1001, "alice"), "", 1, "alice"},
        {peer(1001, "alice"), "bob", 0, ""},
        {peer(0, "root"), "bob", 1, "bob"},
        {peer(1500, "oxbar"), "bob", 1, "bob"},
        {nobody, "alice", 0, ""},
    };
    for (const Case& c : cases) {
        OxMemoryStream s;
        s.setPeerIdentity(c.peer);
        UserCmd cmd(s, nullptr);
        EXPECT_EQ(c.result, cmd.initialize_for_usercommand(c.recordUser)) << c.peer.userName.c_str();
        // The requester's name is compared only after success; the name in a refused row is just a
        // filler.
        if (c.result) {
            EXPECT_STREQ(c.requester, cmd.requesterName().c_str());
        }
    }
}

TEST_F(UserCommandTest, PermissionOverAStep) {
    struct Case {
        const char* requester;
        const char* owner;
        int right;
    };
    // Administrators are carol from the policy's list, root, and the daemon user oxbar. Equal
    // names give the owner's right, but two empty names do not, so a missing requester never owns
    // a step with a missing owner.
    const Case cases[] = {
        {"carol", "alice", OxUserCommand::kAdministrator}, {"root", "alice", OxUserCommand::kAdministrator},
        {"oxbar", "alice", OxUserCommand::kAdministrator}, {"alice", "alice", OxUserCommand::kOwner},
        {"bob", "alice", OxUserCommand::kNoRight},         {"", "", OxUserCommand::kNoRight},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.right, OxUserCommand::check_permission(c.requester, c.owner)) << c.requester;
}

TEST_F(UserCommandTest, DaemonPeersAreRootAndTheOxbarUser) {
    EXPECT_TRUE(peerIsDaemon(peer(0, "root")));
    EXPECT_TRUE(peerIsDaemon(peer(1500, "oxbar")));
    EXPECT_FALSE(peerIsDaemon(peer(1001, "carol")));  // an administrator gives no daemon orders
    EXPECT_FALSE(peerIsDaemon(PeerIdentity{}));
    OxMemoryStream s;
    s.setPeerIdentity(peer(1001, "carol"));
    // The stream judges by its current peer identity, so setting another peer on the same stream
    // changes the answer.
    EXPECT_EQ(1, s.isOxbarrowAdministrator());
    s.setPeerIdentity(peer(1002, "dave"));
    EXPECT_EQ(0, s.isOxbarrowAdministrator());
}

TEST(ListenInfoTest, IdentityTexts) {
    InetListenInfo collector(9612);
    EXPECT_STREQ("port 9612", collector.identity().c_str());
    // Asked twice on purpose: a second call must give the same text and not add to the first.
    EXPECT_STREQ("port 9612", collector.identity().c_str());
    InetListenInfo named(9614, "Oxbar_negotiator");
    EXPECT_STREQ("port 9614 (Oxbar_negotiator)", named.identity().c_str());
    UnixListenInfo local("/tmp/x/Oxbar_negotiator_stream");
    EXPECT_STREQ("unix socket /tmp/x/Oxbar_negotiator_stream", local.identity().c_str());
    local.close();  // no socket: nothing to do
    EXPECT_EQ(ListenInfo::kIdle, local.state());
    // A listener that is idle has nothing to stop, so beginStop answers false.
    EXPECT_FALSE(local.beginStop());
}

TEST(ConnectionHeaderTest, RoundTripAndBounds) {
    OxMemoryStream out;
    ConnectionHeader h;
    h.command = QUERY_JOBS;
    h.host = "node7";
    // The length is passed explicitly and leaves out the terminating zero, so decoding must give
    // exactly 4 bytes.
    h.credential.assign("cred", 4);
    ASSERT_EQ(1, h.encode(out));
    // The check reads only the first four bytes, the record mark written in front of the encoded
    // header.
    ASSERT_EQ(1, ConnectionHeader::plausibleMark(reinterpret_cast<const unsigned char*>(out.bytes().data())));
    OxMemoryStream in(out.bytes().data(), out.bytes().size());
    ConnectionHeader got;
    string why;
    ASSERT_EQ(1, got.decode(in, &why)) << why.c_str();
    EXPECT_EQ(QUERY_JOBS, got.command);
    // The test never set a version on the header, so the current protocol version is filled in
    // without the caller's help.
    EXPECT_EQ(kProtocolVersion, got.version);
    EXPECT_STREQ("node7", got.host.c_str());
    EXPECT_EQ(4, got.credential.dsize);
    // The payload is the command code in decimal, a space and the host name; QUERY_JOBS is 31.
    EXPECT_STREQ("31 node7", credential_payload(QUERY_JOBS, "node7").c_str());

    struct Case {
        int hostBytes;
        int credBytes;
        const char* why;
    };
    // One row has too long a name, the other too long a credential, with the other field kept
    // acceptable so that the reason can only come from the one under test.
    const Case bad[] = {{1025, 0, "machine name of 1025 bytes"}, {5, 8193, "credential of 8193 bytes"}};
    for (const Case& c : bad) {
        OxMemoryStream o;
        ConnectionHeader b;
        b.command = 1;
        b.host = string(std::string(static_cast<size_t>(c.hostBytes), 'h'));
        std::string cred(static_cast<size_t>(c.credBytes), 'c');
        b.credential.assign(cred.data(), c.credBytes);
        // Encoding accepts the oversized fields; the limits are enforced by the side that decodes.
        // That is what lets the test build such a record with the ordinary encoder.
        ASSERT_EQ(1, b.encode(o));
        OxMemoryStream i(o.bytes().data(), o.bytes().size());
        ConnectionHeader r;
        EXPECT_EQ(0, r.decode(i, &why));
        EXPECT_GE(why.find(c.why), 0) << why.c_str();
    }
}

TEST(ConnectionHeaderTest, OpeningMarks) {
    struct Case {
        unsigned char mark[4];
        int plausible;
    };
    // The top bit of a mark says last fragment and the other 31 bits give the length, most
    // significant byte first. 0xffffffff thus claims 0x7fffffff bytes. The text "GET " begins with
    // 0x47, whose top bit is clear, so a web request fails like the second row.
    const Case cases[] = {
        {{0x80, 0x00, 0x00, 0x20}, 1},  // last fragment, 32 bytes
        {{0x00, 0x00, 0x00, 0x20}, 0},  // not the last fragment
        {{0x80, 0x00, 0x00, 0x04}, 0},  // too short for a header
        {{0xff, 0xff, 0xff, 0xff}, 0},  // far too long
        {{'G', 'E', 'T', ' '}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.plausible, ConnectionHeader::plausibleMark(c.mark));
}

TEST(MachineRegistryTest, OneRecordPerName) {
    // find_machine does not create a record for an unknown name; get_machine does.
    EXPECT_EQ(nullptr, Machine::find_machine("registry-unknown.test"));
    EXPECT_EQ(nullptr, Machine::get_machine(""));
    Machine* a = Machine::get_machine("registry.test");
    Machine* b = Machine::get_machine("registry.test");
    Machine* c = Machine::find_machine("registry.test");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(4, a->ref_count());  // the registry's and three callers'
    int seen = 0;
    // Other tests leave records in the registry too, so only visits to this one are added up: 1
    // means it is listed exactly once.
    Machine::forEachMachine([&](Machine* m) { seen += m == a; });
    EXPECT_EQ(1, seen);
    // find_machine takes a reference just as get_machine does, so all three pointers must be
    // released.
    a->rel_ref();
    b->rel_ref();
    c->rel_ref();
}

// An address from its text; an IPv4 address written as IPv6 ("::ffff:a.b.c.d") reads as IPv4.
IpAddress ip(const char* text) {
    // Both structures are zeroed and given their family beforehand, because fromSockaddr receives
    // only a generic pointer.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    IpAddress out;
    // IPv4 is tried first; the mapped form fails there and goes through the IPv6 branch. Text that
    // is neither leaves a default address, which equals nothing, not even itself.
    if (::inet_pton(AF_INET, text, &a4.sin_addr) == 1)
        IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&a4), &out);
    else if (::inet_pton(AF_INET6, text, &a6.sin6_addr) == 1)
        IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&a6), &out);
    return out;
}

TEST(PeerHostTest, PeerAddressMustBeOneOfTheMachinesUnlessTheNameIsOnlyThisHosts) {
    struct Case {
        const char* host;
        const char* peer;  // null: the local socket
        bool accepted;
        const char* why;
    };
    // Numeric names and localhost resolve without a name server; .invalid names never resolve.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", true, ""},
        {"192.0.2.1", "::ffff:192.0.2.1", true, ""},
        {"192.0.2.1", "198.51.100.7", false, "machine 192.0.2.1 has the addresses 192.0.2.1, not the connection's (198.51.100.7)"},
        {"192.0.2.1", "127.0.0.1", false, "not the connection's (127.0.0.1)"},
        {"192.0.2.1", nullptr, false, "not the connection's (the local socket)"},
        {"2001:db8::5", "2001:db8::5", true, ""},
        {"localhost", "127.0.0.1", true, ""},
        {"localhost", nullptr, true, ""},
        {"127.0.0.1", "::1", true, ""},
        {"nowhere.invalid", "127.0.0.1", true, ""},
        {"nowhere.invalid", "::1", true, ""},
        {"nowhere.invalid", nullptr, true, ""},
        {"nowhere.invalid", "198.51.100.7", false, "machine nowhere.invalid does not resolve and the connection comes from 198.51.100.7"},
    };
    for (const Case& c : cases) {
        // A null text must reach check_peer_host as a null pointer, its sign for the local socket;
        // the default address built here is then not used.
        IpAddress peer = c.peer ? ip(c.peer) : IpAddress();
        string why;
        EXPECT_EQ(c.accepted ? 0 : -1, check_peer_host(c.host, c.peer ? &peer : nullptr, &why))
            << c.host << " from " << (c.peer ? c.peer : "local") << ": " << why.c_str();
        EXPECT_GE(why.find(c.why), 0) << why.c_str();
    }
    EXPECT_TRUE(ip("::ffff:10.1.2.3") == ip("10.1.2.3"));
    EXPECT_FALSE(ip("10.1.2.3") == ip("10.1.2.4"));
    // Two unset addresses do not compare equal, so a missing address can never pass as a match.
    EXPECT_FALSE(IpAddress() == IpAddress());
    // The whole 127 block is loopback, not just 127.0.0.1.
    EXPECT_TRUE(ip("127.5.6.7").isLoopback());
    EXPECT_FALSE(ip("::ffff:10.0.0.1").isLoopback());
}

// A machine whose stanza gives its address is checked against that address, never its name: the name may be
// one only the administration file knows (machines simulated on one host), whose lookup would wait on the
// name server at every connection.
TEST(PeerHostTest, StanzaAddressStandsForTheMachinesName) {
    struct Case {
        const char* host;
        const char* peer;  // null: the local socket
        bool accepted;
        const char* why;
    };
    MachineEndpoints endpoints;
    endpoints.machines["sim1.invalid"].address = "192.0.2.9";
    endpoints.machines["sim2.invalid"].address = "127.0.0.1";
    endpoints.machines["ports.invalid"].scheddPort = 7201;  // no address: the name's
    set_machine_endpoints(endpoints);
    const Case cases[] = {
        {"sim1.invalid", "192.0.2.9", true, ""},
        {"sim1.invalid", "127.0.0.1", false, "machine sim1.invalid has the addresses 192.0.2.9, not the connection's (127.0.0.1)"},
        {"sim1.invalid", nullptr, false, "not the connection's (the local socket)"},
        {"sim2.invalid", "127.0.0.1", true, ""},
        {"sim2.invalid", nullptr, true, ""},
        {"sim2.invalid", "198.51.100.7", false, "machine sim2.invalid has the addresses 127.0.0.1, not the connection's (198.51.100.7)"},
        {"ports.invalid", "198.51.100.7", false, "machine ports.invalid does not resolve"},
    };
    for (const Case& c : cases) {
        IpAddress peer = c.peer ? ip(c.peer) : IpAddress();
        string why;
        EXPECT_EQ(c.accepted ? 0 : -1, check_peer_host(c.host, c.peer ? &peer : nullptr, &why))
            << c.host << " from " << (c.peer ? c.peer : "local") << ": " << why.c_str();
        EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << why.c_str();
    }
    // The endpoints are shared by the whole process; left in place, they would decide later checks
    // of these names.
    set_machine_endpoints({});
}

TEST(TransActionCounterTest, CountsAddUp) {
    TransActionCounter a, b;
    a.incrData(TransActionCounter::kTotalConnections);
    a.incrData(TransActionCounter::kFailedOutTransactions);
    b.incrData(TransActionCounter::kFailedOutTransactions);
    // Indexes 6 and -1 are out of range and ignored, so accumData has nothing to carry over for
    // them.
    a.incrData(6);
    a.incrData(-1);
    b.accumData(a);
    EXPECT_EQ(1, b.getData(0));
    // Index 5 is kFailedOutTransactions: one counted in b itself plus one added from a.
    EXPECT_EQ(2, b.getData(5));
    EXPECT_EQ(0, b.getData(6));
}

TEST(MachineQueueTest, BackOffDoublesUpToAMinute) {
    // The wait is 2000 ms doubled for each further failure, counted from 1: n = 5 gives 32000, and
    // n = 6 would give 64000 but is held at 60000.
    const int expected[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(expected[n - 1], StreamMachineQueue::retryBackoffMs(n)) << n;
}

}  // namespace
