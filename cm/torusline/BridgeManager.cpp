// The bridge manager: control-system jobs, Torusline step counts and the BP drain file.
#include "cm/torusline/BridgeManager.h"

#include <regex.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cm/torusline/BridgeItems.h"
#include "cm/torusline/TlFlags.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/LockRanks.h"
#include "torusline/TlBridgeCodes.h"

using namespace tlcode;
using namespace tlbridge;

namespace {

using tlflags::kLockTrace;
using tlflags::kTlSched;
using tlflags::kTlTrace;

// A drain-file line longer than this is not a BP pattern.
constexpr size_t kDrainLineMax = 254;
// The step states the two counters tell apart: 3 and 7 count as running, 14 is left out of both
// counts.
constexpr int kStateRunning = 3;
constexpr int kStateVacatePending = 7;
constexpr int kStateLost = 14;

// The BP name patterns of the drain file (POSIX extended expressions); a name drains when any matches.
class BPPatterns {
  public:
    // regcomp allocates memory behind each regex_t that the vector does not release by itself,
    // hence the regfree for each. An instance must not be copied, or the same memory would be
    // freed twice.
    ~BPPatterns() {
        for (regex_t& r : compiled_) ::regfree(&r);
    }
    bool add(const char* pattern) {
        regex_t r;
        // A pattern that fails to compile is not stored, so the destructor frees only compiled
        // ones. REG_NOSUB fits because matches() asks only whether there is a match, not where.
        if (::regcomp(&r, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
        compiled_.push_back(r);
        return true;
    }
    // The search is not anchored: the pattern R01 also matches R010 unless it is written with ^
    // and $. With no patterns nothing matches.
    bool matches(const char* name) const {
        for (const regex_t& r : compiled_)
            if (::regexec(&r, name, 0, nullptr, 0) == 0) return true;
        return false;
    }

  private:
    std::vector<regex_t> compiled_;
};

// Holds the count lock for the enclosing scope, so that early returns in the counting methods
// release it too.
struct LockTrace {
    Semaphore& s;
    LockTrace(Semaphore& l, bool write) : s(l) {
        dprintfx(kLockTrace, "LOCK: Attempting to lock %s for %s\n", "tl_job_count_lock",
                 write ? "write" : "read");
        write ? s.p() : s.pr();
    }
    ~LockTrace() {
        s.v();
        dprintfx(kLockTrace, "LOCK: Releasing lock on %s\n", "tl_job_count_lock");
    }
};

}  // namespace

cmTlManager::cmTlManager()
    : lock_("tl_manager.lock", kRankTlManager), job_count_lock_("tl_job_count_lock", kRankLeaf) {}

// Takes no lock itself. It rebuilds the tables that partitionToJob and jobToDbJob read, so callers
// must keep those calls apart from it. numbers and states must be at least as long as ids; entries
// for jobs the control system does not list keep the values they came with.
TlManager::return_codes cmTlManager::loadJobs(Vector<string>& ids, Vector<int>& numbers,
                                              Vector<int>& states) {
    static const char* kWhere =
        "TlManager::return_codes cmTlManager::loadJobs(Vector<string>&, Vector<int>&, Vector<int>&)";
    rm_job_list_t* list = nullptr;
    if (rm_get_jobs_p(4095, &list) != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n",
                 kWhere);
        return kError;
    }
    // Cleared only once the list is in hand. If an item read fails later, the tables hold just the
    // jobs read before it and the answer is kError.
    job_numbers_.clear();
    partition_owners_.clear();
    int count = 0;
    int rc = getInt(list, kJobListCount, count);
    for (int i = 0; rc == 0 && i < count; ++i) {
        rm_job_t* job = nullptr;
        string jobId, partition;
        int number = 0, state = 0;
        // The list is walked by a "first" code and then repeated "next" codes, so elements must be
        // fetched in order, without skipping one.
        rc = getHandle(list, listCode(kJobListFirst, i), job);
        if (rc == 0)
            rc = getText(job, kJobId, jobId) + getText(job, kJobPartitionId, partition) +
                 getInt(job, kJobDbId, number) + getInt(job, kJobState, state);
        if (rc != 0) break;
        dprintfx(D_ALWAYS, "OX: TL: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", number,
                 jobId.c_str(), state, partition.c_str());
        job_numbers_[jobId] = number;
        int at = ids.locate(jobId, 0);
        if (at >= 0) {
            numbers[at] = number;
            states[at] = state;
        }
        // A job in state 0, 3 or 5 does not count as holding its partition. When two other jobs
        // name the same partition, the later one in the list wins.
        if (!partition.empty() && state != 0 && state != 3 && state != 5)
            partition_owners_[partition] = jobId;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n",
                 kWhere);
        rm_free_job_list_p(list);
        return kError;
    }
    dprintfx(kTlSched, "TL: loadJobs() retrieved %d jobs total.\n", count);
    rm_free_job_list_p(list);
    return kSuccess;
}

