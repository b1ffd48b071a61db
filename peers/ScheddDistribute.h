// Oxbar_schedd in a multicluster: the multicluster record of a scale-across job, the copies of a job sent
// to other clusters' inbound schedds (DistributeJob 173 from the central manager, JobCopy 247 between
// schedds), the shares of a scale-across step that run on other clusters (ShareState 248 to the job's home
// schedd) and the central manager's multicluster orders (ClusterDown 187, SendJobMap 108,
// RemoveDuplicateRemoteJob 148).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/TransAction.h"
#include "stream/NetStream.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Job;
class Schedd;
class Step;
class StreamMachineQueue;

// Peer-private codes between the schedds of a multicluster (net/AllCommands.h).
inline constexpr int kJobCopyCode = 247;     // JOB_COPY
inline constexpr int kShareStateCode = 248;  // SHARE_STATE
// The kinds of a JobCopy: a scale-across job's copy (the same job id), a moved job (the receiver's number).
inline constexpr int kJobCopyDistribute = 1;
inline constexpr int kJobCopyMove = 2;

// What a share of a scale-across step reports to the job's home schedd.
enum class ShareState : int { kStarted = 1, kEnded = 2 };

// The schedd's side of the multicluster: one queue per member cluster toward its first inbound schedd, and
// for each scale-across step this schedd started for the MAIN, the clusters whose shares run or have ended.
class ScheddClusters {
  public:
    ScheddClusters();
    ~ScheddClusters();
    ScheddClusters(const ScheddClusters&) = delete;
    ScheddClusters& operator=(const ScheddClusters&) = delete;

    // Ends the queues (before the schedd goes).
    void stop();

    // Gives a scale-across job its multicluster record: submitted here, scheduled by the MAIN, this
    // schedd the one that numbered it, every scale-across member asked (any).
    static void giveClusterInfo(Schedd& schedd, Job& job);

    // Queues t to the inbound schedd of the named member; false (t purged and freed, here or by the
    // queue) when the member is unknown, names no inbound schedd or its queue refuses it.
    bool queueToCluster(const string& cluster, OutboundTransAction* t);

    // RefetchJobs: a copy of every scale-across job submitted here whose steps have not all ended goes to
    // each of clusters again. The number of copies queued.
    int resendCopies(Schedd& schedd, const std::vector<string>& clusters);

    // ---- the home schedd of a scale-across step ----
    // The MAIN started the step (110) on these clusters: it waits for their shares.
    void startWaiting(Schedd& schedd, const string& stepId, const std::vector<string>& clusters, int timeoutSeconds);
    // A share's report; answers whether the step is one of ours.
    bool shareReport(Schedd& schedd, const string& stepId, const string& cluster, ShareState state);
    // The time-out of the shares' start: a step whose shares do not all run by then is vacated.
    void checkTimeouts(Schedd& schedd);

    // ---- an inbound schedd ----
    // A copy filed here before came again: the MAIN sends its jobs anew when a member comes back or its
    // own central manager starts over, and waits for each member's central manager to report the copy
    // it holds. A JobNew of a job the central manager has already says nothing to it, so the schedd
    // resets itself there (ScheddReset 22): the central manager takes every job again (SendAllJobs) and
    // reports each distributed copy to the MAIN. One reset waits in the queue at a time.
    void copyCameAgain(Schedd& schedd);

    // SendJobMap: the maps a cluster keeps of a job of this schedd (in memory, the newest of each cluster).
    // The maps of jobs no longer kept (not among kept, the ids of the schedd's jobs) go at the same time.
    void storeMaps(const string& jobId, const string& cluster, datum jobMap, datum credMap,
                   const std::set<std::string>& kept);
    bool hasMaps(const string& jobId, const string& cluster);
    // Copies of the maps the cluster keeps of the job; false (nothing copied) when it keeps none.
    bool maps(const string& jobId, const string& cluster, datum* jobMap, datum* credMap);

