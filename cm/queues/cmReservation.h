// Live reservations of the central manager and their time queues.
#pragma once

#include "thread/TimeDelayQueue.h"
#include "util/RefCounted.h"
#include "util/String.h"

// Stand-in: does not do its work yet (states, occurrences, bound steps); it carries its id.
class cmReservation : public RefCounted {
public:
    explicit cmReservation(const char* id = "") : id_(id ? id : "") {}
    const string& id() const { return id_; }

private:
    string id_;
};

// Stand-in: the reservation life-cycle actions of the setup, start, end and remove queues do not do
// their work yet.
class ReservationTimeQueue : public TimeDelayQueueOf<cmReservation> {
public:
    ~ReservationTimeQueue() override { stop(); }
    void set_timestamp(cmReservation*) override {}
    long get_timestamp(cmReservation*) override { return 0; }
    int process(cmReservation*) override { return 0; }
};
