// Field codes and context sub-types of the machine records, and the field form of a record held by pointer.
#pragma once

#include "job/Context.h"
#include "job/FieldCodes.h"
#include "job/FieldTable.h"

// Context sub-types of the machine layer. 6, 76 and the processor books are the platform's historical
// numbers; the adapter classes carry their object type codes; the rest take the block 180-189.
enum MachineModelType : int {
    kTypeOxMachine = 6,
    kTypeMCluster = 76,
    kTypeSwitchAdapter = 67,
    kTypePlainAdapter = 70,
    kTypeAdapterManager = 93,
    kTypeCpuManager = 123,
    // Answered by sub_type(); routed only inside its machine, never built by the factory.
    kTypeMcmManager = 123,
    kTypeMcm = 125,
    kTypePCoreManager = 153,
    kTypePCore = 154,
    kTypeRunpolicy = 180,
    kTypeRunclass = 181,
    kTypeResource = 182,
    kTypeResourceList = 183,
    kTypeMachineGroupInstance = 189,
};

// Adapter object type codes answered by OxAdapter::isType beyond the classes' own sub-types.
enum AdapterTypeCode : int {
    kAdapterTypeWindows = 95,             // carries windows: switch adapters and adapter managers
    kAdapterTypeInfiniBand = 144,         // an InfiniBand switch adapter
    kAdapterTypeInfiniBandManager = 145,  // an adapter manager over InfiniBand adapters
};

// Field codes. The machine owns 25001-25199 (its change bits cover them); its parts take the blocks after:
// run policy 25200s, run class 25250s, consumable resource 25300s, adapters 25400s, processor books
// 25500s-25600s. Multicluster records use the cluster-record range. Codes are wire numbers: only add.
namespace machine_spec {
constexpr OX_Specification code(int c) { return OX_Specification(c); }
}  // namespace machine_spec

