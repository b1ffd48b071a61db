// The query objects without a daemon: how selections build the request record, what ox_get_data answers
// for each object kind, and a query without a configuration.
#include "client/OxQuery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/QueryParms.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/OxResourceReq.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "machine/ClusterRecord.h"
#include "machine/OxMachine.h"

namespace {

std::string text_of(OX_element* object, int code) {
    char* value = nullptr;
    if (ox_get_data(object, code, &value) != 0 || !value) return "<none>";
    std::string out = value;
    std::free(value);
    return out;
}

std::vector<std::string> list_of(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
}

TEST(OxQueryRequest, SelectionsAccumulateAndQueryAllReplacesThem) {
    OxQueryBase* q = ox_query(OX_QUERY_JOBS);
    ASSERT_NE(q, nullptr);
    char alice[] = "alice";
    char bob[] = "bob";
    char small[] = "small";
    char* users[] = {alice, bob, nullptr};
    char* users2[] = {bob, nullptr};
    char* classes[] = {small, nullptr};
    EXPECT_EQ(ox_set_request(q, QUERY_USER, users, OX_ALL_DATA), 0);
    EXPECT_EQ(ox_set_request(q, QUERY_CLASS, classes, OX_ALL_DATA), 0);
    EXPECT_EQ(ox_set_request(q, QUERY_USER, users2, OX_ALL_DATA), 0);
    // This is the query's live record: the later ox_set_request calls on q show through p without
    // another call to parms().
    QueryParms& p = q->parms();
    // Flags of different kinds add up, but a second list for the same kind replaces the first: the
    // users are now bob alone.
    EXPECT_EQ(p.query_flags_, QUERY_USER | QUERY_CLASS);
    EXPECT_EQ(list_of(p.users_), (std::vector<std::string>{"bob"}));
    EXPECT_EQ(list_of(p.classes_), (std::vector<std::string>{"small"}));
    EXPECT_EQ(ox_set_request(q, QUERY_ALL, nullptr, OX_STATUS_LINE), 0);
    EXPECT_EQ(p.query_flags_, QUERY_ALL);
    EXPECT_EQ(p.data_filter_, OX_STATUS_LINE);
    // A flag that takes names refuses a missing list; a flag the queries do not know is refused.
    EXPECT_EQ(ox_set_request(q, QUERY_HOST, nullptr, OX_ALL_DATA), -1);
    EXPECT_EQ(ox_set_request(q, 0x40000000, nullptr, OX_ALL_DATA), -1);
    // The two refused calls left the earlier selection as it was.
    EXPECT_EQ(p.query_flags_, QUERY_ALL);
    EXPECT_EQ(ox_deallocate(q), 0);

    // The Torusline query asks one kind: a later kind replaces the earlier one and its names.
    OxQueryBase* tl = ox_query(OX_QUERY_TORUSLINE);
    ASSERT_NE(tl, nullptr);
    char all[] = "all";
    char* names[] = {all, nullptr};
    EXPECT_EQ(ox_set_request(tl, QUERY_BASE_PARTITION, names, OX_ALL_DATA), 0);
    EXPECT_EQ(tl->parms().query_flags_, QUERY_BASE_PARTITION);
    EXPECT_EQ(list_of(tl->parms().base_partitions_), (std::vector<std::string>{"all"}));
    EXPECT_EQ(ox_set_request(tl, QUERY_PARTITION, users2, OX_ALL_DATA), 0);
    EXPECT_EQ(tl->parms().query_flags_, QUERY_PARTITION);
    // The names of the replaced kind must go as well as its flag, or the request would carry
    // partitions of both kinds.
    EXPECT_TRUE(list_of(tl->parms().base_partitions_).empty());
    EXPECT_EQ(list_of(tl->parms().partitions_), (std::vector<std::string>{"bob"}));
    EXPECT_EQ(ox_set_request(tl, QUERY_ALL, nullptr, OX_ALL_DATA), 0);
    EXPECT_EQ(tl->parms().query_flags_, QUERY_ALL);
    EXPECT_TRUE(list_of(tl->parms().partitions_).empty());
    EXPECT_EQ(ox_set_request(tl, QUERY_PARTITION, nullptr, OX_ALL_DATA), -1);
    // Refused although names are given, because this query does not take hosts. The same flag on a
    // jobs query was refused above only with its list missing.
    EXPECT_EQ(ox_set_request(tl, QUERY_HOST, users2, OX_ALL_DATA), -1);
    EXPECT_EQ(tl->parms().query_flags_, QUERY_ALL);
    EXPECT_EQ(ox_deallocate(tl), 0);
    // A null query gets an error answer from each of these calls: -1, or a null object from
    // ox_next_obj.
    EXPECT_EQ(ox_set_request(nullptr, QUERY_ALL, nullptr, 0), -1);
    EXPECT_EQ(ox_next_obj(nullptr), nullptr);
    EXPECT_EQ(ox_free_objs(nullptr), -1);
    EXPECT_EQ(ox_deallocate(nullptr), -1);
}

TEST(OxQueryRequest, AQueryWithoutAConfigurationFailsWithItsStatus) {
    // The process object is shared by the whole test program, so it is destroyed first to keep an
    // earlier setup from being used, and again at the end so that nothing built here reaches a
    // later test.
    ApiProcess::destroy();
    ::setenv("OXBAR_CFG", "/nonexistent/Oxbar.cfg", 1);
    OxQueryBase* q = ox_query(OX_QUERY_MACHINES);
    ASSERT_EQ(ox_set_request(q, QUERY_ALL, nullptr, OX_ALL_DATA), 0);
    // The count starts at 3 so that the 0 expected below shows the failing call wrote it, rather
    // than left it alone.
    int count = 3;
    int status = 0;
    EXPECT_EQ(ox_get_objs(q, OX_CM, nullptr, &count, &status), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(status, OX_QUERY_NO_CONFIG);
    ox_deallocate(q);
    ApiProcess::destroy();
}

// A job of two steps; the second has a node with resource requirements.
class OxQueryDataTest : public ::testing::Test {
  protected:
    // The fixture takes one reference on the job, which TearDown gives back. It holds none on the
    // steps: first_ and second_ are borrowed from the job and are good only while the job lives.
    // Both come from one walk, so the same cursor has to be passed to the two calls.
    void SetUp() override {
        job_ = Job::allocate();
        job_->get_ref("test");
        job_->credential()->owner_ = "alice";
        job_->credential()->uid_ = 1234;
        for (int k = 0; k < 2; ++k) {
            Step* s = Step::allocate();
            s->number_ = k;
            s->name_ = k == 0 ? "prep" : "run";
            job_->stepList().addStep(s);
        }
        job_->setId("h1", 12);
        JobStep::step_cursor_t cur = nullptr;
        first_ = job_->getFirstJobStep(cur);
        second_ = job_->getNextJobStep(cur);
    }
    void TearDown() override { job_->rel_ref("test"); }

    Job* job_ = nullptr;
    Step* first_ = nullptr;
    Step* second_ = nullptr;
};

TEST_F(OxQueryDataTest, JobAndStepCodesAndTheStepWalk) {
    int n = 0;
    EXPECT_EQ(ox_get_data(job_, OX_JobNumber, &n), 0);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(text_of(job_, OX_JobOwner), "alice");
    EXPECT_EQ(text_of(job_, OX_JobId), "h1.12");
    OX_element* step = nullptr;
    std::vector<std::string> names;
    // The job remembers the position of the walk between calls, since OX_JobGetNextStep is given
    // nothing but the job. The loop ends when the call stores a null step, not on the return
    // value.
    for (ox_get_data(job_, OX_JobGetFirstStep, &step); step; ox_get_data(job_, OX_JobGetNextStep, &step))
        names.push_back(text_of(step, OX_StepName));
    EXPECT_EQ(names, (std::vector<std::string>{"prep", "run"}));
    // A step id is the job id followed by the step number, and numbers start at 0, so the second
    // step of h1.12 is h1.12.1.
    EXPECT_EQ(text_of(second_, OX_StepId), "h1.12.1");
    EXPECT_EQ(text_of(second_, OX_StepHost), "h1");
    // Cases the step records read with care: a negative image size is 0, a VanTrel id that does not
    // convert is -1.
    second_->stepVars()->image_size_ = -5;
    second_->stepVars()->vantrel_job_id_ = "12x";
    // The starting value 9 shows that the 0 is really written. The variable's type goes with the
    // code: int64_t for the image size, int for the job number.
    int64_t size = 9;
    EXPECT_EQ(ox_get_data(second_, OX_StepImageSize, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(ox_get_data(second_, OX_StepVantrelJobId, &n), 0);
    EXPECT_EQ(n, -1);
    // A code of another kind, a null value and a null object leave the value alone.
    n = 77;
    EXPECT_EQ(ox_get_data(job_, OX_StepState, &n), -1);
    EXPECT_EQ(ox_get_data(second_, OX_ClusterName, &n), -1);
    EXPECT_EQ(n, 77);
    EXPECT_EQ(ox_get_data(job_, OX_JobNumber, nullptr), -1);
    EXPECT_EQ(ox_get_data(nullptr, OX_JobNumber, &n), -1);
}

TEST_F(OxQueryDataTest, NodeResourcesKeepEachWholeItemOnce) {
    struct Case {
        std::vector<std::pair<const char*, int64_t>> reqs;
        const char* text;
    };
    // Duplicates are compared as whole items and the first occurrence keeps its place. The second
    // row is the telling one: "Cpus(2)" is also the tail of "ConsumableCpus(2)", so a plain
    // substring search would wrongly drop it. A node without requirements gives an empty string,
    // not a failure.
    const Case cases[] = {
        {{{"ConsumableCpus", 1}, {"ConsumableCpus", 1}}, "ConsumableCpus(1)"},
        {{{"ConsumableCpus", 2}, {"Cpus", 2}}, "ConsumableCpus(2) Cpus(2)"},
        {{{"ConsumableMemory", 512}, {"ConsumableCpus", 1}, {"ConsumableMemory", 512}},
         "ConsumableMemory(512) ConsumableCpus(1)"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        auto* node = new Node;
        node->get_ref("test");
        // The requirements go in directly, repeats included, so it is the text built by
        // ox_get_data that leaves them out.
        for (const auto& [name, amount] : c.reqs) node->resourceReqs().insert_last(new OxResourceReq(name, amount));
        EXPECT_EQ(text_of(node, OX_NodeResources), c.text);
        node->rel_ref("test");
    }
}

TEST(OxQueryData, ClusterRecordListsAndResources) {
    auto* c = new ClusterRecord;
    c->get_ref("test");
    c->central_managers_.insert("cm1");
    c->central_managers_.insert("cm2");
    c->scheduler_type_ = "BACKFILL";
    c->negotiator_interval_ = 0;
    auto* r = new ClusterResource;
    r->name_ = "licences";
    r->available_ = 3;
    // Larger than 32 bits can hold (4294967295 at most), so a total cut to an int on its way out
    // would fail the check below.
    r->total_ = 5000000000LL;
    c->resources_.insert_last(r);
    char** list = nullptr;
    ASSERT_EQ(ox_get_data(c, OX_ClusterCentralManagers, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "cm1");
    EXPECT_STREQ(list[1], "cm2");
    // The list ends with a null pointer, which is how a caller finds its length, and the caller
    // frees it with free_strings.
    EXPECT_EQ(list[2], nullptr);
    free_strings(list);
    EXPECT_EQ(text_of(c, OX_ClusterSchedulerType), "BACKFILL");
    OX_element* res = nullptr;
    ASSERT_EQ(ox_get_data(c, OX_ClusterGetFirstResource, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(text_of(res, OX_ClusterResourceName), "licences");
    int64_t total = 0;
    EXPECT_EQ(ox_get_data(res, OX_ClusterResourceTotal, &total), 0);
    EXPECT_EQ(total, 5000000000LL);
    // Going past the last resource is not an error: the call answers 0 and stores null, which
    // overwrites the pointer from the step before.
    EXPECT_EQ(ox_get_data(c, OX_ClusterGetNextResource, &res), 0);
    EXPECT_EQ(res, nullptr);
    c->rel_ref("test");
}

}  // namespace
