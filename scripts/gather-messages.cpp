// gather-messages: collects every catalogue call (set, number, default text) from C++ sources into a gencat
// source file, so that oxbar.cat is built from the default texts in the code.
//
//   gather-messages --output FILE [--allow SET:NUMBER]... PATH...
//
// PATHs are source files or folders (searched for .cpp, .cc, .c, .h, .hpp). A call is gathered when its set
// and number are integer literals and its text is made of ordinary string literals only. A (set, number) pair
// seen with two different texts is left out of the catalogue, so that each place prints its own default; a
// pair not allowed with --allow makes the tool fail (exit 1) and write nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// kBadString marks a literal whose value can't be used, such as a wide or unterminated one. It
// still takes its place in the token stream, so text_literal refuses the whole argument instead of
// joining the pieces around it.
enum class Tok { kIdent, kNumber, kString, kBadString, kPunct };

struct Token {
    Tok kind;
    std::string text;  // identifier, number spelling, punctuation, or the decoded string
    int line;
};

// Lines of the spliced source: backslash-newline removed, line numbers kept per character.
struct Source {
    // The text after splicing; every position the lexer uses is an index into this string, not
    // into the raw file.
    std::string text;
    std::vector<int> line;
};

// Splicing runs before lexing so that an identifier, comment or literal broken over two lines is
// seen whole. The line counter still moves at each removed newline, which keeps reported lines
// equal to those of the file.
Source splice(const std::string& raw) {
    Source s;
    s.text.reserve(raw.size());
    s.line.reserve(raw.size());
    int line = 1;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            ++i;
            ++line;
            continue;
        }
        // The same splice for files with CRLF line ends; three characters go, and one line is
        // counted.
        if (raw[i] == '\\' && i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n') {
            i += 2;
            ++line;
            continue;
        }
        s.text += raw[i];
        s.line.push_back(line);
        if (raw[i] == '\n') ++line;
    }
    s.line.push_back(line);
    return s;
}

// Encodes without checking the code point: U+00E9 gives c3 a9, and a surrogate such as U+D800
// gives ed a0 80, which valid_utf8 turns down later.
void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xc0 | cp >> 6);
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xe0 | cp >> 12);
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | cp >> 18);
        *out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Returns -1 for anything but a hex digit. Callers use that both to find the end of a digit run
// and to refuse a character; integer_literal also uses it for the smaller bases and compares the
// result with the base.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A single forward pass over a spliced source. The object keeps references to the Source, which
// must outlive it, while the tokens own their text and may be kept longer.
class Lexer {
public:
    explicit Lexer(const Source& src) : s_(src.text), line_(src.line) {}

    // Comments, white space and character literals leave no token. Punctuation comes out one
    // character at a time, so "->" is two tokens, and preprocessor lines are tokenised like other
    // code.
    std::vector<Token> run() {
        std::vector<Token> out;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '/' && peek(1) == '/') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (c == '/' && peek(1) == '*') {
                size_t end = s_.find("*/", i_ + 2);
                i_ = end == std::string::npos ? s_.size() : end + 2;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++i_;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                identifier_or_literal(&out);
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
                number(&out);
            } else if (c == '"') {
                string_literal(&out, false, false);
            } else if (c == '\'') {
                // Skipped as a unit, because a quote, comma or bracket inside it, as in '"' or
                // '(', would otherwise upset the strings and the depth count in split_args.
                char_literal();
            } else {
                out.push_back({Tok::kPunct, std::string(1, c), line_[i_]});
                ++i_;
            }
        }
        return out;
    }

