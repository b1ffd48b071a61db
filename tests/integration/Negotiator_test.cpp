// The central manager as a real process: start-up, its listeners, the master announcement, cycles,
// SIGHUP, SIGTERM and the refusal of connections that do not authenticate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "integration/NegotiatorProcess.h"

namespace {

class NegotiatorTest : public ::testing::Test {
protected:
    NegotiatorTest() : config_(dir_), daemon_(dir_) {
        config_.set("CM_LOG", dir_.file("NegotiatorLog"))
            .set("CM_DEBUG", "0x100000 0x20000 handlers")
            .set("MUNGE_SOCKET", munge_socket())
            .set("NEGOTIATOR_MIN_CYCLE_DELAY", "1")
            .set("NEGOTIATOR_MAX_CYCLE_DELAY", "2");
    }
    void SetUp() override { ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set"; }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- daemon log ----\n" << daemon_.log() << "--------------------\n";
    }
    std::string unixPath() const { return dir_.file("comm") + "/Oxbar_negotiator_stream"; }
    void startAndWaitForListeners() {
        config_.write();
        daemon_.start();
        ASSERT_TRUE(daemon_.waitFor("Listening on unix socket")) << "the listeners did not open";
    }

    CmTestDir dir_;
    CmTestConfig config_;
    NegotiatorProcess daemon_;
};

TEST_F(NegotiatorTest, StartsAnnouncesItselfAndRunsTimedCycles) {
    // The master of this host is reached on its local socket in COMM.
    ASSERT_EQ(::mkdir(dir_.file("comm").c_str(), 0700), 0);
    int master = listen_unix(dir_.file("comm") + "/Oxbar_master_stream");
    ASSERT_GE(master, 0);
    config_.write();
    daemon_.start();

    // Start-up time: from the start of the process to all three listeners accepting. The ports are the
    // system's choice, read from the daemon's log.
    const int stream_port = daemon_.streamPort();
    const int collector_port = daemon_.collectorPort();
    ASSERT_GT(stream_port, 0) << "no \"Listening on port\" line for the main port";
    ASSERT_GT(collector_port, 0) << "no \"Listening on port\" line for the collector port";
    EXPECT_NE(stream_port, collector_port);
    int fds[3] = {-1, -1, -1};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fds[0] < 0) fds[0] = connect_tcp(stream_port);
        if (fds[1] < 0) fds[1] = connect_tcp(collector_port);
        if (fds[2] < 0) fds[2] = connect_unix(unixPath());
        if (fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0) break;
        ::poll(nullptr, 0, 1);
    }
    const auto up = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                          daemon_.startedAt());
    for (int fd : fds) EXPECT_GE(fd, 0);
    std::cout << "Oxbar_negotiator start-up (start to listeners open): " << up.count() / 1000.0 << " ms\n";
    RecordProperty("startup_us", static_cast<int>(up.count()));
    for (int fd : fds)
        if (fd >= 0) ::close(fd);

    // The master of this host hears of the central manager: CMnotify (67), with the empty credential of the
    // local socket, whose peer the kernel vouches for.
    int notify = accept_within(master, 20000);
    ASSERT_GE(notify, 0) << "no CMnotify at the master's local socket";
    {
        ucred peer{};
        socklen_t len = sizeof peer;
        ASSERT_EQ(::getsockopt(notify, SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
        EXPECT_EQ(peer.pid, daemon_.pid());
        EXPECT_EQ(peer.uid, ::getuid());
        OxStream s(std::make_unique<FdDescriptor>(notify, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        ASSERT_EQ(h.decode(s, &why), 1) << why.c_str();
        EXPECT_EQ(h.command, 67);
        EXPECT_EQ(h.version, kProtocolVersion);
        EXPECT_FALSE(h.host.empty());
        EXPECT_EQ(h.credential.dsize, 0);
    }
    ::close(notify);
    ::close(master);

    // The banner and the settings are in the log.
    ASSERT_TRUE(daemon_.waitFor("***       OXBAR_NEGOTIATOR STARTING UP        ***"));
    const std::string log = daemon_.log();
    EXPECT_NE(log.find("Min_CM_cycle_delay = 1\n"), std::string::npos);
    EXPECT_NE(log.find("Max_CM_cycle_delay = 2\n"), std::string::npos);
    EXPECT_NE(log.find("CM Rescan Queue Interval = 90\n"), std::string::npos);
    EXPECT_NE(log.find("The Hold_and_Defer scheduler will be used.\n"), std::string::npos);
    EXPECT_LT(log.find("Max_CM_cycle_delay = 2\n"), log.find("OXBAR_NEGOTIATOR STARTING UP"));

    // Empty cycles on the timer, two seconds apart.
    EXPECT_TRUE(daemon_.waitFor("Dispatching.\n", 2));
    EXPECT_TRUE(daemon_.waitFor("Dispatching event wait timed out.\n"));
    // Each cycle's lines are waited for, not counted: the second cycle may still be writing them.
    EXPECT_TRUE(daemon_.waitFor("Count of available servers is 0\n", 2));
    EXPECT_GE(daemon_.count("Enabling dispatching timer for "), 1);
}

TEST_F(NegotiatorTest, SighupRereadsTheConfigurationAndRequestsACycle) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "600");
    startAndWaitForListeners();
    ASSERT_TRUE(daemon_.waitFor("Enabling dispatching timer for "));
    ASSERT_EQ(daemon_.count("Dispatching.\n"), 1);
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "300");
    config_.write();
    daemon_.signal(SIGHUP);
    EXPECT_TRUE(daemon_.waitFor("cm::handleSighup() requests NEGOTIATOR CYCLE\n"));
    EXPECT_TRUE(daemon_.waitFor("Dispatching event wait was interrupted.\n"));
    EXPECT_TRUE(daemon_.waitFor("Re reading config file\n"));
    EXPECT_TRUE(daemon_.waitFor("Max_CM_cycle_delay = 300\n"));
    // The request brings the next cycle to the minimum delay (1 s) after the first, long before the timer.
    ASSERT_TRUE(daemon_.waitFor("Dispatching.\n", 2));
    const std::string log = daemon_.log();
    const size_t interrupted = log.find("Dispatching event wait was interrupted.\n");
    ASSERT_NE(interrupted, std::string::npos);
    const size_t second = log.find("Dispatching.\n", log.find("Dispatching.\n") + 1);
    ASSERT_LT(interrupted, second);
    EXPECT_EQ(log.substr(0, interrupted).find("Dispatching event wait timed out.\n"), std::string::npos);
    // What is left of the minimum delay once the reconfiguration is done is counted in whole seconds of
    // the clock: one second (one more wait, which times out) or none (the cycle runs at once), depending
    // on whether a second boundary passed meanwhile.
    const std::string between = log.substr(interrupted, second - interrupted);
    const std::string enabling = "Enabling dispatching timer for ";
    const size_t at = between.find(enabling);
    ASSERT_NE(at, std::string::npos) << between;
    const int left = std::stoi(between.substr(at + enabling.size()));
    EXPECT_LE(left, 1);
    const bool timed_out = between.find("Dispatching event wait timed out.\n") != std::string::npos;
    EXPECT_EQ(timed_out, left >= 1) << between;
}

