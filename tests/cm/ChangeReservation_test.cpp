// ChangeReservation 124 served through the command table from a user's connection: the refusals of the
// check chain (each leaving the reservation as it was), the changes of times, modes, lists, owner and group,
// the reselection of machines for a new window or node change, and what the schedd is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cm/ServedCommandFixture.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "job/StepVars.h"
#include "machine/RecurringSchedule.h"
#include "net/ReservationParms.h"
#include "stream/OxStream.h"

namespace {

const Peer kBob{"bob", 5001};

// One change of the list: its code, number, time, text and names.
struct Change {
    Change(int c, int v = 0, int64_t t = 0, std::string x = "", std::vector<std::string> n = {})
        : code(c), value(v), time(t), text(std::move(x)), names(std::move(n)) {}
    int code;
    int value;
    int64_t time;
    std::string text;
    std::vector<std::string> names;
};

// What a reservation looks like from outside, to tell a refused change from one that did something.
struct Snapshot {
    int64_t start = 0, setup = 0;
    int duration = 0, mode = 0, updates = 0;
    std::string owner, group, nodes, users, groups;
    bool operator==(const Snapshot&) const = default;
};

class ChangeReservationTest : public ServedCommandTest {
  public:
    const char* policy() const override { return "BACKFILL"; }
    void SetUp() override {
        scheddExtra_ = "  schedd_host = true\n";
        adminExtra_ =
            "alice: type = user\n  max_reservations = 5\n  max_reservation_duration = 7200\n"
            "bob: type = user\n  max_reservations = 5\n"
            "carol: type = user\n  max_reservations = 0\n"
            "staff: type = group\n  max_reservations = 10\n  max_reservation_expiration = 30\n"
            "lab: type = group\n  max_reservations = 10\n"
            "full: type = group\n  max_reservations = 0\n";
        config_.set("MAX_RESERVATIONS", "-1");
        ServedCommandTest::SetUp();
    }

    int64_t now() { return clock_.now_ms() / 1000; }

    // A reservation of alice's made through the schedd's MakeReservation: hosts (indexes) or a count, an hour
    // ahead unless start is given; its id, or "" when it was refused.
    std::string make(std::vector<int> hosts, int count = 0, int64_t start = 0, int duration = 1800,
                     const std::string& crontab = "") {
        OxMakeReservationParms p;
        p.start_time_ = crontab.empty() ? (start ? start : now() + 3600) : 0;
        p.recurrence_ = crontab.c_str();
        p.recurrence_zone_ = "UTC";
        p.duration_ = duration;
        if (hosts.empty()) {
            p.data_type_ = RESERVATION_BY_NODE;
            p.number_of_nodes_ = count;
        } else {
            p.data_type_ = RESERVATION_BY_HOSTLIST;
            for (int i : hosts) p.node_list_.insert(string(name(i).c_str()));
        }
        p.owner_ = "alice";
        p.group_ = "staff";
        p.schedd_host_ = schedd_->name().c_str();
        p.submit_host_ = schedd_->name().c_str();
        p.reservation_number_ = number_++;
        p.setUserName(kOxbar.user);
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        if (sendBytes(w.bytes(), kOxbar, 123) != "0") return "";
        return std::string(schedd_->name().c_str()) + "." + std::to_string(p.reservation_number_) + ".r";
    }

