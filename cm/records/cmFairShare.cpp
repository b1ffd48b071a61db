// Fair share in the central manager: the share figures, the table of usage and its save file.
#include "cm/records/cmFairShare.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "thread/Clock.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "util/Ref.h"

namespace {

// Keeps a running total of processor and cnode usage per user or group and turns it into whole
// shares, by dividing usage in seconds by the seconds one share is worth. Machine reports and
// settings set those per-share figures, while schedds send usage that is merged into the table one
// contribution per schedd. Readers take the table's read lock and then a record's write lock if
// the record must first be brought up to the current second; the order is table first, record
// second. Counts are also published in atomics and small caches so that repeated lookups can skip
// locks. The table is saved as shifted text lines and read back into a plain table, which is
// merged like a schedd's data.
constexpr char kFindMachineTag[] = "Machine::find_machine";
constexpr uint64_t kFairShareFlag = D_FAIRSHARE;
constexpr const char* kContribTag = "cmFairShareData";
string g_table_name;
cmFairShareHashtable* g_table = nullptr;

// The seconds of one share for units over the fair-share interval; total gets the total effective seconds.
double share_of(int units, int interval_hours, int total_shares, double* total) {
    // Zero total shares would divide by zero, so one share becomes DBL_MAX seconds and a finite
    // usage comes to 0 shares. With 10 units, 168 hours and 100 shares the total is 10 * 168 *
    // 1200 = 2016000 and one share is 20160 seconds.
    if (total_shares == 0) {
        *total = 0;
        return DBL_MAX;
    }
    *total = static_cast<double>(units) * static_cast<double>(interval_hours) * 1200.0;
    return *total / static_cast<double>(total_shares);
}

// "fair-share figures": each machine's processor count (several machines report at once, each on its own
// queue thread). A leaf: the log lines are written after it is given up.
Semaphore& figures_lock() {
    // Constructed on first use, so it is ready whenever another file's code first needs it. Its
    // leaf rank means that no other ranked lock may be taken while it is held.
    static Semaphore lock("fair-share figures", kRankLeaf);
    return lock;
}
// The map holds the last count each machine reported, keyed by name. Callers hold figures_lock
// while they read or change it, as the reference is handed out unguarded.
std::map<std::string, int>& machine_cpus() {
    static std::map<std::string, int> m;
    return m;
}

// Sets the total from the per-machine counts. REQUIRES: figures_lock held.
int sum_cpus_locked() {
    long long sum = 0;
    for (const auto& [name, cpus] : machine_cpus()) sum += cpus;
    // The sum runs in 64 bits and is capped here, because the total is kept in an int that would
    // overflow otherwise.
    if (sum > INT32_MAX) sum = INT32_MAX;
    return static_cast<int>(sum);
}

// Reads units and the current settings, stores the new seconds per share and logs only a real
// change. The settings must therefore be in place before this is called; calling it again with the
// same inputs stores the same value and writes nothing.
void recompute(const char* caller, std::atomic<int>& units, std::atomic<double>& figure, const char* name,
               const char* total_name) {
    const double old_value = figure.load();
    double total = 0;
    const double value = share_of(units.load(), FairShare::fair_share_interval.load(),
                                  FairShare::fair_share_total_shares.load(), &total);
    figure.store(value);
    if (value != old_value)
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; %s = %.9g seconds.\n",
                 caller, name, old_value, value, total_name, total);
}

// Truncates toward zero into 32 bits (saturating).
int to_shares(double usage, double per_share) {
    // A usage of 50000 seconds at 20160 seconds a share gives 2.48 and so 2 shares.
    const double v = usage / per_share;
    // Only NaN differs from itself. It has to be caught first, since it would pass both range
    // tests below and converting it to int is undefined.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int>(v);
}

// Formats into the caller's buffer and returns that same buffer, so the text lives as long as buf
// does. A time that can't be converted or doesn't fit gives an empty string rather than the
// undefined contents strftime may leave.
const char* time_text(int64_t t, char* buf, size_t n) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm_buf;
    if (!localtime_r(&tt, &tm_buf) || !strftime(buf, n, "%a %b %d %H:%M:%S %Y", &tm_buf)) buf[0] = '\0';
    return buf;
}

// Encodes one line of the save file by adding kLineShift to each byte. The newline is added after
// the shift and stays plain, which is what lets restoreFromText split the text before it decodes
// anything.
std::string shift_line(std::string_view plain) {
    std::string out(plain);
    for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) + cmFairShareHashtable::kLineShift);
    out.push_back('\n');
    return out;
}

