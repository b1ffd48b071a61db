// oxfavorjob and oxfavoruser: favour or unfavour steps, or every step of users (administrators only).
#include <cstdlib>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxJobCommands.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "config/ConfigParse.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"

namespace {

// Runs two administrator commands that differ only in what they name: steps and jobs, or users.
// Both mains follow the same path: start checks the configuration and the right to issue the
// command, scan_words reads the options, a parameter object is filled and sent, and finish reports
// the outcome and ends the process. start has to come first because it sets theApiProcess, which
// finish reads again to choose the wording of a refusal.
void favorjob_usage(int fail) {
    dprintfx(0x83, 10, 1, "%1$s: Usage: oxfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName);
    if (fail) std::exit(1);
}

// scan_words takes a plain void(*)(int), which leaves no room for a text argument, so each command
// has a usage function of its own. Like its twin it returns on 0 and exits with status 1
// otherwise.
void favoruser_usage(int fail) {
    dprintfx(0x83, 11, 1, "%1$s: Usage: oxfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", MyName);
    if (fail) std::exit(1);
}

// The synopsis repeats the one in favorjob_usage and has to be changed together with it.
void favorjob_help() {
    dprintfx(0x83, 10, 2,
             "%1$s: Usage: oxfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"
             "\n"
             "  -?        The short usage.\n"
             "  -H        Extended help: this text.\n"
             "  -v        The command's name, release, service level, date and build platform.\n"
             "  -q        Quiet mode: no message that the command was or was not sent.\n"
             "  -u        Unfavour the steps: they are ordered again by their own priorities, as before.\n"
             "  joblist   host.jobid.stepid words: host defaults to this machine, jobid is required,\n"
             "            stepid defaults to every step of the job.\n"
             "\n"
             "Favoured steps go ahead of every step that is not favoured.\n",
             MyName);
    std::exit(0);
}

// Ends with status 0 since help was requested; the synopsis is a second copy of the one in
// favoruser_usage.
void favoruser_help() {
    dprintfx(0x83, 11, 2,
             "%1$s: Usage: oxfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"
             "\n"
             "  -?        The short usage.\n"
             "  -H        Extended help: this text.\n"
             "  -v        The command's name, release, service level, date and build platform.\n"
             "  -q        Quiet mode: no message that the command was or was not sent.\n"
             "  -u        Unfavour the users: their steps are ordered again by their own priorities.\n"
             "  userlist  The users whose waiting steps go ahead of those of users not favoured.\n",
             MyName);
    std::exit(0);
}

// The start shared by both: the frame, the command object, the configuration and the administrator rules.
template <typename Command>
Command* start(const char* name, int count, char** words, const CommandUsage& usage) {
    command_printers(name);
    // Both usage functions handed in exit when given 1, so a bare command goes no further than
    // this.
    if (NLS_CommandLineCheck(count, words, MyName) == 0 && count < 2) usage.usage(1);
    command_first_scan(count, words, usage);
    Command* cmd = jobwords::make_command<Command>();
    // Must be set before the administrator test below, which is given this global.
    theApiProcess = cmd->process();
    const OxConfig* cfg = theApiProcess->config();
    if (!cfg) report_missing_configuration(theApiProcess);
    // Under ZKSEC the local administrator list is not consulted; the only thing checked here is
    // that the group keyword has a value. The mechanism name is compared without regard to case,
    // so "zksec" selects this branch too.
    if (cfg && equals_nocase(cfg->get_string(Kw::SEC_MECHANISM), "ZKSEC")) {
        // The central manager tests the membership and answers -1.
        if (cfg->get_string(Kw::SEC_ADMIN_GROUP).empty()) {
            // hold.cpp uses the same pair of numbers, 8 and 34, with the same text, so a change of
            // wording concerns both.
            dprintfx(0x83, 8, 34,
                     "%1$s: 2512-191 %2$s is enabled for this Oxbarrow cluster. The %3$s keyword of the "
                     "configuration file must be assigned a value.\n",
                     MyName, "ZKSEC", "SEC_ADMIN_GROUP");
            std::exit(1);
        }
    } else if (!user_is_ox_administrator(theApiProcess)) {
        jobwords::not_administrator();
        std::exit(1);
    }
    // Tested after the rights, so a user who is not an administrator is told about that and not
    // about the configuration.
    if (cmd->verifyConfig() != 0) std::exit(1);
    return cmd;
}

// Scans "qu": -q quiet, -u unfavour, the other words collected; a second group of words adds to the first.
bool scan_words(int count, char** words, void (*usage)(int), bool* quiet, std::vector<std::string>* rest) {
    bool unfavour = false;
    // Neither letter takes a value, unlike -u in oxcancel and oxhold. "oxfavoruser -u ann bob"
    // therefore sets unfavour and collects ann and bob as ordinary words.
    OxGetOpt scan(count, words, "qu");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q':
                *quiet = true;
                break;
            case 'u':
                // Giving -u twice has the same effect as giving it once; it does not switch back.
                unfavour = true;
                break;
            case '@':
                // Words are kept as typed, in their order and with any repeats.
                rest->emplace_back(scan.value());
                break;
            default:
                // No break is needed to leave the loop: the usage functions passed in exit on 1.
                usage(1);
        }
    }
    return unfavour;
}