// Machine
inline constexpr OX_Specification kSpecMachineName = machine_spec::code(25001);
inline constexpr OX_Specification kSpecMachineCpus = machine_spec::code(25002);
inline constexpr OX_Specification kSpecMachineRealMemory = machine_spec::code(25003);
inline constexpr OX_Specification kSpecMachineTotalRealMemory = machine_spec::code(25004);
// 25005 kSpecMachineArch (FieldCodes.h)
inline constexpr OX_Specification kSpecMachineSwapSpace = machine_spec::code(25006);
inline constexpr OX_Specification kSpecMachineSpeed = machine_spec::code(25007);
inline constexpr OX_Specification kSpecMachineFeatures = machine_spec::code(25008);
inline constexpr OX_Specification kSpecMachinePools = machine_spec::code(25009);
inline constexpr OX_Specification kSpecMachineScheddState = machine_spec::code(25010);
inline constexpr OX_Specification kSpecMachineCustomMetric = machine_spec::code(25011);
inline constexpr OX_Specification kSpecMachineSubnet = machine_spec::code(25012);
inline constexpr OX_Specification kSpecMachineDisk = machine_spec::code(25013);
inline constexpr OX_Specification kSpecMachineLargePageSize = machine_spec::code(25014);
inline constexpr OX_Specification kSpecMachineLargePageCount = machine_spec::code(25015);
inline constexpr OX_Specification kSpecMachineSmtState = machine_spec::code(25016);
inline constexpr OX_Specification kSpecMachineConsumableCpusAll = machine_spec::code(25017);
inline constexpr OX_Specification kSpecMachineEnforceResources = machine_spec::code(25018);
inline constexpr OX_Specification kSpecMachineRsetSupportType = machine_spec::code(25019);
inline constexpr OX_Specification kSpecMachineSubmitOnly = machine_spec::code(25020);
inline constexpr OX_Specification kSpecMachineReservationPermitted = machine_spec::code(25021);
inline constexpr OX_Specification kSpecMachineProvisionNode = machine_spec::code(25022);
inline constexpr OX_Specification kSpecMachineMasterMachPriority = machine_spec::code(25023);
inline constexpr OX_Specification kSpecMachineTimeStamp = machine_spec::code(25024);
inline constexpr OX_Specification kSpecMachineScheddFenced = machine_spec::code(25025);
inline constexpr OX_Specification kSpecMachineHeartbeatStatus = machine_spec::code(25026);
inline constexpr OX_Specification kSpecMachineRunpolicy = machine_spec::code(25027);
inline constexpr OX_Specification kSpecMachineKeyboardIdle = machine_spec::code(25028);
inline constexpr OX_Specification kSpecMachineAdapters = machine_spec::code(25029);
inline constexpr OX_Specification kSpecMachineLoadAverage = machine_spec::code(25030);
inline constexpr OX_Specification kSpecMachineResources = machine_spec::code(25031);
inline constexpr OX_Specification kSpecMachineCpuManager = machine_spec::code(25032);
inline constexpr OX_Specification kSpecMachinePCoreManager = machine_spec::code(25033);
inline constexpr OX_Specification kSpecMachineMcmManager = machine_spec::code(25034);
inline constexpr OX_Specification kSpecMachineStepList = machine_spec::code(25035);
inline constexpr OX_Specification kSpecMachineTmp = machine_spec::code(25036);
inline constexpr OX_Specification kSpecMachineTotalJobs = machine_spec::code(25037);
inline constexpr OX_Specification kSpecMachineIdleJobs = machine_spec::code(25038);
inline constexpr OX_Specification kSpecMachinePendingJobs = machine_spec::code(25039);
inline constexpr OX_Specification kSpecMachineMasterNodeExclusive = machine_spec::code(25040);
inline constexpr OX_Specification kSpecMachineStartingJobs = machine_spec::code(25041);
inline constexpr OX_Specification kSpecMachineRunningJobs = machine_spec::code(25042);
inline constexpr OX_Specification kSpecMachineUnexpandedJobs = machine_spec::code(25043);
inline constexpr OX_Specification kSpecMachineHeldJobs = machine_spec::code(25044);
inline constexpr OX_Specification kSpecMachineRemovedJobs = machine_spec::code(25045);
inline constexpr OX_Specification kSpecMachineRemovePendingJobs = machine_spec::code(25046);
inline constexpr OX_Specification kSpecMachineCompletedJobs = machine_spec::code(25047);
inline constexpr OX_Specification kSpecMachineRunningTasks = machine_spec::code(25048);
inline constexpr OX_Specification kSpecMachineOpSys = machine_spec::code(25053);
inline constexpr OX_Specification kSpecMachineStartdConfigTime = machine_spec::code(25082);
inline constexpr OX_Specification kSpecMachineStartdRunning = machine_spec::code(25085);
inline constexpr OX_Specification kSpecMachineStartdEnteredState = machine_spec::code(25089);
inline constexpr OX_Specification kSpecMachineStartdState = machine_spec::code(25090);
inline constexpr OX_Specification kSpecMachinePagesPagedIn = machine_spec::code(25115);
inline constexpr OX_Specification kSpecMachinePagesPagedOut = machine_spec::code(25116);
inline constexpr OX_Specification kSpecMachinePagesFreed = machine_spec::code(25117);
inline constexpr OX_Specification kSpecMachinePagesScanned = machine_spec::code(25118);
inline constexpr OX_Specification kSpecMachineFreeRealMemory = machine_spec::code(25119);
inline constexpr OX_Specification kSpecMachineHierarchicalLevelDelay = machine_spec::code(25131);
inline constexpr OX_Specification kSpecMachineLargePageFree = machine_spec::code(25135);
inline constexpr OX_Specification kSpecMachineStartdMicrosecTime = machine_spec::code(25148);
// 25154 kSpecMachineReservationList (FieldCodes.h)
inline constexpr int kMachineChangeBits = 200;  // codes 25001-25200

