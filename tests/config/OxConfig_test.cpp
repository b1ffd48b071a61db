// Reading the configuration set: the sample set, broken inputs, defaults, sources and reconfiguration.
#include "config/OxConfig.h"
#include "job/Expr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "config/ConfigTestUtil.h"
#include "config/HostUser.h"
#include "machine/OxMCluster.h"

namespace {

using ::testing::HasSubstr;

// Releases a reference taken by a lookup at the end of a scope.
struct Held {
    Stanza* st;
    explicit Held(Stanza* s) : st(s) {}
    ~Held() {
        // A lookup may have found nothing; then there is no reference to give back.
        if (st) st->rel_ref("test");
    }
    // Needs a stanza: compare st with null first where the lookup may fail.
    Stanza* operator->() const { return st; }
    // A copy would release the same reference a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// An Oxbar.cfg as read, naming config as the configuration file.
OxbarCfg plain_oxbar_cfg(const std::string& config = "") {
    OxbarCfg oc;
    // The struct is filled by hand, so no such file is read; the name turns up in messages about
    // the settings.
    oc.path = "Oxbar.cfg";
    oc.userid = oc.groupid = "oxbar";
    oc.config = config.c_str();
    return oc;
}

// A configuration object read from an OxbarCfg; the test owns its only reference.
class ConfigTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Uninstalling first drops the process's reference, so the loop below gives back the
        // test's own reference last.
        OxConfig::install(nullptr);
        for (OxConfig* c : owned_) c->rel_ref("test");
    }

    // Reads config (and whatever it names) with a plain Oxbar.cfg around it.
    OxConfig* read_config(const std::string& config_path, string* err, int* rc) {
        OxbarCfg oc = plain_oxbar_cfg(config_path);
        auto* cfg = new OxConfigCM;
        cfg->get_ref("test");
        // Recorded before the read, so an object whose read fails is released in TearDown as well.
        owned_.push_back(cfg);
        *rc = cfg->read(oc, err);
        return cfg;
    }
    // Returns the object even when the read failed; the failure is recorded and the test goes on.
    OxConfig* read_ok(const std::string& config_path) {
        string err;
        int rc = 0;
        OxConfig* cfg = read_config(config_path, &err, &rc);
        EXPECT_EQ(rc, 0) << err;
        return cfg;
    }
    // The returned text may hold several messages, so callers search it for a part instead of
    // comparing the whole.
    string read_error(const std::string& config_path) {
        string err;
        int rc = 0;
        read_config(config_path, &err, &rc);
        EXPECT_EQ(rc, -1);
        return err;
    }

    // One reference per entry. A test that releases an object early must also remove its entry, or
    // TearDown would release it again.
    std::vector<OxConfig*> owned_;
};

// The shipped sample set and its fixture copy read the same.
class SampleSetTest : public ConfigTest, public ::testing::WithParamInterface<std::string> {};

