// Oxbar_schedd: its reservations in the spool, the make request it forwards and the central manager's
// reservation orders (ChangeReservation, RemoveReservation, JobBind).
#include "peers/ScheddReservations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "job/Element.h"
#include "job/Job.h"
#include "job/JobQueue.h"
#include "job/Step.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/RecurringSchedule.h"
#include "net/ReservationParms.h"
#include "peers/Schedd.h"
#include "peers/ScheddHistory.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/FileWrite.h"

namespace {

// Keeps the schedd's reservations in the table held_ and, for each, a file in the spool, beside a
// counter file for the numbers and a history file for what has ended. A make request is checked,
// given a number and forwarded to the central manager; the reservation itself is stored when a
// ChangeReservation order brings it. RemoveReservation writes history and drops the file, and
// JobBind marks a step with its reservation. open must come first, since it sets the paths and the
// host that ids are checked against. lock_ guards the table, the counter and the files.
constexpr const char* kTag = "ScheddReservations";

// The make request is decoded here and never built here: naming its field table links its registration.
[[maybe_unused]] const FieldTable& kMakeParmsFields = OxMakeReservationParms::field_table();

bool read_whole(const std::string& path, std::vector<char>* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out->insert(out->end(), buf, buf + n);
    // close may change errno, and callers report the reason of the failed read. A result of 0 from
    // the last read means the end of the file was reached; after a negative one, out may already
    // hold part of the bytes.
    const int err = errno;
    ::close(fd);
    errno = err;
    return n == 0;
}

// The number of "<host>.<n>.r", or -1 when id is not of that form.
int number_of(const string& id, const string& host) {
    // For host "c1" the id "c1.42.r" has the prefix "c1." of 3 characters and 7 characters in all,
    // so 7 - 3 - 2 = 2 digits are cut out and the result is 42.
    const std::string text = id.c_str();
    const std::string prefix = std::string(host.c_str()) + ".";
    if (host.empty() || text.size() <= prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - 2, 2, ".r") != 0)
        return -1;
    const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 2);
    // Nine digits at most keep the value within an int for atoi. A leading zero is refused so that
    // each number has just one id: "c1.042.r" gives -1 and cannot stand beside "c1.42.r".
    if (digits.empty() || digits.size() > 9 || digits[0] == '0') return -1;
    for (char c : digits)
        if (c < '0' || c > '9') return -1;
    return std::atoi(digits.c_str());
}

// The tab goes in front of a field when the line already has text. The id is written first and is
// not empty, so a later empty field still gets its tab and the columns keep their places.
void put_field(std::string& line, const std::string& text) {
    if (!line.empty()) line += '\t';
    line += history_escape(text);
}
void put_field(std::string& line, int64_t v) {
    put_field(line, std::to_string(v));
}

std::string joined(const Vector<string>& names) {
    std::string out;
    for (int i = 0; i < names.size(); ++i) {
        if (i) out += ' ';
        out += names[i].c_str();
    }
    return out;
}

}  // namespace

ScheddReservations::ScheddReservations() : lock_("schedd reservations", kRankGlobalReservationPath) {}

ScheddReservations::~ScheddReservations() {
    for (auto& [id, r] : held_) r->rel_ref(kTag);
}

string ScheddReservations::path(const string& name) const {
    return spool_ + "/" + name;
}

string ScheddReservations::idOf(int number) const {
    return string::format("%s.%d.r", host_.c_str(), number);
}

