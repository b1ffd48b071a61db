// The schedd's side of moving a job to another cluster of the multicluster: the central manager's MoveJob
// order, the copy of the job sent to the target cluster's inbound schedd (the peer-private JobCopy 247),
// and that schedd's filing of the copy.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "net/TransAction.h"
#include "peers/Schedd.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class StreamMachineQueue;

// MoveJob 143 from the central manager: the move record (job id, target cluster); answered 1 once read.
// The job then goes to the target cluster's inbound schedd as a JobCopy. When that schedd has filed it,
// every step of the job here is removed (JobRemoved 8 to the central manager); when the copy cannot be
// made (no such job or cluster, the inbound schedd cannot be reached or refuses it), the central manager
// is told to clear the steps' move hold (Hold type 3), and the job waits here again.
class ScheddMoveJob : public ScheddOrder {
  public:
    using ScheddOrder::ScheddOrder;
    // The move's exchanges run without the process-wide control lock.
    void set_thread_control() override;
    void exchange(Schedd& schedd) override;
};

// JobCopy 247 from the schedd of another member cluster: a kind word (2: a moved job, filed under this
// schedd's own number), the sending cluster's name, the job command file text, then the job with its
// directive lines. Answered with a code (a ScheddJobs code; 0 filed) and the job's new id, or the reason.
// Only a daemon peer on a host of another member is served.
class ScheddJobCopy : public InboundTransAction {
  public:
    static constexpr int kKindMove = 2;

    ScheddJobCopy(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override;
    void do_command() override;
};

// The queues of the job copies, one per inbound schedd of the target clusters, and the moves under way.
class ScheddMoves {
  public:
    ScheddMoves();
    ~ScheddMoves();

    // Starts the move of the job to the cluster: false (logged) when no job of that id is kept here or
    // the cluster's stanza names no inbound schedd, and the caller undoes the move.
    bool start(Schedd& schedd, const string& jobId, const string& cluster);
    // Every queue stops (its orders are dropped unsent).
    void stop();

    // Asks the central manager to clear the move hold of the job's steps (Hold type 3 for the job).
    static void undo(Schedd& schedd, const string& jobId);

  private:
    Semaphore lock_;
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> queues_;  // by "host:port"
};