// Walks through one complete set and compares it with values written out here, so a change to the
// sample files must be made in both copies and in this test.
TEST_P(SampleSetTest, SampleSetReadsAsWritten) {
    const std::string dir = GetParam();
    auto* cfg = new OxConfigCM;
    cfg->get_ref("test");
    owned_.push_back(cfg);
    string err;
    // This form of read takes the folder, finds Oxbar.cfg in it and follows the names from there.
    // The other tests mostly pass a filled OxbarCfg instead.
    ASSERT_EQ(cfg->read(dir.c_str(), &err), 0) << err;
    const OxConfigCM& cm = *cfg;

    EXPECT_EQ(cm.oxbar_cfg().userid, "oxbar");
    EXPECT_EQ(cm.oxbar_cfg().config, (dir + "/Oxbar_config").c_str());
    // The list holds the configuration file and then the administration file; Oxbar.cfg itself is
    // not counted.
    ASSERT_EQ(cm.files().size(), 2u);
    EXPECT_EQ(cm.files()[1], (dir + "/Oxbar_admin").c_str());

    // Keywords and the central manager's settings.
    EXPECT_EQ(cm.min_cycle_delay(), 10);
    EXPECT_EQ(cm.max_cycle_delay(), 60);
    EXPECT_EQ(cm.max_top_dogs(), 2);
    EXPECT_EQ(cm.remove_completed_interval(), 600);
    EXPECT_DOUBLE_EQ(cm.loadavg_increment(), 0.5);
    EXPECT_EQ(cm.get_int64(Kw::MAX_CM_LOG), 64LL << 20);
    EXPECT_EQ(cm.get_string(Kw::CM_DEBUG), "locks queues 0x100000");
    EXPECT_EQ(cm.get_list(Kw::OXBAR_ADMIN), (std::vector<string>{"oxbar", "alice"}));
    EXPECT_TRUE(cm.is_set(Kw::NEGOTIATOR_COLLECTOR_PORT));
    // is_set tells a configured value from a default: this port is not in the files, yet get_int
    // below still answers with the built-in 9605.
    EXPECT_FALSE(cm.is_set(Kw::SCHEDD_STREAM_PORT));
    EXPECT_EQ(cm.get_int(Kw::SCHEDD_STREAM_PORT), 9605);
    // Fixes the position in the file: a line added above this keyword in either copy of the set
    // breaks the check.
    EXPECT_EQ(cm.value(Kw::RESERVATION_MIN_ADVANCE_TIME).line, 41);

    // The cluster.
    const OxCluster& cl = *cm.cluster();
    EXPECT_EQ(cl.scheduler_type(), kSchedulerBackfill);
    EXPECT_EQ(cl.sysprio_statement(), "SYSPRIO = 0 - (QDate)");
    EXPECT_EQ(cl.machprio_statement(), "MACHPRIO = 0 - (LoadAvg)");
    // Printed back from the parsed expression, without the keyword that the statement carries. The
    // two forms together show that text and expression agree.
    EXPECT_EQ(FormatExpression2(cl.sysprio()), "0 - (QDate)");
    EXPECT_EQ(FormatExpression2(cl.machprio()), "0 - (LoadAvg)");
    // The code of FULL, not a count.
    EXPECT_EQ(cl.preemption_support(), 2);
    EXPECT_TRUE(cl.is_admin("alice"));
    ASSERT_NE(cl.start_class("small"), nullptr);
    EXPECT_EQ(*cl.start_class("small"), "(small < 2) && (avuzoduzes < 4)");
    EXPECT_EQ(*cl.preempt_class("large"), "ALL:small");
    EXPECT_EQ(cl.start_class("large"), nullptr);
    // The default stanza is left out of the cluster's machine list, although stanza_names further
    // down does report it.
    EXPECT_EQ(cl.settings().machines, (std::vector<string>{"node1", "node2"}));
    EXPECT_EQ(cl.settings().central_managers, (std::vector<string>{"node1", "node2"}));

    // Machines: own values, then the machine default stanza.
    Held node1(cm.find_stanza("node1", kStanzaMachine, "test"));
    ASSERT_NE(node1.st, nullptr);
    EXPECT_TRUE(node1->get_bool(SKey::schedd_host));
    EXPECT_TRUE(node1->get_bool(SKey::master_node_exclusive));
    EXPECT_EQ(node1->get_int(SKey::max_starters), 2);
    EXPECT_EQ(node1->get_string(SKey::start), "(LoadAvg < 4.0)");
    const auto& classes = node1->get_items(SKey::class_);
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "small");
    EXPECT_EQ(classes[0].count, 2);
    EXPECT_EQ(classes[1].count, 1);
    ASSERT_EQ(node1->get_items(SKey::resources).size(), 2u);
    // The amount is still the text as written. Turning it into a number is left to the code that
    // fills a resource list.
    EXPECT_EQ(node1->get_items(SKey::resources)[1].value, "16 gb");
    EXPECT_EQ(node1->get_list(SKey::adapter_stanzas), (std::vector<string>{"node1-eth0"}));
    Held node2(cm.find_stanza("node2", kStanzaMachine, "test"));
    EXPECT_EQ(node2->get_int(SKey::provision_node), 1);
    EXPECT_EQ(node2->get_int(SKey::max_starters), 4);
    // The two machines differ here, which shows that the value set for node1 stays with node1.
    EXPECT_FALSE(node2->get_bool(SKey::master_node_exclusive));
    Held eth0(cm.find_stanza("node1-eth0", kStanzaAdapter, "test"));
    EXPECT_EQ(eth0->get_string(SKey::network_type), "ethernet");

    // Classes: limits, max_top_dogs from MAX_TOP_DOGS, user_limits entries.
    Held small(cm.find_stanza("small", kStanzaClass, "test"));
    EXPECT_EQ(small->get_int(SKey::priority), 10);
    EXPECT_EQ(small->get_int(SKey::maxjobs), 4);
    EXPECT_EQ(small->get_int(SKey::max_top_dogs), 2);
    // Limits are kept in seconds: 3600 is one hour and 3000 is 50 minutes.
    EXPECT_EQ(small->get_limit(SKey::wall_clock_limit).hard, 3600);
    EXPECT_EQ(small->get_limit(SKey::wall_clock_limit).soft, 3000);
    EXPECT_EQ(small->get_limit(SKey::cpu_limit).hard, -1);
    // An entry of user_limits is a stanza of its own beneath the class, so the lookup needs the
    // class as well as the user's name.
    Held alice_in_small(cm.find_substanza(small.st, "alice", kStanzaUserInClass, "test"));
    ASSERT_NE(alice_in_small.st, nullptr);
    EXPECT_EQ(alice_in_small->get_int(SKey::maxjobs), 1);
    EXPECT_EQ(alice_in_small->get_int(SKey::maxidle), 2);
    EXPECT_EQ(alice_in_small->get_int(SKey::maxqueued), 4);  // the class's default entry
    // find_substanza reports just an entry under that very name. get_substanza below falls back to
    // the class's default entry instead.
    EXPECT_EQ(cm.find_substanza(small.st, "bob", kStanzaUserInClass, "test"), nullptr);
    Held bob_in_small(cm.get_substanza(small.st, "bob", kStanzaUserInClass, "test"));
    EXPECT_EQ(bob_in_small->name(), "default");
    EXPECT_EQ(bob_in_small->get_int(SKey::maxqueued), 4);
    // Not set in the default entry, so unlimited: the maxjobs of alice applies to alice alone.
    EXPECT_EQ(bob_in_small->get_int(SKey::maxjobs), -1);

    Held large(cm.find_stanza("large", kStanzaClass, "test"));
    EXPECT_EQ(large->get_int(SKey::max_total_tasks), 64);  // the second pair of the label line
    EXPECT_EQ(large->get_int(SKey::max_top_dogs), 1);
    EXPECT_TRUE(large->get_bool(SKey::master_node_requirement));
    EXPECT_EQ(large->get_int(SKey::priority), 5);  // the class default stanza
    Held anyone_in_large(cm.get_substanza(large.st, "carol", kStanzaUserInClass, "test"));
    EXPECT_EQ(anyone_in_large->get_int(SKey::maxqueued), 8);  // user_limits of the class default stanza

    // Users and groups.
    Held alice(cm.find_stanza("alice", kStanzaUser, "test"));
    EXPECT_EQ(alice->get_int(SKey::maxqueued), 10);
    EXPECT_EQ(alice->get_int(SKey::maxjobs), 10);  // the user default stanza
    EXPECT_EQ(alice->get_int(SKey::max_reservation_duration), 7200);
    // Written in days and stored in seconds, hence 30 * 86400 = 2592000.
    EXPECT_EQ(alice->get_int64(SKey::max_reservation_expiration), 30 * 86400);
    EXPECT_EQ(alice->get_int(SKey::fair_shares), 100);
    EXPECT_EQ(alice->get_string(SKey::default_class), "small");
    Held staff(cm.find_stanza("staff", kStanzaGroup, "test"));
    EXPECT_EQ(staff->get_int(SKey::maxjobs), 20);
    // The set has no default stanza for groups, so an unset limit ends at the built-in -1.
    EXPECT_EQ(staff->get_int(SKey::maxqueued), -1);

    EXPECT_EQ(cm.stanza_names(kStanzaMachine), (std::vector<string>{"default", "node1", "node2"}));
    // The built-in group default is not listed, since the files do not write one.
    EXPECT_EQ(cm.stanza_names(kStanzaGroup), (std::vector<string>{"staff"}));
}

