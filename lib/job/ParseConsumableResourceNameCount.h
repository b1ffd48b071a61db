// ParseConsumableResourceNameCount: the resource statements of a job command file, "Name(amount[ unit]) ...".
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

struct ConsumableResourceCount {
    string name;
    int64_t amount = 0;
};

// Longest resource name, and longest statement, that are accepted.
inline constexpr int kMaxResourceNameLength = 64;
inline constexpr int kMaxResourceStatementLength = 65536;

// True for the resources whose amounts are sizes: ConsumableMemory, ConsumableVirtualMemory and
// ConsumableLargePageMemory, without regard to case.
bool isMemoryResource(const char* name);

// Parses blank-separated items Name(amount[ unit]). A name begins with a letter or '_' and holds
// letters, digits and '_'; the amount is decimal digits; the unit (b, kb, mb, gb, tb, pb, without
// regard to case) scales it to bytes. A memory resource without a unit counts megabytes; any other
// resource without a unit counts units. An empty statement gives no items.
// Answers 0 and the items in their order, or -1 with a message in error (out untouched) for: a bad
// or too long name, a missing parenthesis, a missing, negative or non-decimal amount, an unknown
// unit, an amount that overflows 64 bits, a name given twice, or a statement over the length bound.
int ParseConsumableResourceNameCount(const char* statement, std::vector<ConsumableResourceCount>& out,
                                     string& error);

// One item of a statement read entry by entry, with what is wrong with its name and its value.
struct ConsumableResourceEntry {
    enum : unsigned { kNameInvalid = 0x1, kNameRepeated = 0x2 };  // nameFlags
    enum : unsigned { kValueInvalid = 0x1, kValueCut = 0x2 };     // valueFlags
    string name;
    int64_t amount = 0;
    unsigned nameFlags = 0;
    unsigned valueFlags = 0;
};

// Reads blank-separated items Name(value) as the modification of a step's statement does: an item is not
// refused for its name or its value, which are flagged instead: a name that breaks the rule above, one that
// repeats an earlier name (without regard to case), a value that is not an amount with an optional unit,
// one beyond the largest 64-bit value (cut to it). Answers 0 and the entries in statement order, or 1 with
// a message in error (out untouched) for a statement that is not such items: an item without its
// parentheses or its name, a parenthesis inside one, text right after ')', or a statement over the length
// bound.
int ParseConsumableResourceEntries(const char* statement, std::vector<ConsumableResourceEntry>& out,
                                   string& error);