private:
    // Gives '\0' past the end, so callers can look ahead without a check of their own.
    char peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

    void identifier_or_literal(std::vector<Token>* out) {
        size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
        std::string id = s_.substr(start, i_ - start);
        // A prefix counts only when it touches the quote. For any other identifier i_ stays on the
        // quote, and the next round of run() reads the literal as a token of its own.
        if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
            static const std::set<std::string> kPrefixes = {"L", "u", "U", "u8", "R", "LR", "uR", "UR", "u8R"};
            if (kPrefixes.count(id)) {
                bool raw = id.back() == 'R';
                // R, u8 and u8R still give a string of plain bytes; the L, u and U forms do not
                // and are passed on as wide, which makes them kBadString.
                bool narrow = id == "R" || id == "u8" || id == "u8R";
                if (s_[i_] == '\'') {
                    char_literal();
                    return;
                }
                string_literal(out, raw, !narrow);
                return;
            }
        }
        out->push_back({Tok::kIdent, id, line_[start]});
    }

    // Takes the longest run that can belong to a number and leaves the judgement to
    // integer_literal. 0xE+1 is thus one token, as in the C++ rules, and is refused there at the
    // '+'.
    void number(std::vector<Token>* out) {
        size_t start = i_;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if ((c == '+' || c == '-') && i_ > start && std::strchr("eEpP", s_[i_ - 1])) {
                ++i_;
            } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
                ++i_;
            } else if (c == '\'' && std::isalnum(static_cast<unsigned char>(peek(1)))) {
                // Without this case the quote in 1'000 would start a character literal and swallow
                // the code after it.
                ++i_;  // digit separator
            } else {
                break;
            }
        }
        out->push_back({Tok::kNumber, s_.substr(start, i_ - start), line_[start]});
    }

    // Stops at a line end, so a lone apostrophe, as in the text of an #error line, costs no more
    // than the rest of its line. The two-character step over a backslash keeps '\'' whole; it may
    // leave i_ past the end, which the loops test for.
    void char_literal() {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
        ++i_;
    }

    void string_literal(std::vector<Token>* out, bool raw, bool wide) {
        // Taken before reading on, since a raw string can span lines and reports should name the
        // line where it starts.
        int line = line_[i_];
        ++i_;  // opening quote
        std::string value;
        bool bad = wide;
        if (raw) {
            // What stands between the quote and the parenthesis is the delimiter. In R"x(a)b)x"
            // the closing sequence is )x", so the value is a)b and the inner parenthesis does not
            // end it.
            size_t paren = s_.find('(', i_);
            if (paren == std::string::npos) {
                i_ = s_.size();
                return;
            }
            // The closing sequence: ")" delimiter "\"". Appended piece by piece: GCC 12 at -O3 reports a
            // bogus overlap (-Wrestrict) for ")" + std::string.
            std::string close(1, ')');
            close.append(s_, i_, paren - i_);
            close += '"';
            size_t end = s_.find(close, paren + 1);
            if (end == std::string::npos) end = s_.size();
            value = s_.substr(paren + 1, end - paren - 1);
            i_ = std::min(s_.size(), end + close.size());
        } else {
            while (i_ < s_.size() && s_[i_] != '"') {
                char c = s_[i_];
                if (c == '\n') {
                    bad = true;  // unterminated
                    break;
                }
                if (c != '\\') {
                    value += c;
                    ++i_;
                    continue;
                }
                ++i_;
                // A backslash at the very end of the input gives '\0' here, which falls to the
                // default case and marks the literal bad.
                char e = i_ < s_.size() ? s_[i_] : '\0';
                ++i_;
                switch (e) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case 'v': value += '\v'; break;
                    case 'b': value += '\b'; break;
                    case 'f': value += '\f'; break;
                    case 'a': value += '\a'; break;
                    // Not a standard escape, but GCC and Clang read it as ESC.
                    case 'e': value += '\x1b'; break;
                    case '\\': case '\'': case '"': case '?': value += e; break;
                    // A hex escape has no digit limit in C++: "\x41B" is read as 0x41, then 0x41B,
                    // which is over 0xff and makes the literal bad. It does not mean "A" followed
                    // by "B".
                    case 'x': {
                        uint32_t v = 0;
                        int digits = 0;
                        while (i_ < s_.size() && hex_value(s_[i_]) >= 0) {
                            v = v * 16 + static_cast<uint32_t>(hex_value(s_[i_++]));
                            ++digits;
                        }
                        if (digits == 0 || v > 0xff) bad = true;
                        value += static_cast<char>(v & 0xff);
                        break;
                    }
                    case 'u': case 'U': {
                        int need = e == 'u' ? 4 : 8;
                        uint32_t v = 0;
                        for (int k = 0; k < need; ++k) {
                            int h = i_ < s_.size() ? hex_value(s_[i_]) : -1;
                            if (h < 0) {
                                bad = true;
                                break;
                            }
                            v = v * 16 + static_cast<uint32_t>(h);
                            ++i_;
                        }
                        append_utf8(&value, v);
                        break;
                    }
                    default:
                        // At most three octal digits, of which e is the first. "\1012" goes 1, 8,
                        // 65 and gives "A", then a plain "2". "\0" comes through here too and puts
                        // a NUL in the value, where text_literal later cuts.
                        if (e >= '0' && e <= '7') {
                            uint32_t v = static_cast<uint32_t>(e - '0');
                            for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
                                v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
                            value += static_cast<char>(v & 0xff);
                        } else {
                            bad = true;
                        }
                }
            }
            ++i_;  // closing quote
        }
        // A user-defined literal suffix ("x"s) makes it something else than a C string.
        if (i_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
            bad = true;
            while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
        }
        out->push_back({bad ? Tok::kBadString : Tok::kString, value, line});
    }

    const std::string& s_;
    const std::vector<int>& line_;
    // The next character to read. It can run past the end after a skip, so each read is preceded
    // by a test against the size.
    size_t i_ = 0;
};

