// The shared part of the user job commands.
#include "commands/JobCommandWords.h"

#include <unistd.h>

#include <cstring>

#include "client/ApiProcess.h"
#include "client/ProcId.h"
#include "commands/CommandFrame.h"
#include "config/HostUser.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "net/Authentication.h"

namespace jobwords {

// Gives the job commands their common steps between scanning words and sending a request. Option
// words are copied out of the scanner, hosts are completed, and steps_and_jobs sorts job words
// into the two lists a request takes. CList then presents such a list as a C array. The checks
// print their own message and mostly answer false or an empty name, leaving the exit to the
// command; add_job_word exits itself.
CList::CList(const std::vector<std::string>& names, bool emptyIsNull)
    : names_(names), null_(emptyIsNull && names.empty()) {
    // The pointers lead into this object's own copies, so the array from get() is valid only while
    // the CList lives, whatever happens to the caller's list.
    for (std::string& n : names_) ptrs_.push_back(n.data());
    ptrs_.push_back(nullptr);
}

bool steps_and_jobs(const std::vector<std::string>& words, std::vector<std::string>* steps,
                    std::vector<std::string>* jobs) {
    for (const std::string& w : words) {
        // ConvertToProcId takes a writable text, so it works on a copy and the message can show
        // the word as given.
        std::string copy = w;
        PROC_ID* id = ConvertToProcId(copy.data());
        if (!id) {
            dprintfx(0x83, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                     "Oxbarrow job or job step.\n",
                     MyName, w.c_str());
            // Words before the bad one are already in the lists, so after false their content is
            // only partial.
            return false;
        }
        const std::string host = id->host ? id->host : "";
        // Such a word is dropped without a message and the result can still be true; so is one
        // with a step below -1.
        if (host.empty() || host.size() >= 256) continue;
        if (id->step_number == -1)
            jobs->push_back(host + "." + std::to_string(id->job_number));
        else if (id->step_number >= 0)
            steps->push_back(host + "." + std::to_string(id->job_number) + "." +
                             std::to_string(id->step_number));
    }
    return true;
}

std::string complete_host(const std::string& name) {
    string n(name);
    adjustHostName(n);
    return std::string(n.view());
}

std::string invoking_user() {
    // The real uid stays that of the invoking user even when the program runs with a set-user-ID
    // bit.
    const uid_t uid = ::getuid();
    const string name = user_name_of(uid);
    if (name.empty()) {
        dprintfx(0x83, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
                 static_cast<int>(uid));
        return std::string();
    }
    return std::string(name.view());
}

bool remote_cluster_ok(const char* value) {
    // In "-X -q" the next option would be taken for the cluster name, so a leading '-' counts as a
    // missing value.
    if (!value || !*value || value[0] == '-') {
        dprintfx(0x83, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                 MyName);
        return false;
    }
    if (std::strcmp(value, "all") == 0 || std::strcmp(value, "any") == 0) {
        dprintfx(0x83, 1, 136,
                 "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n", MyName,
                 value);
        return false;
    }
    return true;
}

void add_words(OxGetOpt& scan, std::vector<std::string>* names) {
    char** l = scan.list();
    // w walks while l keeps the head, which freelist needs. The names are copied before the list
    // goes.
    for (char** w = l; w && *w; ++w) names->emplace_back(*w);
    OxGetOpt::freelist(&l);
}

void add_hosts(OxGetOpt& scan, std::vector<std::string>* typed, std::vector<std::string>* hosts) {
    char** l = scan.list();
    for (char** w = l; w && *w; ++w) {
        // Both lists grow together, so if they start at equal length, the same index finds a host
        // as typed and as completed.
        typed->emplace_back(*w);
        hosts->push_back(complete_host(*w));
    }
    OxGetOpt::freelist(&l);
}

void add_job_word(const std::string& word, bool user_or_host, std::vector<std::string>* job_words) {
    // Looks only at what was scanned so far; names that follow a job word have to be refused by
    // the caller.
    if (user_or_host) {
        dprintfx(0x83, 1, 13,
                 "%1$s: 2512-019 Job ids must not be specified when host or user names are also "
                 "specified.\n",
                 MyName);
        std::exit(1);
    }
    job_words->emplace_back(word);
}

void not_authorized() {
    dprintfx(0x83, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Oxbarrow "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
}

void not_administrator() {
    dprintfx(0x83, 1, 18,
             "%1$s: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n", MyName);
}

void release_refused() {
    dprintfx(
        3,
        "%s: The central manager refused the release: no step named exists that you may release. Only the "
        "owner of a job or an Oxbarrow administrator may release it from user hold, and only an Oxbarrow "
        "administrator from system hold.\n",
        MyName);
}

void zksec_refused() {
    // Without a process object or a configuration the group name is empty and the message is still
    // printed.
    const OxConfig* cfg = theApiProcess ? theApiProcess->config() : nullptr;
    const string group = cfg ? cfg->get_string(Kw::SEC_ADMIN_GROUP) : string();
    dprintfx(
        0x83, 8, 35,
        "%1$s: 2512-193 %2$s is enabled for this Oxbarrow cluster. Only members of the %3$s group %4$s are "
        "permitted to issue this command.\n",
        MyName, "ZKSEC", "UNIX", group.c_str());
}

}  // namespace jobwords
