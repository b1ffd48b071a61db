// oxmovejob as a program: its usage and exit codes, what it sends to a central manager on its local socket,
// and how it reports the answers, a refusal and a central manager that does not answer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/CmTestConfig.h"
#include "commands/CommandRun.h"
#include "net/AllCommands.h"
#include "net/UserParms.h"

namespace {

// Starts the built oxmovejob as a separate process and plays its central manager inside the test.
// The fixture writes the configuration first; a test then creates the manager on the "comm" socket
// in the same directory, runs the command through run(), and reads back the recorded requests.
// What the user sees (status and output) and what was sent are therefore checked apart from each
// other. A test that creates no manager shows the command with nobody listening.
const std::string kUsage = "Usage: oxmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";

// What a MoveJob request brought.
struct Request {
    int command = 0;
    std::string job, cluster, user;
};

// A central manager of MoveJob only: keeps each request and answers it, or closes without an answer.
class MoveJobCentralManager : public TestCentralManager {
  public:
    // The handler appends to requests_, a member constructed after the base class, so no request
    // may arrive before this constructor ends. The tests keep to this by starting a command only
    // once the manager exists.
    explicit MoveJobCentralManager(const std::string& comm)
        : TestCentralManager(comm, [this](int command, Element* e) {
              Request r;
              r.command = command;
              // The sub type is checked before the cast. A record of another type still counts as
              // a request, but with empty strings, so the comparisons in the tests fail instead of
              // reading a wrong type.
              if (e->sub_type() == OX_Type(kTypeMoveJobParms)) {
                  auto* p = static_cast<OxMoveJobParms*>(e);
                  r.job = p->job_id_.c_str();
                  r.cluster = p->cluster_name_.c_str();
                  r.user = p->userName().c_str();
              }
              requests_.push_back(r);
          }) {
        // Brings the record's registration into the test program.
        OxMoveJobParms linked;
        (void)linked;
    }
    // Returns a copy made under the base class's lock, so a test can go through it while the
    // manager is still able to receive.
    std::vector<Request> requests() {
        return locked([this] { return requests_; });
    }

  private:
    std::vector<Request> requests_;
};

class OxmovejobTest : public testing::Test {
  protected:
    // The list names the host the test runs on, which makes the command look for its central
    // manager here.
    void SetUp() override { CmTestConfig(dir_).set("CENTRAL_MANAGER_LIST", CmTestConfig::host()).write(); }
    // out must not be null, since it is assigned on each call; err may be left out when a test
    // does not look at standard error.
    int run(const std::vector<std::string>& words, std::string* out, std::string* err = nullptr) {
        CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/oxmovejob", words);
        run.env("OXBAR_CFG", dir_.file("Oxbar.cfg"));
        run.name("oxmovejob");
        const int status = run.run();
        *out = run.out();
        if (err) *err = run.err();
        return status;
    }
    CmTestDir dir_;
};

TEST_F(OxmovejobTest, WordsItRefusesAndTheHelp) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string output;  // the whole standard output, or a part of it (help)
        // True compares the standard output exactly, which also proves that nothing is printed
        // besides the usage; false searches for a part.
        bool whole;
    } const cases[] = {
        {"no words", {}, 1, kUsage, true},
        {"cluster alone", {"-C", "c2"}, 1, kUsage, true},
        {"job alone", {"-j", "h.12"}, 1, kUsage, true},
        {"quiet is no option here", {"-q", "-C", "c2", "-j", "h.12"}, 1, kUsage, true},
        {"other letter", {"-x"}, 1, kUsage, true},
        {"value missing", {"-j", "h.12", "-C"}, 1, kUsage, true},
        {"-? anywhere wins", {"-C", "c2", "-j", "h.12", "-?x"}, 0, kUsage, true},
        {"extended help", {"-H"}, 0, " -C  The single cluster the job is moved to.", false},
        {"version", {"-v"}, 0, "oxmovejob ", false},
    };
    // Needed although no row should reach it: without a listener, a request sent by mistake would
    // go unnoticed.
    MoveJobCentralManager cm(dir_.file("comm"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run(c.words, &out), c.status) << out;
        if (c.whole)
            EXPECT_EQ(out, c.output);
        else
            EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
    EXPECT_TRUE(cm.requests().empty());  // nothing refused reaches the central manager
}

// The first -C and -j values, c1 and h1.3, must not appear in the request. Success is silent, so
// both streams together must be empty.
TEST_F(OxmovejobTest, SendsTheJobAndTheClusterAndReportsOnlyWhatTheLibrarySays) {
    MoveJobCentralManager cm(dir_.file("comm"));
    std::string out, err;
    // Later values replace earlier ones.
    ASSERT_EQ(run({"-C", "c1", "-j", "h1.3", "-C", "c2", "-j", "host.12"}, &out, &err), 0) << out << err;
    EXPECT_EQ(out + err, "");
    const auto reqs = cm.requests();
    // Stops the test here on a wrong count, because the lines below index the first element.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, MOVE_JOB);
    EXPECT_EQ(reqs[0].job, "host.12");
    EXPECT_EQ(reqs[0].cluster, "c2");
    // The name depends on the account that runs the test, so only its presence can be checked.
    EXPECT_FALSE(reqs[0].user.empty());
}

TEST_F(OxmovejobTest, RefusalsBadIdsAndNoAnswerExit1WithTheReason) {
    MoveJobCentralManager cm(dir_.file("comm"));
    struct Case {
        const char* name;
        int answer;
        const char* job;
        const char* says;
        bool sent;
    } const cases[] = {
        {"not an administrator", -1, "h.4", "only an Oxbarrow administrator may move jobs", true},
        {"no such job", -2, "h.4", "Job h.4 does not exist.", true},
        {"step not idle", -32, "h.4", "Job h.4 cannot be moved: a step of it is not idle", true},
        {"no answer", TestCentralManager::kNoAnswer, "h.4", "The central manager did not take the request",
         true},
        {"no job number", 0, "h", "\"h\" is not a job identifier (host.jobid).", false},
        {"a step, not a job", 0, "h.4.0", "\"h.4.0\" is not a job identifier", false},
    };
    // Running total over the rows, since one manager serves them in turn: it reaches 4 after the
    // "no answer" row and stays 4 for the two bad identifiers, which the command refuses by
    // itself.
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the run, as the manager answers while the command is waiting. An
        // unanswered request is recorded all the same, so that row counts as sent.
        cm.answer_with(c.answer);
        std::string out, err;
        EXPECT_EQ(run({"-C", "c2", "-j", c.job}, &out, &err), 1);
        EXPECT_NE((out + err).find(c.says), std::string::npos) << out << err;
        if (c.sent) ++sent;
        EXPECT_EQ(cm.requests().size(), sent);
    }
}

// No manager is created, so nothing listens on the socket. The message is the one a silent manager
// causes in the test above.
TEST_F(OxmovejobTest, NoCentralManagerExits1) {
    std::string out, err;
    EXPECT_EQ(run({"-C", "c2", "-j", "h.4"}, &out, &err), 1);
    EXPECT_NE((out + err).find("The central manager did not take the request to move job h.4"),
              std::string::npos)
        << out << err;
}

}  // namespace
