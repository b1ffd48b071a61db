// What the user job commands (oxhold, oxcancel, oxprio, oxfavorjob, oxfavoruser) share: their entry points,
// the lists they build from their words and the messages several of them print.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxJobCommands.h"
#include "commands/CommandFrame.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"

int oxhold_main(int count, char** words);
int oxcancel_main(int count, char** words);
int oxprio_main(int count, char** words);
int oxfavorjob_main(int count, char** words);
int oxfavoruser_main(int count, char** words);

namespace jobwords {

// A NULL-terminated array of C strings over a list of names, for the record setters; null for an empty
// list when emptyIsNull.
class CList {
  public:
    explicit CList(const std::vector<std::string>& names, bool emptyIsNull = true);
    char** get() { return null_ ? nullptr : ptrs_.data(); }

  private:
    std::vector<std::string> names_;
    std::vector<char*> ptrs_;
    bool null_;
};

// The step (host.job.step) and job (host.job) lists of job-list words. False after printing 2512-232 for a
// word that is no identifier.
bool steps_and_jobs(const std::vector<std::string>& words, std::vector<std::string>* steps,
                    std::vector<std::string>* jobs);

// A host name as the daemons know it (adjustHostName).
std::string complete_host(const std::string& name);

// The invoking user's name from the password entry of the real uid; empty after printing 2512-230.
std::string invoking_user();

// The -X rules: false after the messages (2512-284 or the reserved-word line) and the usage.
bool remote_cluster_ok(const char* value);

// The words of the option just scanned, appended to names.
void add_words(OxGetOpt& scan, std::vector<std::string>* names);
// The -h words of the option just scanned: typed as given, hosts completed.
void add_hosts(OxGetOpt& scan, std::vector<std::string>* typed, std::vector<std::string>* hosts);
// A job-list word; exits after 2512-019 when host or user names came before it.
void add_job_word(const std::string& word, bool user_or_host, std::vector<std::string>* job_words);

// The command object, made while the null printer hides what the library prints; exits after the error.
template <typename Command>
Command* make_command() {
    Printer::setDefPrinter(null_printer);
    Command* cmd = nullptr;
    try {
        cmd = new Command(MyName);
    } catch (const OxError& e) {
        Printer::setDefPrinter(out_printer);
        e.explain(1);
        std::exit(1);
    }
    Printer::setDefPrinter(out_printer);
    return cmd;
}

// The end of a sent request: the sent line (message sentId of set) and exit 0, else the not-sent line
// (notSentId) and exit 1; -q silences both.
template <typename Command>
[[noreturn]] void finish_sent(Command* cmd, int rc, bool quiet, int set, int sentId, const char* sent,
                              int notSentId, const char* notSent) {
    if (rc == OxCmRequest::kSent) {
        if (!quiet) dprintfx(0x83, set, sentId, sent, MyName);
        delete cmd;
        set_rc(0);
        command_exit();
    }
    if (!quiet) dprintfx(0x83, set, notSentId, notSent, MyName);
    std::exit(1);
}

// The not-authorized line of oxcancel and oxprio.
void not_authorized();
// 2512-025: the request is an administrator's.
void not_administrator();
// An oxhold -r that the central manager refused.
void release_refused();
// 2512-193 for a request the security administrator group refused.
void zksec_refused();

}  // namespace jobwords
