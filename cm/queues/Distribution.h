// The distribution of scale-across jobs: the MAIN sends a job to the clusters that are to run it through
// the job's schedd (DistributeJob 173) and tracks each cluster's arrival in the step's arrival table; a
// LOCAL that files a distributed copy reports its arrival to the MAIN. Also the job maps a LOCAL keeps in
// the job's home schedd (SendJobMap 108, and the maps after each job of a remote send-all 181) and the order
// to remove a remote duplicate (RemoveDuplicateRemoteJob 148).
#pragma once

#include <vector>

#include "net/TransAction.h"
#include "stream/NetStream.h"
#include "stream/OxStream.h"
#include "util/String.h"
#include "job/FieldCodes.h"
#include "util/Vector.h"

class cmJob;
class cmStep;
class OxMCluster;

namespace distribution {

// Records one candidate cluster for the step: a cluster that is up and in contact and not yet sent the job
// (NOT_SENT or no entry) becomes SENT and its name is appended to names; otherwise the step's reasons say
// why it is not used and a cluster without an entry gets one in NOT_SENT. REQUIRES: the step's
// scale-across lock held for write.
void insert_sending_list(cmStep* step, OxMCluster* cluster, Vector<string>& names);

// Rebuilds the step's arrival table from a received copy that carries no cluster list: every entry back to
// NOT_SENT; then, unless the step is held, its job is distributed again. REQUIRES: none of the step's
// scale-across lock.
void reconcile_step_clusters(cmStep* step, cmStep* received);

// Reads the two maps that follow a job in the answer to a remote send-all (181) and applies them to the
// job; marks the job distributed. Non-zero while the stream stayed usable.
int receiveJobMaps(OxStream& stream, cmJob* job);
// The field ids of the two maps; 0 stands for a map that is not sent.
inline constexpr int kJobMapSpec = kSpecJobMap;
inline constexpr int kCredentialMapSpec = kSpecJobCredentialMap;
// A map (cmJob::prepareMap): a record of the job's own fields (id, name, multicluster record; no steps).
// receiveJobMaps applies a job map's name and multicluster record to the job of the same id; a credential
// map is read and not applied (a cluster's copy never changes who owns the job here).

// On a scale-across LOCAL, for a job whose first step is a distributed copy: the job's map, and with
// withCredential its credential map too, go to the job's home schedd (SendJobMap 108), the inbound schedd of
// the cluster the job was submitted to. False, with a log line, when nothing is sent (not a LOCAL, not a
// distributed copy, no map, no home cluster known or reachable). REQUIRES: the configuration lock held
// for read; none of the job's or its steps' locks.
bool send_job_maps(cmJob* job, bool withCredential);
// Whether a change of the step goes to its home schedd as a job map rather than as an order to the step's
// schedd: the step is a distributed copy on a scale-across LOCAL. REQUIRES: the configuration lock held.
bool change_goes_as_map(cmStep* step);

}  // namespace distribution

// DistributeJob 173 to the job's schedd: the job id, the cluster names (a string-array element); one int
// back, 0 when the schedd takes the order. Any other answer turns the listed clusters back from SENT to
// NOT_SENT. Tried 3 times more after the first failure.
class DistributeJobOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kRetryLimit = 3;
    DistributeJobOutboundTransaction(cmJob* job, Vector<string> names);
    ~DistributeJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

    const Vector<string>& names() const { return names_; }

  private:
    // The answer was not 0: the clusters may be sent the job again.
    void retryClusters();

    int retry_count_ = 0;
    int retry_limit_ = kRetryLimit;
    cmJob* job_;  // a reference for the transaction's life
    Vector<string> names_;
};

// RemoveDuplicateRemoteJob 148 to a schedd: the job id; one int back, 1 when done. Tried 5 times more.
class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kRetryLimit = 5;
    explicit RemoveDuplicateRemoteJobOutboundTransaction(const string& jobId);
    void do_command() override;
    int reInit(int) override;

  private:
    string job_id_;
    int retry_count_ = 0;
    int retry_limit_ = kRetryLimit;
};

// SendJobMap 108 to the job's home schedd: this cluster's name, the job id, the job map and the credential
// map (each a flag 1 followed by the buffer, or a flag 0); one int back, not used. Tried 3 times more.
class SendJobMapOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kRetryLimit = 3;
    // Takes over the buffers (either may be empty: no map).
    SendJobMapOutboundTransaction(cmJob* job, datum jobMap, datum credMap);
    void do_command() override;
    int reInit(int) override;

    // The schedd's host as the log lines name it (the queue toward another cluster's inbound schedd has no
    // machine record).
    void setScheddHost(const string& host) { schedd_host_ = host; }
    const string& clusterName() const { return cluster_name_; }
    const string& jobId() const { return job_id_; }
    const datum& jobMap() const { return job_map_; }
    const datum& credentialMap() const { return cred_map_; }

  private:
    const char* scheddName() const;

    int retry_count_ = 0;
    int retry_limit_ = kRetryLimit;
    datum job_map_, cred_map_;
    string cluster_name_;
    string job_id_;
    string schedd_host_;
};
