// Oxbar_schedd: announces its machine's schedd to the central manager and answers the orders of a reset.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "net/TransAction.h"
#include "peers/PeerProcess.h"
#include "peers/ScheddDistribute.h"
#include "peers/ScheddFairShare.h"
#include "peers/ScheddJobs.h"
#include "peers/ScheddReservations.h"
#include "peers/ScheddRun.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Job;
class OxMachine;

// The schedd's spool upkeep (ScheddJobs::maintainSpool) on the timer thread, at the report interval and at
// once when woken.
class ScheddSpoolTimer : public IntervalTimer {
public:
    explicit ScheddSpoolTimer(ScheddJobs& jobs) : jobs_(jobs) {}
    ~ScheddSpoolTimer() override { stop(); }
    void IntervalAction() override { jobs_.maintainSpool(); }

private:
    ScheddJobs& jobs_;
};

// Fills the schedd's record: the schedd state (0 available) and its step counts.
void fill_schedd_machine(OxMachine& m, int scheddState, int totalSteps = 0, int idleSteps = 0, int startingSteps = 0,
                         int runningSteps = 0);

class Schedd : public PeerProcess {
public:
    Schedd();
    ~Schedd() override;

    // Sends ScheddInfo 19 with the schedd's record.
    void sendScheddInfo();
    void periodicReport() override;
    // Reads the startd addresses (machine stanzas' address and startd_port) again.
    void handleSighup() override;
    // The central manager enabled the schedd's queue towards it (EnableNegotiatorQueue): the jobs it has
    // not received yet go to it in one JobNew.
    // Drain 45 and Resume 46 from this machine's master: a drained schedd refuses submissions.
    bool drained() const { return drained_.load(); }
    void setDrained(bool on) { drained_.store(on); }
    void enableNegotiatorQueue();
    bool negotiatorQueueEnabled();
    const string& spoolDirectory() const { return spool_; }

    ScheddJobs& jobs() { return jobs_; }
    ScheddRun& run() { return run_; }
    ScheddFairShare& fairShare() { return fair_share_; }
    ScheddReservations& reservations() { return reservations_; }
    ScheddClusters& clusters() { return clusters_; }
    // Files the copy of a job another cluster sent (JobCopy): the same job id, this schedd its schedd
    // host, the distributed flag on each step. 0 filed (or kept already: *again set), -1 refused with *why.
    int fileCopy(Job& job, const string& cluster, const string& jcf, string* why, bool* again);
    // A scale-across step started here for the MAIN (110) moves on with its shares on the other clusters:
    // code is the report to the central manager (JobStarted 9, JobCompleted 10, JobVacated 12).
    void shareProgress(const string& stepId, int code);
    // JobStart 110 of a step whose tasks all run on other clusters: the step is Starting here and waits
    // for its shares. 1 taken, 0 refused.
    int startShares(const string& stepId, Step& decoded, const std::vector<string>& clusters);
    const string& hostName();
    // Sends the jobs not yet received by the central manager in one JobNew, while the queue towards it
    // is enabled (otherwise they wait for the enable or the next SendAllJobs). One JobNew waits in the queue
    // at a time and takes every job filed until it is sent, so a burst of commits goes in few transactions.
    void sendNewJobs();
    // The class and group of every step: the user stanza's defaults fill what the job leaves empty, and
    // each must be configured (a class by its stanza or a machine that runs it, a group by its stanza or
    // the built-in No_Group) and open to the job's owner and the step's group (the class's include and
    // exclude lists, as a class change reads them). A ScheddJobs refusal code with *why, or kAccepted.
    int checkClassAndGroup(Job& job, string* why);
    // The owning group of a reservation owner asks for, checked as a submission's group: empty takes the
    // user stanza's default (else No_Group), and it must be configured. False with *why.
    bool checkReservationGroup(const string& owner, string* group, string* why);
    // Whether an order comes from the central manager: a daemon peer (root or the Oxbar user) whose machine
    // is the central manager the schedd reports to now (after a fail-over, the alternate its master named).
    // Any other sender is refused with one log line naming the order (what).
    bool fromCentralManager(const InboundTransAction& t, const char* what);

protected:
    void fillCommands(CommandTable& table) override;
    // Creates the spool folder.
    void setUp() override;
    void startReports() override;
    void announceAgain() override;
    AllCommands shutdownCode() override { return SCHEDD_SHUTDOWN; }

private:
    static void jobsFiled(const std::vector<Job*>& jobs);
    static void checkpointDue();
    // The machines of config's administration file and their endpoints (the process's,
    // net/MachineEndpoints.h).
    void readStartdAddresses(OxConfig& config);

    string spool_;
    ScheddJobs jobs_;
    ScheddSpoolTimer spool_timer_{jobs_};
    ScheddRun run_;
    ScheddFairShare fair_share_;
    ScheddReservations reservations_;
    ScheddClusters clusters_;
    // The classes the machine stanzas run (read at start, as the whole configuration).
    std::set<std::string> machine_classes_;
    // "schedd state": whether the queue towards the central manager is enabled; a leaf.
    Semaphore state_lock_;
    bool queue_enabled_ = false;
    std::atomic<bool> drained_{false};
};

