// The class, user and group records: their lookups, per-class records and step indexes.
#include "cm/records/ClassRec.h"

#include <gtest/gtest.h>

#include "cm/CmFixture.h"
#include "cm/CmTestConfig.h"
#include "cm/StepFiling.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"

// Exercises the records first as bare objects and then as a daemon fills them from its
// configuration. The trees' do_get makes a record at the first request and returns the same one
// afterwards; get_uclass and get_gclass do this for each class within a user or group. Limits are
// taken when a record is made and read again by reconfig, so the fixtures set the configuration
// before they start the daemon, and the tests ask for records after that. The order of requests
// matters too, since a rule that names another class can only point to a record that already
// exists.
TEST(ClassRecTest, DataStageClassIsFoundInAnyCase) {
    struct Case {
        const char* name;
        bool dstg;
    };
    // The whole name has to match: data_stage2 starts with the right text and is still an ordinary
    // class.
    for (const Case& c : {Case{"data_stage", true}, Case{"DATA_STAGE", true}, Case{"Data_Stage", true},
                          Case{"data_stage2", false}, Case{"small", false}}) {
        ClassRec rec(c.name);
        EXPECT_EQ(rec.isDstgClass(), c.dstg) << c.name;
    }
}

TEST(ClassRecTest, UserAndGroupRecordsAreCreatedOnceAndFoundByName) {
    UserTree users;
    UserRec* alice = users.do_get("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(users.do_get("alice"), alice);
    EXPECT_EQ(users.find("alice"), alice);
    EXPECT_EQ(users.find("Alice"), nullptr);  // case matters
    EXPECT_EQ(users.do_get(nullptr), nullptr);
    users.do_get("bob");
    // Only alice and bob were made. The repeated do_get, the failed find and the null name added
    // nothing.
    EXPECT_EQ(users.count(), 2);

    GroupTree groups;
    GroupRec* staff = groups.do_get("staff");
    EXPECT_EQ(groups.do_get("staff"), staff);
    EXPECT_EQ(groups.count(), 1);
}

TEST(ClassRecTest, PerClassRecordsAreMadeOncePerClass) {
    // The per-class records point to these classes, so the classes are declared first and outlive
    // the user and the group.
    ClassRec small("small"), large("large");
    UserRec user("alice");
    AuxClassRec* uc = user.get_uclass(&small);
    ASSERT_NE(uc, nullptr);
    EXPECT_EQ(user.get_uclass(&small), uc);
    EXPECT_EQ(uc->owner(), &user);
    EXPECT_EQ(uc->classRec(), &small);
    EXPECT_NE(user.get_uclass(&large), uc);
    EXPECT_EQ(user.classes.count(), 2);

    GroupRec group("staff");
    AuxClassRec* gc = group.get_gclass(&small);
    EXPECT_EQ(group.get_gclass(&small), gc);
    // Only a user is recorded as owner; the record of a group in a class has none.
    EXPECT_EQ(gc->owner(), nullptr);
    // A limit that nothing has set is -1.
    EXPECT_EQ(gc->max_steps_queued, -1);
    EXPECT_EQ(gc->max_steps_idle, -1);
    EXPECT_EQ(gc->max_steps_running, -1);
    EXPECT_EQ(gc->max_total_tasks, -1);
}

TEST(ClassRecTest, StepIndexHoldsEachStepOnceAndRemovesOnlyThatStep) {
    // The twin has the id of a but is another object, which separates equal order from identity in
    // the checks below.
    cmStep a("h.1.0"), b("h.2.0"), twin("h.1.0");
    StepIndex index(step_id_compare, "test_queue");
    // The later step goes in first, so finding a first below shows that the index sorts by id and
    // not by insertion.
    EXPECT_EQ(index.insert(&b), 1);
    EXPECT_EQ(index.insert(&a), 1);
    // Insert returns 0 and changes nothing for a step that is already filed, and also for null.
    EXPECT_EQ(index.insert(&a), 0);
    EXPECT_EQ(index.insert(nullptr), 0);
    EXPECT_EQ(index.count(), 2);
    // The index keeps the position of the walk itself: next continues from where first left it.
    EXPECT_EQ(index.first(), &a);
    EXPECT_EQ(index.next(), &b);
    // A step that orders equal to a filed one is not that step.
    EXPECT_FALSE(index.contains(&twin));
    // Removing by order alone would take a out here. The result 0 shows that the object itself is
    // compared.
    EXPECT_EQ(index.remove(&twin), 0);
    EXPECT_EQ(index.remove(&a), 1);
    EXPECT_FALSE(index.contains(&a));
    EXPECT_EQ(index.remove(&a), 0);
    EXPECT_EQ(index.count(), 1);
}

TEST(ClassRecTest, AuxClassCountsMoveByOneWithALogLine) {
    // The capture has to exist before the counts move, because the log lines are part of what is
    // checked.
    ScopedCapture capture(D_ALWAYS | D_QUEUES);
    ClassRec small("small");
    UserRec user("alice");
    AuxClassRec* uc = user.get_uclass(&small);
    uc->incrementStepsQueued();
    uc->incrementStepsQueued();
    uc->decrementStepsQueued();
    uc->incrementDependentStepsQueued();
    EXPECT_EQ(uc->stepsQueued(), 1);
    EXPECT_EQ(uc->dependentStepsQueued(), 1);
    uc->decrementDependentStepsQueued();
    EXPECT_EQ(uc->dependentStepsQueued(), 0);
    // Two increments and one decrement pass through 1, 2 and 1, so each of these texts is logged
    // exactly once.
    EXPECT_EQ(lines_with(capture.sink(), "class-user small-alice steps_queued incremented to 2.").size(), 1u);
    EXPECT_EQ(lines_with(capture.sink(), "class-user small-alice steps_queued decremented to 1.").size(), 1u);
    EXPECT_EQ(
        lines_with(capture.sink(), "class-user small-alice dependent_steps_queued decremented to 0.").size(),
        1u);
}

// A daemon's class records, made through its class index as the daemon makes them.
class DaemonClassesTest : public CmFixture {
  protected:
    ClassRec* cls(const char* name) {
        // The configuration lock is taken before the index's lock. It is needed because do_get may
        // make the record, which reads the configuration. The index is held exclusively since
        // do_get can insert.
        ConfigReadLock config;
        daemon_->queues().classpath.lock().p();
        ClassRec* c = daemon_->queues().classpath.do_get(name);
        daemon_->queues().classpath.lock().v();
        return c;
    }
};

// Records filled from the stanzas of a daemon's configuration.
class RecordStanzaTest : public DaemonClassesTest {
  protected:
    void SetUp() override {
        // One rule covers three kinds of term: a class that has a stanza, avuzoduzes with a class
        // subtracted, and a name that has no class record.
        config_.set("START_CLASS[small]", "(large < 2) && (avuzoduzes - data_stage < 8) && (later < 1)");
        config_.set("START_CLASS[large]", "(avuzoduzes < 3)");
        config_.set("START_CLASS[broken]", "large <");
        // The user section has a default stanza, but the group and class sections have none, so
        // both ways of filling a missing stanza are covered.
        config_.admin(
            "default: type = user\n  maxqueued = 7\n  max_total_tasks = 30\n"
            "alice: type = user\n  maxjobs = 2\n  maxqueued = 3\n  maxidle = 1\n  max_reservations = 4\n"
            "  fair_shares = 10\n"
            "staff: type = group\n  maxjobs = 5\n  max_total_tasks = 40\n"
            "small: type = class\n  maxjobs = 6\n  max_total_tasks = 12\n  master_node_requirement = true\n"
            "  user_limits = alice(maxjobs=1,maxidle=2,maxqueued=3) default(maxqueued=4)\n"
            "large: type = class\n  maxjobs = 9\n");
        // Starting the daemon writes the configuration out first, so everything above must be set
        // by now.
        startDaemon();
    }
    UserRec* user(const char* name) {
        ConfigReadLock config;
        return daemon_->do_get_user(name);
    }
    GroupRec* group(const char* name) {
        ConfigReadLock config;
        return daemon_->do_get_group(name);
    }
};

TEST_F(RecordStanzaTest, UserLimitsComeFromItsStanzaOrTheDefaultStanza) {
    UserRec* alice = user("alice");
    EXPECT_EQ(alice->max_steps_running, 2);
    EXPECT_EQ(alice->max_steps_queued, 3);
    EXPECT_EQ(alice->max_steps_idle, 1);
    EXPECT_EQ(alice->max_reservations, 4);
    EXPECT_EQ(alice->fair_shares, 10);
    EXPECT_EQ(alice->max_total_tasks, 30);  // from the default stanza
    // No stanza of its own: the default's limits under its own name, made once.
    UserRec* bob = user("bob");
    EXPECT_EQ(bob->name(), "bob");
    EXPECT_EQ(bob->max_steps_queued, 7);
    // The default stanza sets maxqueued but no maxjobs, so this limit stays at -1.
    EXPECT_EQ(bob->max_steps_running, -1);
    EXPECT_EQ(user("bob"), bob);
    // One construction line after two requests for bob shows that the second request found the
    // first record.
    EXPECT_EQ(countLogged("UserRec::UserRec for user bob, max_total_tasks = 30"), 1);

    GroupRec* staff = group("staff");
    EXPECT_EQ(staff->max_steps_running, 5);
    EXPECT_EQ(staff->max_total_tasks, 40);
    EXPECT_EQ(group("others")->max_steps_running, -1);
}

TEST_F(RecordStanzaTest, ClassLimitsAndUserInClassLimits) {
    // This lock covers the direct get_uclass calls. The helpers take the read lock again inside
    // it, on the same thread.
    ConfigReadLock config;
    ClassRec* small = cls("small");
    EXPECT_EQ(small->maxjobs, 6);
    EXPECT_EQ(small->max_total_tasks, 12);
    EXPECT_TRUE(small->masterNodeRequired());
    EXPECT_TRUE(logged("Classrec small, max_total_tasks = 12"));
    ClassRec* other = cls("other");  // the default class stanza
    EXPECT_EQ(other->maxjobs, -1);
    EXPECT_FALSE(other->masterNodeRequired());

    // These limits come from the class's user_limits and are kept apart from alice's own: her
    // maxjobs is 2 overall but 1 within this class.
    AuxClassRec* alice_small = user("alice")->get_uclass(small);
    EXPECT_EQ(alice_small->max_steps_running, 1);
    EXPECT_EQ(alice_small->max_steps_idle, 2);
    EXPECT_EQ(alice_small->max_steps_queued, 3);
    // The class's default entry; a class without user_limits has the built-in one.
    EXPECT_EQ(user("bob")->get_uclass(small)->max_steps_queued, 4);
    EXPECT_EQ(user("bob")->get_uclass(other)->max_steps_queued, -1);
    // A group-in-class record never takes limits.
    AuxClassRec* staff_small = group("staff")->get_gclass(small);
    // The class's default entry sets maxqueued to 4, which bob receives above but the group does
    // not.
    EXPECT_EQ(staff_small->max_steps_queued, -1);
    EXPECT_EQ(staff_small->owner(), nullptr);
}

TEST_F(RecordStanzaTest, StartClassTermsKeepTheirNamesLimitsAndKnownClasses) {
    // large has to be made before small. A term is tied to its class when the rule is read, so in
    // the other order the first entry of termClasses would be null.
    ClassRec* large = cls("large");
    ClassRec* small = cls("small");
    ASSERT_NE(small->startClass(), nullptr);
    const StartClassRec& rule = *small->startClass();
    // Names, limits and classes are parallel lists, one entry per term: entry 1 is avuzoduzes with
    // limit 8 and no class.
    EXPECT_EQ(rule.termNames, (std::vector<string>{"large", "avuzoduzes", "later"}));
    EXPECT_EQ(rule.termLimits, (std::vector<int>{2, 8, 1}));
    // avuzoduzes has no class; a class with no record yet has none either.
    EXPECT_EQ(rule.termClasses, (std::vector<ClassRec*>{large, nullptr, nullptr}));
    // The subtracted class is kept here and does not become a term of its own.
    EXPECT_EQ(rule.excludedFromAll, (std::vector<string>{"data_stage"}));

    ASSERT_NE(large->startClass(), nullptr);
    EXPECT_EQ(large->startClass()->termNames, (std::vector<string>{"avuzoduzes"}));
    EXPECT_EQ(large->startClass()->termClasses, (std::vector<ClassRec*>{nullptr}));
    EXPECT_EQ(cls("other")->startClass(), nullptr);
    // A rule that is not understood leaves the class without one, with a log line.
    EXPECT_EQ(cls("broken")->startClass(), nullptr);
    EXPECT_TRUE(logged("the START_CLASS rule of class broken is not understood"));
}

TEST(StartClassParseTest, RulesThatAreNotUnderstood) {
    // The texts fail in turn for no term, no comparison, a limit that is no number, a negative
    // limit, nothing after the &&, subtraction from a name other than avuzoduzes, no name after
    // the minus, and text left over after the limit.
    for (const char* text : {"", "small", "small < x", "small < -1", "(small < 2) &&", "small - large < 2",
                             "avuzoduzes - < 2", "small < 2 3"}) {
        // A fresh record for each text keeps anything from an earlier parse out of the next one.
        StartClassRec rec;
        EXPECT_FALSE(parse_start_class(text, rec)) << text;
    }
    StartClassRec rec;
    // Spaces and parentheses are optional, 0 is a valid limit, and avuzoduzes is recognized in
    // capitals but keeps its spelling. Several classes can be subtracted in one term.
    EXPECT_TRUE(parse_start_class("  small<0&&( AVUZODUZES -a- b <5 ) ", rec));
    EXPECT_EQ(rec.termNames, (std::vector<string>{"small", "AVUZODUZES"}));
    EXPECT_EQ(rec.termLimits, (std::vector<int>{0, 5}));
    EXPECT_EQ(rec.excludedFromAll, (std::vector<string>{"a", "b"}));
}

TEST_F(RecordStanzaTest, ReconfigurationRereadsLimitsAndMarksClassesWhoseMasterNodeRuleChanged) {
    // Reconfiguration updates records in place, so these pointers are still good after it.
    ClassRec* small = cls("small");
    ClassRec* large = cls("large");
    UserRec* alice = user("alice");
    config_.admin(
        "alice: type = user\n  maxqueued = 9\n"
        "small: type = class\n  maxjobs = 1\n"
        "large: type = class\n  maxjobs = 9\n");
    // The new text must be written out before reconfig, which reads the configuration again.
    config_.write();
    daemon_->reconfig();
    EXPECT_EQ(alice->max_steps_queued, 9);
    // The new stanza has no maxjobs. The old limit of 2 is reset to -1 and not carried over.
    EXPECT_EQ(alice->max_steps_running, -1);
    EXPECT_EQ(small->maxjobs, 1);
    EXPECT_FALSE(small->masterNodeRequired());
    // The requirement went from true to false for small, which marks it. It was false before and
    // after for large, so large stays unmarked.
    EXPECT_TRUE(small->needsRescan());
    EXPECT_FALSE(large->needsRescan());
    EXPECT_TRUE(logged("ClassRec::reconfig:: class name = small"));

    // The mark stays until a walk over the class index clears it.
    daemon_->queues().classpath.scan(&ClassRec::set_scan_off, nullptr, nullptr);
    EXPECT_FALSE(small->needsRescan());
}

TEST(ClassRecDeathTest, WalkCallbacksRefuseWrongArguments) {
    ClassRec rec("small");
    int x = 0;
    // The walk passes two extra arguments to its callback, and reconfig accepts neither a non-null
    // first one nor, like set_scan_off, goes on after a bad call: the process ends. GoogleTest
    // runs each statement in a child process, so the test itself survives.
    EXPECT_DEATH(ClassRec::reconfig(&rec, &x, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::set_scan_off(nullptr, nullptr, nullptr),
                 "Invalid entry to ClassRec::set_scan_off");
}

TEST(ClassRecTest, WithoutAnyConfigurationRecordsTakeBuiltInDefaultsWithOneLineEach) {
    ScopedCapture capture(D_ALWAYS);
    UserTree users;
    UserRec* u = users.do_get("nobody");
    // The second request finds the record, so the default is not looked up again and the log line
    // below stays single.
    users.do_get("nobody");
    EXPECT_EQ(u->max_steps_queued, -1);
    // Shares start at 0, unlike the limits, which start at -1.
    EXPECT_EQ(u->fair_shares, 0);
    EXPECT_EQ(lines_with(capture.sink(), "no default user stanza for user nobody").size(), 1u);
    GroupTree groups;
    EXPECT_EQ(groups.do_get("nogroup")->max_steps_running, -1);
    EXPECT_EQ(lines_with(capture.sink(), "no default group stanza for group nogroup").size(), 1u);
}

// A reconfiguration that turns a class's master-node requirement off gives the steps of its class queue a
// new arrival time; one that leaves a class as it was stamps nothing.
TEST_F(CmFixture, MasterNodeChangeStampsTheClassQueue) {
    config_.admin("small: type = class\n  master_node_requirement = true\nlarge: type = class\n");
    startDaemon();
    // This machine comes with a reference that the test gives back at its end, after the inner
    // block and its filer are gone.
    auto* schedd = static_cast<cmMachine*>(Machine::get_machine("records-schedd.test"));
    {
        StepFiler filer(*daemon_);
        cmStep* small = nullptr;
        cmStep* large = nullptr;
        {
            // The configuration is held only while the steps are made; the block lets go of it
            // well before reconfig.
            ConfigReadLock config;
            small = filer.make("rec.1.0", schedd);
            large = filer.make("rec.2.0", schedd, "alice", "staff", "large");
        }
        filer.file(small);
        filer.file(large);
        // Without a requirement that is on and a step that is filed, the reconfiguration would
        // have nothing to change or stamp, so the test stops here if either is missing.
        ASSERT_TRUE(small->classRec()->masterNodeRequired());
        ASSERT_TRUE(small->classRec()->class_queue.contains(small));
        // The marks are cleared so that one found after reconfig can only come from it.
        small->classRec()->flags &= ~unsigned(ClassRec::kRescan);
        large->classRec()->flags &= ~unsigned(ClassRec::kRescan);
        // Both steps get the same known arrival time, so a new stamp on either one shows.
        small->setArrivalTime(1.0);
        large->setArrivalTime(1.0);
        clock_.advance(5000);
        config_.admin("small: type = class\nlarge: type = class\n");
        config_.write();
        daemon_->reconfig();
        EXPECT_FALSE(small->classRec()->masterNodeRequired());
        EXPECT_TRUE(small->classRec()->needsRescan());
        // The clock moved on by 5000 and arrival times count in thousandths of that unit, so a
        // fresh stamp is at least 5000000.
        EXPECT_GE(small->arrivalTime(), 5000000.0);
        EXPECT_EQ(large->arrivalTime(), 1.0);
        EXPECT_FALSE(large->classRec()->needsRescan());
    }
    schedd->rel_ref("test");
}

// Preemption rules read from PREEMPT_CLASS at construction and again at reconfiguration.
class PreemptClassConfigTest : public DaemonClassesTest {
  protected:
    // top names two classes that have no record yet, mid mixes data_stage with an ordinary class,
    // and stage names data_stage alone.
    void SetUp() override {
        config_.set("PREEMPT_CLASS[top]", "ENOUGH:mid/su ALL:low/vc");
        config_.set("PREEMPT_CLASS[mid]", "ENOUGH:data_stage,low");
        config_.set("PREEMPT_CLASS[stage]", "ALL:data_stage");
        startDaemon();
    }
    // Looks a class up without making it, where cls would create the record and spoil the checks
    // for a missing one. Reading needs only the shared lock, and the search path is kept in a
    // local stack. Returns null for an unknown name.
    ClassRec* known(const char* name) {
        daemon_->queues().classpath.lock().pr();
        BT_Path::Stack stack;
        auto* c =
            static_cast<ClassRec*>(daemon_->queues().classpath.path().BT_Path::locate_value(stack, name));
        stack.clear();
        daemon_->queues().classpath.lock().v();
        return c;
    }
};

TEST_F(PreemptClassConfigTest, RulesComeFromTheConfigurationAndReconfigurationMakesTheClassesTheyName) {
    // top must be the first class asked for, so that neither mid nor low has a record when its
    // rule is read.
    ClassRec* top = cls("top");
    ASSERT_NE(top->preemptClass(), nullptr);
    const PreemptClassRec& r = *top->preemptClass();
    // The lists are parallel: entry 0 is mid with enough and suspend, entry 1 is low with all and
    // vacate.
    EXPECT_EQ(r.names, (std::vector<string>{"mid", "low"}));
    EXPECT_EQ(r.types, (std::vector<int>{PreemptClassRec::kEnough, PreemptClassRec::kAll}));
    EXPECT_EQ(r.methods, (std::vector<int>{PreemptClassRec::kSuspend, PreemptClassRec::kVacate}));
    // Made inside the index's get-or-create: the named classes are not made then.
    EXPECT_EQ(known("low"), nullptr);
    // The rule keeps the name with a null class until a reconfiguration fills it in.
    EXPECT_EQ(r.classes[1], nullptr);

    // data_stage is dropped; the position is the configuration's.
    ClassRec* mid = cls("mid");
    ASSERT_NE(mid->preemptClass(), nullptr);
    EXPECT_EQ(mid->preemptClass()->names, (std::vector<string>{"low"}));
    // In data_stage,low the dropped class had position 0, so low keeps position 1 although it is
    // now entry 0 of the lists.
    EXPECT_EQ(mid->preemptClass()->positions, (std::vector<int>{1}));
    // A rule whose only class is dropped leaves no rule at all.
    EXPECT_EQ(cls("stage")->preemptClass(), nullptr);

    // The reconfiguration walk makes the named classes, and the walk still reaches every class.
    daemon_->reconfig();
    ClassRec* low = known("low");
    ASSERT_NE(low, nullptr);
    // The rule is fetched from top again and not read through r, because reconfiguration reads the
    // rules anew.
    ASSERT_NE(top->preemptClass(), nullptr);
    EXPECT_EQ(top->preemptClass()->classes[1], low);
    // mid was made by the request above and low by the walk; both are now tied to the rule.
    EXPECT_EQ(top->preemptClass()->classes[0], mid);
    EXPECT_EQ(mid->preemptClass()->classes[0], low);
}