// Catalogue calls: the callee, the index of its set argument (number and text follow) and the argument
// counts it takes (max -1: any).
struct CallForm {
    const char* name;
    // Counted from zero. The number is at set_index + 1 and the text at set_index + 2, so min_args
    // must be at least set_index + 3: scan_file indexes the arguments after checking nothing but
    // their count.
    int set_index;
    int min_args;
    int max_args;
};

// Rows are tried from top to bottom. One name may have several rows if their argument counts
// differ, as with catalogue_text: four arguments mean the set is second, three mean it is first.
const CallForm kForms[] = {
    {"dprintfx", 1, 4, -1},
    {"dprintfToBuf", 2, 5, -1},
    {"vdprintfx", 1, 5, 5},
    {"vdprintfToBuf", 1, 5, 5},
    {"OxError", 2, 5, -1},
    {"catgets", 1, 4, 4},
    {"catalogue_text", 1, 4, 4},  // catalogue_text(catd, set, number, text)
    {"catalogue_text", 0, 3, 3},  // Printer::catalogue_text(set, number, text)
    {"OX_CATMSG", 0, 3, 3},
};

// One gathered call. The text is the decoded value, so two spellings of the same string compare
// equal; file and line serve the conflict report.
struct Occurrence {
    std::string text;
    std::string file;
    int line;
};

using Args = std::vector<std::vector<Token>>;

// Arguments of the call whose '(' is at tokens[open]; false when unbalanced.
bool split_args(const std::vector<Token>& tokens, size_t open, Args* args) {
    int depth = 0;
    args->assign(1, {});
    for (size_t i = open + 1; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind == Tok::kPunct) {
            char c = t.text[0];
            if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                if (depth == 0) {
                    // An empty pair of brackets is zero arguments, not one empty argument.
                    if (args->size() == 1 && args->front().empty()) args->clear();
                    return true;
                }
                --depth;
            } else if (c == ',' && depth == 0) {
                args->emplace_back();
                // Keeps the comma itself out of the new argument, which must hold nothing but its
                // own tokens.
                continue;
            } else if (c == ';' && depth == 0) {
                // No argument has a semicolon at its top level, so the brackets can't belong to a
                // complete call. Inside a nested block, such as a lambda body, the depth is above
                // zero and semicolons pass.
                return false;
            }
        }
        args->back().push_back(t);
    }
    return false;
}

// Accepts a single number token, so a named constant, a sum or -5 (two tokens) is refused. *value
// is set only on success. Separators and U/L suffixes are dropped first: 0x1FUL becomes 0x1F, then
// 1, then 31.
bool integer_literal(const std::vector<Token>& arg, long* value) {
    if (arg.size() != 1 || arg[0].kind != Tok::kNumber) return false;
    std::string s;
    for (char c : arg[0].text)
        if (c != '\'') s += c;
    while (!s.empty() && std::strchr("uUlL", s.back())) s.pop_back();
    if (s.empty() || s.find('.') != std::string::npos) return false;
    int base = 10;
    size_t pos = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        pos = 2;
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        pos = 2;
    } else if (s.size() > 1 && s[0] == '0') {
        // A leading zero means octal as in C, so 010 is 8. A lone 0 stays decimal and gives 0.
        base = 8;
        pos = 1;
    }
    long v = 0;
    for (; pos < s.size(); ++pos) {
        int d = hex_value(s[pos]);
        // This also refuses 1e5, since 'e' has the value 14 and the base is 10.
        if (d < 0 || d >= base) return false;
        v = v * base + d;
        // Far above the 65535 that record accepts, so a number refused here could not have been
        // gathered anyway; it just gets no warning.
        if (v > 1000000000L) return false;
    }
    *value = v;
    return true;
}

