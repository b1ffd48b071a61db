// A running Oxbar_negotiator takes new jobs from a schedd over TCP with MUNGE credentials: it files them,
// refuses the steps its policy cannot run with JOB_NOTRUN to the schedd, and refuses JobNew from peers and
// for jobs that are not the schedd's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "cm/ArrivalTestUtil.h"
#include "cm/ScheddTestUtil.h"
#include "integration/FakeCentralManager.h"
#include "integration/NegotiatorProcess.h"
#include "net/ConnectionHeader.h"

namespace {

constexpr int kNobody = 65534;

// The schedd of this host as the central manager reaches it, on its local socket in COMM: answers a
// send-all with no jobs, takes the reservations exchange, and answers every other order with 1, keeping
// the codes it was sent.
class FakeSchedd {
  public:
    explicit FakeSchedd(const std::string& comm) {
        ::mkdir(comm.c_str(), 0700);
        listen_ = listen_unix(comm + "/Oxbar_schedd_stream");
        if (listen_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~FakeSchedd() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    bool listening() const { return listen_ >= 0; }
    int count(int code) const {
        std::lock_guard<std::mutex> l(mutex_);
        int n = 0;
        for (int c : codes_) n += c == code;
        return n;
    }

  private:
    void run() {
        while (!stop_) {
            int fd = accept_within(listen_, 100);
            if (fd < 0) continue;
            {
                OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
                ConnectionHeader h;
                string why;
                if (h.decode(s, &why)) {
                    serve(h.command, s);
                    std::lock_guard<std::mutex> l(mutex_);
                    codes_.push_back(h.command);
                }
            }
            ::close(fd);
        }
    }
    static void end_list(OxStream& s, int value) {
        Element* end = Element::allocate_int(value);
        s.route(end);
        Element::discard(end);
    }
    static void serve(int code, OxStream& s) {
        s.skiprecord();
        s.encode();
        if (code == 25 || code == 131) {
            end_list(s, 0);
            s.endofrecord(TRUE);
            if (code == 131) {
                // The central manager's reservations follow, up to an integer element.
                s.decode();
                for (;;) {
                    Element* e = nullptr;
                    if (!s.route(e)) return;
                    const bool end = e->type() == OX_INTEGER;
                    Element::discard(e);
                    if (end) break;
                }
                s.skiprecord();
            }
            return;
        }
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    }

    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<int> codes_;
};

class JobArrivalTest : public ::testing::Test {
  protected:
    JobArrivalTest() : schedd_(dir_.file("comm")), config_(dir_), daemon_(dir_) {}
    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        ASSERT_TRUE(schedd_.listening());
        config_.set("CM_LOG", dir_.file("NegotiatorLog"))
            .set("CM_DEBUG", "0x8000 0x20000 handlers")
            .set("MUNGE_SOCKET", munge_socket())
            .set("NEGOTIATOR_MIN_CYCLE_DELAY", "1")
            .set("NEGOTIATOR_MAX_CYCLE_DELAY", "2")
            .admin("          schedd_host = true\n          class = small(2) large(1)\n");
        config_.write();
        daemon_.start();
        ASSERT_TRUE(daemon_.waitFor("Listening on unix socket")) << "the listeners did not open";
        port_ = daemon_.streamPort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- daemon log ----\n" << daemon_.log() << "--------------------\n";
    }
    // The schedd says it is up (ScheddReset), as it does when it starts.
    void resetSchedd() {
        OrderClient c(port_, 22, host_name());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.sendEmpty());
        EXPECT_TRUE(c.closedByPeer());
        ASSERT_TRUE(daemon_.waitFor("Schedd on machine " + host_name() + " is up"));
    }
    // Sends the jobs as JobNew from user uid; the integer answered, or "none".
    std::string jobNew(std::vector<Job*> jobs, uid_t uid = ::getuid(), ListEnd end = ListEnd::kEnd) {
        OrderClient c(port_, 7, host_name(), uid);
        if (!c.ok()) return "no connection";
        write_job_list(c.stream(), std::move(jobs), end);
        c.stream().decode();
        int answer = -99;
        if (!c.stream().route(answer)) return "none";
        return std::to_string(answer);
    }
    std::string jobId(int n) const { return host_name() + "." + std::to_string(n); }

