// MakeReservation 123 served through the command table from the schedd's daemon: the refusal codes, the
// selections by count, host list and "all", the overlap with reservations already made and the counts
// after a make, reservations by job step and recurring ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ServedCommandFixture.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "job/StepVars.h"
#include "net/ReservationParms.h"
#include "stream/OxStream.h"

namespace {

// The request's fields as the schedd fills them.
struct Req {
    int64_t start_time_ = 0;
    int duration_ = 0;
    int data_type_ = RESERVATION_BY_NODE;
    int number_of_nodes_ = 0;
    int number_of_tl_cnodes_ = 0;
    std::vector<std::string> node_list_;
    int mode_ = 0;
    std::string owner_, group_, schedd_host_, submit_host_;
    bool is_administrator_ = false;
    int reservation_number_ = 0;
    std::string recurrence_;
    int64_t expiration_ = -1;
    std::string job_step_;
};

class MakeReservationTest : public ServedCommandTest {
  public:
    const char* policy() const override { return "BACKFILL"; }
    virtual const char* maxReservations() const { return "-1"; }
    void SetUp() override {
        scheddExtra_ = "  schedd_host = true\n";
        adminExtra_ =
            "alice: type = user\n  max_reservations = 5\n  max_reservation_duration = 7200\n"
            "erin: type = user\n  max_reservations = 5\n  max_reservation_expiration = 2\n"
            "carol: type = user\n  max_reservations = 0\n"
            "staff: type = group\n  max_reservations = 10\n  max_reservation_expiration = 30\n"
            "full: type = group\n  max_reservations = 0\n";
        // Administrators may reserve machines whose late running steps are all preemptable.
        config_.set("RESERVATION_PRIORITY", "HIGH");
        // The cluster's count is the process's, across the tests' daemons: no cluster limit.
        config_.set("MAX_RESERVATIONS", maxReservations());
        ServedCommandTest::SetUp();
        number_ = 1;
        base_ = cmReservation::cur_total_reservations;
    }
    // Reservations made by this test (the cluster's count is the process's).
    int made() const { return cmReservation::cur_total_reservations - base_; }

    int64_t now() { return clock_.now_ms() / 1000; }

    // A request of alice's for count machines an hour from now, for half an hour.
    Req request(int count = 1) {
        Req p;
        p.start_time_ = now() + 3600;
        p.duration_ = 1800;
        p.data_type_ = RESERVATION_BY_NODE;
        p.number_of_nodes_ = count;
        p.owner_ = "alice";
        p.group_ = "staff";
        p.schedd_host_ = schedd_->name().c_str();
        p.submit_host_ = schedd_->name().c_str();
        p.reservation_number_ = number_++;
        return p;
    }
    Req hosts(std::vector<std::string> names, int64_t start, int duration = 1800) {
        Req p = request();
        p.data_type_ = RESERVATION_BY_HOSTLIST;
        p.node_list_ = names;
        p.start_time_ = start;
        p.duration_ = duration;
        return p;
    }
    std::string make(const Req& q, const Peer& peer = kOxbar) {
        OxMakeReservationParms p;
        p.start_time_ = q.start_time_;
        p.duration_ = q.duration_;
        p.data_type_ = q.data_type_;
        p.number_of_nodes_ = q.number_of_nodes_;
        p.number_of_tl_cnodes_ = q.number_of_tl_cnodes_;
        for (const std::string& n : q.node_list_) p.node_list_.insert(string(n.c_str()));
        p.mode_ = q.mode_;
        p.owner_ = q.owner_.c_str();
        p.group_ = q.group_.c_str();
        p.schedd_host_ = q.schedd_host_.c_str();
        p.submit_host_ = q.submit_host_.c_str();
        p.is_administrator_ = q.is_administrator_;
        p.reservation_number_ = q.reservation_number_;
        p.recurrence_ = q.recurrence_.c_str();
        p.job_step_ = q.job_step_.c_str();
        p.recurrence_zone_ = "UTC";
        p.expiration_ = q.expiration_;
        p.setUserName(peer.user);
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), peer, 123);
    }
    std::string idOf(const Req& p) {
        return std::string(schedd_->name().c_str()) + "." + std::to_string(p.reservation_number_) + ".r";
    }
    // The reserved machines of the reservation, or "none" when it is not live.
    std::string reserved(const Req& p) {
        cmReservation* r = daemon_->reservations().find(string(idOf(p).c_str()));
        if (!r) return "none";
        std::string out;
        for (int i = 0; i < r->reserved_nodes_.size(); ++i)
            out +=
                (out.empty() ? "" : " ") + std::string(r->reserved_nodes_[i].c_str()).substr(prefix_.size());
        r->rel_ref(nullptr);
        return out;
    }
    int userCount(const char* name) {
        int n = 0;
        underQueues([&] { n = daemon_->do_get_user(name)->cur_total_reservations; });
        return n;
    }

    int number_ = 1;
    int base_ = 0;
};