// The inverse of shift_line for a line already cut at its newline. Going through unsigned char
// makes both directions wrap modulo 256, so a byte comes back unchanged.
std::string unshift(std::string_view line) {
    std::string out(line);
    for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) - cmFairShareHashtable::kLineShift);
    return out;
}

// The double's text that reads back exactly.
std::string double_text(double v) {
    // Seventeen significant digits are enough for an IEEE double to survive the trip through text,
    // so saving and restoring doesn't drift the usage.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Reads a finite double starting the text; false when none is there.
bool read_double(const char* text, double* out, const char** end) {
    char* e = nullptr;
    errno = 0;
    const double v = std::strtod(text, &e);
    // Rejects text without a number, values out of range, and the "inf" and "nan" spellings that
    // strtod accepts. The outputs are left untouched on failure, so callers preset them.
    if (e == text || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    *end = e;
    // On success end points just past the number, where the caller goes on parsing.
    return true;
}

}  // namespace

// ---- cmFairShareData ----

cmFairShareData::cmFairShareData(const string& schedd, const FairShareData& record)
    : FairShareData(record.name_, record.type_, record.cpu_, record.tlu_, record.time_stamp_),
      scheddContributions((string("CM::HashtableFor") += record.name_).c_str()) {
    // The record itself is the sum over schedds, and the first schedd's part is kept as a separate
    // copy. Without that copy the next report from the same schedd could not be subtracted and its
    // usage would be counted twice.
    auto* contribution = new FairShareData;
    contribution->copyFrom(record);
    scheddContributions.do_insert(schedd, contribution);
}

cmFairShareData::~cmFairShareData() {
    scheddContributions.do_clear();
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: scheddContributions deleted.\n", name_.c_str());
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: Destructor called.\n", name_.c_str());
}

// Turns the usage into whole shares and publishes the result for lock-free readers. The callers
// here either hold the record's or the table's write lock, or own a record not yet in the table.
int cmFairShareData::calculate_used_shares() {
    const double cpu = cmFairShare::cpu_per_share.load(std::memory_order_relaxed);
    const double cnode = cmFairShare::cnode_seconds_per_share.load(std::memory_order_relaxed);
    // A figure of 0, as with no processors known, would divide by zero; the earlier count is kept
    // in that case. The same holds for the cnode count below.
    if (cpu > 0) used_shares = to_shares(cpu_, cpu);
    if (cnode > 0) used_tl_shares = to_shares(tlu_, cnode);
    published_used_.store(used_shares, std::memory_order_relaxed);
    published_tl_.store(used_tl_shares, std::memory_order_relaxed);
    // The time goes last, with release: a reader that acquires this time also sees the counts
    // stored before it. Stored earlier, it could vouch for counts of an older second.
    published_at_.store(time_stamp_, std::memory_order_release);
    return used_shares;
}

// Usage is brought to time t first and converted afterwards; the other order would publish shares
// of the old usage.
int cmFairShareData::update_shares(int64_t t) {
    update(t);
    return calculate_used_shares();
}

// Replaces one schedd's part of the sum instead of adding to it. Leaving decay aside, if the
// record stands at 300 with 100 from this schedd and 150 arrives, it goes to 200 and then to 350.
// The caller holds the record's write lock.
void cmFairShareData::updateExistingRecord(const string& schedd, const FairShareData& incoming, const char* caller) {
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", caller, key_.c_str(),
             incoming.name_.c_str(), schedd.c_str());
    printData("Existing Record");
    if (FairShareData* previous = scheddContributions.find(schedd.view())) {
        previous->printData((string("Remove Old Contribution From ") += schedd).c_str());
        // A report older than the one on file is dropped with the sum unchanged. Equal stamps
        // pass, and since the old part is subtracted first, a repeated report does not count
        // double.
        if (previous->time_stamp_ > incoming.time_stamp_) {
            incoming.printData("Newly Received Data is Outdated");
            return;
        }
        // Must come before the insert below, which files the new contribution under the same
        // schedd name and so displaces the one being subtracted.
        minus(*previous);
    }
    incoming.printData((string("Add New Contribution From ") += schedd).c_str());
    auto* contribution = new FairShareData;
    contribution->copyFrom(incoming);
    scheddContributions.do_insert(schedd, contribution);
    plus(*contribution);
    // The shares still reflect the old sum at this point; this recomputes and republishes them.
    update_shares(0);
}

void cmFairShareData::printData(const char* caller) const {
    // Leaves before the time is formatted, so calls on busy paths cost little while the flag is
    // off.
    if (!dprintf_flag_is_set(kFairShareFlag)) return;
    char buf[64];
    time_text(time_stamp_, buf, sizeof buf);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", caller,
             name_.c_str(), cpu_, static_cast<int>(time_stamp_), buf, used_shares);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: %s: Tlu: %lf, Time Stamp: %d(%s), used_tl_shares: %d\n", caller,
             name_.c_str(), tlu_, static_cast<int>(time_stamp_), buf, used_tl_shares);
}

