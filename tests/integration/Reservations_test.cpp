// Reservations end to end on the real daemons: the central manager under SCHEDULER_TYPE BACKFILL, the schedd
// that keeps the reservations, and two one-starter machines (this host and localhost). The daemons run on
// the real clock, so every reservation starts at the next minute boundary that leaves room for its set-up
// (RESERVATION_SETUP_TIME 5) and lasts one or two minutes; each wait is for a condition, with a bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "integration/FakeCentralManager.h"
#include "integration/StepRunFixture.h"
#include "machine/Reservation.h"
#include "net/ReservationParms.h"

namespace {

class ReservationsTest : public StepRunTest {
  protected:
    void SetUp() override {
        StepRunTest::SetUp();
        oneStarterEach();
        // Every user may own reservations.
        cluster_.admin("default: type = user\n          max_reservations = 20\n");
        cluster_.set("SCHEDULER_TYPE", "BACKFILL")
            .set("MAX_TOP_DOGS", "1")
            .set("RESERVATION_SETUP_TIME", "5")
            .set("NEGOTIATOR_REMOVE_COMPLETED", "60")
            // The tests run for minutes on a shared machine: a late report must not mark a machine down.
            .set("MACHINE_UPDATE_INTERVAL", "6")
            .set("CM_DEBUG", "handlers 0x20000 0x100000 reservation");
    }

