// Network adapters of a machine as the configuration and the startd describe them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "job/Context.h"
#include "job/ContextList.h"
#include "machine/MachineFields.h"
#include "util/String.h"

// One network use of a step: which networks it asks for, how many instances and whether it shares its
// adapter. Built by the central manager from a step's adapter requirements; never routed.
struct OxNetworkUsage {
    // The id that picks the adapter by network kind instead of by network id.
    static constexpr uint64_t kByKind = ~uint64_t{0};
    // Network kinds for kByKind: 1 "ethernet", 2 "multilink", 0 any other type.
    enum : int { kKindOther = 0, kKindEthernet = 1, kKindMultilink = 2 };

    // 0: every switch network of the machine; kByKind: chosen by kind; else the one network of that id.
    uint64_t network_id = 0;
    int network_kind = kKindOther;
    int exclusive = 0;
    uint16_t window_multiplier = 0;
    uint16_t instances = 0;
    int index = 0;
    uint8_t mode_flag = 0;
    int reserved = 0;
    string protocol;

    // Whether an adapter of the network type serves a kByKind usage of this kind.
    bool kindMatches(const string& networkType) const;
    string& to_string(string& out) const;
};

// Which preemptor uses how many windows lent by which preempted step on one switch adapter, and how many
// lent windows nobody uses. Step ids are texts. No lock of its own: the machine's lock guards it.
class OxWindowIds {
public:
    // Lent windows that no preemptor uses (may go negative while the books are rebuilt).
    int& freePreemptedWindowCount() { return free_preempted_; }
    // Scratch while one starting preemptor's windows are recorded: what it still needs on this adapter
    // (below 0 when its victims free more than it needs); 0 otherwise.
    int& neededWindowCount() { return needed_; }
    // The lent windows the step uses as a preemptor, over every step it preempted.
    int getUsingPreemptedWindowCount(const string& stepId) const;
    // The windows of stepId that preemptorId uses.
    int getPreemptingUsingPreemptedWindowCount(const string& preemptorId, const string& stepId) const;
    // stepId ends while preempted by preemptorId: count of the windows stepId used as a preemptor are
    // handed to preemptorId (same lenders), stepId's own entries and its entry under preemptorId go.
    void transferPreemptingWindowList(const string& preemptorId, const string& stepId, int count);
    void removePreemptingWindowElement(const string& preemptorId, const string& stepId);
    // Drops every entry in which stepId is the preemptor.
    void removePreemptingStep(const string& stepId);
    void setPreemptingStepUsedPreemptedWindow(const string& preemptorId, const string& stepId, int count);
    // A preempted step starts again: windows of its own leave the lent count.
    void preemptedStepStart(int windows) { free_preempted_ -= windows; }
    // Whether the fit test counts the lent windows as free (off while parts of the adapter test run).
    void setConsiderFlag(bool on) { consider_ = on; }
    bool considerFlag() const { return consider_; }
    int entryCount() const { return static_cast<int>(used_.size()); }
    // One line: the free preempted-window and needed counts, then each record as
    // "<preemptor> uses <n> of <preempted step>". Answers out.
    string& printInfo(string& out) const;

private:
    int free_preempted_ = 0;
    int needed_ = 0;
    bool consider_ = true;
    // (preemptor, preempted step) -> windows.
    std::map<std::pair<string, string>, int> used_;
};

// Skeleton: carries what is routed (name, interface, network) and the central manager's count of the
// windows and exclusive uses its steps charge, not yet fit tests.
//
// Object type codes (isType): 70 a plain adapter, 67 a switch adapter, 93 an adapter manager, 95 anything
// that carries windows (switch adapters and managers), 144 an InfiniBand switch adapter, 145 a manager of
// InfiniBand adapters.
class OxAdapter : public Context {
    OX_FIELDS(OxAdapter)

    OxAdapter() = default;
    explicit OxAdapter(const string& name) : name_(name) {}

    OX_Type sub_type() const override { return OX_Type(kTypePlainAdapter); }
    // Whether the adapter is of the kind of an object type code.
    virtual bool isType(int typeCode) const { return typeCode == kTypePlainAdapter; }

    const string& adapterName() const { return name_; }
    const string& interfaceName() const { return interface_name_; }
    void setInterfaceName(const string& n) { interface_name_ = n; }
    const string& interfaceAddress() const { return interface_address_; }
    void setInterfaceAddress(const string& a) { interface_address_ = a; }
    // "ethernet", "multilink", "InfiniBand", ...
    const string& networkType() const { return network_type_; }
    void setNetworkType(const string& t) { network_type_ = t; }
    bool isInfiniBand() const;
    int ready() const { return ready_; }
    void setReady(int r) { ready_ = r; }

    // The same adapter: same kind, name and interface address.
    virtual bool match(const OxAdapter& other) const;

    // Charges and gives back one network use of tasks tasks: instances x window multiplier x tasks
    // windows, and one exclusive use for an exclusive usage. A release never takes the counts below 0.
    void chargeUsage(const OxNetworkUsage& usage, int tasks);
    void releaseUsage(const OxNetworkUsage& usage, int tasks);
    int windowsInUse() const { return windows_in_use_; }
    int exclusiveUses() const { return exclusive_uses_; }

private:
    static int64_t windowsOf(const OxNetworkUsage& usage, int tasks);

    int windows_in_use_ = 0;
    int exclusive_uses_ = 0;
    string name_;
    string interface_name_;
    string interface_address_;
    string network_type_;
    int ready_ = 1;
};

// An adapter on a switch network: its network id and its windows.
class OxSwitchAdapter : public OxAdapter {
    OX_FIELDS(OxSwitchAdapter)

    OxSwitchAdapter() = default;
    explicit OxSwitchAdapter(const string& name) : OxAdapter(name) {}

    OX_Type sub_type() const override { return OX_Type(kTypeSwitchAdapter); }
    bool isType(int typeCode) const override;

    int64_t networkId() const { return network_id_; }
    void setNetworkId(int64_t id) { network_id_ = id; }
    int windowCount() const { return windows_; }
    void setWindowCount(int n) { windows_ = n; }
    double windowConnectivity() const { return connectivity_; }
    void setWindowConnectivity(double c) { connectivity_ = c; }
    // The preempted-window books of the adapter (the central manager's; never routed).
    OxWindowIds& windowIds() { return window_ids_; }

    // The switch fabric (network id) the placement attempt under way tests adapters for; 0 any. Only the
    // scheduling thread sets it, around its fit tests.
    static uint64_t _use_fabric_global;

private:
    OxWindowIds window_ids_;
    int64_t network_id_ = 0;
    int windows_ = 0;
    double connectivity_ = 0.0;
};

// An adapter that stands for several member adapters of the machine (an aggregate on one network).
class OxAdapterManager : public OxSwitchAdapter {
    OX_FIELDS(OxAdapterManager)

    OxAdapterManager() = default;
    explicit OxAdapterManager(const string& name) : OxSwitchAdapter(name) {}

    OX_Type sub_type() const override { return OX_Type(kTypeAdapterManager); }
    bool isType(int typeCode) const override;

    ContextList<OxAdapter>& members() { return members_; }
    // Calls fn for each member in order until it answers false; answers whether every call answered true.
    bool traverse(const std::function<bool(OxAdapter&)>& fn);

private:
    ContextList<OxAdapter> members_;
};
