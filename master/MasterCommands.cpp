// The master's command table.
#include "master/MasterCommands.h"

#include "net/CommandTable.h"

// Skeleton: the master's transactions come with the transaction table.
void fill_master_commands(CommandTable& table) { (void)table; }