// ---- FairShareCountsCache ----

// A seqlock without fences: the fields are stored with release after the sequence went odd and loaded with
// acquire, so a reader that loads any field a writer stored sees that writer's odd sequence after it.
bool FairShareCountsCache::get(uint64_t version, int64_t second, int* used, int* tl) const {
    // An odd sequence means a writer is halfway through; the reader reports a miss rather than
    // waiting for it.
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) return false;
    const bool same = version_.load(std::memory_order_acquire) == version &&
                      second_.load(std::memory_order_acquire) == second;
    const int u = used_.load(std::memory_order_acquire);
    const int t = tl_.load(std::memory_order_acquire);
    // The second look at the sequence detects a writer that started during the loads. The outputs
    // are written only past this test, so a miss never leaves a mix of two writers' counts in
    // them.
    if (!same || sequence_.load(std::memory_order_relaxed) != before) return false;
    *used = u;
    *tl = t;
    return true;
}

// Stores counts for one table version and one second. It may silently do nothing, which costs a
// later reader a table lookup but never gives a wrong answer.
void FairShareCountsCache::put(uint64_t version, int64_t second, int used, int tl) {
    uint64_t seq = sequence_.load(std::memory_order_relaxed);
    // The exchange from even to odd admits a single writer. One that finds the sequence odd, or
    // loses the race, gives up instead of waiting.
    if ((seq & 1) || !sequence_.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) return;
    version_.store(version, std::memory_order_release);
    second_.store(second, std::memory_order_release);
    used_.store(used, std::memory_order_release);
    tl_.store(tl, std::memory_order_release);
    // Going from 4 to 5 and now to 6 makes the sequence even again but different from before, so a
    // reader that began at 4 notices the change.
    sequence_.store(seq + 2, std::memory_order_release);
}

// ---- cmFairShareHashtable ----

cmFairShareHashtable::cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}

cmFairShareHashtable::~cmFairShareHashtable() = default;

// Merges one incoming record, either into the record with the same key or as a new one. It is
// reached through merge_locked, whose callers hold the table's write lock, so the lookup and the
// insert can't be split by another writer.
void cmFairShareHashtable::updateOneRecord(const string& schedd, const FairShareData& record, const char* caller) {
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: Update %s with %s from %s\n", caller, name_.c_str(), record.name_.c_str(),
             schedd.c_str());
    cmFairShareData* existing = as_cm(find(record.key_.view()));
    if (existing) {
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: Update existing record %s in %s\n", caller, record.key_.c_str(),
                 name_.c_str());
        // The table's lock is already held here, which gives the order table, then record. Taking
        // them the other way round elsewhere could deadlock.
        existing->writeLock(caller);
        existing->updateExistingRecord(schedd, record, caller);
        existing->printData(caller);
        existing->unlock(caller);
        return;
    }
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", caller,
             record.key_.c_str(), name_.c_str());
    auto* fresh = new cmFairShareData(schedd, record);
    // No record lock is needed: nobody else can reach the object until the insert. The shares are
    // computed beforehand so that it enters the table with valid counts.
    fresh->update_shares(0);
    do_insert(fresh->key_, fresh);
    fresh->printData(caller);
}

// Merges a schedd's report and tells whether it was taken; false means a null table or a schedd
// still held back.
bool cmFairShareHashtable::receiveNewData(const string& schedd, const FairShareHashtable* table, const char* caller) {
    if (!table) return false;
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: receiveNewData into %s\n", caller, name_.c_str());
    writeLock(caller);
    // Tested under the same lock hold as the merge. If the lock were dropped in between,
    // clearForOrders could empty the table and old usage would then be merged into it.
    if (held_back_.count(schedd.c_str())) {
        unlock(caller);
        dprintfx(D_ALWAYS,
                 "FAIRSHARE: %s: Data in %s from %s is not merged: the schedd has not acknowledged the fair share "
                 "order yet.\n",
                 caller, table->name().c_str(), schedd.c_str());
        return false;
    }
    merge_locked(schedd, *table, caller);
    unlock(caller);
    return true;
}

// REQUIRES: the table's write lock held. The schedd is noted with the current time even if its
// table is empty, so checkSchedds knows about it.
void cmFairShareHashtable::merge_locked(const string& schedd, const FairShareHashtable& table, const char* caller) {
    contributing_schedds_[schedd.c_str()] = Clock::get().now();
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", caller,
             schedd.c_str(), static_cast<int>(contributing_schedds_.size()));
    for (const auto& [key, record] : table.records())
        updateOneRecord(schedd, *record, "cmFairShareHashtable::receiveNewData");
    // Called once after the whole batch and still under the write lock, so readers don't see a
    // half-merged table.
    changed();
}

