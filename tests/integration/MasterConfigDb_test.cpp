// A real Oxbar_master whose configuration is in a database (SQLite, PostgreSQL through ODBC): the
// configurator's transactions register and deregister the sending host, return the configuration rows and
// the change times (a master behind the database or Oxbar.cfg reads its configuration again first), and
// oxctl -g runs the configurator on the registered hosts. Only a daemon of a configured machine is served.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "commands/OdbcSources.h"
#include "db/ConfigDb.h"
#include "db/Db.h"
#include "master/MasterProcess.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/NetStream.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

std::string munge_socket() {
    const char* s = std::getenv("OX_TEST_MUNGE_SOCKET");
    if (!s || !*s) return std::string();
    char real[PATH_MAX];
    return ::realpath(s, real) ? std::string(real) : std::string(s);
}

// Runs body in a child and answers what it wrote: the driver manager this test uses to look into the
// database keeps memory it never frees, which must not count as this program's leak (the child ends
// with _exit).
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = body();
        size_t at = 0;
        while (at < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return out;
}

// The registered hosts, one per line, or "error: ...".
std::string registered() {
    return in_child([] {
        std::vector<std::string> hosts;
        std::string err;
        if (registered_hosts("oxtest", &hosts, &err) != 0) return "error: " + err;
        std::string out;
        for (const std::string& h : hosts) out += h + "\n";
        return out;
    });
}

int run_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::_exit(body());
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// One request of the configurator to the master at port: the header (from host) and an empty record.
struct Request {
    std::unique_ptr<Socket> socket;
    std::unique_ptr<OxStream> stream;
    bool sent = false;
    Request(int port, const std::string& munge, int command, const std::string& host) {
        ConnectionHeader h;
        h.command = command;
        h.host = host.c_str();
        string cred, err;
        if (munge_encode_credential(munge.c_str(), credential_payload(h.command, h.host), &cred, &err) != 0)
            return;
        h.credential.assign(cred.data(), cred.length());
        socket.reset(Socket::connectTcp(MasterTestConfig::host().c_str(), port, 20000, &err));
        if (!socket) return;
        stream = std::make_unique<OxStream>(std::make_unique<FdDescriptor>(socket->fd(), false), XDR_ENCODE);
        sent = h.encode(*stream) && stream->endofrecord(TRUE);
        stream->decode();
    }
};

struct Stats {
    int code = 99;
    string masterFile;
    int64_t masterTime = 0, dbUpdated = 0;
};

struct Raw {
    int code = 99;
    std::vector<std::string> rows;
};

