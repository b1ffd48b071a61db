// The locks a make or change request of a reservation holds while it chooses machines, in their ranks.
#pragma once

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/cmPlan.h"
#include "cm/machines/cmMachines.h"
#include "cm/queues/cmQueues.h"
#include "log/Log.h"

// In rank order: the server list, "Update Queues", the cloud server list, the collection; no fast-path
// arrival interrupts the request's use of the time points meanwhile. All are given back in the reverse order.
class ReservationRequestLocks {
  public:
    explicit ReservationRequestLocks(const char* who)
        : who_(who),
          machines_(cmMachines::the()),
          queues_(cmQueues::the()),
          collection_(JobStartPreemptCollection::theInstance()) {
        machines_->serverpath.lock().pr();
        dprintfx(0x20, " LOCK: Update Queues lock requested for %s\n", who_);
        queues_->lockQueues(who_);
        dprintfx(0x20, " LOCK: Update Queues lock was acquired for %s\n", who_);
        machines_->Cloudserverpath.lock().pr();
        collection_.lock().p();
        interruptible_ = cmPlan::the()->fastpath_interruptible;
        cmPlan::the()->fastpath_interruptible = false;
    }
    ~ReservationRequestLocks() {
        cmPlan::the()->fastpath_interruptible = interruptible_;
        collection_.lock().v();
        machines_->Cloudserverpath.lock().v();
        queues_->unlockQueues(who_);
        dprintfx(0x20, " LOCK: Queues lock was released for %s\n", who_);
        machines_->serverpath.lock().v();
    }
    ReservationRequestLocks(const ReservationRequestLocks&) = delete;
    ReservationRequestLocks& operator=(const ReservationRequestLocks&) = delete;

  private:
    const char* who_;
    cmMachines* machines_;
    cmQueues* queues_;
    JobStartPreemptCollection& collection_;
    bool interruptible_ = false;
};