    // The change list sent by peer for the reservation id; the answer.
    std::string change(const std::string& id, const std::vector<Change>& changes, const Peer& peer = kAlice) {
        OxChangeReservationParms p;
        p.reservation_id_ = id.c_str();
        p.zone_ = "UTC";
        for (const Change& c : changes) {
            Vector<string> names(0, 5);
            for (const std::string& n : c.names) names.insert(string(n.c_str()));
            p.add(c.code, c.value, c.time, string(c.text.c_str()), &names);
        }
        p.setUserName(peer.user);
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), peer, 124);
    }

    static std::string join(const Vector<string>& v, const std::string& strip = "") {
        std::string out;
        for (int i = 0; i < v.size(); ++i) {
            std::string s = v[i].c_str();
            if (!strip.empty() && s.rfind(strip, 0) == 0) s = s.substr(strip.size());
            if (!out.empty()) out += " ";
            out += s;
        }
        return out;
    }
    Snapshot snapshot(const std::string& id) {
        Snapshot s;
        cmReservation* r = daemon_->reservations().find(string(id.c_str()));
        if (!r) return s;
        s = {r->start_time_,  r->setup_time_,      r->duration_,          r->mode_,
             r->update_count_, r->owner_.c_str(), r->group_.c_str(), join(r->reserved_nodes_, prefix_),
             join(r->users_),  join(r->groups_)};
        r->rel_ref(nullptr);
        return s;
    }
    std::string nodes(const std::string& id) { return snapshot(id).nodes; }
    int userCount(const char* who) {
        int n = 0;
        underQueues([&] { n = daemon_->do_get_user(who)->cur_total_reservations; });
        return n;
    }
    int changeOrders() {
        int n = 0;
        for (int code : orders()) n += code == 124;
        return n;
    }

    // The reservation runs: its setup and start times reached (the clock moved there and a minute on)
    // and both queues processed.
    void activate(const std::string& id) {
        cmReservation* r = daemon_->reservations().find(string(id.c_str()));
        ASSERT_NE(r, nullptr);
        clock_.advance((r->start_time_ - now() + 60) * 1000);
        daemon_->reservations().reservationsetupqueue.process(r);
        daemon_->reservations().reservationstartqueue.process(r);
        EXPECT_EQ(r->state_, RESERVATION_ACTIVE);
        r->rel_ref(nullptr);
    }
    // The ids of the reservations machine i is held for in the real books.
    std::string heldFor(int i) {
        cmMachine* m = machines_[i];
        m->lock().pr();
        std::string out;
        for (const string& id : m->reservedBy) {
            if (!out.empty()) out += " ";
            out += id.c_str();
        }
        m->lock().v();
        return out;
    }
    // A daily crontab two hours ahead of now (UTC).
    std::string dailyAhead() {
        const int64_t t = now() + 7200;
        return std::to_string(t / 60 % 60) + " " + std::to_string(t / 3600 % 24) + " * * *";
    }

    // A crontab "M H * * *" for the wall-clock minute of t (UTC).
    static std::string dailyAt(int64_t t) {
        return std::to_string(t / 60 % 60) + " " + std::to_string(t / 3600 % 24) + " * * *";
    }
    int number_ = 1;
};

TEST_F(ChangeReservationTest, RefusalsAnswerTheirCodeAndChangeNothing) {
    const std::string id = make({0});
    const std::string other = make({1}, 0, now() + 7200);
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(other.empty());
    const Snapshot before = snapshot(id);
    const int ordersBefore = changeOrders();
    const std::string h0 = name(0), h1 = name(1);
    struct Case {
        const char* what;
        std::vector<Change> changes;
        int rc;
        const Peer* peer = &kAlice;
        const char* target = nullptr;  // another id than the reservation's
    } const cases[] = {
        {"no such reservation", {{RESERVATION_ADD_DURATION, 1}}, -17, &kAlice, "nowhere.1.r"},
        {"another user's change", {{RESERVATION_MODE_SHARED, 1}}, -19, &kBob},
        {"a user makes another the owner", {{RESERVATION_OWNER, 0, 0, "bob"}}, -19},
        {"an empty owner", {{RESERVATION_OWNER, 0, 0, ""}}, -18, &kRoot},
        {"an owner name that is no name", {{RESERVATION_OWNER, 0, 0, "bob;rm"}}, -18, &kRoot},
        {"an owning group that is not configured", {{RESERVATION_GROUP, 0, 0, "nosuchgroup"}}, -18},
        {"an empty user list", {{RESERVATION_ADD_USERS}}, -18},
        {"a user name with a blank", {{RESERVATION_ADD_USERS, 0, 0, "", {"bo b"}}}, -18},
        {"longer than the owner may", {{RESERVATION_DURATION, 121}}, -20},
        {"no duration left", {{RESERVATION_ADD_DURATION, -30}}, -18},
        {"setup would begin in the past", {{RESERVATION_ADD_START_TIME, -60}}, -2},
        {"a new start in the past", {{RESERVATION_START_TIME, 0, now() - 60}}, -2},
        {"an expiration of a one-time reservation", {{RESERVATION_EXPIRATION, 0, now() + 86400}}, -18},
        {"an occurrence of a one-time reservation", {{RESERVATION_OCCURRENCE_ONLY, 1}}, -17},
        {"no machine count", {{RESERVATION_BY_NODE, 0}}, -18},
        {"more machines than there are", {{RESERVATION_BY_NODE, 4}}, -13},
        {"removing every node by count", {{RESERVATION_ADD_NUM_NODE, -1}}, -18},
        {"adding a reserved node", {{RESERVATION_ADD_HOSTS, 0, 0, "", {h0}}}, -18},
        {"deleting every reserved node", {{RESERVATION_DEL_HOSTS, 0, 0, "", {h0}}}, -18},
        {"deleting a node not reserved", {{RESERVATION_DEL_HOSTS, 0, 0, "", {h1}}}, -18},
        {"an unknown host", {{RESERVATION_BY_HOSTLIST, 0, 0, "", {"no-such-host.example"}}}, -11},
        {"a host another reservation holds then",
         {{RESERVATION_BY_HOSTLIST, 0, 0, "", {h1}}, {RESERVATION_ADD_START_TIME, 60}},
         -13},
        {"Torusline c-nodes without Torusline", {{RESERVATION_BY_TL_CNODE, 32}}, -13},
        {"no c-nodes", {{RESERVATION_BY_TL_CNODE, 0}}, -18},
        {"an empty job step", {{RESERVATION_BY_JOBSTEP, 0, 0, ""}}, -18},
        {"a binding method that is neither", {{RESERVATION_BINDING_METHOD, 3}}, -5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(change(c.target ? c.target : id, c.changes, *c.peer), std::to_string(c.rc)) << c.what;
        EXPECT_EQ(snapshot(id), before) << c.what;
    }
    EXPECT_EQ(changeOrders(), ordersBefore);
    // The plan is left as a cycle finds it: no request allocation, no extra time point.
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 0);
}

