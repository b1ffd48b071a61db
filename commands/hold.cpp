// oxhold: puts steps into user or system hold or releases them.
#include <cstring>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxJobCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "config/ConfigParse.h"
#include "config/HostUser.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"

namespace {

// Puts steps into hold or releases them, from command line to the request sent. oxhold_main checks
// the security settings and configuration first, then scans the options into a hold type and lists
// of users, hosts and job words, supplies a default host where needed, and sends one OxHoldParms
// to the central manager or to the cluster given with -X. The scan itself can end the command,
// because -s is checked against the administrator list as soon as it is met. That check and the
// wording of a refusal depend on theApiProcess having been set beforehand.
void usage(int fail) {
    dprintfx(0x83, 12, 1,
             "%1$s: Usage: oxhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h "
             "<hostlist>] [<joblist>] }\n",
             MyName);
    if (fail) std::exit(1);
}

// Prints the synopsis from its own copy of the text, so an option added to usage must be added
// here as well. Exits with status 0.
void extended_usage() {
    dprintfx(0x83, 12, 2,
             "%1$s: Usage: oxhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h "
             "<hostlist>] [<joblist>] }\n"
             "\n"
             "  -?        The short usage.\n"
             "  -H        Extended help: this text.\n"
             "  -v        The command's name, release, service level, date and build platform.\n"
             "  -q        Quiet mode: no message that the command was or was not sent.\n"
             "  -s        System hold; only an Oxbarrow administrator may use it.\n"
             "  -r        Release from hold. A step in both system and user hold needs two releases;\n"
             "            the system hold is released by an administrator.\n"
             "  -X        The cluster the command goes to.\n"
             "  -u        The steps of the users named.\n"
             "  -h        The steps submitted from the machines named.\n"
             "  joblist   host.jobid.stepid words: host defaults to this machine, jobid is required,\n"
             "            stepid defaults to every step of the job.\n"
             "\n"
             "Without -s or -r the steps are put into user hold.\n",
             MyName);
    std::exit(0);
}

// Lets callers rely on not coming back; the exit after usage(1) is there because usage itself is
// not declared noreturn.
[[noreturn]] void fail_usage() {
    usage(1);
    std::exit(1);
}

// 2512-191 when the administrator group of the security mechanism in use is empty.
void security_settings(const OxConfig* cfg) {
    // A missing configuration is passed over silently here, since the caller's verifyConfig test
    // comes next and reports it.
    if (!cfg) return;
    const string& mechanism = cfg->get_string(Kw::SEC_MECHANISM);
    // Only DCE and ZKSEC need the group; with another mechanism, or none set, the function returns
    // without a word. The comparison ignores case.
    if (equals_nocase(mechanism, "DCE")) {
        if (cfg->get_string(Kw::SEC_ADMIN_GROUP).empty()) {
            dprintfx(0x83, 8, 34,
                     "%1$s: 2512-191 %2$s is enabled for this Oxbarrow cluster. The %3$s keyword of the "
                     "configuration file must be assigned a value.\n",
                     MyName, "DCE", "SEC_ADMIN_GROUP");
            std::exit(1);
        }
    } else if (equals_nocase(mechanism, "ZKSEC") && cfg->get_string(Kw::SEC_ADMIN_GROUP).empty()) {
        dprintfx(
            0x83, 8, 34,
            "%1$s: 2512-191 %2$s is enabled for this Oxbarrow cluster. The %3$s keyword of the configuration "
            "file must be assigned a value.\n",
            MyName, "ZKSEC", "SEC_ADMIN_GROUP");
        std::exit(1);
    }
}

}  // namespace

