// Debug logging. (Interim implementation: standard error, bit 0 only.)
#include "log/Log.h"

#include <cstdio>

#include "util/String.h"

bool dprintf_flag_is_set(uint64_t flags) { return (flags & 1) != 0; }

void vdprintfx(uint64_t flags, const char* fmt, va_list ap) {
    if (dprintf_flag_is_set(flags)) std::vfprintf(stderr, fmt, ap);
}

void dprintfx(uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(flags, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t flags, int, int, const char* dflt, ...) {
    va_list ap;
    va_start(ap, dflt);
    vdprintfx(flags, dflt, ap);
    va_end(ap);
}
