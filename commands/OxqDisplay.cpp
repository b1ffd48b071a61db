// oxq's column records and category codes.
#include "commands/OxqDisplay.h"

#include <cstring>

namespace oxq {

// Holds the column table that the listings share and maps category codes to the bits that select
// its columns. init_default_disp_recs rebuilds the table from kDefaults. CheckUserFormat turns a
// code into its bit through category_bit, and that bit's position leads to a record from
// kCategoryRecords on, so the code order and the record order must stay in step.
DISPLAY_RECORD dispRecs[kDispRecs];

namespace {

struct RecordDefault {
    int index;
    const char* header;
    int number;
    int width;
};

// Catalogue set 14 for every record; record 35 (the bit 128, which no code has) stays empty.
constexpr RecordDefault kDefaults[] = {
    {0, "Id", 757, 24},          {1, "Owner", 758, 10},      {2, "Submitted", 759, 11},
    {3, "ST", 760, 2},           {4, "PRI", 761, 3},         {5, "Class", 762, 12},
    {6, "Running On", 763, -11}, {7, "Event", 827, 5},       {8, "Time", 822, 11},
    {9, "Preemptor", 823, 64},   {10, "Preemptor End", 824, 14}, {11, "ST", 825, 2},
    {12, "Id", 757, 17},         {13, "Owner", 758, 9},      {14, "Submitted", 759, 11},
    {15, "ST", 760, 2},          {16, "PRI", 761, 3},        {17, "Class", 762, 8},
    {18, "Running On", 763, 10}, {19, "Job CPU", 764, 13},   {20, "Id", 757, 24},
    {21, "Owner", 758, 10},      {22, "Submitted", 759, 11}, {23, "OX", 765, 2},
    {24, "TL", 766, 2},          {25, "PT", 767, 2},         {26, "Partition", 768, -16},
    {27, "Size", 769, -6},       {28, "Job Name", 147, 20},  {29, "Step Name", 148, 20},
    {30, "Step Id", 149, 24},    {31, "Owner", 150, 11},     {32, "ST", 151, 2},
    {33, "Queue Date", 152, 11}, {34, "Disp. Date", 153, 11}, {36, "Comp. Date", 154, 11},
    {37, "Hold Until", 155, 11}, {38, "CC", 156, 3},         {39, "PRI", 157, 3},
    {40, "Im.Size", 158, 11},    {41, "Type", 159, 4},       {42, "NM", 160, 4},
    {43, "NW", 161, 4},          {44, "Class", 162, 10},     {45, "OX Group", 163, 10},
    {46, "Unix Group", 164, 10}, {47, "Account", 165, 8},    {48, "Running On", 166, 24},
    {49, "Reservation ID", 622, 24}, {50, "Scheduling Cluster", 657, 18},
    {51, "Submitting Cluster", 658, 18}, {52, "User Requested Cluster", 659, 24},
    {53, "Submitting User", 662, 18}, {54, "Sending Cluster", 681, 18}, {55, "Favored Job", 770, 11},
    {56, "TL", 766, 2},          {57, "PT", 767, 2},         {58, "Partition", 768, 16},
    {59, "Size", 769, -6},
};

}  // namespace

void init_default_disp_recs() {
    // Every record is cleared first, so index 35, which has no default, ends up empty and not with
    // old contents.
    for (DISPLAY_RECORD& r : dispRecs) r = DISPLAY_RECORD{};
    for (const RecordDefault& d : kDefaults) set_disp_rec(&dispRecs[d.index], d.header, 14, d.number, d.width);
}

const char* const kCategoryCode[kCategoryCodes] = {
    "jn", "sn", "id", "o", "st", "dq", "dd", "dc", "dh", "cc", "p",  "is", "jt", "nh", "nw", "c",
    "gl", "gu", "a",  "h", "R",  "X",  "Xs", "Xk", "Xu", "Xf", "fj", "TL", "PT", "TB", "TS",
};

// Index 6 ("dd") gives 64 and record 28 + 6 = 34; index 7 ("dc") skips 128 and gives 256, record
// 28 + 8 = 36. Index 30 already takes bit 31, so a 32-bit word has no room for another code.
unsigned category_bit(int i) {
    return i < 7 ? 1u << i : 1u << (i + 1);
}

// The match is case-sensitive: "TL" is a code, "tl" is not. An unknown code returns -1 and sets
// bit to -1.
int CheckUserFormat(const char* code, const int* bits, int count, int* bit) {
    for (int i = 0; i < kCategoryCodes; ++i) {
        if (std::strcmp(code, kCategoryCode[i]) != 0) continue;
        *bit = static_cast<int>(category_bit(i));
        // A repeated code returns -2, but bit still holds its value, so the caller must go by the
        // result and not by bit.
        for (int k = 0; k < count; ++k)
            if (bits[k] == *bit) return -2;
        return 0;
    }
    *bit = -1;
    return -1;
}

}  // namespace oxq