// Ends the hold on a schedd and, when restored data is given, merges it in the same lock hold.
// That way no report from this schedd can slip in between the two steps. A null table just ends
// the hold.
void cmFairShareHashtable::acknowledgeOrder(const string& schedd, const FairShareHashtable* restored,
                                            const char* caller) {
    writeLock(caller);
    held_back_.erase(schedd.c_str());
    if (restored) {
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: receiveNewData into %s\n", caller, name_.c_str());
        merge_locked(schedd, *restored, caller);
    }
    unlock(caller);
}

void cmFairShareHashtable::update_ALL(const char* caller) {
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: Update all records in %s\n", caller, name_.c_str());
    // One time is taken for the whole pass, so the records and their contributions are decayed to
    // the same second.
    const int64_t now = Clock::get().now();
    writeLock(caller);
    // Every reader of a record holds the table's lock: under its write lock the records need no lock of their own.
    for (const auto& [key, record] : map_) {
        cmFairShareData* r = as_cm(record);
        r->update(now);
        r->calculate_used_shares();
        r->printData(caller);
        // The parts are brought to the same time as the sum, keeping them comparable when one is
        // later subtracted.
        r->scheddContributions.update_all(caller, now);
    }
    changed();
    unlock(caller);
}

// REQUIRES: the table's lock held, for reading at least. Yields the counts as of now, decaying the
// record first if it is behind; an unknown name gives 0 and 0.
void cmFairShareHashtable::shares_locked(int type, std::string_view name, int64_t now, int* used, int* tl) const {
    static constexpr const char* kFn = "cmFairShareHashtable::get_used_shares";
    *used = 0;
    *tl = 0;
    cmFairShareData* r = record_locked(type, name);
    if (!r) return;
    if (now <= r->publishedAt()) {
        // Decayed to this second already: the counts need no lock.
        *used = r->publishedUsed();
        *tl = r->publishedTl();
        return;
    }
    // A read lock on the table admits several readers at once, so changing a record needs its own
    // write lock.
    r->writeLock(kFn);
    // Tested again under the lock: another reader may have decayed the record while this one
    // waited.
    if (now > r->time_stamp_) r->update_shares(0);
    *used = r->used_shares;
    *tl = r->used_tl_shares;
    r->unlock(kFn);
}

// Returns the processor shares and, if tl isn't null, also stores the cnode shares there.
int cmFairShareHashtable::get_used_shares(int type, std::string_view name, int* tl) {
    static constexpr const char* kFn = "cmFairShareHashtable::get_used_shares";
    int used = 0;
    int used_tl = 0;
    readLock(kFn);
    shares_locked(type, name, Clock::get().now(), &used, &used_tl);
    unlock(kFn);
    if (tl) *tl = used_tl;
    return used;
}

// Fills out with the user's processor and cnode shares, then the group's two. Both lookups share
// one lock hold and one time, so no merge can fall between them.
void cmFairShareHashtable::get_step_shares(std::string_view user, std::string_view group, int out[4]) {
    static constexpr const char* kFn = "cmFairShareHashtable::get_used_shares";
    const int64_t now = Clock::get().now();
    readLock(kFn);
    shares_locked(FairShare::kUser, user, now, &out[0], &out[1]);
    shares_locked(FairShare::kGroup, group, now, &out[2], &out[3]);
    unlock(kFn);
}

// Gives the same four numbers but tries the callers' caches first. Either cache may be null, which
// counts as a miss for that half.
void cmFairShareHashtable::get_step_shares(std::string_view user, FairShareCountsCache* userCache,
                                           std::string_view group, FairShareCountsCache* groupCache, int out[4]) {
    static constexpr const char* kFn = "cmFairShareHashtable::get_used_shares";
    const int64_t now = Clock::get().now();
    // Read without the lock, so it is only a guess at the current content; it is checked again
    // below once the lock is held.
    const uint64_t seen = version();
    bool user_kept = userCache && userCache->get(seen, now, &out[0], &out[1]);
    bool group_kept = groupCache && groupCache->get(seen, now, &out[2], &out[3]);
    // Both halves were stored for the same version and second, so they agree with each other and
    // no lock is needed.
    if (user_kept && group_kept) return;
    readLock(kFn);
    // Both counts come from one content of the table, as under one hold of its lock.
    const uint64_t current = version();
    // If the version moved from 7 to 8 before the lock was obtained, a half cached at 7 can't be
    // paired with one read at 8, so both are looked up again.
    if (current != seen) user_kept = group_kept = false;
    if (!user_kept) {
        shares_locked(FairShare::kUser, user, now, &out[0], &out[1]);
        // Stored while the read lock is still held, so the counts belong to the version they are
        // labelled with.
        if (userCache) userCache->put(current, now, out[0], out[1]);
    }
    if (!group_kept) {
        shares_locked(FairShare::kGroup, group, now, &out[2], &out[3]);
        if (groupCache) groupCache->put(current, now, out[2], out[3]);
    }
    unlock(kFn);
}

