// oxqres's listings over reservations built in the test: the standard table with its window, widths and
// requested occurrences, the long form with the occurrence section, the raw form's field order, and the
// occurrence window of a recurring reservation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "commands/CommandFrame.h"
#include "commands/OxqresListing.h"
#include "log/Printer.h"
#include "machine/RecurringSchedule.h"
#include "machine/Reservation.h"
#include "thread/Clock.h"

namespace {

using namespace oxqres;

// Times in these tests are offsets from this midnight, so occurrence n of a daily schedule falls
// on January n + 1: kJan1 + 3 * kDay is Sunday, January 4.
constexpr int64_t kJan1 = 1767225600;  // 2026-01-01 00:00 UTC, a Thursday
constexpr int64_t kDay = 86400;

// The listings work from state shared by the whole process: options(), out_printer and the display
// records. A test therefore sets its options first, calls init_default_disp_recs() again after
// changing -b or -W, and then prints. Its reservations come from one_time and daily, which leave
// the release to TearDown.
class OxqresListingTest : public testing::Test {
  protected:
    // The expected texts hold clock times such as "1/1  00:00", so the zone must be fixed before
    // anything is formatted; tzset() makes the C library take up the new TZ.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // out_printer is global and outlives the suite, so the printers are set up only if nothing
        // in this process has done it yet.
        if (!out_printer) command_printers("oxqres", false);
    }
    void SetUp() override {
        Printer::setDefPrinter(out_printer);
        // options() hands out a reference to the shared object; assigning a fresh QresOptions
        // drops what the previous test set, and the display records are then rebuilt from these
        // defaults.
        options() = QresOptions{};
        init_default_disp_recs();
    }
    void TearDown() override {
        // Gives back the reference one_time took under the same "test" tag. daily builds both of
        // its reservations through one_time, so the occurrence it attaches is in made_ too.
        for (Reservation* r : made_) r->rel_ref("test");
    }
    // Takes minutes but stores seconds, so 120 becomes a duration_ of 7200 that the listing shows
    // as 120 again. Each reservation starts with one node, hence the 1 under #Nodes; a test that
    // wants more inserts them itself.
    Reservation* one_time(const char* id, int64_t start, int minutes, int state = RESERVATION_WAITING) {
        auto* r = new Reservation();
        r->get_ref("test");
        made_.push_back(r);
        r->reservation_id_ = id;
        r->owner_ = "alice";
        r->group_ = "staff";
        r->start_time_ = start;
        r->duration_ = minutes * 60;
        r->state_ = state;
        r->reserved_nodes_.insert("node1.example.com");
        return r;
    }
    // A daily 08:00 reservation from kJan1 whose current occurrence is current.
    Reservation* daily(const char* id, int current, int64_t expiration = -1) {
        // The start is January 1, 08:00, the same moment as index 0 of the schedule made from
        // kJan1 below. The reservation itself stays WAITING; only the attached occurrence is
        // ACTIVE, which is how a listing can show different states for the current and a later
        // occurrence.
        Reservation* r = one_time(id, kJan1 + 8 * 3600, 60);
        RecurringSchedule s;
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and this function
        // returns a pointer.
        EXPECT_EQ(ScheduleError::None, RecurringSchedule::make("0 8 * * *", "UTC", kJan1, expiration, &s));
        r->setRecurringSchedule(s);
        r->expiration_ = expiration;
        // The occurrence is a reservation of its own with the index appended to the id:
        // daily("n1.5.r", 3) attaches "n1.5.r.3", starting at January 4, 08:00.
        Reservation* occ = one_time((std::string(id) + "." + std::to_string(current)).c_str(),
                                    s.timeAtIndex(current), 60, RESERVATION_ACTIVE);
        r->setFirstOccurrence(occ);
        return r;
    }
    template <class Fn>
    static std::string printed(Fn fn) {
        // Google Test allows one stdout capture at a time, so fn must not call printed, standard
        // or long_list itself.
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
    // The listing over the reservations in order.
    std::string standard(const std::vector<Reservation*>& list) {
        // The first reservation is passed to the listing directly and next supplies the rest, so
        // the index starts at 1. When the list is used up next returns nullptr, and an empty list
        // is never indexed.
        size_t at = 1;
        NextObject next = [&]() { return at < list.size() ? list[at++] : nullptr; };
        return printed([&] {
            QresOptions& o = options();
            if (o.W_option || o.R_option) DisplayStandardList(8, list.empty() ? nullptr : list[0], next);
            DisplayStandardList(1, nullptr, next);
            DisplayStandardList(2, nullptr, next);
            DisplayStandardList(4, list.empty() ? nullptr : list[0], next);
        });
    }
    std::string long_list(const std::vector<Reservation*>& list) {
        size_t at = 1;
        NextObject next = [&]() { return at < list.size() ? list[at++] : nullptr; };
        return printed([&] { DisplayLongList(list.empty() ? nullptr : list[0], next); });
    }
    std::vector<Reservation*> made_;
};

// The first reservation runs from 00:00 to 02:00 and the second from 23:00 to 00:00. State 9 has
// no letter of its own and prints as U.
TEST_F(OxqresListingTest, StandardRowsWindowAndWidths) {
    Reservation* running = one_time("n1.1.r", kJan1, 120, RESERVATION_ACTIVE);  // to 02:00
    Reservation* ended = one_time("n1.2.r", kJan1 - 3600, 60, 9);  // ends at 00:00, state unknown
    Reservation* longId = one_time("averyveryverylonghostname.example.com.33.r", kJan1, 30);
    EXPECT_EQ(standard({running, ended}),
              "ID                       Owner      ST Start Time  Duration #Nodes\n"
              "------------------------ ---------- -- ----------- -------- ------\n"
              "n1.1.r                   alice      A   1/1  00:00      120      1\n"
              "n1.2.r                   alice      U  12/31 23:00       60      1\n");

    // -b lists what still runs after it: the reservation that ended at -b is gone.
    options().b_option = true;
    // Exactly the end of n1.2.r (kJan1 - 3600 plus 60 minutes), which pins the bound: a
    // reservation has to end later than -b to be listed, and ending at that second is not enough.
    options().begin_time_int = kJan1;
    init_default_disp_recs();
    const std::string windowed = standard({running, ended});
    EXPECT_NE(windowed.find("n1.1.r"), std::string::npos) << windowed;
    EXPECT_EQ(windowed.find("n1.2.r"), std::string::npos) << windowed;

    // Without -W a long id is shortened to the column; with -W it is whole and the column grows.
    options() = QresOptions{};
    init_default_disp_recs();
    // The id has 42 characters and the column 24. The host part is cut and marked with "-", while
    // the tail ".33.r" is kept, so reservations of one host stay distinguishable. The single blank
    // before the owner shows that the shortened id fills the column.
    const std::string cut = standard({longId});
    EXPECT_NE(cut.find("-.33.r alice"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("averyveryverylonghostname.example.com.33.r"), std::string::npos) << cut;
    options().W_option = true;
    init_default_disp_recs();
    const std::string wide = standard({longId});
    EXPECT_NE(wide.find("averyveryverylonghostname.example.com.33.r alice"), std::string::npos) << wide;
    // The dashes under the heading grow to 42 as well, so heading and rows stay aligned.
    EXPECT_NE(wide.find("\n------------------------------------------ ----------"), std::string::npos)
        << wide;
}

TEST_F(OxqresListingTest, RequestedOccurrencesGiveOneRowEach) {
    // The expiration is January 7, 00:00, so the last 08:00 start before it is January 6, index 5.
    // Index 4 is January 5; its row shows W, the state of the reservation, because only occurrence
    // 3 is ACTIVE.
    Reservation* r = daily("n1.5.r", 3, kJan1 + 6 * kDay);  // occurrences 0-5
    options().R_option = true;
    options().reservationlist_with_oid = {"n1.5.r.4", "n1.5.r.7", "n1.5.r.8"};
    const std::string out = standard({r});
    EXPECT_NE(out.find("n1.5.r.4                 alice      W   1/5  08:00       60      1\n"),
              std::string::npos)
        << out;
    // 7 and 8 lie after the expiration: no rows for them.
    EXPECT_EQ(out.find("n1.5.r.7"), std::string::npos) << out;
    EXPECT_EQ(out.find("n1.5.r.8"), std::string::npos) << out;
    // Counts the rows that came out, one, and not the three ids that were asked for.
    EXPECT_EQ(options().res_rec_size, 1);
}

TEST_F(OxqresListingTest, LongFormOfOneTimeAndRecurringReservations) {
    Reservation* once = one_time("n1.1.r", kJan1, 90, RESERVATION_SETUP);
    once->mode_ = RESERVATION_SHARED | RESERVATION_SOFT_BINDING;
    once->bound_step_ids_.insert("sub.example.com.7.0");
    // Steps and their occurrences are kept in two lists filled in step: the nth number belongs to
    // the nth id. A step of a one-time reservation carries -1.
    once->bound_step_occurrences_.insert(-1);
    // 2 selects the labelled long form; the raw test below uses 4 with the same DisplayLongList.
    options().query_mode = 2;
    const std::string one = long_list({once});
    EXPECT_NE(one.find("=============== Reservation n1.1.r ===============\n"
                       "               ID: n1.1.r\n"),
              std::string::npos)
        << one;
    EXPECT_NE(one.find("         Duration: 90 minutes\n"), std::string::npos) << one;
    EXPECT_NE(one.find("           SHARED: yes\n   REMOVE_ON_IDLE: no\n   Binding Method: soft\n"
                       "           Status: SETUP\n"),
              std::string::npos)
        << one;
    EXPECT_NE(one.find("        Job Steps: 1\n                   sub.example.com.7.0\n"), std::string::npos)
        << one;
    EXPECT_EQ(one.find("Future Occurrences"), std::string::npos) << one;

    // Recurring, current occurrence 3, occurrence 4 cancelled, no expiration: the section lists one
    // period from the current occurrence, skipping the cancelled one; its steps are always shortened.
    FakeClock clock((kJan1 + 3 * kDay + 8 * 3600 + 600) * 1000);  // during occurrence 3
    // FakeClock takes milliseconds and stays in force to the end of the test, so the -R listing
    // further down is also made at January 4, 08:10.
    Reservation* r = daily("n1.5.r", 3);
    r->cancelled_occurrences_.insert(4);
    r->bound_step_ids_.insert("sub.example.com.8.0");
    r->bound_step_occurrences_.insert(3);
    r->bound_step_ids_.insert("sub.example.com.9.0");
    // Bound to an occurrence after the shown one: the main part must leave this step out and count
    // 1, while the section on future occurrences counts both.
    r->bound_step_occurrences_.insert(6);
    const std::string rec = long_list({r});
    EXPECT_NE(rec.find("               ID: n1.5.r.3\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("           Status: ACTIVE\n"), std::string::npos) << rec;
    // The main part shows the steps of occurrences up to the shown one.
    EXPECT_NE(rec.find("        Job Steps: 1\n                   sub.example.com.8.0\n"), std::string::npos)
        << rec;
    EXPECT_NE(rec.find("--------------------------- Future Occurrences ---------------------------\n"
                       "       Expiration: none\n"
                       "       Recurrence: 0 8 * * *\n"
                       "                   at 08:00 of\n"
                       "                   every day\n"
                       "       Start Time: (3) (Sun Jan 04 08:00:00 2026)\n"
                       "    Canceled OIDs: 4 \n"),
              std::string::npos)
        << rec;
    // The ids appear as "sub.8.0" although s_option is off; the main part prints the same step in
    // full.
    EXPECT_NE(rec.find("        Job Steps: 2\n                   sub.8.0\n                   sub.9.0\n"),
              std::string::npos)
        << rec;

    // -R naming occurrence 4 shows it alone, cancelled, with the reservation's own values.
    options().R_option = true;
    options().reservationlist_with_oid = {"n1.5.r.4"};
    const std::string four = long_list({r});
    EXPECT_NE(four.find("               ID: n1.5.r.4\n"), std::string::npos) << four;
    EXPECT_NE(four.find("       Start Time: Mon Jan 05 08:00:00 2026\n"), std::string::npos) << four;
    EXPECT_NE(four.find("           Status: CANCEL\n"), std::string::npos) << four;
    EXPECT_EQ(four.find("Future Occurrences"), std::string::npos) << four;
    // One record for the one occurrence requested; the two listings made earlier in this test do
    // not add to it.
    EXPECT_EQ(options().display_record_number, 1);
}

TEST_F(OxqresListingTest, RawFieldsInOrderAndShortNames) {
    Reservation* r = one_time("n1.1.r", kJan1, 45);
    r->mode_ = RESERVATION_REMOVE_ON_IDLE;
    r->users_.insert("bob");
    r->reserved_nodes_.insert("node2.example.com");
    r->bound_step_ids_.insert("sub.example.com.7.0");
    r->bound_step_occurrences_.insert(-1);
    r->last_modified_by_ = "root";
    options().query_mode = 4;
    options().s_option = true;
    const std::string out = long_list({r});
    std::vector<std::string> fields;
    std::string line = out.substr(0, out.find('\n'));
    // Splits at each "!" and keeps empty fields, since the positions checked below count them. The
    // test is <= so that a "!" at the very end still yields a last empty field: "a!" gives "a" and
    // "". After the final field b is size() + 1 and the loop ends.
    for (size_t b = 0, e; b <= line.size(); b = e + 1) {
        e = line.find('!', b);
        if (e == std::string::npos) e = line.size();
        fields.push_back(line.substr(b, e - b));
    }
    // Must be an ASSERT: the checks below index up to fields[19].
    ASSERT_EQ(fields.size(), 20u) << out;
    EXPECT_EQ(fields[0], "n1.1.r");
    EXPECT_EQ(fields[2], "alice");
    EXPECT_EQ(fields[3], "staff");
    EXPECT_EQ(fields[5], "45");
    EXPECT_EQ(fields[7], "yes");  // REMOVE_ON_IDLE before SHARED
    EXPECT_EQ(fields[8], "no");
    EXPECT_EQ(fields[9], "WAITING");
    EXPECT_EQ(fields[10], "root");
    EXPECT_EQ(fields[12], "1");
    EXPECT_EQ(fields[13], "bob");
    EXPECT_EQ(fields[16], "2");
    // Lists are joined with commas, with their count in the field before them. The names are short
    // because of s_option.
    EXPECT_EQ(fields[17], "node1,node2");
    EXPECT_EQ(fields[19], "sub.7.0");

    // A Torusline cluster adds six fields; no c-nodes means no shape.
    options().torusline = true;
    r->tl_shape_.insert(1);
    r->tl_shape_.insert(2);
    r->tl_shape_.insert(3);
    const std::string tl = long_list({r});
    // The six added fields are "0", "", "", "0", "", "". The shape 1, 2, 3 is set above and still
    // leaves its field empty.
    EXPECT_NE(tl.find("!sub.7.0!0!!!0!!\n"), std::string::npos) << tl;
}

TEST_F(OxqresListingTest, OccurrenceWindow) {
    FakeClock clock((kJan1 + 2 * kDay + 12 * 3600) * 1000);  // Jan 3, 12:00: after occurrence 2
    Reservation* r = daily("n1.5.r", 2, kJan1 + 9 * kDay);   // occurrences 0-8
    Reservation* once = one_time("n1.1.r", kJan1, 30);
    // b is January 5, 00:00, so the first start from there is index 4. e is January 7, 09:00, an
    // hour after index 6 starts, so 6 is the last. early lies before index 0.
    const int64_t b = kJan1 + 4 * kDay, e = kJan1 + 6 * kDay + 9 * 3600, zero = 0, early = kJan1 - kDay;
    struct Case {
        const char* name;
        Reservation* r;
        const int64_t *begin, *end;
        int rc, first, last;
    } const cases[] = {
        {"no window: the next", r, nullptr, nullptr, 3, 3, 8},
        {"begin inside", r, &b, nullptr, 4, 4, 8},
        {"begin and end", r, &b, &e, 4, 4, 6},
        {"end before the start", r, nullptr, &early, -1, -1, -1},
        {"begin at 0", r, &zero, nullptr, -1, -9, -9},
        {"end before begin", r, &e, &b, -1, -9, -9},
        {"one-time", once, &b, &e, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -9 is a value the function does not produce here, so finding it afterwards shows that
        // the outputs were left alone. That separates the two kinds of -1: an end before the start
        // writes -1 to both, while a begin of 0 or an end before begin writes nothing.
        int first = -9, last = -9;
        EXPECT_EQ(CalculateOid(c.r, c.begin, c.end, &first, &last), c.rc);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
    Reservation* open = daily("n1.6.r", 0);
    int first = -9, last = -9;
    // The result is 3 though the attached occurrence is 0: without a window the index follows from
    // the clock, January 3 at 12:00, after that day's start.
    EXPECT_EQ(CalculateOid(open, nullptr, nullptr, &first, &last), 3);
    EXPECT_EQ(last, -2);  // no expiration: unbounded
}

TEST_F(OxqresListingTest, ScheduleWordsAndShortNames) {
    const ScheduleWords daily = describe_schedule("0 8 * * *");
    EXPECT_EQ(daily.period, 0);
    EXPECT_EQ(daily.times, "at 08:00");
    EXPECT_EQ(daily.perPeriod, 1);
    const ScheduleWords weekly = describe_schedule("30 9,17 * * 1-5");
    EXPECT_EQ(weekly.period, 1);
    EXPECT_EQ(weekly.times, "at 09:30, 17:30");
    EXPECT_EQ(weekly.weekdays, "on Monday, Tuesday, Wednesday, Thursday, Friday");
    // Two times on each of five weekdays make ten starts in a period.
    EXPECT_EQ(weekly.perPeriod, 10);
    // Naming months makes the period 3, even with a day of the month and a weekday given too.
    EXPECT_EQ(describe_schedule("0 0 1 1,7 0").period, 3);
    EXPECT_EQ(describe_schedule("0 0 * * 7").weekdays, "on Sunday");

    EXPECT_EQ(chop_domain("node7.lab.example.com", 4), "node7");
    // With 8 the last two parts, the numbers of a step id, survive along with the host; with 4
    // only the host does.
    EXPECT_EQ(chop_domain("node7.lab.example.com.12.0", 8), "node7.12.0");
    EXPECT_EQ(chop_domain("12.0", 8), "12.0");  // fewer than two dots: as it is
    EXPECT_EQ(chop_domain("node7.lab", 1), "node7.lab");
}

}  // namespace
