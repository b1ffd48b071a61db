// The query library against the real central manager: jobs submitted through the real schedd, the
// machines of the two startds and the cluster record, read through ox_query and ox_get_data.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "commands/CommandRun.h"
#include "commands/Oxq.h"
#include "integration/PeersFixture.h"
#include "job/Job.h"
#include "job/Step.h"
#include "machine/OxMachine.h"

namespace {

std::string text_of(OX_element* object, int code) {
    char* value = nullptr;
    if (ox_get_data(object, code, &value) != 0 || !value) return "<none>";
    std::string out = value;
    std::free(value);
    return out;
}

int int_of(OX_element* object, int code) {
    // EXPECT records a failed read but lets the test run on, so the caller then gets whatever
    // value holds: -999 if the call wrote nothing.
    int value = -999;
    EXPECT_EQ(ox_get_data(object, code, &value), 0) << code;
    return value;
}

// The list ends at a null pointer and carries no count. The strings are copied before free_strings
// takes the list, and a failed read and an empty list both come back as an empty vector.
std::vector<std::string> texts_of(OX_element* object, int code) {
    char** list = nullptr;
    std::vector<std::string> out;
    if (ox_get_data(object, code, &list) != 0 || !list) return out;
    for (char** p = list; *p; ++p) out.push_back(*p);
    free_strings(list);
    return out;
}

// The step ids of every job of an answer, in order, walked with the first/next codes.
std::vector<std::string> answered_steps(OxQueryBase* q, OX_element* first) {
    // The walk position lives in q, so first must be the job that q's latest ox_get_objs returned;
    // null gives an empty vector. Ids are kept as string copies because a handed-over job need not
    // outlive the step to the next one.
    std::vector<std::string> out;
    for (OX_element* job = first; job; job = ox_next_obj(q)) {
        OX_element* step = nullptr;
        // The loop ends when a call leaves null in step. For a two-step job the first code yields
        // step .0, the next code .1, and one more call null.
        for (ox_get_data(job, OX_JobGetFirstStep, &step); step; ox_get_data(job, OX_JobGetNextStep, &step))
            out.push_back(text_of(step, OX_StepId));
    }
    return out;
}

// Tests call startCluster before anything else: submit needs the running daemons, and the
// library's queries need the OXBAR_CFG it sets.
class QueryLibraryTest : public PeersTest {
  protected:
    void TearDown() override {
        // Dropped first, while the cluster whose configuration it read still exists.
        ApiProcess::destroy();
        PeersTest::TearDown();
    }
    void startCluster() {
        startAll();
        // Tests submit right after this helper, so it returns only once the schedd has logged an
        // order from the negotiator. ASSERT works here because the function returns void.
        ASSERT_TRUE(schedd_->waitFor("Got EnableNegotiatorQueue order from "));
        // The library reads the configuration of this host's peers.
        ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
        // Comes after setenv, so that a process object made under an earlier configuration is not
        // used for the queries that follow.
        ApiProcess::destroy();
    }
    // Feeds the text to the real oxsubmit on standard input and returns the job id it prints, or
    // "" when the output has no quoted word. The checks inside are EXPECTs, since ASSERT cannot be
    // used in a function that returns a value.
    std::string submit(const std::string& text) {
        const std::string folder = cluster_.localFolder();
        CommandRun run(folder, std::string(OX_BINARY_DIR) + "/commands/oxsubmit", {"-"});
        run.env("OXBAR_CFG", folder + "/Oxbar.cfg").env("TMPDIR", folder);
        run.input(text);
        EXPECT_EQ(run.run(), 0) << run.err();
        const std::string out = run.out();
        const size_t open = out.find('"');
        // With no quote at all, open is npos and open + 1 wraps to 0, so this search also finds
        // nothing and the test below returns "". With quotes at 9 and 14, the id is the 4
        // characters from 10 on.
        const size_t close = out.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) return "";
        const std::string job = out.substr(open + 1, close - open - 1);
        // The submit command can end before the central manager has the job; without this wait a
        // query sent at once could miss it.
        EXPECT_TRUE(cm_->waitFor("Job " + job + " is to be put in jobpath Btree"));
        return job;
    }
    // The account name of the real uid, compared with the job owner because oxsubmit is started
    // from this same process; "" if the uid has no password entry.
    static std::string user() {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? pw->pw_name : "";
    }
};

