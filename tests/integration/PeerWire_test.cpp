// The peers against a central manager the test plays: what their reports carry, in which order, and how
// they serve the central manager's orders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "integration/FakeCentralManager.h"
#include "integration/PeerCluster.h"
#include "config/CmRecord.h"
#include "job/Element.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroup.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"
#include "machine/PCoreManager.h"
#include "util/Vector.h"
#include "stream/VectorRoute.h"

namespace {

struct Discard {
    void operator()(Element* e) const { Element::discard(e); }
};
using Owned = std::unique_ptr<Element, Discard>;

// MemTotal of /proc/meminfo in megabytes.
int64_t mem_total_mb() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    int64_t kb = 0;
    while (in >> key >> kb) {
        if (key == "MemTotal:") return kb / 1024;
        in.ignore(1 << 10, '\n');
    }
    return -1;
}

class PeerWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        collector_ = std::make_unique<FakeCollector>();
        ASSERT_TRUE(collector_->listening());
        cluster_.machineFolder(PeerCluster::kSecondMachine);
        cluster_.setCentralManagerPorts(collector_->port(), collector_->port());
        cluster_.writeCentralManager();
        cluster_.writePeers();
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (auto* d : {schedd_.get(), startd_.get()})
            if (d) std::cerr << "---- log ----\n" << d->log() << d->output() << "-------------\n";
    }
    // The machine of the newest StartdInfo from host, after the group instance it carries first.
    Owned latestMachine(const std::string& host, Owned* instance = nullptr) {
        auto all = collector_->reports(STARTD_INFO, host);
        if (all.empty()) return nullptr;
        std::vector<Element*> elems = decode_record(all.back().record);
        if (elems.size() != 2) {
            for (Element* e : elems) Element::discard(e);
            return nullptr;
        }
        if (instance) instance->reset(elems[0]);
        else Element::discard(elems[0]);
        return Owned(elems[1]);
    }
    std::string startdState(const std::string& host) {
        Owned e = latestMachine(host);
        auto* m = dynamic_cast<OxMachine*>(e.get());
        return m ? m->get_startd_state().c_str() : "";
    }
    bool waitForState(const std::string& host, const std::string& state) {
        return DaemonProcess::wait_until([&] { return startdState(host) == state; }, 20000);
    }

    PeerCluster cluster_;
    std::unique_ptr<FakeCollector> collector_;
    std::unique_ptr<DaemonProcess> schedd_, startd_;
};

TEST_F(PeerWireTest, StartdReportsItsMeasuredHostAndItsStanza) {
    startd_ = cluster_.startd();
    startd_->start();
    ASSERT_TRUE(collector_->waitFor(STARTD_INFO));
    // The adapters first, then the machine; both from this host, authenticated as this user.
    const std::vector<int> codes = collector_->codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], SEND_ALL_ADAPTERS);
    EXPECT_EQ(codes[1], STARTD_INFO);
    const ReceivedReport first = collector_->reports(STARTD_INFO).front();
    EXPECT_EQ(first.host, host_name());
    EXPECT_EQ(first.credentialUser, CmTestConfig::user());

    Owned instance;
    Owned e = latestMachine(host_name(), &instance);
    auto* m = dynamic_cast<OxMachine*>(e.get());
    ASSERT_NE(m, nullptr);
    auto* mgi = dynamic_cast<OxMachineGroupInstance*>(instance.get());
    ASSERT_NE(mgi, nullptr);
    EXPECT_EQ(mgi->swapSpace(), m->get_swap_space());

    EXPECT_EQ(m->name(), string(host_name().c_str()));
    EXPECT_EQ(m->get_cpus(), static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(m->get_real_memory(), mem_total_mb());
    EXPECT_GT(m->get_disk(), 0);
    EXPECT_GE(m->get_load_average(), 0.0);
    EXPECT_EQ(m->get_startd_state(), string("Idle"));
    EXPECT_EQ(m->get_startd_running(), 1);
    EXPECT_GT(m->get_startd_configtime(), 0);

    ASSERT_NE(m->runpolicy(), nullptr);
    EXPECT_EQ(m->runpolicy()->maxStarters(), 3);
    ASSERT_NE(m->runpolicy()->get_runclass("small"), nullptr);
    EXPECT_EQ(m->runpolicy()->get_runclass("small")->maxStarters(), 2);
    ASSERT_NE(m->runpolicy()->get_runclass("large"), nullptr);
    EXPECT_EQ(m->runpolicy()->get_runclass("large")->maxStarters(), 1);

    OxResource* cpus = m->getResource(kConsumableCpus);
    ASSERT_NE(cpus, nullptr);
    EXPECT_EQ(cpus->initial(), m->get_cpus());
    EXPECT_TRUE(cpus->flags() & OxResource::kAll);
    OxResource* mem = m->getResource(kConsumableMemory);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->initial(), 512);

    ASSERT_EQ(m->adapterCount(), 1);
    UiLink<OxAdapter>* cur = nullptr;
    OxAdapter* eth = m->adapters().list().next(cur);
    EXPECT_EQ(eth->networkType(), string("ethernet"));
    EXPECT_FALSE(eth->interfaceName().empty());

    // Every cpu sits in one core and one module.
    int in_cores = 0;
    UiLink<OxPCore>* c = nullptr;
    while (OxPCore* core = m->pcoreManager()->parts().list().next(c)) in_cores += core->cpus().ones();
    EXPECT_EQ(in_cores, m->get_cpus());
    EXPECT_GE(m->mcmManager()->parts().count(), 1);

    // And again every half update interval (one second).
    EXPECT_TRUE(collector_->waitFor(STARTD_INFO, 3));
}

