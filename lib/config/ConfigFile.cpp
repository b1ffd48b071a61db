// Line structure of the configuration files.
#include "config/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Takes configuration text apart in two stages. read_text_file loads a file and split_config_lines
// turns it into logical lines that remember where they began; parse_keyword_line or
// parse_admin_line then splits one such line into names and values. Values stay text at this
// level, merely trimmed. Failures come back as a message in *err or *why, and no state is kept
// between calls.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// The explicit length is needed because a string_view does not have to end in a null byte.
string quoted(std::string_view s) { return string::format("\"%.*s\"", static_cast<int>(s.size()), s.data()); }

// The physical line without its comment.
std::string_view strip_comment(std::string_view line) {
    // Quote state starts afresh on each physical line, so a quote left open does not hide comments
    // on the next one.
    bool in_quotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') in_quotes = !in_quotes;
        // A "#" inside a word is kept: "a#b" stays whole, while "a #b" becomes "a ". The i == 0
        // test comes first so that line[i - 1] exists.
        if (c == '#' && !in_quotes && (i == 0 || is_blank(line[i - 1]))) return line.substr(0, i);
    }
    return line;
}

// Position just after "word\s*=" starting at i (not "=="), or npos.
size_t pair_start_end(std::string_view s, size_t i, std::string_view* word) {
    // For "a = b" and i = 0 the word is "a" and the result 3. *word is written only on success.
    if (i >= s.size() || !is_ident_start(s[i])) return std::string_view::npos;
    size_t j = i;
    while (j < s.size() && is_ident(s[j])) ++j;
    size_t k = j;
    while (k < s.size() && is_blank(s[k])) ++k;
    // A comparison such as "a == b" is no pair. An "=" at the very end is one, with an empty
    // value.
    if (k >= s.size() || s[k] != '=' || (k + 1 < s.size() && s[k + 1] == '=')) return std::string_view::npos;
    *word = s.substr(i, j - i);
    return k + 1;
}

}  // namespace

string config_location(const string& file, int line) {
    if (line <= 0) return file;
    return string::format("%s, line %d", file.c_str(), line);
}

int read_text_file(const string& path, std::string* out, string* err) {
    // O_NONBLOCK: opening a FIFO or a device would otherwise wait for a writer before the type check.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *err = string::format("%s: cannot open: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    // The type is checked on the open descriptor, so the file that was checked is the one that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *err = string::format("%s: not a regular file", path.c_str());
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // *out keeps its old content when opening or the type check fails; after a read error it holds
    // the part read so far.
    out->clear();
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no error; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = string::format("%s: cannot read: %s", path.c_str(), std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

int split_config_lines(std::string_view text, const string& file, std::vector<ConfigLine>* out, string* err) {
    out->clear();
    string pending;
    int pending_line = 0;
    bool continuing = false;
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view physical = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++number;
        std::string_view body = trim(strip_comment(physical));
        bool continues = !body.empty() && body.back() == '\\';
        if (continues) body = trim(body.substr(0, body.size() - 1));
        if (!continuing) {
            pending.clear();
            pending_line = number;
        }
        if (!body.empty()) {
            if (!pending.empty()) pending += ' ';
            pending.append(body.data(), body.size());
        }
        continuing = continues;
        // A blank or comment line has no trailing backslash, so it ends a continuation; what was
        // gathered before it is still delivered. Logical lines without text are dropped.
        if (!continuing && !pending.empty()) out->push_back({pending_line, pending});
    }
    if (continuing) {
        *err = string::format("%s: the line continues past the end of the file",
                              config_location(file, pending_line).c_str());
        return -1;
    }
    return 0;
}

bool parse_keyword_line(std::string_view text, KeywordLine* out, string* why) {
    // The first "=" divides the line, so the value may hold further ones.
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        *why = string::format("expected KEYWORD = value, found %s", quoted(trim(text)).c_str());
        return false;
    }
    std::string_view left = trim(text.substr(0, eq));
    std::string_view name = left;
    std::string_view index;
    size_t bracket = left.find('[');
    if (bracket != std::string_view::npos) {
        // At least one character must stand between the brackets: "A[]" has size 3 and bracket 1,
        // and 3 > 2 refuses it. "A[ ]" passes here and is caught by the empty index below.
        if (left.back() != ']' || bracket + 2 > left.size() - 1) {
            *why = string::format("expected KEYWORD[name] = value, found %s", quoted(left).c_str());
            return false;
        }
        name = trim(left.substr(0, bracket));
        index = trim(left.substr(bracket + 1, left.size() - bracket - 2));
        if (index.empty()) {
            *why = string::format("expected a name inside [ ] of %s", quoted(left).c_str());
            return false;
        }
    }
    // The emptiness test guards front() for a line such as "= x".
    bool valid = !name.empty() && is_ident_start(name.front());
    for (char c : name) valid = valid && is_ident(c);
    if (!valid) {
        *why = string::format("expected KEYWORD = value, %s is not a keyword name", quoted(left).c_str());
        return false;
    }
    out->keyword = to_upper_copy(name);
    out->index = string(index);
    out->value = string(trim(text.substr(eq + 1)));
    return true;
}

