// oxconfig against real databases through the ODBC driver manager (SQLite, and a private PostgreSQL server),
// its word splitting and the Nimbex file conversion.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cm/CmTestConfig.h"
#include "commands/AdminCommands.h"
#include "commands/CommandRun.h"
#include "commands/ConfigConvert.h"
#include "commands/OdbcSources.h"
#include "fakes/OtherUser.h"
#include "thread/WaitUntil.h"

namespace {

// Returns the file byte for byte. A file that cannot be opened reads as an empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A cluster's files (Oxbar.cfg naming its configuration file) and a private ODBC set-up with the data
// source "oxtest" on the backend.
class OxconfigFixture : public testing::Test {
  protected:
    // Sets up the data source first, then the cluster's files. The skip returns only from here,
    // but it marks the test, so the body does not run once SetUp is over; a caller should have
    // nothing after this call.
    void start(const std::string& backend) {
        source_ = std::make_unique<odbc_test::Source>(backend, dir_.path());
        if (!source_->ready()) GTEST_SKIP() << "no " << backend << " data source can be set up here";
        CmTestConfig(dir_).set("MAX_TOP_DOGS", "1").set("SCHEDULER_TYPE", "BACKFILL").write();
        dir_.write("Oxbar_dsn", "DSN = oxtest\n");
    }
    std::unique_ptr<CommandRun> command(std::vector<std::string> words, const passwd* as = nullptr) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/oxconfig";
        // Running as another user changes both the program and its words, so it has to come before
        // the CommandRun is built from them.
        if (as) run_as_other(*as, &binary, &words);
        auto run = std::make_unique<CommandRun>(dir_.path(), binary, std::move(words));
        // The two ODBC variables point the driver manager at the private set-up of source_, so
        // start() must have been called before.
        run->env("OXBAR_CFG", dir_.file("Oxbar.cfg"))
            .env("ODBCSYSINI", source_->sysini())
            .env("ODBCINI", source_->ini())
            .env("LSAN_OPTIONS", odbc_test::kLsanOptions);
        return run;
    }
    // Runs to the end; the status, the output in *out.
    int run(std::vector<std::string> words, std::string* out, const std::string& input = "") {
        auto r = command(std::move(words));
        r->input(input);
        const int rc = r->run();
        *out = r->out() + r->err();
        return rc;
    }
    // The first load of the database, which the tests of later loads and of single keywords build
    // on.
    void initialise() {
        std::string out;
        ASSERT_EQ(run({"-i", "-q"}, &out), 0) << out;
        ASSERT_NE(out.find("oxconfig: The database initialization has completed.\n"), std::string::npos) << out;
    }
    CmTestDir dir_;
    // Declared after dir_ and so destroyed before it: a database server is stopped while the
    // folder with its ODBC files still exists.
    std::unique_ptr<odbc_test::Source> source_;
};

// The database tests, on SQLite and on PostgreSQL.
class OxconfigTest : public OxconfigFixture, public testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override { start(GetParam()); }
};

