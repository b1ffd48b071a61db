// One backfill cycle in process, on the fake clock: the frame's lines, and the query text a step that is
// refused before placement keeps.
#include <gtest/gtest.h>

#include <string>

#include "cm/CmFixture.h"
#include "cm/StepFiling.h"
#include "cm/backfill/Hard.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"

namespace {

struct RefusalCase {
    const char* name;
    const char* maxTopDogs;
    const char* threshold;
    std::string text;  // the query text's part that names the refusal
};
// The case by its name: gtest would otherwise print its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BackfillCycleTest : public CmFixture, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void start(const RefusalCase& c) {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", c.maxTopDogs);
        config_.set("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", c.threshold);
        startDaemon();
        filer_ = std::make_unique<StepFiler>(*daemon_);
        schedd_ = static_cast<cmMachine*>(Machine::get_machine("schedd.cycle"));
    }
    void TearDown() override {
        {
            ConfigReadLock config;
            filer_.reset();
        }
        if (schedd_) schedd_->rel_ref("test");
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    static std::string messages(cmStep* s) {
        string out;
        s->getMessages(out);
        return out.c_str();
    }

    std::unique_ptr<StepFiler> filer_;
    cmMachine* schedd_ = nullptr;
};

// A step filed before the cycle (its newly-arrived mark is cleared by the cycle's preparation) is refused
// with its reason and stamped as considered.
TEST_P(BackfillCycleTest, ARefusedStepKeepsItsReason) {
    const RefusalCase& c = GetParam();
    start(c);
    cmStep* s;
    {
        ConfigReadLock config;
        s = filer_->make("cycle.1.0", schedd_);
        s->setMark(cmStep::kMarkNewBackfill, true);
        filer_->file(s);
    }
    cycle();
    EXPECT_TRUE(logged("OX: Enter Hard::do_dispatching(). NOW = "));
    EXPECT_TRUE(logged("Calling do_dispatching for globalwaitpath.\n"));
    EXPECT_TRUE(logged("BF PR: do_dispatching considering cycle.1.0\n"));
    EXPECT_EQ(s->marks() & cmStep::kMarkNewBackfill, 0u);
    EXPECT_NE(messages(s).find(c.text), std::string::npos) << messages(s);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->consideredAt(), clock_.now());
    EXPECT_TRUE(logged("Cycle 0 End.\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackfillCycleTest,
    ::testing::Values(
        RefusalCase{"NoInitiatorsAndNoTopDogLeft", "0", "-2147483648",
                    "Not enough resources to start now.\nThis step can not become a top-dog. Global MAX_TOP_DOGS "
                    "limit of 0 reached.\n"},
        RefusalCase{"BelowTheSysprioThreshold", "1", "10",
                    "Step cycle.1.0 can not be run because its q_sysprio (0) is below the threshold (10) specified "
                    "by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
