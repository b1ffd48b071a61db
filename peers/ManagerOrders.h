// What the resource manager and the region manager share: the orders they take from their master and
// their announcement to it.
#pragma once

class CommandTable;
class PeerProcess;

// Fills the orders of this machine's master (anyone else is refused with one log line; the switches
// 111 and 112, which every peer takes, are net/MasterSwitches.h's):
// - DumpLogs 170 (empty record, no answer): the daemon's log buffer is written to its dump file;
// - ProtocolReset 36 (an int and a string, no answer): the named machine's protocol version becomes the int.
void fill_manager_orders(CommandTable& table);

// Queues the manager's notice (code: RegMgrNotify 189, RESDnotify 193) to this machine's master, without a
// name: a notice from the master's own machine is the manager announcing itself, which the master forwards.
void announce_to_master(PeerProcess& process, int code);
