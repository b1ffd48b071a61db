// The schedd's side of moving a job to another cluster of the multicluster: the central manager's MoveJob
// order, the copy of the job sent to the target cluster's inbound schedd (the peer-private JobCopy 247 of
// kind kJobCopyMove, peers/ScheddDistribute.h), and that schedd's filing of the copy.
#pragma once

#include "net/TransAction.h"
#include "peers/Schedd.h"
#include "util/String.h"

class Job;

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

// Files a moved job that the schedd of another member (cluster) sent in a JobCopy of kind kJobCopyMove:
// keeps of sent what a job command file can say, its owner (who must be known here), submitting host and
// queue date, checks class and group as a submission and files it under this schedd's own number (it goes
// to the central manager with the next JobNew). A ScheddJobs code; *text the new job id, or the reason.
int file_moved_copy(Schedd& schedd, Job& sent, const string& cluster, const string& jcf, string* text);

// The moves: the copy's order and the release of the move hold.
class ScheddMoves {
  public:
    // Starts the move of the job to the cluster (a JobCopy on the schedd's queue toward the cluster's
    // inbound schedd): false (logged) when no job of that id is kept here or the cluster is no other member
    // with an inbound schedd, and the caller undoes the move.
    static bool start(Schedd& schedd, const string& jobId, const string& cluster);
    // Asks the central manager to clear the move hold of the job's steps (Hold type 3 for the job).
    static void undo(Schedd& schedd, const string& jobId);
};
