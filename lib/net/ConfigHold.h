// The network threads' use of the process's configuration lock: held for read around one unit of work only;
// and a handler's hold of its locks for its work on a served connection.
#pragma once

#include "stream/StreamDescriptor.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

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

// Gives up every hold of the calling thread on the configuration lock for a wait on other threads or peers,
// so that a reconfiguration (and every reader queued behind it) does not wait with it; the same holds are
// taken back at the end of the scope. REQUIRES: the configuration held for read only (or not at all), and no
// other ranked lock.
class ConfigGivenUp {
  public:
    ConfigGivenUp() : config_(SemaphoreConfig::process_lock()), holds_(config_ ? config_->held_here() : 0) {
        for (int i = 0; i < holds_; ++i) config_->v();
    }
    ~ConfigGivenUp() {
        for (int i = 0; i < holds_; ++i) config_->pr();
    }
    ConfigGivenUp(const ConfigGivenUp&) = delete;
    ConfigGivenUp& operator=(const ConfigGivenUp&) = delete;

  private:
    SemaphoreConfig* config_;
    int holds_;
};

// A handler's locks for its work on a served connection: the configuration lock for read, then the
// process-wide control lock when the handler's class keeps it (its set_thread_control takes it). The
// connection's channel gives both up while the handler waits for its peer's next record and takes them
// back in the same order, so the handler must hold no other lock where it waits.
class HandlerHold : public PeerWaitHold {
  public:
    void take() { config_.take(); }
    // The control lock, then the configuration lock.
    void release() {
        Thread::loseControl();
        config_.release();
    }
    void giveUp() override {
        control_ = Thread::hasControl();
        release();
    }
    void takeBack() override {
        config_.take();
        if (control_) Thread::gainControl();
    }

  private:
    ConfigWorkHold config_;
    bool control_ = false;
};
