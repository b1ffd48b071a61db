// Column records of the listing commands and the routines that fill, widen and print with them, the
// number caps the listings apply, and the reading of -f/-r category lists.
#pragma once

#include "util/String.h"

// One output column. width above 0: exactly that wide (cut and padded); below 0: at least the absolute
// value wide (padded, never cut); 0: the text as it comes.
struct DISPLAY_RECORD {
    const char* header = nullptr;  // the default header (static text)
    int set = 0;                   // catalogue set and number of the header
    int number = 0;
    int width = 0;
};

void set_disp_rec(DISPLAY_RECORD* record, const char* header, int set, int number, int width);
// Widens the record to the text when it is longer than the absolute width; the sign stays (0 becomes
// positive).
void resize_disp_rec(DISPLAY_RECORD* record, const char* text);
// field = text formatted for the record, left-aligned unless right is not 0.
void print_with_width(string& field, const DISPLAY_RECORD* record, const char* text, int right);
// Appends text formatted for the record to line (print_with_width without the copy).
void append_with_width(string& line, const DISPLAY_RECORD* record, const char* text, size_t len, int right);
// line = unit repeated over the record's absolute width, at least once.
void print_separator(string& line, const DISPLAY_RECORD* record, const char* unit);
// The header of the record from the catalogue (the record's header as default).
const char* disp_rec_header(const DISPLAY_RECORD* record);

// text itself when shorter than width (or width < 0); otherwise its first width characters (at most
// 4095) in a static buffer that the next call overwrites.
const char* trunc_string(const char* text, int width);

// value limited to cap; they differ in what a negative value gives: 0, -1 and 0.0.
int p_imax(int value, int cap);
int z_imax(int value, int cap);
double p_dmax(double value, double cap);

// An empty line through the catalogue (set 15, 6).
void NewLine();

// A command's category check over its own code table: -1 (bit -1) for a code not in the table, -2 when
// the code's bit is among the first count entries of bits, else 0; the bit through *bit.
using CheckUserFormatFn = int (*)(const char* code, const int* bits, int count, int* bit);

// Reads the words from the cursor that begin with '%' into bits (32 entries at most), checking each with
// check; prints 2512-296 for an unknown code and 2512-293 for a repeated one and reads on. The number of
// words read through count; 0 when each was known and new, else -1 (also for no word).
int GetUserFormatList(char*** cursor, int* bits, int* count, CheckUserFormatFn check);
