// The schedds' reports and the central manager's own orders.
#include "cm/NegotiatorCmd.h"

#include <optional>

#include "cm/queues/QueueHost.h"
#include "cm/queues/cmQueues.h"
#include "cm/scaleacross/cmMulticluster.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/MachineQueue.h"
#include "machine/OxMCluster.h"
#include "net/AllCommands.h"
#include "net/ConfigHold.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "thread/Thread.h"
#include "util/Ref.h"

void CMnotifyTxOut::set_thread_control() { Thread::loseControl(); }

// The notice has no fields: the end of record is all that do_command writes, and status_ keeps
// whether it went.
void CMnotifyTxOut::do_command() { status_ = stream_->endofrecord(1); }

// ---- daemon-level orders ----

namespace {

constexpr uint64_t kPrioFlag = D_PRIO;  // bit 17
constexpr uint64_t kLockFlag = D_LOCKS;
constexpr uint64_t kRefsFlag = D_REFS;

// Null both when the transaction has no machine and when its machine is not a cmMachine, so
// callers test the result before they use it.
cmMachine* target_of(OutboundTransAction& t) { return dynamic_cast<cmMachine*>(t.machine()); }

const char* target_name(OutboundTransAction& t) {
    return t.machine() ? t.machine()->name().c_str() : (t.queue() ? t.queue()->machineName() : "");
}

}  // namespace

// A status_ of 0 means failure and stops the exchange. The jobs read from the answer are filed
// under the queues lock, and the references to them are dropped at the end, whether or not they
// were filed.
void SendAllJobsCommand::do_command() {
    static constexpr char kFn[] = "virtual void SendAllJobsCommand::do_command()";
    bool processed = false;
    Vector<cmJob*> jobs(0, 5);
    cmMachine* target = target_of(*this);
    const int code = command();
    const char* name = transaction_name(code);
    setSecondRouteNibble(2);

    // Code 181 carries one extra field, the local cluster's name. It is routed even when no local
    // record was found, so the request keeps its layout.
    if (code == 181) {
        string cluster_name;
        if (auto local = Ref<OxMCluster, kFn>::adopt(local_mcluster(kFn))) {
            cluster_name = local->name();
        } else {
            dprintfx(1, "%s: Unable to find local cluster information to send with transaction %s to schedd at %s.\n",
                     kFn, name, target_name(*this));
        }
        if (status_) status_ = stream_->route(cluster_name);
    }
    if (status_ == 0) return;
    cmQueues* daemon = cmQueues::the();
    // Opened before the request goes out: every end the answer may not know of falls inside it.
    std::optional<EndedJobs::Window> window;
    // The window stays open until this function returns, on the early return below as well.
    if (daemon) window.emplace(daemon->ended_jobs);
    status_ = stream_->endofrecord(TRUE);
    if (status_ == 0) return;
    dprintfx(kPrioFlag, "Sent SEND_ALL_JOBS (%d) to %s\n", code, target_name(*this));

    stream_->decode();
    // Without a daemon nothing is read and status_ becomes 0. A failure partway may leave some
    // jobs in the vector; they are still released below.
    status_ = daemon ? daemon->receive_steps(*stream_, jobs, code) : 0;
    if (status_) status_ = stream_->skiprecord();
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->jobFlags |= cmJob::kFromSendAll;

    // Filing reads the configuration (records, SYSPRIO); the queue thread gave its hold up while it waited
    // for the schedd's answer.
    ConfigWorkHold config;
    if (daemon && target) {
        config.take();
        daemon->lockQueues("SendAllJobs::do_command");
        // Asked under the queues lock, since the schedd may have gone down while the answer was
        // awaited.
        if (target->check_schedd()) {
            // Only an answer read to the end of its record is filed, so verify_steps never judges
            // the schedd's steps by a partial list.
            if (status_ == 1) {
                cmQueues::dump_queues("User and group queues before send all jobs\n");
                const EndedJobs::Mark mark = window->mark();
                daemon->process_received_steps(jobs, &mark);
                target->verify_steps();
                cmQueues::dump_queues("User and group queues after send all jobs\n");
                processed = true;
            }
        } else {
            dprintfx(1, "Not continuing SendAllJobs because schedd on %s went down.\n", target_name(*this));
            // This also replaces a 0 left by a failed read: with the schedd down, the command ends
            // as done, not as failed.
            status_ = 1;
        }
        daemon->unlockQueues("SendAllJobs::do_command");
        config.release();
    }

    // Reached with the queues lock and the configuration hold already given up, and only after the
    // schedd's jobs were filed.
    if (processed && scale_across_main()) {
        Ref<RefetchJobsOutboundTx, kFn> refetch(new RefetchJobsOutboundTx);
        dprintfx(kRefsFlag, "%s: Transaction[%p] reference count incremented to %d\n", kFn,
                 static_cast<void*>(refetch.get()), refetch->display_ref());
        for (const string& cluster : active_scale_across_clusters()) {
            Vector<string>& names = refetch->clusters();
            // Assigning at index size() appends: with two names present, the next goes to index 2.
            names[names.size()] = cluster;
        }
        if (refetch->clusters().size() > 0 && target) target->queueSchedd(refetch.get());
        // Logged before the Ref lets go at the end of the block, hence the minus one: a count of 2
        // here is printed as 1.
        dprintfx(kRefsFlag, "%s: Transaction[%p] reference count decremented to %d\n", kFn,
                 static_cast<void*>(refetch.get()), refetch->display_ref() - 1);
    }

    for (int i = 0; i < jobs.size(); ++i) {
        // The id is logged before rel_ref, which may drop the last reference to the job.
        dprintfx(kPrioFlag, "%s: releasing job %s\n", kFn, jobs[i]->id().c_str());
        jobs[i]->rel_ref(kFn);
        jobs[i] = nullptr;
    }
    jobs.clear();
    if (QueueHost* host = daemon ? QueueHost::the() : nullptr) host->tapNegotiatorThread();
}