// REQUIRES: the table's lock held, which keeps r alive. The record's write lock is needed even for
// a query, since a stale record is decayed before it is copied.
FairShareEntry cmFairShareHashtable::entry_of(cmFairShareData* r) {
    static constexpr const char* kFn = "cmFairShareHashtable::getQueryData";
    FairShareEntry e;
    r->writeLock(kFn);
    if (Clock::get().now() > r->time_stamp_) r->update_shares(0);
    e.name = r->name_;
    e.type = r->type_;
    e.used = r->used_shares;
    e.used_tl = r->used_tl_shares;
    r->unlock(kFn);
    return e;
}

std::vector<FairShareEntry> cmFairShareHashtable::getQueryData() {
    static constexpr const char* kFn = "cmFairShareHashtable::getQueryData";
    dprintfx(kFairShareFlag, "FAIRSHARE: %s\n", kFn);
    std::vector<FairShareEntry> out;
    readLock(kFn);
    out.reserve(map_.size());
    for (const auto& [key, record] : map_) out.push_back(entry_of(as_cm(record)));
    unlock(kFn);
    return out;
}

// Answers for the named users first and then the groups, one entry per name in the order given, so
// a name asked twice appears twice.
std::vector<FairShareEntry> cmFairShareHashtable::getQueryData(const Vector<string>& users,
                                                               const Vector<string>& groups) {
    static constexpr const char* kFn = "cmFairShareHashtable::getQueryData";
    dprintfx(kFairShareFlag, "FAIRSHARE: %s\n", kFn);
    std::vector<FairShareEntry> out;
    readLock(kFn);
    auto add = [&](const string& name, int type) {
        if (cmFairShareData* r = record_locked(type, name.view())) {
            out.push_back(entry_of(r));
            return;
        }
        // A name without a record still gets an entry, so the result has as many entries as names
        // were asked for.
        FairShareEntry e;
        e.name = name;
        e.type = type;
        out.push_back(e);
    };
    for (int i = 0; i < users.size(); ++i) add(users[i], FairShare::kUser);
    for (int i = 0; i < groups.size(); ++i) add(groups[i], FairShare::kGroup);
    unlock(kFn);
    return out;
}

// Sorts the schedds that have sent data into up and down and returns the number down. A schedd
// whose machine isn't found lands in neither list, so the two sizes may add up to less than the
// number of contributors.
int cmFairShareHashtable::checkSchedds(std::vector<string>* up, std::vector<string>* down) {
    static constexpr const char* kFn = "cmFairShareHashtable::checkSchedds";
    up->clear();
    down->clear();
    // The loop runs over a copy, so the table's lock is not held during the machine lookups and
    // machine locks below.
    for (const auto& [name, when] : contributingSchedds()) {
        char buf[64];
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", kFn, name.c_str(),
                 time_text(when, buf, sizeof buf));
        // Takes over the reference that find_machine returned and gives it back at the end of each
        // turn, including the early continue.
        auto m = Ref<Machine, kFindMachineTag>::adopt(Machine::find_machine(name.c_str()));
        auto* om = dynamic_cast<OxMachine*>(m.get());
        if (!om) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", kFn, name.c_str());
            continue;
        }
        om->machineLock().pr();
        const int state = om->get_schedd_state();
        om->machineLock().v();
        // States below 1 count as up; 1 and above count as down.
        if (state < 1) {
            up->push_back(string(name.c_str()));
            dprintfx(kFairShareFlag, "FAIRSHARE: %s: Schedd Machine %s is up.\n", kFn, name.c_str());
        } else {
            down->push_back(string(name.c_str()));
            dprintfx(kFairShareFlag, "FAIRSHARE: %s: Schedd Machine %s is down.\n", kFn, name.c_str());
        }
    }
    return static_cast<int>(down->size());
}

std::map<std::string, int64_t> cmFairShareHashtable::contributingSchedds() const {
    static constexpr const char* kFn = "cmFairShareHashtable::contributingSchedds";
    readLock(kFn);
    std::map<std::string, int64_t> copy = contributing_schedds_;
    unlock(kFn);
    return copy;
}

