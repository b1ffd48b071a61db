// Fair share: usage records, their decay and the tables of them.
#include "job/FairShare.h"

#include <cmath>
#include <ctime>

#include "job/ContextFactory.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

// Usage is a figure with a time stamp, and decay is applied lazily: update multiplies the figures
// by an exponential factor for the time elapsed and moves the stamp. plus and minus rest on
// update, bringing the record to the later of two stamps before they combine figures. The table
// maps key texts to counted record pointers and takes a new version number after its contents
// change, so that readers can notice stale results. Locking is left to the caller in the do_
// forms, find, update_all and route. Data decoded from a stream passes verify_content before it is
// filed.
const ContextRegistration<FairShareData> kRegisterFairShareData{kTypeFairShareData};

constexpr uint64_t kLockTrace = D_LOCKS;
constexpr const char* kRecordTag = "FairShareHashtable";

// FNV-1a, continued over a second piece so that a prefix and a name hash as their concatenation.
constexpr size_t kFnvOffset = 14695981039346656037ULL;
constexpr size_t kFnvPrime = 1099511628211ULL;
// Multiplication wraps modulo 2^64, as FNV-1a expects. Bytes are taken as unsigned char so that
// those above 127 are not sign-extended into the hash.
size_t fnv(size_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

// The factor that decays usage over seconds.
double decay_factor(int64_t seconds) {
    // With an interval of 1 hour tau is 1200 s, so after 3600 s the factor is exp(-3), about 0.05:
    // one full interval leaves some 5% of the usage.
    const double tau = FairShare::decaySeconds();
    // A tau of 0 means decay is off and must not reach the division; a negative time span would
    // give a factor above 1 and make usage grow.
    if (seconds <= 0 || tau <= 0) return 1.0;
    return std::exp(-static_cast<double>(seconds) / tau);
}

std::atomic<bool> g_clamp_logged{false};

// a - b, never below 0; the first clamp of the process is logged.
double subtract_clamped(double a, double b, const char* what, const string& key) {
    // The tolerance grows with b. For b = 5000 it is 0.005, so a result of -0.001 becomes 0
    // silently while -1 is logged. The flag is exchanged only once the tolerance is exceeded, so
    // rounding noise does not use up the single warning.
    const double r = a - b;
    if (r >= 0) return r;
    // Rounding leaves tiny negatives after a contribution is taken away again: not worth a line.
    if (r < -1e-6 * (b > 1 ? b : 1) && !g_clamp_logged.exchange(true))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s of %s would go below 0 (%f); it is set to 0.\n", what, key.c_str(),
                 r);
    return 0;
}

// Returns buf, so that the call can stand among the arguments of a log line. If the conversion
// fails the text is empty; n must be at least 1.
const char* time_text(int64_t t, char* buf, size_t n) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm_buf;
    if (!localtime_r(&tt, &tm_buf) || !strftime(buf, n, "%a %b %d %H:%M:%S %Y", &tm_buf)) buf[0] = '\0';
    return buf;
}

}  // namespace

// ---- FairShare ----

const char* const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};
// Until setSettings runs both settings are 0, which means fair share is off and nothing decays.
std::atomic<int> FairShare::fair_share_total_shares{0};
std::atomic<int> FairShare::fair_share_interval{0};

const char* FairShare::orderName(int order) {
    // The range test comes before the indexing, as the order may be any int and the array has two
    // entries.
    return order == kReset || order == kRestore ? fair_share_orders[order] : "UNKNOWN";
}

string FairShare::formKey(const string& name, int type) {
    // keyPrefix gives "USER_" for any type other than kGroup, so an invalid type yields a user's
    // key: ("ops", 1) gives "GROUP_ops", but ("ops", 7) gives "USER_ops".
    const std::string_view prefix = keyPrefix(type);
    return string(std::string(prefix).append(name.c_str()).c_str());
}

