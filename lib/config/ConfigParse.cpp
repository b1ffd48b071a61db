// Parsing of configuration values.
#include "config/ConfigParse.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "job/Expr.h"
#include "log/OxExcept.h"

namespace {

// Turns the text of configuration values into typed results, directed by a KeywordSpec that gives
// the kind, range, default and extra data such as a unit or choices. parse_value is the centre: it
// clears the result, then switches on the kind and calls the smaller parsers for numbers, times,
// sizes, limits and lists. Where a parser takes a why argument, it explains a refusal there. In
// times, and in sizes and counts that allow it, -1 means unlimited. The two default tables at the
// end are filled through parse_value too, and are the only state kept between calls.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

string quoted(std::string_view s) { return string::format("\"%.*s\"", static_cast<int>(s.size()), s.data()); }

// Compares the whole text, so callers trim first. "-1" needs its own test because parse_digits
// accepts no sign.
bool is_unlimited(std::string_view s) { return equals_nocase(s, "unlimited") || s == "-1"; }

// Unsigned decimal digits only, with overflow check.
bool parse_digits(std::string_view s, int64_t* out) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. For 9223372036854775808
        // the last step has v = 922337203685477580 and d = 8; the limit is 922337203685477579, so
        // it is refused. With a last digit of 7 it still fits.
        if (v > (kI64Max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Meant for values of 0 or more. Dividing the maximum by a avoids the overflow being tested for,
// and a == 0 is let through first because it cannot be a divisor. out may point to the variable
// passed as a, as parse_time_value does with its total.
bool mul_fits(int64_t a, int64_t b, int64_t* out) {
    if (a != 0 && b > kI64Max / a) return false;
    *out = a * b;
    return true;
}

// Units are powers of 1024 in any letter case, so "kb" is 1024. The result 0 marks an unknown
// unit, which parse_size_value reports as an error.
int64_t unit_factor(std::string_view unit) {
    static const struct {
        const char* name;
        int64_t factor;
    } kUnits[] = {{"b", 1}, {"kb", 1LL << 10}, {"mb", 1LL << 20}, {"gb", 1LL << 30}, {"tb", 1LL << 40}};
    for (const auto& u : kUnits)
        if (equals_nocase(unit, u.name)) return u.factor;
    return 0;
}

bool range_ok(const KeywordSpec& spec, int64_t v, string* why) {
    // Both ends of the range are allowed values.
    if (v >= spec.min && v <= spec.max) return true;
    *why = string::format("%lld is out of range (%lld to %lld)", static_cast<long long>(v),
                          static_cast<long long>(spec.min), static_cast<long long>(spec.max));
    return false;
}

// One count of a count limit or count bounds.
bool parse_count(std::string_view text, bool allow_unlimited, int64_t* out, string* why) {
    text = trim(text);
    // Without allow_unlimited, "unlimited" and "-1" go on to parse_digits and fail there as no
    // count.
    if (allow_unlimited && is_unlimited(text)) {
        *out = -1;
        return true;
    }
    if (!parse_digits(text, out)) {
        *why = string::format("expected a count, found %s", quoted(text).c_str());
        return false;
    }
    return true;
}

bool parse_one(KeywordKind kind, std::string_view text, const char* unit, bool allow_unlimited, int64_t* out,
               string* why) {
    // The time case takes no notice of unit and allow_unlimited: parse_time_value has no default
    // unit and accepts "unlimited" in any case. Count limits and count bounds share the default
    // branch.
    switch (kind) {
        case KeywordKind::kTimeLimit:
            if (!parse_time_value(text, out, why)) return false;
            return true;
        case KeywordKind::kSizeLimit:
        case KeywordKind::kSizeBounds:
            return parse_size_value(text, unit, allow_unlimited, out, why);
        default:
            return parse_count(text, allow_unlimited, out, why);
    }
}

// "lower,upper" with both parts required and lower <= upper.
bool parse_bounds(std::string_view text, KeywordKind kind, const char* unit, int64_t* lower, int64_t* upper,
                  string* why) {
    size_t comma = text.find(',');
    // Exactly one comma is accepted. The second search begins after the first comma, so "1,2,3" is
    // refused.
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
        *why = string::format("expected lower,upper, found %s", quoted(text).c_str());
        return false;
    }
    if (!parse_one(kind, text.substr(0, comma), unit, false, lower, why)) return false;
    if (!parse_one(kind, text.substr(comma + 1), unit, false, upper, why)) return false;
    // Sizes and counts are read here without the unlimited form, so no -1 can upset this
    // comparison. Equal bounds pass.
    if (*lower > *upper) {
        *why = string::format("the lower bound %s is above the upper bound %s",
                              quoted(trim(text.substr(0, comma))).c_str(),
                              quoted(trim(text.substr(comma + 1))).c_str());
        return false;
    }
    return true;
}

// choices "A|B=5|C": code of the match (index unless "=n" is given) and its canonical text.
bool match_choice(const char* choices, std::string_view text, int64_t* code, string* canonical) {
    std::string_view all(choices);
    int64_t index = 0;
    while (!all.empty()) {
        size_t bar = all.find('|');
        std::string_view item = all.substr(0, bar);
        std::string_view name = item;
        // The position counts on past items with a code of their own: in "A|B=5|C", A gives 0, B
        // gives 5 and C gives 2, not 6. Inserting a choice therefore changes the codes of later
        // items that have none.
        int64_t value = index;
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            name = item.substr(0, eq);
            parse_int64(item.substr(eq + 1), &value);
        }
        if (equals_nocase(name, text)) {
            *code = value;
            *canonical = string(name);
            return true;
        }
        ++index;
        if (bar == std::string_view::npos) break;
        all.remove_prefix(bar + 1);
    }
    return false;
}

string choice_names(const char* choices) {
    string out;
    std::string_view all(choices);
    while (!all.empty()) {
        size_t bar = all.find('|');
        std::string_view item = all.substr(0, bar);
        // Cuts off the code, so that "A|B=5|C" is shown as "A, B, C". When there is no "=", find
        // returns npos and substr keeps the whole item.
        item = item.substr(0, item.find('='));
        if (!out.empty()) out += ", ";
        out += string(item);
        if (bar == std::string_view::npos) break;
        all.remove_prefix(bar + 1);
    }
    return out;
}

}  // namespace