TEST_F(PeerWireTest, OxbarCmNamesTheCentralManagerBeforeTheList) {
    // The list names a host that does not exist; the file in LOG names this one.
    cluster_.set("CENTRAL_MANAGER_LIST", "nowhere.invalid");
    cluster_.writePeers();
    ASSERT_EQ(write_cm_rec(cluster_.dir().path().c_str(), host_name().c_str()), 0);
    schedd_ = cluster_.schedd();
    schedd_->start();
    EXPECT_TRUE(collector_->waitFor(SCHEDD_INFO));
    EXPECT_TRUE(schedd_->waitFor("Oxbar_schedd: The central manager is " + host_name() + "."));
}

TEST_F(PeerWireTest, WithoutACentralManagerNothingIsSentAndTheDaemonServes) {
    cluster_.set("CENTRAL_MANAGER_LIST", "");
    cluster_.writePeers();
    startd_ = cluster_.startd();
    startd_->start();
    EXPECT_TRUE(startd_->waitFor("reports are not sent"));
    const int port = startd_->boundPort("Oxbar_startd");
    ASSERT_GT(port, 0);
    OrderClient verify(port, VERIFY_JOBS, host_name());
    ASSERT_TRUE(verify.ok() && verify.sendEmpty());
    EXPECT_TRUE(verify.closedByPeer());
    EXPECT_TRUE(startd_->waitFor("Got VerifyJobs order from " + host_name()));
    EXPECT_TRUE(collector_->codes().empty());
    EXPECT_TRUE(startd_->running());
}

TEST_F(PeerWireTest, SecondMachineOnThisHostReportsUnderItsOwnName) {
    startd_ = cluster_.startdOf(PeerCluster::kSecondMachine);
    startd_->start();
    ASSERT_TRUE(collector_->waitFor(STARTD_INFO, 1, 20000, PeerCluster::kSecondMachine));
    Owned e = latestMachine(PeerCluster::kSecondMachine);
    auto* m = dynamic_cast<OxMachine*>(e.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name(), string(PeerCluster::kSecondMachine));
    ASSERT_NE(m->runpolicy(), nullptr);
    EXPECT_EQ(m->runpolicy()->maxStarters(), 1);
    ASSERT_NE(m->runpolicy()->get_runclass("small"), nullptr);
    EXPECT_EQ(m->runpolicy()->get_runclass("large"), nullptr);
    // Its own port and local socket.
    struct stat st;
    EXPECT_EQ(::stat((cluster_.machineFolder(PeerCluster::kSecondMachine) + "/comm/Oxbar_startd_stream").c_str(), &st),
              0);
    EXPECT_GT(startd_->boundPort("Oxbar_startd"), 0);
}