    // ---- commands ----
    struct Ran {
        int rc = -1;
        std::string out;  // standard output and error together
    };
    Ran run(const std::string& program, std::vector<std::string> words, const passwd* as = nullptr) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/" + program;
        if (as) run_as_other(*as, &binary, &words);
        CommandRun r(work(), binary, std::move(words));
        r.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").env("TMPDIR", work()).name(program);
        Ran ran;
        ran.rc = r.run();
        ran.out = r.out() + r.err();
        return ran;
    }
    // The start of a reservation made now: the first minute boundary at least lead seconds ahead.
    static time_t nextStart(int lead = 25) {
        const time_t now = ::time(nullptr);
        time_t t = (now / 60 + 1) * 60;
        while (t - now < lead) t += 60;
        return t;
    }
    static std::string hhmm(time_t t) {
        struct tm tm {};
        ::localtime_r(&t, &tm);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour, tm.tm_min);
        return text;
    }
    // The date of t as -t reads it ("mm/dd/yyyy"): a start after midnight is not today's.
    static std::string dated(time_t t) {
        struct tm tm {};
        ::localtime_r(&t, &tm);
        char day[16];
        std::strftime(day, sizeof day, "%m/%d/%Y", &tm);
        return day;
    }
    // Makes a reservation with the words after -t start; its id, or "" with a test failure.
    std::string makeRes(time_t start, std::vector<std::string> words, const passwd* as = nullptr) {
        words.insert(words.begin(), {"-t", dated(start), hhmm(start)});
        const Ran r = run("oxmkres", words, as);
        EXPECT_EQ(r.rc, 0) << r.out;
        return idOf(r.out);
    }
    static std::string idOf(const std::string& out) {
        const std::string head = "The reservation ";
        const size_t at = out.find(head);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no reservation id in: " << out;
            return "";
        }
        const size_t from = at + head.size();
        return out.substr(from, out.find(' ', from) - from);
    }
    // The standard listing's state of the reservation ("" when it lists none); a recurring one is listed
    // under its current occurrence's id.
    std::string stateOf(const std::string& id) {
        std::istringstream in(run("oxqres", {"-W"}).out);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> w;
            std::istringstream words(line);
            for (std::string x; words >> x;) w.push_back(x);
            if (w.size() > 2 && (w[0] == id || w[0].rfind(id + ".", 0) == 0)) return w[2];
        }
        return "";
    }
    // Waits for ok, asked at most every half second: each asking runs a command.
    static bool eventually(const std::function<bool()>& ok, int timeoutMs) {
        auto next = std::chrono::steady_clock::now();
        return DaemonProcess::wait_until(
            [&] {
                if (std::chrono::steady_clock::now() < next) return false;
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                return ok();
            },
            timeoutMs);
    }
    bool listedAs(const std::string& id, const std::string& state, int timeoutMs = 100000) {
        return eventually([&] { return stateOf(id) == state; }, timeoutMs);
    }
    // The diagnosis of a step by oxq -s.
    std::string diagnosis(const std::string& step) { return run("oxq", {"-s", step}).out; }
    bool diagnosed(const std::string& step, const std::string& text, int timeoutMs = 60000) {
        return eventually([&] { return diagnosis(step).find(text) != std::string::npos; }, timeoutMs);
    }
    std::string spool(const std::string& name) const { return cluster_.localFolder() + "/spool/" + name; }

    // One step of class small: a gated task with a wall-clock limit, bound to a reservation when given.
    std::string submitStep(const std::string& name, const std::string& limit, const std::string& gate,
                           const std::string& reservation = "", int nodes = 1, const passwd* as = nullptr,
                           bool held = false) {
        std::string text = "#OX wall_clock_limit = " + limit + "\n";
        if (held) text += "#OX hold = user\n";
        if (nodes > 1) text += "#OX node = " + std::to_string(nodes) + "\n#OX job_type = parallel\n";
        if (!reservation.empty()) text += "#OX reservation_id = " + reservation + "\n";
        const std::string job = submit(name + ".cmd", text + gatedStep("small", gate) + "#OX end_step\n", as);
        return job.empty() ? job : job + ".0";
    }
    // The machines the marks file says a started step ran on.
    std::vector<std::string> ranOn(const std::string& step) const {
        for (const auto& m : marks())
            if (m.size() >= 2 && m[0] == "start" && m[1] == step) return {m.begin() + 2, m.end()};
        return {};
    }
    // The long listing of the reservations named (all without names).
    std::string longListing(std::vector<std::string> ids = {}) {
        std::vector<std::string> words{"-l"};
        if (!ids.empty()) {
            words.push_back("-R");
            words.insert(words.end(), ids.begin(), ids.end());
        }
        return run("oxqres", words).out;
    }
    // The count after "<label>: " in the long listing of the reservation (-1 when not listed).
    int countIn(const std::string& id, const std::string& label) {
        const std::string text = longListing({id});
        const size_t at = text.find(label + ": ");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size() + 2);
    }
    // A recurring make request with the schedule text given, sent as the command's library would not: to
    // the schedd (which answers the code, the id and a message) or, as the schedd forwards it, to the
    // central manager (which answers the code). The code; -100 when nothing came back.
    void fillRaw(OxMakeReservationParms& p, const std::string& schedule) const {
        p.duration_ = 60;
        p.data_type_ = RESERVATION_BY_NODE;
        p.number_of_nodes_ = 1;
        p.mode_ = RESERVATION_FIRM_BINDING;
        p.owner_ = CmTestConfig::user().c_str();
        p.group_ = "No_Group";
        p.submit_host_ = host_name().c_str();
        p.recurrence_ = schedule.c_str();
        p.recurrence_zone_ = "UTC";
    }
    int rawToSchedd(const std::string& schedule) {
        OxMakeReservationParms p;
        fillRaw(p, schedule);
        OrderClient c(cluster_.scheddPort(), MAKE_RESERVATION, host_name());
        Element* e = &p;
        string jcf;
        if (!c.ok() || !c.stream().route(e) || !c.stream().route(jcf) || !c.endRecord()) return -100;
        c.stream().decode();
        int rc = -100;
        string id, message;
        if (!c.stream().route(rc)) return -100;
        c.stream().route(id);
        c.stream().route(message);
        return rc;
    }
    // A change of the reservation to the schedule text, sent to the central manager as the command's
    // library would not check it; the code, -100 when nothing came back.
    int rawChange(const std::string& id, const std::string& schedule) {
        OxChangeReservationParms p;
        p.reservation_id_ = id.c_str();
        p.zone_ = "UTC";
        p.add(RESERVATION_RECURRENCE, 0, 0, string(schedule.c_str()));
        OrderClient c(stream_port_, CHANGE_RESERVATION, host_name());
        Element* e = &p;
        if (!c.ok() || !c.stream().route(e) || !c.endRecord()) return -100;
        c.stream().decode();
        int rc = -100;
        return c.stream().route(rc) ? rc : -100;
    }
    // The job id in "Job <id> was submitted for the reservation." of a command's output ("" when none).
    static std::string submittedJob(const std::string& out) {
        const std::string head = "Job ";
        const size_t at = out.find(head);
        const size_t end = out.find(" was submitted for the reservation.", at);
        return at == std::string::npos || end == std::string::npos ? "" : out.substr(at + 4, end - at - 4);
    }
    // A job command file of two gated steps.
    std::string twoStepFile(const std::string& name) {
        std::string text;
        for (int k = 0; k < 2; ++k)
            text += "#OX step_name = s" + std::to_string(k) + "\n#OX wall_clock_limit = 00:00:30\n" +
                    gatedStep("small", name + std::to_string(k) + ".go") + "#OX end_step\n";
        writeFile(work(name + ".cmd"), text);
        return work(name + ".cmd");
    }
    static std::string waitingText(const std::string& id) {
        return "The reservation ID of this job step is " + id +
               ". The job step can not start since the reservation is not active yet.";
    }
    int rawToCentralManager(const std::string& schedule, int number) {
        OxMakeReservationParms p;
        fillRaw(p, schedule);
        p.schedd_host_ = host_name().c_str();
        p.reservation_number_ = number;
        OrderClient c(stream_port_, MAKE_RESERVATION, host_name());
        Element* e = &p;
        if (!c.ok() || !c.stream().route(e) || !c.endRecord()) return -100;
        c.stream().decode();
        int rc = -100;
        return c.stream().route(rc) ? rc : -100;
    }
};