// The master of a fixture, on a database of backend "sqlite" or "postgres", or ("") on the files.
class MasterConfigDb {
  protected:
    void start(const std::string& backend) {
        munge_ = munge_socket();
        if (munge_.empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
        ::chmod(dir_.path().c_str(), 0755);
        cfg_.set("MUNGE_SOCKET", munge_);
        cfg_.set("MASTER_DEBUG", "0x20000080000");
        cfg_.set("CONFIGURATOR", fake("configurator"));
        cfg_.set("OX_RSH_COMMAND", fake("rsh"));
        cfg_.admin("            startd = false\nnode2: type = machine\n");
        cfg_.write();
        if (backend.empty()) {
            master_.start({"-f"});
        } else {
            source_ = std::make_unique<odbc_test::Source>(backend, dir_.path());
            if (!source_->ready()) GTEST_SKIP() << "no " << backend << " data source can be set up here";
            // The test's own look into the database and the programs it runs share the ODBC set-up.
            ::setenv("ODBCSYSINI", source_->sysini().c_str(), 1);
            ::setenv("ODBCINI", source_->ini().c_str(), 1);
            dir_.write("Oxbar_dsn", "DSN = oxtest\n");
            ASSERT_EQ(oxconfig({"-i", "-q"}), 0);
            // Only the database is left.
            ::unlink(dir_.file("Oxbar_config").c_str());
            master_.start({"-f"}, static_cast<uid_t>(-1),
                          {{"ODBCSYSINI", source_->sysini()},
                           {"ODBCINI", source_->ini()},
                           {"LSAN_OPTIONS", odbc_test::kLsanOptions}});
        }
        port_ = master_.streamPort();
        ASSERT_GT(port_, 0) << master_.err() << master_.log();
    }
    void stop() {
        if (master_.pid() > 0) {
            master_.signal(SIGTERM);
            master_.waitExit();
        }
        ::unsetenv("ODBCSYSINI");
        ::unsetenv("ODBCINI");
    }

    // A program that records its arguments (one run a line) in <name>.calls.
    std::string fake(const std::string& name) const {
        const std::string path = dir_.file(name);
        std::ofstream(path) << "#!/bin/sh\necho \"$*\" >>" << dir_.file(name + ".calls") << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string calls(const std::string& name) const {
        return MasterProcess::read_file(dir_.file(name + ".calls"));
    }

    int oxconfig(std::vector<std::string> words) {
        CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/oxconfig", std::move(words));
        run.env("OXBAR_CFG", dir_.file("Oxbar.cfg")).env("LSAN_OPTIONS", odbc_test::kLsanOptions);
        const int rc = run.run();
        EXPECT_EQ(rc, 0) << run.out() << run.err();
        return rc;
    }

    Stats configStats(const std::string& host = MasterTestConfig::host()) {
        Stats st;
        Request r(port_, munge_, CONFIG_STATS, host);
        if (!r.sent || !r.stream->route(st.code)) return st;
        if (st.code == 0 && !(r.stream->route(st.masterFile) && r.stream->route(st.masterTime) &&
                              r.stream->route(st.dbUpdated)))
            st.code = 98;
        r.stream->skiprecord();
        return st;
    }
    Raw rawConfig(const std::string& host = MasterTestConfig::host()) {
        Raw raw;
        Request r(port_, munge_, RAW_CFG, host);
        int count = 0;
        if (!r.sent || !r.stream->route(raw.code)) return raw;
        if (raw.code == 0) {
            if (!r.stream->route(count)) return {98, {}};
            for (int i = 0; i < count; ++i) {
                datum d;
                if (!r.stream->route(d)) return {97, {}};
                raw.rows.emplace_back(d.dptr, static_cast<size_t>(d.dsize));
            }
        }
        r.stream->skiprecord();
        return raw;
    }
    bool deregister(const std::string& host = MasterTestConfig::host()) {
        Request r(port_, munge_, DEREGISTER_HOST, host);
        return r.sent;
    }
    // Polls the registered hosts until they are want.
    bool registeredBecomes(const std::string& want) {
        // "(none)" marks the empty list, which every text would contain.
        const std::string mark = "(none)";
        return MasterProcess::waitFor(
            [&] {
                const std::string now = registered();
                return (now.empty() ? mark : now) == (want.empty() ? mark : want) ? mark + "=" : now;
            },
            mark + "=");
    }
    int countInLog(const std::string& text) const {
        const std::string log = master_.log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    CmTestDir dir_;
    std::unique_ptr<odbc_test::Source> source_;
    MasterTestConfig cfg_{dir_};
    MasterProcess master_{dir_};
    std::string munge_;
    int port_ = -1;
};

class MasterConfigDbTest : public MasterConfigDb, public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { start(GetParam()); }
    void TearDown() override { stop(); }
};

// What does not depend on the database's kind.
class MasterConfigDbSqliteTest : public MasterConfigDb, public testing::Test {
  protected:
    void SetUp() override { start("sqlite"); }
    void TearDown() override { stop(); }
};

class MasterWithoutDatabaseTest : public MasterConfigDb, public testing::Test {
  protected:
    void SetUp() override { start(""); }
    void TearDown() override { stop(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, MasterConfigDbTest, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

constexpr const char* kReconfiguring = "changed since the configuration was read; reconfiguring.";

TEST_P(MasterConfigDbTest, RawConfigurationRegistersTheSenderAndDeregisterRemovesIt) {
    const std::string host = MasterTestConfig::host();
    EXPECT_EQ(registered(), "");
    const Raw raw = rawConfig();
    ASSERT_EQ(raw.code, 0) << master_.log();
    // The rows of the database, as the configuration files put them there.
    auto has = [&](const std::string& row) {
        for (const std::string& r : raw.rows)
            if (r == row) return true;
        return false;
    };
    EXPECT_TRUE(has("keyword\tdefault\tMASTER_DEBUG\t0x20000080000")) << raw.rows.size();
    EXPECT_TRUE(has(std::string("keyword\tdefault\tCONFIGURATOR\t").append(dir_.file("configurator"))));
    EXPECT_TRUE(has("stanza\tmachine\tnode2\ttype\tmachine"));
    EXPECT_TRUE(registeredBecomes(host + "\n")) << registered() << master_.log();
    EXPECT_TRUE(master_.waitLog("@@@ InboundRawConfiguratorTransAction::do_command"));

    ASSERT_TRUE(deregister());
    EXPECT_TRUE(master_.waitLog("@@@ DeregisterHostCommandIn::do_command from " + host));
    EXPECT_TRUE(registeredBecomes("")) << registered() << master_.log();
}

// With the configuration database the master also listens on MASTER_CONFIG_PORT (0 here: the system's
// choice, which its log names), where the same transactions are served.
TEST_P(MasterConfigDbTest, TheConfigurationPortServesTheMastersTransactions) {
    const std::string head = "Oxbar_master: Listening on port ";
    const std::string tail = " (Oxbar_master_config).";
    ASSERT_TRUE(master_.waitLog(tail)) << master_.log();
    const std::string all = master_.log();
    const size_t end = all.find(tail);
    const size_t at = all.rfind(head, end);
    ASSERT_NE(at, std::string::npos) << all;
    const int configPort = std::stoi(all.substr(at + head.size(), end - at - head.size()));
    ASSERT_GT(configPort, 0);
    EXPECT_NE(configPort, port_);
    const int streamPort = port_;
    port_ = configPort;
    EXPECT_EQ(configStats().code, 0) << master_.log();
    port_ = streamPort;
}

TEST_P(MasterConfigDbTest, ConfigStatsReconfiguresOnlyAfterAChange) {
    const Stats first = configStats();
    ASSERT_EQ(first.code, 0) << master_.log();
    EXPECT_EQ(std::string(first.masterFile.c_str()), dir_.file("Oxbar.cfg"));
    EXPECT_GT(first.dbUpdated, 0);
    EXPECT_GT(first.masterTime, 0);
    // Nothing changed: the same answer, no reconfiguration.
    const Stats again = configStats();
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.dbUpdated, first.dbUpdated);
    EXPECT_EQ(again.masterTime, first.masterTime);
    EXPECT_EQ(countInLog(kReconfiguring), 0) << master_.log();

    // A change in the database, even within the same second: the master reads it before it answers.
    oxconfig({"-c", "MASTER_LOG_BUFFER", "=", "4096"});
    const Stats changed = configStats();
    ASSERT_EQ(changed.code, 0) << master_.log();
    EXPECT_GT(changed.dbUpdated, first.dbUpdated);
    EXPECT_EQ(countInLog(std::string("the database ") + kReconfiguring), 1) << master_.log();
    EXPECT_EQ(configStats().dbUpdated, changed.dbUpdated);
    EXPECT_EQ(countInLog(kReconfiguring), 1) << master_.log();

    // Oxbar.cfg touched: read again, its new time answered.
    std::ofstream(dir_.file("Oxbar.cfg"), std::ios::app) << "# touched\n";
    const Stats touched = configStats();
    ASSERT_EQ(touched.code, 0) << master_.log();
    EXPECT_NE(touched.masterTime, first.masterTime);
    EXPECT_EQ(countInLog(dir_.file("Oxbar.cfg") + " " + kReconfiguring), 1) << master_.log();
    EXPECT_EQ(configStats().masterTime, touched.masterTime);
    EXPECT_EQ(countInLog(kReconfiguring), 2) << master_.log();
}

// The database cannot tell its change time (its configuration was removed): statistics unavailable.
TEST_F(MasterConfigDbSqliteTest, ConfigStatsWithoutTheDatabasesTimeIsUnavailable) {
    ASSERT_EQ(configStats().code, 0) << master_.log();
    ASSERT_EQ(in_child([] {
                  std::string err;
                  if (!DBLibrary::init() || !DBConnectionPool::init("oxtest")) return std::string("no pool");
                  TxObject tx(DBConnectionPool::Instance());
                  return tx.setAutoCommit(false) && tx.execute("DELETE FROM TOX_Cluster") && tx.commit()
                             ? std::string("ok")
                             : tx.error();
              }),
              "ok");
    EXPECT_EQ(configStats().code, -2);
    EXPECT_TRUE(master_.waitLog("Unable to get OxConfigDBStats object.")) << master_.log();
    EXPECT_EQ(countInLog(kReconfiguring), 0) << master_.log();
}

// Without a configuration database both requests are answered -1; nothing is registered anywhere.
TEST_F(MasterWithoutDatabaseTest, RequestsAreAnsweredAsWithoutADatabase) {
    EXPECT_EQ(configStats().code, -1);
    const Raw raw = rawConfig();
    EXPECT_EQ(raw.code, -1);
    EXPECT_TRUE(raw.rows.empty());
    EXPECT_TRUE(deregister());
    EXPECT_TRUE(master_.waitLog("@@@ DeregisterHostCommandIn::do_command from ")) << master_.log();
    EXPECT_TRUE(master_.waitLog("Oxbarrow is not configured to use a database.")) << master_.log();
    EXPECT_TRUE(master_.waitLog(" is not registered: no configuration database.")) << master_.log();
}

// oxctl -g with the configuration in the database: the configurator runs on every registered host, here
// directly, elsewhere through the remote shell; a registered name that is no plain word is never contacted.
TEST_F(MasterConfigDbSqliteTest, OxctlRunsTheConfiguratorOnTheRegisteredHosts) {
    const std::string host = MasterTestConfig::host();
    ASSERT_EQ(rawConfig().code, 0);
    ASSERT_TRUE(registeredBecomes(host + "\n")) << master_.log();
    ASSERT_EQ(in_child([] {
                  std::string err;
                  return register_host("oxtest", "node2", &err) == 0 &&
                                 register_host("oxtest", "bad;host", &err) == 0
                             ? std::string("ok")
                             : err;
              }),
              "ok");
    auto oxctl = [&](std::vector<std::string> words, std::string* out) {
        CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/oxctl", std::move(words));
        run.env("OXBAR_CFG", dir_.file("Oxbar.cfg")).env("LSAN_OPTIONS", odbc_test::kLsanOptions);
        const int rc = run.run();
        *out = run.out() + run.err();
        return rc;
    };
    std::string out;
    EXPECT_EQ(oxctl({"-g", "reconfig"}, &out), 0) << out;
    EXPECT_EQ(calls("configurator"), "-u reconfig\n") << out;
    EXPECT_EQ(calls("rsh"), std::string("node2 -n ").append(dir_.file("configurator")) + " -u reconfig\n")
        << out;
    EXPECT_NE(out.find("2512-183 Error occurred sending reconfig command to bad;host"), std::string::npos)
        << out;

    // A deregistered host is no longer reached.
    ASSERT_TRUE(deregister());
    ASSERT_TRUE(registeredBecomes("bad;host\nnode2\n")) << registered();
    EXPECT_EQ(oxctl({"-g", "stop"}, &out), 0) << out;
    EXPECT_EQ(calls("configurator"), "-u reconfig\n") << out;
    EXPECT_EQ(calls("rsh"), std::string("node2 -n ").append(dir_.file("configurator")) +
                                " -u reconfig\nnode2 -n " + dir_.file("configurator") + " -u stop\n")
        << out;
}

// Only a daemon of a configured machine is served: another Unix user's request is refused in the handler,
// a machine outside the administration file at the connection; neither registers anything.
TEST_F(MasterConfigDbSqliteTest, RequestsFromOthersAreRefused) {
    // A master behind Oxbar.cfg: only a request that is served may make it read its configuration again.
    std::ofstream(dir_.file("Oxbar.cfg"), std::ios::app) << "# touched\n";
    ASSERT_EQ(rawConfig("stranger.invalid").code, 99);
    EXPECT_TRUE(master_.waitLog("Connection from stranger.invalid")) << master_.log();
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        const int port = port_;
        const std::string munge = munge_;
        for (int command : {RAW_CFG, CONFIG_STATS, DEREGISTER_HOST}) {
            EXPECT_EQ(0, run_as(pw->pw_uid, pw->pw_gid, [&] {
                          Request r(port, munge, command, MasterTestConfig::host());
                          int code = 99;
                          // Nothing is answered.
                          return r.sent && !r.stream->route(code) ? 0 : 1;
                      }));
        }
        EXPECT_TRUE(master_.waitLog("RawCfgCmd refused: user nobody")) << master_.log();
        EXPECT_TRUE(master_.waitLog("ConfigStats refused: user nobody")) << master_.log();
        EXPECT_TRUE(master_.waitLog("DeregisterHostCmd refused: user nobody")) << master_.log();
    }
    EXPECT_EQ(registered(), "");
    EXPECT_EQ(countInLog(kReconfiguring), 0) << master_.log();
    // The daemon's own request is served, and that one reads the configuration again.
    EXPECT_EQ(configStats().code, 0);
    EXPECT_EQ(countInLog(kReconfiguring), 1) << master_.log();
}

}  // namespace