// Empties the table and marks the schedds as held back in one lock hold, so a report can't be
// merged between the two. Their data is refused until acknowledgeOrder or releaseSchedd lifts the
// mark; marks set earlier stay.
void cmFairShareHashtable::clearForOrders(const std::vector<string>& schedds, const char* caller) {
    writeLock(caller);
    do_clear();
    for (const string& s : schedds) held_back_.insert(s.c_str());
    unlock(caller);
}

// Lifts the hold without merging anything. A schedd that isn't held back is left as it is.
void cmFairShareHashtable::releaseSchedd(const string& schedd) {
    static constexpr const char* kFn = "cmFairShareHashtable::releaseSchedd";
    writeLock(kFn);
    held_back_.erase(schedd.c_str());
    unlock(kFn);
}

// The answer can be out of date as soon as the lock is given up, which is why receiveNewData makes
// its own test under the write lock.
bool cmFairShareHashtable::isHeldBack(const string& schedd) const {
    static constexpr const char* kFn = "cmFairShareHashtable::isHeldBack";
    readLock(kFn);
    const bool held = held_back_.count(schedd.c_str()) > 0;
    unlock(kFn);
    return held;
}

// Builds the file's contents in memory: a line with the time, then one per record with name, type,
// cpu and tlu, such as "alpha 0 1234.5 0". The header gives one time for the whole file, so each
// record is brought up to date before it is written.
std::string cmFairShareHashtable::saveText(const char* caller) {
    const int64_t now = Clock::get().now();
    const std::string header = std::to_string(now);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: save_time_stamp=%s\n", caller, header.c_str());
    std::string text = shift_line(header);
    int count = 0;
    readLock(caller);
    for (const auto& [key, record] : map_) {
        cmFairShareData* r = as_cm(record);
        r->writeLock(caller);
        r->update_shares(0);
        r->printData(caller);
        std::string line = std::string(r->name_.c_str())
                               .append(" ")
                               .append(std::to_string(r->type_))
                               .append(" ")
                               .append(double_text(r->cpu_))
                               .append(" ")
                               .append(double_text(r->tlu_));
        r->unlock(caller);
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: %s\n", caller, line.c_str());
        text += shift_line(line);
        ++count;
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: %d records have been saved.\n", caller, count);
    }
    unlock(caller);
    return text;
}

// Returns 0 on success, -1 for a null file and otherwise an errno value. The file is flushed but
// not closed; that is left to the caller.
int cmFairShareHashtable::saveToFile(FILE* f) {
    static constexpr const char* kFn = "int cmFairShareHashtable::saveToFile(FILE*)";
    if (!f) return -1;
    errno = 0;
    // The text is complete and the table unlocked before the first byte is written, so a slow disk
    // doesn't hold up merges.
    const std::string text = saveText(kFn);
    const size_t written = std::fwrite(text.data(), 1, text.size(), f);
    // Saved before the log call, which may change errno. A short write that set no errno is
    // reported as EIO, so it can't pass for success.
    int err = written == text.size() ? 0 : (errno ? errno : EIO);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", kFn,
             static_cast<int>(written), static_cast<int>(text.size()), err);
    // Buffered data may fail only at the flush, so this is checked too; an earlier write error is
    // kept as the one to report.
    if (std::fflush(f) != 0 && err == 0) err = errno ? errno : EIO;
    if (err) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", kFn, err);
    return err;
}

