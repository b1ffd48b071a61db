// TEMPORARY until lib/log lands on main: the program name of the log lines.
const char* dprintf_command() __attribute__((weak));
const char* dprintf_command() { return ""; }
