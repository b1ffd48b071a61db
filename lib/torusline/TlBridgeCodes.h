// The Torusline control-system bridge as the central manager sees it: item codes, the bridge's own state,
// dimension, port and quarter numbers, list masks and status codes. Shared by lib/torusline and the simulated
// bridge (peers/tlbridge_sim), so this header includes nothing of the project.
#pragma once

namespace tlcode {

// Machine.
inline constexpr int kBPSize = 1000;       // three integers: c-nodes per BP
inline constexpr int kMachineSize = 1001;  // three integers: BPs per dimension
inline constexpr int kBPCount = 1002;
inline constexpr int kFirstBP = 1003;
inline constexpr int kNextBP = 1004;
inline constexpr int kSwitchCount = 1005;
inline constexpr int kFirstSwitch = 1006;
inline constexpr int kNextSwitch = 1007;
inline constexpr int kWireCount = 1008;
inline constexpr int kFirstWire = 1009;
inline constexpr int kNextWire = 1010;

// BP.
inline constexpr int kBPId = 2000;              // text
inline constexpr int kBPState = 2001;           // bp state code
inline constexpr int kBPLocation = 2003;        // three integers
inline constexpr int kBPPartitionId = 2004;     // text
inline constexpr int kBPPartitionState = 2005;  // partition state code, 0 none
inline constexpr int kBPSDB = 2007;             // byte
inline constexpr int kBPDivided = 2008;         // byte
inline constexpr int kBPCnodeMemory = 2009;     // memory code
inline constexpr int kBPNodeCardFigure = 2010;  // 16 for a complete BP

// Node-card list.
inline constexpr int kNodeCardCount = 3000;
inline constexpr int kFirstNodeCard = 3001;
inline constexpr int kNextNodeCard = 3002;

// Node card.
inline constexpr int kNodeCardId = 4000;       // text
inline constexpr int kNodeCardQuarter = 4001;  // quarter code
inline constexpr int kNodeCardState = 4002;    // node-card state code
inline constexpr int kNodeCardIONodeCount = 4004;
inline constexpr int kNodeCardPartitionId = 4005;  // text
inline constexpr int kNodeCardPartitionState = 4006;
inline constexpr int kNodeCardSDB = 4008;  // byte
inline constexpr int kNodeCardIONodesInPartition = 4009;
inline constexpr int kNodeCardFirstIONode = 4010;
inline constexpr int kNodeCardNextIONode = 4011;

// I/O node.
inline constexpr int kIONodeId = 5000;           // text
inline constexpr int kIONodeIP = 5002;           // text
inline constexpr int kIONodePartitionId = 5004;  // text
inline constexpr int kIONodePartitionState = 5005;

// Switch.
inline constexpr int kSwitchId = 6000;         // text
inline constexpr int kSwitchBPId = 6001;       // text
inline constexpr int kSwitchState = 6002;      // switch state code
inline constexpr int kSwitchDimension = 6004;  // dimension code
inline constexpr int kSwitchConnCount = 6005;
inline constexpr int kSwitchFirstConn = 6006;  // an rm_connection
inline constexpr int kSwitchNextConn = 6007;

// Wire.
inline constexpr int kWireId = 7000;           // text
inline constexpr int kWireState = 7001;        // wire state code
inline constexpr int kWireFromPort = 7002;     // port handle
inline constexpr int kWireToPort = 7003;       // port handle
inline constexpr int kWirePartitionId = 7004;  // text
inline constexpr int kWirePartitionState = 7005;

// Port.
inline constexpr int kPortComponentId = 8000;  // text: the switch or BP that owns the port
inline constexpr int kPortId = 8001;           // port code

// Partition list.
inline constexpr int kPartListCount = 9000;
inline constexpr int kPartListFirst = 9001;
inline constexpr int kPartListNext = 9002;

// Partition.
inline constexpr int kPartitionId = 10000;           // text
inline constexpr int kPartitionState = 10001;        // partition state code
inline constexpr int kPartitionConnection = 10003;   // connection code
inline constexpr int kPartitionDescription = 10004;  // text
inline constexpr int kPartitionSmall = 10005;        // byte
inline constexpr int kPartitionPsetsPerBP = 10006;
inline constexpr int kPartitionOwner = 10008;       // text
inline constexpr int kPartitionMode = 10009;        // text: "s", "d", "v", "l", or empty
inline constexpr int kPartitionMloaderImg = 10010;  // text
inline constexpr int kPartitionCnloadImg = 10011;   // text
inline constexpr int kPartitionIoloadImg = 10012;   // text
inline constexpr int kPartitionBPCount = 10013;
inline constexpr int kPartitionFirstBP = 10014;
inline constexpr int kPartitionNextBP = 10015;
inline constexpr int kPartitionSwitchCount = 10016;
inline constexpr int kPartitionFirstSwitch = 10017;
inline constexpr int kPartitionNextSwitch = 10018;
inline constexpr int kPartitionNodeCardCount = 10019;
inline constexpr int kPartitionFirstNodeCard = 10020;
inline constexpr int kPartitionNextNodeCard = 10021;
inline constexpr int kPartitionUserCount = 10022;
inline constexpr int kPartitionFirstUser = 10023;  // text
inline constexpr int kPartitionNextUser = 10024;   // text

// Job list and job.
inline constexpr int kJobListCount = 11000;
inline constexpr int kJobListFirst = 11001;
inline constexpr int kJobListNext = 11002;
inline constexpr int kJobId = 12000;           // text
inline constexpr int kJobPartitionId = 12001;  // text
inline constexpr int kJobState = 12002;
inline constexpr int kJobDbId = 12006;

// rm_modify_partition fields.
inline constexpr int kModifyOwner = 0;
inline constexpr int kModifyMloaderImg = 2;
inline constexpr int kModifyCnloadImg = 3;
inline constexpr int kModifyIoloadImg = 4;
inline constexpr int kModifyMode = 5;

// The bridge's own numbers; lib/torusline's converters map them to the tl_*_t enumerations. State 0 is FREE
// (or up) everywhere.
// BPs, node cards, switches and wires.
enum BridgeComponentState : int { kBridgeUp = 0, kBridgeDown = 1, kBridgeMissing = 2, kBridgeError = 3 };
enum BridgePartitionState : int {
    kBridgePartFree = 0,
    kBridgePartConfiguring = 1,
    kBridgePartReady = 2,  // booted
    kBridgePartBusy = 3,
    kBridgePartDeallocating = 4,
    kBridgePartError = 5,
    kBridgePartNav = 6,
};
// rm_get_partitions masks: bit (1 << state) selects the partitions in that state.
inline constexpr int kPartitionMaskAll = 255;
enum BridgeDimension : int { kBridgeDimX = 10, kBridgeDimY = 11, kBridgeDimZ = 12 };
// Switch ports: S0 from the BP, S1 to the BP, S2 the plus side out, S3 the minus side in, S4 and S5 the
// split cables.
enum BridgePort : int {
    kBridgePortS0 = 20,
    kBridgePortS1 = 21,
    kBridgePortS2 = 22,
    kBridgePortS3 = 23,
    kBridgePortS4 = 24,
    kBridgePortS5 = 25,
};
enum BridgeQuarter : int {
    kBridgeQ1 = 30,
    kBridgeQ2 = 31,
    kBridgeQ3 = 32,
    kBridgeQ4 = 33,
    kBridgeNoQuarter = 34
};
enum BridgeConnection : int { kBridgeMesh = 0, kBridgeTorus = 1 };
enum BridgeMemory : int {
    kBridgeMemory512 = 0,
    kBridgeMemory1024 = 1,
    kBridgeMemory2048 = 2,
    kBridgeMemory4096 = 3
};

// Status codes: 0 success, anything else a failure; -6 (a duplicate partition id) is the one a caller tells
// apart.
enum BridgeStatus : int {
    kRmOk = 0,
    kRmNotFound = -1,
    kRmBadInput = -2,
    kRmWrongState = -3,
    kRmInternal = -4,
    kRmBusy = -5,
    kRmDuplicate = -6,
};

}  // namespace tlcode
