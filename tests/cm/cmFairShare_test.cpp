// The central manager's fair-share table: share figures, merges of schedd contributions, the save file, and
// the transactions (query, orders to the schedds) on a configured daemon.
#include "cm/records/cmFairShare.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/CmFixture.h"
#include "cm/ScheddTestUtil.h"
#include "cm/records/cmMachine.h"
#include "cm/transactions/FairShareCmd.h"
#include "job/Element.h"
#include "net/CommandDriver.h"
#include "net/FairShareParms.h"
#include "stream/VectorRoute.h"

namespace {

// The label passed wherever a lock, merge, clear or reference call in these tests takes one.
constexpr const char* kTag = "test";

std::string this_host() { return CmTestConfig::host(); }

// A schedd's table with the records given.
std::unique_ptr<FairShareHashtable> schedd_table(std::initializer_list<std::tuple<const char*, int, double>> records,
                                                 int64_t stamp) {
    // The caller owns the table. Each record is allocated here and filed under the key its
    // constructor made from name and type, so a user and a group of one name can sit side by side.
    auto t = std::make_unique<FairShareHashtable>("sent");
    for (const auto& [name, type, cpu] : records) {
        auto* d = new FairShareData(string(name), type, cpu, 0, stamp);
        t->insert(d->key_, d, kTag);
    }
    return t;
}

// Answers -1 when there is no record, which tells an absent name from one with 0 usage. The figure
// is copied while the read lock is held, because the record may change or go once the lock is
// dropped.
double cpu_of(cmFairShareHashtable& t, int type, const char* name) {
    t.readLock(kTag);
    FairShareData* d = t.find(type, name);
    const double v = d ? d->cpu_ : -1;
    t.unlock(kTag);
    return v;
}

// ---- the table alone ----

class FairShareTableTest : public ::testing::Test {
protected:
    // The settings and processor counts are static, so whatever an earlier test left must be
    // replaced. Dropping all machines first makes m1's 10 processors the whole total, and the
    // figure is calculated last, from the new values.
    void SetUp() override {
        FairShare::setSettings(1000, 1);  // tau 1200 s
        cmFairShare::keepMachines({}, kTag);
        cmFairShare::addProcessors(10, string("m1"), kTag);
        cmFairShare::calculateCpuPerShare(kTag);
    }
    // Puts the static state back to no processors and no total shares, so that the next test in
    // the process doesn't inherit 12 seconds a share.
    void TearDown() override {
        cmFairShare::keepMachines({}, kTag);
        FairShare::setSettings(0, 0);
        cmFairShare::calculateCpuPerShare(kTag);
    }
    int64_t now() { return Clock::get().now(); }
    // Time stands still until a test moves it, so records made in a row carry the same second.
    // advance() takes milliseconds while now() counts seconds: advance(1000) moves now() by 1.
    FakeClock clock_;
    cmFairShareHashtable table_{"globalCMFairShareHashtable"};
};

TEST_F(FairShareTableTest, ShareFiguresFollowProcessorsPerMachineAndTotalShares) {
    // 10 processors x 1 hour x 1200 s / 1000 shares.
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share.load(), 12.0);
    // The total is now 16. The next line sets m1 to 4 instead of adding to its 10, which gives 6 +
    // 4 = 10.
    cmFairShare::addProcessors(6, string("m2"), kTag);
    cmFairShare::addProcessors(4, string("m1"), kTag);  // the latest count replaces the earlier one
    EXPECT_EQ(cmFairShare::number_of_processors.load(), 10);
    EXPECT_EQ(cmFairShare::processorsOf(string("m1")), 4);
    // Dropping m1 takes its 4 processors off the total and also renews the figure without a
    // separate calculate call: 6 x 1200 / 1000 = 7.2.
    cmFairShare::keepMachines({"m2"}, kTag);  // m1 left the configuration
    EXPECT_EQ(cmFairShare::number_of_processors.load(), 6);
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share.load(), 6 * 1200.0 / 1000);

    // With no total shares both figures are the largest double and every count is 0.
    FairShare::setSettings(0, 1);
    cmFairShare::calculateCpuPerShare(kTag);
    cmFairShare::calculateCnodeSecondsPerShare(kTag);
    EXPECT_EQ(cmFairShare::cpu_per_share.load(), DBL_MAX);
    EXPECT_EQ(cmFairShare::cnode_seconds_per_share.load(), DBL_MAX);
    // Even a huge usage must come out as 0 shares here: 1e9 divided by the largest double
    // truncates to 0. tl starts at -1, so the 0 found afterwards proves it was written.
    auto t = schedd_table({{"alice", 0, 1e9}}, now());
    table_.receiveNewData(string("s1"), t.get(), kTag);
    int tl = -1;
    EXPECT_EQ(table_.get_used_shares(FairShare::kUser, "alice", &tl), 0);
    EXPECT_EQ(tl, 0);
}