TEST_F(NegotiatorTest, SighupWithoutTimedCyclesReconfiguresAtOnce) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "0");
    startAndWaitForListeners();
    ASSERT_TRUE(daemon_.waitFor("Max_CM_cycle_delay = 0\n"));
    config_.set("NEGOTIATOR_REJECT_DEFER", "42");
    config_.write();
    // The negotiator thread waits for a request meanwhile; the signal thread reconfigures on its own.
    daemon_.signal(SIGHUP);
    EXPECT_TRUE(daemon_.waitFor("CM Reject Defer Interval = 42\n"));
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.waitExit(), 0);
    // What must not have happened is looked for once the log is complete.
    EXPECT_EQ(daemon_.count("cm::handleSighup() requests NEGOTIATOR CYCLE"), 0);
    EXPECT_EQ(daemon_.count("Dispatching.\n"), 0);
}

// A peer that sends its header and then nothing holds no lock of the daemon's: a reconfiguration and another
// client's request (whose handler holds the control lock, as the silent one's would) go through long before
// the silent peer's read time-out (60 s).
TEST_F(NegotiatorTest, SilentPeerHoldsNoReconfigurationAndNoOtherClient) {
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "0");
    startAndWaitForListeners();
    ASSERT_TRUE(daemon_.waitFor("Max_CM_cycle_delay = 0\n"));
    const int port = daemon_.streamPort();
    ASSERT_GT(port, 0);
    const int silent = connect_tcp(port);
    ASSERT_TRUE(send_header(silent, 134, true, -1, true));
    ASSERT_TRUE(daemon_.waitFor("RunScheduler (134) from "));

    config_.set("NEGOTIATOR_REJECT_DEFER", "42");
    config_.write();
    daemon_.signal(SIGHUP);
    EXPECT_TRUE(daemon_.waitFor("CM Reject Defer Interval = 42\n"))
        << "the reconfiguration waited for the silent peer";
    const int other = connect_tcp(port);
    ASSERT_TRUE(send_header(other, 134, true));
    EXPECT_TRUE(closed_by_peer(other, 20000));
    ::close(other);
    EXPECT_TRUE(daemon_.waitFor("@@@ RunScheduler\n")) << "another client waited for the silent peer";
    ::close(silent);
}