// A reservation of both machines a minute ahead: listed W, S, A and C in turn; a bound step waits until it
// is active and then runs inside; an unbound step that would reach into it waits while a short one starts
// before it; a firm bound step longer than the reservation waits with its reason.
TEST_F(ReservationsTest, AReservationRunsItsStepsAndKeepsOthersOut) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    const time_t start = nextStart(45);
    const std::string id = makeRes(start, {"-d", "1", "-n", "2"});
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(exists(spool("reservation." + id))) << schedd_->log();
    EXPECT_EQ(stateOf(id), "W");

    // Held until bound, so that neither runs before.
    const std::string bound = submitStep("bound", "00:00:30", "bound.go", "", 1, nullptr, true);
    const std::string tooLong = submitStep("long", "00:05:00", "long.go", "", 1, nullptr, true);
    ASSERT_FALSE(bound.empty());
    ASSERT_FALSE(tooLong.empty());
    ASSERT_TRUE(cm_->waitFor("enqueue_step " + tooLong + ".", 1, 20000));
    Ran done = run("oxbind", {"-R", id, bound, tooLong});
    ASSERT_EQ(done.rc, 0) << done.out;
    done = run("oxhold", {"-r", bound, tooLong});
    ASSERT_EQ(done.rc, 0) << done.out;
    EXPECT_TRUE(diagnosed(bound, "The job step can not start since the reservation is not active yet."))
        << diagnosis(bound) << cm_->log();

    // An unbound step that would run into the reservation waits; one that ends before its set-up starts.
    const std::string reaching = submitStep("reaching", "00:10:00", "reaching.go");
    ASSERT_FALSE(reaching.empty());
    if (::time(nullptr) + 15 < start - 5) {
        const std::string shortOne = submitStep("short", "00:00:08", "short.go");
        ASSERT_TRUE(reaches(shortOne, "RUNNING", 20000)) << cm_->log();
        open("short.go");
    }
    ASSERT_TRUE(listedAs(id, "S")) << cm_->log();
    const std::vector<std::string> early = newStates(reaching);
    EXPECT_EQ(std::find(early.begin(), early.end(), "RUNNING"), early.end()) << cm_->log();
    EXPECT_EQ(markCount("start", bound), 0);

    // Active: the bound step runs on a reserved machine; the one longer than the reservation does not.
    ASSERT_TRUE(listedAs(id, "A", 30000)) << cm_->log();
    ASSERT_TRUE(reaches(bound, "RUNNING")) << cm_->log();
    EXPECT_GE(::time(nullptr), start);
    EXPECT_TRUE(diagnosed(tooLong, "Step end time is beyond its reservation's end time."))
        << diagnosis(tooLong) << cm_->log();
    EXPECT_EQ(markCount("start", reaching), 0);
    open("bound.go");
    ASSERT_TRUE(reaches(bound, "COMPLETED")) << cm_->log();

    // The end: complete, and the waiting unbound step runs.
    ASSERT_TRUE(listedAs(id, "C"))
        << cm_->log();
    EXPECT_TRUE(reaches(reaching, "RUNNING")) << cm_->log();
    open("reaching.go");
    open("long.go");
}

