// Job command files: a shell script whose "#OX keyword = value" lines describe the job's steps.
#pragma once

#include <string_view>
#include <vector>

#include "config/ConfigParse.h"
#include "util/String.h"

// One keyword of a step: its name in lower case, its value as written (trimmed, continuation lines
// joined), the line of the directive that set it, and the value parsed for its kind (num / num2 for
// numbers, limits and bounds, items for resource lists).
struct JcfKeyword {
    string name;
    string value;
    int line = 0;
    ConfigValue parsed;
};

struct JcfStep {
    std::vector<JcfKeyword> keywords;  // in the order first set, inherited ones included
    int first_line = 0;                // first directive of the step (0: a step of no directives)
    int end_line = 0;                  // its end_step (0: the file had none)
    // What the step runs: its executable, or the file itself (runs_script) with its shell.
    bool runs_script = false;
    string executable;
    string shell;

    const JcfKeyword* find(std::string_view name) const;  // any case; null when not set
};

struct JobCommandFile {
    string name;                     // the file name; "-" for standard input
    string text;                     // the whole file as read
    string script;                   // the lines that are not directives
    std::vector<string> directives;  // every directive line as written, in order
    std::vector<JcfStep> steps;
};

// Parses the text of a job command file called name. Every fault is one "name:line: ..." entry of
// *errors; false when there is any (result then holds what could be read). A text that is empty (blanks
// only) or holds a NUL byte is no job command file: one "name: no job step was found: ..." entry and no
// step.
bool parse_job_command_file(std::string_view text, std::string_view name, JobCommandFile* result,
                            std::vector<string>* errors);
// Reads the file at path ("-": standard input) and parses it.
bool read_job_command_file(const char* path, JobCommandFile* result, std::vector<string>* errors);

// "[mm/dd[/[cc]yy] ]HH:MM[:SS]" or "yyyy-mm-dd HH:MM": true when the text is such a date.
bool is_jcf_date(std::string_view text);

// The bounds a number keyword's value must keep (user_priority: 0 and 100); false for a keyword (lower case)
// that is not a number of the job command file.
bool jcf_number_bounds(std::string_view name, int64_t* min, int64_t* max);
