// The reservation calls and their helpers.
#include "client/OxReservation.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/ApiProcess.h"
#include "client/OxJobCommands.h"
#include "client/OxQuery.h"
#include "client/OxSubmit.h"
#include "client/ProcId.h"
#include "config/HostUser.h"
#include "job/Job.h"
#include "machine/RecurringSchedule.h"
#include "machine/Reservation.h"
#include "machine/TimeZone.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

namespace {

// Turns what a caller typed or filled in (times, ids, host files, records) into request records
// and sends them. Making a reservation goes to the schedd over a stream opened here; changing,
// removing and binding go to the central manager through cm_request. These calls check version and
// record first, then convert the input, and send only after the conversion succeeded. A change
// that carries a job command file submits that job as the last step before its request. On the
// way, times become UTC and reservation ids take the host.number.r form.
constexpr const char* kTag = "ox_make_reservation";

// Newlines are cut at the end only, where a line from fgets carries one. A view of nothing but
// blanks comes back empty. The result points into the caller's text, so it is valid only as long
// as that text is.
std::string_view trim_view(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n')) v.remove_suffix(1);
    return v;
}

// Digits only, 1 to max_digits of them.
bool read_number(std::string_view v, size_t max_digits, int* out) {
    // Callers here pass at most 9 for max_digits, which keeps n inside an int (999999999 is below
    // 2147483647). *out is written only on success, so a refused word leaves the caller's value as
    // it was.
    if (v.empty() || v.size() > max_digits) return false;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    *out = n;
    return true;
}

// Empty pieces are kept, so "a..b" gives "a", "" and "b", and callers can refuse a doubled or
// trailing separator. Even empty input gives one (empty) piece, which is why callers may use
// back() on a fresh result without a size test.
std::vector<std::string_view> split(std::string_view v, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const size_t at = v.find(sep);
        out.push_back(v.substr(0, at));
        if (at == std::string_view::npos) return out;
        v.remove_prefix(at + 1);
    }
}

// HH:MM[:SS] into seconds of the day.
bool clock_time(std::string_view v, int* h, int* m, int* s) {
    const std::vector<std::string_view> f = split(v, ':');
    if (f.size() < 2 || f.size() > 3) return false;
    *s = 0;
    // The && order matters: the range checks run only once the numbers have been read. One digit
    // per field is enough, so 8:5 is 08:05:00, while "8:05:" fails because its third piece is
    // empty.
    return read_number(f[0], 2, h) && read_number(f[1], 2, m) && (f.size() == 2 || read_number(f[2], 2, s)) &&
           *h <= 23 && *m <= 59 && *s <= 59;
}

// Looks at the shape only, YYYY-MM-DD or MM/DD[/YYYY], without range checks: 99/99 passes as a
// date word. The numbers are read just to prove that the pieces are digits; date_time_to_utc does
// the range checks.
bool is_date_word(std::string_view v) {
    int y, mo, d;
    const std::vector<std::string_view> dash = split(v, '-');
    if (dash.size() == 3)
        return read_number(dash[0], 4, &y) && read_number(dash[1], 2, &mo) && read_number(dash[2], 2, &d);
    const std::vector<std::string_view> slash = split(v, '/');
    return (slash.size() == 2 || slash.size() == 3) && read_number(slash[0], 2, &mo) &&
           read_number(slash[1], 2, &d) && (slash.size() == 2 || read_number(slash[2], 4, &y));
}

char* dup(const string& s) {
    return strdupx(s.c_str());
}