TEST_F(NegotiatorTest, SigtermEndsWithStatusZeroAndRemovesTheLocalSocket) {
    startAndWaitForListeners();
    struct stat st;
    ASSERT_EQ(::stat(unixPath().c_str(), &st), 0);
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.waitExit(), 0);
    EXPECT_NE(daemon_.log().find("Killed by SIGTERM\n"), std::string::npos);
    EXPECT_NE(::stat(unixPath().c_str(), &st), 0);
}

TEST_F(NegotiatorTest, OnlyAuthenticatedConnectionsAreServed) {
    startAndWaitForListeners();
    const int port = daemon_.streamPort();
    ASSERT_GT(port, 0);

    int garbage = connect_tcp(port);
    ASSERT_GE(garbage, 0);
    ASSERT_EQ(::write(garbage, "\x80\x00\x00\x04" "GARBAGE!", 12), 12);
    ::shutdown(garbage, SHUT_WR);
    EXPECT_TRUE(closed_by_peer(garbage, 20000));
    ::close(garbage);
    EXPECT_TRUE(daemon_.waitFor("Connection from 127.0.0.1 refused"));

    int anonymous = connect_tcp(port);
    ASSERT_TRUE(send_header(anonymous, 134, false));
    EXPECT_TRUE(closed_by_peer(anonymous, 20000));
    ::close(anonymous);
    EXPECT_TRUE(daemon_.waitFor("command 134) refused: no credential"));

    // A credential made for another command does not open this one.
    int moved = connect_tcp(port);
    ASSERT_TRUE(send_header(moved, 134, true, 40));
    EXPECT_TRUE(closed_by_peer(moved, 20000));
    ::close(moved);
    EXPECT_TRUE(daemon_.waitFor("command 134) refused: credential does not match the header"));
    EXPECT_EQ(daemon_.count("@@@ "), 0);

    int good = connect_tcp(port);
    ASSERT_TRUE(send_header(good, 134, true));
    EXPECT_TRUE(closed_by_peer(good, 20000));
    ::close(good);
    EXPECT_TRUE(daemon_.waitFor("@@@ RunScheduler\n"));

    // The local socket vouches for its peer by the kernel's credentials; the collector port serves the same
    // table.
    int local = connect_unix(unixPath());
    ASSERT_TRUE(send_header(local, 40, false));
    EXPECT_TRUE(closed_by_peer(local, 20000));
    ::close(local);
    EXPECT_TRUE(daemon_.waitFor("@@@ Hold\n"));
    int collector = connect_tcp(daemon_.collectorPort());
    ASSERT_TRUE(send_header(collector, 20, true));
    EXPECT_TRUE(closed_by_peer(collector, 20000));
    ::close(collector);
    // A StartdInfo without its buffer is dropped with its line.
    EXPECT_TRUE(daemon_.waitFor("Cannot receive context buffer from startd at"));
}

}  // namespace

