// A LOCAL central manager "a" of a multicluster whose MAIN is "m": the job maps of a distributed copy go to
// the job's home schedd (the inbound schedd of the cluster it was submitted to), and what the order writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServedCommandFixture.h"
#include "cm/StepFiling.h"
#include "cm/queues/Distribution.h"
#include "cm/records/cmJob.h"
#include "job/ClusterInfo.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "machine/OxMCluster.h"
#include "net/UserParms.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// These tests check where the job maps of a distributed copy go and what they carry. Both fixtures
// put a recording queue in place of the contact queue of cluster "m", so the orders for its
// inbound schedd stay where a test can count and read them. JobMapsTest files jobs itself, calls
// the distribution functions directly, decodes the maps and runs one order over a socket pair.
// LocalPrioTest comes in through a served command and looks at both the home queue and the queue
// of the local schedd.
constexpr char kTag[] = "test";

class JobMapsTest : public CmFixture {
  protected:
    void SetUp() override {
        config_.set("MULTICLUSTER", "true").set("SCALE_ACROSS_SCHEDULING_TIMEOUT", "5");
        config_.admin(
            "m: type = cluster\n   main_scale_across_cluster = true\n   inbound_hosts = m1\n"
            "a: type = cluster\n   local = true\n   allow_scale_across_jobs = true\n   inbound_hosts = a1\n");
        startDaemon();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("schedd1.test"));
        filer_ = std::make_unique<StepFiler>(*daemon_);
        ConfigReadLock config;
        ASSERT_TRUE(OxConfig::this_cluster()->isScaleAcrossLocal());
        // This comes with a reference under kTag, which TearDown gives back.
        main_ = OxConfig::this_cluster()->getRemoteCluster(string("m"), kTag);
        ASSERT_TRUE(main_);
        // The fixture hands this queue to main_ and never deletes it. home_ is a bare pointer,
        // used only until main_ is released in TearDown.
        home_ = new RecordingQueue(Machine::get_machine("m1"));
        main_->setContactQueue(home_);
    }
    void TearDown() override {
        // The null checks matter because gtest runs TearDown even when an ASSERT has ended SetUp
        // early.
        if (home_) home_->clear();
        for (cmStep* s : steps_) {
            ConfigReadLock config;
            // Each step goes back to idle and lets go of its job before the next loop drops the
            // job references, so no step is left pointing at a job that may be gone.
            s->state_ = Step::IDLE;
            s->setCmjob(nullptr);
        }
        for (cmJob* j : jobs_) j->rel_ref(kTag);
        {
            ConfigReadLock config;
            filer_.reset();
        }
        if (main_) main_->rel_ref(kTag);
        if (schedd_) schedd_->rel_ref(kTag);
    }
    // A job of one step filed here: a copy distributed from m (submitted there) unless told otherwise.
    cmJob* copy(int number, bool distributed = true, const char* home = "m", bool withInfo = true) {
        auto* job = new cmJob;
        // This reference keeps the job alive for the whole test; TearDown drops it through jobs_.
        job->get_ref(kTag);
        job->setId("schedd1.test", number);
        job->name_ = "maps";
        if (withInfo) {
            auto* info = new ClusterInfo();
            // Only the submitting cluster follows the home argument, while the sending cluster
            // stays "m". With home "zz" the sender is still a known member, so that case shows
            // that the submitting cluster decides where the maps go.
            info->submitting_cluster_ = home;
            info->sending_cluster_ = "m";
            job->cluster_info_.reset(info);
        }
        ConfigReadLock config;
        cmStep* s = filer_->make((std::string(job->id().c_str()) + ".0").c_str(), schedd_);
        // Both kinds of job are marked scale-across, so kDistributed alone separates a copy from a
        // job of this cluster.
        s->stepVars()->flags_ |= StepVars::kScaleAcross | (distributed ? StepVars::kDistributed : 0);
        job->stepList().addStep(s);
        s->setCmjob(job);
        filer_->file(s);
        steps_.push_back(s);
        jobs_.push_back(job);
        return job;
    }
    std::vector<SendJobMapOutboundTransaction*> orders() {
        // The pointers are borrowed from home_, so they are not to be used after it is cleared.
        // Entries of another transaction type are passed over.
        std::vector<SendJobMapOutboundTransaction*> out;
        for (size_t i = 0; i < home_->count(); ++i)
            if (auto* t = dynamic_cast<SendJobMapOutboundTransaction*>(home_->at(i))) out.push_back(t);
        return out;
    }
    // The job a map holds, decoded apart (the caller discards it).
    static Job* decoded(const datum& map) {
        OxMemoryStream in(map);
        in.decode();
        Element* e = nullptr;
        if (!Element::route_decode(in, e)) return nullptr;
        return dynamic_cast<Job*>(e);
    }

    cmMachine* schedd_ = nullptr;
    std::unique_ptr<StepFiler> filer_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
    OxMCluster* main_ = nullptr;
    RecordingQueue* home_ = nullptr;
};