TEST_F(ChangeReservationTest, TimesModesListsAndOwnersChangeAndTheScheddIsTold) {
    const std::string id = make({0});
    ASSERT_FALSE(id.empty());
    const Snapshot before = snapshot(id);
    const int64_t b_start = before.start;
    struct Case {
        const char* what;
        std::vector<Change> changes;
        const Peer* peer;
        void (*expect)(const Snapshot& before, Snapshot& after);
    } const cases[] = {
        {"a minute longer", {{RESERVATION_ADD_DURATION, 1}}, &kAlice,
         [](const Snapshot& b, Snapshot& a) { EXPECT_EQ(a.duration, b.duration + 60); }},
        {"shared and removed on idle",
         {{RESERVATION_MODE_SHARED, 1}, {RESERVATION_MODE_REMOVE_ON_IDLE, 1}},
         &kAlice,
         [](const Snapshot&, Snapshot& a) {
             EXPECT_EQ(a.mode & (RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE),
                       RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE);
         }},
        {"not shared", {{RESERVATION_MODE_SHARED, 0}}, &kAlice,
         [](const Snapshot&, Snapshot& a) { EXPECT_EQ(a.mode & RESERVATION_SHARED, 0); }},
        {"ten minutes later", {{RESERVATION_ADD_START_TIME, 10}}, &kAlice,
         [](const Snapshot& b, Snapshot& a) {
             EXPECT_EQ(a.start, b.start + 600);
             EXPECT_EQ(a.setup, b.setup + 600);
             EXPECT_EQ(a.nodes, b.nodes);
         }},
        {"a new start", {{RESERVATION_START_TIME, 0, b_start + 5400}}, &kAlice,
         [](const Snapshot& b, Snapshot& a) {
             EXPECT_EQ(a.start, b.start + 5400 - 600);
             EXPECT_EQ(a.setup, a.start - 60);
         }},
        {"users and groups added", {{RESERVATION_ADD_USERS, 0, 0, "", {"bob", "dave"}}, {RESERVATION_GROUPLIST, 0, 0, "", {"lab"}}},
         &kAlice,
         [](const Snapshot&, Snapshot& a) {
             EXPECT_EQ(a.users, "bob dave");
             EXPECT_EQ(a.groups, "lab");
         }},
        {"a user removed", {{RESERVATION_DEL_USERS, 0, 0, "", {"dave"}}}, &kAlice,
         [](const Snapshot&, Snapshot& a) { EXPECT_EQ(a.users, "bob"); }},
        {"a firm binding becomes soft", {{RESERVATION_BINDING_METHOD, RESERVATION_SOFT_BINDING}}, &kAlice,
         [](const Snapshot&, Snapshot& a) {
             EXPECT_EQ(a.mode & (RESERVATION_FIRM_BINDING | RESERVATION_SOFT_BINDING), RESERVATION_SOFT_BINDING);
         }},
        {"the owner may change the owning group", {{RESERVATION_GROUP, 0, 0, "lab"}}, &kAlice,
         [](const Snapshot&, Snapshot& a) { EXPECT_EQ(a.group, "lab"); }},
        {"an administrator gives it to bob", {{RESERVATION_OWNER, 0, 0, "bob"}}, &kRoot,
         [](const Snapshot&, Snapshot& a) { EXPECT_EQ(a.owner, "bob"); }},
    };
    int orders = changeOrders();
    Snapshot last = before;
    for (const Case& c : cases) {
        ASSERT_EQ(change(id, c.changes, *c.peer), "0") << c.what;
        Snapshot now = snapshot(id);
        c.expect(last, now);
        EXPECT_EQ(now.updates, last.updates + 1) << c.what;
        EXPECT_EQ(changeOrders(), ++orders) << c.what;
        last = now;
    }
    // The counts followed the owner.
    EXPECT_EQ(userCount("alice"), 0);
    EXPECT_EQ(userCount("bob"), 1);
    cmReservation* r = daemon_->reservations().find(string(id.c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->last_modified_by_.c_str()), "root");
    // The start change moved the reservation in the setup queue: it is due at its new setup time.
    long due = 0;
    EXPECT_EQ(daemon_->reservations().reservationsetupqueue.first(&due), r);
    EXPECT_EQ(due, static_cast<long>(r->setup_time_));
    r->rel_ref(nullptr);
    // The new owner may change it; alice no longer may.
    EXPECT_EQ(change(id, {{RESERVATION_ADD_DURATION, 1}}, kAlice), "-19");
    EXPECT_EQ(change(id, {{RESERVATION_ADD_DURATION, 1}}, kBob), "0");
}