// Builds a null-terminated array for a C caller, who owns the array and each string in it. The one
// extra slot, zeroed by calloc, is the terminator, so an empty vector still gives a valid empty
// list.
char** strings_of(const std::vector<string>& v) {
    auto** out = static_cast<char**>(std::calloc(v.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) out[i] = dup(v[i]);
    return out;
}

// Replaces the contents of out rather than adding to them. A null list counts as an empty one, so
// optional lists of a record can be passed without a test.
void fill(Vector<string>& out, char** words) {
    out.clear();
    for (char** w = words; w && *w; ++w) out.insert(string(*w));
}

// A job or step word as typed ([host.]job[.step]) in full form, this host's name when it names none; false
// for a word that is none (or, with needStep, that names no step).
bool full_step_id(const char* word, bool needStep, string* out) {
    // A negative step_number stands for a word without a step. Job 12 on host h becomes "h.12",
    // which needStep refuses, and its step 0 becomes "h.12.0". *out is untouched when the word is
    // refused.
    const PROC_ID* id = word ? ConvertToProcId(word) : nullptr;
    if (!id || !id->host || (needStep && id->step_number < 0)) return false;
    *out = id->step_number < 0 ? string::format("%s.%d", id->host, id->job_number)
                               : string::format("%s.%d.%d", id->host, id->job_number, id->step_number);
    return true;
}

// A failure with its text: rc, with the text in *error.
int refuse(OxError** error, int rc, const string& text) {
    return api_failure(error, rc, text);
}

// The host names of a host file: one per line, blank lines and "#" comments skipped.
bool read_host_file(const char* path, Vector<string>* names, string* why) {
    FILE* f = std::fopen(path, "re");
    if (!f) {
        *why = string::format("The host file %s cannot be read.", path);
        return false;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        const std::string_view v = trim_view(line);
        if (v.empty() || v.front() == '#') continue;
        names->insert(string(v));
    }
    std::fclose(f);
    // The count covers the whole vector, so this test means "the file named no host" only because
    // both callers hand in an empty one. A file of comments and blank lines ends here.
    if (names->size() == 0) {
        *why = string::format("The host file %s names no host.", path);
        return false;
    }
    return true;
}

// One request to the central manager that answers one integer: that answer; RESERVATION_API_CANT_CONNECT
// when nothing could be sent, RESERVATION_RECEIVE_FAILED when no answer came.
class OxReservationRequest : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;
    // The sent flag separates two failures that both come back as something other than kSent: if
    // the reader ran, the request had gone out and only the answer is missing; if it did not,
    // there was no exchange to read. The user name is filled in from the real uid when the record
    // has none, which is the case for the change, remove and bind records built below.
    int call(int code, CmdParms& record, string* why) {
        if (record.userName().empty()) record.setUserName(user_name_of(::getuid()));
        bool sent = false;
        int answer = 0;
        const int rc = exchangeReading(code, &record, [&](OxStream& s) {
            sent = true;
            if (!s.route(answer)) return kNotSent;
            s.skiprecord();
            return kSent;
        });
        if (rc == kSent) return answer;
        *why =
            sent ? string("The central manager sent no answer; it may not serve this request.") : this->why();
        // The parameter named why hides the inherited method of that name, hence this->why() for
        // the text of the base class.
        return sent ? RESERVATION_RECEIVE_FAILED : RESERVATION_API_CANT_CONNECT;
    }
};

// The common end of change, remove and bind. Only the two transport codes get a text in *error
// here; any other code is the central manager's own answer and goes back to the caller with *error
// left alone.
int cm_request(OxError** error, const char* who, int code, CmdParms& record) {
    OxReservationRequest req(who);
    if (req.verifyConfig() != 0)
        return refuse(error, RESERVATION_API_CANT_CONNECT, "Could not obtain configuration data.");
    string why;
    const int rc = req.call(code, record, &why);
    if (rc == RESERVATION_API_CANT_CONNECT || rc == RESERVATION_RECEIVE_FAILED) return refuse(error, rc, why);
    return rc;
}

int64_t now() {
    return static_cast<int64_t>(Clock::get().now());
}

}  // namespace

// ---- times ----

int64_t date_time_to_utc(std::string_view raw, const string& zoneName, int64_t at) {
    const std::shared_ptr<const TimeZone> zone = TimeZone::find(zoneName);
    if (!zone) return -1;
    std::string_view text = trim_view(raw);
    // Today's date in the given zone, not in this host's, fills in what the text leaves out:
    // "14:30" means today there, even if that moment has passed, and "12/31 14:30" takes the
    // current year there.
    const CivilTime today = civil_from_local(zone->toLocal(at));
    int year = today.year, month = today.month, day = today.day, h, m, s;
    std::string_view clock = text;
    // The first blank separates the date from the clock time. Without a blank the whole text has
    // to be a clock time, so a date on its own ends in -1.
    const size_t blank = text.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        const std::string_view date = text.substr(0, blank);
        clock = trim_view(text.substr(blank));
        const std::vector<std::string_view> dash = split(date, '-');
        if (dash.size() == 3) {
            // The year must have exactly four digits in this form, since read_number by itself
            // would also take fewer: 25-01-02 is refused here.
            if (dash[0].size() != 4 || !read_number(dash[0], 4, &year) || !read_number(dash[1], 2, &month) ||
                !read_number(dash[2], 2, &day))
                return -1;
        } else {
            const std::vector<std::string_view> f = split(date, '/');
            if (f.size() < 2 || f.size() > 3 || !read_number(f[0], 2, &month) || !read_number(f[1], 2, &day))
                return -1;
            if (f.size() == 3) {
                if (f[2].size() != 2 && f[2].size() != 4) return -1;
                if (!read_number(f[2], 4, &year)) return -1;
                // Two-digit years turn over at 70: 69 becomes 2069 and 70 becomes 1970. The test
                // is on the number of digits typed, so a typed 0069 stays 69 and fails the 1970
                // limit below.
                if (f[2].size() == 2) year += year < 70 ? 2000 : 1900;
            }
        }
    }
    if (!clock_time(clock, &h, &m, &s)) return -1;
    // The month is checked before days_in_month is called with it, and the year is settled by now,
    // so February 29 is judged for the right year.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return -1;
    return zone->toUtc(local_from_civil(year, month, day, h, m, s));
}

