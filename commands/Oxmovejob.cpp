// oxmovejob: moves one job to another cluster of the multicluster.
#include "commands/Oxmovejob.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/OxMoveJob.h"
#include "commands/CommandFrame.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"

namespace {

// Reads a target cluster and a job id, both required, and passes them to ox_move_job as a request
// list that holds one entry and ends with a null pointer. The default printer is switched to
// severe_printer for that call alone and set back to out_printer before the collected errors are
// shown. The exit status is 0 when the library returns 0, otherwise 1.
void usage() {
    dprintfx(0x83, 54, 3, "Usage: %1$s { -? | -H | -v | -C cluster_name -j job_id }", MyName);
    dprintfx(3, "\n");
}

void extended_usage() {
    usage();
    dprintfx(0x3, "\n");
    print_help_options();
    dprintfx(0x83, 1, 120, " -q  Specifies quiet mode: print no messages other than error messages.");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 54, 1, " -C  The single cluster the job is moved to.");
    dprintfx(0x3, "\n\n");
    dprintfx(0x83, 54, 2, " -j  The job to move: host.jobid.");
    dprintfx(0x3, "\n");
}

}  // namespace

int oxmovejob_main(int count, char** words) {
    command_printers("oxmovejob", false);
    refuse_non_ascii(count, words, 1);
    usage_on_any_question_word(count, words, &usage);
    std::string cluster, job;
    bool haveCluster = false, haveJob = false;
    ::opterr = 0;
    int c;
    while ((c = ::getopt(count, words, "v?HC:j:")) != -1) {
        switch (c) {
            case 'C':
                // A repeated option overwrites the earlier value, so -C a -C b moves the job to b.
                cluster = ::optarg;
                haveCluster = true;
                break;
            case 'j':
                job = ::optarg;
                haveJob = true;
                break;
            case 'v':
                print_version();
                std::exit(0);
            case 'H':
                extended_usage();
                std::exit(0);
            // With opterr at 0 getopt prints nothing itself; an unknown letter, or -C or -j
            // without a value, comes back as a question mark and ends here.
            default:
                usage();
                std::exit(1);
        }
    }
    if (!haveCluster || !haveJob) {
        usage();
        std::exit(1);
    }
    OxMoveJobRequest request;
    // cluster and job live to the end of the function, so these pointers stay good through
    // ox_move_job.
    request.cluster_name = cluster.c_str();
    request.job_id = job.c_str();
    OxMoveJobRequest* requests[] = {&request, nullptr};
    OxError* error = nullptr;
    // What the library reports while it works goes to standard error.
    Printer::setDefPrinter(severe_printer);
    const int rc = ox_move_job(410, &error, requests);
    Printer::setDefPrinter(out_printer);
    ox_error(&error, 1);
    delete error;
    std::exit(rc == 0 ? 0 : 1);
}
