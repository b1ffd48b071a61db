// The request records' base: its fields and its registration.
#include "net/CmdParms.h"

#include "job/ContextFactory.h"

namespace {
const ContextRegistration<CmdParms> kRegisterCmdParms{kTypeCmdParms};
}  // namespace

const FieldTable& CmdParms::field_table() {
    static const FieldTable table(
        "CmdParms", &Context::field_table(),
        {
            field<&CmdParms::command_type_>(kSpecCmdParmsType, "CommandType"),
            field<&CmdParms::user_name_>(kSpecCmdParmsUserName, "UserName"),
            field<&CmdParms::uint_list_>(kSpecCmdParmsUintList, "UintList"),
            field<&CmdParms::data_type_flags_>(kSpecCmdParmsDataTypeFlags, "DataTypeFlags"),
        });
    return table;
}

CmdParms::CmdParms(int cmdType) : command_type_(cmdType) {}

CmdParms::~CmdParms() {
    object_.reset();
    user_name_ = string();
    uint_list_.clear();
}
