// The reservation calls of the command-side interface (make, change, remove, bind) with their parameter
// records, and the helpers the reservation commands share: times, crontab schedules and reservation ids.
// The query is ox_query(OX_QUERY_RESERVATIONS) (client/OxQuery.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "log/OxError.h"
#include "net/ReservationParms.h"  // ReservationDataCode
#include "util/String.h"

inline constexpr int kReservationApiVersion = 410;

// A crontab schedule converted by cvt_string_to_crontab: its text (fields joined by single blanks) and the
// zone it is read in (the maker's, see TimeZone::localName).
struct OX_crontab_time {
    char* text;
    char* zone;
};

// The make call's record. Texts and arrays are the caller's (NULL-terminated arrays); ids is the library's
// answer, a NULL-terminated malloc'ed array the caller frees with free_strings.
struct OX_RESERVATION_PARM {
    char** ids;
    char* start_time;  // "[mm/dd[/[cc]yy] ]HH:MM" or "yyyy-mm-dd HH:MM"; recurring: the first occurrence or
                       // null
    int duration;      // minutes
    int data_type;     // ReservationDataCode 4, 6, 9, 10, 21 or 22
    void* data;        // int* (4, 21), char** host names (6), char* step id (9), file name (10, 22)
    int mode;          // RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE | binding bit 4 or 8
    char** users;
    char** groups;
    char* group;                  // the owning group
    int reserved;                 // kept at its default
    char* expiration;             // recurring only; null none
    OX_crontab_time* recurrence;  // null: a one-time reservation
    int provision;
    char* machine_type;
};

// One change of ox_change_reservation: a ReservationDataCode and its data: int* for 1-5, 17, 18, 21, 23,
// 26; char* for 0, 9, 10, 19, 20, 22, 24, 25 (25 a crontab text); char** names for 6-8 and 11-16.
struct OX_RESERVATION_CHANGE {
    int code;
    void* data;
};

// The remove call's record: each field null when not given. ids {"all"} removes every reservation the
// requester may remove.
struct OX_REMOVE_RESERVATION_PARM {
    char** ids;
    char** users;
    char** groups;
    char** hosts;
    char** base_partitions;
    char* begin;
    char* end;
};

// The bind call's record.
struct OX_BIND_PARM {
    char** steps;          // [host.]jobid[.stepid]; sent with this host's name where a word names none
    char* reservation_id;  // null with unbind
    int unbind;
    int binding_method;  // 4 firm, 8 soft, 0 the reservation's
};

// Every call answers 0 or a reservation result code (reservation_rc gives its text): -18 for a record the
// library refuses (a wrong version, a missing or malformed field, a schedule that is refused: *error says
// which), -9 (RESERVATION_API_CANT_CONNECT) when the daemon could not be reached and nothing was sent, -5
// (RESERVATION_RECEIVE_FAILED) when the request went out but no answer came (the daemon may still have
// granted it; one that does not serve the request yet closes the connection), else the daemon's answer.
// *error (when error is not null) gets a new OxError the caller deletes whenever there is something to say.
int ox_init_reservation_param(int version, OxError** error, OX_RESERVATION_PARM** record);
// Sends MakeReservation 123 to the schedd of this host. On 0, (*record)->ids holds the new id; *error the
// schedd's message (with a job command file, the job it submitted).
int ox_make_reservation(int version, OxError** error, OX_RESERVATION_PARM** record);
// ChangeReservation 124 to the central manager for the reservation *id; changes NULL-terminated.
int ox_change_reservation(int version, OxError** error, char** id, OX_RESERVATION_CHANGE** changes);
int ox_init_remove_reservation_param(int version, OX_REMOVE_RESERVATION_PARM** record);
// RemoveReservation 125 to the central manager.
int ox_remove_reservation_xtnd(int version, OxError** error, OX_REMOVE_RESERVATION_PARM** record);
// JobBind 126 to the central manager.
int ox_bind(int version, OxError** error, OX_BIND_PARM** record);

// ---- times ----

// A time text "[mm/dd[/[cc]yy] ]HH:MM[:SS]" or "yyyy-mm-dd HH:MM[:SS]" read in this process's zone
// (TimeZone::localName) as UTC seconds; a missing day is today, a missing year this year. Dates are
// checked, not normalised (02/30 is refused). Negative for a text that is no such time. program names the
// caller (unused: the commands print their own messages).
int64_t cvt_dateTime_to_utc(const char* text, const char* program);
// The same in a named zone at a given now (UTC seconds).
int64_t date_time_to_utc(std::string_view text, const string& zone, int64_t now);

// The first -t word: negative when it is neither, 0 a one-time start, positive a crontab schedule.
int isRecurringReservation(const char* word);
// Splits a recurring -t text into its five crontab fields (*crontab) and what follows (*time, "" when
// nothing), both malloc'ed. Non-zero when the text has fewer than five fields.
int parseCmdTimeInput(char** crontab, char** time, const char* text);
// The schedule of a crontab text in this process's zone: null, with *error a ScheduleError, when it is
// refused (fields, or no occurrence within five years of now). Freed with free_crontab.
OX_crontab_time* cvt_string_to_crontab(const char* text, int* error);
void free_crontab(OX_crontab_time* schedule);
// 0 when the time text is an occurrence of the schedule; non-zero when it is not, or no time.
int compareFirstOccurrence(const char* time, const OX_crontab_time* schedule);

// ---- reservation ids: [host.]rid[.r][.oid] ----

enum ReservationIdType : int {
    RID_SHORT = 1,       // rid or rid.r: the schedd of this host
    RID_FULL = 2,        // host.rid or host.rid.r
    RID_OCCURRENCE = 3,  // either form with an occurrence id after ".r"
    RID_INVALID = 4,
};
int parseReservationIdType(const char* text);
// Completes an id in place to "host.rid.r" (this host when none is named); 0, or -1 for no id. The second
// form keeps an occurrence id ("host.rid.r.oid") and gives its number (-1 when none).
int formFullRid(string& id);
int formFullRid(string& id, int& occurrence);