void ScheddReservations::open(const string& spool, const string& host, const string& historyFile) {
    lock_.p();
    spool_ = spool;
    host_ = host;
    history_ = historyFile;
    std::vector<char> bytes;
    // If the counter file cannot be read, next_ keeps the value it had, and the files found below
    // can still raise it. A text that is no positive number counts as 1.
    if (read_whole(path(kNumberFile).c_str(), &bytes)) {
        const std::string text(bytes.begin(), bytes.end());
        next_ = std::max(1, std::atoi(text.c_str()));
    }
    int read = 0;
    if (DIR* d = ::opendir(spool_.c_str())) {
        while (dirent* ent = ::readdir(d)) {
            const std::string name = ent->d_name;
            if (name.compare(0, std::strlen(kFilePrefix), kFilePrefix) != 0) continue;
            const string id(name.substr(std::strlen(kFilePrefix)).c_str());
            const int n = number_of(id, host_);
            bytes.clear();
            Element* e = nullptr;
            // Only a name whose id has this host's form is read. For another name e stays null,
            // and the file is reported below and left in place.
            if (n > 0 && read_whole(path(name.c_str()).c_str(), &bytes)) {
                OxMemoryStream s(bytes.data(), bytes.size());
                s.decode();
                if (!s.route(e)) e = nullptr;
            }
            auto* r = e && e->type() == OX_CONTEXT && e->sub_type() == kTypeReservation
                          ? static_cast<Reservation*>(e)
                          : nullptr;
            // The id inside the record must equal the one in the file name. Otherwise a file
            // copied under another name would put a reservation into the table under an id that is
            // not its own.
            if (!r || r->reservation_id_ != id) {
                if (e) Element::discard(e);
                dprintfx(D_ALWAYS, "The reservation file %s/%s cannot be read; it is left as it is.\n",
                         spool_.c_str(), name.c_str());
                continue;
            }
            // This reference belongs to held_; it is released when the entry is replaced or ended,
            // or by the destructor.
            r->get_ref(kTag);
            held_[id.c_str()] = r;
            // A number on disk is never handed out again, even when its counter file is older.
            if (n >= next_) next_ = n + 1;
            ++read;
        }
        ::closedir(d);
    }
    lock_.v();
    dprintfx(D_ALWAYS, "%d reservations read from the spool; the next reservation number is %d.\n", read,
             next_);
}

int ScheddReservations::allocateNumber() {
    lock_.p();
    int n = -1;
    if (!spool_.empty()) {
        // The counter on disk moves on before the number is handed out. With next_ at 7, "8" is
        // stored, 7 is returned and next_ becomes 8; a crash after the write can leave a gap, but
        // 7 is not given out twice. If the write fails, next_ stays and the result is -1.
        const std::string text = std::to_string(next_ + 1);
        std::string tmp = std::string(spool_.c_str()) + "/" + JobQueue::kTempPrefix + kNumberFile + ".XXXXXX";
        if (replace_synced(path(kNumberFile).c_str(), tmp, text.data(), text.size(), 0600) == 0)
            n = next_++;
        else
            dprintfx(D_ALWAYS, "The reservation number cannot be stored in %s: %s\n",
                     path(kNumberFile).c_str(), std::strerror(errno));
    }
    lock_.v();
    return n;
}

bool ScheddReservations::madeHere(const string& id) {
    // Beyond the form of the id, the number must be below next_, so an id this schedd has not yet
    // handed out is refused. The lock is taken here, so callers ask before they take it
    // themselves.
    const int n = number_of(id, host_);
    lock_.p();
    const bool ok = n > 0 && n < next_;
    lock_.v();
    return ok;
}

