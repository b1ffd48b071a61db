// Adapters: field tables, object type tests and the walk over a manager's members.
#include "machine/OxAdapter.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "job/ContextFactory.h"
#include "util/TextHelpers.h"

namespace {
// These objects exist for the effect of their constructors at static initialisation, each tying a
// class to its sub-type constant.
const ContextRegistration<OxAdapter> kRegisterAdapter{kTypePlainAdapter};
const ContextRegistration<OxSwitchAdapter> kRegisterSwitchAdapter{kTypeSwitchAdapter};
const ContextRegistration<OxAdapterManager> kRegisterAdapterManager{kTypeAdapterManager};
}  // namespace

// The table is built on the first call and shared by all adapters. It links to the Context table
// as its parent, and the name is the only field marked as key.
const FieldTable& OxAdapter::field_table() {
    static const FieldTable table(
        "OxAdapter", &Context::field_table(),
        {
            field<&OxAdapter::name_>(kSpecAdapterName, "AdapterName").key(),
            field<&OxAdapter::interface_name_>(kSpecAdapterInterfaceName, "AdapterInterfaceName"),
            field<&OxAdapter::interface_address_>(kSpecAdapterInterfaceAddress, "AdapterInterfaceAddress"),
            field<&OxAdapter::network_type_>(kSpecAdapterNetworkType, "AdapterNetworkType"),
            field<&OxAdapter::ready_>(kSpecAdapterReady, "AdapterReady"),
        });
    return table;
}

// Interface name, network type and readiness are left out, so an adapter whose ready state changed
// still matches its earlier self.
bool OxAdapter::match(const OxAdapter& other) const {
    return sub_type() == other.sub_type() && name_ == other.name_ && interface_address_ == other.interface_address_;
}

uint64_t OxSwitchAdapter::_use_fabric_global = 0;

const FieldTable& OxSwitchAdapter::field_table() {
    static const FieldTable table(
        "OxSwitchAdapter", &OxAdapter::field_table(),
        {
            field<&OxSwitchAdapter::network_id_>(kSpecSwitchAdapterNetworkId, "AdapterNetworkId"),
            field<&OxSwitchAdapter::windows_>(kSpecSwitchAdapterWindows, "AdapterWindows"),
            field<&OxSwitchAdapter::connectivity_>(kSpecSwitchAdapterConnectivity, "AdapterConnectivity"),
        });
    return table;
}

// The parent is the switch adapter's table, so a manager has the adapter and switch fields of its
// own besides its members.
const FieldTable& OxAdapterManager::field_table() {
    static const FieldTable table(
        "OxAdapterManager", &OxSwitchAdapter::field_table(),
        {field<&OxAdapterManager::members_>(kSpecAdapterManagerMembers, "AdapterManagerMembers")});
    return table;
}

bool OxAdapter::isInfiniBand() const { return strcasecmpx(network_type_.c_str(), "InfiniBand") == 0; }

// One adapter answers to several codes. The InfiniBand code depends on the network type held at
// the time of the call, not on the class.
bool OxSwitchAdapter::isType(int typeCode) const {
    switch (typeCode) {
        case kTypeSwitchAdapter:
        case kAdapterTypeWindows: return true;
        case kAdapterTypeInfiniBand: return isInfiniBand();
        default: return false;
    }
}

bool OxAdapterManager::isType(int typeCode) const {
    switch (typeCode) {
        case kTypeAdapterManager: return true;
        case kAdapterTypeInfiniBandManager: return isInfiniBand();
        // Answered here because the base would say yes for a manager on an InfiniBand network.
        // Such a manager counts as the InfiniBand manager, not as an InfiniBand adapter, yet still
        // passes for a switch adapter through the default case.
        case kAdapterTypeInfiniBand: return false;
        default: return OxSwitchAdapter::isType(typeCode);
    }
}

// Visits the members in list order and stops as soon as fn answers false. True means that no
// member was refused, so an empty manager gives true.
bool OxAdapterManager::traverse(const std::function<bool(OxAdapter&)>& fn) {
    UiLink<OxAdapter>* cur = nullptr;
    while (OxAdapter* a = members_.list().next(cur))
        if (!fn(*a)) return false;
    return true;
}

bool OxNetworkUsage::kindMatches(const string& networkType) const {
    const bool ethernet = strcasecmpx(networkType.c_str(), "ethernet") == 0;
    const bool multilink = strcasecmpx(networkType.c_str(), "multilink") == 0;
    switch (network_kind) {
        case kKindEthernet: return ethernet;
        case kKindMultilink: return multilink;
        // Any other kind takes every network that is neither ethernet nor multilink, so
        // "InfiniBand" matches here and "ethernet" does not.
        default: return !ethernet && !multilink;
    }
}

