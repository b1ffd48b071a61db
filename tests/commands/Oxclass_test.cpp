// oxclass: the rows of the standard listing, the constrained-slot notes and the loop over the -X clusters,
// the last against a fake query layer (a remote cluster's central manager is reached only with scale-across).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/OxQueryClasses.h"
#include "commands/CommandFrame.h"
#include "commands/Oxclass.h"
#include "log/Printer.h"

namespace {

using namespace oxclass;

class OxclassTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The printers belong to the whole process. The suite derived from this one inherits the
        // set-up and runs it again, and the test on out_printer keeps them from being installed
        // twice.
        if (!out_printer) command_printers("oxclass", false);
    }
    void SetUp() override {
        Printer::setDefPrinter(out_printer);
        // Column records keep any widening, so each test starts from the default widths.
        init_default_disp_recs();
    }
    // Runs fn with standard output captured and returns what it printed. Captures cannot be
    // nested, so fn must not start one.
    template <class Fn>
    static std::string printed(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    static CLASS_STD_RECORD record(const char* name, int64_t jobCpu, int64_t cpu, int free, int max) {
        CLASS_STD_RECORD r;
        r.name = name;
        r.job_cpu = jobCpu;
        r.cpu = cpu;
        r.free = free;
        r.maximum = max;
        // The quotes are part of the stored comment; the expected rows show it without them.
        r.comment = "\"Quoted comment\"";
        r.restart = "yes";
        return r;
    }
};

TEST_F(OxclassTest, RowsCutNamesCapSlotsAndNameTheirLimits) {
    struct Case {
        CLASS_STD_RECORD r;
        bool W;
        const char* row;
    };
    // Times are split into days and a clock: 90061 seconds are 86400 + 3661, hence 1+01:01:01. The
    // value 2147483647 reads as unlimited, one less is still a time, and -1 is undefined for a
    // time but 0 for free slots. Slots above the cap show as 9999+, and a name of 16 characters
    // keeps 14 and gets a dash.
    const Case cases[] = {
        {record("small", 3600, 90061, 3, 4), false,
         "small                 01:00:00     1+01:01:01     3     4 Quoted comment        yes"},
        {record("data_stage", -1, 2147483647, -1, 12000), false,
         "*data_stage          undefined      unlimited     0 9999+ Quoted comment        yes"},
        {record("abcdefghijklmnop", 2147483647, 2147483646, 12000, 1), false,
         "abcdefghijklmn-      unlimited 24855+03:14:06 9999+     1 Quoted comment        yes"},
    };
    for (const Case& c : cases) {
        init_default_disp_recs();
        EXPECT_EQ(std::string(FormatClassShortRecord(4, c.r, c.W).c_str()), c.row) << c.r.name.c_str();
    }
    // -W: the columns grow to the whole name and the uncapped slots.
    init_default_disp_recs();
    const CLASS_STD_RECORD wide = record("abcdefghijklmnop", 60, 60, 12000, 1);
    // The text of this first pass is dropped; the calls share the column records, and only the
    // second pass gives the row that is compared.
    FormatClassShortRecord(8, wide, true);
    EXPECT_EQ(std::string(FormatClassShortRecord(4, wide, true).c_str()),
              "abcdefghijklmnop       00:01:00       00:01:00 12000     1 Quoted comment        yes");
}

// The bits choose the notes: 0x3 puts "a" into both MAX_STARTERS notes, 0x4 puts "c" into the
// MAXJOBS note alone, and 0x7 puts "b" into all three.
TEST_F(OxclassTest, NotesQuoteTheClassesInAnswerOrderOrInCommandLineOrder) {
    Constrained c;
    c.add("a", 0x3);
    c.add("b", 0x7);
    c.add("c", 0x4);
    const std::string all = printed([&] { DisplayConstrainedInfo(c, {}); });
    EXPECT_EQ(
        all,
        "--------------------------------------------------------------------------------\n"
        "\"Maximum Slots\" values of the classes \"a\", \"b\" are constrained by the MAX_STARTERS limit(s).\n"
        "\"Free Slots\" values of the classes \"a\", \"b\" are constrained by the MAX_STARTERS limit(s).\n"
        "\"Free Slots\" values of the classes \"b\", \"c\" are constrained by the MAXJOBS limit(s).\n");
    // With names given, their order is the one used: "c" now comes before "b". The unnamed "a"
    // drops out, "x" has no entry and is passed over, and a note left with one class changes to
    // the singular.
    const std::string named = printed([&] { DisplayConstrainedInfo(c, {"c", "b", "x"}); });
    EXPECT_EQ(named,
              "--------------------------------------------------------------------------------\n"
              "\"Maximum Slots\" value of the class \"b\" is constrained by the MAX_STARTERS limit(s).\n"
              "\"Free Slots\" value of the class \"b\" is constrained by the MAX_STARTERS limit(s).\n"
              "\"Free Slots\" values of the classes \"c\", \"b\" are constrained by the MAXJOBS limit(s).\n");
}

// ---- the -X loop against a fake query layer ----

