// The request records' base: its fields and its registration.
#include "net/CmdParms.h"

#include "job/ContextFactory.h"

namespace {
const ContextRegistration<CmdParms> kRegisterCmdParms{kTypeCmdParms};
const ContextRegistration<RemoteCmdParms> kRegisterRemoteCmdParms{kTypeRemoteCmdParms};
}  // namespace

const FieldTable& CmdParms::field_table() {
    static const FieldTable table(
        "CmdParms", &Context::field_table(),
        {
            field<&CmdParms::command_type_>(kSpecCmdParmsType, "CommandType"),
            field<&CmdParms::user_name_>(kSpecCmdParmsUserName, "UserName"),
            field<&CmdParms::uint_list_>(kSpecCmdParmsUintList, "UintList"),
            field<&CmdParms::data_type_flags_>(kSpecCmdParmsDataTypeFlags, "DataTypeFlags"),
            field<&CmdParms::remote_cmd_parms_>(kSpecCmdParmsRemoteCmd, "RemoteCmdParms"),
        });
    return table;
}

const FieldTable& RemoteCmdParms::field_table() {
    using R = RemoteCmdParms;
    static const FieldTable table(
        "RemoteCmdParms", &Context::field_table(),
        {
            field<&R::orig_cluster_>(kSpecRemoteCmdOrigCluster, "OrigCluster"),
            field<&R::remote_cluster_>(kSpecRemoteCmdRemoteCluster, "RemoteCluster"),
            field<&R::orig_user_>(kSpecRemoteCmdOrigUser, "OrigUser"),
            field<&R::orig_host_>(kSpecRemoteCmdOrigHost, "OrigHost"),
            field<&R::orig_command_>(kSpecRemoteCmdOrigCommand, "OrigCommand"),
            field<&R::return_port_>(kSpecRemoteCmdReturnPort, "ReturnPort"),
        });
    return table;
}

CmdParms::CmdParms(int cmdType) : command_type_(cmdType) {}

CmdParms::~CmdParms() {
    object_.reset();
    remote_cmd_parms_.reset();
    user_name_ = string();
    uint_list_.clear();
}