// The central manager's orders to the schedd. Each is accepted only from the central manager
// (Schedd::fromCentralManager); a refusal is one log line.
class ScheddOrder : public InboundTransAction {
public:
    ScheddOrder(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

protected:
    // False for an order of another daemon peer, which exchange checks for itself (the master's Drain).
    virtual bool centralManagerOrder() const { return true; }
    // The order's exchange after the refusal test; sets the status.
    virtual void exchange(Schedd& schedd) = 0;
    const char* from() const;
};

// SendAllJobs 25 (181 from a remote reset, whose record names the cluster): every job of the schedd as an
// element, then an integer element ends the list; for 181 each job is followed by the maps that cluster
// keeps of it here (JobListWriter::addWithMaps). Once the list is sent every job counts as received.
class ScheddSendAllJobs : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// EnableNegotiatorQueue 118 / 182: the schedd may send to the central manager again; answers one int.
class ScheddEnableNegotiatorQueue : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// RefetchJobs 116: a flag, the cluster names when it is 1; answers one int 1. The scale-across jobs
// submitted here whose steps have not all ended are sent to those clusters again (JobCopy).
class ScheddRefetchJobs : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// SendAllReservations 131: the schedd's reservations, then an integer element; then it reads the central
// manager's list up to its integer element (-1) and stores each reservation of its own it holds.
class ScheddSendAllReservations : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// ChangeReservation 124: the whole reservation, stored before the ack 1 (-1 when it cannot be kept).
class ScheddChangeReservation : public ScheddOrder {
  public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// RemoveReservation 125: id, actual end (32 bits), type and the ended occurrences; ended, with its history
// lines, before the ack 1.
class ScheddRemoveReservation : public ScheddOrder {
  public:
    using ScheddOrder::ScheddOrder;
    void exchange(Schedd& schedd) override;
};

// JobBind 126: step id, reservation id (empty: unbound) and binding method, stored in the job before the
// ack 1 (-1 when the job cannot be stored).
class ScheddJobBind : public ScheddOrder {
  public:
    using ScheddOrder::ScheddOrder;
    void set_thread_control() override;
    void exchange(Schedd& schedd) override;
};

// SubmitJob 240 from a user command: the job (in the job-command-file form), the command file text, the
// monitor program and its argument. The schedd keeps of the job only what a job command file can say
// (jcf_job_from_record), sets its number, hosts, queue date and credential from the authenticated caller,
// checks class, group and dependencies, stores the job and answers 0 and the filled job, or a refusal code
// and its message. A record that cannot be read gets no answer.
class ScheddSubmitJob : public InboundTransAction {
public:
    ScheddSubmitJob(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    // Submissions run side by side, without the process-wide control lock.
    void set_thread_control() override;
    void do_command() override;

private:
    int answer(int code, Job* job, const string& why);
};

// Files a job a user sent (SubmitJob, or the job of a reservation's job command file): keeps of sent what a
// job command file can say in job, sets its hosts, dates and credential from the authenticated caller, checks
// class, group and dependencies and stores it. Each step asks for requestedReservation when it is given, else
// for its file's reservation_id; none is bound. A ScheddJobs code, with *why when refused.
int submit_job(Schedd* schedd, OxStream& s, Job& sent, const string& jcf, const string& program,
               const string& argument, const string& requestedReservation, Job* job, string* why);

// JOB_NOTRUN 65: step id and messages; the step is Not Run (its job goes to history when all its steps
// have ended). Answers 1.
class ScheddJobNotRun : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    // The spool's own locks guard the jobs: step orders run side by side, without the control lock.
    void set_thread_control() override;
    void exchange(Schedd& schedd) override;
};

// JOB_ELIGIBLE_TIME 235: step id and the eligibility time (32 bits); no answer.
class ScheddJobEligibleTime : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    // The spool's own locks guard the jobs: step orders run side by side, without the control lock.
    void set_thread_control() override;
    void exchange(Schedd& schedd) override;
};

// JOB_FLAGS 4: step id, the hold and favour bits, then by the peer's version the accumulated user-hold
// seconds and the start of the user hold (160 and up) and of the system hold (161 and up). The bits and
// times are stored with the job, so that a restarted schedd or central manager finds them. Answers 1.
class ScheddJobFlags : public ScheddOrder {
public:
    // The bits the order carries; the step's other bits stay as they are.
    static constexpr int kCarriedFlags = 0x1ffd01f;

    using ScheddOrder::ScheddOrder;
    // The spool's own locks guard the jobs: step orders run side by side, without the control lock.
    void set_thread_control() override;
    void exchange(Schedd& schedd) override;
};

// JOB_PRIO 5: step id and the user priority, stored with the job. Answers 1.
class ScheddJobPrio : public ScheddOrder {
public:
    using ScheddOrder::ScheddOrder;
    void set_thread_control() override;
    void exchange(Schedd& schedd) override;
};

// JobNew 7 to the central manager: the jobs, each routed as an element, then an integer element; the
// answer is one int. 1: received. 0: the central manager did not take them; they wait for the next
// SendAllJobs. A connection that fails is tried again a few times, then the jobs wait the same way.
class ScheddJobNew : public OutboundTransAction {
public:
    // Takes the schedd's unsent jobs when it is first sent (a reference each, tag "JobNew").
    ScheddJobNew();
    ~ScheddJobNew() override;
    // Marks a JobNew as waiting in the queue; false when one already waits (it will take the new jobs too).
    static bool claimWaiting() { return !waiting_.exchange(true); }
    void do_command() override;
    int reInit(int failures) override;

    static constexpr int kMaxTries = 5;

private:
    std::vector<Job*> jobs_;
    bool taken_ = false;
    // One schedd per process: whether a JobNew waits unsent in its queue to the central manager.
    static inline std::atomic<bool> waiting_{false};
};