// What each cluster's central manager answers, by the OX_CLUSTER_LIST value the query is made under.
struct FakeCluster {
    int status = 0;
    std::vector<ClassAnswer*> classes;
};
// The key "" stands for a query made with OX_CLUSTER_LIST unset or empty.
std::map<std::string, FakeCluster> g_clusters;
// The cluster of each query in the order asked, which shows whether the loop went on after a
// failure.
std::vector<std::string> g_asked;
struct FakeQuery {
    std::string cluster;
    size_t next = 0;
};

// The variable is read when the query is made, so run_clusters must have set it by then for the
// right cluster to answer.
OxQueryBase* fake_query(int) {
    const char* list = std::getenv("OX_CLUSTER_LIST");
    g_asked.push_back(list ? list : "");
    // The pointer is a FakeQuery under another type. It may be handed only to the fakes below,
    // which cast it back before they use it.
    return reinterpret_cast<OxQueryBase*>(new FakeQuery{list ? list : "", 0});
}
int fake_set_request(OxQueryBase*, int, char**, int) {
    return 0;
}
OX_element* fake_get_objs(OxQueryBase* q, int, const char*, int* count, int* status) {
    auto* f = reinterpret_cast<FakeQuery*>(q);
    // A cluster that no test has set up is created here with status 0 and no classes.
    FakeCluster& c = g_clusters[f->cluster];
    *status = c.status;
    *count = c.status == 0 ? static_cast<int>(c.classes.size()) : 0;
    // The first class is handed out by this call, so fake_next_obj goes on from the second.
    f->next = 1;
    return c.status == 0 && !c.classes.empty() ? c.classes[0] : nullptr;
}
OX_element* fake_next_obj(OxQueryBase* q) {
    auto* f = reinterpret_cast<FakeQuery*>(q);
    FakeCluster& c = g_clusters[f->cluster];
    return f->next < c.classes.size() ? c.classes[f->next++] : nullptr;
}
// Nothing is released here: the classes stay with g_clusters until TearDown.
int fake_free_objs(OxQueryBase*) {
    return 0;
}
int fake_deallocate(OxQueryBase* q) {
    // The cast back is needed so that the type deleted is the one fake_query created.
    delete reinterpret_cast<FakeQuery*>(q);
    return 0;
}

class OxclassClusters : public OxclassTest {
  protected:
    void SetUp() override {
        OxclassTest::SetUp();
        // The whole table is copied before its entries are replaced, so TearDown can put it back
        // for the tests that follow.
        saved_ = query_layer();
        QueryLayer& l = query_layer();
        l.query = &fake_query;
        l.set_request = &fake_set_request;
        l.get_objs = &fake_get_objs;
        l.next_obj = &fake_next_obj;
        l.free_objs = &fake_free_objs;
        l.deallocate = &fake_deallocate;
        g_clusters.clear();
        g_asked.clear();
        // The exit status is shared by the process and would otherwise carry over from an earlier
        // test.
        set_rc(0);
    }
    void TearDown() override {
        query_layer() = saved_;
        for (auto& [name, c] : g_clusters)
            for (ClassAnswer* a : c.classes) a->rel_ref();
        g_clusters.clear();
        set_rc(0);
    }
    static ClassAnswer* answer(const char* name, int free, int max, int constraints) {
        auto* a = new ClassAnswer;
        // The reference taken here belongs to g_clusters and is given back in TearDown.
        a->get_ref();
        a->name = name;
        a->free_slots = free;
        a->maximum_slots = max;
        a->constraints = constraints;
        return a;
    }
    QueryLayer saved_;
};

TEST_F(OxclassClusters, AFailedOrEmptyClusterStoresItsStatusAndTheNextIsStillAsked) {
    g_clusters["c1"].status = OX_QUERY_NO_DAEMON;
    g_clusters["c2"].status = 0;  // no classes
    g_clusters["c3"].classes = {answer("small", 2, 3, 0x1)};
    ClassArgs args;
    args.X = true;
    args.clusters = {"c1", "c2", "c3"};
    const std::string out = printed([&] { run_clusters(args, "local"); });
    EXPECT_EQ(g_asked, (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_NE(out.find("=================== Cluster c1 ===================================="),
              std::string::npos);
    EXPECT_NE(out.find("oxclass: Failed to connect to Oxbarrow in c1.\n"), std::string::npos);
    EXPECT_NE(out.find("=================== Cluster c3"), std::string::npos);
    // The answer sets no CPU limits, so both time columns read undefined.
    EXPECT_NE(out.find("small                undefined      undefined     2     3"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"Free Slots\" value of the class \"small\" is constrained by the MAX_STARTERS"),
              std::string::npos);
    // The good answer of c3, asked last, does not clear the status stored before it.
    EXPECT_EQ(get_rc(), 1);
}

TEST_F(OxclassClusters, WithoutXTheLocalClusterIsAskedOnceWithoutABanner) {
    g_clusters[""].classes = {answer("small", 1, 1, 0)};
    ClassArgs args;
    const std::string out = printed([&] { run_clusters(args, ""); });
    // One query, made with no cluster name in the environment.
    EXPECT_EQ(g_asked, (std::vector<std::string>{""}));
    EXPECT_EQ(out.find("Cluster"), std::string::npos);
    EXPECT_EQ(get_rc(), 0);
}

}  // namespace