INSTANTIATE_TEST_SUITE_P(Sets, SampleSetTest,
                         ::testing::Values(std::string(OX_SOURCE_DIR) + "/etc", fixture_dir() + "/sample"));

// get_stanza falls back to the type's default stanza, configured or built in.
TEST_F(ConfigTest, DefaultStanzaFallback) {
    // Starts from the configuration file directly, with an OxbarCfg made by the test in place of
    // the sample's own.
    OxConfig* cfg = read_ok(fixture_dir() + "/sample/Oxbar_config");
    Held bob(cfg->get_stanza("bob", kStanzaUser, "test"));
    ASSERT_NE(bob.st, nullptr);
    // The name is how a caller can tell that it received the fallback and not a stanza for bob.
    EXPECT_EQ(bob->name(), "default");
    EXPECT_EQ(bob->get_int(SKey::maxjobs), 10);
    EXPECT_EQ(cfg->find_stanza("bob", kStanzaUser, "test"), nullptr);

    // No group default in the file: the built-in one, with every limit unlimited.
    Held nogroup(cfg->get_stanza("nogroup", kStanzaGroup, "test"));
    ASSERT_NE(nogroup.st, nullptr);
    // An empty file name marks a stanza that was not read from a file. Its limits can be queried,
    // but is_set stays false for them.
    EXPECT_TRUE(nogroup->file().empty());
    EXPECT_EQ(nogroup->get_int(SKey::maxjobs), -1);
    EXPECT_FALSE(nogroup->is_set(SKey::maxjobs));
    Held region(cfg->get_stanza("anywhere", kStanzaRegion, "test"));
    ASSERT_NE(region.st, nullptr);

    // A class without user_limits anywhere still has a default entry.
    TempDir tmp;
    tmp.write("admin", "c: type = class\n");
    // A second configuration object in the same test; both stay valid until TearDown, so stanzas
    // of the first can still be used.
    OxConfig* bare = read_ok(tmp.write("config", "ADMIN_FILE = admin\nMAX_TOP_DOGS = 3\n"));
    Held c(bare->find_stanza("c", kStanzaClass, "test"));
    Held entry(bare->get_substanza(c.st, "anyone", kStanzaUserInClass, "test"));
    ASSERT_NE(entry.st, nullptr);
    EXPECT_EQ(entry->get_int(SKey::maxqueued), -1);
    // The class sets no max_top_dogs, so it takes the cluster-wide MAX_TOP_DOGS of 3.
    EXPECT_EQ(c->get_int(SKey::max_top_dogs), 3);
}

// Pairs a faulty fixture with the message it must cause. The line is the one in the fixture, so
// adding or removing lines there means changing the number here.
struct BrokenCase {
    const char* file;
    int line;         // 0: the message names the file only
    const char* msg;  // "@" stands for the file's path
};

std::string expected_message(const std::string& path, const BrokenCase& c) {
    std::string msg = c.msg;
    for (size_t at = msg.find('@'); at != std::string::npos; at = msg.find('@')) msg.replace(at, 1, path);
    return path + (c.line ? ", line " + std::to_string(c.line) : "") + ": " + msg;
}

// Faults in the configuration file, from the shape of a line to the range of a value. The last
// message stops after its comma because the rest comes from the expression parser and is not fixed
// here.
const BrokenCase kBrokenConfigs[] = {
    {"no_equals.config", 3, "expected KEYWORD = value, found \"SCHEDULER_TYPE BACKFILL\""},
    {"bad_keyword_name.config", 3, "expected KEYWORD = value, \"1ST_KEYWORD\" is not a keyword name"},
    {"port_out_of_range.config", 2, "value of NEGOTIATOR_COLLECTOR_PORT: 70000 is out of range (0 to 65535)"},
    {"not_a_number.config", 2, "value of MAX_TOP_DOGS: expected a whole number, found \"many\""},
    {"bad_bool.config", 3, "value of MULTICLUSTER: expected true or false, found \"maybe\""},
    {"bad_choice.config", 1, "value of PREEMPTION_SUPPORT: expected one of NONE, FULL, NO_ADAPTER, found \"SOME\""},
    {"continued_past_end.config", 2, "the line continues past the end of the file"},
    {"index_missing.config", 2, "expected START_CLASS[name] = value"},
    {"index_not_taken.config", 1, "MAX_TOP_DOGS takes no [name]"},
    {"bad_size.config", 2, "value of MAX_CM_LOG: expected a size n [b|kb|mb|gb|tb], found \"12 parsecs\""},
    {"bad_bounds.config", 1, "value of FS_NOTIFY: the lower bound \"2mb\" is above the upper bound \"1mb\""},
    {"interval_zero.config", 1, "value of MACHINE_UPDATE_INTERVAL: 0 is out of range (1 to 2147483)"},
    {"bad_double.config", 1, "value of NEGOTIATOR_LOADAVG_INCREMENT: expected a number, found \"0.5x\""},
    {"bad_expression.config", 2, "value of SYSPRIO: expected an expression, "},
};

