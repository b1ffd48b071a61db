// oxq's column records and its table of -f/-r category codes.
#pragma once

#include "commands/DisplayRecord.h"

namespace oxq {

constexpr int kDispRecs = 60;
constexpr int kCategoryCodes = 31;
// First record of the category listings: record kCategoryRecords + log2(bit).
constexpr int kCategoryRecords = 28;

// Refilled by init_default_disp_recs at the start of every pass over a cluster, so that widening done for
// one cluster does not carry over to the next.
extern DISPLAY_RECORD dispRecs[kDispRecs];
void init_default_disp_recs();

// The category codes in table order (the order fixes the bits).
extern const char* const kCategoryCode[kCategoryCodes];
// The bit of code i: 1 << i below 7, 1 << (i + 1) from 7 on (the bit 128 belongs to no code).
unsigned category_bit(int i);

// oxq's CheckUserFormat (see CheckUserFormatFn).
int CheckUserFormat(const char* code, const int* bits, int count, int* bit);

}  // namespace oxq
