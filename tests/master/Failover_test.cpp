// The fail-over family on the fake clock, with a host that records what the family asks of it: candidate
// cases, time-outs, retiring, notices, and a live primary whose heartbeats come a little late. Every case
// runs for the three families (the resource and region managers have no daemon here: the host stands in).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "master/Failover.h"
#include "thread/Clock.h"

namespace {

class RecordingHost : public FailoverHost {
public:
    explicit RecordingHost(std::string me) : me_(std::move(me)) {}
    string hostName() override { return me_.c_str(); }
    bool sameHost(FailoverKind, const string& a, const string& b) override { return a == b; }
    int validateManager(int) override { return validate; }
    void startManager(int) override {
        events.push_back("start");
        running = true;
    }
    void stopManager(int) override {
        events.push_back("stop");
        running = false;
    }
    bool managerRuns(int) override { return running; }
    string managerProgram(int) override { return "/bin/manager"; }
    void sendHeartbeat(const FailoverTraits&, const string& host) override { add("heartbeat", host); }
    void sendNotice(const FailoverTraits&, const string& host, const string& manager) override {
        events.push_back(std::string("notice ") + host.c_str() + "=" + manager.c_str());
    }
    void sendRequest(const FailoverTraits&, const string& host) override { add("request", host); }
    void sendRetiring(const FailoverTraits&, const string& host) override { add("retiring", host); }
    void sendLocalNotices(const FailoverTraits&, const string& manager) override { add("local", manager); }
    std::vector<string> noticeMachines(const FailoverTraits&) override { return machines; }
    void recordManager(const FailoverTraits&, const string& manager) override { add("record", manager); }
    void removeManagerRecord(const FailoverTraits&) override {}
    void mail(const string& subject, const string& body, int) override {
        mails.push_back(std::string(subject.c_str()) + "|" + body.c_str());
    }
    void errorLog(unsigned, const string&) override {}
    void setTimerInterval(const FailoverTraits&, int seconds) override { interval = seconds; }
    void setScheddListInterval(int ms) override { scheddList = ms; }
    bool notificationsSuppressed() override { return false; }

    int count(const std::string& e) const {
        int n = 0;
        for (const std::string& x : events) n += x == e;
        return n;
    }

    std::vector<std::string> events;
    std::vector<std::string> mails;
    std::vector<string> machines;
    int validate = 1;
    bool running = false;
    int interval = -1;
    int scheddList = -1;

private:
    void add(const char* what, const string& host) { events.push_back(std::string(what) + " " + host.c_str()); }
    std::string me_;
};

// One master's family: its members, its host and the fake clock.
struct Member {
    int state = 0;
    int64_t stateTime = 0;
    int heartbeat = 0;
    int timeout = 0;
    string lastKnown;
    int primary = 0;
    int roles = 0;
    RecordingHost host;
    FailoverFamily family;