int oxhold_main(int count, char** words) {
    command_printers("oxhold");
    // Without words there is nothing to select, and count is 1 for the bare command name.
    if (NLS_CommandLineCheck(count, words, MyName) == 0 && count < 2) fail_usage();
    command_first_scan(count, words, CommandUsage{usage, [] { extended_usage(); }});

    auto* cmd = jobwords::make_command<OxHoldCommand>();
    // Everything below that asks about rights or configuration goes through this global, including
    // the -s case inside the scan.
    theApiProcess = cmd->process();
    security_settings(theApiProcess->config());
    // Unlike the start of the favor commands, this comes before any administrator test, as a plain
    // user hold needs none here.
    if (cmd->verifyConfig() != 0) {
        report_missing_configuration(theApiProcess);
        std::exit(1);
    }

    bool quiet = false, remote = false, user_or_host = false;
    // 0 is user hold, 1 system hold, 2 release. Both -s and -r write this one variable, so the
    // later one decides: "-s -r" gives 2 and "-r -s" gives 1.
    int type = 0;
    std::string cluster;
    std::vector<std::string> users, hosts, typed_hosts, job_words;
    // These record that the option was seen, which is separate from whether any names came with
    // it.
    bool have_users = false, have_hosts = false;
    // u and h are read as lists, X as a single value, while q, s and r are bare switches.
    OxGetOpt scan(count, words, "qsrh^u^o:X:");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q':
                quiet = true;
                break;
            case 's':
                // Refused at once, before any later option is read.
                if (!user_is_ox_administrator(theApiProcess)) {
                    dprintfx(
                        0x83, 12, 4,
                        "%1$s: 2512-229 Only a Oxbarrow administrator is permitted to use the -s option of "
                        "this command.\n",
                        MyName);
                    std::exit(1);
                }
                type = 1;
                break;
            case 'r':
                type = 2;
                break;
            case 'u':
                have_users = true;
                user_or_host = true;
                jobwords::add_words(scan, &users);
                break;
            case 'h':
                have_hosts = true;
                user_or_host = true;
                jobwords::add_hosts(scan, &typed_hosts, &hosts);
                break;
            case 'X':
                // The name is checked before it is stored, so cluster holds only a name that
                // passed.
                if (!jobwords::remote_cluster_ok(scan.value().c_str())) fail_usage();
                cluster = scan.value();
                remote = true;
                break;
            case '@':
                // user_or_host covers only the options read so far, so the position of a job word
                // relative to -u and -h matters to this call.
                jobwords::add_job_word(scan.value(), user_or_host, &job_words);
                break;
            default:
                fail_usage();
        }
    }

    if (remote) {
        // A request for another cluster carries the host names as typed, in place of the list that
        // add_hosts built for local use.
        hosts = typed_hosts;
        // Comes before the default host is filled in, which would hide that -h was left out. If
        // the cluster named is the local one the command goes on, and this machine serves as the
        // host.
        if (have_users && hosts.empty() && !isThisMyLocalCluster(cluster.c_str())) {
            dprintfx(
                1,
                "%s: The hostlist is not specified when the cluster name and the userlist are specified.\n",
                MyName);
            fail_usage();
        }
    }
    if (job_words.empty()) {
        // -q, -s, -r and -X select no steps by themselves, so "oxhold -s" ends here.
        if (!have_users && !have_hosts) {
            // The numbers 5 and 4 are those oxcancel uses for this same text, not ones from the
            // set 12 used elsewhere in this command.
            dprintfx(0x83, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
                     MyName);
            fail_usage();
        }
        if (!have_users && jobwords::invoking_user().empty()) std::exit(1);
        // "oxhold -u ann" thus reaches ann's steps submitted from this machine. When job words are
        // given this default is not applied.
        if (!have_hosts) hosts.push_back(std::string(OfficialHostname().view()));
    }
    std::vector<std::string> steps, jobs;
    // Runs with an empty word list too, when steps are chosen by -u or -h alone; both results are
    // then empty.
    if (!jobwords::steps_and_jobs(job_words, &steps, &jobs)) std::exit(1);

    OxHoldParms parms;
    // Declared as locals so that they last past the send and not just past the call that fills
    // parms.
    jobwords::CList u(users), h(hosts), s(steps), j(jobs);
    if (setOxHoldParms(parms, type, u.get(), h.get(), s.get(), j.get()) != 0) fail_usage();
    // Both routes yield the same kind of code, so the handling below does not need to know which
    // one was taken.
    const int rc =
        remote ? sendRemoteCommand(parms, cluster.c_str()) : cmd->sendTransaction(parms, OX_CM, nullptr);
    if (rc == OxCmRequest::kRefused) {
        // The refusal is told whatever -q says.
        const OxConfig* cfg = theApiProcess->config();
        // Release is tested first, so a refused -r gets its own message under ZKSEC as well. User
        // and system hold share the remaining two.
        if (type == 2)
            jobwords::release_refused();
        else if (cfg && equals_nocase(cfg->get_string(Kw::SEC_MECHANISM), "ZKSEC"))
            jobwords::zksec_refused();
        else
            jobwords::not_authorized();
    }
    // Reached after a refusal as well, with rc unchanged. The failure text has number 6 here, as 4
    // in set 12 belongs to the refusal of -s.
    jobwords::finish_sent(cmd, rc, quiet, 12, 3, "%1$s: Hold command has been sent to the central manager.\n",
                          6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n");
}