// Binding by oxbind, unbinding, the REMOVE_ON_IDLE mode and what another user may not do: bind a step of
// theirs, remove another's reservation, or take more than their own with -R all.
TEST_F(ReservationsTest, BindingRemovalAndAnotherUsersRights) {
    const passwd* other = nobody();
    if (!other) GTEST_SKIP() << "needs root to run commands as another user";
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    const time_t start = nextStart(20);
    const std::string mine = makeRes(start + 600, {"-d", "5", "-n", "1"});
    const std::string idle = makeRes(start, {"-d", "2", "-n", "1", "-i", "yes"});
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(idle.empty());

    // oxbind -R binds a step of the owner, -r unbinds it.
    const std::string step = submitStep("step", "00:00:30", "step.go", "", 1, nullptr, true);
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cm_->waitFor("enqueue_step " + step + ".", 1, 20000));
    Ran r = run("oxbind", {"-R", mine, step});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return countIn(mine, "Job Steps") == 1; }, 20000))
        << longListing({mine});
    EXPECT_NE(longListing({mine}).find(step), std::string::npos);
    r = run("oxbind", {"-r", step});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return countIn(mine, "Job Steps") == 0; }, 20000))
        << longListing({mine});
    open("step.go");

    // Another user: their step may not be bound to a reservation they may not use, nor may they remove it;
    // -R all removes only their own.
    const std::string theirs = submitStep("theirs", "00:00:30", "theirs.go", "", 1, other, true);
    ASSERT_FALSE(theirs.empty());
    ASSERT_TRUE(cm_->waitFor("enqueue_step " + theirs + ".", 1, 20000));
    r = run("oxbind", {"-R", mine, theirs}, other);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("2512-882"), std::string::npos) << r.out;
    EXPECT_EQ(countIn(mine, "Job Steps"), 0) << longListing({mine});
    const std::string theirRes = makeRes(start + 1200, {"-d", "5", "-n", "1"}, other);
    ASSERT_FALSE(theirRes.empty());
    r = run("oxrmres", {"-R", mine}, other);
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("RESERVATION_NO_PERMISSION"), std::string::npos) << r.out;
    EXPECT_EQ(stateOf(mine), "W") << r.out;
    r = run("oxrmres", {"-R", "all"}, other);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string st = stateOf(theirRes);
            return st == "CA" || st.empty();
        },
        20000))
        << run("oxqres", {}).out;
    EXPECT_EQ(stateOf(mine), "W");
    EXPECT_NE(stateOf(idle), "CA");
    open("theirs.go");

    // REMOVE_ON_IDLE: active with no bound step, it is removed.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string st = stateOf(idle);
            return st == "CA" || st.empty();
        },
        120000))
        << cm_->log();
    EXPECT_GE(::time(nullptr), start);
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return !exists(spool("reservation." + idle)); }, 20000));
    EXPECT_TRUE(exists(spool("reservation." + mine)));
}

// A reservation every two minutes: the listing shows its occurrences .0 and .1; removing .1 cancels that
// occurrence alone. Schedules that are no schedules are refused by the command, by the schedd and by the
// central manager.
TEST_F(ReservationsTest, RecurringOccurrencesAndBadSchedules) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    // The first occurrence is the next even minute, or this second when it is one: one due within the setup
    // time is refused as too close, so the request waits until it is at least 15 s away (and not on the
    // minute itself), and on a machine slow enough to be refused anyway asks again for the next one.
    Ran r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(eventually(
            [] {
                const time_t into = ::time(nullptr) % 120;
                return into != 0 && 120 - into >= 15;
            },
            30000));
        r = run("oxmkres", {"-t", "*/2 * * * *", "-d", "1", "-n", "1"});
        if (r.out.find("RESERVATION_TOO_CLOSE") == std::string::npos) break;
    }
    ASSERT_EQ(r.rc, 0) << r.out << cm_->log();
    const std::string id = idOf(r.out);
    ASSERT_FALSE(id.empty());
    r = run("oxqres", {"-W", "-R", id + ".0", id + ".1"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find(id + ".0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(id + ".1 "), std::string::npos) << r.out;
    r = run("oxrmres", {"-R", id + ".1"});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string text = longListing({id});
            const size_t at = text.find("Canceled OIDs: ");
            return at != std::string::npos && text.substr(at, text.find('\n', at) - at).find('1') !=
                                                  std::string::npos;
        },
        20000))
        << longListing({id}) << cm_->log();
    EXPECT_NE(stateOf(id), "CA");

    // Bad schedules: the command refuses them with its message.
    for (const char* bad : {"*/0 * * * *", "0 17-8 * * *", "0 8 * *", "0 8 * * mon", "0 8 30 2 *"}) {
        SCOPED_TRACE(bad);
        r = run("oxmkres", {"-t", bad, "-d", "1", "-n", "1"});
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find("2512-846"), std::string::npos) << r.out;
    }

    // The same schedules sent raw: the schedd and the central manager refuse them (-18), each with a log
    // line that names the field, and stay up.
    const int scheddRefusals = schedd_->count("is not valid in field ");
    const int cmRefusals = cm_->count("is not valid in field ");
    int sent = 0;
    for (const char* bad : {"*/0 * * * *", "0 17-8 * * *", "0 8 * *", "0 8 * * mon", "0 8 30 2 *"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(rawToSchedd(bad), -18) << schedd_->log();
        EXPECT_EQ(rawToCentralManager(bad, 900), -18) << cm_->log();
        ++sent;
    }
    // The schedd refuses them itself: the central manager sees only those sent to it.
    EXPECT_EQ(schedd_->count("is not valid in field "), scheddRefusals + sent) << schedd_->log();
    EXPECT_EQ(cm_->count("is not valid in field "), cmRefusals + sent) << cm_->log();
    EXPECT_TRUE(schedd_->running());
    EXPECT_TRUE(cm_->running());
    EXPECT_EQ(stateOf(host_name() + ".900.r"), "");
}

