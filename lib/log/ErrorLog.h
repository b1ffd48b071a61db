// The operating system's error log: records for the administrators that outlive the daemon's own log.
#pragma once

// Writes one record (printf-style, one line) to the system log at error priority, under the program name
// of the process.
void DunoxErrorLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