// The caller holds lock_. The record is encoded in memory first, so a reservation that cannot be
// encoded leaves the existing spool file untouched.
bool ScheddReservations::write_locked(const Reservation& r) {
    OxMemoryStream s;
    s.encode();
    Element* e = const_cast<Reservation*>(&r);
    Element* const& ref = e;
    if (!s.route(ref) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "The reservation %s cannot be encoded for the spool.\n",
                 r.reservation_id_.c_str());
        return false;
    }
    const std::vector<char>& bytes = s.bytes();
    const string name = string(kFilePrefix) + r.reservation_id_;
    std::string tmp = std::string(spool_.c_str()) + "/" + JobQueue::kTempPrefix + name.c_str() + ".XXXXXX";
    if (replace_synced(path(name).c_str(), tmp, bytes.data(), bytes.size(), 0600) != 0) {
        dprintfx(D_ALWAYS, "The reservation %s cannot be stored in %s: %s\n", r.reservation_id_.c_str(),
                 path(name).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool ScheddReservations::store(const Reservation& r) {
    const string& id = r.reservation_id_;
    // Only ids this schedd made name spool files.
    if (!madeHere(id)) {
        dprintfx(D_ALWAYS, "Reservation %s is not one of this schedd's; it is not stored.\n", id.c_str());
        return false;
    }
    auto* kept = const_cast<Reservation*>(&r);
    lock_.p();
    // The file is written before the table changes. When the write fails, held_ still shows the
    // earlier state, which is also what a restart would read.
    bool ok = !spool_.empty() && write_locked(r);
    if (ok) {
        // The new reference is taken before the old one is released. If the same object is stored
        // again, its count thus cannot fall to zero in between.
        kept->get_ref(kTag);
        auto it = held_.find(id.c_str());
        if (it != held_.end()) {
            it->second->rel_ref(kTag);
            it->second = kept;
        } else {
            held_[id.c_str()] = kept;
        }
    }
    lock_.v();
    if (ok)
        dprintfx(D_RESERVATION, "Reservation %s stored (state %s).\n", id.c_str(),
                 reservation_state(r.state_));
    return ok;
}

// Adds one line of 16 tab-separated fields. An occurrence of 0 or more stands for that single
// occurrence of a recurring reservation, and -1 for the reservation as a whole. Returns true only
// when the line has been written and synced, because end removes the spool file on the strength of
// it.
bool ScheddReservations::appendHistory(const Reservation& r, int occurrence, int64_t actualEnd) {
    const int fd = ::open(history_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "The reservation history file %s cannot be opened: %s.\n", history_.c_str(),
                 std::strerror(errno));
        return false;
    }
    std::string text;
    struct stat st {};
    // The heading is written only into an empty file, and in the same buffer as the first line.
    if (::fstat(fd, &st) == 0 && st.st_size == 0) text = "#oxbar-reservation-history 1\n";
    std::string line;
    const bool one = occurrence >= 0;
    // Occurrence 3 of "c1.42.r" is listed as "c1.42.r.3". Its start time is then computed from the
    // schedule, and its actual start is written as 0.
    put_field(line, one ? string::format("%s.%d", r.reservation_id_.c_str(), occurrence).c_str()
                        : r.reservation_id_.c_str());
    put_field(line, r.owner_.c_str());
    put_field(line, r.group_.c_str());
    put_field(line, r.schedd_host_.c_str());
    put_field(line, r.isRecurring() ? "RECURRING" : "ONE_TIME");
    put_field(line, r.recurringSchedule().text().c_str());
    put_field(line, r.creation_time_);
    put_field(line, one ? r.recurringSchedule().timeAtIndex(occurrence) : r.start_time_);
    put_field(line, r.duration_);
    put_field(line, one ? int64_t{0} : r.actual_start_time_);
    put_field(line, actualEnd);
    put_field(line, reservation_state(r.state_));
    put_field(line, reservation_mode(r.mode_).c_str());
    put_field(line, joined(r.reserved_nodes_));
    put_field(line, joined(r.users_));
    put_field(line, joined(r.groups_));
    text += line + "\n";
    const bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (!ok)
        dprintfx(D_ALWAYS, "The reservation history file %s cannot be written: %s.\n", history_.c_str(),
                 std::strerror(errno));
    ::close(fd);
    return ok;
}

// Ends either single occurrences or the whole reservation. A recurring one is ended as a whole
// only when the order lists no occurrences and its id names none. False means that something could
// not be stored, and the order is then answered with -1.
bool ScheddReservations::end(const string& id, int64_t actualEnd, int type, const Vector<int>& pending) {
    int occurrence = -1;
    const string parent = cut_occurrence_id(id, &occurrence);
    lock_.p();
    auto it = held_.find(parent.c_str());
    if (it == held_.end()) {
        lock_.v();
        dprintfx(D_ALWAYS, "RemoveReservation: reservation %s is not kept here.\n", id.c_str());
        // Counts as success: an order that is repeated after the reservation has gone is answered
        // as done instead of failing again and again.
        return true;
    }
    Reservation* r = it->second;
    bool ok = true;
    const bool recurring = type == RESERVATION_RECURRING || r->isRecurring();
    if (recurring && (pending.size() > 0 || occurrence >= 0)) {
        // Occurrences ended: the reservation goes on.
        std::vector<int> numbers;
        for (int i = 0; i < pending.size(); ++i) numbers.push_back(pending[i]);
        // The list in the order comes first; the occurrence cut from the id is used only when that
        // list is empty.
        if (numbers.empty()) numbers.push_back(occurrence);
        // appendHistory stands before ok in the condition, so one failed line does not keep the
        // remaining occurrences from being tried.
        for (int n : numbers) ok = appendHistory(*r, n, actualEnd) && ok;
    } else {
        // The history line first: a crash between the two leaves the file, and the order is sent again.
        ok = appendHistory(*r, -1, actualEnd);
        const string file = path(string(kFilePrefix) + parent);
        // A missing file is no error: an earlier try may have removed it and then failed at the
        // folder sync below.
        if (ok && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
            dprintfx(D_ALWAYS, "The reservation file %s cannot be removed: %s\n", file.c_str(),
                     std::strerror(errno));
            ok = false;
        }
        // The removal is durable only once the folder is synced. Until then the reservation stays
        // in held_, so a repeated order still finds it and can finish the work.
        if (ok && sync_folder_of(file.c_str()) != 0) ok = false;
        if (ok) {
            r->rel_ref(kTag);
            held_.erase(it);
        }
    }
    lock_.v();
    return ok;
}

// Each reservation comes with a reference under the caller's tag, taken under the lock so that a
// concurrent end cannot free it. The caller releases each one with the same tag.
std::vector<Reservation*> ScheddReservations::all(const char* tag) {
    std::vector<Reservation*> out;
    lock_.p();
    for (auto& [id, r] : held_) {
        r->get_ref(tag);
        out.push_back(r);
    }
    lock_.v();
    return out;
}

// Null when the id is not in the table. Otherwise the caller owns a reference under tag and must
// release it.
Reservation* ScheddReservations::find(const string& id, const char* tag) {
    lock_.p();
    auto it = held_.find(id.c_str());
    Reservation* r = it == held_.end() ? nullptr : it->second;
    if (r) r->get_ref(tag);
    lock_.v();
    return r;
}

int ScheddReservations::count() {
    lock_.p();
    const int n = static_cast<int>(held_.size());
    lock_.v();
    return n;
}

// ---- the make request ----

ScheddForwardMake::ScheddForwardMake(OxMakeReservationParms* parms)
    : OutboundTransAction(MAKE_RESERVATION, 1), parms_(parms) {
    // The forward holds its own reference, because the queue may still use it for sending while
    // other holders let go of the request.
    parms_->get_ref("ScheddForwardMake");
}

ScheddForwardMake::~ScheddForwardMake() {
    parms_->rel_ref("ScheddForwardMake");
}

void ScheddForwardMake::do_command() {
    OxStream& s = *stream();
    Element* e = parms_;
    Element* const& ref = e;
    if (!(status_ = s.route(ref) && s.endofrecord(TRUE))) {
        dprintfx(1, "MakeReservation: the request %d cannot be sent to the central manager.\n",
                 parms_->reservation_number_);
        return;
    }
    sent_ = true;
    s.decode();
    int rc = 0;
    if (!(status_ = s.route(rc))) {
        // The request has gone out but no result came back, so the maker learns that the answer
        // was lost, not that the central manager refused.
        answer_ = RESERVATION_RECEIVE_FAILED;
        dprintfx(1, "MakeReservation: no answer from the central manager for request %d.\n",
                 parms_->reservation_number_);
        return;
    }
    s.skiprecord();
    answer_ = rc;
}

// Wakes the thread in wait with the result do_command left in answer_. purge does the same for a
// transaction that is thrown away; without a post on both ways out, that thread would wait
// forever. The check of posted under the lock keeps it to a single post.
void ScheddForwardMake::dequeued() {
    OutboundTransAction::dequeued();
    done_.lock().p();
    if (!done_.posted()) done_.do_post(answer_);
    done_.lock().v();
}

void ScheddForwardMake::purge() {
    OutboundTransAction::purge();
    done_.lock().p();
    if (!done_.posted()) done_.do_post(answer_);
    done_.lock().v();
}

int ScheddForwardMake::wait() {
    return done_.wait();
}

// do_command blocks until the central manager has answered. Keeping the control that long would
// hold up the threads that need it.
void ScheddMakeReservation::set_thread_control() {
    Thread::loseControl();
}

int ScheddMakeReservation::answer(int code, const string& id, const string& message) {
    OxStream& s = *stream();
    s.encode();
    // An id goes out only with RESERVATION_OK. A number may already have been taken when the
    // central manager refuses, and the caller must not see the id of a reservation that was not
    // made.
    string idText = code == RESERVATION_OK ? id : string();
    string text = message;
    return s.route(code) && s.route(idText) && s.route(text) && s.endofrecord(TRUE);
}

void ScheddMakeReservation::do_command() {
    static constexpr const char* kMake = "ScheddMakeReservation";
    auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer);
    OxStream& s = *stream();
    const string user = s.userName();
    s.decode();
    Element* e = nullptr;
    string jcf;
    if (!Element::route_decode(s, e) || !e) {
        dprintfx(1, "MakeReservation from user %s: cannot read the request.\n", user.c_str());
        status_ = answer(RESERVATION_RECEIVE_FAILED, string(), "The schedd could not read the request.");
        return;
    }
    auto* parms = e->type() == OX_CONTEXT && e->sub_type() == kTypeMakeReservationParms
                      ? dynamic_cast<OxMakeReservationParms*>(e)
                      : nullptr;
    if (!parms) {
        Element::discard(e);
        dprintfx(1, "MakeReservation from user %s: the record holds no request.\n", user.c_str());
        status_ = answer(RESERVATION_RECEIVE_FAILED, string(), "The schedd could not read the request.");
        return;
    }
    // From here the request is held by this reference, and each way out has to release it.
    parms->get_ref(kMake);
    if (!s.route(jcf) || !s.skiprecord()) {
        dprintfx(1, "MakeReservation from user %s: cannot read the request.\n", user.c_str());
        parms->rel_ref(kMake);
        status_ = answer(RESERVATION_RECEIVE_FAILED, string(), "The schedd could not read the request.");
        return;
    }

    string why, id;
    int rc = RESERVATION_OK;
    // Who makes it is the authenticated caller, never a name in the record.
    if (user.empty()) {
        rc = RESERVATION_NO_PERMISSION;
        why = "The requesting user cannot be identified.";
    } else if (!schedd || !schedd->reservations().isOpen()) {
        rc = RESERVATION_CREATE_FAILED;
        why = "The schedd cannot store reservations: its spool is not usable.";
    } else {
        // These fields are overwritten whatever the record says, so a client cannot make a
        // reservation in another user's name, claim administrator rights or name another schedd.
        parms->owner_ = user;
        parms->setUserName(user);
        parms->is_administrator_ = s.isOxbarrowAdministrator() == 1;
        parms->schedd_host_ = schedd->hostName();
        parms->submit_host_ = schedd->hostName();
        if (!schedd->checkReservationGroup(user, &parms->group_, &why))
            rc = RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // A schedule that gives no occurrence is refused here, before it costs a number or submits a job.
    if (rc == RESERVATION_OK && !parms->recurrence_.empty()) {
        RecurringSchedule schedule;
        string field;
        const ScheduleError err =
            parms->start_time_ > 0
                ? RecurringSchedule::restore(parms->recurrence_, parms->recurrence_zone_, parms->start_time_,
                                             &schedule, &field)
                : RecurringSchedule::make(parms->recurrence_, parms->recurrence_zone_, Clock::get().now(),
                                          parms->expiration_ > 0 ? parms->expiration_ : -1, &schedule, &field);
        if (err != ScheduleError::None) {
            rc = RESERVATION_REQUEST_DATA_NOT_VALID;
            why = string::format("The schedule \"%s\" is not valid in field %s: %s.", parms->recurrence_.c_str(),
                                 field.empty() ? "(none)" : field.c_str(), schedule_error_text(err));
        }
    }
    if (rc == RESERVATION_OK && parms->data_type_ == RESERVATION_BY_JCF) {
        Job* sent = dynamic_cast<Job*>(parms->object_.get());
        if (!sent) {
            rc = RESERVATION_REQUEST_DATA_NOT_VALID;
            why = "The request carries no job.";
        } else {
            // The job first, its steps asking for the reservation the request makes.
            Job* job = Job::allocate();
            job->get_ref(kMake);
            const int code = submit_job(schedd, s, *sent, jcf, string(), string(), "MAKERES", job, &why);
            if (code != ScheddJobs::kAccepted) {
                rc = RESERVATION_REQUEST_DATA_NOT_VALID;
                why = string::format("The job command file cannot be submitted: %s", why.c_str());
            } else {
                JobStep::step_cursor_t cur = nullptr;
                Step* first = job->getFirstJobStep(cur);
                parms->job_step_ = first ? first->id() : string();
                // The central manager reserves for the job's first step and binds the steps that asked.
                parms->data_type_ = RESERVATION_BY_JOBSTEP;
                // Set although nothing failed: the text goes back with the answer, so the user
                // learns the job's id even if the reservation is refused later.
                why = string::format("Job %s was submitted for the reservation.", job->id().c_str());
                dprintfx(D_HANDLERS, "Job %s submitted by %s for a reservation.\n", job->id().c_str(),
                         user.c_str());
                schedd->jobs().afterAnswer();
                // A JobNew with the job is queued ahead of the request, on the same queue: the central
                // manager has the job before it reads the request.
                schedd->sendNewJobs();
            }
            job->rel_ref(kMake);
            // The job has been dealt with, so it is taken out of the request that is forwarded.
            parms->object_.reset(nullptr);
        }
    }
    if (rc == RESERVATION_OK) {
        // The number is taken last, once the checks and the job submission have succeeded, so a
        // request refused earlier uses none up.
        const int n = schedd->reservations().allocateNumber();
        if (n < 0) {
            rc = RESERVATION_CREATE_FAILED;
            why = "The schedd cannot store the reservation number.";
        } else {
            parms->reservation_number_ = n;
            id = schedd->reservations().idOf(n);
        }
    }
    if (rc == RESERVATION_OK) {
        auto* forward = new ScheddForwardMake(parms);
        // This reference keeps the forward alive until wait has returned and its result is read,
        // even if the queue has finished with it by then.
        forward->get_ref(kMake);
        // A forward that was not queued would never be posted, so wait is called only after
        // queueing has succeeded.
        if (schedd->queueNegotiator(forward) != 0) {
            rc = RESERVATION_API_CANT_CONNECT;
        } else {
            rc = forward->wait();
        }
        forward->rel_ref(kMake);
        // When a job was submitted, why already names it, and that message is kept.
        if (rc == RESERVATION_API_CANT_CONNECT && why.empty())
            why = "The central manager could not be reached.";
    }
    if (rc == RESERVATION_OK)
        dprintfx(D_RESERVATION, "Reservation %s made by %s.\n", id.c_str(), user.c_str());
    else
        dprintfx(1, "MakeReservation from user %s refused (%d %s): %s\n", user.c_str(), rc,
                 reservation_rc(rc), why.c_str());
    parms->rel_ref(kMake);
    status_ = answer(rc, id, why);
    if (!status_) dprintfx(1, "MakeReservation: cannot answer user %s.\n", user.c_str());
}

// ---- the central manager's orders ----

void ScheddChangeReservation::exchange(Schedd& schedd) {
    static constexpr const char* kChange = "ChangeReservation";
    OxStream& s = *stream();
    s.decode();
    Element* e = nullptr;
    if (!(status_ = s.route(e)) || !e) {
        // Reading can succeed and still give no element, so the status is set to failed for both
        // cases.
        status_ = 0;
        dprintfx(1, "ChangeReservation from %s: cannot read the reservation.\n", from());
        return;
    }
    auto* r =
        e->type() == OX_CONTEXT && e->sub_type() == kTypeReservation ? static_cast<Reservation*>(e) : nullptr;
    if (!r) {
        Element::discard(e);
        status_ = 0;
        dprintfx(1, "ChangeReservation from %s: the record holds no reservation.\n", from());
        return;
    }
    r->get_ref(kChange);
    if (!(status_ = s.skiprecord())) {
        r->rel_ref(kChange);
        dprintfx(1, "ChangeReservation from %s: cannot read the order.\n", from());
        return;
    }
    // store takes a reference of its own when it keeps the reservation, so the one held here can
    // be released afterwards. The answer is 1 only when the reservation is in the spool, and -1
    // otherwise.
    const bool ok = schedd.reservations().store(*r);
    dprintfx(1, "Got ChangeReservation order from %s for %s: %s.\n", from(), r->reservation_id_.c_str(),
             ok ? "stored" : "not stored");
    r->rel_ref(kChange);
    status_ = send_ack(ok ? 1 : -1);
}

void ScheddRemoveReservation::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    string id;
    int end = 0, type = 0;
    Vector<int> pending(0, 5);
    if (!(status_ = s.route(id) && s.route(end) && s.route(type) && pending.route(s) && s.skiprecord())) {
        dprintfx(1, "RemoveReservation from %s: cannot read the order.\n", from());
        return;
    }
    const bool ok = schedd.reservations().end(id, end, type, pending);
    dprintfx(1, "Got RemoveReservation order from %s for %s (%d occurrences): %s.\n", from(), id.c_str(),
             pending.size(), ok ? "ended" : "not ended");
    status_ = send_ack(ok ? 1 : -1);
}

