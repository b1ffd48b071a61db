// oxsummary: the accounting summary of history files.
#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/OxSummary.h"
#include "commands/AdminCommands.h"
#include "commands/CommandFrame.h"
#include "log/Log.h"
#include "util/TextHelpers.h"

namespace {

// Prints and returns, so that both the short and the extended help can start with it.
void summary_usage() {
    dprintfx(0x83, 16, 8,
             "%1$s: Usage: oxsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> "
             "to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// Status 0 is for a user who asked with -?, 1 for a wrong command line.
[[noreturn]] void usage_exit(int status) {
    summary_usage();
    std::exit(status);
}

[[noreturn]] void extended_usage() {
    summary_usage();
    dprintfx(0x83, 15, 6, "%1$s\n", "");
    dprintfx(0x83, 16, 13,
             "Options:\n"
             "  -?  Short usage.\n"
             "  -H  Extended help: this text.\n"
             "  -v  The command's name, release, service level, date and build operating system.\n"
             "  -x  Extended information; meaningful only with -l. It needs accounting recorded with\n"
             "      \"ACCT = A_ON A_DETAIL\" in the Oxbar_config file.\n"
             "  -l  The long form of output: every step reported, one block each.\n"
             "  -s  The range of start (queue) dates of the jobs reported.\n"
             "  -e  The range of end (completion) dates of the jobs reported.\n"
             "      A job is reported when at least one of its steps falls in the range. A date is\n"
             "      MM/DD/YYYY or a number of seconds since 1970; by default all data is reported.\n"
             "  -u  The user, -c the class, -g the Oxbarrow group, -G the UNIX group reported.\n"
             "  -a  The host allocated to run the jobs, in its short or long form.\n"
             "  -r  The report type: resource (CPU use of all submitted jobs, including those that did not\n"
             "      run; the default), avgthroughput, maxthroughput and minthroughput (average, maximum and\n"
             "      minimum queue, run and CPU time of jobs that ran), throughput (all throughput reports),\n"
             "      numeric (CPU times in seconds instead of hours, minutes and seconds), all.\n"
             "  -d  The data sections: user, group, unixgroup, class, account, day, week, month, jobid,\n"
             "      jobname, allocated, all.\n"
             "  -j  host.jobid: the job as submitted with oxsubmit; the whole host.jobid text is required.\n"
             "  filelist  Blank-separated history files; by default the local history file of the machine\n"
             "      where the command runs (oxacctmrg merges history files of several schedd machines into\n"
             "      one).\n");
    dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
    std::exit(0);
}

// Maps a word given to -r or -d to its bits. A word may stand for several bits at once, which is
// how the group words work.
struct Word {
    const char* word;
    unsigned bits;
};
// The group words are sums of the single ones: "throughput" is 4 + 8 + 16 = 28, and "all" adds 1
// and 2 to make 31. A new report needs a free bit and a new sum for "all".
constexpr Word kReports[] = {{"all", 31},           {"resource", 2},       {"throughput", 28},
                             {"avgthroughput", 4},  {"minthroughput", 16}, {"maxthroughput", 8},
                             {"numeric", 1}};
// Eleven single bits from 1 to 1024, so "all" is 2048 - 1 = 2047.
constexpr Word kSectionWords[] = {{"all", 2047},    {"user", 1},     {"group", 2},   {"class", 4},
                                  {"account", 8},   {"unixgroup", 16}, {"day", 32},  {"week", 64},
                                  {"month", 128},   {"jobid", 256},  {"jobname", 512}, {"allocated", 1024}};

// Adds to bits instead of replacing them, so repeated options build up: "-r resource -r numeric"
// gives 2 | 1 = 3. An unknown word returns false and leaves bits as they were. N comes from the
// table, so a longer table needs no change here.
template <size_t N>
bool add_bits(const Word (&table)[N], const char* word, unsigned& bits) {
    for (const Word& w : table)
        if (strcasecmpx(w.word, word) == 0) {
            bits |= w.bits;
            return true;
        }
    return false;
}

// One date of -s or -e into seconds; prints and exits on a bad one.
time_t read_date(const char* text, const char* defaultBuffer) {
    // "all" gives 0, the value times[] starts with, so it reads the same as a date that was not
    // given.
    if (std::strcmp(text, "all") == 0) return 0;
    // Starts from the caller's default text, which differs between the first and the second date
    // of a range. get_start_date() gets the buffer by pointer, and time_cvt() then converts it.
    std::string buffer = defaultBuffer;
    if (get_start_date(text, text, "date", &buffer, MyName) != 0) usage_exit(1);
    const time_t t = time_cvt(buffer, "date", MyName);
    if (t < 0) {
        dprintfx(0x83, 16, 81, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", buffer.c_str());
        usage_exit(1);
    }
    return t;
}

// The range after -s or -e: the first date in value, then optionally "to" and the second date.
void read_range(int count, char** words, const char* value, time_t* range) {
    range[0] = read_date(value, "000000000000");
    range[1] = 0;
    // getopt has taken only the first date. In "-s 01/02/2024 to 01/05/2024", optind now stands at
    // "to"; without that word the second date stays 0.
    if (optind >= count || std::strcmp(words[optind], "to") != 0) return;
    ++optind;
    if (optind >= count || words[optind][0] == '\0') {
        dprintfx(0x83, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", MyName);
        usage_exit(1);
    }
    // Steps optind past the second date as well, so that getopt goes on with the word after the
    // range. Otherwise it would stop at the date and take the rest as files.
    range[1] = read_date(words[optind++], "000000235959");
    // A second date of 0 is exempt, being no limit to compare with. Equal dates pass; only an
    // earlier second one is refused.
    if (range[1] != 0 && range[1] < range[0]) {
        dprintfx(0x83, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", MyName);
        usage_exit(1);
    }
}

// Records the status first, because command_exit() takes no argument.
[[noreturn]] void finish(int status) {
    set_rc(status);
    command_exit();
}

}  // namespace

int oxsummary_main(int count, char** words) {
    command_printers("oxsummary", false);
    refuse_non_ascii(count, words, 1);
    // Looked for ahead of getopt, which also returns '?' for an unknown letter: there it means
    // status 1, here a request for help with status 0. The words are all searched, and two
    // characters are enough to match.
    for (int i = 1; i < count; ++i)
        if (std::strncmp(words[i], "-?", 2) == 0) usage_exit(0);

    const char *group = nullptr, *unixgroup = nullptr, *user = nullptr, *cls = nullptr, *job = nullptr;
    const char* allocated = nullptr;
    std::string allocatedWithDomain;
    // Bit 1 is added by -x, which makes 3.
    int detail = 2;
    bool longForm = false;
    unsigned reportBits = 0, sectionBits = 0;
    time_t times[4] = {0, 0, 0, 0};
    // Silences getopt's own messages; a bad option gets the usage text from the default case.
    opterr = 0;
    // "+": the words after the options are the files; "to" is read by the range itself.
    int letter;
    while ((letter = getopt(count, words, "+H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
        switch (letter) {
            // No break is needed, as extended_usage() does not return; it would otherwise run on
            // into -v.
            case 'H': extended_usage();
            case 'v':
                print_version();
                std::exit(0);
            case 'x': detail |= 1; break;
            case 'l': longForm = true; break;
            case 'g': group = optarg; break;
            case 'G': unixgroup = optarg; break;
            case 'u': user = optarg; break;
            case 'c': cls = optarg; break;
            case 'j': job = optarg; break;
            case 'a': {
                allocated = optarg;
                const std::string domain = getDomain();
                // Keeps the host in two forms: n1 with domain d.e gives n1.d.e. Without a domain
                // both forms are the same.
                allocatedWithDomain = domain.empty() ? std::string(optarg) : std::string(optarg) + "." + domain;
                break;
            }
            case 'r':
                if (!add_bits(kReports, optarg, reportBits)) {
                    dprintfx(0x83, 16, 4,
                             "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, "
                             "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
                             MyName, optarg);
                    std::exit(1);
                }
                break;
            case 'd':
                if (!add_bits(kSectionWords, optarg, sectionBits)) {
                    dprintfx(0x83, 16, 7,
                             "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, "
                             "user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, "
                             "allocated.\n",
                             MyName, optarg);
                    std::exit(1);
                }
                break;
            case 's': read_range(count, words, optarg, &times[0]); break;
            case 'e': read_range(count, words, optarg, &times[2]); break;
            default: usage_exit(1);
        }
    }
    // The defaults are set after the scan, not as starting values, because add_bits() only adds:
    // "-r numeric" gives 1, where a start of 2 would have made it 3. 2 is "resource".
    if (reportBits == 0) reportBits = 2;
    // 15 is 1 + 2 + 4 + 8: user, group, class and account.
    if (sectionBits == 0) sectionBits = 15;

    std::vector<const char*> files;
    for (int i = optind; i < count; ++i) files.push_back(words[i]);
    // command_process() runs only when no file was named; named files are summarized without it.
    if (files.empty()) {
        // The default file is the configured HISTORY of this machine.
        command_process();
        files.push_back("");
    }
    // Points into allocatedWithDomain, which lives until the end of the function; null when -a was
    // not given.
    const char* withDomain = allocated ? allocatedWithDomain.c_str() : nullptr;
    // The first file that fails ends the command with status 1, so later files are not read and
    // display_lists() is not reached.
    for (const char* file : files)
        if (oxsummary(file, ox_summary_format, detail, group, unixgroup, user, cls, allocated, withDomain, job,
                      reportBits, sectionBits, times, 210, longForm ? 1 : 0) < 0)
            finish(1);
    // Called once, after the last file, and left out with -l.
    if (!longForm) display_lists();
    finish(0);
}