TEST_F(QueryLibraryTest, JobQueriesAnswerTheSelectedJobsAndSteps) {
    startCluster();
    // The user hold keeps step a from being dispatched, so its state is still HOLD whenever the
    // test reads it.
    const std::string two = submit("#!/bin/sh\n#OX class = small\n#OX hold = user\n#OX step_name = a\n#OX end_step\n"
                                   "#OX step_name = b\n#OX end_step\necho two\n");
    const std::string one = submit("#!/bin/sh\n#OX class = large\n#OX hold = user\necho one\n");
    ASSERT_FALSE(two.empty());
    ASSERT_FALSE(one.empty());

    OxQueryBase* q = ox_query(OX_QUERY_JOBS);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(ox_set_request(q, QUERY_ALL, nullptr, OX_ALL_DATA), 0);
    int count = 0;
    // Preset to a value other than the expected 0, so the check below proves that the call wrote
    // it.
    int status = 1;
    OX_element* job = ox_get_objs(q, OX_CM, nullptr, &count, &status);
    ASSERT_NE(job, nullptr) << status;
    EXPECT_EQ(status, 0);
    // Counts jobs, not steps: two jobs here, though they hold three steps.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(answered_steps(q, job), (std::vector<std::string>{two + ".0", two + ".1", one + ".0"}));
    // The walk has moved q past this job, but job still points at the first one, and q keeps its
    // objects until ox_free_objs.
    EXPECT_EQ(text_of(job, OX_JobOwner), user());
    EXPECT_EQ(int_of(job, OX_JobStepCount), 2);
    OX_element* step = nullptr;
    ASSERT_EQ(ox_get_data(job, OX_JobGetFirstStep, &step), 0);
    EXPECT_EQ(text_of(step, OX_StepName), "a");
    EXPECT_EQ(text_of(step, OX_StepClassName), "small");
    EXPECT_EQ(int_of(step, OX_StepUserHold), 1);
    EXPECT_EQ(int_of(step, OX_StepState), Step::HOLD);
    // The running user is the Oxbar user: an administrator.
    EXPECT_EQ(q->requesterIsAdministrator(), 1);
    int unknown = 7;
    // A machine's code asked of a job is refused, and the output variable must keep its old value,
    // 7.
    EXPECT_EQ(ox_get_data(job, OX_MachineName, &unknown), -1);
    EXPECT_EQ(unknown, 7);
    ox_free_objs(q);
    ox_deallocate(q);

    // One step of the two-step job, by its id: that job alone, with that step alone.
    q = ox_query(OX_QUERY_JOBS);
    std::string id = two + ".1";
    // The request takes writable char pointers ended by null, hence a named string and data() in
    // place of c_str().
    char* steps[] = {id.data(), nullptr};
    ASSERT_EQ(ox_set_request(q, QUERY_STEPID, steps, OX_ALL_DATA), 0);
    job = ox_get_objs(q, OX_CM, nullptr, &count, &status);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(answered_steps(q, job), (std::vector<std::string>{two + ".1"}));
    ox_deallocate(q);

    // A user who has no jobs: no object and status -6.
    q = ox_query(OX_QUERY_JOBS);
    char nobody[] = "nobody-has-this-name";
    char* users[] = {nobody, nullptr};
    ASSERT_EQ(ox_set_request(q, QUERY_USER, users, OX_ALL_DATA), 0);
    EXPECT_EQ(ox_get_objs(q, OX_CM, nullptr, &count, &status), nullptr);
    // The query before left 1 here, so 0 shows that an empty answer resets the count.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(status, OX_QUERY_NO_OBJECTS);
    ox_deallocate(q);
}