string& OxNetworkUsage::to_string(string& out) const {
    // The text is cut at 255 characters; the protocol comes last, so a long one loses its end
    // first.
    char buf[256];
    snprintf(buf, sizeof buf,
             "network id %llu, kind %d, exclusive %d, window multiplier %u, instances %u, index %d, mode %u, "
             "protocol %s",
             static_cast<unsigned long long>(network_id), network_kind, exclusive, unsigned(window_multiplier),
             unsigned(instances), index, unsigned(mode_flag), protocol.c_str());
    out = buf;
    return out;
}

// Entries are keyed by the preempting step and then the preempted one; this sums over all steps
// that stepId preempts. The sum is kept in 64 bits and clamped, so it cannot wrap.
int OxWindowIds::getUsingPreemptedWindowCount(const string& stepId) const {
    int64_t n = 0;
    for (const auto& [key, count] : used_)
        if (key.first == stepId) n += count;
    return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

int OxWindowIds::getPreemptingUsingPreemptedWindowCount(const string& preemptorId, const string& stepId) const {
    auto it = used_.find({preemptorId, stepId});
    return it == used_.end() ? 0 : it->second;
}

// Hands up to count of the windows stepId uses over to preemptorId, keeping the preempted step of
// each entry. With count 3 and entries of 2 for A and then 4 for B, the preemptor gains 2 of A and
// 1 of B, and both entries of stepId are gone.
void OxWindowIds::transferPreemptingWindowList(const string& preemptorId, const string& stepId, int count) {
    for (auto it = used_.begin(); it != used_.end();) {
        if (it->first.first != stepId) {
            ++it;
            continue;
        }
        const int moved = std::min(count, it->second);
        // Once count is used up nothing more is added, which avoids creating entries of 0 for the
        // preemptor.
        if (moved > 0) {
            used_[{preemptorId, it->first.second}] += moved;
            count -= moved;
        }
        it = used_.erase(it);
    }
    used_.erase({preemptorId, stepId});
}

void OxWindowIds::removePreemptingWindowElement(const string& preemptorId, const string& stepId) {
    used_.erase({preemptorId, stepId});
}

// Removes the entries where the step is the one preempting; those where it is the preempted step
// stay.
void OxWindowIds::removePreemptingStep(const string& stepId) {
    for (auto it = used_.begin(); it != used_.end();) it = it->first.first == stepId ? used_.erase(it) : std::next(it);
}

string& OxWindowIds::printInfo(string& out) const {
    // The buffer only ever takes the numbers. The step ids are appended to the string directly, so
    // their length does not matter: "free preempted 2, needed 1; s1 uses 3 of s2".
    char buf[64];
    snprintf(buf, sizeof buf, "free preempted %d, needed %d", free_preempted_, needed_);
    out = buf;
    for (const auto& [key, count] : used_) {
        snprintf(buf, sizeof buf, " uses %d of ", count);
        out += "; ";
        out += key.first;
        out += buf;
        out += key.second;
    }
    return out;
}

// A count of 0 or less removes the entry instead of storing it, so a missing entry and a count of
// 0 mean the same.
void OxWindowIds::setPreemptingStepUsedPreemptedWindow(const string& preemptorId, const string& stepId, int count) {
    if (count <= 0)
        used_.erase({preemptorId, stepId});
    else
        used_[{preemptorId, stepId}] = count;
}

int64_t OxAdapter::windowsOf(const OxNetworkUsage& usage, int tasks) {
    // The first factor is widened, so the whole product is computed in 64 bits. 2 instances with
    // multiplier 3 and 4 tasks need 24 windows; a negative task count needs none.
    return int64_t{usage.instances} * usage.window_multiplier * (tasks > 0 ? tasks : 0);
}

void OxAdapter::chargeUsage(const OxNetworkUsage& usage, int tasks) {
    // The sum is also formed in 64 bits and stops at INT_MAX instead of wrapping to a negative
    // count.
    windows_in_use_ = static_cast<int>(std::min<int64_t>(windows_in_use_ + windowsOf(usage, tasks), INT_MAX));
    if (usage.exclusive) ++exclusive_uses_;
}

// The counterpart of chargeUsage, to be called with the same usage and task count. Both counters
// stop at 0, so an extra release cannot make them negative.
void OxAdapter::releaseUsage(const OxNetworkUsage& usage, int tasks) {
    windows_in_use_ = static_cast<int>(std::max<int64_t>(windows_in_use_ - windowsOf(usage, tasks), 0));
    if (usage.exclusive && exclusive_uses_ > 0) --exclusive_uses_;
}
