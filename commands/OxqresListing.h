// oxqres's listings: the standard table, the long and raw forms, the occurrence window of a recurring
// reservation and the words that describe its schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Reservation;

namespace oxqres {

// What the option scan leaves for the listings.
struct QresOptions {
    int query_mode = 0;  // 0 standard, 2 long, 4 raw
    bool W_option = false, s_option = false, R_option = false, b_option = false, e_option = false;
    int64_t begin_time_int = 0, end_time_int = 0;
    // The -R ids in full form (with the occurrence id a word carried), sorted, each once; the listings take
    // entries out as they print them.
    std::vector<std::string> reservationlist_with_oid;
    bool torusline = false;
    int res_rec_size = 0;
    int display_record_number = 0;
};
QresOptions& options();

// The answer's next object (null after the last).
using NextObject = std::function<Reservation*()>;

// Modes: 1 header, 2 separator, 8 gather rows, 4 print rows (gathering first unless mode 8 ran).
void DisplayStandardList(int mode, Reservation* first, const NextObject& next);
void init_default_disp_recs();
// Long (query_mode 2) or raw (4) form of every reservation of the answer.
void DisplayLongList(Reservation* first, const NextObject& next);

// The occurrences of a recurring reservation within [begin, end] (either may be null): returns and stores
// the first index, stores the last (-2 unbounded); -1 for none or invalid arguments (nothing stored then).
int CalculateOid(Reservation* r, const int64_t* begin, const int64_t* end, int* first, int* last);

// A crontab text described: its period (0 daily, 1 weekly, 2 monthly, 3 yearly), the words of its times
// of the day, days of the week, days of the month and months (empty when the field is "*"), and the number
// of occurrences in one period.
struct ScheduleWords {
    int period = 0;
    std::string times, weekdays, monthdays, months;
    int perPeriod = 0;
};
ScheduleWords describe_schedule(const std::string& crontab);

// Texts of the listings.
const char* reservation_state_string(int state, int mode);
std::string chop_domain(const std::string& name, int kind);

}  // namespace oxqres