// The result is a view into the caller's text, not a copy, and is valid only as long as that text.
// Text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The casts to unsigned char are required: std::tolower is undefined for negative values other
// than EOF, which bytes above 0x7f could become.
bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

string to_upper_copy(std::string_view s) {
    string out(s);
    out.to_upper();
    return out;
}

string to_lower_copy(std::string_view s) {
    string out(s);
    out.to_lower();
    return out;
}

// Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". An empty value is accepted;
// an empty key or one with a blank inside is not. Key and value are left as they were on -1.
int get_keyword_value_pair(std::string_view text, string* key, string* value) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) return -1;
    std::string_view k = trim(text.substr(0, eq));
    if (k.empty()) return -1;
    for (char c : k)
        if (is_blank(c)) return -1;
    *key = string(k);
    *value = string(trim(text.substr(eq + 1)));
    return 0;
}

bool parse_int64(std::string_view text, int64_t* out) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches empty text and a sign with nothing after it.
    if (text.empty()) return false;
    // The magnitude of the most negative value does not fit in int64: accumulate it negatively.
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        if (negative) {
            // Division rounds toward zero, which makes this limit exact. For -9223372036854775808
            // the last step has v = -922337203685477580 and d = 8, and the limit is the same
            // number, so it passes. With d = 9 the limit is -922337203685477579, and v lies below
            // it.
            if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
            v = v * 10 - d;
        } else {
            if (v > (kI64Max - d) / 10) return false;
            v = v * 10 + d;
        }
    }
    *out = v;
    return true;
}

bool parse_bool(std::string_view text, bool* out) {
    text = trim(text);
    if (equals_nocase(text, "true") || equals_nocase(text, "yes")) {
        *out = true;
        return true;
    }
    if (equals_nocase(text, "false") || equals_nocase(text, "no")) {
        *out = false;
        return true;
    }
    return false;
}

bool parse_time_value(std::string_view text, int64_t* seconds, string* why) {
    text = trim(text);
    if (is_unlimited(text)) {
        *seconds = -1;
        return true;
    }
    int64_t fields[3];
    int n = 0;
    std::string_view rest = text;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view part = rest.substr(0, colon);
        // n == 3 must be tested first: a fourth part would otherwise be written past the end of
        // fields. parse_digits refuses an empty part, so ":30" and "1::2" fail.
        if (n == 3 || !parse_digits(part, &fields[n])) {
            *why = string::format("expected a time [[hh:]mm:]ss, found %s", quoted(text).c_str());
            return false;
        }
        ++n;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // Minutes and seconds below a higher field must stay below 60.
    for (int i = 1; i < n; ++i) {
        // The leading field is exempt, so "90:00" is valid and means 5400 seconds.
        if (fields[i] > 59) {
            *why = string::format("expected a time [[hh:]mm:]ss with minutes and seconds below 60, found %s",
                                  quoted(text).c_str());
            return false;
        }
    }
    int64_t total = 0;
    for (int i = 0; i < n; ++i) {
        // Each round moves the total up one place of 60 and adds the next field: "1:02:03" goes 1,
        // 62, 3723. Both the multiplication and the addition are checked before they are done.
        if (!mul_fits(total, 60, &total) || total > kI64Max - fields[i]) {
            *why = string::format("the time %s is too large", quoted(text).c_str());
            return false;
        }
        total += fields[i];
    }
    *seconds = total;
    return true;
}

