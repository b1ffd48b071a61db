// A machine's write lock taken by a step's operation, traced.
#pragma once

#include "cm/records/StepLockOrder.h"
#include "cm/records/cmMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

// The machine's write lock for one machine's charge. Machine locks rank before step locks: the step locks
// the queues recorded are given up while it is taken and taken again under it.
class MachineWriteLock {
  public:
    MachineWriteLock(cmMachine* m, const char* who) : m_(m), who_(who) {
        dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who_, m_->name().c_str());
        {
            step_lock_order::Gap gap;
            m_->lock().p();
        }
        dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who_, m_->name().c_str());
    }
    ~MachineWriteLock() {
        dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who_, m_->name().c_str());
        m_->lock().v();
    }
    MachineWriteLock(const MachineWriteLock&) = delete;
    MachineWriteLock& operator=(const MachineWriteLock&) = delete;

  private:
    cmMachine* m_;
    const char* who_;
};
