// Orders to other clusters' inbound schedds, and first contact with a member's central manager.
#include "net/RemoteCMContact.h"

#include "config/OxConfig.h"
#include "log/Log.h"
#include "net/AllCommands.h"
#include "net/NetMachineQueue.h"
#include "net/OxNetProcess.h"
#include "stream/OxStream.h"

namespace {

// Sends orders to another cluster's inbound schedd and learns from the reply where that cluster's
// central manager runs. The queueing functions at the end build a member's contact queue on first
// use and put the order on it; do_command then carries out the exchange and stores host, port and
// queue on the member. Each order holds a counted reference on its member, and a first-contact
// order also carries the member's attempt mark, which its destructor clears. The two predicates in
// the middle serve the other direction, deciding which commands a host of another member may send
// here.
constexpr const char kTargetTag[] = "RemoteOutboundTransaction";
constexpr uint64_t kClusterTrace = 0x800000000ULL;

}  // namespace

RemoteOutboundTransaction::RemoteOutboundTransaction(int code, int socketType, OxMCluster* target,
                                                     const OxMClusterUsage* usage)
    : OutboundTransAction(code, socketType), target_(target) {
    // With neither target nor usage the schedd list stays empty. The hosts are copied, so the list
    // does not follow later changes to the usage record.
    if (target_) {
        target_->get_ref(kTargetTag);
        if (!usage) usage = &target_->usage();
    }
    if (usage) inbound_schedds_ = usage->inbound_hosts;
}

RemoteOutboundTransaction::~RemoteOutboundTransaction() {
    if (target_) target_->rel_ref(kTargetTag);
}

int RemoteOutboundTransaction::reInit(int failures) {
    // With kTries at 3, failure counts 0 to 2 answer 1, and a count of 3 runs transactionFailed()
    // and answers 0.
    if (failures < kTries) return 1;
    dprintfx(1, "%s to cluster %s: given up after %d tries.\n", transaction_name(command()),
             target_ ? target_->name().c_str() : "", failures);
    transactionFailed();
    return 0;
}

RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(OxMCluster* target,
                                                                       const OxMClusterUsage* usage)
    : RemoteOutboundTransaction(REMOTE_CM_CONTACT, 1, target, usage) {}

RemoteCMContactOutboundTransaction::~RemoteCMContactOutboundTransaction() {
    // Runs before the base destructor drops its reference, so the member is still held here. Only
    // the order that carries the mark ends the attempt; one built by another caller leaves it
    // alone.
    if (attempt_ && target()) target()->endContactAttempt();
}

void RemoteCMContactOutboundTransaction::do_command() {
    OxStream& s = *stream();
    OxMCluster* member = target();
    status_ = s.route(requesting_cluster_) && s.route(flags_) && s.route(text_) && s.route(value_) &&
              s.endofrecord(TRUE);
    // Without a target there is nothing to check a reply against, so the reply is not read.
    if (!status_ || !member) return;
    s.decode();
    string cluster, cmHost;
    int cmPort = 0;
    status_ = s.route(cluster) && s.route(cmHost) && s.route(cmPort) && s.skiprecord();
    if (!status_) {
        dprintfx(1, "RemoteCMContact: no answer from the inbound schedd of cluster %s.\n",
                 member->name().c_str());
        return;
    }
    // Ports 1 to 65535 pass. The name check keeps a schedd of one cluster from setting another
    // cluster's contact.
    if (cluster != member->name() || cmHost.empty() || cmPort <= 0 || cmPort > 65535) {
        dprintfx(1,
                 "RemoteCMContact: the inbound schedd of cluster %s answered for cluster \"%s\" with central "
                 "manager \"%s\" port %d; not taken.\n",
                 member->name().c_str(), cluster.c_str(), cmHost.c_str(), cmPort);
        status_ = 0;
        return;
    }
    // Compared before setContact overwrites the old values; afterwards a moved central manager
    // would look unchanged and keep its old queue. An unchanged answer keeps the queue in place.
    if (!member->queue() || member->cmHost() != cmHost || member->cmPort() != cmPort) {
        const string name = string::format("central manager queue of cluster %s", member->name().c_str());
        member->setQueue(new StreamMachineQueue(name.c_str(), nullptr,
                                                member->usage().connectHost(cmHost).c_str(), cmPort));
    }
    // Stores the host as the reply named it, not the connectHost result, so the next reply
    // compares like with like.
    member->setContact(cmHost, cmPort);
    dprintfx(kClusterTrace, "RemoteCMContact: cluster %s has its central manager on %s port %d.\n",
             member->name().c_str(), cmHost.c_str(), cmPort);
}