  private:
    // Reports the central manager the progress the shares made: every one started, every one ended.
    void evaluate(Schedd& schedd, const string& stepId);

    struct Waiting {
        bool known = false;  // the start order came (the clusters and the deadline are set)
        std::set<std::string> clusters;
        std::set<std::string> started;
        std::set<std::string> ended;
        int64_t deadline = 0;
        bool running = false;
    };

    // "schedd clusters": a leaf.
    Semaphore lock_;
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> queues_;
    std::map<std::string, Waiting> waiting_;
    std::map<std::pair<std::string, std::string>, std::pair<datum, datum>> maps_;
    bool reset_pending_ = false;  // a ScheddReset for copies that came again is queued
    bool stopped_ = false;
};

// DistributeJob 173 from the central manager: the job id and the clusters (a string-array element). Answers
// 0 when the job is kept here (its copy goes to each cluster's inbound schedd), 2 when it is not.
class ScheddDistributeJob : public InboundTransAction {
  public:
    ScheddDistributeJob(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

// JobCopy 247 to another cluster's inbound schedd: the sending cluster's name, the job (an element), the
// text of its job command file and the kind (kJobCopyDistribute); one int back, 0 when the copy is filed (or
// was already). Given up after a
// few tries, or refused, the central manager hears DistributeFailCmd 183 (reason 1: try later; 0: refused).
class ScheddJobCopyOut : public OutboundTransAction {
  public:
    ScheddJobCopyOut(Job* job, string cluster, string jcf);
    ~ScheddJobCopyOut() override;
    void do_command() override;
    int reInit(int failures) override;
    static constexpr int kTries = 3;

  private:
    void failed(int reason);
    Job* job_;
    string cluster_, jcf_;
    bool told_ = false;
};

// JobCopy 247 at an inbound schedd: files the copy (the distributed flag on each step, the same job id, this
// schedd its schedd host) and sends it to its central manager with the next JobNew; a copy kept already is
// answered as filed and makes the central manager take the schedd's jobs again (copyCameAgain).
class ScheddJobCopyIn : public InboundTransAction {
  public:
    ScheddJobCopyIn(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;
};

// ShareState 248 to the job's home schedd: this cluster's name, the step id, the state (1 started, 2 ended);
// one int back, 1 when the home schedd keeps the step.
class ScheddShareStateOut : public OutboundTransAction {
  public:
    ScheddShareStateOut(string cluster, string stepId, ShareState state);
    // 3: the home schedd ends a share that started.
    ScheddShareStateOut(string cluster, string stepId, int state);
    void do_command() override;
    int reInit(int failures) override { return failures < 5 ? 1 : 0; }

  private:
    string cluster_, step_id_;
    int state_;
};

class ScheddShareStateIn : public InboundTransAction {
  public:
    ScheddShareStateIn(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;
};

// Tells the home schedd of a distributed step that its share here started or ended; nothing for a step
// that is no distributed copy.
void report_share(Schedd& schedd, const string& stepId, ShareState state);

// DistributeFailCmd 183 to the central manager: the step id, the reason, the cluster's name.
class ScheddDistributeFail : public OutboundTransAction {
  public:
    ScheddDistributeFail(string stepId, int reason, string cluster);
    void do_command() override;
    int reInit(int failures) override { return failures < 3 ? 1 : 0; }

  private:
    string step_id_;
    int reason_;
    string cluster_;
};

// ClusterDown 187 (the cluster's name and its step ids), SendJobMap 108 (the maps are stored with the job)
// and RemoveDuplicateRemoteJob 148 (answered 1) from the central manager.
class ScheddClusterDown : public InboundTransAction {
  public:
    ScheddClusterDown(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
class ScheddSendJobMap : public InboundTransAction {
  public:
    ScheddSendJobMap(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
class ScheddRemoveDuplicateRemoteJob : public InboundTransAction {
  public:
    ScheddRemoveDuplicateRemoteJob(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