// A refusal says what the central manager tested: the security administrator group under ZKSEC, else the
// administrator list (the central manager's may differ from the one this command read).
template <typename Command>
[[noreturn]] void finish(Command* cmd, int rc, bool quiet, int set, const char* sent, const char* notSent) {
    // quiet is not looked at here, so the reason for a refusal is printed even under -q.
    if (rc == OxCmRequest::kRefused) {
        const OxConfig* cfg = theApiProcess->config();
        if (cfg && equals_nocase(cfg->get_string(Kw::SEC_MECHANISM), "ZKSEC"))
            jobwords::zksec_refused();
        else
            jobwords::not_administrator();
    }
    // Numbers 3 and 4 are shared by both commands, and set tells them apart: 10 for oxfavorjob, 11
    // for oxfavoruser. finish_sent must not return, because finish is declared noreturn and both
    // mains end without a return statement.
    jobwords::finish_sent(cmd, rc, quiet, set, 3, sent, 4, notSent);
}

}  // namespace

int oxfavorjob_main(int count, char** words) {
    auto* cmd =
        start<OxFavorjobCommand>("oxfavorjob", count, words, CommandUsage{favorjob_usage, favorjob_help});
    bool quiet = false;
    std::vector<std::string> job_words, steps, jobs;
    const bool unfavour = scan_words(count, words, favorjob_usage, &quiet, &job_words);
    // Job words need sorting into single steps and whole jobs; oxfavoruser has no such stage, as
    // its words are plain user names.
    if (!jobwords::steps_and_jobs(job_words, &steps, &jobs)) std::exit(1);
    OxFavorjobParms parms;
    jobwords::CList s(steps), j(jobs);
    // The flag is 1 to unfavour and 0 to favour. A nonzero answer means the parameters were not
    // accepted, and the usage ends the command.
    if (setOxFavorjobParms(parms, unfavour ? 1 : 0, s.get(), j.get()) != 0) favorjob_usage(1);
    // The send is an argument, so it has completed before finish is entered and only its result
    // code is passed on.
    finish(cmd, cmd->sendTransaction(parms, OX_CM), quiet, 10,
           "%1$s: Favorjob command has been sent to the central manager.\n",
           "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n");
}

int oxfavoruser_main(int count, char** words) {
    auto* cmd =
        start<OxFavoruserCommand>("oxfavoruser", count, words, CommandUsage{favoruser_usage, favoruser_help});
    bool quiet = false;
    std::vector<std::string> users;
    const bool unfavour = scan_words(count, words, favoruser_usage, &quiet, &users);
    OxFavoruserParms parms;
    // The list object stays alive until after the send, as it is a local of this function.
    jobwords::CList u(users);
    if (setOxFavoruserParms(parms, unfavour ? 1 : 0, u.get()) != 0) favoruser_usage(1);
    finish(cmd, cmd->sendTransaction(parms, OX_CM), quiet, 11,
           "%1$s: Favoruser command has been sent to the central manager.\n",
           "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n");
}