// The table holds a sum per record and remembers what each schedd put into it. A new table from a
// schedd takes that schedd's old part out before adding the new one, so a resend can't inflate the
// usage.
TEST_F(FairShareTableTest, MergesKeepEachScheddsLatestContributionOnce) {
    const int64_t t0 = now();
    table_.receiveNewData(string("s1"), schedd_table({{"alice", 0, 120}, {"g1", 1, 120}}, t0).get(), kTag);
    table_.receiveNewData(string("s2"), schedd_table({{"alice", 0, 60}}, t0).get(), kTag);
    EXPECT_DOUBLE_EQ(cpu_of(table_, 0, "alice"), 180);
    EXPECT_EQ(table_.get_used_shares(FairShare::kUser, "alice", nullptr), 15);  // 180 / 12

    // s1 sends again: a newer table replaces its contribution, it is not added twice.
    table_.receiveNewData(string("s1"), schedd_table({{"alice", 0, 240}}, t0).get(), kTag);
    // s1's 120 gives way to 240 and s2's 60 stays: 180 - 120 + 240 = 300. Plain adding would give
    // 420.
    EXPECT_DOUBLE_EQ(cpu_of(table_, 0, "alice"), 300);
    // An older resend changes nothing.
    table_.receiveNewData(string("s1"), schedd_table({{"alice", 0, 9999}}, t0 - 100).get(), kTag);
    EXPECT_DOUBLE_EQ(cpu_of(table_, 0, "alice"), 300);

    // After a decay the contribution taken away is the one added, decayed the same way.
    clock_.advance(1200 * 1000);
    // One tau of 1200 s has passed, so the sum of 300 is worth 300/e and s2's part 60/e. Replacing
    // that part with 0 leaves s1's 240/e, about 88.3. Taking away the undecayed 60 would leave too
    // little.
    table_.receiveNewData(string("s2"), schedd_table({{"alice", 0, 0}}, now()).get(), kTag);
    EXPECT_NEAR(cpu_of(table_, 0, "alice"), 240 * std::exp(-1.0), 1e-6);
    // s2 still counts as a contributing schedd although its latest figure is 0.
    EXPECT_EQ(table_.contributingSchedds().size(), 2u);
}

TEST_F(FairShareTableTest, UpdateAllDecaysEveryRecordAndItsContributions) {
    table_.receiveNewData(string("s1"), schedd_table({{"alice", 0, 1200}, {"g1", 1, 600}}, now()).get(), kTag);
    // 2400 s is two tau, so 1200 falls to 1200 x e^-2, about 162.4. Divided by 12 that is 13.5,
    // kept as 13 whole shares.
    clock_.advance(2400 * 1000);
    table_.update_ALL(kTag);
    table_.readLock(kTag);
    // find() hands back the base record; this table's own records also hold the share count and
    // the contributions by schedd. The pointer is used under the read lock, which is held until
    // the last check.
    auto* a = static_cast<cmFairShareData*>(table_.find(FairShare::kUser, "alice"));
    EXPECT_NEAR(a->cpu_, 1200 * std::exp(-2.0), 1e-6);
    // The stamp moves with the decay. If it stayed behind, the next refresh would decay the same
    // 2400 s a second time.
    EXPECT_EQ(a->time_stamp_, now());
    EXPECT_EQ(a->used_shares, static_cast<int>(1200 * std::exp(-2.0) / 12));
    // Each contribution must shrink along with the sum, or the next merge from s1 would take away
    // more than is left of it.
    EXPECT_NEAR(a->scheddContributions.find("s1")->cpu_, 1200 * std::exp(-2.0), 1e-6);
    table_.unlock(kTag);
}

// The counts a step's owners keep answer what the table answers after every change: a merge or a clear within
// the same second, a decay, another table.
TEST_F(FairShareTableTest, CountsKeptByTheOwnersFollowEveryChangeOfTheTable) {
    // The same two caches serve the whole test, across both tables, so a count left over from an
    // earlier state would show up as a difference from the uncached look-up.
    FairShareCountsCache user, group;
    auto expect_table = [&](cmFairShareHashtable& t, const char* when) {
        int kept[4] = {-1, -1, -1, -1};
        int plain[4] = {-1, -1, -1, -1};
        // Twice: the first fills the caches, the second takes them.
        for (int pass = 0; pass < 2; ++pass) {
            // Four counts come back: the user's at 0 and 1, the group's at 2 and 3, used shares
            // first in each pair. Both arrays start at -1, so an entry left unwritten can't pass
            // for a real 0.
            t.get_step_shares("alice", &user, "g1", &group, kept);
            t.get_step_shares("alice", "g1", plain);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(kept[i], plain[i]) << when << ", count " << i << ", pass " << pass;
        }
        // Packs both used counts into one number for the caller: 10 user shares and 20 group
        // shares give 10020.
        return kept[0] * 1000 + kept[2];
    };
    EXPECT_EQ(expect_table(table_, "empty"), 0);
    table_.receiveNewData(string("s1"), schedd_table({{"alice", 0, 120}, {"g1", 1, 240}}, now()).get(), kTag);
    // 120 / 12 = 10 for alice and 240 / 12 = 20 for g1. The clock hasn't moved since the empty
    // look-up, so a cache that went by the second alone would still answer 0.
    EXPECT_EQ(expect_table(table_, "first merge, same second"), 10 * 1000 + 20);
    table_.receiveNewData(string("s2"), schedd_table({{"alice", 0, 60}}, now()).get(), kTag);
    EXPECT_EQ(expect_table(table_, "second schedd, same second"), 15 * 1000 + 20);
    clock_.advance(1200 * 1000);
    expect_table(table_, "a decay later");
    table_.update_ALL(kTag);
    expect_table(table_, "after the decay run");
    cmFairShareHashtable other{"other"};
    other.receiveNewData(string("s1"), schedd_table({{"alice", 0, 36}}, now()).get(), kTag);
    // 36 / 12 = 3 for alice, and g1 has no record in this table, so its count is 0. Counts cached
    // from the first table must not be taken here, although the names and the second are the same.
    EXPECT_EQ(expect_table(other, "another table"), 3 * 1000);
    table_.clear(kTag);
    // The clear happens in the same second as the look-ups before it, so the caches have to notice
    // the change itself and not the time.
    EXPECT_EQ(expect_table(table_, "cleared"), 0);
}