TEST_F(ChangeReservationTest, ReselectionKeepsFreeMachinesAndAvoidsOtherReservations) {
    const int64_t start = now() + 3600;
    const std::string id = make({0}, 0, start);
    // Another reservation holds machine 1 an hour after the first one's start.
    const std::string later = make({1}, 0, start + 3600);
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(later.empty());
    struct Case {
        const char* what;
        std::vector<Change> changes;
        std::string rc;
        std::string nodes;  // after the case
    } const cases[] = {
        // The window moves, its machine still free: exactly that machine is kept.
        {"moved by half an hour", {{RESERVATION_ADD_START_TIME, 30}}, "0", "0"},
        {"back again", {{RESERVATION_ADD_START_TIME, -30}}, "0", "0"},
        // Two machines for a window that reaches into the other's: machine 1 is taken then.
        {"two machines, reaching into the other", {{RESERVATION_BY_NODE, 2}, {RESERVATION_DURATION, 90}}, "0",
         "0 2"},
        {"a named host held then", {{RESERVATION_ADD_HOSTS, 0, 0, "", {"1"}}}, "-13", "0 2"},
        {"one node fewer by count", {{RESERVATION_ADD_NUM_NODE, -1}}, "0", "0"},
        {"one node more by count", {{RESERVATION_ADD_NUM_NODE, 1}}, "0", "0 2"},
        {"a named host removed", {{RESERVATION_DEL_HOSTS, 0, 0, "", {"0"}}}, "0", "2"},
        // Half an hour: the other's machine is free again for this window.
        {"a named host added", {{RESERVATION_DURATION, 30}, {RESERVATION_ADD_HOSTS, 0, 0, "", {"1"}}}, "0", "2 1"},
        {"a new host list", {{RESERVATION_BY_HOSTLIST, 0, 0, "", {"0"}}}, "0", "0"},
    };
    for (Case c : cases) {
        for (Change& ch : c.changes)
            for (std::string& n : ch.names) n = name(std::stoi(n));
        EXPECT_EQ(change(id, c.changes), c.rc) << c.what;
        EXPECT_EQ(nodes(id), c.nodes) << c.what;
    }
    EXPECT_EQ(nodes(later), "1");
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 0);
}

