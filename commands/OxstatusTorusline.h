// oxstatus -b, -B and -P: the Torusline query and its listings (the machine's one-row summary, the long
// report with its grid of BPs, the BPs with their node cards, the partitions).
#pragma once

#include <vector>

#include "commands/OxstatusRecords.h"
#include "util/String.h"

class OxQueryTorusline;
class TlMachine;
class TlWire;

namespace oxstatus {

// Asks the central manager (flags QUERY_ALL, QUERY_BASE_PARTITION or QUERY_PARTITION, names the -B/-P
// list) and prints the listing that the flags and longListing choose, or the message of the failure.
void ProcessToruslineResourceInfo(OxQueryTorusline& query, const std::vector<string>& names, int flags,
                                  bool longListing, const StatusRun& run);

void DisplayToruslineShortFormat(TlMachine& machine, const StatusRun& run);
void DisplayToruslineLongFormat(TlMachine& machine);
void DisplayToruslineBasePartitions(TlMachine& machine);
void DisplayToruslinePartitions(TlMachine& machine);

// The label, one blank and the names on one line; a name that would pass column 4096 starts a new line
// indented under the first name.
void FormatTlList(const std::vector<string>& names, const string& label);

// The wires' order: partition name descending (no partition last), then wire id ascending. True when a
// goes first.
bool wireCompare(const TlWire* a, const TlWire* b);

}  // namespace oxstatus
