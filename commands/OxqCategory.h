// oxq's category listings: the user's columns (-f) and the raw line per step (-r).
#pragma once

#include "commands/OxqRecords.h"
#include "util/String.h"

namespace oxq {

// what: kHeader, kSeparator, kRow, or kMeasure (under -W only widens the columns to the step's values).
// categories holds the category bits in the user's order. A null step prints no row.
void Display_F_Format(int what, const _oxq_step* step, const int* categories, int category_count);
// The step's values joined by "!"; a value's own "!" and "%" are written "%21" and "%25", so that every
// field splits off whole.
void Display_R_Format(const _oxq_step* step, const int* categories, int category_count);

// The value of one category of the step in the -f form (raw false) or the -r form (raw true), before the
// raw form's escaping.
string category_value(const _oxq_step& step, int bit, bool raw);
// The text with "%" written "%25" and "!" written "%21".
string escape_raw_field(const string& text);

}  // namespace oxq
