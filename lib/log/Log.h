// Debug logging: dprintfx tests its 64-bit flag mask before formatting anything.
#pragma once

#include <cstdarg>
#include <cstdint>

class string;

// Bit 0 is always on; bit 7 (0x80) marks the catalogue form and is never a switch.
// Named bits live in log/DebugFlags.h.

// Plain form: writes fmt when any bit of flags is enabled for the default printer.
void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Catalogue form (flags carry 0x80): the text of (set, number) from "oxbar.cat", else dflt.
void dprintfx(uint64_t flags, int set, int number, const char* dflt, ...);
void vdprintfx(uint64_t flags, const char* fmt, va_list ap);

// True when any bit of flags is enabled (bit 0 always is).
bool dprintf_flag_is_set(uint64_t flags);

// Formats like dprintfx into out instead of printing (the catalogue form when flags carry 0x80).
void dprintfToBuf(string* out, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string* out, uint64_t flags, int set, int number, const char* dflt, ...);
