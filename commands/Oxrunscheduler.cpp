// oxrunscheduler: asks the central manager for one negotiation cycle.
#include "commands/Oxrunscheduler.h"

#include <unistd.h>

#include <cstdlib>

#include "client/OxRunScheduler.h"
#include "commands/CommandFrame.h"
#include "log/Log.h"
#include "log/OxError.h"

namespace {

// Only prints; each caller picks the exit status itself, 0 after -H and 1 after a bad option.
void usage() {
    dprintfx(0x83, 1, 181, "Usage: %1$s { -? | -H | -v | [-q ] }\n", MyName);
}

void extended_usage() {
    usage();
    dprintfx(
        0x83, 1, 182,
        "\n"
        "  -?   Provides a short usage message.\n"
        "  -H   Provides extended help information.\n"
        "  -v   Outputs the name of the command, release number, service level, service level date, and\n"
        "       operating system used to build the command.\n"
        "  -q   Specifies quiet mode: print no messages other than error messages.\n");
}

}  // namespace

// Ends through std::exit on each path after the option loop, so no value is returned. The status
// is 0 when the request went out and 1 when it did not.
int oxrunscheduler_main(int count, char** words) {
    command_printers("oxrunscheduler");
    refuse_non_ascii(count, words, 1);
    usage_on_any_question_word(count, words, &usage);
    bool quiet = false;
    ::opterr = 0;
    // An int, not a char, so that getopt's -1 end mark stays distinct from option letters.
    int c;
    while ((c = ::getopt(count, words, "qvH")) != -1) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'v':
                print_version();
                std::exit(0);
            case 'H':
                extended_usage();
                std::exit(0);
            // getopt returns '?' for an unknown letter, which lands here; with opterr at 0 getopt
            // prints no message of its own.
            default:
                usage();
                std::exit(1);
        }
    }
    OxError* error = nullptr;
    if (ox_run_scheduler(410, &error) == 0) {
        // Quiet mode drops this success line only; the failure path below prints whatever the flag
        // says.
        if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Oxbarrow.\n", MyName);
        std::exit(0);
    }
    ox_error(&error, 1);
    delete error;
    dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Oxbarrow.\n", MyName);
    std::exit(1);
}