TEST_F(QueryLibraryTest, FieldCodesNarrowTheAnswerAndNoneGetsWholeJobs) {
    startCluster();
    // Mixes fields the standard listing asks for (class, user priority) with ones it does not
    // (comment, initialdir, step name), all with known values.
    const std::string two = submit("#!/bin/sh\n#OX class = small\n#OX hold = user\n#OX user_priority = 70\n"
                                   "#OX comment = kept back\n#OX initialdir = /tmp\n#OX step_name = a\n"
                                   "#OX end_step\n#OX step_name = b\n#OX end_step\necho two\n");
    ASSERT_FALSE(two.empty());

    // Asked as oxq's standard listing asks: what it prints comes, what it does not print stays behind.
    OxQueryJobs narrowed;
    ASSERT_EQ(narrowed.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0), 0);
    oxq::add_standard_specifications(narrowed.specifications(), false);
    int count = 0;
    int status = 1;
    Job* job = narrowed.getObjs(OX_CM, nullptr, &count, &status);
    ASSERT_NE(job, nullptr) << status;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(answered_steps(&narrowed, job), (std::vector<std::string>{two + ".0", two + ".1"}));
    EXPECT_EQ(text_of(job, OX_JobId), two);
    EXPECT_EQ(text_of(job, OX_JobOwner), user());
    // Read through a 64-bit variable, which is why int_of, passing an int, is not used.
    int64_t queued = 0;
    ASSERT_EQ(ox_get_data(job, OX_JobQueueDate, &queued), 0);
    EXPECT_GT(queued, 0);
    EXPECT_EQ(text_of(job, OX_JobSubmitHost), "");
    OX_element* step = nullptr;
    ASSERT_EQ(ox_get_data(job, OX_JobGetFirstStep, &step), 0);
    EXPECT_EQ(text_of(step, OX_StepClassName), "small");
    EXPECT_EQ(int_of(step, OX_StepState), Step::HOLD);
    EXPECT_EQ(int_of(step, OX_StepUserHold), 1);
    EXPECT_EQ(int_of(step, OX_StepUserPriority), 70);
    EXPECT_EQ(text_of(step, OX_StepName), "");
    EXPECT_EQ(text_of(step, OX_StepComment), "");
    EXPECT_EQ(text_of(step, OX_StepInitialDir), "");
    narrowed.freeObjs();

    // Handed over one job at a time: the same answer; a job the caller holds a reference on outlives the walk.
    const std::string three = submit("#!/bin/sh\n#OX class = large\n#OX hold = user\necho three\n");
    OxQueryJobs handed;
    handed.setHandOver(true);
    ASSERT_EQ(handed.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0), 0);
    oxq::add_standard_specifications(handed.specifications(), false);
    job = handed.getObjs(OX_CM, nullptr, &count, &status);
    ASSERT_NE(job, nullptr) << status;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, 2);
    // Taken before the walk, which otherwise lets go of each job as it moves on. The reference
    // lets the id be read even after freeObjs, and is given back under the same tag.
    job->get_ref("test");
    EXPECT_EQ(answered_steps(&handed, job), (std::vector<std::string>{two + ".0", two + ".1", three + ".0"}));
    // Asking again past the end stays at null.
    EXPECT_EQ(handed.nextObj(), nullptr);
    handed.freeObjs();
    EXPECT_EQ(text_of(job, OX_JobId), two);
    job->rel_ref("test");

    // Streamed: each job decoded as its record arrives; the count is known once the walk has met the end.
    OxQueryJobs streamed;
    streamed.setHandOver(true);
    streamed.setStreamed(true);
    ASSERT_EQ(streamed.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0), 0);
    oxq::add_standard_specifications(streamed.specifications(), false);
    job = streamed.getObjs(OX_CM, nullptr, &count, &status);
    ASSERT_NE(job, nullptr) << status;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, OxQueryBase::kCountOpen);
    // Has to be checked before the walk: only reaching the end of the stream turns this true and
    // replaces kCountOpen with the real count, 2.
    EXPECT_FALSE(streamed.answerWhole());
    job->get_ref("test");
    EXPECT_EQ(answered_steps(&streamed, job), (std::vector<std::string>{two + ".0", two + ".1", three + ".0"}));
    EXPECT_TRUE(streamed.answerWhole());
    EXPECT_EQ(streamed.count(), 2);
    EXPECT_EQ(streamed.requesterIsAdministrator(), handed.requesterIsAdministrator());
    EXPECT_EQ(streamed.nextObj(), nullptr);
    streamed.freeObjs();
    EXPECT_EQ(text_of(job, OX_JobId), two);
    job->rel_ref("test");
    // A query that names no job there is answered at once, with no objects.
    char* none[] = {const_cast<char*>("nohost.1"), nullptr};
    // The same object is used again after freeObjs, with its hand-over and streaming settings left
    // as they were. An empty answer reports count 0 at once, not kCountOpen.
    ASSERT_EQ(streamed.setRequest(QUERY_JOBID, none, OX_ALL_DATA, 0), 0);
    EXPECT_EQ(streamed.getObjs(OX_CM, nullptr, &count, &status), nullptr);
    EXPECT_EQ(status, OX_QUERY_NO_OBJECTS);
    EXPECT_EQ(count, 0);
    streamed.freeObjs();

    // Without field codes: every field, as before.
    OxQueryJobs whole;
    // No specifications are added after this request, which is what asks for whole jobs.
    ASSERT_EQ(whole.setRequest(QUERY_ALL, nullptr, OX_ALL_DATA, 0), 0);
    job = whole.getObjs(OX_CM, nullptr, &count, &status);
    ASSERT_NE(job, nullptr) << status;
    // Without hand-over the query keeps its jobs through the walk, so job needs no reference of
    // its own to be read afterwards.
    EXPECT_EQ(answered_steps(&whole, job), (std::vector<std::string>{two + ".0", two + ".1", three + ".0"}));
    EXPECT_NE(text_of(job, OX_JobSubmitHost), "");
    ASSERT_EQ(ox_get_data(job, OX_JobGetFirstStep, &step), 0);
    EXPECT_EQ(text_of(step, OX_StepName), "a");
    EXPECT_EQ(text_of(step, OX_StepClassName), "small");
    EXPECT_EQ(int_of(step, OX_StepUserPriority), 70);
    EXPECT_EQ(text_of(step, OX_StepComment), "kept back");
    EXPECT_EQ(text_of(step, OX_StepInitialDir), "/tmp");
    whole.freeObjs();
}

