// The command table of a daemon: per command code a transaction name and the entry function that serves it.
#pragma once

#include <vector>

#include "net/AllCommands.h"
#include "util/String.h"

class Machine;
class OxStream;

// Serves one connection; answers 1 when the transaction succeeded and the connection is still open, else 0.
using CommandFunction = int (*)(OxStream& stream, Machine* machine, void* arg);

struct CommandTableEntry {
    string name;
    CommandFunction run = nullptr;
};

// Filled on the main thread before any listener starts, read-only afterwards (read without a lock).
class CommandTable {
public:
    explicit CommandTable(int count = kCommandCodes);

    int count() const { return static_cast<int>(entries_.size()); }
    // The entry of code; null outside 0..count-1.
    const CommandTableEntry* entry(int code) const;
    // Assigns name and function to code (registering a code again replaces its entry). Codes outside the
    // table are ignored.
    void set(int code, const char* name, CommandFunction run);

private:
    std::vector<CommandTableEntry> entries_;
};
