// The network threads' use of the process's configuration lock: held for read around one unit of work only.
#pragma once

#include "thread/SemaphoreConfig.h"

class ConfigWorkHold {
public:
    ConfigWorkHold() = default;
    ~ConfigWorkHold() {
        if (held_) held_->v();
    }
    ConfigWorkHold(const ConfigWorkHold&) = delete;
    ConfigWorkHold& operator=(const ConfigWorkHold&) = delete;

    // Takes the lock for read (once) when the process has one.
    void take() {
        if (held_) return;
        held_ = SemaphoreConfig::process_lock();
        if (held_) held_->pr();
    }
    // Gives the lock up before the end of the scope (nothing when not held).
    void release() {
        if (held_) held_->v();
        held_ = nullptr;
    }
    bool held() const { return held_ != nullptr; }
    // Gives up every hold of the calling thread (a thread started by Thread::start begins with one), so that
    // waiting for a peer never holds up a reconfiguration.
    static void releaseAll() {
        if (SemaphoreConfig* config = SemaphoreConfig::process_lock())
            while (config->held_here() > 0) config->v();
    }

private:
    SemaphoreConfig* held_ = nullptr;
};