void FairShare::setSettings(int totalShares, int intervalHours) {
    fair_share_total_shares.store(totalShares);
    fair_share_interval.store(intervalHours);
}

double FairShare::decaySeconds() { return static_cast<double>(fair_share_interval.load()) * 1200.0; }

// ---- FairShareData ----

const FieldTable& FairShareData::field_table() {
    static const FieldTable table("FairShareData", &Context::field_table(),
                                  {
                                      field<&FairShareData::name_>(kSpecFairShareName, "EntryName"),
                                      field<&FairShareData::key_>(kSpecFairShareKey, "Key").key(),
                                      field<&FairShareData::type_>(kSpecFairShareType, "Type"),
                                      field<&FairShareData::cpu_>(kSpecFairShareCpu, "UsedCpu"),
                                      field<&FairShareData::tlu_>(kSpecFairShareTlu, "UsedTlu"),
                                      field<&FairShareData::time_stamp_>(kSpecFairShareTimeStamp, "TimeStamp"),
                                  });
    return table;
}

// The record's lock is made when first taken (rank kRankRecord): only the central manager's table records are
// ever locked, the many copies (contributions, tables in transit) never are.
FairShareData::FairShareData() = default;

// The key is formed from the arguments; the values are not checked here, unlike those of a decoded
// record.
FairShareData::FairShareData(const string& name, int type, double cpu, double tlu, int64_t timeStamp)
    : name_(name),
      key_(FairShare::formKey(name, type)),
      type_(type),
      cpu_(cpu),
      tlu_(tlu),
      time_stamp_(timeStamp) {}

FairShareData::~FairShareData() = default;

int FairShareData::verify_content() {
    // The type has to be checked before the key is formed, because formKey would file an unknown
    // type as a user.
    if (type_ != FairShare::kUser && type_ != FairShare::kGroup) return 0;
    if (name_.empty()) return 0;
    // isfinite is needed beside the sign tests: a NaN compares false with everything and would
    // pass them.
    if (!std::isfinite(cpu_) || !std::isfinite(tlu_) || cpu_ < 0 || tlu_ < 0 || time_stamp_ < 0) return 0;
    // The key that came with the record is replaced, so key, name and type cannot disagree.
    key_ = FairShare::formKey(name_, type_);
    return 1;
}

void FairShareData::update(int64_t t) {
    if (t == 0) t = Clock::get().now();
    // A record without a time yet starts at t.
    if (time_stamp_ == 0) {
        time_stamp_ = t;
        return;
    }
    // Equal stamps need no work, and an earlier t must not move the stamp back, or the same span
    // would be decayed twice.
    if (t <= time_stamp_) return;
    const double f = decay_factor(t - time_stamp_);
    cpu_ *= f;
    tlu_ *= f;
    time_stamp_ = t;
}

void FairShareData::plus(const FairShareData& other) {
    // The later stamp is taken before update, which may move this record's stamp. If both are 0,
    // update falls back to the current time.
    const int64_t later = other.time_stamp_ > time_stamp_ ? other.time_stamp_ : time_stamp_;
    update(later);
    // Of the two factors, at least one is 1. With a 1 hour interval, 100 stamped 1000 plus 50
    // stamped 2200 gives 100 x exp(-1) + 50, about 86.8, stamped 2200.
    const double f = decay_factor(later - other.time_stamp_);
    cpu_ += other.cpu_ * f;
    tlu_ += other.tlu_ * f;
}

void FairShareData::minus(const FairShareData& other) {
    const int64_t later = other.time_stamp_ > time_stamp_ ? other.time_stamp_ : time_stamp_;
    update(later);
    const double f = decay_factor(later - other.time_stamp_);
    // Exponential decay makes this undo an earlier plus whatever time has passed, as long as the
    // interval stayed the same; what is left over is rounding, which the clamp absorbs.
    cpu_ = subtract_clamped(cpu_, other.cpu_ * f, "used CPU", key_);
    tlu_ = subtract_clamped(tlu_, other.tlu_ * f, "used C-node time", key_);
}