// Faults in the administration file. Some show in a single line, others only when stanzas are
// compared, such as a duplicate name or two clusters with local = true; those messages still name
// one line.
const BrokenCase kBrokenAdmins[] = {
    {"label_missing.admin", 1, "expected a stanza label \"name:\" before key = value"},
    {"no_type.admin", 3, "stanza \"node2\" has no type"},
    {"bad_type.admin", 2, "unknown stanza type \"computer\""},
    {"duplicate.admin", 3, "stanza \"node1\" of type machine is already defined at @, line 1"},
    {"soft_above_hard.admin", 3,
     "value of wall_clock_limit: the soft limit \"1:00:00\" is above the hard limit \"50:00\""},
    {"bad_time.admin", 2,
     "value of wall_clock_limit: expected a time [[hh:]mm:]ss with minutes and seconds below 60, found "
     "\"1:75:00\""},
    {"bad_class_list.admin", 2, "value of class: missing ) after \"small(\""},
    {"bad_user_limits.admin", 2, "value of user_limits: maxjobs of alice: expected a whole number, found \"lots\""},
    {"bad_resources.admin", 2,
     "value of resources: expected name(amount) with an amount n [unit] or ALL, found \"ConsumableCpus\""},
    {"nice_out_of_range.admin", 2, "value of nice: 40 is out of range (-20 to 19)"},
    {"pair_garbage.admin", 2, "expected key = value, found \"just some words\""},
    {"bad_days.admin", 2, "value of max_reservation_expiration: expected a number of days or -1, found \"-5\""},
    {"two_local_clusters.admin", 3, "cluster stanzas \"c1\" and \"c2\" both have local = true"},
    {"bad_cluster_address.admin", 5, "value of address: expected one host name or address, found \"a1;rm\""},
    {"bad_inbound_port.admin", 4, "value of inbound_schedd_port: 70000 is out of range (1 to 65535)"},
    {"duplicate_cluster.admin", 5, "stanza \"a\" of type cluster is already defined at @, line 3"},
    {"bad_local_bool.admin", 2, "value of local: expected true or false, found \"maybe\""},
};

// A missing setting belongs to no line, so those two rows use 0 and expect just the file's name.
const BrokenCase kBrokenOxbarCfgs[] = {
    {"unknown_key.oxbarcfg", 3, "unknown key OxbarConfg"},
    {"no_userid.oxbarcfg", 0, "OxbarUserid is not set"},
    {"no_config.oxbarcfg", 0, "neither OxbarConfig nor OxbarDB is set"},
};

TEST_F(ConfigTest, BrokenConfigurationFilesNameFileAndLine) {
    for (const BrokenCase& c : kBrokenConfigs) {
        std::string path = fixture_dir() + "/broken/" + c.file;
        // Matching a part leaves room for further messages in the same text.
        EXPECT_THAT(read_error(path).c_str(), HasSubstr(expected_message(path, c))) << c.file;
    }
}

TEST_F(ConfigTest, BrokenAdministrationFilesNameFileAndLine) {
    TempDir tmp;
    for (const BrokenCase& c : kBrokenAdmins) {
        std::string path = fixture_dir() + "/broken/" + c.file;
        // The fixture is reached through a small configuration file that names it by its full
        // path. That file is written anew in each pass.
        std::string config = tmp.write("config", "ADMIN_FILE = " + path + "\n");
        EXPECT_THAT(read_error(config).c_str(), HasSubstr(expected_message(path, c))) << c.file;
    }
}

TEST_F(ConfigTest, BrokenOxbarCfgNamesFileAndLine) {
    for (const BrokenCase& c : kBrokenOxbarCfgs) {
        std::string path = fixture_dir() + "/broken/" + c.file;
        OxbarCfg oc;
        string err;
        // Calls the reader of Oxbar.cfg directly, as these faults appear before any configuration
        // object is involved.
        EXPECT_EQ(read_oxbar_cfg(path.c_str(), &oc, &err), -1) << c.file;
        EXPECT_THAT(err.c_str(), HasSubstr(expected_message(path, c))) << c.file;
    }
}

// Every file of the set is opened without waiting: a FIFO or a device in its place is refused at once
// (opening a FIFO for reading would wait for a writer that never comes).
struct NotRegularCase {
    // Also becomes the suffix of the test's name, where googletest accepts only letters, digits
    // and underscores.
    const char* name;
    const char* fifo;  // the file of the set that is a FIFO
};

// googletest finds this by argument-dependent lookup and uses it in its output; without it, the
// struct would be printed as raw bytes.
void PrintTo(const NotRegularCase& c, std::ostream* os) { *os << c.name; }

class NotRegularFile : public ConfigTest, public ::testing::WithParamInterface<NotRegularCase> {};

TEST_P(NotRegularFile, IsRefusedWithoutWaiting) {
    TempDir tmp;
    // A complete and valid set is written first, so the one file replaced below is the only cause
    // of failure.
    tmp.write("Oxbar.cfg", "OxbarUserid = oxbar\nOxbarGroupid = oxbar\nOxbarConfig = config\n");
    tmp.write("config", "LOCAL_CONFIG = local\nADMIN_FILE = admin\n");
    tmp.write("local", "MAX_TOP_DOGS = 2\n");
    tmp.write("admin", "node1: type = machine\n");
    const std::string fifo = tmp.file(GetParam().fifo);
    // mkfifo fails with EEXIST when the path is taken, so the regular file has to go first.
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto* cfg = new OxConfigCM;
    cfg->get_ref("test");
    owned_.push_back(cfg);
    string err;
    EXPECT_EQ(cfg->read(tmp.path().c_str(), &err), -1);
    // The message names the replaced file, which shows that the files leading to it were accepted.
    EXPECT_THAT(err.c_str(), HasSubstr(fifo + ": not a regular file"));
}

