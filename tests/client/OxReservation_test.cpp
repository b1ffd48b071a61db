// The reservation helpers and records of the command-side interface: time texts (both forms, checked
// dates, a named zone's DST change), -t words and crontab splits, reservation ids, the request records on
// the wire, the query's count-form answer and the data codes of its objects.
#include "client/OxReservation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "client/OxQuery.h"
#include "client/OxQueryReservations.h"
#include "client/QueryParms.h"
#include "fakes/RecordBytes.h"
#include "machine/Reservation.h"
#include "machine/TimeZone.h"
#include "stream/OxStream.h"

namespace {

int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return local_from_civil(y, mo, d, h, mi, s);
}

// What a text leaves out comes from the fixed now: 13:00 alone takes 10 June 2025, and 07/15 takes
// the year 2025. A two-digit year after month and day counts from 2000, so 26 means 2026, while
// 202 and a leading 25- are refused. An impossible date gives -1 and is not rolled forward:
// 02/30/2024 must not turn into 1 March.
TEST(ReservationTimesTest, BothFormsAreReadAndDatesAreCheckedNotNormalised) {
    const int64_t now = utc(2025, 6, 10, 9, 0);  // a Tuesday in a non-leap year
    struct Case {
        const char* text;
        int64_t expected;  // -1: refused
    } cases[] = {
        {"13:00", utc(2025, 6, 10, 13, 0)},
        {" 13:00:30 ", utc(2025, 6, 10, 13, 0, 30)},
        {"07/15 13:00", utc(2025, 7, 15, 13, 0)},
        {"07/15/26 13:00", utc(2026, 7, 15, 13, 0)},
        {"07/15/2026 13:00", utc(2026, 7, 15, 13, 0)},
        {"2026-07-15 13:00", utc(2026, 7, 15, 13, 0)},
        {"2026-07-15 13:00:05", utc(2026, 7, 15, 13, 0, 5)},
        {"02/29/2024 10:00", utc(2024, 2, 29, 10, 0)},
        {"2024-02-29 10:00", utc(2024, 2, 29, 10, 0)},
        {"02/29/2025 10:00", -1},
        {"02/29 10:00", -1},  // this year is no leap year
        {"2025-02-29 10:00", -1},
        {"02/30/2024 10:00", -1},
        {"04/31 10:00", -1},
        {"13/01 10:00", -1},
        {"00/10 10:00", -1},
        {"06/00 10:00", -1},
        {"24:00", -1},
        {"10:60", -1},
        {"10:00:60", -1},
        {"10", -1},
        {"10:00 12:00", -1},
        {"07/15/202 13:00", -1},
        {"25-07-15 13:00", -1},
        {"", -1},
        {"noon", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, date_time_to_utc(c.text, "UTC", now)) << c.text;
    // A zone that cannot be found refuses even a well-formed time; there is no fallback to UTC.
    EXPECT_EQ(-1, date_time_to_utc("13:00", "No/Such_Zone", now));
}

TEST(ReservationTimesTest, ATimeTextIsReadInItsZone) {
    if (!TimeZone::find("Europe/Berlin")) GTEST_SKIP() << "no zone file for Europe/Berlin";
    const int64_t now = utc(2024, 1, 1, 0, 0);
    EXPECT_EQ(utc(2024, 7, 15, 11, 0), date_time_to_utc("07/15 13:00", "Europe/Berlin", now));
    // The missing 02:30 of the spring change starts when the gap ends; the repeated one in autumn is the
    // first.
    EXPECT_EQ(utc(2024, 3, 31, 1, 0), date_time_to_utc("03/31 02:30", "Europe/Berlin", now));
    // On 27 October 2024 the clocks go back from 03:00 to 02:00, so 02:30 happens at 00:30 UTC and
    // again at 01:30 UTC. The earlier instant is the expected one.
    EXPECT_EQ(utc(2024, 10, 27, 0, 30), date_time_to_utc("10/27 02:30", "Europe/Berlin", now));
}

TEST(ReservationTimesTest, StartWordsAndCrontabSplits) {
    struct Word {
        const char* word;
        int kind;  // -1 invalid, 0 one-time, 1 recurring
    } words[] = {
        {"10/05", 0},    {"08:00", 0},     {"2025-10-05", 0},
        {"10/05/25", 0}, {"0 8 * * 1", 1}, {"0 8 * * 1 10/05 08:00", 1},
        {"0 8 *", -1},   {"soon", -1},     {"", -1},
    };
    for (const auto& w : words) {
        const int got = isRecurringReservation(w.word);
        EXPECT_EQ(w.kind, got < 0 ? -1 : got > 0 ? 1 : 0) << w.word;
    }
    // The first five blank-separated fields form the crontab and the rest is the time, with outer
    // blanks dropped. In the last row 08:00 is glued to the fifth star, so it counts as part of
    // the fifth field and the time is empty, not null.
    struct Split {
        const char* text;
        const char* crontab;
        const char* time;
    } splits[] = {
        {"0 8 * * 1", "0 8 * * 1", ""},
        {" 0 8 * * 1   10/05 08:00 ", "0 8 * * 1", "10/05 08:00"},
        {"*/5 * * * *08:00", "*/5 * * * *08:00", ""},
    };
    for (const auto& s : splits) {
        char* crontab = nullptr;
        char* time = nullptr;
        ASSERT_EQ(0, parseCmdTimeInput(&crontab, &time, s.text)) << s.text;
        EXPECT_STREQ(s.crontab, crontab);
        EXPECT_STREQ(s.time, time);
        // Both strings belong to the caller and are released with free, so parseCmdTimeInput has
        // to allocate them with the malloc family.
        std::free(crontab);
        std::free(time);
    }
    char* crontab = nullptr;
    char* time = nullptr;
    EXPECT_NE(0, parseCmdTimeInput(&crontab, &time, "0 8 * *"));
    EXPECT_EQ(nullptr, crontab);

    // The command's conversion refuses what the schedule refuses, with the reason.
    int error = 0;
    // The fields of 0 0 30 2 * are in range one by one, but February has no 30th, so the schedule
    // would never fire; that is reported as NoOccurrence and not as a range error.
    EXPECT_EQ(nullptr, cvt_string_to_crontab("0 0 30 2 *", &error));
    EXPECT_EQ(static_cast<int>(ScheduleError::NoOccurrence), error);
    EXPECT_EQ(nullptr, cvt_string_to_crontab("0 8 * * sun", &error));
    EXPECT_EQ(static_cast<int>(ScheduleError::Name), error);
    OX_crontab_time* c = cvt_string_to_crontab("0  8 * * 1", &error);
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("0 8 * * 1", c->text);
    EXPECT_NE(0, compareFirstOccurrence("10:00", c));
    free_crontab(c);
}

// An id is full when it names its host and short when it starts at the number; a number after the
// r makes it an occurrence, with or without a host. A missing .r is tolerated, so node1.12 and
// node1.12.r mean the same reservation.
TEST(ReservationIdsTest, TypesAndFullForms) {
    struct Case {
        const char* text;
        int type;
        const char* full;  // formFullRid's form (with its occurrence), null when refused
        int occurrence;
    } cases[] = {
        {"node1.12.r", RID_FULL, "node1.12.r", -1},
        {"node1.12", RID_FULL, "node1.12.r", -1},
        {"node1.example.com.12.r", RID_FULL, "node1.example.com.12.r", -1},
        {"node1.12.r.3", RID_OCCURRENCE, "node1.12.r.3", 3},
        {"node1.12.r.x", RID_INVALID, nullptr, -1},
        {"node1.r", RID_INVALID, nullptr, -1},
        {"node1..12.r", RID_INVALID, nullptr, -1},
        {"node/1.12.r", RID_INVALID, nullptr, -1},
        {"", RID_INVALID, nullptr, -1},
        {"12", RID_SHORT, nullptr, -1},
        {"12.r", RID_SHORT, nullptr, -1},
        {"12.r.0", RID_OCCURRENCE, nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, parseReservationIdType(c.text)) << c.text;
        string id = c.text;
        // No row expects 99, so a match with c.occurrence proves that formFullRid wrote n, also
        // when the id carries no occurrence and n becomes -1.
        int n = 99;
        const int rc = formFullRid(id, n);
        if (c.type == RID_INVALID) {
            EXPECT_EQ(-1, rc) << c.text;
            continue;
        }
        ASSERT_EQ(0, rc) << c.text;
        EXPECT_EQ(c.occurrence, n) << c.text;
        // Rows without a host hold null here too, because the host that completes them depends on
        // where the test runs. For those the type check that follows has to do.
        if (c.full) {
            EXPECT_STREQ(c.full, id.c_str()) << c.text;
        }
        // Without a host the id is completed with one; the plain form drops an occurrence.
        EXPECT_EQ(RID_FULL, parseReservationIdType(cut_occurrence_id(id).c_str())) << c.text;
        string plain = c.text;
        ASSERT_EQ(0, formFullRid(plain));
        EXPECT_EQ(cut_occurrence_id(id), plain) << c.text;
    }
}

// The record as a peer reads it, or null when the decode fails or gives something else.
template <class T>
T* round_trip(T& out) {
    // Encoding and decoding in one process stand in for the two ends of a connection. sub_type is
    // compared before the cast, because the decoder may give an element of another class. The
    // caller owns the returned element and gives it to Element::discard.
    Element* in = decode_element(encode_element(&out));
    if (in && in->sub_type() == out.sub_type()) return static_cast<T*>(in);
    if (in) Element::discard(in);
    return nullptr;
}

Vector<string> names(std::initializer_list<const char*> list) {
    Vector<string> v(0, 5);
    for (const char* n : list) v.insert(string(n));
    return v;
}

TEST(ReservationRecordsTest, RequestRecordsRoundTrip) {
    OxMakeReservationParms make;
    make.start_time_ = int64_t{1} << 33;  // past 2038: times are 64-bit on the wire
    make.duration_ = 5400;
    make.data_type_ = RESERVATION_BY_HOSTLIST;
    make.node_list_ = names({"n1", "free"});
    make.mode_ = RESERVATION_SHARED | RESERVATION_SOFT_BINDING;
    make.recurrence_ = "0 8 * * 1";
    make.recurrence_zone_ = "Europe/Berlin";
    make.expiration_ = (int64_t{1} << 33) + 86400;
    OxMakeReservationParms* m = round_trip(make);
    ASSERT_NE(nullptr, m);
    // Had the time passed through a 32-bit field on the way, 1 << 33 would arrive as 0.
    EXPECT_EQ(int64_t{1} << 33, m->start_time_);
    EXPECT_EQ(2, m->node_list_.size());
    EXPECT_STREQ("Europe/Berlin", m->recurrence_zone_.c_str());
    EXPECT_EQ(make.expiration_, m->expiration_);
    Element::discard(m);

    OxChangeReservationParms change;
    change.reservation_id_ = "node1.3.r";
    // The change record keeps parallel lists with one entry per change, plus one flat list of
    // names. The hosts change is entry 1: its two names go to names_ and their count, 2, to
    // ints_[1]. The later changes therefore sit at index 2 of times_ and index 3 of texts_,
    // whatever the number of names.
    change.add(RESERVATION_ADD_DURATION, -30, 0, string());
    const Vector<string> hosts = names({"n2", "n3"});
    change.add(RESERVATION_ADD_HOSTS, 0, 0, string(), &hosts);
    change.add(RESERVATION_START_TIME, 0, int64_t{1} << 33, string());
    change.add(RESERVATION_OWNER, 0, 0, string("bob"));
    OxChangeReservationParms* c = round_trip(change);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(4, c->count());
    EXPECT_EQ(-30, c->ints_[0]);
    EXPECT_EQ(2, c->ints_[1]);
    EXPECT_STREQ("n3", c->names_[1].c_str());
    EXPECT_EQ(int64_t{1} << 33, c->times_[2]);
    EXPECT_STREQ("bob", c->texts_[3].c_str());
    Element::discard(c);

    // Lists that disagree are refused when read, never used.
    OxChangeReservationParms bad;
    bad.add(RESERVATION_ADD_HOSTS, 0, 0, string(), &hosts);
    // add recorded a count of 2 for the hosts; the direct insert makes names_ hold three, so the
    // counts and the names no longer agree.
    bad.names_.insert(string("n4"));
    EXPECT_EQ(nullptr, round_trip(bad));
    OxChangeReservationParms bad_code;
    // The lists of this record agree, but 99 is no known change code, and that alone makes the
    // decode fail.
    bad_code.add(99, 0, 0, string());
    EXPECT_EQ(nullptr, round_trip(bad_code));

    OxBindParms bind;
    bind.steps_ = names({"node1.4.0", "node1.5"});
    bind.reservation_id_ = "node1.3.r.2";
    bind.binding_method_ = RESERVATION_SOFT_BINDING;
    OxBindParms* b = round_trip(bind);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(2, b->steps_.size());
    EXPECT_STREQ("node1.3.r.2", b->reservation_id_.c_str());
    Element::discard(b);

    OxRemoveReservationParms remove;
    remove.ids_ = names({"all"});
    // end_ is left as constructed, so the -1 read back below shows that an unset bound keeps its
    // value on the wire and is not confused with 0.
    remove.begin_ = 100;
    OxRemoveReservationParms* r = round_trip(remove);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(100, r->begin_);
    EXPECT_EQ(-1, r->end_);
    Element::discard(r);
}

// A recurring reservation as the central manager answers it: every Monday 08:00 UTC for four weeks of
// 2030, occurrence 1 current, occurrence 2 cancelled.
Reservation* weekly() {
    auto* r = new Reservation();
    r->reservation_id_ = "node1.7.r";
    r->owner_ = "alice";
    r->group_ = "staff";
    r->reserved_nodes_ = names({"n1", "n2"});
    r->bound_step_ids_ = names({"node1.9.0"});
    r->bound_step_occurrences_.insert(1);
    r->duration_ = 5400;
    r->mode_ = RESERVATION_REMOVE_ON_IDLE | RESERVATION_SOFT_BINDING;
    r->expiration_ = utc(2030, 1, 28, 8, 0);
    r->cancelled_occurrences_.insert(2);
    RecurringSchedule s;
    // 1 January 2030 is a Tuesday, so the Mondays are 7, 14, 21 and 28 January with indexes 0 to
    // 3. EXPECT is used because an ASSERT needs a function that returns void.
    EXPECT_EQ(ScheduleError::None,
              RecurringSchedule::make("0 8 * * 1", "UTC", utc(2030, 1, 1, 0, 0), -1, &s));
    r->setRecurringSchedule(s);
    r->setReservationStartTime(s.start());
    auto* occ = new Reservation();
    // The occurrence starts as a copy of its reservation and then gets its own id, state and start
    // time, so setData has to come before those assignments. Index 1 puts it on 14 January.
    occ->setData(*r);
    occ->is_occurrence_ = true;
    occ->reservation_id_ = "node1.7.r.1";
    occ->occurrence_id_ = 1;
    occ->state_ = RESERVATION_ACTIVE;
    occ->setReservationStartTime(s.timeAtIndex(1));
    r->setFirstOccurrence(occ);
    return r;
}

// ox_get_data hands out an allocated array without its length, so n must come from the caller and
// must not exceed what the code delivers. A refused code or a null array gives an empty vector,
// which then fails the comparison. The array is freed here after copying.
std::vector<int> int_array(OX_element* o, int code, int n) {
    int* a = nullptr;
    if (ox_get_data(o, code, &a) != 0 || !a) return {};
    std::vector<int> out(a, a + n);
    std::free(a);
    return out;
}

TEST(ReservationQueryTest, TheCountFormAnswerIsReadWithItsReservations) {
    Reservation* one = weekly();
    auto* two = new Reservation();
    two->reservation_id_ = "node1.8.r";
    two->duration_ = 600;
    one->get_ref("test");
    two->get_ref("test");
    OxMemoryStream w;
    ASSERT_TRUE(write_reservation_answer(w, {one, two}));
    one->rel_ref("test");
    two->rel_ref("test");

    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.decode();
    std::vector<Reservation*> got;
    // The reservations in got carry references under the tag passed here, which the loop at the
    // end of the test gives back.
    ASSERT_TRUE(read_reservation_answer(r, &got, "test"));
    ASSERT_EQ(2u, got.size());
    Reservation* in = got[0];
    EXPECT_STREQ("node1.8.r", got[1]->reservation_id_.c_str());

    auto text = [](OX_element* o, int code) {
        char* v = nullptr;
        if (ox_get_data(o, code, &v) != 0 || !v) return std::string("<none>");
        std::string s = v;
        std::free(v);
        return s;
    };
    int v = -7;
    int64_t t = 0;
    EXPECT_EQ("node1.7.r", text(in, OX_ReservationId));
    EXPECT_EQ("node1.7.r.1", text(in->current(), OX_ReservationId));
    ASSERT_EQ(0, ox_get_data(in->current(), OX_ReservationStartTime, &t));
    EXPECT_EQ(utc(2030, 1, 14, 8, 0), t);
    ASSERT_EQ(0, ox_get_data(in, OX_ReservationDuration, &v));
    // The duration is held in seconds and answered in minutes: 5400 / 60 = 90.
    EXPECT_EQ(90, v);
    ASSERT_EQ(0, ox_get_data(in->current(), OX_ReservationStatus, &v));
    EXPECT_EQ(RESERVATION_ACTIVE, v);
    ASSERT_EQ(0, ox_get_data(in, OX_ReservationModeRemoveOnIdle, &v));
    EXPECT_EQ(1, v);
    ASSERT_EQ(0, ox_get_data(in, OX_ReservationBindingMethod, &v));
    EXPECT_EQ(RESERVATION_SOFT_BINDING, v);
    ASSERT_EQ(0, ox_get_data(in, OX_ReservationCancelledOidCount, &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ((std::vector<int>{2}), int_array(in, OX_ReservationCancelledOids, 1));
    EXPECT_EQ((std::vector<int>{1}), int_array(in, OX_ReservationJobOids, 1));
    // From the current occurrence to the expiration, the cancelled one left out.
    EXPECT_EQ((std::vector<int>{1, 3, -1}), int_array(in, OX_ReservationOids, 3));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), int_array(in, OX_ReservationTlShape, 3));
    EXPECT_EQ("0 8 * * 1", text(in, OX_ReservationRecurrence));
    EXPECT_EQ("", text(got[1], OX_ReservationRecurrence));
    char** hosts = nullptr;
    ASSERT_EQ(0, ox_get_data(in, OX_ReservationMachines, &hosts));
    ASSERT_NE(nullptr, hosts);
    EXPECT_STREQ("n2", hosts[1]);
    EXPECT_EQ(nullptr, hosts[2]);
    free_strings(hosts);
    // v is set to -7 so that the last check can see that a refused code leaves the output alone.
    v = -7;
    EXPECT_EQ(-1, ox_get_data(in, 3826, &v));
    EXPECT_EQ(-1, ox_get_data(in, OX_JobName, &v));
    EXPECT_EQ(-7, v);
    for (Reservation* g : got) g->rel_ref("test");
}

TEST(ReservationQueryTest, ABrokenAnswerKeepsNothing) {
    struct Case {
        const char* what;
        void (*write)(OxMemoryStream&);
    } cases[] = {
        {"a negative count",
         [](OxMemoryStream& w) {
             int n = -1;
             w.route(n);
             w.endofrecord(TRUE);
         }},
        {"fewer reservations than counted",
         [](OxMemoryStream& w) {
             // The count promises two but one follows: the reader gets a good reservation before
             // the data runs out and must give that one up too.
             int n = 2;
             w.route(n);
             w.endofrecord(TRUE);
             Reservation r;
             r.reservation_id_ = "h.1.r";
             Element* e = &r;
             w.route(e);
             w.endofrecord(TRUE);
         }},
        {"something that is no reservation",
         [](OxMemoryStream& w) {
             int n = 1;
             w.route(n);
             w.endofrecord(TRUE);
             // A whole, readable element of the wrong class: the reader has to look at the class
             // and not just at whether the decode worked.
             Element* e = Element::allocate_int(5);
             w.route(e);
             Element::discard(e);
             w.endofrecord(TRUE);
         }},
    };
    for (const auto& c : cases) {
        OxMemoryStream w;
        c.write(w);
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        r.decode();
        std::vector<Reservation*> got;
        EXPECT_FALSE(read_reservation_answer(r, &got, "test")) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
    }
    // An empty answer is an answer.
    OxMemoryStream w;
    ASSERT_TRUE(write_reservation_answer(w, {}));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.decode();
    std::vector<Reservation*> got;
    // Success with an empty list differs from a failure, so callers must look at the return value
    // and not at the size of got.
    EXPECT_TRUE(read_reservation_answer(r, &got, "test"));
    EXPECT_TRUE(got.empty());
}

TEST(ReservationQueryTest, TheQueryTakesOnlyItsSelections) {
    OxQueryBase* q = ox_query(OX_QUERY_RESERVATIONS);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(127, q->transaction());
    char id[] = "node1.3.r";
    char* ids[] = {id, nullptr};
    EXPECT_EQ(0, ox_set_request(q, QUERY_RESERVATION_ID, ids, 0));
    // A reservation query refuses selections meant for other objects with -1, and the flags check
    // below shows that the refusals did not replace the selection already made.
    EXPECT_EQ(-1, ox_set_request(q, QUERY_CLASS, ids, 0));
    EXPECT_EQ(-1, ox_set_request(q, QUERY_STEPID, ids, 0));
    EXPECT_EQ(QUERY_RESERVATION_ID, q->parms().query_flags_);
    ox_deallocate(q);
}

TEST(ReservationCallsTest, RecordsTheLibraryRefusesAreNotSent) {
    OX_RESERVATION_PARM parm{};
    OX_RESERVATION_PARM* p = &parm;
    OxError* error = nullptr;
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, ox_init_reservation_param(409, &error, &p));
    ASSERT_EQ(0, ox_init_reservation_param(kReservationApiVersion, &error, &p));
    EXPECT_EQ(RESERVATION_FIRM_BINDING, parm.mode);
    OX_REMOVE_RESERVATION_PARM rparm{};
    OX_REMOVE_RESERVATION_PARM* rp = &rparm;
    EXPECT_EQ(0, ox_init_remove_reservation_param(kReservationApiVersion, &rp));
    // The record is initialised but selects nothing to remove; that is refused rather than read as
    // a wish to remove everything.
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID,
              ox_remove_reservation_xtnd(kReservationApiVersion, &error, &rp));
    char bad[] = "node1.x";
    char* bad_ids[] = {bad, nullptr};
    rparm.ids = bad_ids;
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID,
              ox_remove_reservation_xtnd(kReservationApiVersion, &error, &rp));
    OX_BIND_PARM bparm{};
    OX_BIND_PARM* bp = &bparm;
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, ox_bind(kReservationApiVersion, &error, &bp));
    char step[] = "node1.4.0";
    char* steps[] = {step, nullptr};
    bparm.steps = steps;
    // From here one field is put right before each further bind: first the method 3, then the id.
    // The refusal that remains is thus down to the next bad field, in the end the second step.
    bparm.binding_method = 3;
    bparm.reservation_id = bad;
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, ox_bind(kReservationApiVersion, &error, &bp));
    bparm.binding_method = RESERVATION_SOFT_BINDING;
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, ox_bind(kReservationApiVersion, &error, &bp));  // the id
    char no_step[] = "node1.x";
    char* not_steps[] = {step, no_step, nullptr};
    bparm.steps = not_steps;
    char good_id[] = "node1.3.r";
    bparm.reservation_id = good_id;
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID, ox_bind(kReservationApiVersion, &error, &bp));
    char* rid = bad;
    OX_RESERVATION_CHANGE* none[] = {nullptr};
    EXPECT_EQ(RESERVATION_REQUEST_DATA_NOT_VALID,
              ox_change_reservation(kReservationApiVersion, &error, &rid, none));
    // A refusal also hands over an OxError, which the caller deletes.
    ASSERT_NE(nullptr, error);
    delete error;
}

}  // namespace