TEST_F(PeerWireTest, StartdServesFlushResumeAndVerifyJobsFromDaemonsOnly) {
    startd_ = cluster_.startd();
    startd_->start();
    ASSERT_TRUE(collector_->waitFor(STARTD_INFO));
    const int port = startd_->boundPort("Oxbar_startd");
    ASSERT_GT(port, 0);
    const std::string host = host_name();
    {
        OrderClient flush(port, FLUSH, host);
        ASSERT_TRUE(flush.ok());
        ASSERT_TRUE(flush.sendEmpty());
        EXPECT_TRUE(flush.closedByPeer());  // no answer
    }
    EXPECT_TRUE(startd_->waitFor("Got Flush order from " + host));
    EXPECT_TRUE(waitForState(host, "Flush"));

    // Another user's order is refused; the startd goes on serving.
    passwd* nobody = ::getpwnam("nobody");
    if (::getuid() == 0 && nobody) {
        OrderClient resume(port, RESUME, host, nobody->pw_uid);
        ASSERT_TRUE(resume.ok());
        ASSERT_TRUE(resume.sendEmpty());
        EXPECT_TRUE(resume.closedByPeer());
        EXPECT_TRUE(startd_->waitFor("Resume refused: user nobody may not give daemon orders."));
        const int before = static_cast<int>(collector_->reports(STARTD_INFO).size());
        ASSERT_TRUE(collector_->waitFor(STARTD_INFO, before + 1));
        EXPECT_EQ(startdState(host), "Flush");
    }
    {
        OrderClient resume(port, RESUME, host);
        ASSERT_TRUE(resume.ok() && resume.sendEmpty());
        EXPECT_TRUE(resume.closedByPeer());
    }
    EXPECT_TRUE(waitForState(host, "Idle"));
    {
        OrderClient verify(port, VERIFY_JOBS, host);
        ASSERT_TRUE(verify.ok() && verify.sendEmpty());
        EXPECT_TRUE(verify.closedByPeer());
    }
    EXPECT_TRUE(startd_->waitFor("Got VerifyJobs order from " + host));
    EXPECT_TRUE(startd_->running());
}

