// The operating system's error log (syslog).
#include "log/ErrorLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

void DunoxErrorLog(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // "%s": the record is data, never a format.
    ::syslog(LOG_ERR | LOG_DAEMON, "%s", text);
}