// A job command file given to oxmkres -f is submitted by the schedd first and its steps asking for the
// reservation are bound by the make; oxchres -f submits its file itself and the change binds that job's
// steps to the changed reservation once they reach the central manager.
TEST_F(ReservationsTest, AJobCommandFilesStepsAreBoundByMakeAndChange) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    // Far enough ahead to stay waiting throughout.
    const time_t start = nextStart(20) + 1800;
    Ran r = run("oxmkres", {"-t", dated(start), hhmm(start), "-d", "5", "-f", twoStepFile("made")});
    ASSERT_EQ(r.rc, 0) << r.out << cm_->log() << schedd_->log();
    const std::string made = idOf(r.out);
    const std::string madeJob = submittedJob(r.out);
    ASSERT_FALSE(made.empty());
    ASSERT_FALSE(madeJob.empty()) << r.out;
    for (const char* k : {".0", ".1"})
        EXPECT_TRUE(diagnosed(madeJob + k, waitingText(made))) << diagnosis(madeJob + k) << cm_->log();

    // Later than the first, so that the step's machine choice is free of it.
    const std::string other = makeRes(start + 600, {"-d", "5", "-n", "1"});
    ASSERT_FALSE(other.empty());
    r = run("oxchres", {"-f", twoStepFile("changed"), "-R", other});
    ASSERT_EQ(r.rc, 0) << r.out << cm_->log();
    EXPECT_NE(r.out.find("The request to change reservation " + other + " has been sent"), std::string::npos)
        << r.out;
    const std::string changedJob = submittedJob(r.out);
    ASSERT_FALSE(changedJob.empty()) << r.out;
    for (const char* k : {".0", ".1"})
        EXPECT_TRUE(diagnosed(changedJob + k, waitingText(other))) << diagnosis(changedJob + k) << cm_->log();
    // The schedd keeps the bindings the central manager sent.
    EXPECT_TRUE(schedd_->waitFor("Got JobBind order from ", 4, 20000)) << schedd_->log();
    EXPECT_TRUE(cm_->running());
}

// A recurring reservation's schedule changed by oxchres: listed with the new text, its waiting occurrence
// keeping its number; bad schedules refused by the command, and sent raw refused by the central manager
// with the field logged.
TEST_F(ReservationsTest, ARecurringReservationsScheduleChanges) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    const time_t first = nextStart(20) + 3600;
    struct tm tm {};
    ::localtime_r(&first, &tm);
    const std::string daily = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    Ran r = run("oxmkres", {"-t", daily, "-d", "5", "-n", "1"});
    ASSERT_EQ(r.rc, 0) << r.out << cm_->log();
    const std::string id = idOf(r.out);
    ASSERT_FALSE(id.empty());
    const time_t later = first + 2 * 3600;
    ::localtime_r(&later, &tm);
    const std::string changed = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    r = run("oxchres", {"-t", changed, "-R", id});
    ASSERT_EQ(r.rc, 0) << r.out << cm_->log();
    EXPECT_TRUE(eventually(
        [&] { return longListing({id}).find("Recurrence: " + changed + "\n") != std::string::npos; }, 20000))
        << longListing({id}) << cm_->log();
    r = run("oxqres", {"-W", "-R", id + ".0"});
    EXPECT_NE(r.out.find(id + ".0 "), std::string::npos) << r.out;
    EXPECT_TRUE(schedd_->waitFor("Got ChangeReservation order from ", 2, 20000)) << schedd_->log();

    for (const char* bad : {"*/0 * * * *", "0 17-8 * * *", "0 8 * *", "0 8 * * mon", "0 8 30 2 *"}) {
        SCOPED_TRACE(bad);
        r = run("oxchres", {"-t", bad, "-R", id});
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find("2512-846"), std::string::npos) << r.out;
    }
    const int refusals = cm_->count("is not valid in field ");
    int sent = 0;
    for (const char* bad : {"*/0 * * * *", "0 17-8 * * *", "0 8 * *", "0 8 * * mon", "0 8 30 2 *"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(rawChange(id, bad), -18) << cm_->log();
        ++sent;
    }
    EXPECT_EQ(cm_->count("is not valid in field "), refusals + sent) << cm_->log();
    EXPECT_NE(longListing({id}).find("Recurrence: " + changed + "\n"), std::string::npos);
    EXPECT_TRUE(cm_->running());
}

