// oxprio: changes the user priority of steps.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/OxJobCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "util/TextHelpers.h"

namespace {

// Turns the command words into one priority request and sends it. The first word is tried alone
// for help and version, then the command object is made and its configuration checked, and only
// after that are all the words parsed. Options and the priority change come first; the first plain
// word starts the job list, which is split into steps and jobs for the request. The request goes
// to a named cluster or to the central manager. Bad syntax ends in usage, which exits with 1 when
// its argument is nonzero and otherwise returns to the caller.
void usage(int fail) {
    dprintfx(0x83, 13, 1,
             "%1$s: Usage: oxprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p "
             "<priority>] <joblist> }\n",
             MyName);
    if (fail) std::exit(1);
}

[[noreturn]] void extended_usage() {
    dprintfx(0x83, 13, 2,
             "%1$s: Usage: oxprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p "
             "<priority>] <joblist> }\n"
             "\n"
             "  -?          The short usage.\n"
             "  -H          Extended help: this text.\n"
             "  -v          The command's name, release, service level, date and build platform.\n"
             "  -q          Quiet mode: no message that the command was or was not sent.\n"
             "  -X          The cluster the command goes to.\n"
             "  +<integer>  Raises the priority of the steps by the integer.\n"
             "  -<integer>  Lowers the priority of the steps by the integer.\n"
             "  -p          The new priority of the steps: 0 (lowest) to 100 (highest).\n"
             "  joblist     host.jobid.stepid words: host defaults to this machine, jobid is required,\n"
             "              stepid defaults to every step of the job.\n",
             MyName);
    std::exit(0);
}

// usage(1) already exits, but it is declared as a function that may return; the second exit keeps
// the noreturn promise.
[[noreturn]] void fail_usage() {
    usage(1);
    std::exit(1);
}

// The library's 32-bit conversion with its error report: false when the text is no number or does not fit.
bool convert32(const char* text, int* value) {
    // The result is stored before the error is tested, so *value is overwritten even when the
    // answer is false.
    int error = 0;
    *value = atoi32x(text, &error);
    return error == 0;
}

}  // namespace

int oxprio_main(int count, char** words) {
    command_printers("oxprio");
    if (NLS_CommandLineCheck(count, words, MyName) != 0)
        command_first_scan(count, words, CommandUsage{usage, [] {}});
    // The count includes the program's own name, so this also guards the reads of words[1] below.
    if (count < 2) fail_usage();
    // Only the first word is looked at before the command object.
    if (std::strcmp(words[1], "-H") == 0) {
        Printer::setDefPrinter(out_printer);
        extended_usage();
    }
    if (std::strcmp(words[1], "-v") == 0) {
        print_version();
        std::exit(0);
    }
    if (std::strcmp(words[1], "-?") == 0) {
        usage(0);
        std::exit(0);
    }

    auto* cmd = jobwords::make_command<OxPrioCommand>();
    if (!cmd) InternalErrors();
    theApiProcess = cmd->process();
    // The process pointer is set first because both this test and the error report use it.
    if (cmd->verifyConfig() != 0 || !theApiProcess->config()) {
        report_missing_configuration(theApiProcess);
        std::exit(1);
    }

    bool quiet = false, remote = false, changed = false;
    int type = 0, value = 0;
    std::string cluster;
    std::vector<std::string> job_words;
    for (int i = 1; i < count; ++i) {
        const char* w = words[i];
        // Only the second character decides, so "-quiet" acts as -q, while "-5" matches none of
        // these and goes on to the adjustment branch.
        if (w[0] == '-' && (w[1] == '?' || w[1] == 'H' || w[1] == 'v' || w[1] == 'q' || w[1] == 'X' ||
                            w[1] == 'o' || w[1] == 'p')) {
            switch (w[1]) {
                case '?':
                    usage(0);
                    std::exit(0);
                case 'H':
                    extended_usage();
                case 'v':
                    print_version();
                    std::exit(0);
                case 'q':
                    quiet = true;
                    continue;
                case 'X': {
                    // The cluster must be the next word and may not start with '-'. It is skipped
                    // with ++i so that it isn't taken for the start of the job list.
                    const char* next = i + 1 < count ? words[i + 1] : nullptr;
                    if (!next || next[0] == '-') {
                        dprintfx(0x83, 5, 6,
                                 "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                                 MyName);
                        fail_usage();
                    }
                    if (!jobwords::remote_cluster_ok(next)) fail_usage();
                    cluster = next;
                    remote = true;
                    ++i;
                    continue;
                }
                case 'o':
                    fail_usage();
                case 'p': {
                    const char* next = i + 1 < count ? words[i + 1] : nullptr;
                    // One change is allowed per command: -p after "+5", or a second -p, ends in
                    // the usage. Type 0 marks a new priority, type 1 an adjustment.
                    if (changed || !next || !IsStringOfDigits(next) || !convert32(next, &value)) fail_usage();
                    type = 0;
                    changed = true;
                    ++i;
                    continue;
                }
            }
        }
        if (w[0] == '-' || w[0] == '+') {
            if (w[1] == '\0') {
                dprintfx(
                    0x83, 13, 5,
                    "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                    "specification.\n",
                    MyName);
                fail_usage();
            }
            // The digits are tested after the sign but the whole word is converted, so "-20" gives
            // -20, and "--5" fails the digit test.
            if (changed || !IsStringOfDigits(w + 1) || !convert32(w, &value)) fail_usage();
            type = 1;
            changed = true;
            continue;
        }
        // The job list runs to the end of the words.
        for (; i < count; ++i) job_words.emplace_back(words[i]);
    }
    // Options count only before the job list: in "node1.12 +5" both words are job words, changed
    // stays false and the command fails here.
    if (job_words.empty() || !changed) fail_usage();
    std::vector<std::string> steps, jobs;
    if (!jobwords::steps_and_jobs(job_words, &steps, &jobs)) std::exit(1);

    OxPrioParms parms;
    jobwords::CList s(steps), j(jobs);
    if (setOxPrioParms(parms, type, value, s.get(), j.get()) != 0) fail_usage();
    const int rc =
        remote ? sendRemoteCommand(parms, cluster.c_str()) : cmd->sendTransaction(parms, OX_CM, nullptr);
    // A refusal is reported whatever quiet says.
    if (rc == OxCmRequest::kRefused) jobwords::not_authorized();
    jobwords::finish_sent(cmd, rc, quiet, 13, 3,
                          "%1$s: Priority command has been sent to the central manager.\n", 4,
                          "%1$s: 2512-243 Priority command has not been sent to the central manager.\n");
}
