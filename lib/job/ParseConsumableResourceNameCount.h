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
