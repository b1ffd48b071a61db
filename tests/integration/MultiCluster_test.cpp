// Three clusters on this host as one multicluster (integration/MultiCluster.h): m the MAIN on m1, a on a1,
// b on b1 and b2.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "integration/FakeCentralManager.h"
#include "integration/MultiCluster.h"
#include "job/FieldCodes.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"

namespace {

class MultiClusterFormTest : public MultiClusterTest {};

TEST_F(MultiClusterFormTest, TheMainMarksBothLocalsUpOnceTheStanzasAreRead) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    // Each central manager learnt the others' from their inbound schedds.
    for (const char* member : {"a", "b"})
        EXPECT_TRUE(clusters_.m().cm->waitFor(std::string("RemoteCMContact: cluster ") + member +
                                              " has its central manager on " + clusters_.member(member).head()));
    EXPECT_TRUE(clusters_.a().schedd->waitFor("RemoteCMContact from cluster m: cluster a has its central manager"));
    for (auto* c : clusters_.members())
        for (const std::string& machine : c->machines) EXPECT_TRUE(clusters_.machineAvailable(*c, machine));
}

}  // namespace

namespace {

// The map ids that follow the job in a schedd's answer to a remote send-all (181) for cluster, asked as the
// central manager on host; empty when the job is not in the answer.
std::vector<int> maps_after(int port, const std::string& host, const std::string& cluster, const std::string& job) {
    OrderClient all(port, REMOTE_SEND_ALL_JOBS, host);
    string name = cluster.c_str();
    if (!all.ok() || !all.stream().route(name) || !all.endRecord()) return {};
    OxStream& s = all.stream();
    s.decode();
    std::vector<int> ids;
    while (true) {
        Element* e = nullptr;
        if (!s.route(e) || !e) return {};
        auto* j = dynamic_cast<Job*>(e);
        const bool continues = !j && e->type() == OX_INTEGER && static_cast<IntegerElement*>(e)->value() == -1;
        const bool mine = j && j->id() == job.c_str();
        Element::discard(e);
        if (continues && s.skiprecord()) continue;
        if (!j) return ids;
        for (int k = 0; k < 2; ++k) {
            int spec = 0;
            datum map;
            if (!s.route(spec) || (spec && !s.route(map))) return {};
            if (mine) ids.push_back(spec);
        }
    }
}

class ScaleAcrossRunTest : public MultiClusterTest {
  protected:
    MultiCluster& c() { return clusters_; }
};

// b2 stays down: b offering two nodes would take the whole step, as the larger offer is chosen first.
TEST_F(ScaleAcrossRunTest, ANodeTwoJobRunsOneTaskOnEachLocalAndEndsCompletedEverywhere) {
    ASSERT_NO_FATAL_FAILURE(startAll({"b2"}));
    const std::string job = c().submit(c().m(), "two.cmd", c().scaleAcrossStep(2, "two.go"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    // Each LOCAL's inbound schedd files the copy under the same id.
    for (auto* local : {&c().a(), &c().b()})
        ASSERT_TRUE(local->schedd->waitFor("JobCopy: job " + job + " of cluster m filed.", 1, 60000)) << local->name;
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return c().starts(step).size() == 2; }, 90000));
    std::multiset<std::string> where;
    for (const auto& machines : c().starts(step))
        for (const std::string& m : machines) where.insert(m);
    EXPECT_EQ(where, (std::multiset<std::string>{"a1", "b1"}));
    // Each LOCAL shows its copy running and its machine busy.
    for (auto* local : {&c().a(), &c().b()}) {
        EXPECT_TRUE(c().shows(*local, "oxq", {"-r", "%st", "%id"}, "R!" + step));
        EXPECT_TRUE(c().shows(*local, "oxstatus", {"-r", "%n", "%sts"}, local->head() + "!Running"));
    }
    // The home schedd keeps each LOCAL's maps of its copy; the MAIN lists the clusters the step runs on.
    for (const std::string member : {"a", "b"})
        EXPECT_TRUE(c().m().schedd->waitFor("Got SendJobMap for job " + job + " of cluster " + member + " ", 1,
                                            60000))
            << member;
    // The maps come back after the job in the home schedd's answer to a remote send-all for the cluster.
    EXPECT_EQ(maps_after(c().m().files.scheddPort(), "m1", "a", job),
              (std::vector<int>{kSpecJobMap, kSpecJobCredentialMap}));
    auto listing = c().command(c().m(), "oxq", {"-l", step});
    listing->run();
    const std::string out = listing->out();
    EXPECT_TRUE(out.find("Cluster List: a b \n") != std::string::npos ||
                out.find("Cluster List: b a \n") != std::string::npos)
        << out << listing->err();
    c().open("two.go");
    for (auto* member : c().members())
        EXPECT_TRUE(MultiCluster::reaches(*member->cm, step, "COMPLETED")) << member->name;
}