// Parses a saved text into a new table that the caller owns. It is all or nothing: one bad line
// yields null, and the part built so far is freed with the unique_ptr.
FairShareHashtable* cmFairShareHashtable::restoreFromText(std::string_view text, const char* tableName) {
    static constexpr const char* kFn = "static FairShareHashtable* cmFairShareHashtable::restoreFromFile";
    // One line at a time, each at most kMaxLine characters before its newline; a longer one is refused.
    size_t pos = 0;
    bool too_long = false;
    auto next_line = [&](std::string* out) {
        // After a last line without a newline pos stands one past the end, hence >= and not ==.
        if (pos >= text.size()) return false;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        too_long = end - pos > kMaxLine;
        *out = unshift(text.substr(pos, end - pos));
        pos = end + 1;
        return true;
    };
    std::string line;
    if (!next_line(&line)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", kFn, 0);
        return nullptr;
    }
    if (too_long) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: A line is longer than %d characters. The line format is wrong.\n",
                 kFn, static_cast<int>(kMaxLine));
        return nullptr;
    }
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: file_line=%s\n", kFn, line.c_str());
    char* end = nullptr;
    errno = 0;
    const long long stamp_ll = std::strtoll(line.c_str(), &end, 10);
    // A header without digits or out of range becomes 0, which the test below refuses.
    const int64_t stamp = end == line.c_str() || errno == ERANGE ? 0 : stamp_ll;
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: restore_timestamp=%d\n", kFn, static_cast<int>(stamp));
    // A save restored within the second it was made is as good as any: only a stamp in the future is refused.
    if (stamp < 1 || stamp > Clock::get().now()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", kFn,
                 static_cast<int>(stamp));
        return nullptr;
    }
    auto table = std::make_unique<FairShareHashtable>(tableName);
    int count = 0;
    auto refuse = [&](const char* fmt, auto... args) {
        dprintfx(D_ALWAYS, fmt, kFn, args...);
        return nullptr;
    };
    while (next_line(&line)) {
        if (too_long)
            return refuse("FAIRSHARE_WARNING: %s: A line is longer than %d characters. The line format is wrong.\n",
                          static_cast<int>(kMaxLine));
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: file_line=%s\n", kFn, line.c_str());
        const size_t space = line.find(' ');
        if (space == std::string::npos || space == 0)
            return refuse("FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n");
        const char* after = line.c_str() + space + 1;
        // Without the digit test atoi would read a letter as 0 and accept it as a valid type.
        const int type = *after >= '0' && *after <= '9' ? std::atoi(after) : -1;
        if (type != 0 && type != 1)
            return refuse("FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", type);
        // In "alpha 0 1234.5 0" the space is at 5, the type at 6, a second space at 7 and the cpu
        // figure starts at 8, which is space + 3. A type written as "01" passes the value test
        // above but fails here, as its second digit stands where the space belongs.
        if (line.size() <= space + 3 || line[space + 2] != ' ')
            return refuse("FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n");
        double cpu = 0;
        double tlu = 0;
        const char* rest = nullptr;
        if (!read_double(line.c_str() + space + 3, &cpu, &rest))
            return refuse("FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", cpu);
        if (cpu < 0) return refuse("FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", cpu);
        while (*rest == ' ') ++rest;
        // The last figure may be absent and then counts as 0. If present it must end the line;
        // anything behind it is refused.
        if (*rest) {
            const char* tail = nullptr;
            if (!read_double(rest, &tlu, &tail) || tlu < 0 || *tail)
                return refuse("FAIRSHARE_WARNING: %s: fs_tlu = %lf is incorrect. The line format is wrong.\n", tlu);
        }
        const std::string name = line.substr(0, space);
        for (unsigned char c : name)
            if (c < 32 || c > 126)
                return refuse(
                    "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is wrong.\n");
        // Each record gets the header's time, so later decay runs from the moment of the save.
        auto* record = new FairShareData(string(name.c_str()), type, cpu, tlu, stamp);
        char buf[64];
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: %s: Cpu: %lf, Tlu: %lf, Time Stamp: %d(%s)\n", kFn, name.c_str(), cpu,
                 tlu, static_cast<int>(stamp), time_text(stamp, buf, sizeof buf));
        table->insert(record->key_, record, kFn);
        ++count;
    }
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", kFn, count, 0);
    return table.release();
}

// Reads the rest of the file and hands it to restoreFromText. Null stands for no file, a read
// error, an oversized file or a bad format alike, and the file is left open for the caller.
FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* f, const char* tableName) {
    if (!f) return nullptr;
    // A save file of the largest table fits well below this; anything longer is not one.
    constexpr size_t kMaxFile = 64u << 20;
    std::string text;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // Tested after each chunk, so the text outgrows the limit by at most one buffer of 65536
        // bytes before reading stops.
        if (text.size() > kMaxFile) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: the file is larger than %zu bytes.\n",
                     "cmFairShareHashtable::restoreFromFile", kMaxFile);
            return nullptr;
        }
    }
    // fread returns 0 both at the end and on an error; without this test a partly read file could
    // be restored as if it were whole.
    if (std::ferror(f)) return nullptr;
    return restoreFromText(text, tableName);
}

// ---- cmFairShare ----

std::atomic<int> cmFairShare::number_of_processors{0};
std::atomic<int> cmFairShare::number_of_TL_cnodes{0};
// Until the first calculation one share is worth DBL_MAX seconds, so ordinary usage comes to 0
// shares instead of dividing by an unset figure.
std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};
std::atomic<double> cmFairShare::cnode_seconds_per_share{DBL_MAX};

bool cmFairShare::isOn(const OxConfig& config) {
    return FairShare::isOn(config.get_int(Kw::FAIR_SHARE_TOTAL_SHARES));
}

