// oxpreempt as a program: the words it refuses with the usage, and what it sends to a central manager
// that answers on its local socket.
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

// Drives the built oxpreempt as a separate process against a central manager that lives in the
// test. Words go in through the fixture's run(), the manager's handler turns the received record
// into a plain Request, and the tests compare that with the words given. The manager must exist
// before the command starts, and its list of requests grows over the runs of one test, so the
// order of runs gives the index of each request.
constexpr const char* kUsage =
    "Usage: oxpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n";

// What a PreemptJob request brought.
struct Request {
    int command = 0;
    // -9 is expected by no test, so a record that was not read cannot pass for type 0 or for the
    // default method -1.
    int type = -9, method = -9;
    std::vector<std::string> users, hosts, jobs, steps;
};

// Copies into standard strings, so that the lists can be compared with == and outlive the received
// record.
std::vector<std::string> words(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].view());
    return out;
}

// A central manager of PreemptJob only: keeps each request and answers it.
class PreemptCentralManager : public TestCentralManager {
  public:
    explicit PreemptCentralManager(const std::string& comm)
        : TestCentralManager(comm, [this](int command, Element* e) {
              Request r;
              r.command = command;
              // Guards the cast below. A record of another type is still kept, with -9 and empty
              // lists, and so shows up in the count.
              if (e->sub_type() == OX_Type(kTypePreemptParms)) {
                  auto* p = static_cast<OxPreemptParms*>(e);
                  r.type = p->preempt_type_;
                  r.method = p->preempt_method_;
                  r.users = words(p->users_);
                  r.hosts = words(p->hosts_);
                  r.jobs = words(p->jobs_);
                  r.steps = words(p->steps_);
              }
              requests_.push_back(r);
          }) {
        // Brings the record's registration into the test program.
        OxPreemptParms linked;
        (void)linked;
    }
    // The copy is taken under the base class's lock, because the manager may still be serving.
    std::vector<Request> requests() {
        return locked([this] { return requests_; });
    }

  private:
    std::vector<Request> requests_;
};

class OxpreemptTest : public testing::Test {
  protected:
    void SetUp() override { CmTestConfig(dir_).set("CENTRAL_MANAGER_LIST", CmTestConfig::host()).write(); }
    // Standard output comes first and standard error after it, whatever order the command wrote
    // them in; all must not be null.
    int run(const std::vector<std::string>& words, std::string* all) {
        CommandRun run(dir_.path(), std::string(OX_BINARY_DIR) + "/commands/oxpreempt", words);
        run.env("OXBAR_CFG", dir_.file("Oxbar.cfg"));
        const int status = run.run();
        *all = run.out() + run.err();
        return status;
    }
    CmTestDir dir_;
};

// An exit status keeps the low eight bits, so -1 is seen as 255. In {"-h", "-r"} the second word
// counts as an option and not as a host, which leaves the host list empty. Asking for the short
// usage ends with 1, unlike the extended help with 0.
TEST_F(OxpreemptTest, RefusedWordsPrintTheUsageAndExit255) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* output;
    } const cases[] = {
        {"quiet alone", {"-q"}, 255, kUsage},
        {"no words", {}, 255, kUsage},
        {"unknown method", {"-m", "xx", "12.0"}, 255, kUsage},
        {"method without word", {"-m"}, 255, kUsage},
        {"users without names", {"-u"}, 255, kUsage},
        {"hosts without names", {"-h", "-r"}, 255, kUsage},
        {"other letter", {"-x", "12.0"}, 255, kUsage},
        {"short usage", {"-?"}, 1, kUsage},
        {"extended help", {"-H"}, 0, "-m method  The preempt method"},
    };
    PreemptCentralManager cm(dir_.file("comm"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string all;
        EXPECT_EQ(run(c.words, &all), c.status) << all;
        EXPECT_NE(all.find(c.output), std::string::npos) << all;
    }
    EXPECT_TRUE(cm.requests().empty());  // nothing refused reaches the central manager
}

// Method words are accepted in either case here: "VC" arrives as 1 and "uh" as 4. With -q a
// successful request prints nothing.
TEST_F(OxpreemptTest, SendsTheRequestAndReportsTheAnswer) {
    PreemptCentralManager cm(dir_.file("comm"));
    std::string all;
    ASSERT_EQ(run({"-r", "12.0"}, &all), 0) << all;
    EXPECT_EQ(all, "oxpreempt: request has been sent to Oxbarrow.\n");
    ASSERT_EQ(run({"-q", "-m", "VC", "-u", "alice", "bob", "-h", "n1"}, &all), 0) << all;
    EXPECT_EQ(all, "");
    ASSERT_EQ(run({"-m", "uh", "n1.7", "n2.8.1"}, &all), 0) << all;

    const auto reqs = cm.requests();
    // The three runs above must have left exactly three requests before they are indexed.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].command, PREEMPT_JOB);
    EXPECT_EQ(reqs[0].type, 1);  // -r: a resume, with the default method
    EXPECT_EQ(reqs[0].method, -1);
    // A word that starts with a number gets the local host in front, so "12.0" becomes host.12.0,
    // a step.
    EXPECT_EQ(reqs[0].steps, std::vector<std::string>{CmTestConfig::host() + ".12.0"});
    EXPECT_EQ(reqs[1].type, 0);
    EXPECT_EQ(reqs[1].method, 1);
    EXPECT_EQ(reqs[1].users, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(reqs[1].hosts, std::vector<std::string>{"n1"});
    EXPECT_EQ(reqs[2].method, 4);
    // The parts after the host decide the list: n1.7 has one number and is a job, n2.8.1 has two
    // and is a step.
    EXPECT_EQ(reqs[2].jobs, std::vector<std::string>{"n1.7"});
    EXPECT_EQ(reqs[2].steps, std::vector<std::string>{"n2.8.1"});

    // A refusal ends with -1 (255) and says so; no central manager at all ends with -2 (254).
    cm.answer_with(-1);
    EXPECT_EQ(run({"12.0"}, &all), 255);
    EXPECT_NE(all.find("oxpreempt: request has not been sent to Oxbarrow.\n"), std::string::npos) << all;
    // -q drops the message but not the status, so a script can still tell that the request was
    // refused.
    EXPECT_EQ(run({"-q", "12.0"}, &all), 255);
    EXPECT_EQ(all.find("has not been sent"), std::string::npos) << all;
}

TEST_F(OxpreemptTest, NoCentralManagerExits254) {
    std::string all;
    // 254 is -2 in eight bits, which sets an absent central manager apart from a refusal, 255.
    EXPECT_EQ(run({"12.0"}, &all), 254);
    EXPECT_NE(all.find("oxpreempt: request has not been sent to Oxbarrow.\n"), std::string::npos) << all;
}

}  // namespace
