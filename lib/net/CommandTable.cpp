// Command tables.
#include "net/CommandTable.h"

CommandTable::CommandTable(int count) : entries_(count > 0 ? static_cast<size_t>(count) : 0) {}

const CommandTableEntry* CommandTable::entry(int code) const {
    if (code < 0 || code >= count()) return nullptr;
    return &entries_[static_cast<size_t>(code)];
}

void CommandTable::set(int code, const char* name, CommandFunction run) {
    if (code < 0 || code >= count()) return;
    CommandTableEntry& e = entries_[static_cast<size_t>(code)];
    e.name = name ? name : "";
    e.run = run;
}
