// The commands' option scanner.
#include "client/OxGetOpt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/Fatal.h"

namespace {

// These characters describe the letter before them, so none can be an option letter itself.
bool is_modifier(char c) {
    return c == '^' || c == ':' || c == '#' || c == '!';
}

}  // namespace

OxGetOpt::OxGetOpt(int count, char** words, const char* options)
    : count_(count), words_(words), options_(options ? options : "") {
    if (!check_valid_optlist(options_.c_str()))
        OX_FATAL("lib/client/OxGetOpt", "Invalid option string \"%s\".", options_.c_str());
}

OxGetOpt::~OxGetOpt() = default;

bool OxGetOpt::check_valid_optlist(const char* options) {
    bool seen[256] = {};
    for (const char* p = options; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Letters are limited to printable ASCII, 0x21 to 0x7e.
        if (is_modifier(*p) || c <= ' ' || c >= 0x7f) return false;
        if (seen[c]) return false;
        seen[c] = true;
        if (p[1] == '!') {
            // The character after '!' is skipped unchecked: it may repeat a letter or be a
            // modifier.
            if (!p[2]) return false;
            p += 2;
        } else if (is_modifier(p[1])) {
            ++p;
        }
    }
    return true;
}

// A flag gives ' ' and an unlisted letter 0; next() reads no values for either.
char OxGetOpt::form(char letter, char* begins) const {
    for (const char* p = options_.c_str(); *p; ++p) {
        const char after = p[1];
        if (*p == letter) {
            if (after == '!') *begins = p[2];
            return is_modifier(after) ? after : ' ';
        }
        // Steps over the '!' character too, so the '%' of "r!%" is never matched as a letter.
        if (after == '!') {
            p += 2;
        } else if (is_modifier(after)) {
            ++p;
        }
    }
    return 0;
}

int OxGetOpt::next(char* letter) {
    values_.clear();
    if (index_ >= count_ || !words_[index_]) return -1;
    const char* word = words_[index_++];
    // A lone "-" is a bare word.
    if (word[0] != '-' || word[1] == '\0') {
        *letter = '@';
        values_.push_back(string(word));
        return 0;
    }
    *letter = word[1];
    char begins = 0;
    const char kind = form(word[1], &begins);
    const char* attached = word[2] ? word + 2 : nullptr;
    switch (kind) {
        case ':':
            // The next word is taken even when it begins with '-'. With no word left, values_
            // stays empty and listsize() is 0.
            if (attached) {
                values_.push_back(string(attached));
            } else if (index_ < count_ && words_[index_]) {
                values_.push_back(string(words_[index_++]));
            }
            break;
        case '^':
        case '#':
        case '!': {
            if (attached) values_.push_back(string(attached));
            // An attached value counts as the first. With "U#", "-U -5 +3 -x" takes -5 and +3 and
            // stops at -x, while "-U+5 -3" stops at -3.
            bool first = !attached;
            while (index_ < count_ && words_[index_]) {
                const char* w = words_[index_];
                bool take = false;
                if (kind == '!') {
                    take = w[0] == begins;
                } else if (kind == '#' && first) {
                    take = true;
                } else {
                    take = w[0] != '-';
                }
                if (!take) break;
                values_.push_back(string(w));
                ++index_;
                first = false;
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

char** OxGetOpt::list() {
    if (values_.empty()) return nullptr;
    // The extra slot stays null and ends the array; freelist() depends on it.
    auto** out = static_cast<char**>(std::calloc(values_.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < values_.size(); ++i) out[i] = strdup(values_[i].c_str());
    return out;
}

void OxGetOpt::freelist(char*** list) {
    if (!list || !*list) return;
    for (char** p = *list; *p; ++p) std::free(*p);
    std::free(*list);
    *list = nullptr;
}