// Copies the figures as they stand, without decay, and leaves this record's own lock alone.
void FairShareData::copyFrom(const FairShareData& other) {
    name_ = other.name_;
    key_ = other.key_;
    type_ = other.type_;
    cpu_ = other.cpu_;
    tlu_ = other.tlu_;
    time_stamp_ = other.time_stamp_;
}

void FairShareData::printData(const char* caller) const {
    // Tested first so that the time text is not built when the flag is off.
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    char buf[64];
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Tlu: %lf, Time Stamp: %d(%s)\n", caller, key_.c_str(), cpu_,
             tlu_, static_cast<int>(time_stamp_), time_text(time_stamp_, buf, sizeof buf));
}

// p takes the lock exclusively, pr shares it among readers, and v gives up either kind. The count
// traced before the wait may be out of date by the time it is printed.
void FairShareData::writeLock(const char* caller) const {
    if (!dprintf_flag_is_set(kLockTrace)) {
        lock().p();
        return;
    }
    dprintfx(kLockTrace, "FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n", caller,
             key_.c_str(), lock().reader_count());
    lock().p();
    dprintfx(kLockTrace, "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", caller, lock().reader_count());
}

void FairShareData::readLock(const char* caller) const {
    if (!dprintf_flag_is_set(kLockTrace)) {
        lock().pr();
        return;
    }
    dprintfx(kLockTrace, "FAIRSHARE: %s: Attempting to lock FairShareData %s for read, value = %d\n", caller,
             key_.c_str(), lock().reader_count());
    lock().pr();
    dprintfx(kLockTrace, "FAIRSHARE: %s: Got FairShareData read lock, value = %d\n", caller, lock().reader_count());
}

void FairShareData::unlock(const char* caller) const {
    if (!dprintf_flag_is_set(kLockTrace)) {
        lock().v();
        return;
    }
    // Traced before the release, while this thread still holds the lock.
    dprintfx(kLockTrace, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", caller, key_.c_str(),
             lock().reader_count());
    lock().v();
}

// ---- keys ----

size_t FairShareKeyHash::operator()(std::string_view key) const { return fnv(kFnvOffset, key); }

size_t FairShareKeyHash::operator()(const FairShareKey& key) const {
    // Hashing prefix and then name must equal hashing the joined key text, or a look-up by type
    // and name would search the wrong bucket.
    return fnv(fnv(kFnvOffset, FairShare::keyPrefix(key.type)), key.name);
}

bool FairShareKeyEqual::operator()(const FairShareKey& a, std::string_view b) const {
    const std::string_view prefix = FairShare::keyPrefix(a.type);
    // The sizes are compared first, which also keeps the second substr within range: {kGroup,
    // "ops"} matches "GROUP_ops" since 9 = 6 + 3.
    return b.size() == prefix.size() + a.name.size() && b.substr(0, prefix.size()) == prefix &&
           b.substr(prefix.size()) == a.name;
}

// ---- FairShareHashtable ----

namespace {
// The versions of every table of the process, so that no two contents share one.
std::atomic<uint64_t> g_table_versions{0};
}  // namespace

FairShareHashtable::FairShareHashtable(const char* name)
    : name_(name && *name ? name : "NewTable"),
      lock_("FairShareHashtable", kRankFairShareTable),
      version_(g_table_versions.fetch_add(1, std::memory_order_relaxed) + 1) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.c_str());
}

// Takes no lock: nobody else may be using the table by now.
FairShareHashtable::~FairShareHashtable() { do_clear(); }

void FairShareHashtable::insert(const string& key, FairShareData* record, const char* caller) {
    writeLock(caller);
    do_insert(key, record);
    unlock(caller);
}

