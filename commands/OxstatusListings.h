// oxstatus: the tables printed from the sorted machine records (standard, -f, -r, -R, -M), the command's
// column records, its -f/-r category codes and the short state words.
#pragma once

#include <vector>

#include "commands/OxstatusRecords.h"

struct DISPLAY_RECORD;

namespace oxstatus {

// Call types of the listing routines.
enum ListingCall : int {
    kHeader = 1,     // the header line
    kSeparator = 2,  // the separator line (-R)
    kRow = 4,        // the row of one record
    kWiden = 8,      // widen the columns to one record's texts (-W)
};

// The command's column records, set up again by every call of init_default_disp_recs.
constexpr int kDispRecs = 39;
extern DISPLAY_RECORD dispRecs[kDispRecs];
void init_default_disp_recs(const StatusRun& run);

// -f/-r category codes (one bit each): -1 with *bit -1 for an unknown word, -2 with the word's bit when one
// of the first count codes already holds it, else 0 with the bit.
int CheckUserFormat(const char* word, const int* codes, int count, int* bit);

// The short state word of a schedd or startd state text; "(???)" for any other text.
const char* ShortenState(const char* state);

// The wide-column flags over every record of the answer.
void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run);
void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run);

// The listings; record is null for the header and separator calls.
void DisplayShortFormat(int call, const MACH_STATUS_SHORT* record, const StatusRun& run);
void DisplayUser_F_Format(int call, const MACH_STATUS_SHORT* record, const int* codes, int count,
                          const StatusRun& run);
void DisplayUser_R_Format(const MACH_STATUS_SHORT* record, const int* codes, int count);
void DisplayMachineResourceFormat(int call, const MACH_STATUS_SHORT* record, StatusRun& run);
// The footnotes of the -R listing, after its rows.
void DisplayResourceFootnotes(const StatusRun& run);
void DisplayMCMFormat(const MACH_STATUS_SHORT* record, StatusRun& run);

// The whole tables as the driver prints them: the flags, the column records, the -W pass, the header and a
// row per record. Each of -R and -M prints the "not configured" message instead when no record has its text.
void PrintStandard(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run);
void PrintCategory(const std::vector<MACH_STATUS_SHORT>& records, const int* codes, int count,
                   StatusRun& run);
void PrintRaw(const std::vector<MACH_STATUS_SHORT>& records, const int* codes, int count);
void PrintResources(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run);
void PrintMCMs(const std::vector<MACH_STATUS_SHORT>& records, StatusRun& run);

// The standard load-average text: "%.2f" below 99.99, "%.1f" below 999.9, "%.0f" from there on.
string load_average_text(double load);

}  // namespace oxstatus