TEST_F(JobMapsTest, ADistributedCopySendsItsMapsToTheInboundScheddOfItsHomeCluster) {
    struct Case {
        const char* name;
        // The log texts below name job numbers, which follow from the order of the rows.
        bool distributed;
        const char* home;
        bool withInfo, withCredential;
        bool sent;
        const char* log;
    };
    const Case cases[] = {
        {"a copy with both maps", true, "m", true, true, true, nullptr},
        {"a copy with its job map only", true, "m", true, false, true, nullptr},
        {"a job of this cluster", false, "m", true, true, false, nullptr},
        {"a copy whose home is unknown", true, "zz", true, true, false,
         "SA: no job map is sent for job schedd1.test.4: its home cluster \"zz\" is no known member.\n"},
        {"a copy without its multicluster record", true, "m", false, true, false,
         "SA: no job map is sent for job schedd1.test.5: its home cluster \"\" is no known member.\n"},
    };
    int number = 0;
    for (const Case& c : cases) {
        // The number goes up before use, so row n files job schedd1.test.n: the "zz" row is the
        // fourth and its log line names schedd1.test.4. Moving or inserting a row means changing
        // these texts.
        SCOPED_TRACE(c.name);
        // Orders of earlier rows would otherwise be counted again in the size check below.
        home_->clear();
        cmJob* job = copy(++number, c.distributed, c.home, c.withInfo);
        bool sent = false;
        {
            ConfigReadLock config;
            // This answer follows the distributed flag alone. In the last two rows it is true
            // although send_job_maps then returns false, because the home cannot be found.
            EXPECT_EQ(distribution::change_goes_as_map(steps_.back()), c.distributed);
            sent = distribution::send_job_maps(job, c.withCredential);
        }
        EXPECT_EQ(sent, c.sent);
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << capture_.sink().all();
        }
        const auto sentOrders = orders();
        ASSERT_EQ(sentOrders.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        SendJobMapOutboundTransaction* t = sentOrders.front();
        EXPECT_STREQ(t->clusterName().c_str(), "a");
        EXPECT_STREQ(t->jobId().c_str(), job->id().c_str());
        // The job map: the job's own record with its name and multicluster record, and no steps.
        Job* map = decoded(t->jobMap());
        ASSERT_TRUE(map);
        EXPECT_STREQ(map->id().c_str(), job->id().c_str());
        EXPECT_STREQ(map->name_.c_str(), "maps");
        ASSERT_TRUE(map->cluster_info_);
        EXPECT_STREQ(map->cluster_info_->submitting_cluster_.c_str(), "m");
        // The job was filed with one step, so zero here shows that the steps are left out of the
        // map.
        EXPECT_EQ(map->stepList().size(), 0);
        Element::discard(map);
        EXPECT_EQ(t->credentialMap().dsize > 0, c.withCredential);
        if (c.withCredential) {
            Job* cred = decoded(t->credentialMap());
            ASSERT_TRUE(cred);
            EXPECT_STREQ(cred->id().c_str(), job->id().c_str());
            // The credential map names the same job but carries no multicluster record, unlike the
            // job map.
            EXPECT_FALSE(cred->cluster_info_);
            Element::discard(cred);
        }
    }
}

// The order over a socket pair: what it writes without a credential map, and its retries.
TEST_F(JobMapsTest, TheOrderSendsAFlagZeroForAMissingMapAndGivesUpAfterThreeRetries) {
    cmJob* job = copy(1);
    {
        ConfigReadLock config;
        ASSERT_TRUE(distribution::send_job_maps(job, false));
    }
    ASSERT_EQ(orders().size(), 1u);
    SendJobMapOutboundTransaction* t = orders().front();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        OxStream peer(std::make_unique<FdDescriptor>(fds[1], false), XDR_ENCODE);
        // The acknowledgement is written before the order runs. Everything happens in one thread,
        // so an order waiting for its answer would otherwise block forever. The socket buffer
        // holds the record until it is read.
        int ack = 1;
        ASSERT_TRUE(peer.route(ack) && peer.endofrecord(TRUE));
    }
    {
        OxStream mine(std::make_unique<FdDescriptor>(fds[0], false), XDR_ENCODE);
        EXPECT_EQ(t->executeCommand(&mine), 1);
    }
    // The same descriptor is opened again, now for reading; the earlier stream on it has ended
    // without closing it, and both ends are closed by hand below.
    OxStream peer(std::make_unique<FdDescriptor>(fds[1], false), XDR_DECODE);
    string cluster, id;
    // Starting at -1 keeps a flag that was never read from passing as 0 or 1.
    int jobFlag = -1, credFlag = -1;
    datum map;
    ASSERT_TRUE(peer.route(cluster) && peer.route(id) && peer.route(jobFlag));
    EXPECT_EQ(jobFlag, 1);
    ASSERT_TRUE(peer.route(map));
    // The second flag follows the job map directly; being 0, it has no map after it.
    ASSERT_TRUE(peer.route(credFlag));
    EXPECT_EQ(credFlag, 0);
    EXPECT_TRUE(peer.skiprecord());
    EXPECT_STREQ(cluster.c_str(), "a");
    EXPECT_STREQ(id.c_str(), "schedd1.test.1");
    EXPECT_EQ(map.dsize, t->jobMap().dsize);
    ::close(fds[0]);
    ::close(fds[1]);

    // The retry lines are cluster traces.
    capture_.printer().set_debug_flags(kLogFlags | 0x800000000ULL);
    // Attempts 1 to 3 return 1 and ask for another try; attempt 4 returns 0 and logs that the
    // order gives up.
    for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_EQ(t->reInit(attempt), 1) << attempt;
    EXPECT_EQ(t->reInit(4), 0);
    EXPECT_TRUE(logged("Failed to send SendJobMap transaction to Schedd on m1 for job schedd1.test.1, will retry. "
                       "Retry count = 3.\n"))
        << capture_.sink().all();
    EXPECT_TRUE(logged("Failed to send SendJobMap transaction to Schedd on m1 for job schedd1.test.1, 4 times, "
                       "Giving up.\n"));
}