void FairShareHashtable::do_insert(const string& key, FairShareData* record) {
    // The new reference is taken before the old one is released, so filing the same record again
    // under its key cannot drop its last reference in between.
    record->get_ref(kRecordTag);
    auto [it, fresh] = map_.try_emplace(std::string(key.c_str()), record);
    if (!fresh) {
        it->second->rel_ref(kRecordTag);
        it->second = record;
    }
    changed();
}

void FairShareHashtable::changed() {
    // The release store pairs with the acquire load in version(): a reader that sees the new
    // number also sees the changes made before it.
    version_.store(g_table_versions.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

void FairShareHashtable::clear(const char* caller) {
    writeLock(caller);
    do_clear();
    unlock(caller);
}

void FairShareHashtable::do_clear() {
    for (auto& [key, record] : map_) record->rel_ref(kRecordTag);
    map_.clear();
    changed();
}

// A now of 0 makes each record read the clock for itself, so their stamps may differ. The version
// is renewed even if no figure changed.
void FairShareHashtable::update_all(const char* caller, int64_t now) {
    for (auto& [key, record] : map_) {
        record->update(now);
        record->printData(caller);
    }
    changed();
}

// The pointer comes without a reference of its own; a caller that keeps it after unlocking must
// take one first.
FairShareData* FairShareHashtable::find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

FairShareData* FairShareHashtable::find(int type, std::string_view name) const {
    // The transparent hash and comparison let the map search by type and name directly, with no
    // key text allocated.
    auto it = map_.find(FairShareKey{type, name});
    return it == map_.end() ? nullptr : it->second;
}

int FairShareHashtable::route(OxStream& s) {
    if (s.encoding()) {
        // The count goes out ahead of the records, so the table must not change until the loop
        // ends.
        int count = size();
        if (!s.route(count)) return 0;
        for (auto& [key, record] : map_) {
            Element* e = record;
            Element* const& ref = e;
            if (!s.route(ref)) return 0;
        }
        return 1;
    }
    if (!s.decoding()) return 1;
    int count = 0;
    // The bound is checked before the loop, so a count out of range fails before any record is
    // read.
    if (!s.route(count) || !s.checkBound(count, NetStream::kMaxArrayItems, "fair-share records")) return 0;
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        // A failure partway leaves the records already decoded in the table; the caller must not
        // take it as complete.
        if (!s.route(e) || !e) return 0;
        // The stream can deliver any element type, so the cast decides whether this one is a usage
        // record at all.
        auto* record = dynamic_cast<FairShareData*>(e);
        if (!record || !record->verify_content()) {
            Element::discard(e);
            return s.refuse("a fair-share table holds a record that is not a valid usage record");
        }
        // Filed under the key that verify_content has just formed. No lock is taken here, so a
        // shared table must be write-locked by the caller.
        do_insert(record->key_, record);
    }
    return 1;
}

void FairShareHashtable::writeLock(const char* caller) const {
    if (!dprintf_flag_is_set(kLockTrace)) {
        lock_.p();
        return;
    }
    dprintfx(kLockTrace, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", caller,
             name_.c_str(), lock_.reader_count());
    lock_.p();
    dprintfx(kLockTrace, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", caller,
             lock_.reader_count());
}

void FairShareHashtable::readLock(const char* caller) const {
    if (!dprintf_flag_is_set(kLockTrace)) {
        lock_.pr();
        return;
    }
    dprintfx(kLockTrace, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", caller,
             name_.c_str(), lock_.reader_count());
    lock_.pr();
    dprintfx(kLockTrace, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", caller,
             lock_.reader_count());
}

void FairShareHashtable::unlock(const char* caller) const {
    if (!dprintf_flag_is_set(kLockTrace)) {
        lock_.v();
        return;
    }
    // The name and count are read before v(), while the table is still held.
    dprintfx(kLockTrace, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", caller,
             name_.c_str(), lock_.reader_count());
    lock_.v();
}