// Readers of a cache that writers fill on other threads take only counts one writer stored together.
TEST(FairShareCountsCacheTest, ReadersTakeOnlyCountsStoredTogether) {
    FairShareCountsCache cache;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 1; !stop.load(); ++i) {
                // Writer 0 stores the even values 0 to 8 and writer 1 the odd values 1 to 9. Both
                // counts are derived from v, so a pair mixed from two stores can't match 3v and 5v
                // together with its key.
                const int v = (i % 5) * 2 + w;
                cache.put(static_cast<uint64_t>(v), v, v * 3, v * 5);
            }
        });
    int taken = 0;
    // Runs at least 200000 rounds, then goes on up to 20 million while nothing has been taken, so
    // that slowly starting writers don't leave the test without a single hit.
    for (int i = 0; i < 200000 || (taken == 0 && i < 20000000); ++i) {
        const int v = i % 10;
        int used = -1, tl = -1;
        // A miss is normal: the cache may hold another value at that moment, or be in the middle
        // of a store. What counts is that a hit is whole.
        if (!cache.get(static_cast<uint64_t>(v), v, &used, &tl)) continue;
        ++taken;
        ASSERT_EQ(used, v * 3);
        ASSERT_EQ(tl, v * 5);
    }
    // The writers loop until they see this flag, so it must be set before the joins, which would
    // otherwise wait forever.
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_GT(taken, 0);
    int used = -1, tl = -1;
    // The largest key stored is 4 x 2 + 1 = 9, so 99 must miss whatever the writers left behind.
    EXPECT_FALSE(cache.get(99, 99, &used, &tl));
}

TEST_F(FairShareTableTest, MergesAreHeldBackFromTheClearToTheSchedd_sAcknowledgement) {
    table_.receiveNewData(string("s1"), schedd_table({{"alice", 0, 120}}, now()).get(), kTag);
    table_.clearForOrders({string("s1")}, kTag);
    EXPECT_EQ(table_.size(), 0);
    // This is the same usage that was just cleared. Taking it would bring the old figures back
    // before the schedd has carried out its own order.
    EXPECT_FALSE(table_.receiveNewData(string("s1"), schedd_table({{"alice", 0, 120}}, now()).get(), kTag));
    EXPECT_EQ(table_.size(), 0);
    // The acknowledgement ends the hold on s1, so the merge that follows is taken again.
    table_.acknowledgeOrder(string("s1"), nullptr, kTag);
    EXPECT_TRUE(table_.receiveNewData(string("s1"), schedd_table({{"bob", 0, 12}}, now()).get(), kTag));
    EXPECT_DOUBLE_EQ(cpu_of(table_, 0, "bob"), 12);
}

// The usage figures need many digits to come back equal as doubles, so the text must not round
// them. g2 checks that a record with 0 usage is saved as well.
TEST_F(FairShareTableTest, TheSaveFileRoundTrips) {
    table_.receiveNewData(string("s1"),
                          schedd_table({{"alice", 0, 123.456789012345}, {"g1", 1, 0.1}, {"g2", 1, 0}}, now()).get(),
                          kTag);
    const std::string text = table_.saveText(kTag);
    // Shifted: no plain name shows.
    EXPECT_EQ(text.find("alice"), std::string::npos);
    // One header line and three record lines. The newlines themselves are left unshifted, so the
    // text can still be split into lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    clock_.advance(1000);
    std::unique_ptr<FairShareHashtable> back(cmFairShareHashtable::restoreFromText(text, "restored"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->size(), 3);
    back->readLock(kTag);
    EXPECT_DOUBLE_EQ(back->find(FairShare::kUser, "alice")->cpu_, 123.456789012345);
    EXPECT_DOUBLE_EQ(back->find(FairShare::kGroup, "g1")->cpu_, 0.1);
    // The restored records carry the second of the save, one before the current one, so the time
    // between save and restore still counts towards their decay.
    EXPECT_EQ(back->find(FairShare::kGroup, "g1")->time_stamp_, now() - 1);
    back->unlock(kTag);

    // An empty table saves its header alone and restores empty.
    cmFairShareHashtable empty("empty");
    const std::string header = empty.saveText(kTag);
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 1);
    clock_.advance(1000);
    std::unique_ptr<FairShareHashtable> none(cmFairShareHashtable::restoreFromText(header, "none"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->size(), 0);
}

// Puts plain text into the form of the save file, so that a case can be written legibly: every
// byte is raised by the line shift, and newlines stay as they are. For "a\nb" the rounds cover 0
// to 1 and 2 to 3, and a newline is put back only after the first. A final newline leads to one
// empty round that adds nothing.
std::string shifted(const std::string& plain) {
    std::string out;
    size_t start = 0;
    while (start <= plain.size()) {
        size_t end = plain.find('\n', start);
        if (end == std::string::npos) end = plain.size();
        for (size_t i = start; i < end; ++i)
            out.push_back(static_cast<char>(static_cast<unsigned char>(plain[i]) + cmFairShareHashtable::kLineShift));
        if (end < plain.size()) out.push_back('\n');
        start = end + 1;
    }
    return out;
}

// One body for the save file and what must come of it. The expected tlu is looked at only for
// accepted bodies, so refused cases carry a 0 that isn't checked.
struct RestoreCase {
    const char* name;
    std::string body;  // after the header line
    bool accepted;
    double tlu;
};
// gtest finds this by argument lookup and names a failing case with it, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

// Takes the clock and share settings of the table fixture, so the header written by the test is 10
// s old by the same clock the restore reads.
class RestoreLinesTest : public FairShareTableTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreLinesTest, RefusedLinesRestoreNoTable) {
    const RestoreCase& c = GetParam();
    const std::string plain = std::to_string(now() - 10) + "\n" + c.body;
    std::unique_ptr<FairShareHashtable> t(cmFairShareHashtable::restoreFromText(shifted(plain), "t"));
    // The table must be absent for a refused body, hence the null test before it is used. The
    // accepted bodies hold one line each, so the first record is the one to check.
    EXPECT_EQ(t != nullptr, c.accepted);
    if (t && c.accepted) {
        t->readLock(kTag);
        ASSERT_EQ(t->size(), 1);
        EXPECT_DOUBLE_EQ(t->records().begin()->second->tlu_, c.tlu);
        t->unlock(kTag);
    }
}