TEST_F(MakeReservationTest, RefusalsAnswerTheirCodeAndMakeNothing) {
    struct Case {
        const char* what;
        void (*change)(Req&, int64_t now, const std::string& prefix);
        int rc;
    };
    const Case cases[] = {
        {"setup would begin in the past", [](auto& p, int64_t now, auto&) { p.start_time_ = now + 59; }, -2},
        {"no start", [](auto& p, int64_t, auto&) { p.start_time_ = 0; }, -18},
        {"no duration", [](auto& p, int64_t, auto&) { p.duration_ = 0; }, -18},
        {"mode 16", [](auto& p, int64_t, auto&) { p.mode_ = 16; }, -18},
        {"negative mode", [](auto& p, int64_t, auto&) { p.mode_ = -1; }, -18},
        {"empty submit host", [](auto& p, int64_t, auto&) { p.submit_host_ = ""; }, -18},
        {"no machine count", [](auto& p, int64_t, auto&) { p.number_of_nodes_ = 0; }, -18},
        {"empty host list", [](auto& p, int64_t, auto&) { p.data_type_ = RESERVATION_BY_HOSTLIST; }, -18},
        {"no c-nodes", [](auto& p, int64_t, auto&) { p.data_type_ = RESERVATION_BY_TL_CNODE; }, -18},
        {"c-nodes without a Torusline machine",
         [](auto& p, int64_t, auto&) {
             p.data_type_ = RESERVATION_BY_TL_CNODE;
             p.number_of_tl_cnodes_ = 32;
         },
         -13},
        {"more machines than there are", [](auto& p, int64_t, auto&) { p.number_of_nodes_ = 4; }, -13},
        {"unknown host ends the scan",
         [](auto& p, int64_t, const std::string& prefix) {
             p.data_type_ = RESERVATION_BY_HOSTLIST;
             p.node_list_ = {prefix + "0", "no-such-host.example", prefix + "1"};
         },
         -11},
        {"owner at its limit", [](auto& p, int64_t, auto&) { p.owner_ = "carol"; }, -7},
        {"group at its limit", [](auto& p, int64_t, auto&) { p.group_ = "full"; }, -6},
        {"longer than the owner may", [](auto& p, int64_t, auto&) { p.duration_ = 7201; }, -20},
        {"neither owner nor group may own any",
         [](auto& p, int64_t, auto&) {
             p.owner_ = "dave";
             p.group_ = "nobody";
         },
         -19},
    };
    for (const Case& c : cases) {
        Req p = request();
        c.change(p, now(), prefix_);
        EXPECT_EQ(make(p), std::to_string(c.rc)) << c.what;
        EXPECT_EQ(reserved(p), "none") << c.what;
    }
    EXPECT_EQ(made(), 0);
    EXPECT_EQ(userCount("alice"), 0);
    // The plan is left as a cycle finds it: no request allocation, no extra time point.
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 0);
}