// Reads the time in this host's zone, with a missing date or year taken from the present moment.
// The second argument is ignored. Null text gives -1, like text that cannot be read.
int64_t cvt_dateTime_to_utc(const char* text, const char*) {
    if (!text) return -1;
    return date_time_to_utc(text, TimeZone::localName(), now());
}

// Answers 1 for a recurring schedule, 0 for a one-time word and -1 for neither. Five or more
// blank-separated fields count as a schedule whatever they hold; a single field must look like a
// clock time or a date. Two to four fields are -1, so "01/02 10:00" in one string is not taken as
// a one-time start.
int isRecurringReservation(const char* word) {
    if (!word) return -1;
    const std::string_view v = trim_view(word);
    int fields = 0;
    for (size_t i = 0; i < v.size();) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (i < v.size()) ++fields;
        while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
    }
    if (fields >= 5) return 1;
    if (fields != 1) return -1;
    int h, m, s;
    return clock_time(v, &h, &m, &s) || is_date_word(v) ? 0 : -1;
}

// Cuts the text after its fifth field: "0 8 * * 1 10/05 08:00" gives "0 8 * * 1" and "10/05
// 08:00". The fields are copied as typed, not checked. With nothing after the fifth field *time is
// an empty string, not null. With fewer than five, both pointers stay null and the result is -1.
// The caller owns both copies.
int parseCmdTimeInput(char** crontab, char** time, const char* text) {
    if (!crontab || !time || !text) return -1;
    *crontab = *time = nullptr;
    std::string_view v = trim_view(text);
    size_t i = 0;
    for (int f = 0; f < 5; ++f) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (i == v.size()) return -1;
        while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
    }
    *crontab = dup(string(v.substr(0, i)));
    *time = dup(string(trim_view(v.substr(i))));
    return *crontab && *time ? 0 : -1;
}

// The text and zone kept are those of the schedule that was built, not the raw input. *error is
// set on success too, to the value of ScheduleError::None, so a null result together with that
// value means that memory ran out. The result goes back through free_crontab.
OX_crontab_time* cvt_string_to_crontab(const char* text, int* error) {
    RecurringSchedule s;
    const ScheduleError e =
        RecurringSchedule::make(text ? string(text) : string(), TimeZone::localName(), now(), -1, &s);
    if (error) *error = static_cast<int>(e);
    if (e != ScheduleError::None) return nullptr;
    auto* c = static_cast<OX_crontab_time*>(std::calloc(1, sizeof(OX_crontab_time)));
    if (!c) return nullptr;
    c->text = dup(s.text());
    c->zone = dup(s.zone());
    return c;
}

// The two strings go before the struct that holds their pointers. A null c is accepted, and so are
// null members, since free ignores them.
void free_crontab(OX_crontab_time* c) {
    if (!c) return;
    std::free(c->text);
    std::free(c->zone);
    std::free(c);
}

// Returns 0 when time is itself an occurrence of the schedule, and 1 otherwise, which includes
// missing arguments and unreadable text. The time is read in the schedule's own zone, not this
// host's.
int compareFirstOccurrence(const char* time, const OX_crontab_time* c) {
    if (!time || !c || !c->text || !c->zone) return 1;
    const int64_t t = date_time_to_utc(time, c->zone, now());
    if (t < 0) return 1;
    RecurringSchedule s;
    // The schedule is built to begin at t, so its start equals t only if t is an occurrence. With
    // a schedule for 08:00 each day, 08:00 compares equal, while 08:30 gives a later start and so
    // 1.
    if (RecurringSchedule::make(c->text, c->zone, t, -1, &s) != ScheduleError::None) return 1;
    return s.start() == t ? 0 : 1;
}