// Types 0 and 1 are taken, and the last field may be missing, in which case it reads as 0. The
// last case shows that a refusal covers the whole text: two good lines before a type 3 still give
// no table. In the unprintable name the escape ends before the i, which is no hex digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, RestoreLinesTest,
    ::testing::Values(RestoreCase{"good", "alice 0 12.5 3\n", true, 3},
                      RestoreCase{"no C-node field", "alice 0 12.5\n", true, 0},
                      RestoreCase{"no space", "alice\n", false, 0},
                      RestoreCase{"type 2", "alice 2 12.5 0\n", false, 0},
                      RestoreCase{"type not a number", "alice x 12.5 0\n", false, 0},
                      RestoreCase{"line ends after the type", "alice 0\n", false, 0},
                      RestoreCase{"negative CPU", "alice 0 -1 0\n", false, 0},
                      RestoreCase{"CPU not a number", "alice 0 lots 0\n", false, 0},
                      RestoreCase{"infinite CPU", "alice 0 inf 0\n", false, 0},
                      RestoreCase{"negative C-node", "alice 0 1 -2\n", false, 0},
                      RestoreCase{"name not printable", "al\x01ice 0 1 0\n", false, 0},
                      RestoreCase{"line longer than 1023", std::string(1100, 'a') + " 0 1 0\n", false, 0},
                      RestoreCase{"one bad line among good ones", "a 0 1 0\nb 0 1 0\nc 3 1 0\n", false, 0}));

// The record line is valid in all three texts, so the refusal rests on the header: 10 s ahead of
// the clock, zero, or not a number.
TEST_F(FairShareTableTest, HeadersInTheFutureOrBelowOneAreRefused) {
    for (const std::string& header : {std::to_string(now() + 10), std::string("0"), std::string("soon")}) {
        SCOPED_TRACE(header);
        EXPECT_EQ(cmFairShareHashtable::restoreFromText(shifted(header + "\nalice 0 1 0\n"), "t"), nullptr);
    }
}

// ---- the transactions on a configured daemon ----

struct Peer {
    const char* user;
    uid_t uid;
};
const Peer kRoot{"root", 0};
// Not an administrator of the configured daemon: queries and orders from this peer are answered
// with -41, and its tables are refused.
const Peer kAlice{"alice", 54321};

