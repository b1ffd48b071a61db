// The parameter record a command sends with its request to the central manager, and the base of every
// such record (QueryParms and the records of the user commands).
#pragma once

#include "job/Context.h"
#include "util/String.h"
#include "util/Vector.h"

// Context sub-types of the request records (the block 190-199).
enum CmdParmsType : int {
    kTypeCmdParms = 190,
    kTypeQueryParms = 191,
    kTypeHoldParms = 192,
    kTypeCancelParms = 193,
    kTypePrioParms = 194,
    kTypeFavorjobParms = 195,
    kTypeFavoruserParms = 196,
    kTypeModifyParms = 197,
};

// Field codes of the request records: CmdParms 101001-101099, QueryParms 101100-101199, the records of the
// user commands 101200 and up (one block of 100 each). Wire numbers: only add.
inline constexpr OX_Specification kSpecCmdParmsType = OX_Specification(101001);
inline constexpr OX_Specification kSpecCmdParmsUserName = OX_Specification(101002);
inline constexpr OX_Specification kSpecCmdParmsUintList = OX_Specification(101003);
inline constexpr OX_Specification kSpecCmdParmsObject = OX_Specification(101004);
inline constexpr OX_Specification kSpecCmdParmsDataTypeFlags = OX_Specification(101005);
inline constexpr OX_Specification kSpecCmdParmsRemoteCmd = OX_Specification(101006);
// RemoteCmdParms, 101050-101099 of the CmdParms block.
inline constexpr OX_Specification kSpecRemoteCmdOrigCluster = OX_Specification(101051);
inline constexpr OX_Specification kSpecRemoteCmdRemoteCluster = OX_Specification(101052);
inline constexpr OX_Specification kSpecRemoteCmdOrigUser = OX_Specification(101053);
inline constexpr OX_Specification kSpecRemoteCmdOrigHost = OX_Specification(101054);
inline constexpr OX_Specification kSpecRemoteCmdOrigCommand = OX_Specification(101055);
inline constexpr OX_Specification kSpecRemoteCmdReturnPort = OX_Specification(101056);

// Context sub-type of the remote-command record (outside the full 190-199 block).
inline constexpr int kTypeRemoteCmdParms = 177;

// Where a request that came from a command of another cluster (through that cluster's outbound schedd)
// came from, so that the texts a daemon has for the requester go back to it: the origin's cluster, the
// target cluster, the requesting user, the host of the command and the command's code, and the port on that
// host where the returned data is taken (0: nowhere; the requester then learns only the answer).
class RemoteCmdParms : public Context {
    OX_FIELDS(RemoteCmdParms)

    RemoteCmdParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeRemoteCmdParms); }

    string orig_cluster_;
    string remote_cluster_;
    string orig_user_;
    string orig_host_;
    int orig_command_ = 0;
    int return_port_ = 0;
};

// The user name is what the sender says of itself. It is informational: the receiver takes the requester
// from the connection's authenticated identity (OxUserCommand::initialize_for_usercommand), never from it.
class CmdParms : public Context {
    OX_FIELDS(CmdParms)

    explicit CmdParms(int cmdType = 0);
    ~CmdParms() override;
    OX_Type sub_type() const override { return OX_Type(kTypeCmdParms); }

    int commandType() const { return command_type_; }
    const string& userName() const { return user_name_; }
    void setUserName(const string& name) { user_name_ = name; }

    int command_type_ = 0;
    string user_name_;
    Vector<int> uint_list_{0, 5};
    // One record the parameters own (null when none); released with them.
    ContextRef<Context> object_;
    // The kinds of data a request asks for, a byte of flags: DaemonInfo 82 asks for the daemon's state with
    // 0x80.
    int data_type_flags_ = 0;
    // Set when the request came from another cluster's command; null for a local command.
    ContextRef<RemoteCmdParms> remote_cmd_parms_;
};
