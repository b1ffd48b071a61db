// The fatal routine of lib/util: a broken invariant ends the process with its source, line and text.
#pragma once

#include <cstdarg>

// lib/util sits below the log, so the report goes through a hook that lib/log installs (its fatal report,
// with the log dump) once a process sets up its logging. Until then the line "Internal error in <source>
// line <line>: <text>" goes to standard error. The process aborts either way.
using FatalReport = void (*)(const char* source, int line, const char* fmt, va_list ap);
void set_fatal_report(FatalReport report);

[[noreturn]] void util_fatal(const char* source, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// OX_FATAL("lib/util/BTree", "Invalid B-tree order %d.", order);
#define OX_FATAL(source, ...) util_fatal((source), __LINE__, __VA_ARGS__)
