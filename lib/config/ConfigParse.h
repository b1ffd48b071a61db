// Parsing of configuration values: key = value pairs, times, sizes, limits, lists and typed values.
#pragma once

#include <cstdint>
#include <vector>

#include "config/Keywords.h"
#include "util/String.h"

// One item of a name(value) list: "small(2)", "ConsumableMemory(16 gb)", "alice(maxjobs=1)".
struct NameValue {
    string name;
    string value;  // text inside the parentheses, trimmed; empty when there were none
    int64_t count = 0;  // the number of a kNameCounts item
};

// A value as read: its text, where it was set, and what the text means for its kind.
struct ConfigValue {
    string text;     // as written, trimmed
    string file;     // where it was set; empty for a built-in default
    int line = 0;
    bool set = false;  // false: the built-in default
    int64_t num = 0;   // ints, sizes, times, choice codes, bools (0/1); hard limit / lower bound
    int64_t num2 = 0;  // soft limit / upper bound
    double real = 0.0;
    std::vector<string> list;   // kList
    std::vector<NameValue> items;  // kNameCounts, kResources, kSubstanzas
};

// Splits "key = value" at the first '=': both sides trimmed. -1 when there is no '=' or the key is
// empty or holds blanks.
int get_keyword_value_pair(std::string_view text, string* key, string* value);

// "[[hh:]mm:]ss" to seconds; "unlimited" and "-1" give -1. False with *why on bad input.
bool parse_time_value(std::string_view text, int64_t* seconds, string* why);
// "n [b|kb|mb|gb|tb]" (any case, blank optional) to bytes; a bare number counts in dflt_unit
// ("b", "kb" ...). "unlimited" and "-1" give -1 when allow_unlimited.
bool parse_size_value(std::string_view text, const char* dflt_unit, bool allow_unlimited, int64_t* bytes,
                      string* why);
// "hard[,soft]" of values of kind (kTimeLimit, kSizeLimit, kCountLimit); soft defaults to hard; -1 is
// unlimited; a soft value above the hard one is refused.
bool parse_limit(std::string_view text, KeywordKind kind, const char* dflt_unit, int64_t* hard, int64_t* soft,
                 string* why);
// true/false, yes/no (any case).
bool parse_bool(std::string_view text, bool* out);
// Whole signed decimal number.
bool parse_int64(std::string_view text, int64_t* out);
// Names separated by blanks or commas.
std::vector<string> split_list(std::string_view text);
// "name[(text)] ..." items; false with *why on unbalanced parentheses or an empty name.
bool parse_name_value_list(std::string_view text, std::vector<NameValue>* out, string* why);

// The "key=value,key=value" text of one substanza item; keys in lower case, both sides trimmed.
bool parse_substanza_pairs(std::string_view text, std::vector<NameValue>* pairs, string* why);

// Parses text as a value of spec into out (text, num, list ... ; file and line untouched). False with
// *why naming what was expected.
bool parse_value(const KeywordSpec& spec, std::string_view text, ConfigValue* out, string* why);

// The parsed built-in default of a keyword or stanza key (a key without a default gives an empty value).
const ConfigValue& keyword_default(Kw k);
const ConfigValue& stanza_key_default(SKey k);

// Text helpers of the readers.
std::string_view trim(std::string_view s);
bool equals_nocase(std::string_view a, std::string_view b);
string to_upper_copy(std::string_view s);
string to_lower_copy(std::string_view s);