    Member(const FailoverTraits& t, const std::string& me, const std::vector<string>& list, int h, int count)
        : host(me), family(t, host, {state, stateTime, heartbeat, timeout, lastKnown, primary, roles}) {
        family.init(list);
        heartbeat = h;
        timeout = h * count;
    }
};

struct FamilyCase {
    const char* name;
    const FailoverTraits* traits;
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class FailoverFamilyTest : public ::testing::TestWithParam<FamilyCase> {
protected:
    const FailoverTraits& traits() const { return *GetParam().traits; }
    std::unique_ptr<Member> member(const std::string& me, int count = 1) {
        return std::make_unique<Member>(traits(), me, std::vector<string>{"A", "B", "C"}, kH, count);
    }
    // Moves the clock by ms and fires the member's timer (the master's timer runs every period).
    void fire(Member& m, int64_t ms) {
        clock_.advance(ms);
        m.family.timerAction();
    }

    static constexpr int kH = 2;
    FakeClock clock_;
};

TEST_P(FailoverFamilyTest, InitialisationGivesRolesStatesAndTimerIntervals) {
    auto a = member("A");
    EXPECT_EQ(a->state, kFailoverActive);
    EXPECT_EQ(a->primary, 1);
    EXPECT_EQ(a->family.initialIntervalS(), kH);
    EXPECT_TRUE(a->roles & traits().primaryRole);

    auto c = member("C");
    EXPECT_EQ(c->state, kFailoverStandby);
    EXPECT_EQ(c->family.ownIndex(), 2);
    EXPECT_EQ(c->family.initialIntervalS(), kH);  // T with a count of 1
    EXPECT_EQ(c->lastKnown, string("A"));

    // Not a candidate: no role, no timer, no heartbeats.
    auto z = member("Z");
    EXPECT_EQ(z->state, kFailoverNone);
    EXPECT_EQ(z->family.initialIntervalS(), -1);
    fire(*z, 60000);
    EXPECT_TRUE(z->host.events.empty());

    // An alternate whose manager cannot run here is no alternate, and the administrators hear of it.
    Member b(traits(), "B", {"A", "B", "C"}, kH, 1);
    b.host.validate = -1;
    b.roles = 0;  // cleared before every initialisation, as init_params does
    b.family.init({"A", "B", "C"});
    EXPECT_EQ(b.state, kFailoverNone);
    EXPECT_FALSE(b.roles & traits().alternateRole);
    ASSERT_EQ(b.host.mails.size(), 1u);
    EXPECT_NE(b.host.mails[0].find(std::string("unable to serve as an alternate ") + traits().noun), std::string::npos);
}

TEST_P(FailoverFamilyTest, PrimarySendsHeartbeatsToTheCandidatesAfterIt) {
    auto a = member("A");
    fire(*a, kH * 1000);
    EXPECT_EQ(a->host.count("heartbeat B"), 1);
    EXPECT_EQ(a->host.count("heartbeat C"), 1);
    // Every firing a period apart sends, also one that comes a millisecond early.
    fire(*a, kH * 1000 - 1);
    EXPECT_EQ(a->host.count("heartbeat B"), 2);
    auto b = member("B");
    b->family.enter();
    EXPECT_EQ(b->host.count("heartbeat C"), 1);
    EXPECT_EQ(b->host.count("heartbeat A"), 0);
}

// With A silent: B takes over at its first check after A's silence; C first moves its current candidate to B
// and takes over at a later check only when B is silent too.
TEST_P(FailoverFamilyTest, SilentPrimaryIsTakenOverByTheNextCandidateOnly) {
    auto b = member("B");
    auto c = member("C");
    const int64_t period = kH * 1000;
    // Both hear B... nothing from A. First check: A silent for T, not beyond the allowance yet.
    for (int i = 0; i < 2; ++i) {
        fire(*b, period);
        c->family.heartbeat("B");
        c->family.timerAction();
    }
    EXPECT_EQ(b->state, kFailoverActive);
    EXPECT_EQ(b->host.count("start"), 1);
    EXPECT_EQ(b->lastKnown, string("B"));
    EXPECT_EQ(b->host.interval, kH);
    ASSERT_EQ(b->host.mails.size(), 1u);
    EXPECT_NE(b->host.mails[0].find(traits().recoveryText), std::string::npos);
    EXPECT_EQ(b->host.scheddList, traits().drivesScheddList ? 5000 : -1);

    // C moved to B and stays in stand-by while B's heartbeats come.
    EXPECT_EQ(c->state, kFailoverStandby);
    EXPECT_EQ(c->family.currentIndex(), 1);
    for (int i = 0; i < 5; ++i) {
        fire(*c, period);
        c->family.heartbeat("B");
    }
    EXPECT_EQ(c->state, kFailoverStandby);
    EXPECT_EQ(c->host.count("start"), 0);

    // B falls silent as well: C takes over.
    for (int i = 0; i < 3 && c->state != kFailoverActive; ++i) fire(*c, period);
    EXPECT_EQ(c->state, kFailoverActive);
    EXPECT_EQ(c->host.count("start"), 1);
}

// Heartbeats that arrive a few milliseconds after their period (a loaded machine) never get a live primary
// taken over, with the time-out equal to the heartbeat interval.
TEST_P(FailoverFamilyTest, LatePrimaryHeartbeatsKeepTheAlternateInStandby) {
    auto b = member("B");
    const int64_t period = kH * 1000;
    for (int i = 0; i < 600; ++i) {
        // The check and the heartbeat fall due together; the heartbeat arrives 30 ms late.
        fire(*b, period - 30);
        b->family.heartbeat("A");
        clock_.advance(30);
    }
    EXPECT_EQ(b->state, kFailoverStandby);
    EXPECT_EQ(b->host.count("start"), 0);
}

TEST_P(FailoverFamilyTest, RevivedPrimaryGetsTheServiceBack) {
    auto b = member("B");
    for (int i = 0; i < 3 && b->state != kFailoverActive; ++i) fire(*b, kH * 1000);
    ASSERT_EQ(b->state, kFailoverActive);
    b->host.events.clear();
    b->host.mails.clear();
    // A's first heartbeat after its silence counts as its notice.
    b->family.heartbeat("A");
    EXPECT_EQ(b->state, kFailoverStandby);
    EXPECT_EQ(b->host.count("retiring A"), 1);
    EXPECT_EQ(b->host.count("stop"), 1);
    EXPECT_EQ(b->host.count("local A"), 1);
    EXPECT_EQ(b->lastKnown, string("A"));
    EXPECT_EQ(b->host.interval, kH);
    ASSERT_EQ(b->host.mails.size(), 1u);
    EXPECT_NE(b->host.mails[0].find(traits().standbyText), std::string::npos);
    if (traits().drivesScheddList) {
        EXPECT_EQ(b->host.scheddList, 0);
    }
    // A further heartbeat changes nothing.
    b->family.heartbeat("A");
    EXPECT_EQ(b->host.count("stop"), 1);
}

TEST_P(FailoverFamilyTest, TimeoutNamingAnotherManagerOnlyCorrectsTheLocalDaemons) {
    auto z = member("Z");
    z->family.timeout("B");
    EXPECT_EQ(z->host.count("local A"), 1);
    EXPECT_EQ(z->host.count("request A"), 0);
    // The right name: every candidate is asked who is active.
    z->family.timeout("A");
    EXPECT_EQ(z->host.count("request A"), 1);
    EXPECT_EQ(z->host.count("request B"), 1);
    EXPECT_EQ(z->host.count("request C"), 1);
    // Only the active master answers requests.
    z->family.request("Q");
    EXPECT_TRUE(z->host.count("notice Q=A") == 0);
    auto a = member("A");
    a->family.request("Z");
    EXPECT_EQ(a->host.count("notice Z=A"), 1);
    // The active master whose manager runs mails instead of asking.
    a->host.running = true;
    a->family.timeout("A");
    EXPECT_EQ(a->host.count("request B"), 0);
    ASSERT_EQ(a->host.mails.size(), 1u);
    EXPECT_NE(a->host.mails[0].find("was unable to connect to the"), std::string::npos);
}

TEST_P(FailoverFamilyTest, RetiringWithinHIsIgnoredLaterItRestartsTheManager) {
    auto a = member("A");
    clock_.advance(kH * 1000);
    a->family.retiring("B");
    EXPECT_EQ(a->host.count("stop"), 0);
    clock_.advance(1);
    a->family.retiring("B");
    EXPECT_EQ(a->host.count("stop"), 1);
    EXPECT_EQ(a->host.count("start"), 1);
    // A stand-by master ignores it.
    auto c = member("C");
    clock_.advance(kH * 5000);
    c->family.retiring("B");
    EXPECT_TRUE(c->host.events.empty());
}

TEST_P(FailoverFamilyTest, NoticesAreFilteredByRank) {
    // The primary keeps itself.
    auto a = member("A");
    a->family.notify("B");
    EXPECT_EQ(a->lastKnown, string("A"));
    // An alternate ignores a candidate ranked after it, records one ranked before.
    auto b = member("B");
    b->family.notify("C");
    EXPECT_EQ(b->lastKnown, string("A"));
    EXPECT_EQ(b->host.count("local C"), 0);
    // A name that is no candidate is ignored everywhere.
    auto z = member("Z");
    z->family.notify("stranger");
    EXPECT_EQ(z->lastKnown, string("A"));
    EXPECT_TRUE(z->host.events.empty());
    z->family.notify("C");
    EXPECT_EQ(z->lastKnown, string("C"));
    EXPECT_EQ(z->host.count("local C"), 1);
    EXPECT_EQ(z->host.count("record C"), 1);
}

TEST_P(FailoverFamilyTest, ForwardingSkipsEveryCandidateRankedBefore) {
    auto b = member("B");
    b->host.machines = {"A", "B", "C", "Z", "Y"};
    b->family.forwardNotices();
    EXPECT_EQ(b->host.count("notice C=A"), 1);
    EXPECT_EQ(b->host.count("notice A=A"), 0);
    EXPECT_EQ(b->host.count("notice Z=A"), 1);
    EXPECT_EQ(b->host.count("notice Y=A"), 1);
    EXPECT_EQ(b->host.count("notice B=A"), 0);
    EXPECT_EQ(b->host.count("local A"), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, FailoverFamilyTest,
                         ::testing::Values(FamilyCase{"CM", &kCMTraits}, FamilyCase{"RESD", &kRESDTraits},
                                           FamilyCase{"RegMgr", &kRegMgrTraits}),
                         [](const ::testing::TestParamInfo<FamilyCase>& i) { return std::string(i.param.name); });

}  // namespace