// Runs the handlers against a started daemon with three schedd machines. Requests and answers pass
// as encoded bytes, and the orders sent to the schedds land in recording queues, where a test
// reads them and plays the schedd by finishing them.
class FairShareCmdTest : public CmFixture {
protected:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("FAIR_SHARE_TOTAL_SHARES", "1000");
        config_.set("FAIR_SHARE_INTERVAL", "1");
        config_.set("SPOOL", dir_.file("spool"));
        config_.set("CM_DEBUG", "0x100000 0x20000 handlers fairshare");
        // All settings must be in place before the daemon starts. plain.fs.test is a machine
        // without schedd_host, to be refused as a contributor. The shares of 40 and 7 are the
        // allocations the query test expects back.
        config_.admin("          schedd_host = true\n"
                      "s2.fs.test: type = machine\n          schedd_host = true\n"
                      "s3.fs.test: type = machine\n          schedd_host = true\n"
                      "plain.fs.test: type = machine\n"
                      "g1: type = group\n          fair_shares = 40\n"
                      "default: type = user\n          fair_shares = 7\n");
        startDaemon();
        // The names, machines and queues share one index, with this host at 0. Acknowledgements
        // and received orders are kept by that index too.
        schedds_ = {this_host(), "s2.fs.test", "s3.fs.test"};
        for (const std::string& name : schedds_) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
            auto* q = new RecordingQueue(m);
            m->setQueue(kScheddQueue, q);
            m->lock().p();
            // State 0 makes the schedd count as up, so orders go to it. The state is set under the
            // machine's lock.
            m->set_schedd_state(0);
            m->lock().v();
            machines_.push_back(m);
            queues_.push_back(q);
        }
        // Equal to the step by which orderAnswered moves the clock, so one step is enough to run
        // out a wait for acknowledgements.
        FairShareOrderInboundTransaction::ackWaitMs = 30000;
    }
    void TearDown() override {
        for (cmMachine* m : machines_) {
            m->setQueue(kScheddQueue, nullptr);
            m->rel_ref(kTag);
        }
        // The table is reached through a static pointer, so usage and held-back schedds could
        // carry over into the next test. The release matters after a refused order, which leaves
        // its schedd held back.
        if (cmFairShareHashtable* t = cmFairShare::table()) {
            t->clear(kTag);
            for (const std::string& s : schedds_) t->releaseSchedd(string(s.c_str()));
        }
    }
    cmFairShareHashtable& table() { return *cmFairShare::table(); }
    void contribute(const std::string& schedd, std::initializer_list<std::tuple<const char*, int, double>> records) {
        table().receiveNewData(string(schedd.c_str()), schedd_table(records, Clock::get().now()).get(), kTag);
    }

    // Runs a handler on a request record from peer; the answer's bytes.
    template <class Handler>
    std::vector<char> run(int code, Element& parms, const Peer& peer = kRoot) {
        // The request is written to one stream and read from the bytes of another, so the handler
        // decodes it as it would a received record.
        OxMemoryStream w;
        EXPECT_TRUE(w.route(parms));
        EXPECT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        // The peer's identity belongs to the stream and is separate from the user name inside the
        // request.
        PeerIdentity id;
        id.authenticated = true;
        id.userName = peer.user;
        id.uid = peer.uid;
        r.setPeerIdentity(id);
        r.setRouteFlag(static_cast<unsigned>(code));
        CommandDriver<Handler>::run(r, nullptr, nullptr);
        // The handler answers on the stream it read from, so after the run these bytes are the
        // answer and no longer the request.
        return r.bytes();
    }
    // Operation 1 saves to the file; operation 0 restores from the file, or resets when the name
    // is empty. The answers met in these tests are 0 for done, -38 when a schedd is down or fails
    // to acknowledge, -41 for a user who may not, -42 for a refused restore file and -43 for a
    // refused save place.
    int order(int op, const std::string& file, int savedir = 0, const Peer& peer = kRoot) {
        OxFairShareParms p;
        p.order_ = op;
        p.file_ = string(file.c_str());
        p.savedir_given_ = savedir;
        p.setUserName(string(peer.user));
        std::vector<char> bytes = run<FairShareOrderInboundTransaction>(155, p, peer);
        OxMemoryStream r(bytes.data(), bytes.size());
        r.decode();
        // Not an answer any test expects, so a reply that couldn't be read stands out.
        int answer = 99;
        EXPECT_TRUE(r.route(answer));
        return answer;
    }
    // Runs the order on a thread while the schedds answer with acks (by schedd index; absent: never).
    int orderAnswered(int op, const std::string& file, std::vector<int> acks, std::vector<std::vector<int>>* got) {
        int answer = 99;
        // The handler blocks until its orders are settled, so it needs a thread of its own while
        // this one plays the schedds.
        std::thread t([&] { answer = order(op, file); });
        // How many orders of each queue have been dealt with. A schedd may get a second order
        // later, a RESTORE after its RESET, and each must be finished once.
        std::vector<size_t> seen(queues_.size(), 0);
        // Settle what comes, queue by queue, until the handler answers.
        bool done = false;
        bool unanswered = false;  // an order stands that no schedd will answer
        std::atomic<bool> finished{false};
        // join() can't be polled, so a second thread waits in it and raises a flag the loop can
        // look at.
        std::thread watch([&] {
            t.join();
            finished = true;
        });
        while (!done) {
            for (size_t i = 0; i < queues_.size(); ++i) {
                while (seen[i] < queues_[i]->count()) {
                    auto* o = static_cast<FairShareOrderOutboundTransaction*>(queues_[i]->at(seen[i]));
                    (*got)[i].push_back(o->order());
                    ++seen[i];
                    // Finishing an order delivers the schedd's answer to the waiting handler. An
                    // ack of 99, or an index past the end of acks, leaves the order open.
                    if (i < acks.size() && acks[i] != 99) o->finish(acks[i]);
                    else
                        unanswered = true;
                }
            }
            if (finished) done = true;
            // The handler's wait for the acknowledgements ends on the clock only once one is never coming:
            // while every order is answered, the clock stands (a restored usage would decay), unless the
            // handler is stuck past a generous bound.
            else if (!wait_for([&] { return finished.load() || pending_new(seen); },
                               unanswered ? 200 : 60000))
                clock_.advance(30000);
        }
        // The answer is written on the first thread, which this one joined, so it may be read once
        // this join returns.
        watch.join();
        return answer;
    }
    // Ends the loop's wait early when an order beyond those already seen arrives, so a second
    // round of orders is answered without moving the clock.
    bool pending_new(const std::vector<size_t>& seen) {
        for (size_t i = 0; i < queues_.size(); ++i)
            if (queues_[i]->count() > seen[i]) return true;
        return false;
    }

    // The queue indexes in the order the table lists its contributing schedds (the order of the orders).
    std::vector<size_t> listed() {
        // The table's order needn't be that of schedds_, so the tests look up "first schedd"
        // through these indexes: at[0] is the queue that gets the RESTORE.
        std::vector<size_t> out;
        for (const auto& [name, when] : table().contributingSchedds())
            for (size_t i = 0; i < schedds_.size(); ++i)
                if (schedds_[i] == name) out.push_back(i);
        return out;
    }

    std::vector<std::string> schedds_;
    std::vector<cmMachine*> machines_;
    std::vector<RecordingQueue*> queues_;
};

