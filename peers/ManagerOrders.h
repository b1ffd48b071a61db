// What the resource manager and the region manager share: the orders they take from their master and
// their announcement to it.
#pragma once

class CommandTable;
class PeerProcess;

// Fills the orders of this machine's master (anyone else is refused with one log line):
// - DumpLogs 170 (empty record, no answer): the daemon's log buffer is written to its dump file;
// - ControlLogging 111 and ControlSavelog 112 (one int, 1 on, 0 off; answered with the int 0): the log's
//   printing, or the cluster's log-saving switch, on or off;
// - ProtocolReset 36 (an int and a string, no answer): the named machine's protocol version becomes the int.
void fill_manager_orders(CommandTable& table);

// Queues the manager's notice (code: RegMgrNotify 189, RESDnotify 193) to this machine's master, without a
// name: a notice from the master's own machine is the manager announcing itself, which the master forwards.
void announce_to_master(PeerProcess& process, int code);
