// Configuration text in memory: line splitting, keyword and administration lines, and every value parser
// over every keyword and stanza key kind.
#include <string_view>

#include "FuzzTarget.h"
#include "config/ConfigFile.h"
#include "config/ConfigParse.h"
#include "config/Keywords.h"

namespace {

// Runs one text through the value, list and line parsers of the configuration, whatever kind of
// text it was meant to be. Four leading bytes choose the keyword or stanza key, the unit and the
// limit kind; the rest is the text. Most results are dropped, since the parsers only have to
// survive the input, but accepted integers and limits are checked. The seeds and the dictionary
// walk the same numbering of keys through spec_at.
const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb"};
const KeywordKind kLimitKinds[] = {KeywordKind::kTimeLimit, KeywordKind::kSizeLimit, KeywordKind::kCountLimit};

// Keywords come first, then stanza keys, and the modulo lets every number name an entry. With 100
// keywords and 30 keys, 105 is stanza key 5 and 135 wraps to keyword 5.
const KeywordSpec& spec_at(unsigned i) {
    const unsigned keywords = static_cast<unsigned>(Kw::kCount), keys = static_cast<unsigned>(SKey::kCount);
    i %= keywords + keys;
    return i < keywords ? keyword_spec(static_cast<Kw>(i)) : stanza_key_spec(static_cast<SKey>(i - keywords));
}

}  // namespace

// Settings: two bytes choosing the keyword or stanza key, one the unit of bare sizes; then the text.
void fuzz_one(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const unsigned which = unsigned(in.byte()) << 8 | in.byte();
    const char* unit = in.pick(kUnits);
    const KeywordKind limitKind = in.pick(kLimitKinds);
    // The view points into the input and has no terminating NUL; its length alone bounds the
    // parsers.
    const std::string_view text(reinterpret_cast<const char*>(in.rest()), in.restSize());
    string why;

    const KeywordSpec& spec = spec_at(which);
    ConfigValue v;
    if (parse_value(spec, text, &v, &why)) {
        if (spec.kind == KeywordKind::kInt) FUZZ_CHECK(v.num >= spec.min && v.num <= spec.max);
    }

    int64_t a = 0, b = 0;
    parse_time_value(text, &a, &why);
    parse_size_value(text, unit, true, &a, &why);
    parse_size_value(text, unit, false, &a, &why);
    // When both results are real limits, the second may not exceed the first; -1 in either one
    // lifts the comparison.
    if (parse_limit(text, limitKind, unit, &a, &b, &why)) FUZZ_CHECK(b == -1 || a == -1 || b <= a);
    bool flag;
    parse_bool(text, &flag);
    parse_int64(text, &a);
    split_list(text);
    std::vector<NameValue> items;
    parse_name_value_list(text, &items, &why);
    std::vector<NameValue> pairs;
    parse_substanza_pairs(text, &pairs, &why);
    string key, value;
    get_keyword_value_pair(text, &key, &value);

    std::vector<ConfigLine> lines;
    split_config_lines(text, "fuzz", &lines, &why);
    // Each line goes to both line parsers, so each also meets lines in the other's form.
    for (const ConfigLine& l : lines) {
        KeywordLine kl;
        parse_keyword_line(l.text.view(), &kl, &why);
        AdminLine al;
        parse_admin_line(l.text.view(), &al, &why);
    }
}

std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    const unsigned total = static_cast<unsigned>(Kw::kCount) + static_cast<unsigned>(SKey::kCount);
    for (unsigned i = 0; i < total; ++i) {
        const KeywordSpec& spec = spec_at(i);
        // The built-in default of each key is a valid value of its kind.
        std::string text = spec.dflt ? spec.dflt : "";
        if (text.empty()) continue;
        // The leading bytes follow the order of the settings: the key's index in two bytes (300
        // becomes 1 and 44), 2 for "mb", and a limit kind that changes from key to key.
        seeds.push_back(std::string{char(i >> 8), char(i & 0xff), 2, char(i % 3)} + text);
    }
    for (const char* line : {"SCHEDULER_TYPE = BACKFILL  # comment", "START_CLASS[small] = (small < 2) && \\\n (x < 4)",
                             "node1: type = machine class = small(2) large(1) resources = ConsumableCpus(8)",
                             "small: user_limits = alice(maxjobs=1,maxidle=2) default(maxqueued=4)",
                             "wall_clock_limit = 1:00:00,50:00", "\"quoted # not a comment\" = 16 gb"})
        seeds.push_back(std::string{0, 0, 1, 0} + line);
    return seeds;
}

std::vector<std::string> fuzz_dictionary() {
    std::vector<std::string> words = {"=", "[", "]", "(", ")", ",", "#", "\\\n", "\"", ":", "unlimited", "-1",
                                      "ALL", "kb", "mb", "gb", "tb", "true", "no"};
    const unsigned total = static_cast<unsigned>(Kw::kCount) + static_cast<unsigned>(SKey::kCount);
    for (unsigned i = 0; i < total; ++i) words.push_back(spec_at(i).name);
    return words;
}