bool parse_size_value(std::string_view text, const char* dflt_unit, bool allow_unlimited, int64_t* bytes,
                      string* why) {
    text = trim(text);
    if (allow_unlimited && is_unlimited(text)) {
        *bytes = -1;
        return true;
    }
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Whatever follows the leading digits is taken as the unit, blanks between them allowed: "10
    // mb" gives 10 and "mb", 10485760 bytes. For "1.5gb" the unit would be ".5gb", which has no
    // factor, so fractions are refused.
    std::string_view unit = trim(text.substr(digits));
    int64_t number = 0;
    // The default unit applies only when the text names none; without a default the number is in
    // bytes.
    int64_t factor = unit.empty() ? unit_factor(dflt_unit ? dflt_unit : "b") : unit_factor(unit);
    if (digits == 0 || !parse_digits(text.substr(0, digits), &number) || factor == 0) {
        *why = string::format("expected a size n [b|kb|mb|gb|tb], found %s", quoted(text).c_str());
        return false;
    }
    if (!mul_fits(number, factor, bytes)) {
        *why = string::format("the size %s is too large", quoted(text).c_str());
        return false;
    }
    return true;
}

bool parse_limit(std::string_view text, KeywordKind kind, const char* dflt_unit, int64_t* hard, int64_t* soft,
                 string* why) {
    size_t comma = text.find(',');
    if (comma != std::string_view::npos && text.find(',', comma + 1) != std::string_view::npos) {
        *why = string::format("expected hard[,soft], found %s", quoted(trim(text)).c_str());
        return false;
    }
    // With no comma, substr(0, npos) is the whole text, and the soft limit then equals the hard
    // one.
    if (!parse_one(kind, text.substr(0, comma), dflt_unit, true, hard, why)) return false;
    if (comma == std::string_view::npos) {
        *soft = *hard;
        return true;
    }
    if (!parse_one(kind, text.substr(comma + 1), dflt_unit, true, soft, why)) return false;
    // As -1 is numerically the smallest value, an unlimited soft limit needs its own test.
    // "10,unlimited" is refused, "unlimited,10" gives -1 and 10, and with an unlimited hard limit
    // no soft limit is too high.
    if (*hard != -1 && (*soft == -1 || *soft > *hard)) {
        *why = string::format("the soft limit %s is above the hard limit %s",
                              quoted(trim(text.substr(comma + 1))).c_str(),
                              quoted(trim(text.substr(0, comma))).c_str());
        return false;
    }
    return true;
}

// A run of blanks and commas is one separator, so "a, b,,c" gives three names and no empty one.
// Order and duplicates are kept.
std::vector<string> split_list(std::string_view text) {
    std::vector<string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (is_blank(text[i]) || text[i] == ',')) ++i;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i]) && text[i] != ',') ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

bool parse_name_value_list(std::string_view text, std::vector<NameValue>* out, string* why) {
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (is_blank(text[i]) || text[i] == ',')) ++i;
        if (i == text.size()) break;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i]) && text[i] != ',' && text[i] != '(' && text[i] != ')') ++i;
        NameValue item;
        item.name = string(text.substr(start, i - start));
        if (i < text.size() && text[i] == ')') {
            *why = string::format("unexpected ) in %s", quoted(trim(text)).c_str());
            return false;
        }
        // The "(" must touch its name. In "a (1)" the item "a" is finished at the blank, and the
        // next item then begins at "(" with no name, which is an error.
        if (i < text.size() && text[i] == '(') {
            if (item.name.empty()) {
                *why = string::format("expected a name before ( in %s", quoted(trim(text)).c_str());
                return false;
            }
            size_t open = i++;
            int depth = 1;
            // Counting the depth lets a value hold parentheses of its own: "n(x(1) y)" gives "x(1)
            // y".
            while (i < text.size() && depth > 0) {
                if (text[i] == '(') ++depth;
                if (text[i] == ')') --depth;
                ++i;
            }
            if (depth != 0) {
                *why = string::format("missing ) after %s", quoted(text.substr(start, open - start + 1)).c_str());
                return false;
            }
            // i is now one past the closing parenthesis. For "cpu(4)" open is 3 and i is 6, so the
            // length is 1 and the value "4". "cpu()" gives an empty value, the same as a bare
            // "cpu".
            item.value = string(trim(text.substr(open + 1, i - open - 2)));
        }
        out->push_back(std::move(item));
    }
    return true;
}