INSTANTIATE_TEST_SUITE_P(Files, NotRegularFile,
                         ::testing::Values(NotRegularCase{"OxbarCfg", "Oxbar.cfg"},
                                           NotRegularCase{"Configuration", "config"},
                                           NotRegularCase{"LocalConfiguration", "local"},
                                           NotRegularCase{"AdministrationFile", "admin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each path is used as the configuration file. The open alone would not give the fault away:
// /dev/null opens and reads as empty, and /dev/zero never reaches an end.
TEST_F(ConfigTest, DevicesAndFoldersAreNotConfigurationFiles) {
    for (const char* path : {"/dev/null", "/dev/zero", "/tmp"})
        EXPECT_THAT(read_error(path).c_str(), HasSubstr(std::string(path) + ": not a regular file")) << path;
}

TEST_F(ConfigTest, EveryFaultIsReportedUpToALimit) {
    TempDir tmp;
    // Three different faults: no equals sign, a word where a number belongs, and a 2 where true or
    // false belongs. A single read must report them all, so it may not stop at the first.
    std::string three = tmp.write("three", "A B\nMAX_TOP_DOGS = x\nMULTICLUSTER = 2\n");
    string err = read_error(three);
    EXPECT_THAT(err.c_str(), HasSubstr(", line 1: "));
    EXPECT_THAT(err.c_str(), HasSubstr(", line 2: "));
    EXPECT_THAT(err.c_str(), HasSubstr(", line 3: "));

    std::string many;
    for (int i = 0; i < 30; ++i) many += "bad line\n";
    err = read_error(tmp.write("many", many));
    EXPECT_THAT(err.c_str(), HasSubstr(", line 20: "));
    EXPECT_THAT(err.c_str(), ::testing::Not(HasSubstr(", line 21: ")));
    EXPECT_THAT(err.c_str(), HasSubstr("(further errors are not shown)"));
    EXPECT_THAT(read_error(tmp.file("missing")).c_str(), HasSubstr("missing: cannot open"));
}

TEST_F(ConfigTest, LastAssignmentWinsAndKeywordsIgnoreCase) {
    TempDir tmp;
    OxConfig* cfg = read_ok(tmp.write("config",
                                      "max_top_dogs = many\n"  // overridden below, so never an error
                                      "Max_Top_Dogs = 1\n"
                                      "MAX_TOP_DOGS = 3\n"
                                      "LOG = /var/log\n"
                                      "SPOOL = $(LOG)/spool\n"));
    EXPECT_EQ(cfg->get_int(Kw::MAX_TOP_DOGS), 3);
    EXPECT_EQ(cfg->value(Kw::MAX_TOP_DOGS).line, 3);
    EXPECT_EQ(cfg->get_string(Kw::SPOOL), "$(LOG)/spool");  // no macro expansion
}

TEST_F(ConfigTest, UnknownKeywordsAndKeysAreKept) {
    TempDir tmp;
    tmp.write("admin", "node1: type = machine\n  colour = deep blue\n  maxqueued = 3\n");
    OxConfig* cfg = read_ok(tmp.write("config", "ADMIN_FILE = admin\nFavourite_Colour = blue\nODD[x] = 1\n"));
    ASSERT_NE(cfg->find_unknown("favourite_colour"), nullptr);
    // The lookup ignores case, and the value is kept as plain text because no table entry says how
    // to read it.
    EXPECT_EQ(cfg->find_unknown("FAVOURITE_COLOUR")->text, "blue");
    EXPECT_EQ(cfg->find_unknown("odd[x]")->text, "1");
    // Unknown keywords are listed in upper case, but the part in brackets keeps its own: ODD[x].
    EXPECT_EQ(cfg->unknown_keywords(), (std::vector<string>{"FAVOURITE_COLOUR", "ODD[x]"}));
    Held node1(cfg->find_stanza("node1", kStanzaMachine, "test"));
    ASSERT_NE(node1->find("colour"), nullptr);
    EXPECT_EQ(node1->find("colour")->text, "deep blue");
    EXPECT_EQ(node1->find("maxqueued")->text, "3");  // a user key in a machine stanza is kept as text
}

TEST_F(ConfigTest, LocalConfigOverridesTheConfigurationFile) {
    TempDir tmp;
    tmp.write("node.local", "# local\nMAX_TOP_DOGS = 5\n");
    // MAX_TOP_DOGS = 2 comes after the LOCAL_CONFIG line and still loses. The local file wins
    // because of what it is, not because of the order of the lines.
    std::string config = tmp.write("config", "LOCAL_CONFIG = node.local\nMAX_TOP_DOGS = 2\nMAX_RESERVATIONS = 4\n");
    OxConfig* cfg = read_ok(config);
    EXPECT_EQ(cfg->get_int(Kw::MAX_TOP_DOGS), 5);
    EXPECT_EQ(cfg->value(Kw::MAX_TOP_DOGS).file, tmp.file("node.local").c_str());
    EXPECT_EQ(cfg->value(Kw::MAX_TOP_DOGS).line, 2);
    EXPECT_EQ(cfg->get_int(Kw::MAX_RESERVATIONS), 4);
    // The relative name is stored as a full path, so it no longer depends on the folder of the
    // configuration file.
    EXPECT_EQ(cfg->get_string(Kw::LOCAL_CONFIG), tmp.file("node.local").c_str());
    EXPECT_EQ(cfg->files().size(), 2u);

    // A local file cannot name another one, so there is no chain of files to follow.
    tmp.write("node.local", "LOCAL_CONFIG = other\n");
    EXPECT_THAT(read_error(config).c_str(),
                HasSubstr(", line 1: LOCAL_CONFIG cannot be set in the local configuration file"));
    // A local file that is named must exist: its absence is an error, not an empty set of
    // overrides.
    std::remove(tmp.file("node.local").c_str());
    EXPECT_THAT(read_error(config).c_str(), HasSubstr("node.local: cannot open"));
}

TEST_F(ConfigTest, OxbarCfgLocation) {
    const char* saved = std::getenv("OXBAR_CFG");
    // Copied, because setenv and unsetenv may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    unsetenv("OXBAR_CFG");
    // Without an argument or the variable, the fixed system path is left. The checks below add the
    // variable and then the argument, each overriding the one before.
    EXPECT_EQ(oxbar_cfg_path(nullptr), "/etc/Oxbar.cfg");
    setenv("OXBAR_CFG", "/x/Oxbar.cfg", 1);
    EXPECT_EQ(oxbar_cfg_path(nullptr), "/x/Oxbar.cfg");
    EXPECT_EQ(oxbar_cfg_path("/dir"), "/dir/Oxbar.cfg");  // -C wins
    std::string sample = fixture_dir() + "/sample";
    setenv("OXBAR_CFG", (sample + "/Oxbar.cfg").c_str(), 1);
    auto* cfg = new OxConfig;
    cfg->get_ref("test");
    owned_.push_back(cfg);
    string err;
    // The null argument leaves the choice to the variable set above, so this covers the whole way
    // from the environment to the configuration file.
    EXPECT_EQ(cfg->read(nullptr, &err), 0) << err;
    EXPECT_EQ(cfg->oxbar_cfg().config, (sample + "/Oxbar_config").c_str());
    // Puts the environment back for later tests in this process; a variable that was not set
    // before is removed instead of being left empty.
    if (saved)
        setenv("OXBAR_CFG", keep.c_str(), 1);
    else
        unsetenv("OXBAR_CFG");
}

// Stands in for the database and picks its behaviour by the name of the data source: "down" fails
// with its own text, "bad" adds a value that cannot be parsed, and any other name yields a correct
// set.
int fake_db_reader(const OxbarCfg& cfg, ConfigRecords* out, string* err) {
    if (cfg.db == "down") {
        *err = "data source down: not reachable";
        return -1;
    }
    out->keywords = {{"SCHEDULER_TYPE", "API"}, {"START_CLASS[a]", "(a < 1)"}};
    if (cfg.db == "bad") out->keywords.push_back({"MAX_TOP_DOGS", "lots"});
    // The entries of n1 are split by one of class a, so the records have to be gathered by type
    // and name and not by their order.
    out->stanza_entries = {{"machine", "n1", "max_starters", "3"}, {"class", "a", "priority", "7"},
                           {"machine", "n1", "schedd_host", "true"}};
    return 0;
}

TEST_F(ConfigTest, ConfigurationDatabaseThroughItsReader) {
    OxbarCfg oc = plain_oxbar_cfg();
    // The configuration file name stays empty, which leaves the data source as the only place to
    // read from.
    oc.db = "good";
    auto* cfg = new OxConfig;
    cfg->get_ref("test");
    owned_.push_back(cfg);
    string err;
    // No reader has been registered yet, so naming a data source is an error.
    EXPECT_EQ(cfg->read(oc, &err), -1);
    EXPECT_THAT(err.c_str(), HasSubstr("Oxbar.cfg: OxbarDB names the data source good"));

    // The reader is set on the class, not on the object, and stays for the whole process until it
    // is reset at the end of this test.
    OxConfig::set_database_reader(fake_db_reader);
    // The same object is read again after its failed attempt, and that attempt must leave nothing
    // behind that disturbs this one.
    ASSERT_EQ(cfg->read(oc, &err), 0) << err;
    EXPECT_EQ(cfg->cluster()->scheduler_type(), kSchedulerApi);
    EXPECT_EQ(*cfg->cluster()->start_class("a"), "(a < 1)");
    Held n1(cfg->find_stanza("n1", kStanzaMachine, "test"));
    ASSERT_NE(n1.st, nullptr);
    EXPECT_EQ(n1->get_int(SKey::max_starters), 3);
    EXPECT_TRUE(n1->get_bool(SKey::schedd_host));
    oc.db = "bad";
    EXPECT_EQ(cfg->read(oc, &err), -1);
    // Records have no file or line, so messages begin with the name of the data source instead.
    EXPECT_THAT(err.c_str(), HasSubstr("database bad: value of MAX_TOP_DOGS: expected a whole number"));
    oc.db = "down";
    EXPECT_EQ(cfg->read(oc, &err), -1);
    // The reader's own text is passed on behind the same prefix.
    EXPECT_THAT(err.c_str(), HasSubstr("database down: data source down: not reachable"));
    OxConfig::set_database_reader(nullptr);
}

TEST_F(ConfigTest, SchedulerTypeAndPrioritiesOfTheCluster) {
    // Case does not matter. An empty value and an unknown name such as GANG both give
    // HOLD_AND_DEFER without an error.
    struct Case {
        const char* text;
        SchedulerType type;
    } const cases[] = {{"BACKFILL", kSchedulerBackfill}, {"backfill", kSchedulerBackfill}, {"API", kSchedulerApi},
                       {"HOLD_AND_DEFER", kSchedulerHoldAndDefer}, {"", kSchedulerHoldAndDefer},
                       {"GANG", kSchedulerHoldAndDefer}};
    TempDir tmp;
    for (const Case& c : cases) {
        OxConfig* cfg = read_ok(tmp.write("config", std::string("SCHEDULER_TYPE = ") + c.text + "\n"));
        EXPECT_EQ(cfg->cluster()->scheduler_type(), c.type) << c.text;
        // No priority expression is configured, so the statement is an empty string and not a
        // keyword without a value.
        EXPECT_FALSE(cfg->cluster()->has_sysprio());
        EXPECT_EQ(cfg->cluster()->machprio_statement(), "");
    }
}

// The cluster stanzas make the multicluster's member records: roles, usage, the address for names that do
// not resolve, and this cluster's own record; outside a multicluster there are none.
TEST_F(ConfigTest, ClusterStanzasMakeTheMembers) {
    TempDir tmp;
    tmp.write("admin",
              "m: type = cluster\n"
              "   inbound_hosts = m1 m2\n   outbound_hosts = m1\n   inbound_schedd_port = 9700\n"
              "   main_scale_across_cluster = true\n   address = 127.0.0.1\n"
              "a: type = cluster\n   local = true\n   allow_scale_across_jobs = true\n"
              "b: type = cluster\n   inbound_hosts = b1\n");
    struct Case {
        const char* multicluster;
        bool members;
    } const cases[] = {{"true", true}, {"false", false}};
    // Both passes read the same stanzas. MULTICLUSTER alone decides whether members are made from
    // them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.multicluster);
        std::string config =
            tmp.write("config", std::string("ADMIN_FILE = admin\nMULTICLUSTER = ") + c.multicluster + "\n");
        const OxCluster& cl = *read_ok(config)->cluster();
        // The cluster's name comes from the stanza with local = true and is there in both passes.
        EXPECT_EQ(cl.name(), "a");
        OxMCluster* own = cl.getMCluster("test");
        if (!c.members) {
            EXPECT_EQ(own, nullptr);
            EXPECT_EQ(cl.getRemoteCluster(string("m"), "test"), nullptr);
            EXPECT_FALSE(cl.isScaleAcrossLocal());
            continue;
        }
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->name(), "a");
        // This cluster's own record starts as up and in contact, as there is no first contact to
        // wait for.
        EXPECT_EQ(own->flags(), unsigned(OxMCluster::kLocal | OxMCluster::kUp | OxMCluster::kContact));
        EXPECT_TRUE(cl.isScaleAcrossLocal());
        // a allows scale-across jobs but is not marked as the main cluster; that mark is on m.
        EXPECT_FALSE(cl.isScaleAcrossMain());
        // The lookup took a reference for the caller, so each record found here is given back by
        // hand.
        own->rel_ref("test");

        OxMCluster* m = cl.getMainCluster("test");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->name(), "m");
        EXPECT_EQ(m->flags(),
                  unsigned(OxMCluster::kMain));  // neither up nor in contact before the first contact
        EXPECT_EQ(m->usage().inbound_hosts, (std::vector<string>{"m1", "m2"}));
        EXPECT_EQ(m->usage().outbound_hosts, (std::vector<string>{"m1"}));
        EXPECT_EQ(m->usage().inbound_schedd_port, 9700);
        // m2 is a made-up name that is expected not to resolve, so the stanza's address is used. b
        // has no address, and its host name comes back unchanged below.
        EXPECT_EQ(m->usage().connectHost("m2"), "127.0.0.1");
        m->rel_ref("test");

        OxMCluster* b = cl.getRemoteCluster(string("b"), "test");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->flags(), 0u);
        EXPECT_EQ(b->usage().inbound_schedd_port, 9605);  // the built-in default
        EXPECT_EQ(b->usage().connectHost("b1"), "b1");
        b->rel_ref("test");
    }
}