    CmTestDir dir_;
    FakeSchedd schedd_;
    CmTestConfig config_;
    NegotiatorProcess daemon_;
    int port_ = -1;
};

TEST_F(JobArrivalTest, NewJobsAreFiledAndRefusedStepsToldToTheirSchedd) {
    resetSchedd();
    EXPECT_EQ(jobNew({make_test_job(host_name(), 1, {TestStep{}, TestStep{}})}), "1");
    ASSERT_TRUE(daemon_.waitFor("Job " + jobId(1) + " added to jobpath."));
    EXPECT_TRUE(daemon_.waitFor("Step " + jobId(1) + ".1 added to global_steppath."));

    // A class nobody configured, and a step the hold-and-defer policy cannot run.
    TestStep unknown;
    unknown.cls = "nosuch";
    TestStep geometry;
    geometry.task_geometry = "{(0,1)}";
    EXPECT_EQ(jobNew({make_test_job(host_name(), 2, {unknown, geometry})}), "1");
    ASSERT_TRUE(daemon_.waitFor("Step " + jobId(2) +
                                ".0 cannot be scheduled because of the following reasons: "
                                "Class nosuch is not configured."));
    ASSERT_TRUE(daemon_.waitFor("Step " + jobId(2) +
                                ".1 cannot be scheduled because of the following reasons: "
                                "The default scheduler does not support task geometry function."));
    EXPECT_TRUE(wait_for([&] { return schedd_.count(65) == 2; }, 20000));

    // The same job again is filed once.
    EXPECT_EQ(jobNew({make_test_job(host_name(), 1, {TestStep{}, TestStep{}})}), "1");
    EXPECT_TRUE(daemon_.waitFor(" Deleting duplicate job " + jobId(1)));
    EXPECT_EQ(daemon_.count("Job " + jobId(1) + " added to jobpath."), 1);
}

// A list in two records is filed whole; while the schedd has not sent the second, its connection holds no
// lock: a reconfiguration goes through meanwhile.
TEST_F(JobArrivalTest, AListInTwoRecordsHoldsNoLockBetweenThem) {
    resetSchedd();
    OrderClient c(port_, 7, host_name());
    ASSERT_TRUE(c.ok());
    OxStream& s = c.stream();
    Job* first = make_test_job(host_name(), 11, {TestStep{}});
    first->get_ref("test");
    Element* job = first;
    Element* more = Element::allocate_int(kJobListContinues);
    ASSERT_TRUE(s.route(job) && s.route(more) && c.endRecord());
    Element::discard(more);
    first->rel_ref("test");
    ASSERT_TRUE(daemon_.waitFor("@@@ JobNew jobid " + jobId(11) + "\n"));

    config_.set("NEGOTIATOR_REJECT_DEFER", "42");
    config_.write();
    daemon_.signal(SIGHUP);
    EXPECT_TRUE(daemon_.waitFor("CM Reject Defer Interval = 42\n"))
        << "the reconfiguration waited for the schedd";

    write_job_list(s, {make_test_job(host_name(), 12, {TestStep{}})});
    s.decode();
    int answer = -99;
    ASSERT_TRUE(s.route(answer));
    EXPECT_EQ(1, answer);
    EXPECT_TRUE(daemon_.waitFor("Job " + jobId(11) + " added to jobpath."));
    EXPECT_TRUE(daemon_.waitFor("Job " + jobId(12) + " added to jobpath."));
}

TEST_F(JobArrivalTest, JobsOfAScheddThatIsNotUpAreAnsweredZero) {
    // No reset yet: the report marks the schedd connected, not up.
    EXPECT_EQ(jobNew({make_test_job(host_name(), 5, {TestStep{}})}), "0");
    EXPECT_TRUE(daemon_.waitFor("receive_steps:Deleting cm job " + jobId(5) + " because schedd is down"));
    EXPECT_EQ(daemon_.count("Job " + jobId(5) + " added to jobpath."), 0);
}

TEST_F(JobArrivalTest, RefusedReportsAndBrokenListsFileNothing) {
    resetSchedd();
    // An ordinary user is no schedd.
    EXPECT_EQ(jobNew({make_test_job(host_name(), 6, {TestStep{}})}, kNobody), "none");
    // A job of a schedd host that is no machine of the daemon drops the list.
    EXPECT_EQ(jobNew({make_test_job(host_name(), 8, {TestStep{}}),
                      make_test_job("elsewhere.test", 7, {TestStep{}})}),
              "none");
    EXPECT_TRUE(
        daemon_.waitFor("Job elsewhere.test.7 discarded because get_machine returned NULL for the job's "
                        "schedd host, elsewhere.test."));
    // A list that breaks off after a job gets no answer and files none of its jobs.
    EXPECT_EQ(jobNew({make_test_job(host_name(), 9, {TestStep{}})}, ::getuid(), ListEnd::kString), "none");
    EXPECT_TRUE(
        daemon_.waitFor("Encountered unrecognized element type attempting to receive Job from schedd"));
    EXPECT_EQ(jobNew({make_test_job(host_name(), 10, {TestStep{}})}), "1");
    ASSERT_TRUE(daemon_.waitFor("Job " + jobId(10) + " added to jobpath."));

    EXPECT_TRUE(daemon_.waitFor("JobNew from user nobody on an unknown machine is refused"));
    EXPECT_EQ(daemon_.count("Job " + jobId(6) + " added to jobpath."), 0);
    EXPECT_EQ(daemon_.count("Job " + jobId(8) + " added to jobpath."), 0);
    EXPECT_EQ(daemon_.count("Job " + jobId(9) + " added to jobpath."), 0);
    EXPECT_EQ(daemon_.count("Job " + jobId(9) + " is to be put"), 1);
}

}  // namespace