bool parse_substanza_pairs(std::string_view text, std::vector<NameValue>* pairs, string* why) {
    pairs->clear();
    std::string_view rest = text;
    while (true) {
        // Every comma separates, even inside parentheses, so a value here cannot contain one.
        size_t comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma));
        // Empty parts are skipped, so a trailing comma does no harm and empty text gives no pairs.
        if (!part.empty()) {
            NameValue kv;
            if (get_keyword_value_pair(part, &kv.name, &kv.value) != 0) {
                *why = string::format("expected key=value, found %s", quoted(part).c_str());
                return false;
            }
            kv.name.to_lower();
            pairs->push_back(std::move(kv));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return true;
}

bool parse_value(const KeywordSpec& spec, std::string_view raw, ConfigValue* out, string* why) {
    std::string_view text = trim(raw);
    // All results are reset before the switch, so a reused ConfigValue carries nothing over from
    // an earlier parse. After a failure the fields may still be partly filled, so only the return
    // value tells whether they count.
    out->text = string(text);
    out->num = 0;
    out->num2 = 0;
    out->real = 0.0;
    out->list.clear();
    out->items.clear();
    switch (spec.kind) {
        case KeywordKind::kString:
            return true;
        case KeywordKind::kExpr: {
            if (text.empty()) return true;
            string err;
            // The expression is parsed as an assignment to the keyword's name, just to check it.
            // The tree is freed at once and callers get the text alone.
            EXPR* e = scan((string(spec.name) + " = " + string(text)).c_str(), &err);
            if (!e) {
                *why = string::format("expected an expression, %s", err.c_str());
                return false;
            }
            free_expr(e);
            return true;
        }
        case KeywordKind::kList:
            out->list = split_list(text);
            return true;
        case KeywordKind::kInt:
            if (!parse_int64(text, &out->num)) {
                *why = string::format("expected a whole number, found %s", quoted(text).c_str());
                return false;
            }
            return range_ok(spec, out->num, why);
        case KeywordKind::kDouble: {
            string copy(text);
            char* end = nullptr;
            // strtod reports a range error only through errno and does not clear it on success, so
            // an old value must be removed first.
            errno = 0;
            double v = copy.empty() ? 0.0 : std::strtod(copy.c_str(), &end);
            // end is still null for empty text, so copy.empty() has to be tested before *end.
            // isfinite turns down "inf" and "nan", which strtod accepts.
            if (copy.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
                *why = string::format("expected a number, found %s", quoted(text).c_str());
                return false;
            }
            if (v < static_cast<double>(spec.min) || v > static_cast<double>(spec.max)) {
                *why = string::format("%s is out of range (%lld to %lld)", copy.c_str(),
                                      static_cast<long long>(spec.min), static_cast<long long>(spec.max));
                return false;
            }
            out->real = v;
            return true;
        }
        case KeywordKind::kBool: {
            bool b = false;
            if (!parse_bool(text, &b)) {
                *why = string::format("expected true or false, found %s", quoted(text).c_str());
                return false;
            }
            out->num = b ? 1 : 0;
            return true;
        }
        case KeywordKind::kChoice: {
            string canonical;
            if (!match_choice(spec.extra, text, &out->num, &canonical)) {
                *why = string::format("expected one of %s, found %s", choice_names(spec.extra).c_str(),
                                      quoted(text).c_str());
                return false;
            }
            // The text becomes the spelling in the spec, whatever letter case was typed.
            out->text = canonical;
            return true;
        }
        case KeywordKind::kSize:
            if (!parse_size_value(text, spec.extra, false, &out->num, why)) return false;
            return range_ok(spec, out->num, why);
        case KeywordKind::kTime:
            if (!parse_time_value(text, &out->num, why)) return false;
            // "unlimited" arrives here as -1, so it is accepted only for a keyword whose minimum
            // is -1 or lower.
            return range_ok(spec, out->num, why);
        case KeywordKind::kDays:
            if (!parse_int64(text, &out->num) || out->num < -1) {
                *why = string::format("expected a number of days or -1, found %s", quoted(text).c_str());
                return false;
            }
            // The spec's range is in days, so it is checked before the conversion to seconds. 2
            // becomes 172800, while 0 and -1 stay as they are.
            if (!range_ok(spec, out->num, why)) return false;
            if (out->num > 0) out->num *= 86400;
            return true;
        case KeywordKind::kTimeLimit:
        case KeywordKind::kSizeLimit:
        case KeywordKind::kCountLimit:
            // The hard limit goes to num and the soft limit to num2; bounds below use the same two
            // fields for lower and upper.
            return parse_limit(text, spec.kind, spec.extra, &out->num, &out->num2, why);
        case KeywordKind::kSizeBounds:
        case KeywordKind::kCountBounds:
            return parse_bounds(text, spec.kind, spec.extra, &out->num, &out->num2, why);
        case KeywordKind::kNameCounts:
            if (!parse_name_value_list(text, &out->items, why)) return false;
            for (NameValue& item : out->items) {
                // A name without a count stands for one: "a(3) b" gives 3 and 1. An explicit
                // "b(0)" keeps its 0.
                if (item.value.empty()) {
                    item.count = 1;
                } else if (!parse_digits(item.value.view(), &item.count) || item.count > spec.max) {
                    *why = string::format("expected name(count) with a count from 0 to %lld, found %s(%s)",
                                          static_cast<long long>(spec.max), item.name.c_str(), item.value.c_str());
                    return false;
                }
            }
            return true;
        case KeywordKind::kResources:
            if (!parse_name_value_list(text, &out->items, why)) return false;
            for (const NameValue& item : out->items) {
                // The amount is computed only to check it. The item keeps its text, so whoever
                // uses the value has to read the amount or "ALL" again.
                int64_t amount = 0;
                string ignored;
                if (item.value.empty() ||
                    (!equals_nocase(item.value, "ALL") && !parse_size_value(item.value, "b", false, &amount, &ignored))) {
                    string found = item.value.empty() ? item.name : item.name + "(" + item.value + ")";
                    *why = string::format("expected name(amount) with an amount n [unit] or ALL, found %s",
                                          quoted(found).c_str());
                    return false;
                }
            }
            return true;
        case KeywordKind::kSubstanzas:
            if (!parse_name_value_list(text, &out->items, why)) return false;
            for (const NameValue& item : out->items) {
                std::vector<NameValue> pairs;
                // The pairs inside the parentheses are parsed only to report errors early; the
                // items keep their text. Each inner value goes through parse_value again with the
                // spec of its own key, and its message is put behind the names of the key and the
                // item.
                if (!parse_substanza_pairs(item.value, &pairs, why)) return false;
                for (const NameValue& kv : pairs) {
                    SKey id;
                    const KeywordSpec* inner = find_stanza_key(kv.name, &id);
                    if (!inner || !(inner->flags & kTS)) continue;  // kept; the reader reports it
                    ConfigValue v;
                    string inner_why;
                    if (!parse_value(*inner, kv.value, &v, &inner_why)) {
                        *why = string::format("%s of %s: %s", kv.name.c_str(), item.name.c_str(), inner_why.c_str());
                        return false;
                    }
                }
            }
            return true;
    }
    return true;
}

