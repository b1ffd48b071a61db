// Catalogue calls in the shapes the gatherer must handle: spread over lines, joined literals, escapes, raw
// strings, comments between the arguments, macros with continued lines.
#include "catalogue/sample_messages.h"

#include "log/Log.h"

namespace {
// A character literal holding a quote must not start a string: '"' "; and a comment inside a string
// must stay text.
const char kQuote = '"';

#define SAMPLE_IN_MACRO(out, name) \
    dprintfToBuf(out, 0x82, 4, \
                 2, "%1$s: from a macro " \
                 "over lines\n", name)
}  // namespace

std::vector<SampleText> sample_texts() {
    (void)kQuote;
    return {
        {1, 1, OX_CATMSG(1, 1, "  two leading blanks, a tab\t, a newline\n")},
        {1, 2, OX_CATMSG(1, 2, "quote \" backslash \\ percent %% // not a comment /* nor this */")},
        {1, 3, OX_CATMSG(1, 3, "")},
        {1, 4, OX_CATMSG(1, 4, "octal \001 and \177, hex \x1b, utf-8 \u00e9 and caf\xc3\xa9")},
        {1, 5, OX_CATMSG(1, 5, R"(raw \n stays "as is")")},
        {1, 6, OX_CATMSG(
                   1,  // set
                   6,  /* number */
                   "joined "
                   "over "
                   /* between */ "three lines\n")},
        {0x2, 0'10, OX_CATMSG(0x2, 0'10, "hex set, octal number with a digit separator")},
        {2, 9, OX_CATMSG(2, 9, "%1$s: 2512-999 positional %2$d and %3$-8s|\n")},
        {3, 1, OX_CATMSG(3, 1, "\t\t\ttabs and trailing blanks   ")},
        {3, 2, OX_CATMSG(3, 2, "same text twice")},
        {3, 2, OX_CATMSG(3, 2, "same text twice")},
        {3, 3, OX_CATMSG(3, 3, "\\n is a backslash and an n, \\\" a backslash and a quote")},
    };
}

std::vector<SampleText> sample_formatted_pairs() { return {{4, 1, ""}, {4, 2, ""}, {4, 3, ""}}; }

std::vector<string> sample_formatted() {
    std::vector<string> out(3);
    dprintfToBuf(&out[0], 0x82,
                 4,
                 1,
                 "%1$s: %2$d of %3$s\n",
                 "oxq", 3, "steps");
    SAMPLE_IN_MACRO(&out[1], "oxstatus");
    dprintfToBuf(&out[2], 0x82, 4, 3, "%s has %d %s", "x", 2, "y");  // sequential arguments
    return out;
}

// Not gathered: texts that are not literals, a wide literal, a literal joined with a name, the plain form.
void sample_not_gathered(const char* text) {
    string s;
    dprintfToBuf(&s, 0x82, 5, 1, text, "");
    dprintfx(0x83, 5, 2, text, "");
    (void)OX_CATMSG(5, 3, L"wide");
#define SAMPLE_PREFIX "prefix "
    (void)OX_CATMSG(5, 4, SAMPLE_PREFIX "and a literal");
    dprintfx(1, "plain %s\n", text);
}

// A pair used with two texts on purpose (allowed for this catalogue): both stay out of it.
const char* sample_shared_pair(bool first) {
    return first ? OX_CATMSG(14, 184, "first dependency text\n") : OX_CATMSG(14, 184, "second dependency text\n");
}
