// The frame every command shares.
#include "commands/CommandFrame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/ApiProcess.h"
#include "client/OxGetOpt.h"
#include "db/ConfigDb.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "net/ConnectionHeader.h"
#include "util/TextHelpers.h"

#ifndef OX_RELEASE_TEXT
// The defaults here and below apply when the build does not define these macros. Each must expand
// to a string, because print_version passes them to %s.
#define OX_RELEASE_TEXT "0.0"
#endif
#ifndef OX_BUILD_ID
#define OX_BUILD_ID "unknown"
#endif
#ifndef OX_BUILD_DATE
#define OX_BUILD_DATE "unknown"
#endif
#ifndef OX_BUILD_PLATFORM
#define OX_BUILD_PLATFORM "unknown"
#endif

// Holds the caller's pointer, not a copy, so the name given to command_printers must stay valid
// until the command exits.
const char* MyName = "";
Printer* null_printer = nullptr;
Printer* out_printer = nullptr;
Printer* severe_printer = nullptr;
nl_catd catd = nullptr;
ApiProcess* theApiProcess = nullptr;

namespace {

// Only command_exit ends the command with this status; the other exits in this frame pass their
// own number and ignore it.
int rc_ = 0;

// The reference taken here is the one command_exit gives back. MyName must already be set, since
// it is handed to catalog.
Printer* take(Printer* p) {
    p->catalog("oxbar.cat", MyName, 0);
    p->get_ref();
    return p;
}

}  // namespace

void set_rc(int status) {
    rc_ = status;
}
int get_rc() {
    return rc_;
}

void InternalErrors() {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

void OutOfMemory() {
    dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
    std::exit(1);
}

int NLS_CommandLineCheck(int count, char** words, const char* name) {
    for (int i = 0; i < count; ++i) {
        if (int rc = nls_verify_string(name, words[i])) return rc;
    }
    return 0;
}

void command_printers(const char* name, bool withNull) {
    MyName = name;
    // Every command reads the configuration database when Oxbar.cfg names one.
    install_config_database_reader();
    // Without it null_printer stays null, which command_exit tolerates.
    if (withNull) {
        auto* sink = new PrinterToFile();
        sink->open("/dev/null");
        null_printer = take(new Printer(sink, 1));
    }
    out_printer = take(new OxPrinter(new PrinterToStdout(), 1));
    Printer::setDefPrinter(out_printer);
    catd = out_printer->catd();
    severe_printer = take(new OxPrinter(new PrinterToStderr(), 0x80000000ull));
    // Replaces the value set from out_printer, so catd ends up as this printer's catalogue.
    catd = severe_printer->catd();
}

void print_version() {
    // The numbered arguments let a translated message reorder the fields, so the argument order
    // here must not change.
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, OX_RELEASE_TEXT, OX_BUILD_ID,
             OX_BUILD_DATE, OX_BUILD_PLATFORM, kProtocolVersion);
}

void print_help_options() {
    dprintfx(0x83, 1, 61, "Options:\n");
    // Calls with 0x83 pass two numbers before the format, while calls with 0x3 pass the format at
    // once; changing the flag alone would misalign the arguments.
    dprintfx(0x3, "\n");
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 1, 119,
             " -v  Outputs the name of the command, release number, service level, service level date, and "
             "build system.");
    dprintfx(0x3, "\n\n");
}

void usage_on_any_question_word(int count, char** words, void (*usage)()) {
    for (int i = 0; i < count; ++i)
        if (std::strncmp(words[i], "-?", 2) == 0) {
            usage();
            std::exit(0);
        }
}

void refuse_non_ascii(int count, char** words, int status) {
    if (NLS_CommandLineCheck(count, words, MyName) == 0) return;
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             MyName);
    std::exit(status);
}

void command_first_scan(int count, char** words, const CommandUsage& usage) {
    refuse_non_ascii(count, words, 1);
    OxGetOpt scan(count, words, "?Hv");
    char letter = 0;
    // Each handled letter exits at once, so "-v -H" prints the version and never reaches the help.
    // Other letters are passed over here.
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'H':
                Printer::setDefPrinter(out_printer);
                usage.extended_usage();
                std::exit(0);
            case 'v':
                Printer::setDefPrinter(out_printer);
                print_version();
                std::exit(0);
            case '?':
                Printer::setDefPrinter(out_printer);
                usage.usage(0);
                // Needed because usage(0) returns instead of exiting.
                std::exit(0);
            default:
                break;
        }
    }
}

ApiProcess* command_process() {
    Printer::setDefPrinter(severe_printer);
    try {
        theApiProcess = ApiProcess::create(1);
    } catch (const OxError& e) {
        // The default goes back to standard output first, so the explanation is printed there.
        Printer::setDefPrinter(out_printer);
        e.explain(1);
        std::exit(1);
    }
    Printer::setDefPrinter(out_printer);
    if (!theApiProcess) InternalErrors();
    // Execution continues after the report, so a caller can receive a process whose config() is
    // null.
    if (!theApiProcess->config()) report_missing_configuration(theApiProcess);
    return theApiProcess;
}

// A null process is accepted: the reason is then empty and only the first message appears.
void report_missing_configuration(const ApiProcess* process) {
    dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    const string why = process ? process->configError() : string();
    if (why.empty()) return;
    Printer* before = Printer::defPrinter();
    // If the printers were never built, the reason goes to the current default instead.
    if (severe_printer) Printer::setDefPrinter(severe_printer);
    dprintfx(3, "%s: The configuration cannot be read: %s\n", MyName, why.c_str());
    Printer::setDefPrinter(before);
}

void command_exit() {
    // Cleared before the loop so that the default does not still name a printer being released.
    Printer::setDefPrinter(nullptr);
    for (Printer** p : {&out_printer, &null_printer, &severe_printer}) {
        if (*p) (*p)->rel_ref();
        *p = nullptr;
    }
    std::exit(get_rc());
}
