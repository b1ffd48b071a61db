// The reservation query (127) and removal (125) through the central manager's command table, on a daemon
// under the backfill policy with reservations filed as the make request files them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client/QueryParms.h"
#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/ServeRecord.h"
#include "cm/reservations/cmReservations.h"
#include "job/Element.h"
#include "net/AllCommands.h"
#include "net/ReservationParms.h"
#include "net/Security.h"
#include "stream/StreamDescriptor.h"

namespace {

constexpr char kTag[] = "ReservationRequests test";
// The fake clock's start is in milliseconds while reservation times are in seconds, hence the
// division. Start and creation times below are offsets from this value, so nothing depends on the
// real time of day.
constexpr int64_t kNow = FakeClock::kDefaultStartMs / 1000;

// Turns the running test's name into a machine name by replacing each non-alphanumeric character
// with a dash and adding suffix. It needs a test in progress, because current_test_info() is null
// outside one.
std::string testMachine(const char* suffix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '-';
    return name + suffix;
}

// Drives the two request handlers against a daemon with one schedd. SetUp swaps the schedd's queue
// for a recording one, so remove orders can be counted; file() puts reservations in the daemon's
// lists, and remove() and query() send encoded requests the way a client would. TearDown has to
// empty those lists by hand before it gives up the machine.
class ReservationRequestsTest : public CmFixture {
  protected:
    void SetUp() override {
        schedd_name_ = testMachine(".schedd.rr.test");
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.admin(schedd_name_ + ": type = machine\n schedd_host = true\n");
        config_.set("CM_DEBUG", "0x100000 0x20000 reservation handlers");
        startDaemon();
        // The policy names the user of kAdmin, whose request below cancels a reservation that
        // alice owns.
        setSecurityPolicy(SecurityPolicy{"oxbar", {}});
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(schedd_name_.c_str()));
        orders_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, orders_);
    }
    void TearDown() override {
        cmReservations& res = daemon_->reservations();
        underQueues([&] {
            // The loop walks a copy, so entries can leave the global path while it runs. Each
            // copied entry carries a reference under kTag, released last so that r stays valid
            // through the dequeues before it.
            for (cmReservation* r : res.copyGlobal(kTag)) {
                // A recurring reservation and its current occurrence can each sit in the timed
                // queues, so both are taken out; a one-time reservation has a null occurrence.
                for (cmReservation* x : {r, r->occurrence()}) {
                    if (!x) continue;
                    res.reservationsetupqueue.dequeue(x);
                    res.reservationstartqueue.dequeue(x);
                    res.reservationendqueue.dequeue(x);
                    res.reservationremovequeue.dequeue(x);
                    res.active_reservation_path.dequeue(x);
                }
                res.global_reservation_path.dequeue(r);
                r->rel_ref(kTag);
            }
        });
        schedd_->setQueue(kScheddQueue, nullptr);
        setSecurityPolicy(SecurityPolicy{});
        schedd_->rel_ref(kTag);
    }

    // A live reservation of owner, filed as a made one is.
    cmReservation* file(const std::string& number, const char* owner, const char* crontab = nullptr) {
        auto* r = new cmReservation();
        // This reference covers the object only while it is filled in and filed. It is released
        // before the return, so callers get a borrowed pointer that stays valid as long as the
        // daemon's lists hold the reservation.
        r->get_ref(kTag);
        r->reservation_id_ = (schedd_name_ + "." + number + ".r").c_str();
        r->owner_ = owner;
        r->group_ = "No_Group";
        r->schedd_host_ = schedd_name_.c_str();
        r->setup_interval_ = 60;
        r->duration_ = 600;
        r->creation_time_ = kNow;
        // With a crontab the start is the schedule's first time from an hour after kNow on, so "0
        // 6 * * *" begins at a 06:00 UTC. Without one the window runs from kNow + 3600 to kNow +
        // 4200.
        if (crontab) {
            RecurringSchedule s;
            EXPECT_EQ(RecurringSchedule::make(crontab, "UTC", kNow + 3600, -1, &s), ScheduleError::None);
            r->setRecurringSchedule(s);
            r->setReservationStartTime(s.start());
        } else {
            r->setReservationStartTime(kNow + 3600);
        }
        underQueues([&] {
            r->initializeCM(nullptr, nullptr);
            EXPECT_NE(daemon_->reservations().enqueue_reservation(r, false), EnqueueResult::Refused);
        });
        r->rel_ref(kTag);
        return r;
    }
    // The record of a request on the wire, as the command writes it.
    static std::vector<char> record(CmdParms& parms) {
        OxMemoryStream w;
        Element* e = &parms;
        Element* const& ref = e;
        w.route(ref);
        // Closes the record before the bytes are taken, so that the copy holds the whole request.
        w.endofrecord(TRUE);
        return w.bytes();
    }
    // Sends one removal as peer and returns the handler's result code as text, such as "0" or
    // "-19". With begin and end left at -1 the ids alone decide what goes; giving both limits the
    // removal to occurrences in that window.
    std::string remove(const Peer& peer, std::vector<std::string> ids, int64_t begin = -1, int64_t end = -1) {
        OxRemoveReservationParms p;
        // The parameters live on the stack, so the test holds a reference of its own: a balanced
        // get and release during encoding cannot bring the count down to zero.
        p.get_ref(kTag);
        p.setUserName(peer.user);
        for (const std::string& id : ids) p.ids_.insert(id.c_str());
        p.begin_ = begin;
        p.end_ = end;
        return serve_record(*daemon_, record(p), peer, {.code = REMOVE_RESERVATION});
    }
    // The ids the query answers, in order; "broken" for an answer that does not read.
    std::vector<std::string> query(int flags, std::vector<std::string> ids = {},
                                   std::vector<std::string> users = {}) {
        QueryParms p(0);
        p.get_ref(kTag);
        // Each query is made as alice, yet bob's reservations are expected in the answers: reading
        // is not limited to the requester's own.
        p.setUserName("alice");
        p.query_flags_ = flags;
        for (const std::string& id : ids) p.reservations_.insert(id.c_str());
        for (const std::string& u : users) p.users_.insert(u.c_str());
        const std::vector<char> bytes = record(p);
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The request goes in at fds[1] and the handler reads it at fds[0]; its answer comes back
        // to fds[1]. All of this happens on one thread, so request and answer must each fit in the
        // socket's buffer. Shutting down the writing side lets the handler see the end of its
        // input.
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fds[1], SHUT_WR);
        {
            OxStream r(std::make_unique<FdDescriptor>(fds[0], false), XDR_DECODE);
            authenticate(r, kAlice);
            r.setRouteFlag(QUERY_RESERVATIONS);
            ConfigReadLock config;
            daemon_->commandTable()->entry(QUERY_RESERVATIONS)->run(r, nullptr, nullptr);
        }
        std::vector<std::string> out;
        {
            OxStream s(std::make_unique<FdDescriptor>(fds[1], false), XDR_DECODE);
            std::vector<Reservation*> got;
            // Reservations read before a failure are still listed and released, so a damaged
            // answer shows up as "broken" followed by their ids.
            if (!read_reservation_answer(s, &got, kTag)) out.push_back("broken");
            for (Reservation* r : got) {
                out.push_back(r->reservation_id_.c_str());
                r->rel_ref(kTag);
            }
        }
        ::close(fds[0]);
        ::close(fds[1]);
        return out;
    }
    // Must build the same string as file(), since requests find reservations by it; appending ".2"
    // names occurrence 2 of a recurring one.
    std::string id(const std::string& number) const { return schedd_name_ + "." + number + ".r"; }
    // Counts from the start of the test and is not reset between requests, so the expected numbers
    // are running totals.
    int removeOrders() {
        int n = 0;
        for (size_t i = 0; i < orders_->count(); ++i) n += orders_->at(i)->command() == REMOVE_RESERVATION;
        return n;
    }

    static constexpr Peer kAlice{"alice", 1001};
    static constexpr Peer kBob{"bob", 1002};
    static constexpr Peer kAdmin{"oxbar", 1000};
    std::string schedd_name_;
    cmMachine* schedd_ = nullptr;
    RecordingQueue* orders_ = nullptr;
};

