// Fair share in the central manager: the share figures, the table of user and group usage that the schedds
// contribute to, and its save file.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "job/FairShare.h"
#include "util/String.h"
#include "util/Vector.h"

class OxConfig;

// One record of the central manager's table: the sum of each schedd's latest contribution, with the
// contributions themselves (by schedd name) and the share counts derived from the sum.
class cmFairShareData : public FairShareData {
public:
    // A new record copied from a schedd's record, which becomes its first contribution.
    cmFairShareData(const string& schedd, const FairShareData& record);
    ~cmFairShareData() override;

    // Recomputes both share counts from the usage and the cluster figures; answers the used shares.
    int calculate_used_shares();
    // Decays the record to t (0: now) and recomputes the counts; answers the used shares.
    int update_shares(int64_t t);
    // Replaces the schedd's contribution with incoming, unless the one kept is newer. REQUIRES: the record's
    // write lock held.
    void updateExistingRecord(const string& schedd, const FairShareData& incoming, const char* caller);
    void printData(const char* caller) const override;

    // The counts as of published_at() (the time stamp they were computed at), readable without the record's
    // lock: a look-up within that second takes them as they are. Set with the counts under the record's lock.
    int publishedUsed() const { return published_used_.load(std::memory_order_relaxed); }
    int publishedTl() const { return published_tl_.load(std::memory_order_relaxed); }
    int64_t publishedAt() const { return published_at_.load(std::memory_order_acquire); }

    FairShareHashtable scheddContributions;
    int used_shares = 0;
    int used_tl_shares = 0;

private:
    std::atomic<int> published_used_{0};
    std::atomic<int> published_tl_{0};
    std::atomic<int64_t> published_at_{-1};
};

// The counts a user or group last took from the table, with the table version and the second they hold for:
// every step of the owner takes them without a look-up while neither changes. Lock-free, as steps of one owner
// may be prioritised on several threads: a writer marks the entry busy (an odd sequence) while it writes, and
// a reader takes the counts only when the same even sequence stands before and after it reads them; a writer
// that finds the entry busy leaves it.
class FairShareCountsCache {
public:
    // The counts for version and second, when they are the ones kept.
    bool get(uint64_t version, int64_t second, int* used, int* tl) const;
    void put(uint64_t version, int64_t second, int used, int tl);

private:
    std::atomic<uint64_t> sequence_{0};
    std::atomic<uint64_t> version_{0};
    std::atomic<int64_t> second_{0};
    std::atomic<int> used_{0};
    std::atomic<int> tl_{0};
};

// One entry of a query's answer.
struct FairShareEntry {
    string name;
    int type = 0;
    int allocated = 0;
    int used = 0;
    int used_tl = 0;
};

// The central manager's table ("globalCMFairShareHashtable").
//
// Merges, the decay run and the clear take the table's lock for writing; look-ups, queries and saves take it
// for reading and each record's lock for writing. Between a reset's clear and a schedd's acknowledgement of
// its order the schedd's merges are held back (answered, not merged), so no usage from before the reset
// returns.
class cmFairShareHashtable : public FairShareHashtable {
public:
    explicit cmFairShareHashtable(const char* name);
    ~cmFairShareHashtable() override;

    // Merges one schedd record. REQUIRES: the table's write lock held.
    void updateOneRecord(const string& schedd, const FairShareData& record, const char* caller);
    // Merges a schedd's whole table as that schedd's contribution and notes when it sent it. Answers false
    // (merging nothing) while the schedd's merges are held back.
    bool receiveNewData(const string& schedd, const FairShareHashtable* table, const char* caller);
    // The schedd acknowledged its RESET or RESTORE order: its merges count again, and a RESTORE's table
    // (restored, else null) is merged as its contribution, both under one hold of the table's lock.
    void acknowledgeOrder(const string& schedd, const FairShareHashtable* restored, const char* caller);
    // Decays every record to now.
    void update_ALL(const char* caller);
    // The used shares of a user or group (tl: its used Torusline shares); 0 and 0 without a record. Takes the
    // table's lock for reading only; builds no key text.
    int get_used_shares(int type, std::string_view name, int* tl);
    // A step's four counts under one hold of the table's lock: user used and Torusline shares, then the
    // group's (an empty name gives 0 and 0).
    void get_step_shares(std::string_view user, std::string_view group, int out[4]);
    // The same through the owners' caches (null: none): counts kept for this table version and second are
    // taken without the lock; the others are looked up under one hold of it and kept.
    void get_step_shares(std::string_view user, FairShareCountsCache* userCache, std::string_view group,
                         FairShareCountsCache* groupCache, int out[4]);