// ---- ids ----

int parseReservationIdType(const char* text) {
    // Takes [host.]number[.r[.occurrence]] apart from the right: "12" and "12.r" are RID_SHORT,
    // "h.12" and "h.12.r" are RID_FULL, and "12.r.3" and "h.12.r.3" are RID_OCCURRENCE. An
    // occurrence is reported as such whether or not a host is named.
    if (!text || !*text) return RID_INVALID;
    std::vector<std::string_view> f = split(text, '.');
    bool occurrence = false;
    int n;
    // Three pieces are the least an occurrence needs: number, r and occurrence. "r.5" has only
    // two, so it is read as reservation 5 on a host named r.
    if (f.size() >= 3 && f[f.size() - 2] == std::string_view("r") && read_number(f.back(), 9, &n)) {
        occurrence = true;
        f.pop_back();
    }
    if (f.back() == std::string_view("r")) f.pop_back();
    // The empty test guards back(): for the bare word "r" the line above has just removed the only
    // piece.
    if (f.empty() || !read_number(f.back(), 9, &n)) return RID_INVALID;
    f.pop_back();
    for (std::string_view label : f) {
        if (label.empty()) return RID_INVALID;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_'))
                return RID_INVALID;
    }
    if (occurrence) return RID_OCCURRENCE;
    return f.empty() ? RID_SHORT : RID_FULL;
}

// Completes an id in place: on host h1, "12.r.3" becomes "h1.12.r.3" with occurrence 3, and
// "h1.12" becomes "h1.12.r" with occurrence -1. On failure id keeps its text and occurrence is -1.
// The type check comes first because the steps after it take pieces off the end without testing
// them again.
int formFullRid(string& id, int& occurrence) {
    occurrence = -1;
    const int type = parseReservationIdType(id.c_str());
    if (type == RID_INVALID) return -1;
    std::vector<std::string_view> f = split(id.view(), '.');
    int n = -1;
    if (type == RID_OCCURRENCE) {
        read_number(f.back(), 9, &n);
        f.pop_back();
    }
    if (f.back() == std::string_view("r")) f.pop_back();
    const std::string_view number = f.back();
    f.pop_back();
    string host;
    for (size_t i = 0; i < f.size(); ++i)
        host += string::format(i ? ".%.*s" : "%.*s", int(f[i].size()), f[i].data());
    // An id without a host is taken to belong to this machine: the configured host name if there
    // is one, else the official one.
    if (host.empty()) {
        const ApiProcess* p = ApiProcess::create(1);
        host = p && !p->netConfig().hostName.empty() ? p->netConfig().hostName : OfficialHostname();
    }
    // The pieces are views without a terminating null, so they need a length with %.*s. The number
    // is copied as typed, leading zeros included.
    string full = string::format("%s.%.*s.r", host.c_str(), int(number.size()), number.data());
    if (n >= 0) full = string::format("%s.%d", full.c_str(), n);
    occurrence = n;
    // Assigned last on purpose: the views in f and number point into the text of id, so writing to
    // it earlier would pull that text away from under them.
    id = full;
    return 0;
}

// The same completion for callers that want the reservation as a whole: an occurrence number is
// accepted but cut from the result. Working on a copy means that id changes only on success.
int formFullRid(string& id) {
    int occurrence = -1;
    string copy = id;
    if (formFullRid(copy, occurrence) != 0) return -1;
    id = occurrence >= 0 ? cut_occurrence_id(copy) : copy;
    return 0;
}

// ---- make ----

int ox_init_reservation_param(int version, OxError** error, OX_RESERVATION_PARM** record) {
    if (version != kReservationApiVersion)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                      string::format("Version %d is not supported.", version));
    // The caller provides the record itself; this call only resets it. It must run before the
    // fields are filled, since the reset wipes them, and pointers already in the record are
    // overwritten, not freed.
    if (!record || !*record)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No reservation record was given.");
    **record = OX_RESERVATION_PARM{};
    (*record)->mode = RESERVATION_FIRM_BINDING;
    return 0;
}