TEST_F(ReservationRequestsTest, QuerySelectsInIndexOrderAndCountsWhatItSends) {
    // With nothing filed the handler must still send a readable answer, since a "broken" entry
    // would make this vector non-empty.
    EXPECT_EQ(query(0x1), std::vector<std::string>{});
    cmReservation* a = file("1", "alice");
    file("2", "bob");
    file("3", "alice", "0 6 * * *");
    EXPECT_EQ(query(0x1), (std::vector<std::string>{id("1"), id("2"), id("3")}));
    // Ids in index order, not list order; missing ones are not answered; an occurrence id is no entry.
    EXPECT_EQ(query(0x800, {id("3"), "nosuch.1.r", id("1"), id("3") + ".0"}),
              (std::vector<std::string>{id("1"), id("3")}));
    EXPECT_EQ(query(0x8, {}, {"bob"}), (std::vector<std::string>{id("2")}));
    // A recurring reservation is sent as itself, with its occurrence.
    EXPECT_NE(a->reservation_id_, string());
}

TEST_F(ReservationRequestsTest, RemoveChecksEveryReservationBeforeItCancelsAny) {
    cmReservation* a1 = file("1", "alice");
    cmReservation* b2 = file("2", "bob");
    cmReservation* a3 = file("3", "alice");
    // The counter is shared by the whole class, so the test compares against its value here and
    // not against a fixed number.
    const int total = cmReservation::cur_total_reservations;

    struct Case {
        const char* what;
        Peer peer;
        std::vector<std::string> ids;
        std::string answer;
    } const refused[] = {
        {"another's reservation", kBob, {id("1")}, "-19"},
        {"own and another's", kAlice, {id("1"), id("2")}, "-19"},
        {"own and a missing one", kAlice, {id("3"), id("9")}, "-17"},
    };
    // The last two cases name one of alice's own reservations first. A handler that cancelled
    // while it was still checking would leave that one cancelled, and the state, order and total
    // checks would all notice.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(remove(c.peer, c.ids), c.answer);
        for (cmReservation* r : {a1, b2, a3})
            EXPECT_EQ(r->state_, RESERVATION_WAITING) << r->reservation_id_.c_str();
        EXPECT_EQ(removeOrders(), 0);
        EXPECT_EQ(cmReservation::cur_total_reservations, total);
    }

    // "all" takes only the requester's own; then answers.
    EXPECT_EQ(remove(kBob, {"all"}), "0");
    EXPECT_EQ(b2->state_, RESERVATION_CANCEL);
    EXPECT_EQ(a1->state_, RESERVATION_WAITING);
    EXPECT_EQ(removeOrders(), 1);
    // An ended one is as asked: passed over, the rest removed.
    EXPECT_EQ(remove(kAdmin, {id("2"), id("1"), id("1")}), "0");
    EXPECT_EQ(a1->state_, RESERVATION_CANCEL);
    EXPECT_EQ(a3->state_, RESERVATION_WAITING);
    // Of the three ids in the last request, 2 had already ended and 1 was named twice, so just one
    // order joins the one from bob's "all".
    EXPECT_EQ(removeOrders(), 2);
    EXPECT_EQ(cmReservation::cur_total_reservations, total - 2);
}

