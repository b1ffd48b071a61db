// Fatal internal errors: a broken invariant is logged with its source and line and ends the process.
#pragma once

extern const char* _oxexcept_File;
extern int _oxexcept_Line;
extern int _oxexcept_Exit;

// Logs the message (with _oxexcept_File and _oxexcept_Line) and, when _oxexcept_Exit is set, aborts.
void oxexcept(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets the globals and reports: OXEXCEPT("cm/cmStep", "Step %s not in hold queue.", id).
#define OXEXCEPT(file, ...)           \
    do {                              \
        _oxexcept_File = (file);      \
        _oxexcept_Line = __LINE__;    \
        _oxexcept_Exit = 1;           \
        oxexcept(__VA_ARGS__);        \
    } while (0)