void cmFairShare::calculateCpuPerShare(const char* caller) {
    recompute(caller, number_of_processors, cpu_per_share, "cpu_per_share", "total_effective_cpu");
}

void cmFairShare::calculateCnodeSecondsPerShare(const char* caller) {
    recompute(caller, number_of_TL_cnodes, cnode_seconds_per_share, "cnode_seconds_per_share",
              "total_effective_cnode_seconds");
}

void cmFairShare::takeSettings(const OxConfig& config) {
    FairShare::setSettings(config.get_int(Kw::FAIR_SHARE_TOTAL_SHARES), config.get_int(Kw::FAIR_SHARE_INTERVAL));
}

// The settings are taken first because both calculations read the interval and the total shares
// from them.
void cmFairShare::updateShareFigures(const OxConfig& config, const char* who) {
    takeSettings(config);
    calculateCpuPerShare(who);
    calculateCnodeSecondsPerShare(who);
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", who,
             number_of_processors.load(), cpu_per_share.load());
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_TL_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", who,
             number_of_TL_cnodes.load(), cnode_seconds_per_share.load());
}

// Records one machine's count and recomputes the total. A report replaces the machine's earlier
// one: with 8 and 4 the total is 12, and when the first reports 16 it becomes 20, not 28. Negative
// counts are taken as 0.
void cmFairShare::addProcessors(int cpus, const string& machine, const char* caller) {
    if (cpus < 0) cpus = 0;
    figures_lock().p();
    const int before = number_of_processors.load();
    machine_cpus()[machine.c_str()] = cpus;
    const int after = sum_cpus_locked();
    number_of_processors.store(after);
    figures_lock().v();
    // The total is stored even while fair share is off, so it is right when the settings later
    // turn it on; only the logging and the figure are skipped.
    if (!FairShare::isOn(FairShare::fair_share_total_shares.load())) return;
    dprintfx(kFairShareFlag,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             caller, before, after, machine.c_str(), cpus);
    calculateCpuPerShare(caller);
}

// Drops the counts of machines that are no longer configured, so that their processors stop adding
// to the total. The figure is recomputed only if the total changed.
void cmFairShare::keepMachines(const std::set<std::string>& configured, const char* caller) {
    figures_lock().p();
    const int before = number_of_processors.load();
    for (auto it = machine_cpus().begin(); it != machine_cpus().end();)
        it = configured.count(it->first) ? std::next(it) : machine_cpus().erase(it);
    const int after = sum_cpus_locked();
    number_of_processors.store(after);
    figures_lock().v();
    if (before != after && FairShare::isOn(FairShare::fair_share_total_shares.load())) {
        dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_processors has been changed from %d to %d.\n", caller,
                 before, after);
        calculateCpuPerShare(caller);
    }
}

int cmFairShare::processorsOf(const string& machine) {
    figures_lock().p();
    // Uses find, as operator[] would add an entry for an unknown machine.
    auto it = machine_cpus().find(machine.c_str());
    const int n = it == machine_cpus().end() ? 0 : it->second;
    figures_lock().v();
    return n;
}

void cmFairShare::setNumberOfTlCnodes(int count, const char* caller) {
    if (count == number_of_TL_cnodes.load()) return;
    // The exchange returns the value it replaced, so the log shows the real predecessor even if
    // another thread stored one after the test above.
    const int before = number_of_TL_cnodes.exchange(count);
    if (!FairShare::isOn(FairShare::fair_share_total_shares.load())) return;
    dprintfx(kFairShareFlag, "FAIRSHARE: %s: number_of_TL_cnodes has been changed from %d to %d.\n", caller, before,
             count);
    calculateCnodeSecondsPerShare(caller);
}

// Replaces the global table. Pointers obtained earlier from table() dangle afterwards, so this
// must not run while another thread still uses the old table.
void cmFairShare::createTable(const char* name) {
    // Each daemon object starts with a table of its own (a process makes one; tests make several in turn).
    delete g_table;
    g_table_name = name;
    g_table = new cmFairShareHashtable(name);
}

const string& cmFairShare::tableName() { return g_table_name; }

// Null until createTable has run; the global keeps ownership, so callers must not delete it.
cmFairShareHashtable* cmFairShare::table() { return g_table; }

// True when fair share is on and at least one kind of share has a positive worth. With no
// processors and no cnodes both calculated figures are 0 and shares don't apply.
bool cmFairShare::sharesApply() {
    if (!FairShare::isOn(FairShare::fair_share_total_shares.load(std::memory_order_relaxed))) return false;
    return cpu_per_share.load(std::memory_order_relaxed) > 0 ||
           cnode_seconds_per_share.load(std::memory_order_relaxed) > 0;
}
