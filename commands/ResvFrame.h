// What the four reservation request commands (oxmkres, oxchres, oxrmres, oxbind) share: their start-up,
// the list and time checks of their options, and the report of a failed reservation call.
#pragma once

#include <string>
#include <vector>

class OxError;
class OxGetOpt;

namespace resv {

// The program name is fixed (messages never show the name the command was started by). Printers, the
// non-ASCII refusal, the first scan of -?, -H and -v (each exits 0), the process object and its
// configuration (2512-023, exit 1). scaleAcrossCheck: oxmkres's refusal on a main scale-across cluster.
void start(const char* name, int count, char** words, void (*usage)(), void (*help)(),
           bool scaleAcrossCheck = false);

// The usage line and exit 1.
[[noreturn]] void usage_exit(void (*usage)());
// Ends the command: 0 for a non-negative result, 1 for a negative one.
[[noreturn]] void finish(int rc);

// 2512-848 in its two forms: article "A " before %3$s or not.
void no_value(const char* what, const char* option, bool article);
void bad_host_list();   // 2512-262
void bad_user_list();   // 2512-263
void bad_group_list();  // 2512-849
void no_host_list();    // 2512-250

// The words of the list option just scanned as GetStrings2 reads them; *count their number (0 for none).
// False when the option came without any word.
bool take_list(OxGetOpt& scan, std::vector<std::string>* out, int* count);
// take_list with its refusals: no word prints missing() and the usage (exit 1); no name prints bad() and
// exits 1, after the usage when usageOnBad.
void require_list(OxGetOpt& scan, std::vector<std::string>* out, void (*missing)(), void (*bad)(),
                  void (*usage)(), bool usageOnBad = false);
// Every value of the option just scanned, as typed.
std::vector<std::string> values(OxGetOpt& scan);

// The list's words joined by one blank, blanks around the whole stripped.
std::string joined(const std::vector<std::string>& words);

// Whether the text is a one-time time the command reads in its own zone: "[mm/dd[/[cc]yy] ]HH:MM" with a
// real date (02/30 is none).
bool valid_time(const std::string& text);

// The report of a failed call: the library's messages first, then for -5 2512-874 (the request may have
// been granted: check with query), else fail(rc) prints the command's own failure message.
void report_failure(int rc, OxError** error, const char* call, const char* query, void (*fail)(int rc));

// A recurring -t word split into its crontab part and its first-occurrence time; false when it does not
// split, has no crontab part, or has a time part without ':'.
bool split_recurring(const std::string& word, std::string* crontab, std::string* first);

// The messages the commands share.
void bad_start_time();                                        // 2512-846
void bad_expiration();                                        // 2512-776
void missing_argument(const char* option);                    // 2512-872
void bad_binding(bool dots = false);                          // 2512-895 (dots: the text of a wrong value)
void bad_id();                                                // 2512-885
void not_compatible(const char* option, const char* others);  // 2512-039
void no_partition_list();                                     // 2512-877
void bad_partition_list();                                    // 2512-878

}  // namespace resv
