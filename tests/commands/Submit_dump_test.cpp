#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/JcfJob.h"
#include "commands/Submit_cmd_print.h"
#include "job/Job.h"

namespace {

std::vector<std::string> dump_lines(const std::string& text) {
    JobCommandFile jcf;
    std::vector<string> errors;
    EXPECT_TRUE(parse_job_command_file(text, "job.cmd", &jcf, &errors));
    Job* job = Job::allocate();
    job->get_ref("test");
    JcfJobOptions o;
    o.submitDir = "/tmp";
    EXPECT_TRUE(jcf_to_job(jcf, o, job, &errors)) << (errors.empty() ? "" : errors[0].c_str());
    job->setId(string("node1"), 7);
    std::ostringstream out;
    EXPECT_EQ(print_job(job, out), 0);
    job->rel_ref("test");
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string null_address() {
    std::ostringstream s;
    s << static_cast<const void*>(nullptr);
    return s.str();
}

// The lines that begin with prefix.
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

size_t index_of(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return lines.size();
}

TEST(SubmitDump, RecordsAreFramedAndLabelsEndInColumn27) {
    const std::vector<std::string> lines = dump_lines(
        "#OX step_name = a\n#OX end_step\n#OX step_name = b\n#OX executable = /bin/echo\n#OX end_step\n");
    ASSERT_FALSE(lines.empty());
    // Headers open and close in nesting order.
    std::vector<std::string> open;
    for (const std::string& l : lines) {
        if (l.rfind("----------", 0) != 0) continue;
        if (!open.empty() && open.back() == l) {
            open.pop_back();
        } else {
            open.push_back(l);
        }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(lines.front(), "---------- print_job        ----------");
    EXPECT_EQ(lines.back(), "---------- print_job        ----------");
    for (const std::string& l : lines) {
        if (l.empty() || l.rfind("----------", 0) == 0 ||
            (l.rfind("EnvRef::", 0) == 0 && l.find("Vector") == std::string::npos))
            continue;
        const size_t colon = l.find(':', l.find("::") + 2);
        ASSERT_NE(colon, std::string::npos) << l;
        // Labels of up to 26 characters are padded to it; the two long ones of the step variables are not.
        EXPECT_TRUE(colon == 26 || (colon > 26 && l.find(' ') > colon)) << l;
    }
    EXPECT_EQ(with(lines, "Job::stepCount            :2").size(), 1u);
    EXPECT_EQ(with(lines, "Job::number               :7").size(), 1u);
    EXPECT_EQ(with(lines, "StepList::jobstep         :").size(), 2u);
    EXPECT_EQ(with(lines, "Step::name                :b").size(), 1u);
    EXPECT_EQ(with(lines, "TaskVars::execBase        :echo").size(), 1u);
    EXPECT_EQ(with(lines, "TaskVars::execPath        :/bin").size(), 1u);
    EXPECT_EQ(with(lines, "StepList::isSequential(F) :TRUE ").size(), 1u);
    EXPECT_EQ(with(lines, "StepVars::restart_from_ckpt:FALSE").size(), 2u);
}

TEST(SubmitDump, StepWithoutFlagsHasTwoEmptyLinesBeforeItsRequirements) {
    const std::vector<std::string> lines = dump_lines("#OX class = a\n");
    size_t at = index_of(lines, "Step::isSliceNotShared    :FALSE");
    ASSERT_LT(at + 3, lines.size());
    EXPECT_EQ(lines[at + 1], "");
    EXPECT_EQ(lines[at + 2], "");
    EXPECT_EQ(lines[at + 3], "---------- print_stepvars   ----------");
}

TEST(SubmitDump, FlagsHoldLimitsAndAdapterLines) {
    const std::vector<std::string> lines = dump_lines(
        "#OX hold = usersys\n#OX bulkxfer = yes\n#OX wall_clock_limit = 1:00:00,30:00\n"
        "#OX network = MPI,sn_single,not_shared,US,HIGH,instances=2\n");
    size_t at = index_of(lines, "Step::isSliceNotShared    :FALSE");
    ASSERT_LT(at + 6, lines.size());
    EXPECT_EQ(lines[at + 1], "");
    EXPECT_EQ(lines[at + 2], "Step::flags()             :SYSTEM_HOLD");
    EXPECT_EQ(lines[at + 3], "Step::flags()             :USER_HOLD");
    EXPECT_EQ(lines[at + 4], "Step::flags()             :BULKXFER");
    EXPECT_EQ(lines[at + 5], "");
    EXPECT_EQ(lines[at + 6], "---------- print_adapter    ----------");
    EXPECT_EQ(with(lines, "StepVars::hold            :USERSYS_HOLD").size(), 1u);
    EXPECT_EQ(with(lines, "StepVars::wallClockLimit  : S = 1800  H = 3600").size(), 1u);
    EXPECT_EQ(with(lines, "StepVars::cpuLimit        : S = -1  H = -1").size(), 1u);
    EXPECT_EQ(with(lines, "AdapterReq::name          :sn_single").size(), 1u);
    EXPECT_EQ(with(lines, "AdapterReq::comm          :MPI").size(), 1u);
    EXPECT_EQ(with(lines, "AdapterReq::sharing       :NOT_SHARED").size(), 1u);
    EXPECT_EQ(with(lines, "AdapterReq::isUS          :TRUE").size(), 1u);
    EXPECT_EQ(with(lines, "AdapterReq::isUS          :TRUE ").size(), 0u);
    EXPECT_EQ(with(lines, "AdapterReq::comm_level    :HIGH").size(), 1u);
    EXPECT_EQ(with(lines, "AdapterReq::instances     :2").size(), 1u);
}

TEST(SubmitDump, ThreeStepsAndOneEnvironmentGiveTwoNullEntries) {
    const std::vector<std::string> lines =
        dump_lines("#OX end_step\n#OX end_step\n#OX environment = A=1\n#OX end_step\n");
    const std::vector<std::string> env = with(lines, "Job::Environment          :");
    ASSERT_EQ(env.size(), 3u);
    EXPECT_NE(env[0], "Job::Environment          :" + null_address());
    EXPECT_EQ(env[1], "Job::Environment          :" + null_address());
    EXPECT_EQ(env[2], "Job::Environment          :" + null_address());
    EXPECT_EQ(with(lines, "EnvRef::A=1").size(), 1u);
}

TEST(SubmitDump, ToruslineStepIsTrueOnlyOnItsOwnLine) {
    const std::vector<std::string> lines = dump_lines("#OX job_type = torusline\n");
    EXPECT_EQ(with(lines, "Step::mode                :TORUSLINE").size(), 1u);
    EXPECT_EQ(with(lines, "Step::isTorusline         :TRUE ").size(), 1u);
    for (const char* other : {"Step::isSerial            :", "Step::isParallel          :",
                              "Step::isPVM               :", "Step::isNQS               :"})
        EXPECT_EQ(with(lines, std::string(other) + "FALSE").size(), 1u) << other;
}

}  // namespace