// The cluster's floating resources and its switch networks come from the configuration.
TEST_F(ConfigTest, FloatingResourcesAndNetworkIdsOfTheCluster) {
    TempDir tmp;
    tmp.write("admin", "a1: type = adapter\n    network_id = 30\n"
                       "a2: type = adapter\n    network_id = 7\n"
                       "a3: type = adapter\n    network_id = 30\n"
                       "eth: type = adapter\n    network_type = ethernet\n");
    OxConfig* cfg = read_ok(tmp.write("config", "ADMIN_FILE = " + tmp.file("admin") +
                                                    "\nFLOATING_RESOURCES = spice(5) Licenses(2 kb) tokens(ALL)\n"));
    OxCluster* cluster = cfg->cluster();
    ASSERT_NE(cluster->getResource("SPICE", 0), nullptr);
    EXPECT_EQ(cluster->getResource("spice", 0)->initial(), 5);
    // The unit is multiplied out even for a resource that is not memory: 2 kb is 2 * 1024 = 2048.
    EXPECT_EQ(cluster->getResource("licenses", 0)->total(), 2048);
    EXPECT_NE(cluster->getResource("tokens", 0)->flags() & OxResource::kAll, 0);
    EXPECT_EQ(cluster->getResource("ConsumableCpus", 0), nullptr);
    Vector<unsigned long> ids;
    cluster->get_networkid_list_copy(ids);
    // Four adapters give two ids: 30 appears twice but is listed once, and the ethernet adapter
    // sets none. The list is in ascending order, although 30 comes first in the file.
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(ids[0], 7u);
    EXPECT_EQ(ids[1], 30u);
}