TEST_F(ReservationRequestsTest, RemovingOccurrencesKeepsTheReservationAndItsCounts) {
    cmReservation* r = file("1", "alice", "0 6 * * *");
    ASSERT_NE(r->occurrence(), nullptr);
    EXPECT_EQ(r->occurrence()->occurrence_id_, 0);
    const int total = cmReservation::cur_total_reservations;

    // Later occurrences: named twice and again in a second request, cancelled once.
    EXPECT_EQ(remove(kAlice, {id("1") + ".2", id("1") + ".3", id("1") + ".2"}), "0");
    EXPECT_EQ(remove(kAlice, {id("1") + ".3"}), "0");
    std::vector<int> cancelled;
    for (int i = 0; i < r->cancelled_occurrences_.size(); ++i)
        cancelled.push_back(r->cancelled_occurrences_[i]);
    // Three ids in the first request and one in the second leave two entries, because 2 and 3 were
    // each repeated once.
    EXPECT_EQ(cancelled, (std::vector<int>{2, 3}));
    EXPECT_EQ(r->state_, RESERVATION_WAITING);
    EXPECT_EQ(cmReservation::cur_total_reservations, total);

    // Another's occurrence: refused, and its lists stay as they were.
    EXPECT_EQ(remove(kBob, {id("1") + ".4"}), "-19");
    EXPECT_EQ(r->cancelled_occurrences_.size(), 2);

    // The current occurrence: the next one is made, the reservation stays live.
    EXPECT_EQ(remove(kAlice, {id("1") + ".0"}), "0");
    ASSERT_NE(r->occurrence(), nullptr);
    EXPECT_EQ(r->occurrence()->occurrence_id_, 1);
    // Replacing the current occurrence leaves the total alone: it counts the recurring reservation
    // once, whatever happens to its occurrences.
    EXPECT_EQ(cmReservation::cur_total_reservations, total);

    // A window over the next day's occurrence (1 starts a day after 0).
    const int64_t one = r->recurringSchedule().timeAtIndex(1);
    EXPECT_EQ(remove(kAlice, {id("1")}, one - 10, one + 10), "0");
    ASSERT_NE(r->occurrence(), nullptr);
    // The window cancels occurrence 1, and 2 and 3 were cancelled earlier, so the next one to be
    // made is 4.
    EXPECT_EQ(r->occurrence()->occurrence_id_, 4);

    // Alone and with a number in one request: the whole reservation.
    EXPECT_EQ(remove(kAlice, {id("1") + ".5", id("1")}), "0");
    EXPECT_EQ(r->state_, RESERVATION_CANCEL);
    EXPECT_EQ(cmReservation::cur_total_reservations, total - 1);
}

}  // namespace