TEST_F(ChangeReservationTest, AnActiveReservationKeepsItsHoldAndChangesOnlyWhatMayChange) {
    const std::string id = make({0});
    ASSERT_FALSE(id.empty());
    activate(id);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(heldFor(0), id);
    const Snapshot before = snapshot(id);
    struct Case {
        const char* what;
        std::vector<Change> changes;
        const Peer* peer;
        std::string rc;
    } const cases[] = {
        {"a running start", {{RESERVATION_ADD_START_TIME, 10}}, &kRoot, "-21"},
        {"a new count", {{RESERVATION_BY_NODE, 2}}, &kRoot, "-21"},
        // Its start has passed: a user's change of the machines' window comes too close.
        {"a user's longer window", {{RESERVATION_ADD_DURATION, 1}}, &kAlice, "-2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(change(id, c.changes, *c.peer), c.rc) << c.what;
        EXPECT_EQ(snapshot(id), before) << c.what;
        EXPECT_EQ(heldFor(0), id) << c.what;
    }
    // A mode needs no machines: the owner may switch it.
    EXPECT_EQ(change(id, {{RESERVATION_MODE_SHARED, 1}}), "0");
    EXPECT_EQ(snapshot(id).mode & RESERVATION_SHARED, RESERVATION_SHARED);
    // An administrator's longer window: the end moves, the machine stays held throughout.
    ASSERT_EQ(change(id, {{RESERVATION_ADD_DURATION, 1}}, kRoot), "0");
    cmReservation* r = daemon_->reservations().find(string(id.c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->duration_, before.duration + 60);
    long due = 0;
    EXPECT_EQ(daemon_->reservations().reservationendqueue.first(&due), r);
    EXPECT_EQ(due, static_cast<long>(r->endTime()));
    r->rel_ref(nullptr);
    EXPECT_EQ(heldFor(0), id);
    // A machine added while it runs is held at once; one deleted is let go.
    ASSERT_EQ(change(id, {{RESERVATION_ADD_NUM_NODE, 1}}, kRoot), "0");
    EXPECT_EQ(nodes(id), "0 1");
    EXPECT_EQ(heldFor(1), id);
    ASSERT_EQ(change(id, {{RESERVATION_DEL_HOSTS, 0, 0, "", {name(0)}}}, kRoot), "0");
    EXPECT_EQ(nodes(id), "1");
    EXPECT_EQ(heldFor(0), "");
    EXPECT_EQ(heldFor(1), id);
}

TEST_F(ChangeReservationTest, RecurringReservationAsAWholeOrOnlyItsOccurrence) {
    const std::string id = make({0}, 0, 0, 1800, dailyAhead());
    ASSERT_FALSE(id.empty());
    auto occurrence = [&](auto check) {
        cmReservation* r = daemon_->reservations().find(string(id.c_str()));
        ASSERT_NE(r, nullptr);
        cmReservation* o = r->occurrence();
        ASSERT_NE(o, nullptr);
        check(r, o);
        r->rel_ref(nullptr);
    };
    // As a whole: the waiting occurrence is made again from the changed reservation.
    ASSERT_EQ(change(id, {{RESERVATION_ADD_DURATION, 1}, {RESERVATION_MODE_SHARED, 1}}), "0");
    occurrence([](cmReservation* r, cmReservation* o) {
        EXPECT_EQ(r->duration_, 1860);
        EXPECT_EQ(o->duration_, 1860);
        EXPECT_EQ(o->mode_ & RESERVATION_SHARED, RESERVATION_SHARED);
        EXPECT_EQ(o->occurrence_id_, 0);
    });
    // Only the occurrence: the reservation keeps its duration, records who changed it and is sent.
    const int orders = changeOrders();
    ASSERT_EQ(change(id, {{RESERVATION_OCCURRENCE_ONLY, 1}, {RESERVATION_ADD_DURATION, 10}}), "0");
    occurrence([](cmReservation* r, cmReservation* o) {
        EXPECT_EQ(r->duration_, 1860);
        EXPECT_EQ(o->duration_, 2460);
        EXPECT_EQ(std::string(r->last_modified_by_.c_str()), "alice");
    });
    EXPECT_EQ(changeOrders(), orders + 1);
    struct Case {
        const char* what;
        std::vector<Change> changes;
        std::string rc;
    } const cases[] = {
        {"a one-time start for the whole", {{RESERVATION_START_TIME, 0, now() + 9000}}, "-18"},
        {"a relative start for the whole", {{RESERVATION_ADD_START_TIME, 10}}, "-18"},
        {"an occurrence's owner", {{RESERVATION_OCCURRENCE_ONLY, 1}, {RESERVATION_OWNER, 0, 0, "bob"}}, "-18"},
        {"an occurrence's expiration",
         {{RESERVATION_OCCURRENCE_ONLY, 1}, {RESERVATION_EXPIRATION, 0, now() + 10 * 86400}},
         "-18"},
        {"an occurrence's binding", {{RESERVATION_OCCURRENCE_ONLY, 1}, {RESERVATION_BINDING_METHOD, 8}}, "-18"},
        {"an expiration passed", {{RESERVATION_EXPIRATION, 0, now() - 60}}, "-18"},
        {"an expiration before the next start",
         {{RESERVATION_EXPIRATION, 0, now() + 3600}},
         "-18"},
        {"occurrences that would meet", {{RESERVATION_DURATION, 24 * 60}}, "-39"},
        // The owner has no limit: the group's applies.
        {"an expiration beyond the group's limit", {{RESERVATION_EXPIRATION, 0, now() + 40 * 86400}}, "-37"},
        {"an occurrence reaching into the next", {{RESERVATION_OCCURRENCE_ONLY, 1}, {RESERVATION_DURATION, 24 * 60 + 1}}, "-39"},
    };
    for (const Case& c : cases) EXPECT_EQ(change(id, c.changes), c.rc) << c.what;
    // Only the occurrence moves to another machine: the plan books that occurrence there, so a one-time
    // reservation may have the reservation's own machine then but not the occurrence's.
    int64_t first = 0;
    occurrence([&](cmReservation*, cmReservation* o) { first = o->start_time_; });
    ASSERT_EQ(change(id, {{RESERVATION_OCCURRENCE_ONLY, 1}, {RESERVATION_BY_HOSTLIST, 0, 0, "", {name(1)}}}), "0");
    occurrence([&](cmReservation* r, cmReservation* o) {
        EXPECT_EQ(join(o->reserved_nodes_, prefix_), "1");
        EXPECT_EQ(join(r->reserved_nodes_, prefix_), "0");
        ASSERT_EQ(r->alternate_start_times_.size(), 1);
        EXPECT_EQ(r->alternate_start_times_[0], first);
        EXPECT_EQ(join(r->alternateMachines(0), prefix_), "1");
    });
    EXPECT_TRUE(make({1}, 0, first, 600).empty());
    EXPECT_FALSE(make({0}, 0, first, 600).empty());
    // A whole change of machines chooses them for every occurrence again.
    ASSERT_EQ(change(id, {{RESERVATION_BY_HOSTLIST, 0, 0, "", {name(2)}}}), "0");
    occurrence([&](cmReservation* r, cmReservation* o) {
        EXPECT_EQ(join(o->reserved_nodes_, prefix_), "2");
        EXPECT_EQ(join(r->reserved_nodes_, prefix_), "2");
        EXPECT_EQ(r->alternate_start_times_.size(), 0);
    });
    // A later expiration is kept.
    const int64_t expiration = now() + 10 * 86400;
    ASSERT_EQ(change(id, {{RESERVATION_EXPIRATION, 0, expiration}}), "0");
    occurrence([&](cmReservation* r, cmReservation*) { EXPECT_EQ(r->expiration_, expiration); });
}

TEST_F(ChangeReservationTest, ByJobStepTakesTheStepsMachinesAndBindsTheStep) {
    underQueues([&] {
        daemon_->do_get_user("alice");
        daemon_->do_get_group("staff");
    });
    const std::string id = make({2});
    ASSERT_FALSE(id.empty());
    cmStep* idle = step("idle", {{2, 2, 1}});
    cmStep* running = step("running");
    running->lock().p();
    running->state_ = Step::RUNNING;
    running->lock().v();
    cmStep* cosched = step("cosched");
    cosched->lock().p();
    cosched->stepVars()->flags_ |= StepVars::kCoschedule;
    cosched->lock().v();
    struct Case {
        const char* what;
        std::string step;
        int code;
        std::string rc;
    } const cases[] = {
        {"unknown step", "nohost.1.0", RESERVATION_BY_JOBSTEP, "-15"},
        {"a coscheduled step", cosched->id().c_str(), RESERVATION_BY_JOBSTEP, "-32"},
        {"a running step", running->id().c_str(), RESERVATION_BY_JOBSTEP, "-16"},
        // The command submits the file's job and names its first step: a text that is none is awaited in
        // vain.
        {"a job command file's step that never comes", "job.cmd", RESERVATION_BY_JCF, "-15"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(change(id, {{c.code, 0, 0, c.step}}), c.rc) << c.what;
        EXPECT_EQ(nodes(id), "2") << c.what;
    }
    ASSERT_EQ(change(id, {{RESERVATION_BY_JOBSTEP, 0, 0, idle->id().c_str()}}), "0");
    const std::string taken = nodes(id);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), ' '), 1) << taken;
    idle->lock().pr();
    EXPECT_EQ(std::string(idle->reservation_id_.c_str()), id);
    idle->lock().v();
    running->lock().p();
    running->state_ = Step::IDLE;
    running->lock().v();
}