TEST_F(MakeReservationTest, OnlyAScheddsDaemonsMayForwardItsOwnRequests) {
    Req p = request();
    // A user may not vouch for an owner or the administrator flag.
    p.is_administrator_ = true;
    EXPECT_EQ(make(p, kAlice), "-5");
    EXPECT_EQ(reserved(p), "none");
    // A schedd speaks for itself only.
    Req other = request();
    other.schedd_host_ = machines_[0]->name().c_str();
    EXPECT_EQ(make(other), "-5");
    EXPECT_EQ(made(), 0);
}

TEST_F(MakeReservationTest, SelectionsByCountHostListAndAll) {
    Req byCount = request(2);
    EXPECT_EQ(make(byCount), "0");
    EXPECT_EQ(reserved(byCount), "0 1");
    EXPECT_EQ(made(), 1);
    EXPECT_EQ(userCount("alice"), 1);

    // The same window: one machine is left, named or counted.
    Req taken = hosts({name(1)}, byCount.start_time_);
    EXPECT_EQ(make(taken), "-13");
    Req three = request(2);
    three.start_time_ = byCount.start_time_ + 600;
    EXPECT_EQ(make(three), "-13");
    Req all = hosts({"all"}, byCount.start_time_ - 600);
    EXPECT_EQ(make(all), "0");
    EXPECT_EQ(reserved(all), "2");

    // After the first ends (and the setup of the next begins no earlier), every machine is free again.
    Req later = hosts({name(0), name(1), name(2)}, byCount.start_time_ + 1800 + 60);
    EXPECT_EQ(make(later), "0");
    EXPECT_EQ(reserved(later), "0 1 2");
    // A name listed twice reserves its machine once.
    Req twice = hosts({name(0), name(0)}, later.start_time_ + 7200);
    EXPECT_EQ(make(twice), "0");
    EXPECT_EQ(reserved(twice), "0");
    // Its setup would overlap the first: refused.
    Req early = hosts({name(0)}, byCount.start_time_ + 1800 + 59);
    EXPECT_EQ(make(early), "-13");

    EXPECT_EQ(made(), 4);
    EXPECT_EQ(userCount("alice"), 4);
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 0);
}

TEST_F(MakeReservationTest, RepeatedRequestIsAnsweredZeroAndChangesNothing) {
    Req p = request(1);
    ASSERT_EQ(make(p), "0");
    Req again = request(3);
    again.reservation_number_ = p.reservation_number_;
    EXPECT_EQ(make(again), "0");
    EXPECT_EQ(reserved(p), "0");
    EXPECT_EQ(made(), 1);
    EXPECT_TRUE(logged("is already created"));
}

