// The frame every command shares: its name, its printers, the exit status it stores, the version line, the
// character-set check of its words, the first scan of -H, -v and -?, and the two fatal exits.
#pragma once

#include <nl_types.h>

class ApiProcess;
class Printer;

// Set first by every command; catalogue messages pass it as %1$s.
extern const char* MyName;
extern Printer* null_printer;    // "/dev/null": the default while a daemon is asked
extern Printer* out_printer;     // standard output: listings and most messages
extern Printer* severe_printer;  // standard error: while library objects are built
extern nl_catd catd;
extern ApiProcess* theApiProcess;

void set_rc(int status);
int get_rc();

// "2512-176 Internal errors detected" and exit 1.
[[noreturn]] void InternalErrors();
// "2512-010 Unable to allocate memory" and exit 1.
[[noreturn]] void OutOfMemory();

// Checks every word with nls_verify_string (util/TextHelpers.h) (the program's name first); the first
// non-zero result, or 0.
int NLS_CommandLineCheck(int count, char** words, const char* name);

// The command's own usage texts: usage(fail) prints the short usage and exits 1 when fail is not 0;
// extended_usage prints the long help and exits 0.
struct CommandUsage {
    void (*usage)(int fail);
    void (*extended_usage)();
};

// Start-up steps of the frame, in order. command_printers names the command and builds its printers
// (withNull: the null printer too), the standard-output printer the default.
void command_printers(const char* name, bool withNull = true);
// The character-set refusal: 2512-297 and exit with status when a word holds a character outside ASCII.
void refuse_non_ascii(int count, char** words, int status);
// The character-set refusal (2512-297, exit 1) and the first scan: the first of -H, -v and -? wins and
// ends the command with status 0.
void command_first_scan(int count, char** words, const CommandUsage& usage);
// The version line on the default printer.
void print_version();
// The extended help's "Options:" heading and its -?, -H and -v entries, each followed by a blank line.
void print_help_options();
// A word of the line, the program name included, that begins with "-?" prints the usage and ends the
// command with status 0, before anything else is read.
void usage_on_any_question_word(int count, char** words, void (*usage)());
// Makes the process object with the standard-error printer as the default (an OxError thrown meanwhile
// is explained and ends the command with 1) and reports a missing configuration (2512-023, goes on).
ApiProcess* command_process();
// 2512-023 on the default printer, then on standard error why the process's configuration could not be
// read (the configuration reader's file, line and fault), as the daemons tell it.
void report_missing_configuration(const ApiProcess* process);
// Releases the printers and exits with get_rc().
[[noreturn]] void command_exit();