TEST_F(ChangeReservationTest, ABadScheduleIsRefusedWithItsFieldLogged) {
    const std::string id = make({0}, 0, 0, 1800, dailyAhead());
    ASSERT_FALSE(id.empty());
    const Snapshot before = snapshot(id);
    const int orders = changeOrders();
    struct Case {
        const char* crontab;
        const char* field;  // named in the log
    } const cases[] = {
        {"0 8 * *", "schedule"},                                     // four fields
        {"0 8 * * 1 2", "schedule"},                                 // six
        {"0 8 * * MON", "day_of_week"},                              // names are not read
        {"*/0 8 * * *", "minute"},                                   // step 0
        {"0 10-8 * * *", "hour"},                                    // reversed range
        {"60 8 * * *", "minute"},                                    // out of range
        {"0 8 * 13 *", "month"},        {"0 8 30 2 *", "schedule"},  // no occurrence ever: 02/30
    };
    for (const Case& c : cases) {
        EXPECT_EQ(change(id, {{RESERVATION_RECURRENCE, 0, 0, c.crontab}}), "-18") << c.crontab;
        EXPECT_EQ(snapshot(id), before) << c.crontab;
        const std::string line = std::string("the schedule \"") + c.crontab + "\" is not valid in field ";
        EXPECT_TRUE(logged(line + c.field)) << c.crontab << "\n" << capture_.sink().all();
    }
    EXPECT_EQ(changeOrders(), orders);
    // A schedule cannot be given to an occurrence alone, nor to a one-time reservation.
    const std::string once = make({1});
    EXPECT_EQ(change(once, {{RESERVATION_RECURRENCE, 0, 0, dailyAhead()}}), "-18");
    EXPECT_EQ(change(id, {{RESERVATION_OCCURRENCE_ONLY, 1}, {RESERVATION_RECURRENCE, 0, 0, dailyAhead()}}),
              "-18");
    EXPECT_EQ(snapshot(id), before);
}

