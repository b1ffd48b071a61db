// Fatal internal errors: a broken invariant is logged with its source and line and ends the process.
#pragma once

#include <cstdarg>

// Per thread, so that two threads reporting at once cannot mix their sources and lines.
extern thread_local const char* _oxexcept_File;
extern thread_local int _oxexcept_Line;
extern thread_local int _oxexcept_Exit;

// Logs "Internal error in <file> line <line>: <text>" on the default printer and on standard error (once when
// they are the same) and, when _oxexcept_Exit is set, writes the log's memory buffer to its dump file and
// aborts.
void oxexcept(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void voxexcept(const char* fmt, va_list ap);

// Makes this report the one of lib/util's fatal routine (util/Fatal.h); installing a default printer does it.
void install_fatal_report();

// Sets the globals and reports: OXEXCEPT("cm/cmStep", "Step %s not in hold queue.", id).
#define OXEXCEPT(file, ...)           \
    do {                              \
        _oxexcept_File = (file);      \
        _oxexcept_Line = __LINE__;    \
        _oxexcept_Exit = 1;           \
        oxexcept(__VA_ARGS__);        \
    } while (0)