namespace {

// The make record from the call's: 0, or -18 with the reason in *why.
int build_make(const OX_RESERVATION_PARM& in, ApiProcess& p, OxMakeReservationParms* out, string* jcfText,
               string* why) {
    // The record carries seconds in an int, so the limit keeps the product in range: 35791394
    // minutes give 2147483640, just under INT_MAX, and one minute more would overflow.
    if (in.duration <= 0 || in.duration > INT_MAX / 60) {
        *why = "The duration must be a positive number of minutes.";
        return -1;
    }
    out->duration_ = in.duration * 60;
    out->mode_ = in.mode;
    out->data_type_ = in.data_type;
    if (!in.data) {
        *why = "The method of reserving nodes came without its data.";
        return -1;
    }
    // data_type decides what data points to: an int for the two node counts, a null-terminated
    // array of strings for a host list, and one string for a job step, host file or job command
    // file. A type that does not match its data is read as the wrong kind of memory, and nothing
    // here can detect that.
    switch (in.data_type) {
        case RESERVATION_BY_NODE:
        case RESERVATION_BY_TL_CNODE: {
            const int n = *static_cast<const int*>(in.data);
            if (n <= 0) {
                *why = "The number of nodes must be positive.";
                return -1;
            }
            (in.data_type == RESERVATION_BY_NODE ? out->number_of_nodes_ : out->number_of_tl_cnodes_) = n;
            break;
        }
        case RESERVATION_BY_HOSTLIST:
            fill(out->node_list_, static_cast<char**>(in.data));
            if (out->node_list_.size() == 0) {
                *why = "The host list is empty.";
                return -1;
            }
            break;
        case RESERVATION_BY_JOBSTEP:
            // needStep is true, so a word that names only a job is refused; ox_bind accepts such a
            // word.
            if (!full_step_id(static_cast<const char*>(in.data), true, &out->job_step_)) {
                *why = string::format("\"%s\" is not a job step.", static_cast<const char*>(in.data));
                return -1;
            }
            break;
        case RESERVATION_BY_HOSTFILE:
            if (!read_host_file(static_cast<const char*>(in.data), &out->node_list_, why)) return -1;
            break;
        case RESERVATION_BY_JCF: {
            std::vector<string> faults;
            Job* job = job_from_command_file(p, static_cast<const char*>(in.data), nullptr, kTag, jcfText,
                                             &faults, why);
            if (!job) {
                // The reader's complaints are added to its main reason, each on a line of its own,
                // so the caller gets them all in a single text.
                for (const string& f : faults) *why += string::format("\n%s", f.c_str());
                return -1;
            }
            out->object_.reset(job);
            // The record is given the job before the hold under kTag is released. In the other
            // order, that release could drop the last hold on a job still needed for sending.
            job->rel_ref(kTag);
            break;
        }
        default:
            *why = string::format("%d is not a method of reserving nodes.", in.data_type);
            return -1;
    }
    fill(out->users_, in.users);
    fill(out->groups_, in.groups);
    if (in.group) out->group_ = in.group;
    if (in.machine_type) out->machine_type_ = in.machine_type;
    out->provision_flag_ = in.provision != 0;
    // The owner comes from the real uid of the process, not from the caller's record;
    // ox_make_reservation uses the same name as the user name of the request.
    out->owner_ = user_name_of(::getuid());
    out->submit_host_ = p.netConfig().hostName.empty() ? OfficialHostname() : p.netConfig().hostName;

    // One zone serves the start, the expiration and the schedule, so a recurring reservation's
    // times are all read in the zone of its recurrence when that names one.
    const string zone =
        in.recurrence && in.recurrence->zone ? string(in.recurrence->zone) : TimeZone::localName();
    // 0 stands for "no start given" from here on; the schedule is then built from the present
    // moment.
    int64_t start = 0;
    if (in.start_time) {
        start = date_time_to_utc(in.start_time, zone, now());
        if (start < 0) {
            *why = string::format("\"%s\" is not a valid start time.", in.start_time);
            return -1;
        }
    }
    if (in.expiration) {
        if (!in.recurrence) {
            *why = "A one-time reservation has no expiration.";
            return -1;
        }
        out->expiration_ = date_time_to_utc(in.expiration, zone, now());
        if (out->expiration_ < 0) {
            *why = string::format("\"%s\" is not a valid expiration time.", in.expiration);
            return -1;
        }
    }
    if (!in.recurrence) {
        if (!in.start_time) {
            *why = "A one-time reservation needs a start time.";
            return -1;
        }
        out->start_time_ = start;
        return 0;
    }
    RecurringSchedule s;
    string field;
    // Building the schedule checks the text, the zone and the expiration together. A missing text
    // is passed on as an empty one, so it is judged here as well, and field names the part that
    // was refused.
    const ScheduleError e =
        RecurringSchedule::make(in.recurrence->text ? string(in.recurrence->text) : string(), zone,
                                start ? start : now(), out->expiration_, &s, &field);
    if (e != ScheduleError::None) {
        *why = string::format("The recurring schedule is refused: %s: %s.", field.c_str(),
                              schedule_error_text(e));
        return -1;
    }
    // The same test as in compareFirstOccurrence: a schedule built from the given start must begin
    // exactly there. Without a given start there is nothing to compare.
    if (start && s.start() != start) {
        *why = "The start time is not an occurrence of the schedule.";
        return -1;
    }
    out->recurrence_ = s.text();
    out->recurrence_zone_ = s.zone();
    // Stays 0 when the caller gave no start; the first occurrence found in s is not filled in for
    // it.
    out->start_time_ = start;
    return 0;
}

}  // namespace