TEST_F(FairShareCmdTest, AQueryAnswersAllocatedAndUsedSharesAndCreatesNoRecord) {
    // Gives 12 seconds a share: alice's 48 is just under 4 shares after a second of decay and g1's
    // 120 just under 10. That is why the test compares the two counts and doesn't fix their
    // values.
    cmFairShare::addProcessors(10, string(this_host().c_str()), kTag);
    contribute(this_host(), {{"alice", 0, 48}, {"g1", 1, 120}});
    clock_.advance(1000);
    QueryParms p(0);
    p.query_flags_ = QUERY_USER | QUERY_GROUP;
    p.users_.insert(string("alice"));
    p.users_.insert(string("nobody_here"));
    p.groups_.insert(string("g1"));
    p.setUserName(string("root"));
    std::vector<char> bytes = run<QueryFairShareInboundTransaction>(154, p);
    OxMemoryStream r(bytes.data(), bytes.size());
    r.decode();
    int entries = 0, now32 = 0, total = 0, interval = 0;
    Vector<string> names;
    Vector<int> types, allocated, used, used_tl;
    // The answer is four integers followed by five vectors that run in parallel, one entry per
    // name. They must be read in this order. The users come before the groups, so g1 is entry 2.
    ASSERT_TRUE(r.route(entries) && r.route(now32) && r.route(total) && r.route(interval));
    ASSERT_TRUE(names.route(r) && types.route(r) && allocated.route(r) && used.route(r) && used_tl.route(r));
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(interval, 1);
    ASSERT_EQ(names.size(), 3);
    EXPECT_STREQ(names[1].c_str(), "nobody_here");
    EXPECT_EQ(types[2], 1);
    EXPECT_EQ(allocated[1], 7);   // the default user stanza
    EXPECT_EQ(allocated[2], 40);  // g1's stanza
    EXPECT_EQ(used[1], 0);
    EXPECT_GT(used[2], used[0]);
    // The query made no user or group record.
    EXPECT_EQ(daemon_->queues().userpath.find("nobody_here"), nullptr);
    EXPECT_EQ(daemon_->queues().userpath.find("alice"), nullptr);
    // Processor counts are static and would change the seconds a share in later tests.
    cmFairShare::keepMachines({}, kTag);
}

TEST_F(FairShareCmdTest, OnlyTheDaemonsOfAScheddMachineContribute) {
    struct Case {
        const char* what;
        Peer peer;
        const char* machine;
        int answer;
    };
    cmMachine* plain = static_cast<cmMachine*>(Machine::get_machine("plain.fs.test"));
    for (const Case& c : {Case{"another user", kAlice, "s2.fs.test", -1},
                          Case{"a machine without a schedd", kRoot, "plain.fs.test", -1},
                          Case{"the schedd's daemon", kRoot, "s2.fs.test", 1}}) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty table, so a g2 record found afterwards was put there by
        // this case.
        table().clear(kTag);
        OxMemoryStream w;
        string name("sent");
        auto t = schedd_table({{"g2", 1, 500}}, Clock::get().now());
        // This is what a schedd sends: a table name, the table, the end of the record.
        ASSERT_TRUE(w.route(name) && t->route(w) && w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        PeerIdentity id;
        id.authenticated = true;
        id.userName = c.peer.user;
        id.uid = c.peer.uid;
        r.setPeerIdentity(id);
        r.setRouteFlag(153);
        r.setMachineWriter(string(c.machine));
        Machine* m = std::string(c.machine) == "plain.fs.test" ? static_cast<Machine*>(plain) : machines_[1];
        CommandDriver<SendFairShareDataInboundTransaction>::run(r, m, nullptr);
        OxMemoryStream a(r.bytes().data(), r.bytes().size());
        a.decode();
        int answer = 99;
        ASSERT_TRUE(a.route(answer));
        EXPECT_EQ(answer, c.answer);
        // cpu_of gives -1 for a missing record, so a refused sender must have left no g2 at all,
        // not merely a wrong figure.
        EXPECT_EQ(cpu_of(table(), 1, "g2"), c.answer == 1 ? 500 : -1);
    }
    plain->rel_ref(kTag);
}

TEST_F(FairShareCmdTest, ANonAdministratorGetsMinus41FollowedByTheEndingInteger) {
    QueryParms p(0);
    p.query_flags_ = QUERY_ALL;
    p.setUserName(string("alice"));
    std::vector<char> bytes = run<QueryFairShareInboundTransaction>(154, p, kAlice);
    OxMemoryStream r(bytes.data(), bytes.size());
    r.decode();
    int entries = 0;
    // The error code stands where the number of entries would be, so a client has to look at the
    // sign before reading on.
    ASSERT_TRUE(r.route(entries));
    EXPECT_EQ(entries, -41);
    Element* e = nullptr;
    ASSERT_TRUE(r.route(e));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type(), OX_INTEGER);
    // Reading through a null pointer made the element, so the reader has to give it back.
    Element::discard(e);
    EXPECT_EQ(order(0, "", 0, kAlice), -41);
}