bool parse_admin_line(std::string_view text, AdminLine* out, string* why) {
    out->has_label = false;
    out->label.clear();
    out->pairs.clear();
    std::string_view rest = trim(text);

    // Label: a name followed by ':' before any '='.
    size_t n = 0;
    // Stopping at "=" as well as ":" keeps the colon of "start=10:00" in the value instead of
    // making it a label.
    while (n < rest.size() && !is_blank(rest[n]) && rest[n] != ':' && rest[n] != '=' && rest[n] != '(' &&
           rest[n] != ')' && rest[n] != '"')
        ++n;
    size_t colon = n;
    while (colon < rest.size() && is_blank(rest[colon])) ++colon;
    if (n > 0 && colon < rest.size() && rest[colon] == ':') {
        out->has_label = true;
        out->label = string(rest.substr(0, n));
        rest = trim(rest.substr(colon + 1));
    }
    // A label alone on its line is complete and leaves pairs empty.
    if (rest.empty()) {
        if (out->has_label) return true;
        *why = "expected key = value";
        return false;
    }

    // Pair starts: the first word, then known keys at depth 0 after a blank.
    struct Start {
        size_t at;
        size_t value;
        std::string_view key;
    };
    std::vector<Start> starts;
    std::string_view word;
    size_t value_at = pair_start_end(rest, 0, &word);
    // The first word needs only the shape of a key, not a known name; the words after it are also
    // checked with is_stanza_key.
    if (value_at == std::string_view::npos) {
        *why = string::format("expected key = value, found %s", quoted(rest).c_str());
        return false;
    }
    starts.push_back({0, value_at, word});
    int depth = 0;
    bool in_quotes = false;
    // The scan only records where pairs begin. Quoted text and text in parentheses is passed over,
    // so "k=v" lists there stay in the value. value_at lies past a word and "=", so rest[i - 1] is
    // always within the text.
    for (size_t i = value_at; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '"') in_quotes = !in_quotes;
        if (in_quotes) continue;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (depth != 0 || !is_blank(rest[i - 1])) continue;
        size_t end = pair_start_end(rest, i, &word);
        if (end == std::string_view::npos) continue;
        // An unknown word before "=" stays part of the current value: if foo is no stanza key, "a
        // = 1 foo = 2" gives the value "1 foo = 2".
        if (!is_stanza_key(to_lower_copy(word).view())) continue;
        starts.push_back({i, end, word});
        // The loop's own ++i then lands just after the "=" of the new pair.
        i = end - 1;
    }
    for (size_t s = 0; s < starts.size(); ++s) {
        // A value runs up to the next recorded start or the end of the line. Repeated keys each
        // get an entry, in the order written.
        size_t stop = s + 1 < starts.size() ? starts[s + 1].at : rest.size();
        NameValue kv;
        kv.name = to_lower_copy(starts[s].key);
        kv.value = string(trim(rest.substr(starts[s].value, stop - starts[s].value)));
        out->pairs.push_back(std::move(kv));
    }
    return true;
}