int ox_make_reservation(int version, OxError** error, OX_RESERVATION_PARM** record) {
    if (version != kReservationApiVersion)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                      string::format("Version %d is not supported.", version));
    if (!record || !*record)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No reservation record was given.");
    OX_RESERVATION_PARM& in = **record;
    // Cleared before anything can fail, so that ids is non-null afterwards only if this call made
    // a reservation.
    in.ids = nullptr;
    ApiProcess* p = ApiProcess::create(1);
    if (!p->config())
        return refuse(error, RESERVATION_API_CANT_CONNECT, "Could not obtain configuration data.");
    OxMakeReservationParms parms;
    string jcf_text, why;
    if (build_make(in, *p, &parms, &jcf_text, &why) != 0)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, why);
    // This request does not go through OxReservationRequest::call, which fills in the user name
    // for the others, so it is set here.
    parms.setUserName(parms.owner_);

    ConnectionHeader header;
    header.command = MAKE_RESERVATION;
    std::unique_ptr<Socket> socket = connect_local_schedd(*p, &header, &why);
    if (!socket) return refuse(error, RESERVATION_API_CANT_CONNECT, why);
    const NetConfig& nc = p->netConfig();
    socket->setTimeouts(nc.readTimeoutMs, nc.readTimeoutMs);
    // The stream works on the descriptor that socket owns. socket is declared first and therefore
    // destroyed last, so the descriptor stays open for as long as the stream exists.
    OxStream stream(std::make_unique<FdDescriptor>(socket->fd()), XDR_ENCODE);
    Element* element = &parms;
    // The order is fixed: header, record, then the text of the job command file. The text is sent
    // even when it is empty, as it is for the other methods, and endofrecord closes the request
    // before the stream is turned round to read.
    if (!header.encode(stream) || !stream.route(element) || !stream.route(jcf_text) ||
        !stream.endofrecord(TRUE))
        return refuse(error, RESERVATION_API_CANT_CONNECT, "Cannot send the request to the schedd.");
    stream.decode();
    int rc = 0;
    string id, message;
    if (!stream.route(rc) || !stream.route(id) || !stream.route(message))
        return refuse(error, RESERVATION_RECEIVE_FAILED, "The schedd sent no answer.");
    stream.skiprecord();
    if (rc == 0) in.ids = strings_of({id});
    // A message may come with rc 0 too, and then reaches *error although the call succeeds.
    // Callers should judge by the return value, not by whether *error is set.
    if (!message.empty()) api_failure(error, rc, message);
    return rc;
}

// ---- change, remove, bind ----