void RemoteCMContactOutboundTransaction::transactionFailed() {
    if (OxNetProcess::theOxNetProcess && target())
        OxNetProcess::theOxNetProcess->startClusterDownThread(target());
}

bool is_cluster_code(int command) {
    switch (command) {
        case REMOTE_CM_CONTACT:
        case META_CMD:
        case DISTRIBUTE_FAIL:
        case POLLING_LOCAL_CM:
        case LOCAL_CM_RESET:
        case LOCAL_CM_SHUTDOWN:
        case JOB_COPY:
        case SHARE_STATE:
        case SEND_JOB_MAP:  // a LOCAL's central manager to a scale-across job's home schedd
            return true;
        default:
            return false;
    }
}

bool cluster_member_host(const OxCluster& cluster, int command, const string& host, string* connectName) {
    static constexpr const char* kTag = "cluster_member_host";
    // Any other command is refused before the host is looked up, and *connectName is then left as
    // it was.
    if (!is_cluster_code(command)) return false;
    OxMCluster* member = cluster.getRemoteClusterOfHost(host, kTag);
    if (!member) return false;
    *connectName = member->usage().connectHost(host);
    // The look-up's reference is released under the same tag, and only after the member's usage
    // record has been read.
    member->rel_ref(kTag);
    return true;
}

bool queueInboundScheddOrder(OxMCluster* member, OutboundTransAction* t) {
    if (!member || !t) return false;
    const OxMClusterUsage& usage = member->usage();
    if (usage.inbound_hosts.empty()) {
        dprintfx(1, "%s: cluster %s names no inbound schedd; the order is not sent.\n",
                 transaction_name(t->command()), member->name().c_str());
        return false;
    }
    MachineQueue* queue = member->contactQueue();
    // Only the first inbound host is used, and a queue already set is reused without comparing its
    // host or port.
    if (!queue) {
        const string& first = usage.inbound_hosts.front();
        const string name = string::format("inbound schedd queue of cluster %s", member->name().c_str());
        queue = new StreamMachineQueue(name.c_str(), nullptr, usage.connectHost(first).c_str(),
                                       usage.inbound_schedd_port);
        member->setContactQueue(queue);
    }
    return queue->enqueue(t) == 0;
}

bool queueRemoteCMContactOrder(OxMCluster* member, RemoteCMContactOutboundTransaction* t) {
    // Checked here as well so that the log speaks of first contact; a null member falls through
    // and is refused by the call below.
    if (member && member->usage().inbound_hosts.empty()) {
        dprintfx(1, "RemoteCMContact: cluster %s names no inbound schedd; no contact is made.\n",
                 member->name().c_str());
        return false;
    }
    return queueInboundScheddOrder(member, t);
}

bool queueRemoteCMContact(OxMCluster* member, const string& requestingCluster) {
    if (!member) return false;
    if (!member->beginContactAttempt()) {
        dprintfx(kClusterTrace, "RemoteCMContact: contact with cluster %s is already under way.\n",
                 member->name().c_str());
        return false;
    }
    auto* t = new RemoteCMContactOutboundTransaction(member);
    // Set before queueing, so that an order destroyed at any later point, refused or finished,
    // ends the attempt begun above. Otherwise later contacts would be turned away as already under
    // way.
    t->attempt_ = true;
    t->requesting_cluster_ = requestingCluster;
    t->setRemoteKind(6);
    // This reference keeps the order alive across the queueing call, whatever the queue does with
    // it. After the release below, t must not be touched.
    t->get_ref("bool queueRemoteCMContact(OxMCluster*, const string&)");
    const bool queued = queueRemoteCMContactOrder(member, t);
    t->rel_ref("bool queueRemoteCMContact(OxMCluster*, const string&)");
    return queued;
}

void request_remote_cm_contact(OxMCluster* member) {
    const OxCluster* cluster = OxConfig::this_cluster();
    queueRemoteCMContact(member, cluster ? cluster->name() : string());
}