// The backend's name is also the name of the test instance.
INSTANTIATE_TEST_SUITE_P(Backends, OxconfigTest, testing::Values("sqlite", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

TEST_P(OxconfigTest, InitialisesTheDatabaseAndPointsOxbarCfgAtIt) {
    std::string out;
    ASSERT_EQ(run({"-i", "-q"}, &out), 0) << out;
    EXPECT_NE(out.find("Oxbarrow tables are being created in the oxtest database.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from the following file or files:\n" + dir_.file("Oxbar_config") + "\n"), std::string::npos)
        << out;
    const std::string cfg = read_file(dir_.file("Oxbar.cfg"));
    // The old settings are turned into comments, not removed, and the new OxbarDB line goes to the
    // end of the file.
    EXPECT_NE(cfg.find("\n#OxbarConfig = Oxbar_config\n"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\n#OxbarDB = none\n"), std::string::npos) << cfg;
    // The expected last line is 17 characters long with its newline: 7 for the keyword, 3 for " =
    // ", 6 for oxtest and 1 for the line end.
    EXPECT_EQ(cfg.substr(cfg.size() - 17), "OxbarDB = oxtest\n") << cfg;

    // A second load asks first: "n" and the end of input change nothing.
    for (const char* input : {"n\n", ""}) {
        // The file has to be named with -f from now on, as the first load commented out the
        // OxbarConfig line. Declining is not an error: the status is 0.
        ASSERT_EQ(run({"-i", "-f", dir_.file("Oxbar_config")}, &out, input), 0) << out;
        EXPECT_NE(out.find("already contains Oxbarrow configuration data.\nDo you want to replace"), std::string::npos)
            << out;
        EXPECT_NE(out.find("The database was not initialized.\n"), std::string::npos) << out;
        EXPECT_EQ(read_file(dir_.file("Oxbar.cfg")), cfg);
    }
    // The "x" is no answer, so the question is put again before "y" is accepted.
    ASSERT_EQ(run({"-i", "-f", dir_.file("Oxbar_config")}, &out, "x\ny\ny\n"), 0) << out;
    EXPECT_NE(out.find("Enter y or n: "), std::string::npos) << out;
    EXPECT_NE(out.find("The database initialization has completed."), std::string::npos) << out;
}

TEST_P(OxconfigTest, ChangesAndShowsKeywordsPerMachine) {
    initialise();
    std::string out;
    // An unknown keyword gets a line of its own and does not change the status.
    ASSERT_EQ(run({"-d", "MAX_TOP_DOGS", "SCHEDULER_TYPE", "NO_SUCH_KEYWORD"}, &out), 0) << out;
    EXPECT_EQ(out,
              "MAX_TOP_DOGS = 1\nSCHEDULER_TYPE = BACKFILL\n"
              "No configured default value has been set for NO_SUCH_KEYWORD.\n");
    ASSERT_EQ(run({"-c", "MAX_TOP_DOGS", "=", "3"}, &out), 0) << out;
    EXPECT_EQ(out, "");
    // With -h the value is stored for node2 alone; the default read next is still 3.
    ASSERT_EQ(run({"-h", "node2", "-c", "MAX_TOP_DOGS", "=", "5"}, &out), 0) << out;
    ASSERT_EQ(run({"-d", "MAX_TOP_DOGS"}, &out), 0) << out;
    EXPECT_EQ(out, "MAX_TOP_DOGS = 3\n");
    // A machine without a value of its own is answered with the default: node2 shows its 5, node3
    // falls back to 3.
    ASSERT_EQ(run({"-h", "node2", "node3", "-d", "MAX_TOP_DOGS"}, &out), 0) << out;
    EXPECT_EQ(out,
              "node2:MAX_TOP_DOGS = 5\n"
              "No configured value has been set for MAX_TOP_DOGS on node3.\n"
              "The configured default value: 3 is used.\n");
    // Values are data, never statement text.
    const std::string nasty = "a'b\";DROP TABLE TOX_Keyword;--";
    ASSERT_EQ(run({"-c", "SOME_TEXT", "=", nasty}, &out), 0) << out;
    ASSERT_EQ(run({"-d", "SOME_TEXT", "MAX_TOP_DOGS"}, &out), 0) << out;
    EXPECT_EQ(out, "SOME_TEXT = " + nasty + "\nMAX_TOP_DOGS = 3\n");
}

// A Nimbex file alone (Oxbar.cfg names no configuration file) loads its ox-config stanza; the file is named
// in the list of files and the temporary files are gone afterwards.
TEST_P(OxconfigTest, InitialisesFromANimbexFileAlone) {
    // Replaces the file written by start() with one that has no OxbarConfig line, so the Nimbex
    // file is the only source of keywords.
    dir_.write("Oxbar.cfg", "OxbarUserid = " + CmTestConfig::user() +
                                "\nOxbarGroupid = " + CmTestConfig::group() + "\nOxbarDB = none\n");
    const std::string nimbex = dir_.file("cluster.nimbex");
    // MAX_TOP_DOGS stands twice: the 9 belongs to the stanza "other" and must be skipped, the 4
    // belongs to ox-config and must be loaded.
    dir_.write("cluster.nimbex",
               "other: skipped\nMAX_TOP_DOGS = 9\nox-config:\nMAX_TOP_DOGS = 4\n"
               "SCHEDULER_TYPE = BACKFILL\n");
    // The temporary files are made in /tmp, where a test run beside this one makes its own.
    auto temporaries = [] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/tmp"))
            if (e.path().filename().string().rfind("Oxbar_config.", 0) == 0) names.insert(e.path().string());
        return names;
    };
    // Has to be taken before the command runs; afterwards its own files could not be told from
    // those that were there already.
    const std::set<std::string> before = temporaries();
    std::string out;
    ASSERT_EQ(run({"-i", "-q", "-t", nimbex}, &out), 0) << out;
    EXPECT_NE(out.find("from the following file or files:\n" + nimbex + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("oxconfig: The database initialization has completed.\n"), std::string::npos) << out;
    // A file that is new since the start is another run's while it goes away; this run's would stay.
    EXPECT_TRUE(wait_until([&] {
        for (const std::string& name : temporaries())
            if (!before.count(name)) return false;
        return true;
    }));
    ASSERT_EQ(run({"-d", "MAX_TOP_DOGS", "SCHEDULER_TYPE"}, &out), 0) << out;
    EXPECT_EQ(out, "MAX_TOP_DOGS = 4\nSCHEDULER_TYPE = BACKFILL\n");
}

TEST_P(OxconfigTest, AConfigurationWithFaultsIsNotLoaded) {
    initialise();
    dir_.write("bad_config", "MAX_TOP_DOGS = lots\n");
    std::string out;
    // Faults in the configuration have a status of their own, 253, apart from the 255 of a
    // database that cannot be reached.
    EXPECT_EQ(run({"-i", "-q", "-f", dir_.file("bad_config")}, &out), 253) << out;
    EXPECT_NE(out.find("value of MAX_TOP_DOGS: expected a whole number"), std::string::npos) << out;
    EXPECT_NE(out.find("2544-013 Configuration errors were found"), std::string::npos) << out;
    // The file is checked before the stored data is replaced, so the value of the first load can
    // still be read.
    ASSERT_EQ(run({"-d", "MAX_TOP_DOGS"}, &out), 0) << out;
    EXPECT_EQ(out, "MAX_TOP_DOGS = 1\n") << "the old data stays";
}

TEST_P(OxconfigTest, AnUnreachableDatabaseLeavesOxbarCfgAsItWas) {
    // Names a data source that odbc.ini does not define, so the connection fails.
    dir_.write("Oxbar_dsn", "DSN = nosuch\n");
    const std::string before = read_file(dir_.file("Oxbar.cfg"));
    std::string out;
    EXPECT_EQ(run({"-i", "-q"}, &out), 255) << out;
    EXPECT_NE(out.find("2544-001 Cannot connect to the database defined by the DSN stanza nosuch."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("The database was not initialized.\n"), std::string::npos) << out;
    // Oxbar.cfg may point at the database only after a load has succeeded, so here it must not
    // differ by a single byte.
    EXPECT_EQ(read_file(dir_.file("Oxbar.cfg")), before);
}

TEST_P(OxconfigTest, OnlyRootOrTheOxbarUserInitialises) {
    const passwd* nobody = ::getpwnam("nobody");
    // Only root can start a command as another user, so the test is skipped for everyone else.
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
    auto r = command({"-i", "-q"}, nobody);
    EXPECT_EQ(r->run(), 255) << r->out() << r->err();
    EXPECT_NE(r->out().find("2539-615 The -i command must be run as root."), std::string::npos) << r->out();
}

// A kill at any moment leaves Oxbar.cfg whole: its old text or its new one.
TEST_P(OxconfigTest, KilledAtAnyMomentOxbarCfgStaysWhole) {
    const std::string before = read_file(dir_.file("Oxbar.cfg"));
    // A fixed seed gives the same waiting times in each run of the test. With rng() % 20 there are
    // 0 to 19 polls of 2 ms, so the kill comes between at once and about 38 ms after the start.
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        auto r = command({"-i", "-q"});
        r->start();
        // A moment anywhere in the run: some polls of up to 2 ms.
        for (int n = static_cast<int>(rng() % 20); n > 0 && r->running(); --n) ::poll(nullptr, 0, 2);
        r->kill(SIGKILL);
        // The process must be gone before the file is read; otherwise it could still be changing
        // it.
        r->wait();
        const std::string now = read_file(dir_.file("Oxbar.cfg"));
        // The new text needs both changes, the added OxbarDB line and the commented OxbarConfig
        // line. One without the other would be a file caught half way. The old text stays
        // acceptable for as long as no run has got through.
        const bool whole = now == before || (now.find("OxbarDB = oxtest\n") != std::string::npos &&
                                             now.find("#OxbarConfig = Oxbar_config\n") != std::string::npos);
        EXPECT_TRUE(whole) << "run " << i << ":\n" << now;
    }
}

// A command line that must be refused, the exit status, and a part of the message on either
// stream.
struct RefusalCase {
    const char* name;
    std::vector<std::string> words;
    int status;
    const char* text;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class OxconfigRefusalTest : public OxconfigFixture, public testing::WithParamInterface<RefusalCase> {
  protected:
    // The rows differ only in their words, so they run on SQLite alone.
    void SetUp() override { start("sqlite"); }
};

TEST_P(OxconfigRefusalTest, RefusesTheLine) {
    std::string out;
    EXPECT_EQ(run(GetParam().words, &out), GetParam().status) << out;
    EXPECT_NE(out.find(GetParam().text), std::string::npos) << out;
}

// Two options that exclude each other end with 1 and a message naming both; a line that does not
// fit the usage ends with 255. The usage asked for with -? gives 1 here. In WordsOfNoAssignment
// the "X" is refused because no "=" follows it.
INSTANTIATE_TEST_SUITE_P(
    Lines, OxconfigRefusalTest,
    testing::Values(
        RefusalCase{"InitialiseAndDisplay", {"-i", "-d", "A"}, 1,
                    "2512-038 The -i option and the -d option are not compatible."},
        RefusalCase{"DisplayAndChange", {"-d", "A", "-c", "A", "=", "1"}, 1,
                    "2512-038 The -d option and the -c option are not compatible."},
        RefusalCase{"FilesWithoutInitialise", {"-f", "x"}, 255, "Usage: oxconfig"},
        RefusalCase{"HostsAlone", {"-h", "node2"}, 255, "Usage: oxconfig"},
        RefusalCase{"WordsOfNoAssignment", {"-c", "X", "MAX", "=", "5"}, 255, "Usage: oxconfig"},
        RefusalCase{"ShortUsage", {"-?"}, 1, "Usage: oxconfig"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(OxconfigWords, SplitIntoKeywordValueItems) {
    // A word followed by "=" opens a new item, and the words after it are joined to its value, so
    // "b" goes with LOG. An item closed by the next one has no blank at its end, the last one
    // keeps it. ">=" does not count as "=": it may stand inside a value but cannot open an item.
    // The first word must open one, and "=" itself is no keyword.
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::vector<std::string> items;
    } cases[] = {
        {{"MAX", "=", "5", "LOG", "=", "/tmp/a", "b"}, true, {"MAX = 5", "LOG = /tmp/a b "}},
        {{"A", "=", "1", "B", "=", "x", "y"}, true, {"A = 1", "B = x y "}},
        {{"START", "=", "(X", ">=", "3)"}, true, {"START = (X >= 3) "}},
        {{"A=1"}, true, {"A=1 "}},
        {{"X", "MAX", "=", "5"}, false, {}},
        {{"A", ">=", "3"}, false, {}},
        {{"=", "3"}, false, {}},
        {{"A", "=", "=", "1"}, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> items;
        EXPECT_EQ(strings_convert(c.words, &items), c.ok) << testing::PrintToString(c.words);
        // After a refusal the items are left unchecked, so a caller should not rely on them.
        if (c.ok) {
            EXPECT_EQ(items, c.items) << testing::PrintToString(c.words);
        }
    }
}

// The count covers ox-config and ox-regions stanzas, whatever the case of their letters. An
// ox-setup stanza is copied but not counted, so SetupOnly gives 0 with a filled file. A stanza
// ends at the next label, and the colon in "START = 10:30" does not make one. The ADMIN_FILE line
// is added only when there are regions to point at.
TEST(NimbexConversion, StanzasBecomeConfigurationAndAdministrationFiles) {
    CmTestDir dir;
    struct Case {
        const char* name;
        const char* input;
        int count;
        const char* config;  // <ADMIN> stands for the administration file's path
        const char* admin;
    } cases[] = {
        {"ConfigAndRegions",
         "before: skipped\nox-config:\nMAX_TOP_DOGS = 2\nSTART = 10:30\nox-regions: r1\n  members = a b\n"
         "other: x\nskipped = 1\n",
         2,
         "# Automatically generated from stanza ox-config of file <IN>.\n# ox-config:\nMAX_TOP_DOGS = 2\n"
         "START = 10:30\nADMIN_FILE = <ADMIN>\n",
         "\n# Automatically generated from stanza ox-regions of file <IN>.\nox-regions:  r1\n  members = a b\n"},
        {"SetupOnly", "ox-setup: A = 1\nB = 2\n", 0,
         "# Automatically generated from stanza ox-setup of file <IN>.\n# ox-setup:\n A = 1\nB = 2\n", ""},
        {"TwoConfigsNoRegions", "OX-CONFIG:\nA = 1\nox-config:\nB = 2\n", 2,
         "# Automatically generated from stanza OX-CONFIG of file <IN>.\n# OX-CONFIG:\nA = 1\n"
         "# Automatically generated from stanza ox-config of file <IN>.\n# ox-config:\nB = 2\n",
         ""},
    };
    for (const Case& c : cases) {
        const std::string in = dir.file(std::string(c.name) + ".nimbex");
        dir.write(std::string(c.name) + ".nimbex", c.input);
        TempConfigFile config, admin;
        config.path = dir.file(std::string(c.name) + ".config");
        admin.path = dir.file(std::string(c.name) + ".admin");
        // gen_tmp_configs gets both files already open. The paths matter as well, since that of
        // the administration file is written into the configuration.
        config.fd = ::open(config.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        admin.fd = ::open(admin.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(gen_tmp_configs(in, config, admin), c.count) << c.name;
        ::close(config.fd);
        ::close(admin.fd);
        // The paths are known only at run time, so the expected texts hold marks of 4 and 7
        // characters. Each loop goes on until no mark is left, as TwoConfigsNoRegions has <IN>
        // twice.
        auto expand = [&](std::string t) {
            for (size_t at; (at = t.find("<IN>")) != std::string::npos;) t.replace(at, 4, in);
            for (size_t at; (at = t.find("<ADMIN>")) != std::string::npos;) t.replace(at, 7, admin.path);
            return t;
        };
        EXPECT_EQ(read_file(config.path), expand(c.config)) << c.name;
        EXPECT_EQ(read_file(admin.path), expand(c.admin)) << c.name;
    }
    // Blanks before the name and before the colon are allowed. A colon after "=" belongs to a
    // value, and a line that starts with "#" is never a label.
    EXPECT_EQ(is_label_line("  ox-config :"), 1);
    EXPECT_EQ(is_label_line("SERVER = host:9000"), 0);
    EXPECT_EQ(is_label_line("# ox-config:"), 0);
}

}  // namespace