int ox_change_reservation(int version, OxError** error, char** id, OX_RESERVATION_CHANGE** changes) {
    if (version != kReservationApiVersion)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                      string::format("Version %d is not supported.", version));
    if (!id || !*id || !changes)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No reservation or change was given.");
    string rid = *id;
    int occurrence = -1;
    // An occurrence number stays part of rid, so a change can be aimed at one occurrence; the
    // separate occurrence value is not used further.
    if (formFullRid(rid, occurrence) != 0)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                      string::format("\"%s\" is not a reservation id.", *id));
    OxChangeReservationParms parms;
    parms.reservation_id_ = rid;
    parms.zone_ = TimeZone::localName();
    string jcf_file;
    for (OX_RESERVATION_CHANGE** c = changes; *c; ++c) {
        const int code = (*c)->code;
        const void* data = (*c)->data;
        if (!data)
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                          string::format("Change %d came without data.", code));
        const char* text = static_cast<const char*>(data);
        // List changes carry a null-terminated array of names. The host file belongs to them by
        // code, but its data is a path, so it is kept out here and read in its own case below.
        if (is_reservation_list_change(code) && code != RESERVATION_BY_HOSTFILE) {
            Vector<string> names(0, 5);
            fill(names, static_cast<char**>(const_cast<void*>(data)));
            parms.add(code, 0, 0, string(), &names);
            continue;
        }
        switch (code) {
            case RESERVATION_START_TIME:
            case RESERVATION_EXPIRATION: {
                // The time is read in this host's zone and travels as UTC. That zone's name is
                // also in the record as zone_.
                const int64_t t = cvt_dateTime_to_utc(text, nullptr);
                if (t < 0)
                    return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                                  string::format("\"%s\" is not a valid time.", text));
                parms.add(code, 0, t, string());
                break;
            }
            case RESERVATION_ADD_START_TIME:
            case RESERVATION_DURATION:
            case RESERVATION_ADD_DURATION:
            case RESERVATION_BY_NODE:
            case RESERVATION_ADD_NUM_NODE:
            case RESERVATION_MODE_SHARED:
            case RESERVATION_MODE_REMOVE_ON_IDLE:
            case RESERVATION_BY_TL_CNODE:
            case RESERVATION_BINDING_METHOD:
            case RESERVATION_OCCURRENCE_ONLY:
                // These codes all carry one int, which is sent as given: no unit is converted
                // here, unlike the duration in build_make.
                parms.add(code, *static_cast<const int*>(data), 0, string());
                break;
            case RESERVATION_BY_HOSTFILE: {
                Vector<string> names(0, 5);
                string why;
                if (!read_host_file(text, &names, &why))
                    return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, why);
                parms.add(code, 0, 0, string(), &names);
                break;
            }
            case RESERVATION_RECURRENCE: {
                string field;
                // Only the text is checked here; no schedule is built, so neither a start nor an
                // expiration plays a part.
                const ScheduleError e = RecurringSchedule::check(text, &field);
                if (e != ScheduleError::None)
                    return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                                  string::format("The recurring schedule is refused: %s: %s.", field.c_str(),
                                                 schedule_error_text(e)));
                parms.add(code, 0, 0, string(text));
                break;
            }
            case RESERVATION_BY_JCF:
                // Submitted once every other change has been read: a refused list submits nothing.
                jcf_file = text;
                break;
            case RESERVATION_BY_JOBSTEP: {
                string step;
                if (!full_step_id(text, true, &step))
                    return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                                  string::format("\"%s\" is not a job step.", text));
                parms.add(code, 0, 0, step);
                break;
            }
            case RESERVATION_OWNER:
            case RESERVATION_GROUP:
                parms.add(code, 0, 0, string(text));
                break;
            default:
                return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                              string::format("%d is no change code.", code));
        }
    }
    string submitted;
    if (!jcf_file.empty()) {
        // The job goes to the schedd first; the central manager waits a while for its first step, whose
        // needs the reservation then takes, and binds every step of it.
        ApiProcess* p = ApiProcess::create(1);
        if (!p->config())
            return refuse(error, RESERVATION_API_CANT_CONNECT, "Could not obtain configuration data.");
        Job* job = nullptr;
        string why;
        const int rc = submit_for_reservation(*p, jcf_file.c_str(), &job, &why);
        if (rc != 0 || !job)
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                          string::format("The job command file cannot be submitted: %s", why.c_str()));
        JobStep::step_cursor_t cur = nullptr;
        Step* first = job->getFirstJobStep(cur);
        // Both ids are copied before the hold on the job is released, since the job may be gone
        // after that.
        const string step = first ? first->id() : string();
        submitted = job->id();
        job->rel_ref("submit_for_reservation");
        if (step.empty())
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "The submitted job has no step.");
        // The request carries the id of the job's first step, not the file name. It is added after
        // the other changes, wherever the file stood in the caller's list.
        parms.add(RESERVATION_BY_JCF, 0, 0, step);
    }
    // Reached with an empty list of changes, for example: it passes the loop without an error, and
    // this test keeps an empty request from being sent.
    if (parms.count() == 0) return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No change was given.");
    const int rc = cm_request(error, "ox_change_reservation", CHANGE_RESERVATION, parms);
    // The job stays whatever the answer: its steps wait, not queued, until a reservation binds them.
    if (!submitted.empty() && error && !*error)
        *error = new OxError(
            1, "%s\n",
            string::format("Job %s was submitted for the reservation.", submitted.c_str()).c_str());
    // The note about the job is written only where *error is still null, so it does not replace
    // the text of a failed request. For that the caller has to pass *error in as null.
    return rc;
}