    // The entries of every record (allocated shares left 0: the caller fills them from the user and group
    // records, which it may not read under the table's lock).
    std::vector<FairShareEntry> getQueryData();
    // The entries of the named users, then the named groups; a name without a record gives 0 used shares.
    std::vector<FairShareEntry> getQueryData(const Vector<string>& users, const Vector<string>& groups);

    // The contributing schedds by their machines' state: up machine names, down names (a machine the daemon
    // does not know is logged and in neither). Answers the number down.
    int checkSchedds(std::vector<string>* up, std::vector<string>* down);
    // When each schedd last sent its table (seconds), by name.
    std::map<std::string, int64_t> contributingSchedds() const;

    // Empties the table and holds back the merges of the schedds until each acknowledges its order.
    void clearForOrders(const std::vector<string>& schedds, const char* caller);
    // The schedd acknowledged its order: its merges count again.
    void releaseSchedd(const string& schedd);
    bool isHeldBack(const string& schedd) const;

    // The save file's text: the header line and one line per record, each shifted by kLineShift.
    std::string saveText(const char* caller);
    // Writes saveText to f in one write and flushes it: 0, the error number of a failed write, -1 without f.
    int saveToFile(FILE* f);
    // A new table read from a save file's text, or null when a line is refused (logged).
    static FairShareHashtable* restoreFromText(std::string_view text, const char* tableName);
    static FairShareHashtable* restoreFromFile(FILE* f, const char* tableName);

    // The line shift of the save file (added to every byte before its newline, modulo 256).
    static constexpr unsigned char kLineShift = 0x17;
    // Longest line a restore reads.
    static constexpr size_t kMaxLine = 1023;

private:
    cmFairShareData* record_locked(int type, std::string_view name) const { return as_cm(find(type, name)); }
    static cmFairShareData* as_cm(FairShareData* d) { return static_cast<cmFairShareData*>(d); }
    // Refreshes a record's counts under its lock (REQUIRES: the table's lock held) and answers them.
    static FairShareEntry entry_of(cmFairShareData* record);
    // One key's counts at now. REQUIRES: the table's lock held.
    void shares_locked(int type, std::string_view name, int64_t now, int* used, int* tl) const;
    // REQUIRES: the table's write lock held.
    void merge_locked(const string& schedd, const FairShareHashtable& table, const char* caller);

    std::map<std::string, int64_t> contributing_schedds_;
    std::set<std::string> held_back_;
};

// The cluster figures that turn usage into shares, and the daemon's table.
class cmFairShare {
public:
    // Processors and Torusline compute nodes of the cluster, and the seconds of one share; read without a lock
    // by every SYSPRIO look-up.
    static std::atomic<int> number_of_processors;
    static std::atomic<int> number_of_TL_cnodes;
    static std::atomic<double> cpu_per_share;
    static std::atomic<double> cnode_seconds_per_share;

    // The platform's fair-share settings as the configuration gives them.
    static bool isOn(const OxConfig& config);
    // Takes FAIR_SHARE_TOTAL_SHARES and FAIR_SHARE_INTERVAL into the platform settings (FairShare).
    static void takeSettings(const OxConfig& config);
    // Takes FAIR_SHARE_TOTAL_SHARES and FAIR_SHARE_INTERVAL into the platform settings, recomputes the share
    // figures and logs them; who names the caller ("cm::config", "cm::reconfig").
    static void updateShareFigures(const OxConfig& config, const char* who);
    static void calculateCpuPerShare(const char* caller);
    static void calculateCnodeSecondsPerShare(const char* caller);

    // A machine's processors as its startd reports them: its latest count replaces its earlier one.
    static void addProcessors(int cpus, const string& machine, const char* caller);
    // Forgets the machines not in configured (reconfiguration).
    static void keepMachines(const std::set<std::string>& configured, const char* caller);
    // The processor count of one machine (0 when it never reported).
    static int processorsOf(const string& machine);
    // Stand-in: set by the Torusline resource refresh, which is not built; the count stays 0.
    static void setNumberOfTlCnodes(int count, const char* caller);

    // Creates the daemon's table, replacing one an earlier daemon object left (no thread may use it then).
    static void createTable(const char* name);
    static const string& tableName();
    static cmFairShareHashtable* table();
    // Whether the look-ups give shares at all: fair share on and a share figure that can be divided by.
    static bool sharesApply();
};
