// The records a startd's reports carry.
#pragma once

#include "stream/NetStream.h"

class OxMachine;

// StartdInfo 20: the machine group instance, then the machine, in one inner record. 0 on failure.
int encode_startd_report(OxMachine& machine, datum* out);
// SendAllAdapters 120: the machine with its adapters in one inner record. 0 on failure.
int encode_adapter_report(OxMachine& machine, datum* out);