// The text of an argument made only of ordinary string literals; false otherwise.
bool text_literal(const std::vector<Token>& arg, std::string* text) {
    if (arg.empty()) return false;
    text->clear();
    for (const Token& t : arg) {
        if (t.kind != Tok::kString) return false;
        *text += t.text;
    }
    size_t nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);  // what a C reader of the literal sees
    return true;
}

// gencat reads the texts as UTF-8 and drops any message that is not.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = byte(i);
        size_t extra;
        if (c < 0x80) extra = 0;
        else if (c >= 0xc2 && c <= 0xdf) extra = 1;
        else if (c >= 0xe0 && c <= 0xef) extra = 2;
        else if (c >= 0xf0 && c <= 0xf4) extra = 3;
        else return false;
        // The last byte of the sequence is at i + extra and must exist: e2 82 alone has size 2 and
        // needs index 2, so it fails before any read past the end.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((byte(i + k) & 0xc0) != 0x80) return false;
        if (extra >= 2) {
            unsigned char d = byte(i + 1);
            if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0) || (c == 0xf0 && d < 0x90) ||
                (c == 0xf4 && d >= 0x90))
                return false;  // overlong, surrogate or beyond U+10FFFF
        }
        i += extra + 1;
    }
    return true;
}

// gencat message text, quoted with '"'.
std::string gencat_quote(const std::string& text) {
    std::string out = "\"";
    // The loop variable must be unsigned: where char is signed, UTF-8 bytes would be negative,
    // pass the test for c < 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    // Always three digits, so that a digit after it is not taken into the escape:
                    // byte 1 followed by "2" becomes \0012.
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Collects over any number of scans and judges at the end. Conflicts can show between files, so
// write() must come after the last scan; allow() may come at any time before write().
class Gatherer {
public:
    void scan_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << path.string() << ": cannot read\n";
            // Scanning goes on with the other files so that their problems are reported too, but
            // write() will then refuse to produce a catalogue.
            failed_ = true;
            return;
        }
        std::stringstream buf;
        buf << in.rdbuf();
        Source src = splice(buf.str());
        std::vector<Token> tokens = Lexer(src).run();
        // Moves on by one token, not past the whole call, so a catalogue call nested in the
        // arguments of another is found as well.
        for (size_t i = 0; i + 1 < tokens.size(); ++i) {
            const Token& t = tokens[i];
            if (t.kind != Tok::kIdent) continue;
            size_t open = i + 1;
            std::string name = t.text;
            // "OxError err(...)": a declaration that runs the constructor.
            if (name == "OxError" && tokens[open].kind == Tok::kIdent && open + 1 < tokens.size()) ++open;
            if (tokens[open].kind != Tok::kPunct || (tokens[open].text != "(" && tokens[open].text != "{")) continue;
            Args args;
            if (!split_args(tokens, open, &args)) continue;
            for (const CallForm& f : kForms) {
                if (name != f.name) continue;
                int n = static_cast<int>(args.size());
                if (n < f.min_args || (f.max_args >= 0 && n > f.max_args)) continue;
                long set = 0, number = 0;
                std::string text;
                const auto si = static_cast<size_t>(f.set_index);
                // Declarations of these functions drop out here, since their parameters are not
                // number literals. A form that does not fit leads on to the next row of the table.
                if (!integer_literal(args[si], &set) || !integer_literal(args[si + 1], &number) ||
                    !text_literal(args[si + 2], &text))
                    continue;
                record(path.string(), t.line, set, number, text);
                // One call is recorded at most once, by the first form that fits.
                break;
            }
        }
    }

    void scan(const fs::path& path) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            std::vector<fs::path> files;
            for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (!it->is_regular_file()) continue;
                std::string ext = it->path().extension().string();
                if (ext == ".cpp" || ext == ".cc" || ext == ".c" || ext == ".h" || ext == ".hpp")
                    files.push_back(it->path());
            }
            // Directory order is unspecified. Sorting makes the order of warnings and conflict
            // listings repeatable from run to run.
            std::sort(files.begin(), files.end());
            for (const fs::path& f : files) scan_file(f);
        } else if (fs::exists(path, ec)) {
            // A path named directly is read whatever its extension; the filter above applies to
            // folders.
            scan_file(path);
        }
        // A folder that does not exist yet is not an error: not every part of the tree is built.
    }

    // Excuses a pair from failing the run. It does not bring the pair into the catalogue: write()
    // still leaves it out while its texts differ.
    void allow(long set, long number) { allowed_.insert({set, number}); }

    // Writes the gencat source; false (nothing written) on a new conflicting pair or a write error.
    bool write(const std::string& output) {
        std::ostringstream out;
        out << "$ oxbar.cat source, gathered from the default texts in the code by gather-messages.\n"
               "$ Generated at build time: edit the texts in the code, not here.\n"
               "$quote \"\n";
        long current_set = -1;
        // Starts false after an unreadable file. The loop runs all the same, so one run reports
        // all conflicts.
        bool ok = !failed_;
        for (const auto& [key, places] : messages_) {
            // Many calls with the same text collapse to one entry here and are no conflict.
            std::set<std::string> texts;
            for (const Occurrence& o : places) texts.insert(o.text);
            if (texts.size() > 1) {
                if (!allowed_.count(key)) {
                    std::cerr << "gather-messages: catalogue set " << key.first << " number " << key.second
                              << " is used with different texts:\n";
                    for (const Occurrence& o : places)
                        std::cerr << "  " << o.file << ":" << o.line << ": " << gencat_quote(o.text) << "\n";
                    ok = false;
                }
                continue;
            }
            // The header is written with the first message that is kept, so a set whose pairs all
            // conflict leaves no empty section. The start value -1 can't equal a real set, because
            // record takes none below 1.
            if (key.first != current_set) {
                out << "$set " << key.first << "\n";
                current_set = key.first;
            }
            out << key.second << " " << gencat_quote(places.front().text) << "\n";
        }
        // Comes before the file is opened, as opening it truncates what is there.
        if (!ok) return false;
        std::ofstream f(output, std::ios::binary | std::ios::trunc);
        f << out.str();
        // Closing flushes the buffer, so a full disk shows in the stream state tested next.
        f.close();
        if (!f) {
            std::cerr << "gather-messages: cannot write " << output << "\n";
            return false;
        }
        return true;
    }

