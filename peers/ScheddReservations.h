// Oxbar_schedd: the reservations it owns. The central manager runs them; the schedd keeps each one whole in
// its spool so that a restart of either side loses none, hands out their numbers, forwards the make requests
// of its users and writes the reservation history.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "machine/Reservation.h"
#include "net/TransAction.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/Vector.h"

class OxMakeReservationParms;
class Schedd;

// Keeps in the spool "next_reservation_number" and one "reservation.<id>" per reservation (the record in
// full form), each written to a temporary file, synced and renamed, the folder synced. Only ids of the form
// "<this host>.<number>.r" with a number this schedd handed out name files.
// Lock: "schedd reservations" guards the table and the files; a reservation's own lock may be taken under it
// (while it is encoded), nothing else.
class ScheddReservations {
  public:
    static constexpr const char* kFilePrefix = "reservation.";
    static constexpr const char* kNumberFile = "next_reservation_number";

    ScheddReservations();
    ~ScheddReservations();
    ScheddReservations(const ScheddReservations&) = delete;
    ScheddReservations& operator=(const ScheddReservations&) = delete;

    // Reads the spool's reservations (a file that does not read is logged and left). historyFile receives
    // the lines of ended reservations and occurrences.
    void open(const string& spool, const string& host, const string& historyFile);
    bool isOpen() const { return !spool_.empty(); }

    // The next reservation number, on disk before it is handed out; -1 with a log line when it cannot be
    // written.
    int allocateNumber();
    // The id of number n: "<host>.<n>.r".
    string idOf(int number) const;
    // Whether id is one this schedd made ("<host>.<n>.r", n handed out); an occurrence id does not qualify.
    bool madeHere(const string& id);

    // Keeps r (a copy) and stores it. False with a log line for an id not made here or a failed write.
    bool store(const Reservation& r);
    // The end of a reservation (RemoveReservation): occurrences of a recurring one (the numbers in pending,
    // or the occurrence id names one) each get a history line and the reservation stays; otherwise the whole
    // reservation gets its line and its file goes. Unknown ids change nothing (true: nothing to keep).
    bool end(const string& id, int64_t actualEnd, int type, const Vector<int>& pending);
    // Copies of every reservation kept, in id order, one reference each under tag.
    std::vector<Reservation*> all(const char* tag);
    // A copy of the reservation of id (null when none), with a reference under tag.
    Reservation* find(const string& id, const char* tag);
    int count();

  private:
    string path(const string& name) const;
    bool write_locked(const Reservation& r);
    bool appendHistory(const Reservation& r, int occurrence, int64_t actualEnd);

    Semaphore lock_;
    string spool_, host_, history_;
    int next_ = 1;
    std::map<std::string, Reservation*> held_;  // one reference each
};

// MakeReservation 123 from oxmkres (this host's users): the request record and the job command file text.
// The schedd sets owner and administrator flag from the authenticated caller, checks the group as for a
// submission, gives the next number and its host, and forwards the request to the central manager; a job
// command file's job is submitted first, its steps asking "MAKERES", and reaches the central manager ahead of
// the request. Answers the code, the id and a message.
class ScheddMakeReservation : public InboundTransAction {
  public:
    ScheddMakeReservation(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    // Runs beside the other requests: it waits for the central manager.
    void set_thread_control() override;
    void do_command() override;

  private:
    int answer(int code, const string& id, const string& message);
};

// The make request on its way to the central manager, on the queue its jobs take: the answer (one int)
// is posted to the waiting requester when the request leaves the queue. One attempt: a make is not repeated
// behind the user's back.
class ScheddForwardMake : public OutboundTransAction {
  public:
    explicit ScheddForwardMake(OxMakeReservationParms* parms);
    ~ScheddForwardMake() override;
    void do_command() override;
    int reInit(int) override { return 0; }
    void dequeued() override;
    void purge() override;

    // The answer once the order left its queue: the central manager's code, -9 when it was never reached,
    // -5 when the request went out and no answer came.
    int wait();

  private:
    OxMakeReservationParms* parms_;
    Event done_{"schedd make forward"};
    int answer_ = RESERVATION_API_CANT_CONNECT;
    bool sent_ = false;
};
