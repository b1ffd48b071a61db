// The master's command table: the transactions it serves, by command code.
#pragma once

class CommandTable;

// Fills the master's entries into table (the master's initialize installs it).
void fill_master_commands(CommandTable& table);
