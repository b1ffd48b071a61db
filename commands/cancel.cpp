// oxcancel: removes steps.
#include <cstdlib>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxJobCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "config/HostUser.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"

namespace {

// Turns an oxcancel command line into one request and sends it. oxcancel_main collects users,
// hosts and job words in a single scan, fills in defaults when no job word was given, and then
// takes one of two routes: a bare list of machines for -f, or an OxCancelParms holding all the
// lists. The second goes to the central manager, or to the cluster named with -X. The global
// theApiProcess must be set before the administrator and configuration checks, which read it. The
// functions above it print the usage and end the process.
constexpr const char* kUsage =
    "%1$s: Usage: oxcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n";

// With fail 0 this prints and returns; any other value ends the process with status 1.
void usage(int fail) {
    dprintfx(0x83, 5, 1, kUsage, MyName);
    if (fail) std::exit(1);
}

// The synopsis is written out again here and not taken from kUsage, so a new option has to be
// added to both texts. Status 0, because the user asked for the help.
void extended_usage() {
    dprintfx(
        0x83, 5, 2,
        "%1$s: Usage: oxcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
        "[-h <hostlist>] [<joblist>] }\n"
        "\n"
        "  -?        The short usage.\n"
        "  -H        Extended help: this text.\n"
        "  -v        The command's name, release, service level, date and build platform.\n"
        "  -f        Every job running on the machines named is vacated and the machines are marked\n"
        "            down: clean-up after a machine crashed or left the cluster early.\n"
        "  -q        Quiet mode: no message that the command was or was not sent.\n"
        "  -X        The cluster the command goes to.\n"
        "  -u        The steps of the users named.\n"
        "  -h        The steps submitted from the machines named. Given by an administrator, it\n"
        "            cancels that administrator's own jobs unless -u is also given.\n"
        "  joblist   host.jobid.stepid words: host defaults to this machine, jobid is required,\n"
        "            stepid defaults to every step of the job.\n",
        MyName);
    std::exit(0);
}

// usage can return as far as the compiler knows, so the second exit is what makes the noreturn
// promise hold.
[[noreturn]] void fail_usage() {
    usage(1);
    std::exit(1);
}

}  // namespace

int oxcancel_main(int count, char** words) {
    command_printers("oxcancel");
    // count includes the command's own name, so below 2 means no words at all. The check is the
    // left operand and therefore runs whatever count is.
    if (NLS_CommandLineCheck(count, words, MyName) == 0 && count < 2) fail_usage();
    // The option string of the scan below lists none of -?, -H and -v, so this first scan has to
    // come before it and deal with them.
    command_first_scan(count, words, CommandUsage{usage, [] { extended_usage(); }});

    auto* cmd = jobwords::make_command<OxCancelCommand>();
    theApiProcess = cmd->process();
    if (!theApiProcess->config()) report_missing_configuration(theApiProcess);

    bool quiet = false, remote = false, user_or_host = false, flush = false;
    std::string cluster;
    std::vector<std::string> users, hosts, typed_hosts, job_words;
    // Here f, h and u are read as lists and X as a single value; q stands alone. Words that belong
    // to no option arrive under the letter '@'.
    OxGetOpt scan(count, words, "qf^h^u^o:X:");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q':
                quiet = true;
                break;
            case 'f': {
                flush = true;
                user_or_host = true;
                char** l = scan.list();
                if (l && *l) {
                    hosts.clear();
                    for (char** w = l; *w; ++w) hosts.push_back(jobwords::complete_host(*w));
                }
                // The names have been copied into hosts by now, so the array from scan.list() can
                // be given back.
                OxGetOpt::freelist(&l);
                break;
            }
            case 'u':
                user_or_host = true;
                jobwords::add_words(scan, &users);
                break;
            case 'h':
                user_or_host = true;
                jobwords::add_hosts(scan, &typed_hosts, &hosts);
                break;
            case 'X':
                if (!jobwords::remote_cluster_ok(scan.value().c_str())) fail_usage();
                cluster = scan.value();
                remote = true;
                break;
            case '@':
                // The flag is passed as it stands at this word, so it reflects only the -u, -h or
                // -f options that came earlier on the line.
                jobwords::add_job_word(scan.value(), user_or_host, &job_words);
                break;
            default:
                fail_usage();
        }
    }

    // This must run before the defaults below: once this machine had been filled in, an absent
    // host list could no longer be noticed. For example, "-X east -u ann" ends in the usage if
    // east is another cluster, but goes on with this machine as host if east is the local one.
    if (remote) {
        hosts = typed_hosts;
        if (!users.empty() && hosts.empty() && !isThisMyLocalCluster(cluster.c_str())) {
            dprintfx(
                1,
                "%s: The hostlist must be specified when the cluster name and the userlist are specified.\n",
                MyName);
            fail_usage();
        }
    }
    if (job_words.empty()) {
        if (!user_or_host) {
            dprintfx(0x83, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
                     MyName);
            fail_usage();
        }
        // An option was given but brought no names, as with -f and nothing after it.
        if (users.empty() && hosts.empty()) fail_usage();
        // Whichever list is absent is filled in: "-h nodeA" becomes the invoking user's steps from
        // nodeA, and "-u ann" becomes ann's steps from this machine. With job words present
        // neither default is applied.
        if (users.empty()) {
            const std::string me = jobwords::invoking_user();
            if (me.empty()) std::exit(1);
            users.push_back(me);
        }
        if (hosts.empty()) hosts.push_back(std::string(OfficialHostname().view()));
    }
    if (flush) {
        // Messages from here on carry the longer name, including the final one about sending.
        MyName = "oxcancel -f";
        if (!user_is_ox_administrator(theApiProcess)) {
            dprintfx(0x83, 1, 18,
                     "%1$s: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n",
                     MyName);
            std::exit(1);
        }
        if (!hosts.empty()) {
            // Vector and string are the program's own types, hence the conversion through c_str().
            // Only machine names travel in this request.
            Vector<string> machines(0, 5);
            for (const std::string& h : hosts) machines.insert(string(h.c_str()));
            const int rc = cmd->sendTransaction(machines);
            if (rc == OxCmRequest::kRefused) jobwords::not_administrator();
            jobwords::finish_sent(
                cmd, rc, quiet, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", 5,
                "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n");
        }
    }
    std::vector<std::string> steps, jobs;
    // With -u or -h alone there are no job words, and both lists simply stay empty.
    if (!jobwords::steps_and_jobs(job_words, &steps, &jobs)) std::exit(1);

    OxCancelParms parms;
    // These are named locals and not temporaries, so they live until the send is over.
    jobwords::CList u(users), h(hosts), s(steps), j(jobs);
    if (setOxCancelParms(parms, u.get(), h.get(), s.get(), j.get()) != 0) fail_usage();
    const int rc =
        remote ? sendRemoteCommand(parms, cluster.c_str()) : cmd->sendTransaction(parms, OX_CM, nullptr);
    if (rc == OxCmRequest::kRefused) jobwords::not_authorized();
    // The number for the failure text is 5, since 4 in this set is already the message about a
    // missing list.
    jobwords::finish_sent(cmd, rc, quiet, 5, 3,
                          "%1$s: Cancel command has been sent to the central manager.\n", 5,
                          "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n");
}