namespace {

// Makes a table indexed by keyword number, so the enum values must run from 0 to count - 1 without
// gaps. A spec with no default leaves its entry as constructed. The defaults pass the same checks
// as text from a file, so a new default outside its own range is reported through OXEXCEPT.
template <typename Id>
std::vector<ConfigValue> parse_defaults(int count, const KeywordSpec& (*spec_of)(Id)) {
    std::vector<ConfigValue> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const KeywordSpec& spec = spec_of(static_cast<Id>(i));
        if (!spec.dflt) continue;
        string why;
        if (!parse_value(spec, spec.dflt, &out[static_cast<size_t>(i)], &why))
            OXEXCEPT("lib/config/Keywords", "Default of %s does not parse: %s", spec.name, why.c_str());
    }
    return out;
}

}  // namespace

// The table is built on the first call, which C++ guarantees happens once even with several
// threads. It is never changed afterwards, so the returned reference can be kept. k must be a real
// keyword, below kCount, as the index is not checked.
const ConfigValue& keyword_default(Kw k) {
    static const std::vector<ConfigValue> defaults = parse_defaults<Kw>(static_cast<int>(Kw::kCount), keyword_spec);
    return defaults[static_cast<size_t>(static_cast<int>(k))];
}

// The stanza keys have a table of their own, built separately on first use, since their numbers
// start from 0 as well.
const ConfigValue& stanza_key_default(SKey k) {
    static const std::vector<ConfigValue> defaults =
        parse_defaults<SKey>(static_cast<int>(SKey::kCount), stanza_key_spec);
    return defaults[static_cast<size_t>(static_cast<int>(k))];
}