// Reconfiguration: a fresh object is installed whole, the count goes up, old stanzas are not current.
TEST_F(ConfigTest, ReconfigurationSwapsAndCounts) {
    TempDir tmp;
    tmp.write("admin", "n1: type = machine\n  max_starters = 1\nn2: type = machine\n");
    std::string config = tmp.write("config", "ADMIN_FILE = admin\nMAX_TOP_DOGS = 1\nSCHEDULER_TYPE = BACKFILL\n");
    OxConfig* first = read_ok(config);
    EXPECT_FALSE(first->isCurrent());  // not before it is installed

    OxConfig::install(first);
    // Taken as a starting point and not compared with a fixed number, because earlier tests in
    // this process may have installed configurations too.
    int count = OxConfig::global_config_count.load();
    EXPECT_TRUE(first->inUse());  // the test's reference and the process's
    {
        // The current configuration is looked at under the read lock; the block ends the lock
        // before the next install.
        ConfigReadLock lock;
        EXPECT_EQ(OxConfig::current(), first);
        EXPECT_EQ(OxConfig::this_cluster()->scheduler_type(), kSchedulerBackfill);
    }
    EXPECT_TRUE(first->isCurrent());
    // Plain pointers instead of Held, because these references must outlive the first
    // configuration and are released at a chosen point below.
    Stanza* old_n1 = first->find_stanza("n1", kStanzaMachine, "test");
    Stanza* old_n2 = first->find_stanza("n2", kStanzaMachine, "test");
    EXPECT_TRUE(old_n1->isCurrent());

    // n2 leaves the configuration, n3 joins, settings change.
    tmp.write("admin", "n1: type = machine\n  max_starters = 4\nn3: type = machine\n");
    tmp.write("config", "ADMIN_FILE = admin\nMAX_TOP_DOGS = 7\nSCHEDULER_TYPE = API\n");
    // The same path is read into a new object, so the first one keeps its values until the swap.
    OxConfig* second = read_ok(config);
    OxConfig::install(second);
    EXPECT_EQ(OxConfig::global_config_count.load(), count + 1);
    {
        ConfigReadLock lock;
        EXPECT_EQ(OxConfig::current(), second);
        EXPECT_EQ(OxConfig::current()->get_int(Kw::MAX_TOP_DOGS), 7);
        EXPECT_EQ(OxConfig::this_cluster()->scheduler_type(), kSchedulerApi);
    }
    EXPECT_FALSE(first->isCurrent());
    EXPECT_TRUE(second->isCurrent());
    EXPECT_FALSE(old_n2->isCurrent());  // vanished
    // The name n1 still exists, but being current belongs to the object: a holder has to look the
    // stanza up again to see the new values.
    EXPECT_FALSE(old_n1->isCurrent());  // replaced by the new reading's n1
    Held new_n1(second->find_stanza("n1", kStanzaMachine, "test"));
    EXPECT_TRUE(new_n1->isCurrent());
    EXPECT_EQ(new_n1->get_int(SKey::max_starters), 4);
    EXPECT_EQ(second->find_stanza("n2", kStanzaMachine, "test"), nullptr);
    // n2 is gone, so get_stanza returns the machine default of the new reading, and that one is
    // current.
    Held default_n(second->get_stanza("n2", kStanzaMachine, "test"));
    EXPECT_TRUE(default_n->isCurrent());

    // A holder keeps its old stanza readable after the old configuration is gone.
    first->rel_ref("test");
    // The first object was the first one recorded. Its entry goes along with the reference, so
    // TearDown does not release it twice.
    owned_.erase(owned_.begin());
    // Still the 1 of the old reading, not the 4 that replaced it.
    EXPECT_EQ(old_n1->get_int(SKey::max_starters), 1);
    old_n1->rel_ref("test");
    old_n2->rel_ref("test");
}

