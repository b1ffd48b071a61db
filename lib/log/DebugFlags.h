// The named bits of the 64-bit debug mask and the parser of D_DEBUG values.
#pragma once

#include <cstdint>

class string;

// Bit 0 is always enabled; bit 7 selects the catalogue form of dprintfx and is never a switch.
constexpr uint64_t D_ALWAYS = 1ULL << 0;
constexpr uint64_t D_CATALOG = 1ULL << 7;

constexpr uint64_t D_LOCKS = 1ULL << 5;
constexpr uint64_t D_XDR = 1ULL << 6;
constexpr uint64_t D_ROUTE = 1ULL << 10;
constexpr uint64_t D_START_EXPR = 1ULL << 16;
constexpr uint64_t D_PRIO = 1ULL << 17;
constexpr uint64_t D_NEGOTIATE = 1ULL << 20;
constexpr uint64_t D_DUMPS = 1ULL << 22;
constexpr uint64_t D_DATABASE = 1ULL << 24;
constexpr uint64_t D_HEARTBEAT = 1ULL << 25;
constexpr uint64_t D_QUEUES = 1ULL << 26;
constexpr uint64_t D_THREADS = 1ULL << 29;
constexpr uint64_t D_RESERVATION = 1ULL << 32;
constexpr uint64_t D_REFS = 1ULL << 33;
constexpr uint64_t D_SCALE_ACROSS = 1ULL << 35;
constexpr uint64_t D_FAIRSHARE = 1ULL << 37;
constexpr uint64_t D_HANDLERS = 1ULL << 41;
constexpr uint64_t D_USAGE = 1ULL << 42;

struct DebugFlagName {
    const char* name;  // as written in D_DEBUG, lower case
    uint64_t bit;
};

// Every named bit, in bit order.
extern const DebugFlagName kDebugFlagNames[];
extern const int kDebugFlagNameCount;

// Name of a single bit ("locks" for D_LOCKS), null when the bit has no name.
const char* debug_flag_name(uint64_t bit);

// Parses a D_DEBUG value: words separated by blanks, tabs or commas, each a name of the table (any letter
// case, an optional "D_" prefix) or a hexadecimal number (with or without "0x"). Unknown words are skipped
// and, when bad is given, listed there separated by blanks. The result always has bit 0 and never bit 7.
uint64_t parse_debug_flags(const char* text, string* bad = nullptr);
