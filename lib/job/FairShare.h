// Fair share: the usage records of users and groups, their decay, and the tables that hold them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "job/Context.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class OxStream;

// Context sub-type of a usage record.
inline constexpr int kTypeFairShareData = 140;

// Field codes of FairShareData (the table's name travels as kSpecTableName, 108001).
inline constexpr OX_Specification kSpecFairShareName = OX_Specification(108101);
inline constexpr OX_Specification kSpecFairShareKey = OX_Specification(108102);
inline constexpr OX_Specification kSpecFairShareType = OX_Specification(108103);
inline constexpr OX_Specification kSpecFairShareCpu = OX_Specification(108104);
inline constexpr OX_Specification kSpecFairShareTlu = OX_Specification(108105);
inline constexpr OX_Specification kSpecFairShareTimeStamp = OX_Specification(108106);

// The process's fair-share settings and the names shared by every daemon.
class FairShare {
public:
    enum Type : int { kUser = 0, kGroup = 1 };
    enum Order : int { kReset = 0, kRestore = 1 };

    // The order texts, by Order.
    static const char* const fair_share_orders[2];
    static const char* orderName(int order);

    // "USER_<name>" or "GROUP_<name>".
    static string formKey(const string& name, int type);
    static std::string_view keyPrefix(int type) { return type == kGroup ? "GROUP_" : "USER_"; }

    // Fair share is on while FAIR_SHARE_TOTAL_SHARES is above 0.
    static bool isOn(int totalShares) { return totalShares > 0; }

    // FAIR_SHARE_TOTAL_SHARES and FAIR_SHARE_INTERVAL (hours) as the daemon's configuration gives them; the
    // decay runs by the interval.
    static std::atomic<int> fair_share_total_shares;
    static std::atomic<int> fair_share_interval;
    static void setSettings(int totalShares, int intervalHours);
    // The decay's time constant in seconds: FAIR_SHARE_INTERVAL x 1200 (0: no decay).
    static double decaySeconds();
};

// One user's or group's usage: CPU seconds and Torusline C-node seconds, decayed to the time stamp. The
// record's own lock (rank 960, made when first taken) guards the figures while the record sits in a table.
class FairShareData : public Context {
    OX_FIELDS(FairShareData)

    FairShareData();
    FairShareData(const string& name, int type, double cpu, double tlu, int64_t timeStamp);
    ~FairShareData() override;
    OX_Type sub_type() const override { return OX_Type(kTypeFairShareData); }
    int matches(Element*) override { return 0; }
    int enableRoute() override { return 1; }
    // The decoded record must name a user or group (type 0 or 1, a name), with finite usage of at least 0
    // and a time stamp of at least 0; the key is formed again from them.
    int verify_content() override;

    // Decays both usages from the time stamp to t (t == 0: now) and sets the stamp to t. A t before the stamp
    // changes nothing: usage never grows by decay.
    void update(int64_t t);
    // Adds (subtracts) other's usage after decaying both to the later stamp, so that a contribution taken away
    // is the one that was added. A usage never goes below 0.
    void plus(const FairShareData& other);
    void minus(const FairShareData& other);
    // The figures of another record (name, key, type, usage, stamp).
    void copyFrom(const FairShareData& other);
    virtual void printData(const char* caller) const;

    // The record's lock (the table's lock is always taken first).
    Semaphore& lock() const { return context_lock_.get(); }
    void writeLock(const char* caller) const;
    void readLock(const char* caller) const;
    void unlock(const char* caller) const;

    string name_;
    string key_;
    int type_ = FairShare::kUser;
    double cpu_ = 0;
    double tlu_ = 0;
    int64_t time_stamp_ = 0;
};

// Key look-up without building the key text: a type and a name stand for FairShare::formKey(name, type).
struct FairShareKey {
    int type;
    std::string_view name;
};

struct FairShareKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
    size_t operator()(const std::string& key) const { return (*this)(std::string_view(key)); }
    size_t operator()(const FairShareKey& key) const;
};

struct FairShareKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const FairShareKey& a, std::string_view b) const;
    bool operator()(std::string_view a, const FairShareKey& b) const { return (*this)(b, a); }
};

// A named table of usage records by key, with its read/write lock (rank 950, before any record's). The
// table holds one reference on each record.
//
// Stream form: the records' count (XDR int), then each record as a context element (sub-type 140, full form).
// A decoded table whose count is out of bounds, or holding a record that is not a valid usage record, fails;
// of two records with the same key the later one is kept.
class FairShareHashtable {
public:
    using Map = std::unordered_map<std::string, FairShareData*, FairShareKeyHash, FairShareKeyEqual>;

    explicit FairShareHashtable(const char* name = nullptr);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    const string& name() const { return name_; }

    // Files the record under key, replacing (and releasing) a record filed there before; the table takes a
    // reference. insert and clear take the table's write lock; the do_ forms expect it held.
    void insert(const string& key, FairShareData* record, const char* caller);
    void do_insert(const string& key, FairShareData* record);
    void clear(const char* caller);
    void do_clear();
    // Decays every record to now. REQUIRES: the table's lock held (or the table not shared).
    void update_all(const char* caller, int64_t now);

    // REQUIRES: the table's lock held.
    FairShareData* find(std::string_view key) const;
    FairShareData* find(int type, std::string_view name) const;
    int size() const { return static_cast<int>(map_.size()); }
    const Map& records() const { return map_; }

    // The table's stream form in the stream's direction (decoding adds to what the table holds). 1 or 0.
    virtual int route(OxStream& s);

    Semaphore& lock() const { return lock_; }
    void writeLock(const char* caller) const;
    void readLock(const char* caller) const;
    void unlock(const char* caller) const;

    // The version of the records: a number no other table and no earlier content of this one had, renewed by
    // every change (insert, clear, decay run, merge). What a reader took from the table holds while the
    // version stays. Readable without the lock.
    uint64_t version() const { return version_.load(std::memory_order_acquire); }

protected:
    // Renews the version. REQUIRES: the table's write lock held (or the table not shared), the change made.
    void changed();

    string name_;
    Map map_;
    mutable Semaphore lock_;

private:
    std::atomic<uint64_t> version_;
};
