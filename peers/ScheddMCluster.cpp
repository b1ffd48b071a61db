// The schedd's side of the multicluster: the query of the status tools and first contact from another
// member's central manager.
#include "peers/ScheddMCluster.h"

#include "client/OxQueryClasses.h"
#include "client/QueryParms.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "net/MachineEndpoints.h"
#include "peers/PeerProcess.h"
#include "stream/OxStream.h"
#include "thread/SemaphoreConfig.h"

namespace {
// Answers two kinds of request on inbound streams and tells daemons of other member clusters from
// everyone else. Each handler reads its request to the end of the record, gathers what it needs
// from the configuration under the config lock, and writes its answer after letting that lock go,
// so a slow peer does not block the configuration. status_ carries the outcome and is 0 once a
// read or write has failed. First contact tests its sender before reading anything; the status
// query has no such test.
constexpr char kTag[] = "ScheddMClusterQuery";
}

void ScheddMClusterQuery::do_command() {
    OxStream& s = *stream();
    s.decode();
    auto* parms = new QueryParms(0);
    parms->get_ref(kTag);
    Element* target = parms;
    // The parameters are read just to bring the stream to the end of the record before it turns to
    // encoding; nothing in them changes the answer.
    const bool read = Element::route_decode(s, target) && s.skiprecord();
    parms->rel_ref(kTag);
    if (!read) {
        dprintfx(D_ALWAYS, "Multicluster query from %s: cannot read the request.\n", s.userName().c_str());
        status_ = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Got multicluster query from %s.\n", s.userName().c_str());

    std::vector<MClusterRecord*> records;
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    // Without a configuration, a cluster or a multicluster the list stays empty, and the asker
    // gets the ending 0 alone.
    if (const OxConfig* cfg = OxConfig::current(); cfg && cfg->cluster() && cfg->cluster()->multicluster())
        records = mcluster_records(*cfg);
    lock.v();
    // The record of this schedd's own cluster says where its central manager listens.
    if (auto* peer = dynamic_cast<PeerProcess*>(PeerProcess::thePeer)) {
        const string cmHost = peer->centralManagerHost();
        lock.pr();
        // Port 0 goes into the record when the peer has no configuration.
        const int cmPort = peer->oxConfig() ? peer->oxConfig()->get_int(Kw::NEGOTIATOR_STREAM_PORT) : 0;
        lock.v();
        for (MClusterRecord* r : records)
            if (r->local_) {
                r->cm_host_ = cmHost;
                r->cm_port_ = cmPort;
            }
    }

    s.encode();
    status_ = 1;
    for (MClusterRecord* r : records) {
        int type = OX_CONTEXT;
        int sub = static_cast<int>(r->sub_type());
        // After a failed write the loop goes on without writing, because each remaining record
        // still has a reference to give back. With two stanzas the asker reads type, subtype and
        // fields twice, then the ending 0.
        if (status_) status_ = s.route(type) && s.route(sub) && r->routeFastPath(s) && s.endofrecord(FALSE);
        r->rel_ref("mcluster_records");
    }
    // The ending 0 is left out after a failure, so a list cut short does not look complete.
    if (status_) {
        Element* end = Element::allocate_int(0);
        status_ = s.route(*end) && s.endofrecord(TRUE);
        end->deallocate();
    }
    if (!status_) dprintfx(D_ALWAYS, "Multicluster query: cannot send the answer.\n");
}

// Judges the sender by the machine of its connection, not by a name it sends. A peer that is no
// daemon, or has no named machine, gets the empty answer without the config lock being taken.
string member_cluster_of(const InboundTransAction& t) {
    static constexpr const char* kTag = "member_cluster_of";
    const string host = t.machine() ? string(t.machine()->name()) : string();
    string member;
    if (t.peerIsDaemon() && !host.empty()) {
        SemaphoreConfig& lock = OxConfig::config_lock();
        lock.pr();
        if (const OxCluster* cluster = OxConfig::this_cluster(); cluster && cluster->multicluster()) {
            if (OxMCluster* m = cluster->getRemoteClusterOfHost(host, kTag)) {
                // The name is copied before the reference goes back, so the result outlives the
                // cluster object.
                member = m->name();
                m->rel_ref(kTag);
            }
        }
        lock.v();
    }
    return member;
}

bool from_member_cluster(const InboundTransAction& t, const char* what) {
    const bool member = !member_cluster_of(t).empty();
    if (!member) {
        const string host = t.machine() ? string(t.machine()->name()) : string();
        dprintfx(D_ALWAYS, "%s refused: %s is no daemon of another member cluster.\n", what,
                 host.empty() ? t.stream()->userName().c_str() : host.c_str());
    }
    return member;
}

void ScheddRemoteCMContact::do_command() {
    static constexpr const char* kWho = "ScheddRemoteCMContact";
    OxStream& s = *stream();
    if (!from_member_cluster(*this, "RemoteCMContact")) {
        status_ = 0;
        return;
    }
    s.decode();
    string requesting, text;
    int flags = 0;
    int value = 0;
    // All four fields must be read, in this order, to reach the end of the record. Only the name
    // is used afterwards, and only in log lines.
    if (!(s.route(requesting) && s.route(flags) && s.route(text) && s.route(value) && s.skiprecord())) {
        dprintfx(D_ALWAYS, "RemoteCMContact: cannot read the request.\n");
        status_ = 0;
        return;
    }
    string own;
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    if (const OxCluster* cluster = OxConfig::this_cluster(); cluster && cluster->multicluster()) {
        if (OxMCluster* self = cluster->getMCluster(kWho)) {
            // Stays empty outside a multicluster or when no record of the own cluster is found,
            // which leads to no answer below.
            own = self->name();
            self->rel_ref(kWho);
        }
    }
    lock.v();
    PeerProcess* peer = PeerProcess::thePeer;
    const string cmHost = peer ? peer->centralManagerHost() : string();
    // An empty host skips the lookup and gives port 0, which the next test turns away.
    int cmPort = cmHost.empty() ? 0 : machine_endpoint(cmHost, EndpointDaemon::kNegotiator).port;
    if (own.empty() || cmHost.empty() || cmPort <= 0) {
        // No answer: the asking central manager tries again on its own interval.
        dprintfx(D_ALWAYS,
                 "RemoteCMContact from cluster %s: this schedd knows no cluster name, central manager or port yet; "
                 "not answered.\n",
                 requesting.c_str());
        status_ = 0;
        return;
    }
    s.encode();
    // route serves both reading and writing and so takes a string it may change; the const host is
    // sent through this copy.
    string host = cmHost;
    status_ = s.route(own) && s.route(host) && s.route(cmPort) && s.endofrecord(TRUE);
    if (status_)
        dprintfx(D_ALWAYS, "RemoteCMContact from cluster %s: cluster %s has its central manager on %s port %d.\n",
                 requesting.c_str(), own.c_str(), cmHost.c_str(), cmPort);
    else
        dprintfx(D_ALWAYS, "RemoteCMContact: cannot answer cluster %s.\n", requesting.c_str());
}