// Restarts: the central manager and the schedd each restart and every reservation is still there, on both
// sides; a schedd killed with -9 in the middle of a make leaves the reservation made on both sides or on
// neither.
TEST_F(ReservationsTest, RestartsLoseNoReservation) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    const time_t start = nextStart(20) + 3600;
    const std::string one = makeRes(start, {"-d", "10", "-n", "1"});
    Ran r = run("oxmkres", {"-t", "0 3 * * *", "-d", "30", "-n", "1"});
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::string daily = idOf(r.out);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(daily.empty());

    restartCentralManager();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return stateOf(one) == "W" && stateOf(daily) == "W"; }, 60000))
        << run("oxqres", {}).out << cm_->log();

    // The log goes on across restarts: each wait counts past the earlier runs' lines.
    const int sends = schedd_->count("SendAllReservations: sent ");
    schedd_->signal(SIGTERM);
    ASSERT_EQ(schedd_->waitExit(), 0);
    schedd_ = cluster_.schedd();
    schedd_->start();
    ASSERT_TRUE(schedd_->waitFor("SendAllReservations: sent ", sends + 1, 60000)) << schedd_->log();
    EXPECT_EQ(stateOf(one), "W");
    EXPECT_EQ(stateOf(daily), "W");
    EXPECT_TRUE(exists(spool("reservation." + one)));
    EXPECT_TRUE(exists(spool("reservation." + daily)));

    // kill -9 of the schedd while it waits for the central manager's answer to a make.
    const size_t from = cm_->log().size();
    auto make = cluster_.command("oxmkres", {"-t", dated(start), hhmm(start), "-d", "10", "-n", "1"});
    make->env("TMPDIR", work());
    make->start();
    ASSERT_TRUE(waitSince(*cm_, from, "Received request to make reservation ")) << cm_->log();
    killHard(schedd_);
    make->wait();
    // The request itself was sound: the central manager took it.
    EXPECT_EQ(cm_->log().find("failed to create reservation", from), std::string::npos) << cm_->log();
    const int sendsBefore = schedd_->count("SendAllReservations: sent ");
    schedd_ = cluster_.schedd();
    schedd_->start();
    ASSERT_TRUE(schedd_->waitFor("SendAllReservations: sent ", sendsBefore + 1, 60000)) << schedd_->log();
    const std::string log = cm_->log().substr(from);
    const size_t at = log.find("Received request to make reservation ");
    const std::string made = log.substr(at + 37, log.find_first_of(" \n", at + 37) - at - 37);
    // The central manager made it: after the schedd's reset both sides keep it, and they still do a few
    // cycles later.
    ASSERT_TRUE(eventually([&] { return stateOf(made) == "W" && exists(spool("reservation." + made)); }, 30000))
        << made << run("oxqres", {}).out << schedd_->log();
    const int from2 = cm_->count("OX: Do_hard_dispatching_time = ");
    EXPECT_TRUE(DaemonProcess::wait_until(
        [&] { return cm_->count("OX: Do_hard_dispatching_time = ") >= from2 + 2; }, 30000));
    EXPECT_EQ(stateOf(made), "W");
    EXPECT_TRUE(exists(spool("reservation." + made)));
    EXPECT_EQ(stateOf(one), "W");
    EXPECT_EQ(stateOf(daily), "W");
}

}  // namespace
