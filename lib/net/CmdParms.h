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
};