// There is no OxError to fill here, so the code is the only sign of failure. As with the make
// record, the caller provides the memory and fills the fields after this call, not before.
int ox_init_remove_reservation_param(int version, OX_REMOVE_RESERVATION_PARM** record) {
    if (version != kReservationApiVersion || !record || !*record) return RESERVATION_REQUEST_DATA_NOT_VALID;
    **record = OX_REMOVE_RESERVATION_PARM{};
    return 0;
}

int ox_remove_reservation_xtnd(int version, OxError** error, OX_REMOVE_RESERVATION_PARM** record) {
    if (version != kReservationApiVersion)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                      string::format("Version %d is not supported.", version));
    if (!record || !*record)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No remove record was given.");
    const OX_REMOVE_RESERVATION_PARM& in = **record;
    OxRemoveReservationParms parms;
    for (char** w = in.ids; w && *w; ++w) {
        string id = *w;
        int occurrence = -1;
        // The word "all" is passed on as it is; completing it as an id would fail, as it has no
        // number. Other words are completed, and one bad id refuses the whole call before anything
        // is sent.
        if (id != "all" && formFullRid(id, occurrence) != 0)
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                          string::format("\"%s\" is not a reservation id.", *w));
        parms.ids_.insert(id);
    }
    fill(parms.users_, in.users);
    fill(parms.groups_, in.groups);
    fill(parms.hosts_, in.hosts);
    fill(parms.base_partitions_, in.base_partitions);
    // Pairs each text with the field it fills, so begin and end share one conversion. A null or
    // empty text leaves its field at the default. The two are not compared, so an end before the
    // begin is sent on.
    for (auto [text, out] : {std::pair{in.begin, &parms.begin_}, std::pair{in.end, &parms.end_}}) {
        if (!text || !*text) continue;
        *out = cvt_dateTime_to_utc(text, nullptr);
        if (*out < 0)
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                          string::format("\"%s\" is not a valid time.", text));
    }
    // At least one id, user, group, host or base partition is required. begin and end do not
    // count: a record with only a time range is refused here instead of being sent without a
    // selection.
    if (parms.ids_.size() == 0 && parms.users_.size() == 0 && parms.groups_.size() == 0 &&
        parms.hosts_.size() == 0 && parms.base_partitions_.size() == 0)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No reservation was named.");
    return cm_request(error, "ox_remove_reservation", REMOVE_RESERVATION, parms);
}

int ox_bind(int version, OxError** error, OX_BIND_PARM** record) {
    if (version != kReservationApiVersion)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                      string::format("Version %d is not supported.", version));
    if (!record || !*record)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No bind record was given.");
    const OX_BIND_PARM& in = **record;
    OxBindParms parms;
    for (char** w = in.steps; w && *w; ++w) {
        string step;
        // needStep is false, so a whole job can be named: "h.12" is accepted as well as "h.12.0".
        if (!full_step_id(*w, false, &step))
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                          string::format("\"%s\" is not a job step.", *w));
        parms.steps_.insert(step);
    }
    if (parms.steps_.size() == 0)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No job step was given.");
    parms.unbind_ = in.unbind ? 1 : 0;
    // 0 is accepted and sent as it is, for a caller that chose no method. The check applies to
    // unbinding too, although no reservation is read then.
    if (in.binding_method != 0 && in.binding_method != RESERVATION_FIRM_BINDING &&
        in.binding_method != RESERVATION_SOFT_BINDING)
        return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "The binding method must be soft or firm.");
    parms.binding_method_ = in.binding_method;
    // Only binding needs a reservation. When unbinding, an id in the caller's record is ignored,
    // even a malformed one, and reservation_id_ keeps its default.
    if (!parms.unbind_) {
        if (!in.reservation_id)
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID, "No reservation was named.");
        string id = in.reservation_id;
        int occurrence = -1;
        if (formFullRid(id, occurrence) != 0)
            return refuse(error, RESERVATION_REQUEST_DATA_NOT_VALID,
                          string::format("\"%s\" is not a reservation id.", in.reservation_id));
        parms.reservation_id_ = id;
    }
    return cm_request(error, "ox_bind", JOB_BIND, parms);
}