// The pointer leads into the table and is good only until the next loadJobs clears it.
const string* cmTlManager::partitionToJob(const string& partition) const {
    auto it = partition_owners_.find(partition);
    return it == partition_owners_.end() ? nullptr : &it->second;
}

const int* cmTlManager::jobToDbJob(const string& job) const {
    auto it = job_numbers_.find(job);
    return it == job_numbers_.end() ? nullptr : &it->second;
}

// Running steps are a subset of all steps: state 3 or 7 raises both counts, any other counted
// state only the first.
void cmTlManager::incrementTlJobCounts(int state) {
    LockTrace hold(job_count_lock_, true);
    // A step taken off as lost is not counted going in; see the decrement for its way out.
    if (state == kStateLost) return;
    ++tl_steps_;
    if (state == kStateRunning || state == kStateVacatePending) ++tl_running_steps_;
}

// The counts stay matched when a step leaves with the same class of state it came in with: in with
// 3 and out with 7 restores both.
void cmTlManager::decrementTlJobCounts(int state) {
    LockTrace hold(job_count_lock_, true);
    // Lost steps were never counted: taking one off must not count another step out.
    if (state == kStateLost) return;
    // Both counts stop at zero, so a surplus call cannot make them negative.
    if (tl_steps_ > 0) --tl_steps_;
    if ((state == kStateRunning || state == kStateVacatePending) && tl_running_steps_ > 0)
        --tl_running_steps_;
}

void cmTlManager::getTlJobCounts(int& steps, int& running) {
    // One read lock covers both values, so they belong to the same moment.
    LockTrace hold(job_count_lock_, false);
    steps = tl_steps_;
    running = tl_running_steps_;
}

// An unset variable and an empty one are treated alike: the marks are cleared and the answer is
// -1.
int cmTlManager::readBPDrainFile(TlMachine* machine,
                                 std::unordered_map<string, TlBP*, StringHash>* drained) const {
    const char* env = std::getenv("OX_BP_DRAIN_FILE");
    return readBPDrainFile(machine, env ? string(env) : string(), drained);
}

int cmTlManager::readBPDrainFile(TlMachine* machine, const string& path,
                                 std::unordered_map<string, TlBP*, StringHash>* drained) {
    static const char* kWhere = "int cmTlManager::readBPDrainFile(cmTlMachine*) const";
    if (drained) drained->clear();
    dprintfx(kTlTrace, "OX_BP_DRAIN_FILE=%s\n", path.c_str());
    if (!machine) return -1;
    UiList<TlBP>::cursor_t cur = nullptr;
    // The old marks go before the path is looked at, so a missing or unreadable file leaves no BP
    // drained.
    for (TlBP* bp = machine->bps_.list().next(cur); bp; bp = machine->bps_.list().next(cur)) bp->drained_ = 0;
    if (path.empty()) {
        dprintfx(kTlTrace, "%s: Environment variable, OX_BP_DRAIN_FILE, is not set\n", "readBPDrainFile");
        return -1;
    }
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        int e = errno;
        dprintfx(D_ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", kWhere,
                 path.c_str(), e, std::strerror(e));
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    BPPatterns patterns;
    // getline allocates this buffer and enlarges it as needed; it is reused for every line and
    // freed once after the loop.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineNo = 0;
    while ((n = ::getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        std::string text(line, static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // An overlong line is no BP name: it is left out, and the lines after it still count.
        if (text.size() > kDrainLineMax) {
            dprintfx(D_ALWAYS,
                     "TL: %s: line %d of the drain bp file %s is longer than %zu characters; skipped\n",
                     "readBPDrainFile", lineNo, path.c_str(), kDrainLineMax);
            continue;
        }
        size_t b = 0, e = text.size();
        while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
        text = text.substr(b, e - b);
        // A # anywhere drops the whole line, not just the text behind it: "R01 # spare" adds no
        // pattern.
        if (text.empty() || text.find('#') != std::string::npos) continue;
        if (!patterns.add(text.c_str()))
            dprintfx(D_ALWAYS, "TL: %s: line %d of the drain bp file %s is no pattern: %s\n",
                     "readBPDrainFile", lineNo, path.c_str(), text.c_str());
    }
    std::free(line);
    string names;
    // A null cursor starts the walk at the head of the list again.
    cur = nullptr;
    for (TlBP* bp = machine->bps_.list().next(cur); bp; bp = machine->bps_.list().next(cur)) {
        if (!patterns.matches(bp->name_.c_str())) continue;
        if (drained) (*drained)[bp->name_] = bp;
        // cmTlPartition::isOnDrain reads this mark.
        bp->drained_ = 1;
        names += bp->name_ + " ";
    }
    dprintfx(kTlSched, "TL: %s: BPs drained: %s\n", "readBPDrainFile", names.c_str());
    return 0;
}
