// oxchres: changes one reservation, one change record per option in command-line order.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxQuery.h"
#include "client/OxReservation.h"
#include "commands/CommandFrame.h"
#include "commands/ResvCommands.h"
#include "commands/ResvFrame.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/Reservation.h"
#include "util/TextHelpers.h"

namespace {

constexpr const char* kUsage =
    "Usage: %1$s { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - "
    "] number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep | -f job_command_file | -c "
    "number_of_tl_cnodes | -F host_file ] [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | "
    "no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m binding_method ] [ -o ] [ -e expiration ] -R "
    "reservation }\n";

void usage() {
    dprintfx(0x83, 42, 101, kUsage, MyName);
}

void help() {
    dprintfx(3, "\n");
    usage();
    dprintfx(
        0x83, 50, 2,
        "Options:\n"
        "  -R reservation        The reservation to change, [host.]rid[.r]. Required.\n"
        "  -t [+|-]start_time    A new start, or minutes to postpone (+) or bring forward (-); for a\n"
        "                        recurring reservation a new crontab schedule.\n"
        "  -d [+|-]duration      A new duration in minutes, or minutes to add or remove.\n"
        "  -n [+|-]number_of_nodes A new node count, or nodes to add or remove.\n"
        "  -h free | [+|-]hostlist Every free machine, the machines named, or machines to add or remove.\n"
        "  -j jobstep            The machines the idle step needs.\n"
        "  -f job_command_file   Submits the job and reserves what its first step needs.\n"
        "  -c number_of_tl_cnodes A number of Torusline compute nodes.\n"
        "  -F host_file          The machines named in the file; they replace the reserved ones.\n"
        "  -U [+|-]userlist      New users, or users to add or remove.\n"
        "  -G [+|-]grouplist     New groups, or groups to add or remove.\n"
        "  -s yes | no           SHARED on or off.\n"
        "  -i yes | no           REMOVE_ON_IDLE on or off.\n"
        "  -u user               The new owner.\n"
        "  -g group              The new owning group.\n"
        "  -m binding_method     firm or soft.\n"
        "  -o                    Changes only one occurrence of a recurring reservation: the active one,\n"
        "                        else the next.\n"
        "  -e expiration         A new expiration, [mm/dd[/[cc]yy] ]HH:MM.\n"
        "  -q                    Quiet: no success message.\n");
    dprintfx(0x83, 44, 13,
             "The command may time out while it waits for the central manager; the request may still have\n"
             "succeeded. Use oxqres to see whether the reservation was made.\n");
}

void change_failed(int rc) {
    dprintfx(0x83, 43, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
             "ox_change_reservation()", reservation_rc(rc));
}

constexpr int kMaxChanges = 333;

// The change records and the data they point to; the list keeps its terminator at every moment.
class ChangeList {
  public:
    ChangeList() { records_.reserve(kMaxChanges + 1); }
    void add_int(int code, int value) {
        ints_.push_back(std::make_unique<int>(value));
        push(code, ints_.back().get());
    }
    void add_text(int code, const std::string& text) {
        texts_.push_back(std::make_unique<std::string>(text));
        push(code, texts_.back()->data());
    }
    void add_names(int code, const std::vector<std::string>& names) {
        auto store = std::make_unique<Names>();
        store->words = names;
        for (std::string& w : store->words) store->ptrs.push_back(w.data());
        store->ptrs.push_back(nullptr);
        lists_.push_back(std::move(store));
        push(code, lists_.back()->ptrs.data());
    }
    bool empty() const { return records_.empty(); }
    OX_RESERVATION_CHANGE** get() {
        pointers_.clear();
        for (OX_RESERVATION_CHANGE& r : records_) pointers_.push_back(&r);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

  private:
    struct Names {
        std::vector<std::string> words;
        std::vector<char*> ptrs;
    };
    void push(int code, void* data) {
        // More changes than the list holds are refused rather than dropped.
        if (records_.size() >= static_cast<size_t>(kMaxChanges)) resv::usage_exit(usage);
        records_.push_back(OX_RESERVATION_CHANGE{code, data});
    }
    std::vector<OX_RESERVATION_CHANGE> records_;
    std::vector<OX_RESERVATION_CHANGE*> pointers_;
    std::vector<std::unique_ptr<int>> ints_;
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<Names>> lists_;
};

// The signed number of -t, -d or -n: *relative when the first word carries a sign. Usage for no integer or
// a word after the number.
int signed_number(const std::vector<std::string>& w, bool* relative) {
    *relative = w[0][0] == '+' || w[0][0] == '-';
    size_t at = 0;
    std::string number = w[0];
    bool negate = false;
    if (w[0] == "+" || w[0] == "-") {
        if (w.size() < 2) resv::usage_exit(usage);
        negate = w[0] == "-";
        number = w[1];
        at = 1;
    }
    if (w.size() > at + 1) resv::usage_exit(usage);
    if (!isint(number.c_str())) resv::usage_exit(usage);
    const int n = atoix(number.c_str());
    return negate ? -n : n;
}

// A name list of -h, -U or -G: *sign 0, +1 or -1 from the first word's sign.
bool signed_list(OxGetOpt& scan, std::vector<std::string>* names, int* sign, int* counted) {
    std::vector<std::string> w = resv::values(scan);
    *sign = 0;
    *counted = 0;
    if (w.empty()) return false;
    if (w[0][0] == '+' || w[0][0] == '-') {
        *sign = w[0][0] == '+' ? 1 : -1;
        if (w[0].size() == 1)
            w.erase(w.begin());
        else
            w[0].erase(0, 1);
    }
    names->clear();
    for (const std::string& n : w) {
        if (n.empty() || n[0] == '-') break;
        names->push_back(n);
    }
    *counted = static_cast<int>(names->size());
    return true;
}

}  // namespace

int oxchres_main(int count, char** words) {
    resv::start("oxchres", count, words, usage, help);

    bool quiet = false, haveR = false, occurrenceOnly = false, ownerOrGroup = false;
    char method = 0;
    std::string id;
    ChangeList changes;

    OxGetOpt scan(count, words, "qot#d#n#h#U#G#e^R:j:f:c:F:s:i:u:g:m:");
    char letter = 0;
    int counted = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case 'q':
                quiet = true;
                break;
            case 'o':
                occurrenceOnly = true;
                changes.add_int(RESERVATION_OCCURRENCE_ONLY, 1);
                break;
            case 'R':
                if (scan.value().empty()) {
                    resv::no_value("reservation", "-R", false);
                    resv::usage_exit(usage);
                }
                id = scan.value();
                haveR = true;
                break;
            case 't': {
                std::vector<std::string> w = resv::values(scan);
                if (w.empty()) {
                    resv::bad_start_time();
                    resv::usage_exit(usage);
                }
                if (w[0][0] == '+' || w[0][0] == '-') {
                    bool relative = false;
                    changes.add_int(RESERVATION_ADD_START_TIME, signed_number(w, &relative));
                    break;
                }
                if (w.size() > 2) {
                    resv::bad_start_time();
                    resv::usage_exit(usage);
                }
                const int kind = isRecurringReservation(w[0].c_str());
                if (kind == 0) {
                    const std::string text = resv::joined(w);
                    if (!resv::valid_time(text)) {
                        resv::bad_start_time();
                        resv::usage_exit(usage);
                    }
                    changes.add_text(RESERVATION_START_TIME, text);
                    break;
                }
                char *cron = nullptr, *time = nullptr;
                const int bad = parseCmdTimeInput(&cron, &time, w[0].c_str());
                std::string crontab = cron ? cron : "", first = time ? time : "";
                std::free(cron);
                std::free(time);
                int refused = 0;
                OX_crontab_time* schedule = bad == 0 && !crontab.empty() && w.size() == 1 && kind > 0
                                                ? cvt_string_to_crontab(crontab.c_str(), &refused)
                                                : nullptr;
                const bool ok = schedule && refused == 0;
                free_crontab(schedule);
                if (!ok || (!first.empty() && !resv::valid_time(first))) {
                    resv::bad_start_time();
                    resv::usage_exit(usage);
                }
                changes.add_text(RESERVATION_RECURRENCE, resv::joined({crontab}));
                if (!first.empty()) changes.add_text(RESERVATION_START_TIME, first);
                break;
            }
            case 'd':
            case 'n': {
                std::vector<std::string> w = resv::values(scan);
                if (w.empty()) {
                    resv::missing_argument(letter == 'd' ? "-d" : "-n");
                    resv::usage_exit(usage);
                }
                if (letter == 'n') {
                    if (method) {
                        resv::not_compatible("-n", "-h, -j, -f, -c, -F");
                        resv::usage_exit(usage);
                    }
                    method = 'n';
                }
                bool relative = false;
                const int n = signed_number(w, &relative);
                if (letter == 'd')
                    changes.add_int(relative ? RESERVATION_ADD_DURATION : RESERVATION_DURATION, n);
                else
                    changes.add_int(relative ? RESERVATION_ADD_NUM_NODE : RESERVATION_BY_NODE, n);
                break;
            }
            case 'h':
            case 'j':
            case 'f':
            case 'c':
            case 'F': {
                if (method) {
                    const char* others = letter == 'h'   ? "-n, -j, -f, -c, -F"
                                         : letter == 'j' ? "-n, -h, -f, -c, -F"
                                         : letter == 'f' ? "-n, -h, -j, -c, -F"
                                         : letter == 'c' ? "-n, -h, -j, -f, -F"
                                                         : "-n, -j, -f, -c, -h";
                    const char opt[3] = {'-', letter, '\0'};
                    resv::not_compatible(opt, others);
                    resv::usage_exit(usage);
                }
                method = letter;
                if (letter == 'h') {
                    std::vector<std::string> names;
                    int sign = 0;
                    if (!signed_list(scan, &names, &sign, &counted)) {
                        resv::no_host_list();
                        resv::usage_exit(usage);
                    }
                    if (counted < 1) {
                        resv::bad_host_list();
                        std::exit(1);
                    }
                    changes.add_names(sign > 0   ? RESERVATION_ADD_HOSTS
                                      : sign < 0 ? RESERVATION_DEL_HOSTS
                                                 : RESERVATION_BY_HOSTLIST,
                                      names);
                } else if (letter == 'c') {
                    const std::string v = scan.value();
                    if (!isint(v.c_str())) resv::usage_exit(usage);
                    changes.add_int(RESERVATION_BY_TL_CNODE, atoix(v.c_str()));
                } else {
                    const char* what = letter == 'j'   ? "jobstep"
                                       : letter == 'f' ? "job_command_file"
                                                       : "host_file";
                    const char* opt = letter == 'j' ? "-j" : letter == 'f' ? "-f" : "-F";
                    if (scan.value().empty()) {
                        resv::no_value(what, opt, letter == 'F');
                        resv::usage_exit(usage);
                    }
                    changes.add_text(letter == 'j'   ? RESERVATION_BY_JOBSTEP
                                     : letter == 'f' ? RESERVATION_BY_JCF
                                                     : RESERVATION_BY_HOSTFILE,
                                     scan.value());
                }
                break;
            }
            case 'U':
            case 'G': {
                std::vector<std::string> names;
                int sign = 0;
                if (!signed_list(scan, &names, &sign, &counted)) {
                    resv::no_value(letter == 'U' ? "userlist" : "grouplist", letter == 'U' ? "-U" : "-G",
                                   letter == 'U');
                    resv::usage_exit(usage);
                }
                if (counted < 1) {
                    if (letter == 'U')
                        resv::bad_user_list();
                    else
                        resv::bad_group_list();
                    std::exit(1);
                }
                const int base = letter == 'U' ? RESERVATION_USERLIST : RESERVATION_GROUPLIST;
                changes.add_names(base + (sign > 0 ? 1 : sign < 0 ? 2 : 0), names);
                break;
            }
            case 's':
            case 'i': {
                if (scan.listsize() == 0) {
                    resv::missing_argument(letter == 's' ? "-s" : "-i");
                    resv::usage_exit(usage);
                }
                const std::string v = scan.value();
                int on = 0;
                if (strcasecmpx(v.c_str(), "yes") == 0)
                    on = 1;
                else if (strcasecmpx(v.c_str(), "no") != 0)
                    resv::usage_exit(usage);
                changes.add_int(letter == 's' ? RESERVATION_MODE_SHARED : RESERVATION_MODE_REMOVE_ON_IDLE,
                                on);
                break;
            }
            case 'u':
            case 'g':
                if (scan.value().empty()) {
                    resv::no_value(letter == 'u' ? "user" : "group", letter == 'u' ? "-u" : "-g", false);
                    resv::usage_exit(usage);
                }
                changes.add_text(letter == 'u' ? RESERVATION_OWNER : RESERVATION_GROUP, scan.value());
                ownerOrGroup = true;
                break;
            case 'm': {
                const std::string v = scan.value();
                if (strcasecmpx(v.c_str(), "firm") == 0) {
                    changes.add_int(RESERVATION_BINDING_METHOD, RESERVATION_FIRM_BINDING);
                } else if (strcasecmpx(v.c_str(), "soft") == 0) {
                    changes.add_int(RESERVATION_BINDING_METHOD, RESERVATION_SOFT_BINDING);
                } else {
                    if (v.empty())
                        resv::bad_binding();
                    else
                        resv::bad_binding(true);
                    resv::usage_exit(usage);
                }
                ownerOrGroup = true;
                break;
            }
            case 'e': {
                std::vector<std::string> w = resv::values(scan);
                const std::string text = resv::joined(w);
                if (w.empty() || w.size() > 2 || !resv::valid_time(text)) {
                    if (w.size() > 2) resv::usage_exit(usage);
                    resv::bad_expiration();
                    resv::usage_exit(usage);
                }
                changes.add_text(RESERVATION_EXPIRATION, text);
                ownerOrGroup = true;
                break;
            }
            default:
                resv::usage_exit(usage);
        }
    }

    if (!haveR) {
        dprintfx(0x83, 43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n", MyName);
        resv::usage_exit(usage);
    }
    // -R alone asks nothing: a usage error.
    if (changes.empty() || (occurrenceOnly && changes.get()[1] == nullptr)) resv::usage_exit(usage);
    if (occurrenceOnly && ownerOrGroup)
        dprintfx(0x83, 43, 23, "%1$s: 2512-868 Incompatible options specified.\n", MyName);

    OxError* error = nullptr;
    char* idText = id.data();
    const int rc = ox_change_reservation(kReservationApiVersion, &error, &idText, changes.get());
    if (rc == 0) {
        if (!quiet) {
            if (method == 'f') ox_error(&error, 1);
            dprintfx(0x83, 50, 16,
                     "%1$s: The request to change reservation %2$s has been sent to Oxbarrow.\n", MyName,
                     id.c_str());
        }
    } else {
        if (rc == RESERVATION_REQUEST_DATA_NOT_VALID) {
            ox_error(&error, 1);
            usage();
            change_failed(rc);
        } else {
            resv::report_failure(rc, &error, "ox_change_reservation()", "oxqres", change_failed);
        }
    }
    delete error;
    resv::finish(rc);
}