TEST_F(ChangeReservationTest, ANewScheduleKeepsTheOccurrenceNumbers) {
    const std::string id = make({0}, 0, 0, 1800, dailyAhead());
    ASSERT_FALSE(id.empty());
    cmReservations& all = daemon_->reservations();
    // Waiting: the occurrence is made again under its own number at the new schedule's first start.
    const int64_t later = (now() + 3 * 3600) / 60 * 60;
    const int orders = changeOrders();
    // Occurrences ten minutes apart cannot each last half an hour.
    const Snapshot first = snapshot(id);
    EXPECT_EQ(change(id, {{RESERVATION_RECURRENCE, 0, 0, "*/10 * * * *"}}), "-39");
    EXPECT_EQ(snapshot(id), first);
    ASSERT_EQ(change(id, {{RESERVATION_RECURRENCE, 0, 0, dailyAt(later)}, {RESERVATION_DURATION, 40}}), "0");
    EXPECT_EQ(changeOrders(), orders + 1);
    EXPECT_EQ(snapshot(id).duration, 2400);
    cmReservation* r = all.find(string(id.c_str()));
    ASSERT_NE(r, nullptr);
    cmReservation* o = r->occurrence();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::string(r->recurringSchedule().text().c_str()), dailyAt(later));
    EXPECT_EQ(r->start_time_, later);
    EXPECT_EQ(o->occurrence_id_, 0);
    EXPECT_EQ(o->start_time_, later);
    EXPECT_EQ(r->recurringSchedule().timeAtIndex(0), later);
    long due = 0;
    EXPECT_EQ(all.reservationsetupqueue.first(&due), o);
    EXPECT_EQ(due, static_cast<long>(later - 60));
    r->rel_ref(nullptr);

    // Running: a schedule whose next start reaches into the running occurrence is refused; another numbers
    // its first start after the running one, and that occurrence follows when the running one ends.
    cmReservation* running = nullptr;
    {
        cmReservation* p = all.find(string(id.c_str()));
        ASSERT_NE(p, nullptr);
        running = p->occurrence();
        running->get_ref("test");
        p->rel_ref(nullptr);
    }
    clock_.advance((running->start_time_ - now() + 60) * 1000);
    all.reservationsetupqueue.process(running);
    all.reservationstartqueue.process(running);
    ASSERT_EQ(running->state_, RESERVATION_ACTIVE);
    const Snapshot before = snapshot(id);
    EXPECT_EQ(change(id, {{RESERVATION_RECURRENCE, 0, 0, dailyAt(now() + 600)}}), "-39");
    EXPECT_EQ(snapshot(id), before);
    const int64_t next = (now() + 5 * 3600) / 60 * 60;
    ASSERT_EQ(change(id, {{RESERVATION_RECURRENCE, 0, 0, dailyAt(next)}}), "0");
    EXPECT_EQ(running->state_, RESERVATION_ACTIVE);
    r = all.find(string(id.c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->recurringSchedule().timeAtIndex(1), next);
    EXPECT_EQ(r->occurrence(), running);
    r->rel_ref(nullptr);
    clock_.advance((running->endTime() - now()) * 1000);
    all.reservationendqueue.process(running);
    running->rel_ref("test");
    r = all.find(string(id.c_str()));
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->occurrence(), nullptr);
    EXPECT_EQ(r->occurrence()->occurrence_id_, 1);
    EXPECT_EQ(std::string(r->occurrence()->reservation_id_.c_str()), id + ".1");
    EXPECT_EQ(r->occurrence()->start_time_, next);
    r->rel_ref(nullptr);
}

TEST_F(ChangeReservationTest, AJobStepIsAwaitedWithoutLocksAndBounded) {
    underQueues([&] {
        daemon_->do_get_user("alice");
        daemon_->do_get_group("staff");
    });
    const std::string id = make({2});
    ASSERT_FALSE(id.empty());
    // A step that is known needs no wait.
    cmStep* known = step("known");
    ASSERT_EQ(change(id, {{RESERVATION_BY_JOBSTEP, 0, 0, known->id().c_str()}}), "0");
    EXPECT_EQ(waits_, 0);
    // One that arrives while the request waits is found at the look after its arrival.
    const std::string late = prefix_ + "late";
    onWait_ = [&](int n) {
        if (n == 3) step("late");
    };
    ASSERT_EQ(change(id, {{RESERVATION_BY_JOBSTEP, 0, 0, late}}), "0");
    EXPECT_EQ(waits_, 3);
    onWait_ = nullptr;
    // One that never comes: ten looks, then the step does not exist.
    waits_ = 0;
    const int64_t before = now();
    EXPECT_EQ(change(id, {{RESERVATION_BY_JOBSTEP, 0, 0, prefix_ + "never"}}), "-15");
    EXPECT_EQ(waits_, kReservationStepLooks);
    EXPECT_EQ(now() - before, kReservationStepLooks);
}

