// The MAIN's distribution of a scale-across job to its members: which clusters a distribution sends the job
// to and why the others are left out, the DistributeJob order and its answers, and the job maps that follow
// a job in a remote send-all answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/MemberClusters.h"
#include "cm/queues/Distribution.h"
#include "cm/records/cmJob.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "job/ClusterInfo.h"
#include "job/Element.h"
#include "job/StepVars.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace ScaleAcross;

// Drives the choice of target clusters for a scale-across job, the order that carries the choice
// to the schedd, and the reading of the job maps that come back. scaleAcrossJob() files a job with
// one step, whose data holds an arrival state for each cluster; distribute() moves usable clusters
// to SENT and queues an order naming them, and the order's answer may move them back. The states
// are shared between these stages, so a later distribution sends only to clusters that are not yet
// SENT. The step data's lock guards the states, and filing and distributing run under the
// configuration's read lock.
class DistributionTest : public MemberClustersFixture {
  protected:
    void TearDown() override {
        for (cmStep* s : steps_) {
            // The step lets go of its job before the job's reference is given up, and before the
            // base fixture takes down the queues and clusters.
            ConfigReadLock config;
            s->setCmjob(nullptr);
        }
        if (job_) job_->rel_ref("test");
        MemberClustersFixture::TearDown();
    }
    // A scale-across job of one idle step, filed; its cluster record asks for the clusters given (none:
    // any), unless withInfo is false.
    cmStep* scaleAcrossJob(std::vector<std::string> asked = {}, bool withInfo = true) {
        // The fixture has room for one job, so a test calls this once; a second call would
        // overwrite job_ and lose the first reference.
        job_ = new cmJob;
        job_->get_ref("test");
        job_->setId("schedd1.test", 1);
        if (withInfo) {
            auto* info = new ClusterInfo();
            // Writing at index size() grows the vector by one, so the names keep the order in
            // which they were given.
            for (const std::string& c : asked) info->requested_clusters_[info->requested_clusters_.size()] = c.c_str();
            job_->cluster_info_.reset(info);
        }
        ConfigReadLock config;
        cmStep* s = filer_->make("schedd1.test.1.0", schedd_);
        // The flag and the arrival states are in place before the step is filed, so the queues
        // receive a complete scale-across step.
        s->stepVars()->flags_ |= StepVars::kScaleAcross;
        s->initializeScaleAcrossStepData();
        // Job and step are linked both ways: distribution goes from the job to its steps, and the
        // step needs its way back to the job.
        job_->stepList().addStep(s);
        s->setCmjob(job_);
        filer_->file(s);
        steps_.push_back(s);
        return s;
    }
    static void usable(OxMCluster* c, bool up, bool contact) {
        c->set_cluster_up(up);
        // A contact can be added but not taken away: passing false leaves an earlier contact as it
        // was.
        if (contact) c->setContact(string("cm.") + c->name(), 9614);
    }
    static ArrivalState of(cmStep* s, OxMCluster* c) {
        ScaleAcrossStepData* d = s->scaleAcrossData();
        // Takes the read lock itself, so call it only after the write lock of the same step data
        // has been released. A cluster without an entry gives NOT_FOUND.
        d->lock().pr();
        const ArrivalState st = d->_arrival_states.stateOf(c);
        d->lock().v();
        return st;
    }
    static void set(cmStep* s, OxMCluster* c, ArrivalState st) {
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        d->_arrival_states.state(c, st);
        d->lock().v();
    }
    // The DistributeJob orders queued to the schedd, by their cluster names.
    std::vector<std::vector<std::string>> distributions() {
        std::vector<std::vector<std::string>> out;
        // Other kinds of order in the queue are passed over. Nothing is taken out, so the result
        // grows through the test and lists each distribution so far, oldest first.
        for (size_t i = 0; i < queue_->count(); ++i)
            if (auto* t = dynamic_cast<DistributeJobOutboundTransaction*>(queue_->at(i))) {
                std::vector<std::string> names;
                for (int k = 0; k < t->names().size(); ++k) names.push_back(t->names()[k].c_str());
                out.push_back(names);
            }
        return out;
    }
    void distribute() {
        ConfigReadLock config;
        daemon_->queues().distribute_job(job_);
    }

