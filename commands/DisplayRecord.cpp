// Column records and their formatting.
#include "commands/DisplayRecord.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "commands/CommandFrame.h"
#include "log/Catalogue.h"
#include "log/Log.h"

namespace {

// Builds the cells, headers and rules of column listings from records that hold a width and a
// catalogue header. A record is filled once, may be widened by resize_disp_rec for the texts to
// come, and then drives append_with_width, on which print_with_width rests. The sign of the width
// decides between cutting and padding. Separate helpers cap numbers and read the category words
// that choose columns.
void append_blanks(string& out, size_t n) {
    static const char kBlanks[] = "                                                                ";
    constexpr size_t kChunk = sizeof kBlanks - 1;
    while (n > 0) {
        const size_t k = n < kChunk ? n : kChunk;
        out.append(kBlanks, k);
        n -= k;
    }
}

}  // namespace

void set_disp_rec(DISPLAY_RECORD* record, const char* header, int set, int number, int width) {
    record->header = header;
    record->set = set;
    record->number = number;
    record->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* record, const char* text) {
    const int len = text ? static_cast<int>(std::strlen(text)) : 0;
    // Width -8 and a text of 12 give -12, so the column still never cuts; width 8 and a text of 5
    // stay at 8.
    if (len > std::abs(record->width)) record->width = record->width < 0 ? -len : len;
}

void append_with_width(string& line, const DISPLAY_RECORD* record, const char* text, size_t len, int right) {
    // The printf conversion "%[-]w.ws", "%[-]ws" or "%[-]s", applied by hand: the listings format
    // every cell of 100,000-step answers.
    const int w = record->width;
    // Width 5 cuts "abcdefg" to "abcde". Width -5 keeps all 7 characters, and pads "ab" with 3
    // blanks.
    if (w > 0 && len > static_cast<size_t>(w)) len = static_cast<size_t>(w);
    const size_t target = static_cast<size_t>(std::abs(w));
    const size_t pad = len < target ? target - len : 0;
    if (right) append_blanks(line, pad);
    if (len) line.append(text, len);
    if (!right) append_blanks(line, pad);
}

void print_with_width(string& field, const DISPLAY_RECORD* record, const char* text, int right) {
    // The field is emptied before text is read, so text must not point into it.
    field.clear();
    if (!text) text = "";
    append_with_width(field, record, text, std::strlen(text), right);
}

void print_separator(string& line, const DISPLAY_RECORD* record, const char* unit) {
    int n = std::abs(record->width);
    if (n < 1) n = 1;
    line.clear();
    // The width counts units, not characters: "=-" at width 3 gives 6 characters.
    for (int i = 0; i < n; ++i) line += unit;
}

const char* disp_rec_header(const DISPLAY_RECORD* record) {
    return catalogue_text(catd ? catd : kNoCatalogue, record->set, record->number,
                          record->header ? record->header : "");
}

const char* trunc_string(const char* text, int width) {
    static char buffer[4096];
    if (!text) return text;
    const size_t len = std::strlen(text);
    // A text exactly as long as width also goes through the buffer, so its result too lasts only
    // until the next call.
    if (width < 0 || len < static_cast<size_t>(width)) return text;
    size_t n = static_cast<size_t>(width);
    if (n > sizeof buffer - 1) n = sizeof buffer - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

int p_imax(int value, int cap) {
    if (value < 0) return 0;
    return value < cap ? value : cap;
}

int z_imax(int value, int cap) {
    if (value < 0) return -1;
    return value < cap ? value : cap;
}

double p_dmax(double value, double cap) {
    // Comparisons with NaN are false, so without this line the result would be the cap.
    if (std::isnan(value)) return value;
    if (value < 0.0) return 0.0;
    return value < cap ? value : cap;
}

void NewLine() {
    dprintfx(0x83, 15, 6, "%1$s\n", "");
}

int GetUserFormatList(char*** cursor, int* bits, int* count, CheckUserFormatFn check) {
    constexpr int kMaxCategories = 32;
    int n = 0;
    int rc = 0;
    char** words = *cursor;
    if (!words || !*words) {
        *count = 0;
        return -1;
    }
    // With "%a %zz -l", where only zz is unknown, two entries are stored, the second normally -1.
    // The count is 2, the result -1 and the cursor rests on "-l".
    while (*words && (*words)[0] == '%') {
        int bit = -1;
        // The check gets the code without its '%', and only the entries read before this one, so a
        // code is not compared with itself.
        const int answer = check(*words + 1, bits, n, &bit);
        if (answer == -1) {
            dprintfx(0x83, 15, 88,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            rc = -1;
        } else if (answer == -2) {
            dprintfx(0x83, 15, 85,
                     "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            rc = -1;
        }
        // A list longer than the table always repeats or misnames a code: it is refused, and no more
        // entries than the caller's array holds are stored.
        if (n < kMaxCategories) bits[n] = bit;
        else rc = -1;
        ++n;
        ++words;
    }
    *cursor = words;
    *count = n < kMaxCategories ? n : kMaxCategories;
    if (n == 0) return -1;
    return rc;
}