TEST_F(ScaleAcrossRunTest, AJobOfALocalStartsWhileTheMainStandsStill) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    c().m().cm->signal(SIGSTOP);
    const auto submitted = std::chrono::steady_clock::now();
    const std::string job = c().submit(c().a(), "plain.cmd", c().plainStep("plain.go"));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return c().starts(job + ".0").size() == 1; }, 60000));
    // The LOCAL waits for its MAIN at most one time-out, then schedules on its own within one cycle.
    const auto bound = std::chrono::seconds(MultiCluster::kTimeoutSeconds + MultiCluster::kCycleSeconds +
                                            MultiCluster::kSlackSeconds);
    EXPECT_LT(std::chrono::steady_clock::now() - submitted, bound);
    c().m().cm->signal(SIGCONT);
    c().open("plain.go");
    EXPECT_TRUE(MultiCluster::reaches(*c().a().cm, job + ".0", "COMPLETED"));
}

}  // namespace

namespace {

class ScaleAcrossWaitTest : public MultiClusterTest {
  protected:
    MultiCluster& c() { return clusters_; }
    // Until oxq -s on the MAIN tells the step's wait with text.
    ::testing::AssertionResult waitsWith(const std::string& step, const std::string& text) {
        std::string last;
        const bool told = DaemonProcess::wait_until(
            [&] {
                auto run = c().command(c().m(), "oxq", {"-s", step});
                run->run();
                last = run->out() + run->err();
                return last.find(text) != std::string::npos;
            },
            90000);
        if (told) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "oxq -s " << step << " does not say \"" << text << "\":\n" << last;
    }
};

TEST_F(ScaleAcrossWaitTest, ANodeThreeJobWaitsForResourcesAndStartsOnceTheThirdMachineComes) {
    ASSERT_NO_FATAL_FAILURE(startAll({"b2"}));
    const std::string job = c().submit(c().m(), "three.cmd", c().scaleAcrossStep(3, "three.go"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    EXPECT_TRUE(waitsWith(step, "Not enough resources to start now."));
    EXPECT_TRUE(c().starts(step).empty());
    ASSERT_TRUE(c().startStartd(c().b(), "b2", 60000));
    // One task per node, each noting the machines of its cluster's share: a1 alone, b1 and b2 together.
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return c().starts(step).size() == 3; }, 90000));
    std::multiset<std::vector<std::string>> shares;
    for (auto machines : c().starts(step)) {
        std::sort(machines.begin(), machines.end());
        shares.insert(machines);
    }
    EXPECT_EQ(shares, (std::multiset<std::vector<std::string>>{{"a1"}, {"b1", "b2"}, {"b1", "b2"}}));
    c().open("three.go");
    EXPECT_TRUE(MultiCluster::reaches(*c().m().cm, step, "COMPLETED"));
}

// When b comes back the MAIN sends it the job anew and waits for its StepArrived; b's inbound schedd keeps
// the copy it filed before, and its central manager, which has the job already, must still report it, or
// every resend times out and b goes down and up again.
TEST_F(ScaleAcrossWaitTest, ALocalWhoseCentralManagerIsKilledCostsOneTimeOutAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::string first = c().submit(c().m(), "first.cmd", c().scaleAcrossStep(2, "first.go"));
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return c().starts(first + ".0").size() == 2; }, 90000));
    // B's central manager goes while the step runs: the step still completes.
    c().killCentralManager(c().b());
    c().open("first.go");
    ASSERT_TRUE(MultiCluster::reaches(*c().m().cm, first + ".0", "COMPLETED"));

    // A new step is sent to b, which never answers: the MAIN marks b down and says why the step waits.
    const std::string second = c().submit(c().m(), "second.cmd", c().scaleAcrossStep(2, "second.go"));
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(c().m().cm->waitFor("Cluster b is marked DOWN.", 1, 90000));
    EXPECT_TRUE(waitsWith(second + ".0", "Cluster b: cluster is down"));
    // The MAIN keeps scheduling its own steps (it schedules only scale-across ones): one that a alone can
    // run starts there.
    const std::string own = c().submit(c().m(), "own.cmd", c().scaleAcrossStep(1, "own.go"));
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return c().starts(own + ".0").size() == 1; }, 60000));
    c().open("own.go");

    // B back: marked up, and the step runs.
    ASSERT_TRUE(c().restartCentralManager(c().b()));
    ASSERT_TRUE(c().m().cm->waitFor("Cluster b is marked UP.", 2, 90000));
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return c().starts(second + ".0").size() == 2; }, 90000));
    c().open("second.go");
    EXPECT_TRUE(MultiCluster::reaches(*c().m().cm, second + ".0", "COMPLETED"));
}

}  // namespace