    cmJob* job_ = nullptr;
};

TEST_F(DistributionTest, TheSendingListTakesUsableClustersNotYetSentAndNamesTheOthers) {
    ASSERT_TRUE(a_ && b_);
    cmStep* s = scaleAcrossJob();
    struct Case {
        const char* name;
        bool up, contact;
        // Kept as an int and cast on use, because NOT_FOUND stands here for making no entry at all
        // and is not a state to store.
        int before;  // NOT_FOUND: no entry
        bool sent;
        ArrivalState after;
        const char* reason;
    };
    // A cluster that cannot take the job gets NOT_SENT only if it had no entry; an existing
    // TIMEOUT stays. Only clusters that would otherwise be sent the job, or are down or without
    // contact, reach the reason text: SENT and RECEIVED pass silently.
    const Case cases[] = {
        {"a usable cluster without an entry", true, true, NOT_FOUND, true, SENT, nullptr},
        {"a usable cluster in NOT_SENT", true, true, NOT_SENT, true, SENT, nullptr},
        {"a cluster sent the job already", true, true, SENT, false, SENT, nullptr},
        {"a cluster that has the job", true, true, RECEIVED, false, RECEIVED, nullptr},
        {"a cluster that timed out", true, true, TIMEOUT, false, TIMEOUT, nullptr},
        // b's contact, once set, stays: the case without one comes first.
        {"a cluster whose contact is unknown", true, false, NOT_FOUND, false, NOT_SENT,
         "Cluster b: CM contact is unknown.\n"},
        {"a cluster that is down", false, true, NOT_FOUND, false, NOT_SENT, "Cluster b: cluster is down\n"},
        {"a cluster down keeps its entry", false, true, TIMEOUT, false, TIMEOUT, "Cluster b: cluster is down\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // a for the usable cases, b for the others.
        OxMCluster* m = c.up && c.contact ? a_ : b_;
        ScaleAcrossStepData* d = s->scaleAcrossData();
        d->lock().p();
        // One step serves every case, so the entries of the case before are dropped first.
        d->_arrival_states.clear();
        d->lock().v();
        if (m == b_) b_->set_cluster_up(c.up);
        else usable(a_, true, true);
        if (m == b_ && c.contact) b_->setContact(string("cm.b"), 9614);
        if (c.before != NOT_FOUND) set(s, m, static_cast<ArrivalState>(c.before));
        // Reasons are appended to the step's text, so it is emptied to compare this case's line
        // alone.
        s->scaleAcrossReasons() = string();
        Vector<string> names(0, 5);
        // insert_sending_list changes arrival states and is called with the write lock held. The
        // lock is released before of() takes it again to read the result.
        d->lock().p();
        distribution::insert_sending_list(s, m, names);
        d->lock().v();
        EXPECT_EQ(names.size(), c.sent ? 1 : 0);
        EXPECT_EQ(of(s, m), c.after);
        EXPECT_STREQ(s->scaleAcrossReasons().c_str(), c.reason ? c.reason : "");
    }
}

TEST_F(DistributionTest, ADistributionOrdersTheScheddAndArmsTheStepTimer) {
    ASSERT_TRUE(a_ && b_);
    usable(a_, true, true);
    b_->set_cluster_up(false);
    cmStep* s = scaleAcrossJob();
    distribute();
    // b is down: named, kept NOT_SENT, sent the job once it is usable.
    ASSERT_EQ(distributions(), (std::vector<std::vector<std::string>>{{"a"}}));
    EXPECT_EQ(of(s, a_), SENT);
    EXPECT_EQ(of(s, b_), NOT_SENT);
    EXPECT_NE(s->scaleAcrossReasons().find("Cluster b: cluster is down\n"), std::string::npos);
    EXPECT_TRUE(logged("SA: Distribute: job schedd1.test.1 to clusters a\n")) << capture_.sink().all();
    EXPECT_TRUE(logged("SA: Timer started for schedd1.test.1.0. Will timeout in 5 seconds")) << capture_.sink().all();
    // Again with nothing new: no order.
    distribute();
    // a is SENT and b is still down, so there is nobody to name and no second order is queued.
    EXPECT_EQ(distributions().size(), 1u);
    usable(b_, true, true);
    distribute();
    // The second order names b alone, since a is already SENT.
    EXPECT_EQ(distributions(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
    EXPECT_EQ(of(s, b_), SENT);
}

TEST_F(DistributionTest, NamedClustersThatCannotTakeTheJobAreGivenTheirReason) {
    ASSERT_TRUE(a_ && b_);
    usable(a_, true, true);
    // One name for each outcome: m is the main cluster itself, zz is not known, and a can take the
    // job.
    cmStep* s = scaleAcrossJob({"m", "zz", "a"});
    distribute();
    EXPECT_EQ(distributions(), (std::vector<std::vector<std::string>>{{"a"}}));
    EXPECT_NE(s->scaleAcrossReasons().find("Cluster m: the main cluster\n"), std::string::npos);
    EXPECT_NE(s->scaleAcrossReasons().find("Cluster zz: unknown cluster\n"), std::string::npos);
    // b was not asked for, so it gets no entry at all, unlike a requested cluster that is down,
    // which is kept as NOT_SENT.
    EXPECT_EQ(of(s, b_), NOT_FOUND);
}

TEST_F(DistributionTest, AJobWithoutClusterInfoIsNotDistributed) {
    usable(a_, true, true);
    cmStep* s = scaleAcrossJob({}, false);
    distribute();
    EXPECT_TRUE(distributions().empty());
    // The missing cluster record stops the distribution before any cluster is looked at, so even
    // the usable a has no entry.
    EXPECT_EQ(of(s, a_), NOT_FOUND);
    EXPECT_TRUE(logged("SA: Distribute: cluster info of job schedd1.test.1 is NULL, cannot distribute.\n"));
}

// The order over a socket pair: what it writes, and what each answer does to the listed clusters.
TEST_F(DistributionTest, ANonZeroAnswerLetsTheClustersBeSentTheJobAgain) {
    ASSERT_TRUE(a_ && b_);
    usable(a_, true, true);
    usable(b_, true, true);
    cmStep* s = scaleAcrossJob();
    distribute();
    ASSERT_EQ(distributions().size(), 1u);
    DistributeJobOutboundTransaction* order = nullptr;
    for (size_t i = 0; i < queue_->count() && !order; ++i)
        order = dynamic_cast<DistributeJobOutboundTransaction*>(queue_->at(i));
    ASSERT_TRUE(order);
    // Answer 0 comes first because both clusters are SENT after distribute() and must stay so.
    // Answer 2 then moves them to NOT_SENT. The same order object is executed both times.
    for (int answer : {0, 2}) {
        SCOPED_TRACE(answer);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            // The answer is written before the order runs. The socket pair buffers it, so one
            // thread can play both ends without waiting on itself. The descriptor leaves the
            // socket open when the stream ends, and it is read again below.
            OxStream peer(std::make_unique<FdDescriptor>(fds[1], false), XDR_ENCODE);
            int a = answer;
            ASSERT_TRUE(peer.route(a) && peer.endofrecord(TRUE));
        }
        {
            OxStream mine(std::make_unique<FdDescriptor>(fds[0], false), XDR_ENCODE);
            // 1 for both answers: a non-zero answer still counts as a delivered order, and its
            // effect shows in the arrival states.
            EXPECT_EQ(order->executeCommand(&mine), 1);
        }
        // The request: the job id and the clusters.
        OxStream peer(std::make_unique<FdDescriptor>(fds[1], false), XDR_DECODE);
        string id;
        // Starts as null, so decoding allocates the element; it belongs to the test and is
        // discarded after the check.
        Element* list = nullptr;
        ASSERT_TRUE(peer.route(id) && peer.route(list));
        EXPECT_STREQ(id.c_str(), "schedd1.test.1");
        auto* names = dynamic_cast<ArrayElement*>(list);
        ASSERT_TRUE(names);
        EXPECT_EQ(names->texts(), (std::vector<string>{"a", "b"}));
        Element::discard(list);
        ::close(fds[0]);
        ::close(fds[1]);
        // NOT_SENT is what lets the next distribution pick these clusters again, as SENT ones are
        // skipped.
        const ArrivalState want = answer == 0 ? SENT : NOT_SENT;
        EXPECT_EQ(of(s, a_), want);
        EXPECT_EQ(of(s, b_), want);
    }
    EXPECT_TRUE(logged("SA: virtual void DistributeJobOutboundTransaction::do_command():get ack=2\n"));
}

TEST_F(DistributionTest, JobMapsAfterARemoteSendAllAreAppliedAndMarkTheJobDistributed) {
    cmStep* s = scaleAcrossJob();
    // The map: the same job with another name, as the LOCAL's copy knows it.
    auto* copy = new cmJob;
    copy->get_ref("test");
    copy->setId("schedd1.test", 1);
    copy->name_ = "renamed";
    // Each map holds the job as it is at this moment. The first is made under job number 1; the
    // copy is then renumbered to 2 to make the map that must not match.
    std::unique_ptr<datum> made(copy->prepareMap(cmJob::kJobMapRoute));
    std::unique_ptr<datum> credential(copy->prepareMap(cmJob::kCredentialMapRoute));
    copy->setId("schedd1.test", 2);
    std::unique_ptr<datum> madeOther(copy->prepareMap(cmJob::kJobMapRoute));
    // The copy can go here because the prepared maps stand on their own.
    copy->rel_ref("test");
    ASSERT_TRUE(made && credential && madeOther);
    const datum map = *made;
    const datum other = *madeOther;
    ASSERT_GT(map.dsize, 0);

    struct Case {
        const char* name;
        int jobSpec, credSpec;
        bool truncated;
        int rc;
        const char* jobName;
        bool otherJob = false;
    };
    const Case cases[] = {
        {"no maps", 0, 0, false, 1, "schedd1.test.1"},
        {"a job map", distribution::kJobMapSpec, 0, false, 1, "renamed"},
        {"a map id with no buffer", distribution::kJobMapSpec, 0, true, 0, "schedd1.test.1"},
        {"a map of another job is not applied", distribution::kJobMapSpec, 0, false, 1, "schedd1.test.1", true},
        {"a credential map is read, not applied", 0, distribution::kCredentialMapSpec, false, 1, "schedd1.test.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Name and flag are reset because the cases share one job, and a flag left by the case
        // before would hide a missing one.
        job_->name_ = "schedd1.test.1";
        s->stepVars()->flags_ &= ~StepVars::kDistributed;
        OxMemoryStream out;
        out.encode();
        // On the wire come the job map id, the map if that id is not zero, the credential map id,
        // and its map on the same rule. With both ids zero the record is just two integers.
        int spec = c.jobSpec;
        ASSERT_TRUE(out.route(spec));
        if (spec && !c.truncated) {
            datum m = c.otherJob ? other : map;
            ASSERT_TRUE(out.route(m));
        }
        if (!c.truncated) {
            int cred = c.credSpec;
            ASSERT_TRUE(out.route(cred));
            if (cred) {
                datum m = *credential;
                ASSERT_TRUE(out.route(m));
            }
        }
        ASSERT_TRUE(out.endofrecord(TRUE));
        OxMemoryStream in(out.bytes().data(), out.bytes().size());
        in.decode();
        EXPECT_EQ(distribution::receiveJobMaps(in, job_), c.rc);
        EXPECT_STREQ(job_->name_.c_str(), c.jobName);
        // Expected in every case, including the failed read and the map of another job.
        EXPECT_TRUE(s->stepVars()->flags_ & StepVars::kDistributed);
        // The job keeps its steps.
        JobStep::step_cursor_t cur = nullptr;
        // The copy had no steps, so applying its map must leave the step list of the receiving job
        // untouched.
        EXPECT_EQ(job_->getFirstJobStep(cur), s);
    }
}

}  // namespace