// A priority change served on the LOCAL: a distributed copy's goes to the home schedd as the job map alone,
// a job of the LOCAL's own as JOB_PRIO to its schedd.
class LocalPrioTest : public ServedCommandTest {
  public:
    const char* policy() const override { return "BACKFILL"; }
    void SetUp() override {
        config_.set("MULTICLUSTER", "true").set("SCALE_ACROSS_SCHEDULING_TIMEOUT", "5");
        // This must be set before the base SetUp, since cluster "m" has to be known when it is
        // looked up right after.
        adminExtra_ =
            "m: type = cluster\n   main_scale_across_cluster = true\n   inbound_hosts = m1\n"
            "a: type = cluster\n   local = true\n   allow_scale_across_jobs = true\n   inbound_hosts = a1\n";
        ServedCommandTest::SetUp();
        ConfigReadLock config;
        main_ = OxConfig::this_cluster()->getRemoteCluster(string("m"), kTag);
        ASSERT_TRUE(main_);
        home_ = new RecordingQueue(Machine::get_machine("m1"));
        main_->setContactQueue(home_);
    }
    void TearDown() override {
        if (home_) home_->clear();
        if (main_) main_->rel_ref(kTag);
        ServedCommandTest::TearDown();
    }
    std::string prio(cmStep* s, int value) {
        OxPrioParms parms;
        parms.setUserName(kAlice.user);
        parms.prio_type_ = 0;
        parms.prio_value_ = value;
        // The change names a single step, and the returned text is the reply, "0" in the test
        // below.
        parms.steps_.insert(s->id());
        OxMemoryStream w;
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), kAlice, 38);
    }

    OxMCluster* main_ = nullptr;
    RecordingQueue* home_ = nullptr;
};

TEST_F(LocalPrioTest, ADistributedCopysChangeGoesToItsHomeScheddAsItsJobMap) {
    for (bool distributed : {true, false}) {
        SCOPED_TRACE(distributed ? "a distributed copy" : "a job of this cluster");
        // Both queues are emptied so that each round counts only its own orders.
        queue_->clear();
        home_->clear();
        cmStep* s = job(distributed ? "copy" : "own", {""}).front();
        s->stepVars()->flags_ |= StepVars::kScaleAcross | (distributed ? StepVars::kDistributed : 0);
        auto* info = new ClusterInfo();
        // Both rounds get a record naming "m", so the record alone does not send a change to the
        // home schedd; the distributed flag does.
        info->submitting_cluster_ = "m";
        s->cmjob()->cluster_info_.reset(info);
        EXPECT_EQ(prio(s, 70), "0");
        EXPECT_EQ(s->stepVars()->user_priority_, 70);
        const std::vector<int> toSchedd = orders();
        // Only code 5 is counted, so other orders to the local schedd do not disturb the check.
        EXPECT_EQ(std::count(toSchedd.begin(), toSchedd.end(), 5), distributed ? 0 : 1);
        ASSERT_EQ(home_->count(), distributed ? 1u : 0u);
        if (!distributed) continue;
        auto* map = dynamic_cast<SendJobMapOutboundTransaction*>(home_->at(0));
        ASSERT_TRUE(map);
        EXPECT_STREQ(map->jobId().c_str(), s->cmjob()->id().c_str());
        EXPECT_GT(map->jobMap().dsize, 0);
        // A size of zero means that no credential map goes along with a priority change.
        EXPECT_EQ(map->credentialMap().dsize, 0);
    }
}

}  // namespace