void ScheddJobBind::set_thread_control() {
    Thread::loseControl();
}

void ScheddJobBind::exchange(Schedd& schedd) {
    OxStream& s = *stream();
    s.decode();
    string stepId, reservationId;
    int method = 0;
    if (!(status_ = s.route(stepId) && s.route(reservationId) && s.route(method) && s.skiprecord())) {
        dprintfx(1, "JobBind from %s: cannot read the order.\n", from());
        return;
    }
    bool stored = false;
    // changeStep reports two things: its result tells whether the step is kept here, and stored
    // whether the changed job was written. The fields are set under the step's lock, so a reader
    // that takes it sees the reservation id and the binding method change together.
    const bool known = schedd.jobs().changeStep(
        stepId,
        [&](Job&, Step& step) {
            step.stepLock().p();
            step.reservation_id_ = reservationId;
            step.reservation_binding_ = method;
            step.stepLock().v();
        },
        &stored);
    if (!known) {
        // Nothing to keep: the step has left the schedd.
        dprintfx(1, "JobBind from %s: step %s is not kept here.\n", from(), stepId.c_str());
        // Answered as done, since sending the order again could not succeed either.
        status_ = send_ack(1);
        return;
    }
    dprintfx(1, "Got JobBind order from %s: step %s bound to \"%s\" (%d)%s.\n", from(), stepId.c_str(),
             reservationId.c_str(), method, stored ? "" : "; the job could not be stored");
    status_ = send_ack(stored ? 1 : -1);
}