// ---- start-up refusals ----

namespace {

// What a bad start is given: the test's folder and files, and descriptors it holds until the end.
struct StartEnv {
    CmTestDir& dir;
    CmTestConfig& config;
    std::vector<int>& held;
};

// An expected message with its "@" replaced by the test's folder, or its "%" by a port.
std::string in_dir(std::string text, const CmTestDir& dir) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.path().size()))
        text.replace(at, 1, dir.path());
    return text;
}
std::string with_port(std::string text, int port) {
    const size_t at = text.find('%');
    if (at != std::string::npos) text.replace(at, 1, std::to_string(port));
    return text;
}

void make_fifo(const std::string& path) {
    std::remove(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A listener on the loopback port the system chose, held by the test; answers its port.
int hold_port(StartEnv& e) {
    int fd = listen_tcp(0);
    e.held.push_back(fd);
    return bound_port(fd);
}

struct BadStartCase {
    const char* name;
    void (*edit)(StartEnv&);   // changes to the configuration before it is written; may be null
    void (*after)(StartEnv&);  // changes to the written files; may be null
    // What standard error must say; "@" stands for the test's folder.
    std::vector<std::string> said;
};

void PrintTo(const BadStartCase& c, std::ostream* os) { *os << c.name; }

const BadStartCase kBadStarts[] = {
    {"ValueNotANumber", [](StartEnv& e) { e.config.set("MAX_TOP_DOGS", "lots"); }, nullptr,
     {"cannot read the configuration", "@/Oxbar_config, line ",
      "value of MAX_TOP_DOGS: expected a whole number, found \"lots\""}},
    // An empty configuration has no folder for the local socket (the daemon would otherwise put it where it
    // was started, or at the root).
    {"EmptyConfiguration", [](StartEnv& e) { e.config.clear(); }, nullptr,
     {"cannot start: @/Oxbar_config: COMM is not set"}},
    {"CommNotAbsolute", [](StartEnv& e) { e.config.set("COMM", "comm"); }, nullptr,
     {"cannot start: @/Oxbar_config, line ", ": COMM comm is not an absolute path"}},
    {"CommIsAFile", [](StartEnv& e) { e.config.set("COMM", e.dir.file("Oxbar.cfg")); }, nullptr,
     {"cannot start: cannot listen on @/Oxbar.cfg/Oxbar_negotiator_stream: @/Oxbar.cfg is not a directory"}},
    {"UserIsNoUser", [](StartEnv& e) { e.config.setUser("ox-no-such-user"); }, nullptr,
     {"cannot start: @/Oxbar.cfg: OxbarUserid \"ox-no-such-user\" names no user of this host"}},
    {"MungeSocketMissing", [](StartEnv& e) { e.config.set("MUNGE_SOCKET", e.dir.file("no-munged")); },
     nullptr,
     {"cannot start: @/Oxbar_config, line ", ": MUNGE_SOCKET @/no-munged: No such file or directory"}},
    {"MungeSocketIsAFile", [](StartEnv& e) { e.config.set("MUNGE_SOCKET", e.dir.file("Oxbar.cfg")); },
     nullptr,
     {": MUNGE_SOCKET @/Oxbar.cfg is not a socket"}},
    {"LogFolderMissing", [](StartEnv& e) { e.config.set("LOG", e.dir.file("no-such-folder")); }, nullptr,
     {": LOG @/no-such-folder is not a folder this daemon can write: No such file or directory"}},
    {"LogFolderIsAFile", [](StartEnv& e) { e.config.set("LOG", e.dir.file("Oxbar.cfg")); }, nullptr,
     {": LOG @/Oxbar.cfg is not a folder this daemon can write: not a folder"}},
    {"CmLogFolderMissing", [](StartEnv& e) { e.config.set("CM_LOG", e.dir.file("no-such-folder/Log")); },
     nullptr,
     {": CM_LOG @/no-such-folder/Log cannot be created in @/no-such-folder: No such file or directory"}},
    {"CmLogIsAFolder", [](StartEnv& e) { e.config.set("CM_LOG", e.dir.path()); }, nullptr,
     {": CM_LOG @ is not a regular file"}},
    {"OxbarCfgIsAFifo", nullptr, [](StartEnv& e) { make_fifo(e.dir.file("Oxbar.cfg")); },
     {"cannot read the configuration: @/Oxbar.cfg: not a regular file"}},
    {"ConfigurationIsAFifo", nullptr, [](StartEnv& e) { make_fifo(e.dir.file("Oxbar_config")); },
     {"cannot read the configuration: @/Oxbar_config: not a regular file"}},
    {"LocalConfigurationIsAFifo", [](StartEnv& e) { e.config.set("LOCAL_CONFIG", e.dir.file("local")); },
     [](StartEnv& e) { make_fifo(e.dir.file("local")); },
     {"cannot read the configuration: @/local: not a regular file"}},
    {"AdministrationFileIsAFifo", nullptr, [](StartEnv& e) { make_fifo(e.dir.file("Oxbar_admin")); },
     {"cannot read the configuration: @/Oxbar_admin: not a regular file"}},
    {"StreamPortInUse",
     [](StartEnv& e) { e.config.set("NEGOTIATOR_STREAM_PORT", std::to_string(hold_port(e))); }, nullptr,
     {"cannot start: cannot listen on port ", " (Oxbar_negotiator): ", "Address already in use"}},
    {"CollectorPortInUse",
     [](StartEnv& e) { e.config.set("NEGOTIATOR_COLLECTOR_PORT", std::to_string(hold_port(e))); }, nullptr,
     {"cannot start: cannot listen on port ", " (Oxbar_negotiator_collector): ", "Address already in use"}},
    // Another process accepts on the local socket: the daemon neither takes nor removes it.
    {"LocalSocketInUse", nullptr,
     [](StartEnv& e) {
         ASSERT_EQ(::mkdir(e.dir.file("comm").c_str(), 0700), 0);
         e.held.push_back(listen_unix(e.dir.file("comm/Oxbar_negotiator_stream")));
     },
     {"cannot start: cannot listen on @/comm/Oxbar_negotiator_stream: ",
      "@/comm/Oxbar_negotiator_stream is in use by another process"}},
};

class BadStart : public NegotiatorTest, public ::testing::WithParamInterface<BadStartCase> {
protected:
    ~BadStart() override {
        for (int fd : held_)
            if (fd >= 0) ::close(fd);
    }
    std::vector<int> held_;
};

// Each is refused before the daemon opens its log or its local socket: a message on standard error and
// status 1.
TEST_P(BadStart, EndsWithAMessageAndStatusOneBeforeTheLogIsOpened) {
    const BadStartCase& c = GetParam();
    StartEnv env{dir_, config_, held_};
    if (c.edit) c.edit(env);
    config_.write();
    if (c.after) c.after(env);
    if (HasFatalFailure()) return;
    daemon_.start();
    ASSERT_EQ(daemon_.waitExit(), 1) << daemon_.output();
    const std::string out = daemon_.output();
    for (const std::string& text : c.said) {
        const std::string said = in_dir(text, dir_);
        EXPECT_NE(out.find(said), std::string::npos) << "missing: " << said << "\nin: " << out;
    }
    struct stat st;
    EXPECT_NE(::stat(daemon_.logPath().c_str(), &st), 0) << "the log was opened";
    if (std::string(c.name) != "LocalSocketInUse") {
        EXPECT_NE(::stat(unixPath().c_str(), &st), 0) << "a local socket was left behind";
    } else {
        int fd = connect_unix(unixPath());
        EXPECT_GE(fd, 0) << "the other process's local socket was taken";
        if (fd >= 0) ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStart, ::testing::ValuesIn(kBadStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// A second central manager that shares ports or the local socket with a running one, and even its log.
struct SecondCase {
    const char* name;
    bool stream, collector, comm;  // what it shares with the first
    const char* said;              // "@" stands for the first one's folder
};

void PrintTo(const SecondCase& c, std::ostream* os) { *os << c.name; }

class SecondNegotiator : public NegotiatorTest, public ::testing::WithParamInterface<SecondCase> {};

// The second one ends with status 1 before it opens the log (which it would truncate) or touches the first
// one's local socket; the first one goes on serving on all three.
TEST_P(SecondNegotiator, IsRefusedAndLeavesTheFirstAlone) {
    const SecondCase& c = GetParam();
    config_.set("NEGOTIATOR_MAX_CYCLE_DELAY", "0");
    startAndWaitForListeners();
    ASSERT_TRUE(daemon_.waitFor("OXBAR_NEGOTIATOR STARTING UP"));
    const int stream_port = daemon_.streamPort();
    const int collector_port = daemon_.collectorPort();
    ASSERT_GT(stream_port, 0);
    ASSERT_GT(collector_port, 0);

    CmTestDir dir2;
    CmTestConfig config2(dir2);
    config2.set("CM_LOG", daemon_.logPath()).set("CM_LOG_TRUNCATE", "true");
    config2.set("MUNGE_SOCKET", munge_socket());
    if (c.stream) config2.set("NEGOTIATOR_STREAM_PORT", std::to_string(stream_port));
    if (c.collector) config2.set("NEGOTIATOR_COLLECTOR_PORT", std::to_string(collector_port));
    if (c.comm) config2.set("COMM", dir_.file("comm"));
    config2.write();
    NegotiatorProcess second(dir2);
    second.start();
    ASSERT_EQ(second.waitExit(), 1) << second.output();
    const std::string said = with_port(in_dir(c.said, dir_), c.stream ? stream_port : collector_port);
    const std::string out = second.output();
    EXPECT_NE(out.find(said), std::string::npos) << "missing: " << said << "\nin: " << out;

    EXPECT_EQ(daemon_.count("OXBAR_NEGOTIATOR STARTING UP"), 1) << "the second wrote into the first log";
    EXPECT_EQ(daemon_.count(": Listening on "), 3);
    for (int fd : {connect_tcp(stream_port), connect_tcp(collector_port), connect_unix(unixPath())}) {
        EXPECT_GE(fd, 0) << "the first one stopped serving";
        if (fd >= 0) ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondNegotiator,
    ::testing::Values(
        SecondCase{"SameConfiguration", true, true, true,
                   "Oxbar_negotiator: cannot start: cannot listen on port % (Oxbar_negotiator): "},
        SecondCase{"SameCollectorPort", false, true, false,
                   "Oxbar_negotiator: cannot start: cannot listen on port % (Oxbar_negotiator_collector): "},
        SecondCase{"SameLocalSocket", false, false, true,
                   "Oxbar_negotiator: cannot start: cannot listen on @/comm/Oxbar_negotiator_stream: "
                   "@/comm/Oxbar_negotiator_stream is in use by another process"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