namespace {

class DistributionRunTest : public MultiClusterTest {
  protected:
    MultiCluster& c() { return clusters_; }
};

TEST_F(DistributionRunTest, AScaleAcrossJobReachesEachLocalUnderItsOwnIdAndTheMainHearsOfBoth) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::string job = c().submit(c().m(), "two.cmd", c().scaleAcrossStep(2, "two.go"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    EXPECT_TRUE(c().m().schedd->waitFor("Got DistributeJob order for job " + job + " to clusters a b.", 1, 60000));
    for (auto* local : {&c().a(), &c().b()}) {
        EXPECT_TRUE(local->schedd->waitFor("JobCopy: job " + job + " of cluster m filed.", 1, 60000)) << local->name;
        EXPECT_TRUE(local->cm->waitFor("SA: Step " + step + " arrived", 1, 60000)) << local->name;
        // The copy is the LOCAL's job: its central manager shows it under the MAIN's id.
        EXPECT_TRUE(c().shows(*local, "oxq", {"-r", "%id", "%jn"}, step + "!" + job)) << local->name;
    }
    for (const char* member : {"a", "b"})
        EXPECT_TRUE(c().m().cm->waitFor(std::string("SA: ScaleAcrossStepCluster::state(") + step + ", " + member +
                                        ") SENT->RECEIVED", 1, 60000));
    EXPECT_TRUE(c().m().cm->waitFor("SA: Distribute: step " + step + " all StepArrived responses received"));
}

TEST_F(DistributionRunTest, ACopyThatCannotBeDeliveredIsReportedAndMayBeSentAgain) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    // b's inbound schedd is gone: the copy for b cannot be delivered.
    c().b().schedd->kill();
    const std::string job = c().submit(c().m(), "two.cmd", c().scaleAcrossStep(2, "two.go"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    EXPECT_TRUE(c().a().schedd->waitFor("JobCopy: job " + job + " of cluster m filed.", 1, 60000));
    EXPECT_TRUE(c().m().schedd->waitFor("DistributeFailCmd for step " + step + ", cluster b (reason 1) delivered.", 1,
                                        90000));
    EXPECT_TRUE(c().m().cm->waitFor("receive step " + step + " from cluster b", 1, 30000));
    // Back to NOT_SENT: a later distribution may send the job to b again.
    EXPECT_TRUE(c().m().cm->waitFor("SA: ScaleAcrossStepCluster::state(" + step + ", b) SENT->NOT_SENT", 1, 30000));
}

// Sends an empty order of code to the daemon at port as a daemon of host; true once the daemon closed it.
bool send_as(int port, int code, const std::string& host) {
    const int fd = connect_tcp(port);
    if (fd < 0) return false;
    OxStream s(std::make_unique<FdDescriptor>(fd, true), XDR_ENCODE);
    ConnectionHeader h;
    h.command = code;
    h.host = host.c_str();
    string cred, err;
    if (munge_encode_credential(munge_socket().c_str(), credential_payload(code, h.host), &cred, &err) != 0)
        return false;
    h.credential.assign(cred.data(), cred.length());
    string nothing;
    const bool sent = h.encode(s) == 1 && s.route(nothing) && s.endofrecord(TRUE);
    return sent && closed_by_peer(fd, 5000);
}

// The cluster codes of a schedd are served only to daemons of another member cluster: a machine of the
// schedd's own cluster is refused by the handler, a host of no member by the connection.
TEST_F(DistributionRunTest, AScheddServesClusterCodesOnlyToAnotherMembersHosts) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    const int port = c().a().files.scheddPort();
    struct Case {
        int code;
        const char* host;
        const char* logged;
    };
    const Case cases[] = {
        {JOB_COPY, "a1", "JobCopy refused: a1 is no daemon of another member cluster."},
        {SHARE_STATE, "a1", "ShareState refused: a1 is no daemon of another member cluster."},
        {REMOTE_CM_CONTACT, "a1", "RemoteCMContact refused: a1 is no daemon of another member cluster."},
        {JOB_COPY, "zz1", "machine zz1 is not in the administration file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.logged);
        EXPECT_TRUE(send_as(port, k.code, k.host));
        EXPECT_TRUE(c().a().schedd->waitFor(k.logged, 1, 10000));
    }
    EXPECT_EQ(c().a().schedd->count("JobCopy: job "), 0);

    // A member's job maps: only for its own copy, and only of a job the schedd keeps.
    const int home = c().m().files.scheddPort();
    struct MapCase {
        const char* cluster;
        const char* logged;
    };
    const MapCase maps[] = {
        {"b", "SendJobMap for job m1.999 of cluster b refused: the sender is a daemon of cluster a."},
        {"a", "SendJobMap for job m1.999 of cluster a refused: this schedd keeps no such job."},
    };
    for (const MapCase& k : maps) {
        SCOPED_TRACE(k.logged);
        OrderClient order(home, SEND_JOB_MAP, "a1");
        string cluster = k.cluster, id = "m1.999";
        int none = 0;
        ASSERT_TRUE(order.ok() && order.stream().route(cluster) && order.stream().route(id) &&
                    order.stream().route(none) && order.stream().route(none) && order.endRecord());
        order.stream().decode();
        int ack = -1;
        EXPECT_TRUE(order.stream().route(ack));
        EXPECT_EQ(ack, 0);
        EXPECT_TRUE(c().m().schedd->waitFor(k.logged, 1, 10000));
    }
}

}  // namespace