// Recurring requests: the occurrence spacing, the expiration limits and bad schedules.
TEST_F(MakeReservationTest, RecurringRequests) {
    struct Case {
        const char* what;
        const char* owner;
        const char* crontab;
        int duration;
        int64_t expirationDays;  // after the next full hour (and a minute); -1 none given
        int rc;
    };
    const Case cases[] = {
        {"occurrences overlap each other", "alice", "0 * * * *", 3600, -1, -39},
        {"they would, but the second comes after the expiration", "alice", "0 * * * *", 3600, 0, 0},
        {"expiration beyond the owner's limit", "erin", "0 12 * * *", 1800, 3, -37},
        {"a schedule that is no schedule", "alice", "0 25 * * *", 1800, -1, -18},
    };
    for (const Case& c : cases) {
        Req p = request(1);
        p.owner_ = c.owner;
        p.start_time_ = 0;
        p.duration_ = c.duration;
        p.recurrence_ = c.crontab;
        // Days 0: the first occurrence of an hourly schedule is its only one.
        const int64_t nextHour = (now() / 3600 + 1) * 3600;
        if (c.expirationDays >= 0) p.expiration_ = nextHour + 60 + c.expirationDays * 86400;
        EXPECT_EQ(make(p), std::to_string(c.rc)) << c.what;
    }
    // Without an expiration of its own, the group's limit applies (the owner has none).
    Req daily = request(1);
    daily.start_time_ = 0;
    daily.recurrence_ = "30 6 * * *";
    ASSERT_EQ(make(daily), "0");
    cmReservation* r = daemon_->reservations().find(string(idOf(daily).c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->isRecurring());
    EXPECT_EQ(r->expiration_, r->recurringSchedule().start() + 30 * 86400);
    r->rel_ref(nullptr);
}

// A recurring request keeps off the machines of reservations that meet any of its occurrences, however
// far ahead.
TEST_F(MakeReservationTest, RecurringAvoidsLaterReservations) {
    const int64_t day = 86400;
    const int64_t noon = (now() / day + 3) * day + 12 * 3600;
    Req once = hosts({name(0)}, noon);
    ASSERT_EQ(make(once), "0");

    Req atNoon = request(3);
    atNoon.start_time_ = 0;
    atNoon.recurrence_ = "15 12 * * *";
    EXPECT_EQ(make(atNoon), "-13");
    atNoon.number_of_nodes_ = 2;
    atNoon.reservation_number_ = number_++;
    EXPECT_EQ(make(atNoon), "0");
    EXPECT_EQ(reserved(atNoon), "1 2");

    // One that never meets the one-time reservation may have its machine; the recurring one above takes
    // the others for ever.
    Req evening = request(1);
    evening.start_time_ = 0;
    evening.recurrence_ = "0 20 * * *";
    EXPECT_EQ(make(evening), "0");
    EXPECT_EQ(reserved(evening), "0");
    EXPECT_EQ(made(), 3);
}

// Running steps: a machine whose steps end after the window's setup begins is not taken, one whose steps
// end before it comes after the idle machines, and an administrator takes one whose late steps may all be
// preempted.
TEST_F(MakeReservationTest, RunningStepsOrderAndExcludeMachines) {
    const int64_t start = now() + 3600;
    auto run = [&](int machine, const char* id, int64_t end, bool preemptable) {
        // Another owner's steps: alice's records stay as configured.
        cmStep* s = filer_->file(filer_->make((prefix_ + id).c_str(), schedd_, "bob", "dev"));
        s->lock().p();
        s->setExpectedEndTime(static_cast<int>(end));
        s->setPreemptable(preemptable);
        s->lock().v();
        machines_[machine]->enqueue_running(s);
        return s;
    };
    cmStep* late = run(0, "late", start, true);
    cmStep* early = run(1, "early", start - 600, false);

    Req three = request(3);
    EXPECT_EQ(make(three), "-13");
    Req one = request(1);
    EXPECT_EQ(make(one), "0");
    EXPECT_EQ(reserved(one), "2");
    Req next = request(1);
    next.start_time_ = one.start_time_ + 1800 + 60;
    EXPECT_EQ(make(next), "0");
    EXPECT_EQ(reserved(next), "2") << "an idle machine goes first";

    Req admin = request(2);
    // Its setup begins before the late step ends and overlaps the reservation on machine 2.
    admin.start_time_ = start - 300;
    admin.is_administrator_ = true;
    admin.duration_ = 600;
    EXPECT_EQ(make(admin), "0");
    EXPECT_EQ(reserved(admin), "1 0");
    Req user = request(1);
    user.start_time_ = admin.start_time_;
    user.duration_ = 600;
    user.data_type_ = RESERVATION_BY_HOSTLIST;
    user.node_list_ = {name(0)};
    EXPECT_EQ(make(user), "-13");

    machines_[0]->dequeue_running(late);
    machines_[1]->dequeue_running(early);
}

// Reserving for a job step: the machines its node selection chooses, and the step's refusals.
TEST_F(MakeReservationTest, ByJobStep) {
    // alice's records as configured (a step's filing would make them without the configuration).
    underQueues([&] {
        daemon_->do_get_user("alice");
        daemon_->do_get_group("staff");
    });
    cmStep* idle = step("idle", {{2, 2, 1}});
    cmStep* running = step("running");
    running->lock().p();
    running->state_ = Step::RUNNING;
    running->lock().v();
    cmStep* cosched = step("cosched");
    cosched->lock().p();
    cosched->stepVars()->flags_ |= StepVars::kCoschedule;
    cosched->lock().v();

    auto byStep = [&](cmStep* s, const char* owner = "alice") {
        Req p = request();
        p.data_type_ = RESERVATION_BY_JOBSTEP;
        p.job_step_ = s ? s->id().c_str() : "nohost.1.0";
        p.owner_ = owner;
        return p;
    };
    Req two = byStep(idle);
    EXPECT_EQ(make(two), "0");
    EXPECT_EQ(reserved(two), "0 1");
    // The same window again: one machine is left, the step needs two.
    Req again = byStep(idle);
    EXPECT_EQ(make(again), "-13");
    EXPECT_NE(messagesOf(idle).find("Not enough resources to make a reservation to run this step."),
              std::string::npos);

    struct Case {
        const char* what;
        cmStep* step;
        const char* owner;
        int rc;
    };
    const Case cases[] = {
        {"unknown step", nullptr, "alice", -15},
        {"another owner's step", idle, "erin", -19},
        {"a coscheduled step", cosched, "alice", -32},
        {"a running step", running, "alice", -16},
    };
    for (const Case& c : cases) {
        Req p = byStep(c.step, c.owner);
        EXPECT_EQ(make(p), std::to_string(c.rc)) << c.what;
    }
    EXPECT_EQ(made(), 1);
    // The unknown step was looked for ten times, each after a wait.
    EXPECT_EQ(waits_, kReservationStepLooks);
    running->lock().p();
    running->state_ = Step::IDLE;
    running->lock().v();
}

// A job command file's job: the schedd submitted it with every step asking "MAKERES" and names its first
// step; the step may be filed while the request waits. The steps that asked are bound after the make, not
// queued no more; the one that did not ask stays unbound.
TEST_F(MakeReservationTest, AJobCommandFilesStepsAreBound) {
    underQueues([&] {
        daemon_->do_get_user("alice");
        daemon_->do_get_group("staff");
    });
    std::vector<cmStep*> steps;
    onWait_ = [&](int n) {
        if (n == 2) steps = job("jcf", {"MAKERES", "", "MAKERES"});
    };
    Req p = request();
    p.data_type_ = RESERVATION_BY_JOBSTEP;
    p.job_step_ = prefix_ + "jcf.1.0";  // the first step of job 1
    ASSERT_EQ(make(p), "0");
    EXPECT_EQ(waits_, 2);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(boundTo(steps[0]), idOf(p));
    EXPECT_EQ(boundTo(steps[1]), "");
    EXPECT_EQ(boundTo(steps[2]), idOf(p));
    for (cmStep* s : {steps[0], steps[2]}) EXPECT_EQ(stateOf(s), Step::IDLE);
    cmReservation* r = daemon_->reservations().find(string(idOf(p).c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reswaitpath.count(), 2);
    r->rel_ref(nullptr);
}

// The earliest start is one whose setup begins now; times are 64-bit: a reservation after 2038 is made
// and ends where it should.
TEST_F(MakeReservationTest, StartBoundaries) {
    Req soonest = request(1);
    soonest.start_time_ = now() + 60;
    EXPECT_EQ(make(soonest), "0");
    Req far = request(1);
    far.start_time_ = 2240000000LL;
    ASSERT_EQ(make(far), "0");
    cmReservation* r = daemon_->reservations().find(string(idOf(far).c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->endTime(), 2240000000LL + 1800);
    r->rel_ref(nullptr);
}

class MakeReservationNoBackfillTest : public MakeReservationTest {
  public:
    const char* policy() const override { return "HOLDANDDEFER"; }
};

TEST_F(MakeReservationNoBackfillTest, RefusedUnread) {
    Req p = request();
    EXPECT_EQ(make(p), "-14");
    EXPECT_EQ(reserved(p), "none");
}

class MakeReservationNoneAllowedTest : public MakeReservationTest {
  public:
    const char* maxReservations() const override { return "0"; }
};

TEST_F(MakeReservationNoneAllowedTest, ClusterLimitZeroRefusesEvery) {
    Req p = request();
    EXPECT_EQ(make(p), "-1");
    EXPECT_EQ(reserved(p), "none");
}

}  // namespace
