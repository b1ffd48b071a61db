// oxpreempt: preempts steps with a preempt method, or resumes steps preempted by suspension.
#include "commands/Oxpreempt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxGetOpt.h"
#include "client/OxPreempt.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/OxCluster.h"

namespace {

// Looks for the help and version words first, then needs a configuration, then scans the options
// into one OxPreemptRequest for ox_preempt_jobs. User, host and job names are gathered in vectors
// and turned into C lists after the scan, when they no longer grow. Usage errors and a missing
// configuration exit with 255, while a failed request exits with the low byte of the library's
// result.
constexpr const char* kUsage =
    "Usage: oxpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n";

void usage() {
    dprintfx(0x83, 39, 2, kUsage);
}

void extended_usage() {
    dprintfx(0x83, 39, 3,
             "Usage: oxpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n"
             "\n"
             "  -?         Provides a short usage message.\n"
             "  -H         Provides extended help information.\n"
             "  -v         Outputs the name of the command, release number, service level, service level\n"
             "             date, and operating system used to build the command.\n"
             "  -q         Specifies quiet mode: print no messages other than error messages.\n"
             "  -r         Resumes the steps that were preempted with the suspend method.\n"
             "  -m method  The preempt method: su (suspend, the default), vc (vacate), rm (remove),\n"
             "             sh (system hold) or uh (user hold).\n"
             "  -u         The steps of the users named.\n"
             "  -h         The steps on the hosts named. With -h alone the steps of the invoking user on\n"
             "             those hosts are meant; with -u and -h both lists select.\n"
             "  joblist    host.jobid.stepid words.\n");
}

[[noreturn]] void fail_usage() {
    usage();
    std::exit(255);
}

// The values of the list option just scanned; an option without any gives the usage.
void take_list(OxGetOpt& scan, std::vector<std::string>* out) {
    char** values = scan.list();
    if (!values || !*values) fail_usage();
    // The names are copied into out before the scanner's list is freed. They are added at the end,
    // so a second -u extends the first.
    for (char** v = values; *v; ++v) out->push_back(*v);
    OxGetOpt::freelist(&values);
}

}  // namespace

int oxpreempt_main(int count, char** words) {
    command_printers("oxpreempt");
    refuse_non_ascii(count, words, 255);
    // These three words are not among the letters given to the scanner below, so they have to be
    // caught here. They count at any position, as in oxpreempt -m su -H, and work without a
    // configuration because the API process is created later.
    for (int i = 1; i < count; ++i) {
        if (std::strcmp(words[i], "-?") == 0) {
            usage();
            std::exit(1);
        }
        if (std::strcmp(words[i], "-H") == 0) {
            extended_usage();
            std::exit(0);
        }
        if (std::strcmp(words[i], "-v") == 0) {
            print_version();
            std::exit(0);
        }
    }

    ApiProcess* process = ApiProcess::create(1);
    theApiProcess = process;
    if (!process || !process->config()) {
        report_missing_configuration(process);
        std::exit(255);
    }
    // Tested before the options are scanned, so on such a cluster even a wrong option gets this
    // message and not the usage.
    if (const OxCluster* cluster = process->config()->cluster(); cluster && cluster->isScaleAcrossMain()) {
        dprintfx(0x83, 1, 164,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 MyName);
        std::exit(255);
    }

    bool quiet = false;
    int counted = 0;
    OxPreemptRequest request;
    std::vector<std::string> users, hosts, jobs;
    OxGetOpt scan(count, words, "qrm:h^u^");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q':
                quiet = true;
                // continue skips the counter below: -q alone leaves counted at 0 and ends with the
                // usage.
                continue;
            case 'r':
                request.resume = 1;
                break;
            case 'm':
                request.method = preemptMethodEnum(scan.value().c_str());
                // A negative result means the word names no preempt method; it must not reach the
                // request.
                if (request.method < 0) fail_usage();
                break;
            case 'u':
                take_list(scan, &users);
                break;
            case 'h':
                take_list(scan, &hosts);
                break;
            case '@':
                jobs.push_back(scan.value());
                break;
            default:
                fail_usage();
        }
        ++counted;
    }
    if (counted == 0) fail_usage();

    // The request takes its pointers from u, h and j, so these must stay in scope until
    // ox_preempt_jobs has returned.
    jobwords::CList u(users), h(hosts), j(jobs);
    request.users = u.get();
    request.hosts = h.get();
    request.jobs = j.get();
    OxPreemptRequest* requests[] = {&request, nullptr};
    OxError* error = nullptr;
    const int rc = ox_preempt_jobs(410, &error, requests);
    if (rc == 0) {
        if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Oxbarrow.\n", MyName);
        std::exit(0);
    }
    ox_error(&error, 1);
    delete error;
    if (!quiet) dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Oxbarrow.\n", MyName);
    // An exit status has eight bits; a result of -1 leaves as 255.
    std::exit(rc & 0xff);
}
