/*
 * Turns the text of a job command file into steps of keywords, checking each value on its own.
 * read_job_command_file loads the bytes for parse_job_command_file, which sorts lines into script
 * and directives, joins continued directives and looks up each keyword in kSpecs. The row found
 * drives two checks, parse_value and then check_extra, which write to the same parsed value.
 * Accepted keywords gather in one current step; end_step completes it through finish_step and
 * seeds the next from it. Line faults are added to the caller's list and parsing goes on, so one
 * pass can report several.
 */
#include "client/JobCommandFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/Keywords.h"
#include "job/Job.h"
#include "util/TextHelpers.h"

namespace {

// Checks that a kind of lib/config cannot express.
enum class Extra : uint8_t { kNone, kNode, kBlocking, kDate, kShape };

struct JcfSpec {
    const char* name;
    KeywordKind kind;
    int64_t min;
    int64_t max;
    const char* extra;  // choices, or the unit of a bare size
    Extra check;
};

constexpr KeywordKind S = KeywordKind::kString;
constexpr KeywordKind B = KeywordKind::kBool;
constexpr KeywordKind C = KeywordKind::kChoice;
constexpr KeywordKind I = KeywordKind::kInt;

// Names must be unique and in lower case: find_spec compares exactly with a lowered key and stops
// at the first match. A keyword without a row is refused as unknown, and a new row is inherited
// from step to step unless inherited() names it.
const JcfSpec kSpecs[] = {
    {"job_name", S, 0, 0, nullptr, Extra::kNone},
    {"step_name", S, 0, 0, nullptr, Extra::kNone},
    {"executable", S, 0, 0, nullptr, Extra::kNone},
    {"arguments", S, 0, 0, nullptr, Extra::kNone},
    {"environment", S, 0, 0, nullptr, Extra::kNone},
    {"input", S, 0, 0, nullptr, Extra::kNone},
    {"output", S, 0, 0, nullptr, Extra::kNone},
    {"error", S, 0, 0, nullptr, Extra::kNone},
    {"initialdir", S, 0, 0, nullptr, Extra::kNone},
    {"shell", S, 0, 0, nullptr, Extra::kNone},
    {"class", S, 0, 0, nullptr, Extra::kNone},
    {"group", S, 0, 0, nullptr, Extra::kNone},
    {"account_no", S, 0, 0, nullptr, Extra::kNone},
    {"comment", S, 0, 0, nullptr, Extra::kNone},
    {"notification", C, 0, 0, "always|error|start|never|complete", Extra::kNone},
    {"notify_user", S, 0, 0, nullptr, Extra::kNone},
    {"hold", C, 0, 0, "user|system|usersys", Extra::kNone},
    {"user_priority", I, 0, 100, nullptr, Extra::kNone},
    {"startdate", S, 0, 0, nullptr, Extra::kDate},
    {"job_type", C, 0, 0, "serial|parallel|torusline", Extra::kNone},
    {"node", S, 0, 0, nullptr, Extra::kNode},
    {"tasks_per_node", I, 1, kI32Max, nullptr, Extra::kNone},
    {"total_tasks", I, 1, kI32Max, nullptr, Extra::kNone},
    {"node_usage", C, 0, 0, "shared|not_shared|slice_not_shared", Extra::kNone},
    {"blocking", S, 0, 0, nullptr, Extra::kBlocking},
    {"task_geometry", S, 0, 0, nullptr, Extra::kNone},
    {"requirements", S, 0, 0, nullptr, Extra::kNone},
    {"preferences", S, 0, 0, nullptr, Extra::kNone},
    {"dependency", S, 0, 0, nullptr, Extra::kNone},
    {"resources", KeywordKind::kResources, 0, 0, nullptr, Extra::kNone},
    {"node_resources", KeywordKind::kResources, 0, 0, nullptr, Extra::kNone},
    {"dstg_resources", KeywordKind::kResources, 0, 0, nullptr, Extra::kNone},
    {"image_size", KeywordKind::kSize, 0, kI64Max, "kb", Extra::kNone},
    {"wall_clock_limit", KeywordKind::kTimeLimit, 0, 0, nullptr, Extra::kNone},
    {"job_cpu_limit", KeywordKind::kTimeLimit, 0, 0, nullptr, Extra::kNone},
    {"cpu_limit", KeywordKind::kTimeLimit, 0, 0, nullptr, Extra::kNone},
    {"ckpt_time_limit", KeywordKind::kTimeLimit, 0, 0, nullptr, Extra::kNone},
    {"data_limit", KeywordKind::kSizeLimit, 0, 0, "b", Extra::kNone},
    {"core_limit", KeywordKind::kSizeLimit, 0, 0, "b", Extra::kNone},
    {"file_limit", KeywordKind::kSizeLimit, 0, 0, "b", Extra::kNone},
    {"stack_limit", KeywordKind::kSizeLimit, 0, 0, "b", Extra::kNone},
    {"rss_limit", KeywordKind::kSizeLimit, 0, 0, "b", Extra::kNone},
    {"as_limit", KeywordKind::kSizeLimit, 0, 0, "b", Extra::kNone},
    {"memlock_limit", KeywordKind::kSizeLimit, 0, 0, "b", Extra::kNone},
    {"nproc_limit", KeywordKind::kCountLimit, 0, 0, nullptr, Extra::kNone},
    {"locks_limit", KeywordKind::kCountLimit, 0, 0, nullptr, Extra::kNone},
    {"nofile_limit", KeywordKind::kCountLimit, 0, 0, nullptr, Extra::kNone},
    {"checkpoint", C, 0, 0, "yes|no|interval", Extra::kNone},
    {"ckpt_dir", S, 0, 0, nullptr, Extra::kNone},
    {"ckpt_file", S, 0, 0, nullptr, Extra::kNone},
    {"restart", C, 0, 0, "yes|no", Extra::kNone},
    {"restart_from_ckpt", B, 0, 0, nullptr, Extra::kNone},
    {"restart_on_same_nodes", B, 0, 0, nullptr, Extra::kNone},
    {"network", S, 0, 0, nullptr, Extra::kNone},
    {"coschedule", B, 0, 0, nullptr, Extra::kNone},
    {"reservation_id", S, 0, 0, nullptr, Extra::kNone},
    {"preemptable", B, 0, 0, nullptr, Extra::kNone},
    {"cluster_option", C, 0, 0, "none|scale_across", Extra::kNone},
    {"large_page", C, 0, 0, "Y|M|N", Extra::kNone},
    {"smt", S, 0, 0, nullptr, Extra::kNone},
    {"rset", S, 0, 0, nullptr, Extra::kNone},
    {"mcm_affinity_options", S, 0, 0, nullptr, Extra::kNone},
    {"task_affinity", S, 0, 0, nullptr, Extra::kNone},
    {"cpus_per_core", I, 1, kI32Max, nullptr, Extra::kNone},
    {"parallel_threads", I, 1, kI32Max, nullptr, Extra::kNone},
    {"machine_order", C, 0, 0, "machprio|cpus", Extra::kNone},
    {"bulkxfer", B, 0, 0, nullptr, Extra::kNone},
    {"tl_size", I, 1, kI32Max, nullptr, Extra::kNone},
    {"tl_shape", S, 0, 0, nullptr, Extra::kShape},
    {"tl_connection", C, 0, 0, "torus|mesh|prefer_torus", Extra::kNone},
    {"tl_partition", S, 0, 0, nullptr, Extra::kNone},
    {"tl_rotate", C, 0, 0, "true|false", Extra::kNone},
    {"tl_requirements", S, 0, 0, nullptr, Extra::kNone},
    {"tl_partition_type", C, 0, 0, "HPC|HTC_SMP|HTC_DUAL|HTC_VN|HTC_LINUX_SMP", Extra::kNone},
    {"tl_user_list", S, 0, 0, nullptr, Extra::kNone},
};

// Keywords a step does not take from the step before it.
bool inherited(std::string_view name) {
    // With executable in this list, a second step that names no program runs the job command file
    // itself, even when the first step named one.
    for (const char* own : {"step_name", "dependency", "executable", "arguments"}) {
        if (name.compare(own) == 0) return false;
    }
    return true;
}

const JcfSpec* find_spec(std::string_view lower) {
    for (const JcfSpec& s : kSpecs) {
        if (lower.compare(s.name) == 0) return &s;
    }
    return nullptr;
}

// A whole number of 1 to max digits, without sign or blanks.
bool digits(std::string_view s, size_t max, int64_t* out) {
    // The length limit also keeps v from overflowing, as callers ask for at most 10 digits. *out
    // is written only on success.
    if (s.empty() || s.size() > max) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// A positive count that fits in 32 bits.
bool positive(std::string_view s, int64_t* out) {
    // Ten digits can reach 9999999999, so the upper bound is tested as well. A number refused for
    // its range, such as "0", has already been written to *out.
    return digits(s, 10, out) && *out >= 1 && *out <= kI32Max;
}

// Empty parts are kept: "4,,8" gives "4", "" and "8", and an empty text gives one empty part.
// Callers rely on this to read f[0] unchecked and to have digits refuse a missing field. The parts
// are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// HH:MM[:SS] (seconds only when allowed), each field one or two digits.
bool clock_time(std::string_view s, bool seconds_allowed) {
    std::vector<std::string_view> f = split(s, ':');
    if (f.size() < 2 || f.size() > (seconds_allowed ? 3u : 2u)) return false;
    int64_t h = 0, m = 0, sec = 0;
    return digits(f[0], 2, &h) && h <= 23 && digits(f[1], 2, &m) && m <= 59 &&
           (f.size() < 3 || (digits(f[2], 2, &sec) && sec <= 59));
}

bool month_day(int64_t month, int64_t day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Runs after parse_value has accepted the text and may overwrite num and num2. On false the caller
// drops the keyword, so a half-written *out is not used.
bool check_extra(Extra check, std::string_view text, ConfigValue* out, string* why) {
    switch (check) {
        case Extra::kNone:
            return true;
        case Extra::kNode: {
            // "2,8" gives num 2 and num2 8, blanks around the comma allowed; "8,2" fails because
            // the maximum is below the minimum.
            std::vector<std::string_view> f = split(text, ',');
            if (f.size() > 2 || !positive(trim(f[0]), &out->num) ||
                (f.size() == 2 && (!positive(trim(f[1]), &out->num2) || out->num2 < out->num))) {
                *why = "expected min[,max] with 1 <= min <= max";
                return false;
            }
            // A lone count is both bounds: "4" reads as 4 to 4.
            if (f.size() == 1) out->num2 = out->num;
            return true;
        }
        case Extra::kBlocking:
            // -1 cannot collide with a count, since positive accepts nothing below 1.
            if (equals_nocase(text, "unlimited")) {
                out->num = -1;
                return true;
            }
            if (!positive(text, &out->num)) {
                *why = "expected unlimited or a positive number";
                return false;
            }
            return true;
        case Extra::kDate:
            // Only the form is checked; the value stays text, because filling in a missing day or
            // year needs the current time, which jcf_date_to_time is given.
            if (!is_jcf_date(text)) {
                *why = "expected a date [mm/dd[/[cc]yy] ]HH:MM[:SS] or yyyy-mm-dd HH:MM";
                return false;
            }
            return true;
        case Extra::kShape: {
            // Three positive sizes, such as "4x4x8". n is only a scratch target: no size is stored
            // in *out.
            std::vector<std::string_view> f = split(text, 'x');
            int64_t n = 0;
            bool ok = f.size() == 3;
            for (std::string_view d : f) ok = ok && positive(d, &n);
            if (!ok) {
                *why = "expected XxYxZ";
                return false;
            }
            return true;
        }
    }
    return true;
}

// "#OX" in column 1 followed by a blank or the end of the line.
bool is_directive(std::string_view line) { return Job::isDirectiveLine(line); }

// Cuts a trailing "\" (blanks after it allowed); true when there was one.
bool cut_continuation(std::string_view* body) {
    // Works on a copy, so *body is unchanged when there is no backslash. Skipping '\r' lets lines
    // that end in CRLF be continued too.
    std::string_view t = *body;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty() || t.back() != '\\') return false;
    t.remove_suffix(1);
    *body = t;
    return true;
}

// The last setting of a keyword wins, over an inherited one as well, and takes the place of the
// earlier one, so names stay unique within a step. The comparison is exact, so kw.name must
// already be in lower case.
void set_keyword(JcfStep* step, JcfKeyword kw) {
    for (JcfKeyword& k : step->keywords) {
        if (k.name == kw.name) {
            k = std::move(kw);
            return;
        }
    }
    step->keywords.push_back(std::move(kw));
}

// Must run once all the step's keywords are in, since the fields it sets derive from them. An
// empty value counts as not set: the shell falls back to /bin/sh, and the step runs the file
// itself.
void finish_step(JcfStep* step, std::string_view file) {
    const JcfKeyword* exe = step->find("executable");
    const JcfKeyword* sh = step->find("shell");
    step->shell = sh && !sh->value.empty() ? sh->value : string("/bin/sh");
    step->runs_script = !exe || exe->value.empty();
    step->executable = step->runs_script ? string(file) : exe->value;
}

}  // namespace

const JcfKeyword* JcfStep::find(std::string_view name) const {
    for (const JcfKeyword& k : keywords) {
        if (equals_nocase(k.name, name)) return &k;
    }
    return nullptr;
}

bool jcf_number_bounds(std::string_view name, int64_t* min, int64_t* max) {
    const JcfSpec* spec = find_spec(name);
    // node and blocking hold numbers too, but are kString rows with their own check, so they have
    // no bounds here. *min and *max are untouched on false.
    if (!spec || spec->kind != I) return false;
    *min = spec->min;
    *max = spec->max;
    return true;
}

bool is_jcf_date(std::string_view raw) {
    std::string_view text = trim(raw);
    size_t blank = text.find_first_of(" \t");
    if (blank == std::string_view::npos) return clock_time(text, true);
    std::string_view day = text.substr(0, blank);
    std::string_view time = trim(text.substr(blank));
    if (time.find_first_of(" \t") != std::string_view::npos) return false;
    int64_t y = 0, m = 0, d = 0;
    // The dashed form is strict, with 4, 2 and 2 digits and no seconds: "2024-03-05 18:30" passes,
    // "2024-3-5 18:30" does not.
    if (day.find('-') != std::string_view::npos) {
        std::vector<std::string_view> f = split(day, '-');
        return f.size() == 3 && f[0].size() == 4 && f[1].size() == 2 && f[2].size() == 2 &&
               digits(f[0], 4, &y) && digits(f[1], 2, &m) && digits(f[2], 2, &d) && month_day(m, d) &&
               clock_time(time, false);
    }
    std::vector<std::string_view> f = split(day, '/');
    if (f.size() < 2 || f.size() > 3) return false;
    if (!digits(f[0], 2, &m) || !digits(f[1], 2, &d) || !month_day(m, d)) return false;
    // The size test rules out years of 1 or 3 digits, which digits with a limit of 4 would let
    // through.
    if (f.size() == 3 && !((f[2].size() == 2 || f[2].size() == 4) && digits(f[2], 4, &y))) return false;
    return clock_time(time, true);
}

// text and name must not point into *result, which is cleared before they are copied.
bool parse_job_command_file(std::string_view text, std::string_view name, JobCommandFile* result,
                            std::vector<string>* errors) {
    *result = JobCommandFile{};
    result->name = string(name);
    result->text = string(text);
    // The caller's list may already hold entries; only those added from here on decide the return
    // value.
    size_t errors_before = errors->size();
    auto fail = [&](int line, const string& what) {
        errors->push_back(
            string::format("%.*s:%d: %s", static_cast<int>(name.size()), name.data(), line, what.c_str()));
    };
    // An empty file would still make one step (of no keywords, running nothing), and a binary one a step
    // that runs the binary as a script: both are refused as a whole, before any line.
    const char* whole = nullptr;
    if (text.find('\0') != std::string_view::npos)
        whole = "the job command file is not a text file";
    else if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
        whole = "the job command file is empty";
    if (whole) {
        errors->push_back(string::format("%.*s: no job step was found: %s", static_cast<int>(name.size()),
                                         name.data(), whole));
        return false;
    }

    std::vector<std::string_view> lines = split(text, '\n');
    // "a\nb\n" splits into "a", "b" and an empty part, which would otherwise add a blank line to
    // the script.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final newline ends no line

    JcfStep step;
    int ended = 0;           // end_step lines seen
    int after_last_end = 0;  // first keyword line after the latest end_step
    for (size_t i = 0; i < lines.size(); ++i) {
        int lineno = static_cast<int>(i) + 1;
        std::string_view line = lines[i];
        if (!is_directive(line)) {
            result->script += string(line);
            result->script += '\n';
            continue;
        }
        result->directives.push_back(string(line));
        // Drops "#OX" but keeps the blank after it, which then separates joined pieces: "#OX
        // arguments = a\" followed by "#OX b" gives "arguments = a b".
        std::string_view body = line.substr(3);
        string joined;
        bool cont = cut_continuation(&body);
        joined += string(body);
        bool broken = false;
        // Each turn consumes one more line through i, while lineno stays on the first, so faults
        // and kw.line point to where the directive begins.
        while (cont) {
            if (i + 1 >= lines.size() || !is_directive(lines[i + 1])) {
                fail(lineno, "a line that ends in \\ must be followed by a directive line");
                broken = true;
                break;
            }
            ++i;
            result->directives.push_back(string(lines[i]));
            body = lines[i].substr(3);
            cont = cut_continuation(&body);
            joined += string(body);
        }
        // i still stands on the last directive line consumed, so a script line that broke the
        // chain is handled as script in the next turn.
        if (broken) continue;

        std::string_view directive = trim(joined.view());
        if (equals_nocase(directive, "end_step")) {
            step.end_line = lineno;
            finish_step(&step, name);
            // The copies must be made before step is moved away. They keep their parsed value and
            // line, which therefore lies before the new step's own first_line.
            JcfStep next;
            for (const JcfKeyword& k : step.keywords) {
                if (inherited(k.name.view())) next.keywords.push_back(k);
            }
            result->steps.push_back(std::move(step));
            step = std::move(next);
            ++ended;
            after_last_end = 0;
            continue;
        }
        string key, value;
        if (get_keyword_value_pair(directive, &key, &value) < 0) {
            fail(lineno, string::format("expected keyword = value or end_step, found \"%s\"",
                                        excerpt(directive).c_str()));
            continue;
        }
        key.to_lower();
        const JcfSpec* spec = find_spec(key.view());
        if (!spec) {
            fail(lineno, string::format("unknown keyword \"%s\"", excerpt(key.view()).c_str()));
            continue;
        }
        // Noted before the value is checked, so a known keyword with a bad value still counts as
        // the step's first line and as one after the last end_step.
        if (after_last_end == 0) after_last_end = lineno;
        if (step.first_line == 0) step.first_line = lineno;
        JcfKeyword kw;
        kw.name = key;
        kw.value = value;
        kw.line = lineno;
        KeywordSpec cfg{spec->name, spec->kind, "", spec->min, spec->max, spec->extra, 0};
        string why;
        if (!parse_value(cfg, value.view(), &kw.parsed, &why) ||
            !check_extra(spec->check, value.view(), &kw.parsed, &why)) {
            fail(lineno,
                 string::format("%s = %s: %s", key.c_str(), excerpt(value.view()).c_str(), why.c_str()));
            continue;
        }
        set_keyword(&step, std::move(kw));
    }

    // Without any end_step the whole file is one step, even if it has no directives. Otherwise
    // leftover keywords are a fault, while a leftover step that holds only inherited ones is
    // dropped.
    if (ended == 0) {
        finish_step(&step, name);
        result->steps.push_back(std::move(step));
    } else if (after_last_end != 0) {
        fail(after_last_end, "keyword after the last end_step (every step ends with end_step)");
    }
    return errors->size() == errors_before;
}

// *result is untouched when the file cannot be opened or read. path also serves as the name in
// error entries and as the executable of a step that runs the script.
bool read_job_command_file(const char* path, JobCommandFile* result, std::vector<string>* errors) {
    bool from_stdin = std::strcmp(path, "-") == 0;
    FILE* f = from_stdin ? stdin : std::fopen(path, "r");
    if (!f) {
        errors->push_back(string::format("%s: cannot open: %s", path, std::strerror(errno)));
        return false;
    }
    string text;
    char buf[8192];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text += string(std::string_view(buf, n));
    // fread returns 0 both at the end and on failure; ferror tells them apart. errno is saved
    // first because fclose may change it.
    bool bad = std::ferror(f) != 0;
    int saved = errno;
    if (!from_stdin) std::fclose(f);
    if (bad) {
        errors->push_back(string::format("%s: cannot read: %s", path, std::strerror(saved)));
        return false;
    }
    return parse_job_command_file(text.view(), path, result, errors);
}
