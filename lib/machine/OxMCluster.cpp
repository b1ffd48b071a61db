// Multicluster member record: field table, flags and contact under the cluster's lock, its central-manager
// queue, and this cluster's member list.
#include "machine/OxMCluster.h"

#include <strings.h>

#include <atomic>

#include "job/ContextFactory.h"

namespace {
const ContextRegistration<OxMCluster> kRegisterMCluster{kTypeMCluster};

// The same tag goes with the references that setMembers takes and with those that it and the
// destructor release.
constexpr const char kMembersTag[] = "OxMCluster members";

std::atomic<OxMCluster::ContactRequester> g_contact_requester{nullptr};
}  // namespace

// Both lists are searched in full and case is ignored, so "NodeA" matches a configured "nodea".
// With both lists empty the answer is false.
bool OxMClusterUsage::namesHost(const string& host) const {
    for (const string& h : inbound_hosts)
        if (strcasecmp(h.c_str(), host.c_str()) == 0) return true;
    for (const string& h : outbound_hosts)
        if (strcasecmp(h.c_str(), host.c_str()) == 0) return true;
    return false;
}

const FieldTable& OxMCluster::field_table() {
    static const FieldTable table("OxMCluster", &Context::field_table(),
                                  {
                                      field<&OxMCluster::name_>(kSpecMClusterName, "MClusterName").key(),
                                      accessor<&OxMCluster::routedFlags, &OxMCluster::receiveFlags>(
                                          kSpecMClusterFlags, "MClusterFlags"),
                                  });
    return table;
}

OxMCluster::OxMCluster() : OxMCluster(string()) {}

OxMCluster::OxMCluster(const string& name) : OxMCluster(name, 0, OxMClusterUsage()) {}

OxMCluster::OxMCluster(const string& name, unsigned flags, OxMClusterUsage usage)
    : name_(name),
      flags_(flags),
      usage_(std::move(usage)),
      cluster_cm_lock_("cluster_cm_lock", kRankLeaf),
      changes_(kSpecRangeClusterRecord, kMClusterChangeBits) {}

// queue_deleter_ stays null until setQueue or setContactQueue has run, so a record without queues
// skips this block. Each exchange empties its slot before the queue is deleted.
OxMCluster::~OxMCluster() {
    if (queue_deleter_) {
        if (MachineQueue* q = queue_.exchange(nullptr)) queue_deleter_(q);
        if (MachineQueue* q = contact_queue_.exchange(nullptr)) queue_deleter_(q);
        for (MachineQueue* q : retired_queues_) queue_deleter_(q);
    }
    // The record's own entry is skipped because setMembers took no reference for it.
    for (OxMCluster* m : members_)
        if (m != this) m->rel_ref(kMembersTag);
}

// One common bit is enough: with only kUp set, the mask kUp | kContact answers true.
bool OxMCluster::flagIsSet(unsigned mask) const {
    cluster_cm_lock_.pr();
    bool set = (flags_ & mask) != 0;
    cluster_cm_lock_.v();
    return set;
}

// From flags 0x1, up gives 0x5 and answers 1; a second up leaves 0x5 and answers 0. The change bit
// is set in both cases.
int OxMCluster::set_cluster_up(bool up) {
    cluster_cm_lock_.p();
    int changed = 0;
    if (up && !(flags_ & kUp)) {
        flags_ |= kUp;
        changed = 1;
    } else if (!up && (flags_ & kUp)) {
        flags_ &= ~kUp;
        changed = 1;
    }
    changes_.setChangeBit(kSpecMClusterFlags);
    cluster_cm_lock_.v();
    return changed;
}

// Host, port and kContact change in one hold of the lock, so flagIsSet cannot see the bit before
// the place is stored.
void OxMCluster::setContact(const string& cmHost, int cmPort) {
    cluster_cm_lock_.p();
    cm_host_ = cmHost;
    cm_port_ = cmPort;
    flags_ |= kContact;
    cluster_cm_lock_.v();
}

void OxMCluster::clearContact() {
    cluster_cm_lock_.p();
    cm_host_ = string();
    cm_port_ = 0;
    flags_ &= ~kContact;
    cluster_cm_lock_.v();
}

// The copy is made under the lock, since setContact may replace the string as soon as the lock is
// released.
string OxMCluster::cmHost() const {
    cluster_cm_lock_.pr();
    string host = cm_host_;
    cluster_cm_lock_.v();
    return host;
}

int OxMCluster::cmPort() const {
    cluster_cm_lock_.pr();
    const int port = cm_port_;
    cluster_cm_lock_.v();
    return port;
}

void OxMCluster::setMembers(const std::vector<OxMCluster*>& members) {
    // New references come before old ones are released; otherwise a member in both lists could
    // lose its last reference in between.
    for (OxMCluster* m : members)
        if (m != this) m->get_ref(kMembersTag);
    for (OxMCluster* m : members_)
        if (m != this) m->rel_ref(kMembersTag);
    members_ = members;
}

std::vector<OxMCluster*> OxMCluster::members(const char* tag) const {
    std::vector<OxMCluster*> out = members_;
    // Unlike the stored list, the copy has a reference on this record too, so the caller releases
    // every entry alike.
    for (OxMCluster* m : out) m->get_ref(tag);
    return out;
}

void OxMCluster::requestRemoteCMContacts() {
    for (OxMCluster* m : members_)
        if (m != this) requestRemoteCMContact(m);
}

void OxMCluster::requestRemoteCMContact(OxMCluster* cluster) {
    if (!cluster) return;
    // The pointer is loaded once, so an exchange by another thread cannot make it null between the
    // test and the call.
    if (ContactRequester requester = g_contact_requester.load()) requester(cluster);
}

OxMCluster::ContactRequester OxMCluster::setContactRequester(ContactRequester requester) {
    return g_contact_requester.exchange(requester);
}

OxMCluster* OxMCluster::locate(Element&) {
    return nullptr;
}
