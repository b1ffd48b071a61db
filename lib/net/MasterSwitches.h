// The orders of this machine's master that every daemon takes, and the test that an order comes from it.
#pragma once

class CommandTable;
class InboundTransAction;

// True when the transaction's peer is a daemon of this machine (its master); otherwise logs the refusal
// ("... refused: only this machine's master may send it.") and sets the transaction's status to 0. An
// order that could switch a daemon's log off or change what it knows of other machines is taken from
// nobody else.
bool sent_by_this_master(InboundTransAction& t);

// Fills the master's on/off switches: ControlLogging 111 (the log's printing) and ControlSavelog 112 (the
// cluster's log-saving switch), each one int (1 on, anything else off) answered with the int 0.
void fill_master_switches(CommandTable& table);