TEST_F(PeerWireTest, ScheddResetsThenReportsAndAnswersTheOrdersOfAReset) {
    schedd_ = cluster_.schedd();
    schedd_->start();
    ASSERT_TRUE(collector_->waitFor(SCHEDD_INFO));
    const std::vector<int> codes = collector_->codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], SCHEDD_RESET);
    EXPECT_EQ(codes[1], SCHEDD_INFO);
    {
        std::vector<Element*> elems = decode_record(collector_->reports(SCHEDD_INFO).front().record);
        ASSERT_EQ(elems.size(), 1u);
        auto* m = dynamic_cast<OxMachine*>(elems[0]);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->name(), string(host_name().c_str()));
        EXPECT_EQ(m->get_schedd_state(), 0);
        EXPECT_EQ(m->get_total_jobs(), 0);
        Element::discard(elems[0]);
    }
    struct stat st;
    EXPECT_EQ(::stat((cluster_.localFolder() + "/spool").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    const int port = schedd_->boundPort("Oxbar_schedd");
    ASSERT_GT(port, 0);
    const std::string host = host_name();
    {
        // The job list: no jobs, then the integer element that ends it.
        OrderClient all(port, SEND_ALL_JOBS, host);
        ASSERT_TRUE(all.ok() && all.endRecord());
        all.stream().decode();
        Element* e = nullptr;
        ASSERT_TRUE(all.stream().route(e));
        EXPECT_EQ(e->type(), OX_INTEGER);
        Element::discard(e);
        EXPECT_TRUE(all.stream().skiprecord());
    }
    {
        OrderClient enable(port, ENABLE_NEGOTIATOR_QUEUE, host);
        ASSERT_TRUE(enable.ok() && enable.endRecord());
        enable.stream().decode();
        int ack = 0;
        EXPECT_TRUE(enable.stream().route(ack));
        EXPECT_EQ(ack, 1);
    }
    {
        OrderClient refetch(port, REFETCH_JOBS, host);
        ASSERT_TRUE(refetch.ok());
        int flag = 1;
        Vector<string> clusters;
        clusters.insert("east");
        clusters.insert("west");
        ASSERT_TRUE(refetch.stream().route(flag));
        ASSERT_TRUE(clusters.route(refetch.stream()));
        ASSERT_TRUE(refetch.endRecord());
        refetch.stream().decode();
        int ack = 0;
        EXPECT_TRUE(refetch.stream().route(ack));
    }
    EXPECT_TRUE(schedd_->waitFor("Got RefetchJobs order from " + host + " for 2 clusters: east west"));
    {
        // The schedd's reservations (none) and their end; then the central manager's list and its -1.
        OrderClient sync(port, SEND_ALL_RESERVATIONS, host);
        ASSERT_TRUE(sync.ok() && sync.endRecord());
        OxStream& s = sync.stream();
        s.decode();
        Element* e = nullptr;
        ASSERT_TRUE(s.route(e));
        EXPECT_EQ(e->type(), OX_INTEGER);
        Element::discard(e);
        ASSERT_TRUE(s.skiprecord());
        s.encode();
        Element* end = Element::allocate_int(-1);
        Element* const& ref = end;
        ASSERT_TRUE(s.route(ref));
        Element::discard(end);
        ASSERT_TRUE(s.endofrecord(TRUE));
    }
    EXPECT_TRUE(schedd_->waitFor("SendAllReservations: sent 0 reservations to " + host + ", received 0."));
    EXPECT_TRUE(schedd_->waitFor("SendAllJobs: sent 0 jobs to " + host));

    passwd* nobody = ::getpwnam("nobody");
    if (::getuid() == 0 && nobody) {
        OrderClient all(port, SEND_ALL_JOBS, host, nobody->pw_uid);
        ASSERT_TRUE(all.ok() && all.sendEmpty());
        EXPECT_TRUE(all.closedByPeer());
        EXPECT_TRUE(schedd_->waitFor("SendAllJobs refused: user nobody may not give daemon orders."));
    }
    // Still serving, and still reporting.
    const int before = static_cast<int>(collector_->reports(SCHEDD_INFO).size());
    EXPECT_TRUE(collector_->waitFor(SCHEDD_INFO, before + 1));
    schedd_->signal(SIGTERM);
    EXPECT_EQ(schedd_->waitExit(), 0);
    EXPECT_TRUE(collector_->waitFor(SCHEDD_SHUTDOWN));
}

TEST_F(PeerWireTest, DaemonsRefuseBadOptionsAndASecondDaemonOfTheSameMachine) {
    DaemonProcess bad(PeerCluster::bin("peers", "Oxbar_schedd"), {"-x"}, cluster_.file("none"),
                      cluster_.file("bad.out"));
    bad.start();
    EXPECT_EQ(bad.waitExit(), 1);
    EXPECT_NE(bad.output().find("Usage: Oxbar_schedd [-f] [-c comm_directory] [-C config_directory]"),
              std::string::npos);
    // -d belongs to the startd; -c names the local socket folder.
    DaemonProcess schedd_d(PeerCluster::bin("peers", "Oxbar_schedd"), {"-d", "-C", cluster_.localFolder()},
                           cluster_.file("none"), cluster_.file("bad2.out"));
    schedd_d.start();
    EXPECT_EQ(schedd_d.waitExit(), 1);
    const std::string comm = cluster_.file("othercomm");
    DaemonProcess startd(PeerCluster::bin("peers", "Oxbar_startd"), {"-f", "-d", "-c", comm, "-C", cluster_.localFolder()},
                         cluster_.file("none"), cluster_.file("startd_d.out"));
    startd.start();
    // -d: the log goes to standard error.
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] { return startd.output().find("Listening on unix socket " + comm + "/Oxbar_startd_stream") != std::string::npos; },
        20000))
        << startd.output();
    // A second startd of the machine finds its local socket taken and ends before it touches the log.
    DaemonProcess second(PeerCluster::bin("peers", "Oxbar_startd"), {"-c", comm, "-C", cluster_.localFolder()},
                         cluster_.file("none"), cluster_.file("second.out"));
    second.start();
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_NE(second.output().find("Oxbar_startd: cannot start:"), std::string::npos) << second.output();
    EXPECT_TRUE(startd.running());
    startd.signal(SIGTERM);
    EXPECT_EQ(startd.waitExit(), 0);
    // Without COMM the local socket would land wherever the daemon was started: refused.
    DaemonProcess relative(PeerCluster::bin("peers", "Oxbar_schedd"), {"-c", "comm", "-C", cluster_.localFolder()},
                           cluster_.file("none"), cluster_.file("relative.out"));
    relative.start();
    EXPECT_EQ(relative.waitExit(), 1);
    EXPECT_NE(relative.output().find("COMM comm is not an absolute path"), std::string::npos) << relative.output();
}

}  // namespace
