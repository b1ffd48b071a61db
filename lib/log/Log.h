// Debug logging: dprintfx tests its 64-bit flag mask before formatting anything.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>

class string;

// Bit 0 is always on; bit 7 (0x80) marks the catalogue form and is never a switch.
// Named bits live in log/DebugFlags.h. Lines go to the default printer (log/Printer.h). Before the process
// installs one, bit-0 lines go to standard error; once it has made none the default, nothing is written.

// Plain form: writes fmt when any bit of flags is enabled for the default printer.
void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Catalogue form (flags carry 0x80): the text of (set, number) from the default printer's catalogue, else
// dflt. Arguments are typed by dflt, so a catalogue text may use them in any order (%2$s ... %1$s).
void dprintfx(uint64_t flags, int set, int number, const char* dflt, ...) __attribute__((format(printf, 4, 5)));
void vdprintfx(uint64_t flags, const char* fmt, va_list ap);
void vdprintfx(uint64_t flags, int set, int number, const char* dflt, va_list ap);

// True when any bit of flags (bit 7 excepted) is enabled for the default printer (bit 0 always is).
// False when there is no default printer or its printing is off.
bool dprintf_flag_is_set(uint64_t flags);

// Formats like dprintfx into out, replacing its contents, whatever bits are enabled (the catalogue form when
// the set and number are given).
void dprintfToBuf(string* out, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string* out, uint64_t flags, int set, int number, const char* dflt, ...)
    __attribute__((format(printf, 5, 6)));
void vdprintfToBuf(string* out, const char* fmt, va_list ap);
void vdprintfToBuf(string* out, int set, int number, const char* dflt, va_list ap);
// The text of a printf format, as vdprintfToBuf makes it.
string dprintfToString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text of a catalogue message (the default text when the catalogue has none), as vdprintfToBuf makes it.
string catalogueText(int set, int number, const char* dflt, ...) __attribute__((format(printf, 3, 4)));

// The program name that the default printer's catalogue was opened under ("" when none). The text stays
// valid for the life of the process.
const char* dprintf_command();

// Marks a catalogue text that is looked up elsewhere (a column header in a table), so that the catalogue
// build gathers it: OX_CATMSG(15, 212, "-").
#define OX_CATMSG(set, number, text) (text)

// The clock of the log-line stamps. Until one is installed (the platform clock does so) it is time().
void set_log_clock(std::function<time_t()> clock);
time_t log_time();

// Message switches of the platform: a daemon sets both once its log is open (its messages go to the log,
// tersely, never to a terminal).
extern int Terse;
extern int Silent;