// Returns 1 to send again and 0 to give up. The schedd's steps are flagged for verification before
// the resend, under the same queues lock as the check that the schedd is up.
int SendAllJobsCommand::reInit(int) {
    cmQueues* daemon = cmQueues::the();
    cmMachine* target = target_of(*this);
    if (!daemon || !target) return 0;
    daemon->lockQueues("SendAllJobsCommand::reInit");
    int again = 0;
    if (target->check_schedd()) {
        target->scheddSteps.scan(cmMachine::set_verify_on, nullptr, nullptr);
        dprintfx(1, "Resending SendAllJobs to %s\n", target_name(*this));
        again = 1;
    } else {
        dprintfx(1, "Canceling SendAllJobs because schedd on %s is down\n", target_name(*this));
    }
    daemon->unlockQueues("SendAllJobsCommand::reInit");
    return again;
}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    static constexpr char kFn[] = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
    status_ = stream_->endofrecord(TRUE);
    if (!status_) {
        dprintfx(1, "%s: Failed to send transaction to %s\n", kFn, target_name(*this));
        return;
    }
    int ack = -1;
    // Success depends on an acknowledgement arriving, whatever number it holds.
    status_ = receive_ack(ack);  // the value says nothing
    if (!status_) dprintfx(1, "%s: Failed to receive acknowledgement from %s\n", kFn, target_name(*this));
}

int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
    cmMachine* target = target_of(*this);
    if (target && target->check_schedd()) {
        dprintfx(1, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", target_name(*this));
        return 1;
    }
    dprintfx(1, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             target_name(*this));
    return 0;
}

// The flag tells the receiver whether a list follows: two clusters go out as 1, the list and the
// end of record; no clusters as 0 and the end of record.
void RefetchJobsOutboundTx::do_command() {
    int flag = clusters_.size() > 0 ? 1 : 0;
    status_ = stream_->route(flag);
    if (status_ && flag) status_ = clusters_.route(*stream_);
    if (status_) status_ = stream_->endofrecord(TRUE);
    if (!status_) return;
    int ack = -1;
    status_ = receive_ack(ack);
}

int RefetchJobsOutboundTx::reInit(int) {
    static constexpr char kFn[] = "virtual int RefetchJobsOutboundTx::reInit(int)";
    dprintfx(1, "%s: Failed to send tranaaction to schedd on %s.\n", kFn, target_name(*this));
    cmMachine* target = target_of(*this);
    if (!target) return 0;
    dprintfx(kLockFlag, "%s: Requesting shared lock for machine %s.\n", kFn, target_name(*this));
    target->lock().pr();
    dprintfx(kLockFlag, "%s: Acquired shared lock for machine %s.\n", kFn, target_name(*this));
    // The state is copied under the machine's shared lock and acted on after its release, so the
    // schedd may have changed by the time the retry is decided.
    const bool up = target->hasStatus(cmMachine::kScheddUp);
    target->lock().v();
    dprintfx(kLockFlag, "%s: Released lock for machine %s.\n", kFn, target_name(*this));
    if (up) return 1;
    dprintfx(1, "%s: Schedd on %s is down. transaction will not be retried.\n", kFn, target_name(*this));
    return 0;
}

// Like the two commands below, this sends no fields and awaits no acknowledgement: status_ says
// only whether the end of record was written.
void VerifyJobsOutboundTransaction::do_command() { status_ = stream_->endofrecord(TRUE); }

void FlushCommand::do_command() { status_ = stream_->endofrecord(TRUE); }

void ResumeCommand::do_command() { status_ = stream_->endofrecord(TRUE); }