TEST_F(FairShareCmdTest, ResetWithNoKnownScheddAnswers0AndADownOneMinus38) {
    // Nobody has contributed yet, so there is no schedd to order and the reset is done at once.
    EXPECT_EQ(order(0, ""), 0);
    contribute(this_host(), {{"alice", 0, 48}});
    contribute("s2.fs.test", {{"alice", 0, 48}});
    machines_[1]->lock().p();
    machines_[1]->set_schedd_state(7);
    machines_[1]->lock().v();
    EXPECT_EQ(order(0, ""), -38);
    // The state of every contributing schedd is checked before anything is cleared or sent. One
    // that is down stops the whole order, and even the schedd that is up gets nothing.
    EXPECT_EQ(table().size(), 1);  // nothing was cleared
    for (RecordingQueue* q : queues_) EXPECT_TRUE(q->orders.empty());
}

TEST_F(FairShareCmdTest, RestoreGoesToTheFirstUpScheddAndResetToTheOthers) {
    for (const std::string& s : schedds_) contribute(s, {{"alice", 0, 120}});
    ASSERT_EQ(order(1, this_host() + "/ignored", 1), -43);  // outside the folder
    const std::string folder = dir_.file("spool") + "/fair_share_saves";
    ASSERT_EQ(order(1, folder + "/snap", 1), 0);
    // Lets the saved usage age by 2 s: 360 loses about 0.6, which the tolerance of 1 in the last
    // check allows for.
    clock_.advance(2000);
    std::vector<std::vector<int>> got(3);
    const std::vector<size_t> at = listed();
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(orderAnswered(0, folder + "/snap", {0, 0, 0}, &got), 0);
    EXPECT_EQ(got[at[0]], std::vector<int>{FairShare::kRestore});
    EXPECT_EQ(got[at[1]], std::vector<int>{FairShare::kReset});
    EXPECT_EQ(got[at[2]], std::vector<int>{FairShare::kReset});
    // The restored usage is the first schedd's contribution.
    EXPECT_NEAR(cpu_of(table(), 0, "alice"), 360, 1);
}

TEST_F(FairShareCmdTest, ARefusedRestoreIsOfferedToTheNextScheddAndAnswersMinus38) {
    for (const std::string& s : schedds_) contribute(s, {{"alice", 0, 120}});
    const std::string folder = dir_.file("spool") + "/fair_share_saves";
    ASSERT_EQ(order(1, folder + "/snap", 1), 0);
    clock_.advance(2000);
    std::vector<std::vector<int>> got(3);
    const std::vector<size_t> at = listed();
    ASSERT_EQ(at.size(), 3u);
    std::vector<int> acks(3, 0);
    // Refuses as the schedd that gets the RESTORE, whichever index that is.
    acks[at[0]] = -1;
    // The usage is back in the end, yet the answer is -38, because one schedd did not carry out
    // its order.
    EXPECT_EQ(orderAnswered(0, folder + "/snap", acks, &got), -38);
    EXPECT_EQ(got[at[0]], std::vector<int>{FairShare::kRestore});
    EXPECT_EQ(got[at[1]], (std::vector<int>{FairShare::kReset, FairShare::kRestore}));
    EXPECT_EQ(got[at[2]], std::vector<int>{FairShare::kReset});
    EXPECT_NEAR(cpu_of(table(), 0, "alice"), 360, 1);
    EXPECT_TRUE(logged("has not acknowledged the fair share order"));
    // The refusing schedd's merges stay held back: its old usage does not return.
    EXPECT_TRUE(table().isHeldBack(string(schedds_[at[0]].c_str())));
}

TEST_F(FairShareCmdTest, ARestoreRefusedAtOnceReachesTheNextScheddAfterItsReset) {
    for (const std::string& s : schedds_) contribute(s, {{"alice", 0, 120}});
    const std::string folder = dir_.file("spool") + "/fair_share_saves";
    ASSERT_EQ(order(1, folder + "/snap", 1), 0);
    std::vector<std::vector<int>> got(3);
    const std::vector<size_t> at = listed();
    ASSERT_EQ(at.size(), 3u);
    // The first schedd's queue takes nothing: its RESTORE ends before the other schedds' RESETs are queued.
    queues_[at[0]]->refuse = -1;
    EXPECT_EQ(orderAnswered(0, folder + "/snap", {0, 0, 0}, &got), -38);
    EXPECT_TRUE(got[at[0]].empty());
    // The RESET must reach this schedd before the RESTORE. In the other order it would wipe the
    // usage it had just been given.
    EXPECT_EQ(got[at[1]], (std::vector<int>{FairShare::kReset, FairShare::kRestore}));
    EXPECT_EQ(got[at[2]], std::vector<int>{FairShare::kReset});
    EXPECT_NEAR(cpu_of(table(), 0, "alice"), 360, 1);
}

TEST_F(FairShareCmdTest, AnOrderNobodyAnswersEndsAfterTheBoundWithMinus38) {
    contribute(this_host(), {{"alice", 0, 120}});
    std::vector<std::vector<int>> got(3);
    EXPECT_EQ(orderAnswered(0, "", {99}, &got), -38);
    // The table is cleared before the wait and stays cleared when the acknowledgement doesn't
    // come.
    EXPECT_EQ(table().size(), 0);
}

