// The command-line list routines: name lists and their growth, job and step identifiers, the identifier
// texts of a query, -X cluster names and the file Oxbar_CM.
#include "commands/CommandLists.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cm/CmTestConfig.h"
#include "commands/CommandFrame.h"
#include "config/HostUser.h"

namespace {

// A NULL-terminated word list the routines may change in place.
class Words {
  public:
    explicit Words(std::vector<std::string> words) : texts_(std::move(words)) {
        for (std::string& t : texts_) ptrs_.push_back(t.data());
        ptrs_.push_back(nullptr);
    }
    char** cursor() { return ptrs_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> ptrs_;
};

std::vector<std::string> names(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

TEST(CommandLists, WordsRunToTheNextOptionAndTheCursorStopsThere) {
    Words w({"alice", "bob", "-l", "carol"});
    char** cur = w.cursor();
    int count = -1;
    char** list = GetStrings2(&cur, &count);
    EXPECT_EQ(names(list), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(*cur, "-l");
    free_name_list(list);

    // An option word first gives an empty list; no word at all gives none.
    list = GetStrings2(&cur, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(count, 0);
    free_name_list(list);
    Words none({});
    char** at_end = none.cursor();
    EXPECT_EQ(GetStrings2(&at_end, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(CommandLists, AListGrowsPastItsFirstRoomAndStaysInOrder) {
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) many.push_back(std::string("n").append(std::to_string(i)));
    Words w(many);
    char** cur = w.cursor();
    int count = 0;
    char** list = GetStrings2(&cur, &count);
    EXPECT_EQ(count, 200);
    EXPECT_EQ(names(list), many);
    EXPECT_EQ(size_of_list(reinterpret_cast<void**>(list)), 200);
    free_name_list(list);
}

TEST(CommandLists, IdentifiersConvertAndSplitIntoJobAndStepLists) {
    const std::string here = OfficialHostname().c_str();
    Words w({"h.12.3@cluster2", "h.12", "7", "9.2", "-u"});
    char** cur = w.cursor();
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cur, &ids, &count), 1);
    ASSERT_EQ(count, 4);
    EXPECT_STREQ(*cur, "-u");
    EXPECT_EQ(ids[0].job_number, 12);
    EXPECT_EQ(ids[0].step_number, 3);
    EXPECT_STREQ(ids[0].host, "h");
    EXPECT_EQ(ids[1].step_number, -1);
    EXPECT_STREQ(ids[2].host, here.c_str());
    EXPECT_EQ(ids[3].job_number, 9);
    EXPECT_EQ(ids[3].step_number, 2);
    EXPECT_EQ(ids[4].job_number, 0);

    char** steps = nullptr;
    char** jobs = nullptr;
    int nsteps = 0;
    int njobs = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &nsteps, &njobs), 1);
    EXPECT_EQ(names(steps), (std::vector<std::string>{"h.12.3", here + ".9.2"}));
    EXPECT_EQ(names(jobs), (std::vector<std::string>{"h.12", here + ".7"}));
    EXPECT_EQ(nsteps, 2);
    EXPECT_EQ(njobs, 2);
    free_name_list(steps);
    free_name_list(jobs);
    FreeProcs(ids);

    // Entries of a negative job number are skipped; no entries give null lists and 0.
    PROC_ID odd[] = {{-5, -1, const_cast<char*>("h")}, {4, 0, const_cast<char*>("h")}, {0, 0, nullptr}};
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, odd, &nsteps, &njobs), 1);
    EXPECT_EQ(names(steps), (std::vector<std::string>{"h.4.0"}));
    EXPECT_EQ(njobs, 0);
    free_name_list(steps);
    free_name_list(jobs);
    EXPECT_EQ(CreateSteplistJoblist2(&steps, &jobs, nullptr, &nsteps, &njobs), 0);
    EXPECT_EQ(steps, nullptr);
}

TEST(CommandLists, AMalformedIdentifierFailsTheWholeList) {
    for (const char* bad : {"h.x", "h.0", ".12", "h..12", "h.12.99999999999", "h.-3"}) {
        Words w({"h.1", bad});
        char** cur = w.cursor();
        PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
        int count = 9;
        EXPECT_EQ(GetProcs2(&cur, &ids, &count), 0) << bad;
        EXPECT_EQ(ids, nullptr) << bad;
    }
    std::string long_host(256, 'a');
    EXPECT_EQ(ConvertToProcId((long_host + ".1").c_str()), nullptr);
}

TEST(CommandLists, NameListHelpers) {
    char a[] = "a";
    char b[] = "b";
    char** list = create_new_list(a);
    add_string_to_list(&list, b);
    add_string_to_list(&list, a);
    add_string_to_list(&list, nullptr);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b"}));
    free_name_list(list);
    EXPECT_EQ(create_new_list(nullptr), nullptr);

    Vector<string> v(0, 5);
    char* joined = VectorStringToChar3(&v);
    EXPECT_STREQ(joined, "");
    std::free(joined);
    v.insert("x");
    v.insert("y");
    joined = VectorStringToChar3(&v);
    EXPECT_STREQ(joined, "x y");
    std::free(joined);
    EXPECT_EQ(VectorStringToChar3(nullptr), nullptr);
}

TEST(CommandLists, ClusterNamesAreStrippedAndKeptOnce) {
    Words w({" c1 ", "c2", "c1", "-h"});
    char** cur = w.cursor();
    SimpleVector<string> clusters(0, 5);
    GetClusters(&cur, nullptr, clusters);
    ASSERT_EQ(clusters.size(), 2);
    EXPECT_EQ(clusters[0], "c1");
    EXPECT_EQ(clusters[1], "c2");
    EXPECT_STREQ(*cur, "-h");
}

TEST(CommandLists, AnyIsRefusedForMinusX) {
    Words w({"c1", "any"});
    char** cur = w.cursor();
    SimpleVector<string> clusters(0, 5);
    EXPECT_EXIT(GetClusters(&cur, nullptr, clusters), ::testing::ExitedWithCode(1), "");
}

// A hand-written Oxbar_CM often ends with a line end; the name comes without it.
TEST(CommandLists, TheCentralManagerFileGivesTheNameWithoutLineEndOrBlanks) {
    CmTestDir dir;
    EXPECT_EQ(ReadCmRec(dir.path().c_str()), nullptr);
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    for (const char* text : {"cm7.example", "cm7.example\n", "  cm7.example \r\n"}) {
        dir.write("Oxbar_CM", text);
        char* name = ReadCmRec(dir.path().c_str());
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "cm7.example");
        std::free(name);
    }
    dir.write("Oxbar_CM", "\n");
    EXPECT_EQ(ReadCmRec(dir.path().c_str()), nullptr);
}

}  // namespace
