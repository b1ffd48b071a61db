// Golden-output files of the command tests. A command's standard output is masked (what varies between
// runs and machines: dates, host and user names, numbers) and compared, with its exit status, to a file
// under tests/golden; a mismatch fails with a line diff. With OX_UPDATE_GOLDEN=1 in the environment the
// files are written from the masked output instead (review the change before committing it).
//
// File form: the masked output as it is, then one line "## exit <status>".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace golden {

// Every match of pattern (ECMAScript) becomes token ($1 ... in it name the match's groups). With keepWidth
// the blanks that end the match's word lose (or gain) what the token added (or took), so that the text
// after them stays in its column (at least one blank is kept): masked table cells stay aligned.
struct Mask {
    std::string pattern;
    std::string token;
    bool keepWidth = false;
};

// A mask of a literal text (its regular-expression characters escaped), matched only as a whole word where it
// begins or ends with a word character.
inline Mask literal(const std::string& text, const std::string& token, bool keepWidth = true) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string pattern = std::regex_replace(text, special, R"(\$&)");
    if (!text.empty() && word(text.front())) pattern = "\\b" + pattern;
    if (!text.empty() && word(text.back())) pattern += "\\b";
    return {pattern, token, keepWidth};
}

inline std::string apply_mask(const std::string& text, const Mask& m) {
    const std::regex re(m.pattern);
    std::string out;
    size_t done = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position());
        if (at < done) continue;  // inside blanks a previous match took
        size_t end = at + static_cast<size_t>(it->length());
        out.append(text, done, at - done);
        const std::string token = it->format(m.token);  // $1 ... name the match's groups
        out += token;
        if (m.keepWidth) {
            // The rest of the cell's word, then its blanks, fewer or more by what the token changed.
            size_t word = end;
            while (word < text.size() && text[word] != ' ' && text[word] != '\n') ++word;
            out.append(text, end, word - end);
            size_t blanks = 0;
            while (word + blanks < text.size() && text[word + blanks] == ' ') ++blanks;
            if (blanks > 0) {
                const long want = static_cast<long>(blanks) - (static_cast<long>(token.size()) - it->length());
                out.append(static_cast<size_t>(std::max(want, 1L)), ' ');
            }
            end = word + blanks;
        }
        done = end;
    }
    out.append(text, done, std::string::npos);
    return out;
}

inline std::string mask(std::string text, const std::vector<Mask>& masks) {
    for (const Mask& m : masks) text = apply_mask(text, m);
    return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A line diff ("-" expected only, "+" actual only, " " both), from the longest common subsequence.
inline std::string diff(const std::string& expected, const std::string& actual) {
    const std::vector<std::string> a = lines_of(expected), b = lines_of(actual);
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::string out;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            out += "  " + a[i++] + "\n";
            ++j;
        } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
            out += "- " + a[i++] + "\n";
        } else {
            out += "+ " + b[j++] + "\n";
        }
    }
    return out;
}

inline std::string golden_path(const std::string& name) {
    return std::string(OX_SOURCE_DIR) + "/tests/golden/" + name;
}

// The output (masked) and the exit status against tests/golden/<name>.
inline ::testing::AssertionResult matches(const std::string& name, const std::string& output, int status,
                                          const std::vector<Mask>& masks) {
    const std::string actual = mask(output, masks) + "## exit " + std::to_string(status) + "\n";
    const std::string path = golden_path(name);
    const char* update = std::getenv("OX_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        return ::testing::AssertionSuccess() << "written " << path;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << "no golden file " << path << "; the output was:\n" << actual;
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " differs (- golden, + output):\n" << diff(ss.str(), actual);
}

}  // namespace golden