TEST_F(ConfigTest, InstalledHostnameAnswersOfficialHostname) {
    TempDir tmp;
    OxbarCfg oc = plain_oxbar_cfg(tmp.write("config", ""));
    oc.hostname = "node7";
    // Not recorded in owned_: install takes the only reference, so removing the configuration also
    // ends the object.
    auto* cfg = new OxConfig;
    string err;
    ASSERT_EQ(cfg->read(oc, &err), 0) << err;
    OxConfig::install(cfg);
    EXPECT_EQ(OfficialHostname(), "node7");
    OxConfig::install(nullptr);  // drops the last reference
    // Removing the configuration must take the host name with it. The check relies on the machine
    // running the test not being called node7.
    EXPECT_NE(OfficialHostname(), "node7");
}

}  // namespace

TEST_F(ConfigTest, PreemptClassRulesAreReadWithTheDefaultMethodAndABadEntryNamesFileAndLine) {
    TempDir tmp;
    OxConfig* cfg = read_ok(tmp.write("config",
                                      "DEFAULT_PREEMPT_METHOD = rm\n"
                                      "PREEMPT_CLASS[high] = ENOUGH:low ALL:mid/su\n"
                                      "PREEMPT_CLASS[empty] =\n"));
    const OxCluster& cluster = *cfg->cluster();
    // The code of rm, which an entry without its own method takes over.
    EXPECT_EQ(cluster.default_preempt_method(), 2);
    const PreemptClassRules* high = cluster.getPreemptclass("high");
    ASSERT_NE(high, nullptr);
    // names, types and methods run in parallel: index 0 describes low in all three and index 1
    // describes mid.
    EXPECT_EQ(high->names, (std::vector<string>{"low", "mid"}));
    // ENOUGH is coded as 1 and ALL as 0.
    EXPECT_EQ(high->types, (std::vector<int>{1, 0}));
    EXPECT_EQ(high->methods, (std::vector<int>{2, 0}));  // no /method: DEFAULT_PREEMPT_METHOD
    // An empty rule list gives null, just like the class low, which has no PREEMPT_CLASS line of
    // its own.
    EXPECT_EQ(cluster.getPreemptclass("empty"), nullptr);
    EXPECT_EQ(cluster.getPreemptclass("low"), nullptr);

    const std::string bad =
        tmp.write("bad", "SCHEDULER_TYPE = BACKFILL\nPREEMPT_CLASS[high] = ENOUGH:low/xx\n");
    // The message names the keyword together with its index, since several PREEMPT_CLASS lines may
    // stand in one file.
    EXPECT_THAT(
        read_error(bad).c_str(),
        HasSubstr(bad + ", line 2: value of PREEMPT_CLASS[high]: expected a preempt method su, vc, rm, sh "
                        "or uh after \"low\"/, found \"xx\""));
}
