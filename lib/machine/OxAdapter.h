// Network adapters of a machine as the configuration and the startd describe them.
#pragma once

#include <functional>

#include "job/Context.h"
#include "job/ContextList.h"
#include "machine/MachineFields.h"
#include "util/String.h"

// Skeleton: carries only what is routed now (name, interface, network), not yet windows, usages or fit tests.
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

private:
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

private:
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