// Run policy and run class
inline constexpr OX_Specification kSpecRunpolicyMachineMode = machine_spec::code(25201);
inline constexpr OX_Specification kSpecRunpolicyStart = machine_spec::code(25202);
inline constexpr OX_Specification kSpecRunpolicySuspend = machine_spec::code(25203);
inline constexpr OX_Specification kSpecRunpolicyContinue = machine_spec::code(25204);
inline constexpr OX_Specification kSpecRunpolicyVacate = machine_spec::code(25205);
inline constexpr OX_Specification kSpecRunpolicyKill = machine_spec::code(25206);
inline constexpr OX_Specification kSpecRunpolicyMaxStarters = machine_spec::code(25207);
inline constexpr OX_Specification kSpecRunpolicyDstgMaxStarters = machine_spec::code(25208);
inline constexpr OX_Specification kSpecRunpolicyPrestartedStarters = machine_spec::code(25209);
inline constexpr OX_Specification kSpecRunpolicyRunclasses = machine_spec::code(25210);
inline constexpr OX_Specification kSpecRunclassName = machine_spec::code(25251);
inline constexpr OX_Specification kSpecRunclassMaxStarters = machine_spec::code(25252);
inline constexpr OX_Specification kSpecRunclassFlags = machine_spec::code(25253);
inline constexpr OX_Specification kSpecRunclassStartersInUse = machine_spec::code(25254);
inline constexpr OX_Specification kSpecRunclassStepIds = machine_spec::code(25255);

// Consumable resource
inline constexpr OX_Specification kSpecResourceName = machine_spec::code(25301);
inline constexpr OX_Specification kSpecResourceInitial = machine_spec::code(25302);
inline constexpr OX_Specification kSpecResourceTotal = machine_spec::code(25303);
inline constexpr OX_Specification kSpecResourceUsed = machine_spec::code(25304);
inline constexpr OX_Specification kSpecResourceFlags = machine_spec::code(25305);
inline constexpr OX_Specification kSpecResourceType = machine_spec::code(25306);

// Adapters
inline constexpr OX_Specification kSpecAdapterName = machine_spec::code(25401);
inline constexpr OX_Specification kSpecAdapterInterfaceName = machine_spec::code(25402);
inline constexpr OX_Specification kSpecAdapterInterfaceAddress = machine_spec::code(25403);
inline constexpr OX_Specification kSpecAdapterNetworkType = machine_spec::code(25404);
inline constexpr OX_Specification kSpecAdapterReady = machine_spec::code(25405);
inline constexpr OX_Specification kSpecSwitchAdapterNetworkId = machine_spec::code(25411);
inline constexpr OX_Specification kSpecSwitchAdapterWindows = machine_spec::code(25412);
inline constexpr OX_Specification kSpecSwitchAdapterConnectivity = machine_spec::code(25413);
inline constexpr OX_Specification kSpecAdapterManagerMembers = machine_spec::code(25421);

// Processor books
inline constexpr OX_Specification kSpecCpuManagerCpus = machine_spec::code(25501);
inline constexpr OX_Specification kSpecPCoreManagerCores = machine_spec::code(25551);
inline constexpr OX_Specification kSpecMcmManagerMcms = machine_spec::code(25601);
// A core's or a module's number and cpus.
inline constexpr OX_Specification kSpecCpuPartId = machine_spec::code(25611);
inline constexpr OX_Specification kSpecCpuPartCpus = machine_spec::code(25612);

// Machine group instance
inline constexpr OX_Specification kSpecMgiName = machine_spec::code(25801);
inline constexpr OX_Specification kSpecMgiSwapSpace = machine_spec::code(25802);
inline constexpr OX_Specification kSpecMgiArch = machine_spec::code(25803);
inline constexpr OX_Specification kSpecMgiCpus = machine_spec::code(25804);
inline constexpr OX_Specification kSpecMgiRealMemory = machine_spec::code(25805);

// Multicluster member record (the up bit is the change of 76010)
inline constexpr OX_Specification kSpecMClusterName = machine_spec::code(76001);
inline constexpr OX_Specification kSpecMClusterFlags = machine_spec::code(76010);
inline constexpr int kMClusterChangeBits = 100;  // codes 76001-76100

// A record that its holder always has and owns through a pointer (a ContextRef that is never null), routed
// like a member record: its own full form after the code, its fast path in the fast path. The holder builds
// the record in its constructor, so a decoder can fill it; the field is never replaced by a received record.
template <auto Member>
FieldDesc held_record(OX_Specification code, const char* name) {
    using C = typename field_detail::MemberPointer<decltype(Member)>::Class;
    FieldDesc d;
    d.code = code;
    d.name = name;
    d.kind = FieldKind::Embedded;
    d.embedded = [](Context& c) -> Context* { return (static_cast<C&>(c).*Member).get(); };
    return d;
}
