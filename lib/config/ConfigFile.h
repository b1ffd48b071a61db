// Line structure of the configuration files: comments, continuations, keyword lines and stanza lines.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigParse.h"
#include "util/String.h"

// One logical line: comments removed, continued lines joined, numbered by its first physical line.
struct ConfigLine {
    int line = 0;
    string text;
};

// "file, line n": the prefix of every message about a place in a file (just the file for line 0).
string config_location(const string& file, int line);

// Reads a regular file whole. -1 with *err when it cannot be read.
int read_text_file(const string& path, std::string* out, string* err);

// Logical lines of text. "#" at the start of a line or after a blank begins a comment (not inside
// double quotes); a trailing "\" continues the line. -1 with *err when the last line continues.
int split_config_lines(std::string_view text, const string& file, std::vector<ConfigLine>* out, string* err);

// A configuration-file line: KEYWORD[index] = value.
struct KeywordLine {
    string keyword;  // upper case
    string index;    // the name inside [ ], as written; empty when none
    string value;
};
bool parse_keyword_line(std::string_view text, KeywordLine* out, string* why);

// An administration-file line: an optional stanza label "name:" and key = value pairs. A pair begins
// at the first word followed by "=", and further pairs on the same line at known stanza keys outside
// parentheses, so values may hold blanks, comparisons and "k=v" lists in parentheses.
struct AdminLine {
    bool has_label = false;
    string label;
    std::vector<NameValue> pairs;  // keys in lower case
};
bool parse_admin_line(std::string_view text, AdminLine* out, string* why);
