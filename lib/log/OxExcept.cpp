// Fatal internal errors.
#include "log/OxExcept.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

const char* _oxexcept_File = "";
int _oxexcept_Line = 0;
int _oxexcept_Exit = 0;

void oxexcept(const char* fmt, ...) {
    std::fprintf(stderr, "Internal error in %s line %d: ", _oxexcept_File, _oxexcept_Line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    if (_oxexcept_Exit) std::abort();
}