TEST_F(QueryLibraryTest, MachineAndClusterQueriesAnswerWhatTheCentralManagerKnows) {
    startCluster();
    OxQueryBase* q = ox_query(OX_QUERY_MACHINES);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(ox_set_request(q, QUERY_ALL, nullptr, OX_STATUS_LINE), 0);
    int count = 0;
    int status = 0;
    // The central manager lists both machines of the administration file at once; their run policies (the
    // starters) come with the startds' reports.
    for (const std::string& machine : {host_name(), std::string(PeerCluster::kSecondMachine)})
        ASSERT_TRUE(cm_->waitFor("Marking startd available in machine object for " + machine + "\n", 1, 60000))
            << cm_->log();
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] {
            // Each poll sends the whole query again on the same q; only the count matters here,
            // and the list is fetched afresh once it is 2.
            ox_get_objs(q, OX_CM, nullptr, &count, &status);
            return count == 2;
        },
        30000))
        << "count " << count << " status " << status;
    std::vector<std::string> names;
    OX_element* m = ox_get_objs(q, OX_CM, nullptr, &count, &status);
    for (; m; m = ox_next_obj(q)) names.push_back(text_of(m, OX_MachineName));
    EXPECT_EQ(names.size(), 2u) << "status " << status;
    EXPECT_NE(std::find(names.begin(), names.end(), std::string(PeerCluster::kSecondMachine)), names.end());
    ox_deallocate(q);

    q = ox_query(OX_QUERY_MACHINES);
    char node2[] = "node2";
    char unknown[] = "no-such-machine";
    char* hosts[] = {node2, unknown, nullptr};
    ASSERT_EQ(ox_set_request(q, QUERY_HOST, hosts, OX_STATUS_LINE), 0);
    m = ox_get_objs(q, OX_CM, nullptr, &count, &status);
    // Stops the test here, as m is read next. The unknown host is left out of the answer and does
    // not make the query fail.
    ASSERT_EQ(count, 1) << "status " << status << ": " << cm_->log();
    EXPECT_EQ(text_of(m, OX_MachineName), "node2");
    EXPECT_EQ(int_of(m, OX_MachineMaxStarters), 1);
    ox_deallocate(q);

    q = ox_query(OX_QUERY_CLUSTERS);
    ASSERT_EQ(ox_set_request(q, QUERY_ALL, nullptr, OX_ALL_DATA), 0);
    OX_element* c = ox_get_objs(q, OX_CM, nullptr, &count, &status);
    ASSERT_NE(c, nullptr) << status << ": " << cm_->log();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(texts_of(c, OX_ClusterCentralManagers), (std::vector<std::string>{host_name()}));
    const std::vector<std::string> machines = texts_of(c, OX_ClusterMachineList);
    // Searched for, not compared as a whole list, so the order of the machines does not matter.
    EXPECT_NE(std::find(machines.begin(), machines.end(), host_name()), machines.end());
    EXPECT_NE(std::find(machines.begin(), machines.end(), std::string("node2")), machines.end());
    // Compares with text_of's mark for "no answer": any scheduler type passes, even an empty one.
    EXPECT_NE(text_of(c, OX_ClusterSchedulerType), "<none>");
    EXPECT_GT(int_of(c, OX_ClusterNegotiatorInterval), 0);
    ox_deallocate(q);
}

TEST_F(QueryLibraryTest, AStoppedCentralManagerGivesNoDaemonAndAnError) {
    startCluster();
    cm_->signal(SIGTERM);
    // Waits for the exit, so the query cannot reach a daemon that is still shutting down.
    ASSERT_EQ(cm_->waitExit(), 0);
    OxQueryBase* q = ox_query(OX_QUERY_JOBS);
    ASSERT_EQ(ox_set_request(q, QUERY_ALL, nullptr, OX_ALL_DATA), 0);
    // Both presets differ from the expected results, so the checks show that a failed connection
    // still writes count and status.
    int count = 5;
    int status = 0;
    EXPECT_EQ(ox_get_objs(q, OX_CM, nullptr, &count, &status), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(status, OX_QUERY_NO_DAEMON);
    // The query still names the host it tried when nothing answered there.
    EXPECT_EQ(std::string(q->daemonHost().c_str()), host_name());
    ox_deallocate(q);
}

}  // namespace
