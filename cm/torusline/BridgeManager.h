// The central manager's bridge manager: what the control system says of its jobs (which job holds which
// partition, each job's number), the counts of queued and running Torusline steps, and the BP drain file.
#pragma once

#include <unordered_map>

#include "thread/Semaphore.h"
#include "torusline/TlManager.h"
#include "torusline/TlRecords.h"
#include "util/Installed.h"
#include "util/String.h"
#include "util/Vector.h"

// The daemon installs its bridge manager (the reservations read the active indicator through it).
class cmTlManager : public TlManager, public Installed<cmTlManager> {
  public:
    cmTlManager();

    Semaphore& lock() { return lock_; }

    // Reads the control system's jobs; for every job id in ids sets numbers and states at its index.
    // kSuccess or kError (the tables keep their old contents when the list cannot be read).
    return_codes loadJobs(Vector<string>& ids, Vector<int>& numbers, Vector<int>& states);
    // The job that holds the partition, or null.
    const string* partitionToJob(const string& partition) const;
    // The control-system number of the job, or null.
    const int* jobToDbJob(const string& job) const;

    // Called by the step queues for every Torusline step queued or taken off its queue.
    void incrementTlJobCounts(int state);
    void decrementTlJobCounts(int state);
    void getTlJobCounts(int& steps, int& running);

    // Marks the BPs that the drain file (OX_BP_DRAIN_FILE) names, after clearing every mark: 0, or -1 when
    // no file is named or it cannot be opened. drained (may be null) receives name -> BP of the marked BPs.
    int readBPDrainFile(TlMachine* machine,
                        std::unordered_map<string, TlBP*, StringHash>* drained = nullptr) const;
    // The same with the file named (empty: none).
    static int readBPDrainFile(TlMachine* machine, const string& path,
                               std::unordered_map<string, TlBP*, StringHash>* drained);

  private:
    Semaphore lock_;
    std::unordered_map<string, int, StringHash> job_numbers_;
    std::unordered_map<string, string, StringHash> partition_owners_;
    int tl_steps_ = 0;
    int tl_running_steps_ = 0;
    Semaphore job_count_lock_;
};