private:
    // The gate for messages_: what is stored has a set and number from 1 to 65535 and valid UTF-8.
    // A refused call gives a warning and does not fail the run.
    void record(const std::string& file, int line, long set, long number, const std::string& text) {
        if (set < 1 || number < 1 || set > 65535 || number > 65535) {
            std::cerr << file << ":" << line << ": warning: catalogue set " << set << " number " << number
                      << " is out of range; not gathered\n";
            return;
        }
        if (!valid_utf8(text)) {
            std::cerr << file << ":" << line << ": warning: text of set " << set << " number " << number
                      << " is not UTF-8; not gathered\n";
            return;
        }
        messages_[{set, number}].push_back({text, file, line});
    }

    // Ordered by set, then number. write() depends on this: each set forms one block, and numbers
    // rise within it, as gencat requires.
    std::map<std::pair<long, long>, std::vector<Occurrence>> messages_;
    std::set<std::pair<long, long>> allowed_;
    bool failed_ = false;
};

// Exit code 2 for a wrong command line, distinct from 1 for a failed gathering.
int usage() {
    std::cerr << "usage: gather-messages --output FILE [--allow SET:NUMBER]... PATH...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Gatherer g;
    std::string output;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // With no value after it, --output falls through to the '-' branch and ends in the usage
        // message, as does --allow.
        if (a == "--output" && i + 1 < argc) {
            output = argv[++i];
        } else if (a == "--allow" && i + 1 < argc) {
            long set = 0, number = 0;
            if (std::sscanf(argv[++i], "%ld:%ld", &set, &number) != 2) return usage();
            g.allow(set, number);
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            paths.push_back(a);
        }
    }
    if (output.empty()) return usage();
    // Scanning waits until all options are read, so options and paths may be mixed in any order.
    for (const std::string& p : paths) g.scan(p);
    if (!g.write(output)) {
        // This also removes a catalogue source left by an earlier run, so that after exit 1 a
        // build can't take a stale file for a current one.
        std::remove(output.c_str());
        return 1;
    }
    return 0;
}
