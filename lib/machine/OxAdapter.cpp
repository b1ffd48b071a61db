// Adapters: field tables, object type tests and the walk over a manager's members.
#include "machine/OxAdapter.h"

#include "job/ContextFactory.h"
#include "util/TextHelpers.h"

namespace {
const ContextRegistration<OxAdapter> kRegisterAdapter{kTypePlainAdapter};
const ContextRegistration<OxSwitchAdapter> kRegisterSwitchAdapter{kTypeSwitchAdapter};
const ContextRegistration<OxAdapterManager> kRegisterAdapterManager{kTypeAdapterManager};
}  // namespace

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

bool OxAdapter::match(const OxAdapter& other) const {
    return sub_type() == other.sub_type() && name_ == other.name_ && interface_address_ == other.interface_address_;
}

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

const FieldTable& OxAdapterManager::field_table() {
    static const FieldTable table(
        "OxAdapterManager", &OxSwitchAdapter::field_table(),
        {field<&OxAdapterManager::members_>(kSpecAdapterManagerMembers, "AdapterManagerMembers")});
    return table;
}

bool OxAdapter::isInfiniBand() const { return strcasecmpx(network_type_.c_str(), "InfiniBand") == 0; }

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
        case kAdapterTypeInfiniBand: return false;
        default: return OxSwitchAdapter::isType(typeCode);
    }
}

bool OxAdapterManager::traverse(const std::function<bool(OxAdapter&)>& fn) {
    UiLink<OxAdapter>* cur = nullptr;
    while (OxAdapter* a = members_.list().next(cur))
        if (!fn(*a)) return false;
    return true;
}