// The order waits for the schedds' acknowledgements without the configuration lock: a reconfiguration (and
// every reader queued behind it) goes on meanwhile.
TEST_F(FairShareCmdTest, AnOrderWaitingForAcknowledgementsLetsAReconfigurationIn) {
    contribute(this_host(), {{"alice", 0, 120}});
    int answer = 99;
    std::thread handler([&] { answer = order(0, ""); });
    // Once the order is in the queue, the handler has nothing left but to wait for its
    // acknowledgement.
    ASSERT_TRUE(wait_for([&] { return queues_[0]->count() > 0; }, 60000));
    std::atomic<bool> written{false};
    // The lock is taken on another thread, so if the handler kept it, the test would fail on the
    // bounded wait below and not hang.
    std::thread reconfig([&] {
        daemon_->configLock().p();
        written = true;
        daemon_->configLock().v();
    });
    EXPECT_TRUE(wait_for([&] { return written.load(); }, 20000));
    // Must come before the joins: the handler returns only when its order is finished or its wait
    // runs out on a clock that stands still here.
    static_cast<FairShareOrderOutboundTransaction*>(queues_[0]->at(0))->finish(0);
    handler.join();
    reconfig.join();
    EXPECT_EQ(answer, 0);
}

TEST_F(FairShareCmdTest, SavesAndRestoresStayInTheFolder) {
    contribute(this_host(), {{"alice", 0, 120}});
    const std::string folder = dir_.file("spool") + "/fair_share_saves";
    EXPECT_EQ(order(1, folder + "/snap", 0), -43);             // no save directory
    EXPECT_EQ(order(1, "", 1), -43);                           // no file
    EXPECT_EQ(order(1, "/tmp/fair_share.1", 1), -43);          // another folder
    EXPECT_EQ(order(1, folder + "/../escape", 1), -43);        // ".." in the name
    // Starts with the folder's name but resolves to a file beside it, so comparing the beginning
    // of the path isn't enough.
    EXPECT_EQ(order(1, folder + "/sub/../../x", 1), -43);
    ASSERT_EQ(::symlink("/tmp", (folder + "/link").c_str()), 0);
    EXPECT_EQ(order(1, folder + "/link/x", 1), -43);           // a folder through a link
    ASSERT_EQ(::symlink((folder + "/target").c_str(), (folder + "/lnk").c_str()), 0);
    EXPECT_EQ(order(1, folder + "/lnk", 1), -43);              // a file that is a link
    // The link points to a file that doesn't exist. A save that followed the link would have
    // created it.
    EXPECT_EQ(::access((folder + "/target").c_str(), F_OK), -1);
    EXPECT_EQ(order(0, "/etc/passwd"), -42);
    EXPECT_EQ(order(0, folder + "/missing"), -42);
    EXPECT_EQ(order(0, folder + "/lnk"), -42);
    EXPECT_EQ(table().size(), 1);  // no refusal changed the table

    ASSERT_EQ(order(1, folder + "/snap", 1), 0);
    struct stat st;
    ASSERT_EQ(::stat((folder + "/snap").c_str(), &st), 0);
    // The saved usage may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ofstream(folder + "/garbage") << "not a save file\n";
    EXPECT_EQ(order(0, folder + "/garbage"), -42);
    // The file is read and refused before the table is touched, so a bad restore doesn't cost the
    // current usage.
    EXPECT_EQ(table().size(), 1);
}

TEST_F(FairShareCmdTest, AStepTakesItsUsersAndGroupsUsedSharesOnlyWhileFairShareIsOn) {
    contribute(this_host(), {{"alice", 0, 120}, {"g1", 1, 240}});
    int tl = -1;
    // The processors count once the startd reports; a record's counts follow at its next refresh.
    cmFairShare::addProcessors(10, string(this_host().c_str()), kTag);
    clock_.advance(1000);
    // After one second 240 is about 239.8, or 19.98 shares, which truncates to 19.
    EXPECT_EQ(table().get_used_shares(FairShare::kGroup, "g1", &tl),
              static_cast<int>(240 * std::exp(-1.0 / 1200) / 12));  // 10 x 1200 / 1000 seconds a share
    EXPECT_EQ(tl, 0);
    EXPECT_EQ(table().get_used_shares(FairShare::kUser, "nobody", &tl), 0);
    // A step's look-up answers the same counts, its user's first.
    int step[4] = {-1, -1, -1, -1};
    table().get_step_shares("alice", "g1", step);
    EXPECT_EQ(step[0], table().get_used_shares(FairShare::kUser, "alice", nullptr));
    EXPECT_EQ(step[2], table().get_used_shares(FairShare::kGroup, "g1", nullptr));
    EXPECT_GT(step[2], step[0]);
    // Empty names match no record, so all four counts are overwritten with 0.
    table().get_step_shares("", "", step);
    EXPECT_EQ(step[0] + step[1] + step[2] + step[3], 0);
    EXPECT_TRUE(cmFairShare::sharesApply());
    // A total of 0 shares switches fair share off, even though the interval is still set.
    FairShare::setSettings(0, 1);
    EXPECT_FALSE(cmFairShare::sharesApply());
    cmFairShare::keepMachines({}, kTag);
}

}  // namespace