TEST_F(ChangeReservationTest, AJobCommandFilesJobIsBoundWhereItsStepsAsked) {
    underQueues([&] {
        daemon_->do_get_user("alice");
        daemon_->do_get_group("staff");
    });
    const std::string id = make({2});
    ASSERT_FALSE(id.empty());
    // The command submitted the job with every step asking "MAKERES": parked, not queued, until bound.
    std::vector<cmStep*> steps = job("jcf", {"MAKERES", "MAKERES", ""});
    EXPECT_EQ(stateOf(steps[0]), Step::NOTQUEUED);
    const int binds = [&] {
        int n = 0;
        for (int code : orders()) n += code == 126;
        return n;
    }();
    ASSERT_EQ(change(id, {{RESERVATION_BY_JCF, 0, 0, steps[0]->id().c_str()}}), "0");
    EXPECT_EQ(boundTo(steps[0]), id);
    EXPECT_EQ(boundTo(steps[1]), id);
    EXPECT_EQ(boundTo(steps[2]), "");
    EXPECT_EQ(stateOf(steps[0]), Step::IDLE);
    EXPECT_EQ(stateOf(steps[1]), Step::IDLE);
    int n = 0;
    for (int code : orders()) n += code == 126;
    EXPECT_EQ(n, binds + 2);
    // Both wait in the reservation for its start.
    cmReservation* r = daemon_->reservations().find(string(id.c_str()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reswaitpath.count(), 2);
    r->rel_ref(nullptr);
}

TEST_F(ChangeReservationTest, LaterOccurrencesTakeOtherMachinesWhenTheirOwnAreHeld) {
    const std::string daily = dailyAhead();
    const int64_t first = (now() + 7200) / 60 * 60;
    // Machine 1 is held at the second occurrence, machine 2 at the third.
    ASSERT_FALSE(make({1}, 0, first + 86400, 1800).empty());
    ASSERT_FALSE(make({2}, 0, first + 2 * 86400, 1800).empty());
    const std::string id = make({0}, 0, 0, 1800, daily);
    ASSERT_FALSE(id.empty());
    // Three machines for every occurrence: the second has two free only.
    const Snapshot before = snapshot(id);
    EXPECT_EQ(change(id, {{RESERVATION_BY_NODE, 3}}), "-13");
    EXPECT_EQ(snapshot(id), before);
    EXPECT_TRUE(logged("No enough resource for 1 occurrence."));
    // Two: no pair is free at every occurrence; the first takes two, the second what is left then.
    ASSERT_EQ(change(id, {{RESERVATION_BY_NODE, 2}}), "0");
    cmReservation* r = daemon_->reservations().find(string(id.c_str()));
    ASSERT_NE(r, nullptr);
    const std::string firstPair = join(r->reserved_nodes_, prefix_);
    EXPECT_TRUE(firstPair == "0 1" || firstPair == "0 2") << firstPair;
    // The occurrence whose machine is held has one alternate entry, the other machines free then.
    const int64_t held = firstPair == "0 1" ? first + 86400 : first + 2 * 86400;
    ASSERT_EQ(r->alternate_start_times_.size(), 1) << firstPair;
    EXPECT_EQ(r->alternate_start_times_[0], held);
    EXPECT_EQ(join(r->alternateMachines(0), prefix_), firstPair == "0 1" ? "0 2" : "0 1");
    r->rel_ref(nullptr);
    // The plan books that occurrence on its alternates: the machine it takes then cannot be had.
    const int taken = firstPair == "0 1" ? 2 : 1;
    EXPECT_TRUE(make({taken}, 0, held, 600).empty());
    EXPECT_EQ(daemon_->plan().resource_allocation_list.size(), 0);
}

class ChangeReservationNoBackfillTest : public ServedCommandTest {
  public:
    const char* policy() const override { return "HOLD_AND_DEFER"; }
};

TEST_F(ChangeReservationNoBackfillTest, AnsweredNotBackfill) {
    OxChangeReservationParms p;
    p.reservation_id_ = "h.1.r";
    p.add(RESERVATION_ADD_DURATION, 1, 0, string());
    p.setUserName(kAlice.user);
    OxMemoryStream w;
    Element* e = &p;
    w.route(e);
    w.endofrecord(TRUE);
    EXPECT_EQ(sendBytes(w.bytes(), kAlice, 124), "-14");
}

}  // namespace
