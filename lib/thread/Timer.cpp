// One-shot timers, the timer manager and its timer thread.
#include "thread/Timer.h"

#include <chrono>

#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/SemInternal.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/ThreadInternal.h"

// Runs one-shot and interval timers from one schedule, ordered by due time and guarded by the
// manager's mutex. Arming or cancelling edits the schedule and wakes the timer thread, which
// sleeps until the earliest entry and fires it. A one-shot timer posts its event with the mutex
// released; an interval timer gets a thread for its action and is scheduled again when that ends.
// When the clock drives the timers itself, the timer thread stays idle and run_one_due does the
// firing.
timeval* Timer::select_timer = nullptr;
timeval Timer::window_time = {0, 0};
timeval Timer::tod = {0, 0};

// ---- Timer ----

Timer::Timer() = default;

Timer::~Timer() { cancel(); }

int Timer::enable(long ms, SynchronizationEvent& ev) {
    TimerMgr& m = TimerMgr::instance();
    if (ms <= 0) {
        // Removes an earlier arming and waits out a post in progress on another thread before the
        // state is set anew.
        cancel();
        {
            std::lock_guard<std::mutex> l(m.mutex_);
            event_ = &ev;
            expired_ = true;
        }
        ev.post_ready();
        return 0;
    }
    std::lock_guard<std::mutex> l(m.mutex_);
    event_ = &ev;
    expired_ = false;
    m.schedule_locked(this, Clock::get().steady_ms() + ms);
    return 1;
}

int Timer::cancel() {
    TimerMgr& m = TimerMgr::instance();
    std::unique_lock<std::mutex> l(m.mutex_);
    int was_armed = armed_ ? 1 : 0;
    if (armed_) m.unschedule_locked(this);
    // A post_ready on another thread is waited out. The firing thread itself is let through, as a
    // cancel from within post_ready would otherwise wait for its own return.
    m.idle_.wait(l, [&] { return !firing_ || firing_thread_ == std::this_thread::get_id(); });
    SynchronizationEvent* ev = event_;
    l.unlock();
    if (was_armed) m.cancelPost(ev);
    return was_armed;
}

long Timer::get_remaining_time() const {
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    if (!armed_) return 0;
    int64_t left = key_.first - Clock::get().steady_ms();
    // An overdue timer that has not fired yet also gives 0, so 0 alone does not mean disarmed.
    return left > 0 ? static_cast<long>(left) : 0;
}

bool Timer::expired() const {
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    return expired_;
}

bool Timer::armed() const {
    TimerMgr& m = TimerMgr::instance();
    std::lock_guard<std::mutex> l(m.mutex_);
    return armed_;
}

int Timer::selectDelay(long ms) {
    if (ms <= 0) return 0;
    Event done("selectDelay");
    // Declared after the event, so destroyed before it: the destructor's cancel waits until the
    // timer thread has left post_ready, and only then does the event go.
    Timer t;
    t.enable(ms, done);
    done.wait();
    return 0;
}

// ---- TimerMgr ----

TimerMgr::~TimerMgr() = default;

TimerMgr& TimerMgr::instance() {
    // Never destroyed: the timer thread may still be waiting when the process ends.
    static TimerMgr* mgr = new TimerMgr;
    return *mgr;
}

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

int TimerMgr::refetchTod() {
    Timer::tod = Clock::get().time_of_day();
    return 0;
}

bool TimerMgr::next_due(int64_t* due) {
    std::lock_guard<std::mutex> l(mutex_);
    if (schedule_.empty()) return false;
    *due = schedule_.begin()->first.first;
    return true;
}

// Fires at most one timer, and one due exactly at now counts as due; a caller that wants them all
// repeats until false.
bool TimerMgr::run_one_due(int64_t now) {
    std::unique_lock<std::mutex> l(mutex_);
    if (schedule_.empty() || schedule_.begin()->first.first > now) return false;
    fire(l, schedule_.begin()->second);
    return true;
}

void TimerMgr::clock_changed() {
    std::lock_guard<std::mutex> l(mutex_);
    // Timers armed while the clock drove them started no thread, so one may be needed now.
    if (!schedule_.empty()) ensure_thread_locked();
    changed_.notify_all();
}

void TimerMgr::schedule_locked(Timer* t, int64_t due) {
    lock();
    // The old key must leave the map before key_ is overwritten, as it is the only way to find the
    // entry.
    if (t->armed_) schedule_.erase(t->key_);
    // The counter keeps equal due times apart: two timers due at 1500 get (1500, 7) and (1500, 8),
    // so both fit in the map and fire in arming order.
    t->key_ = {due, next_seq_++};
    schedule_.emplace(t->key_, t);
    t->armed_ = true;
    unlock();
    ensure_thread_locked();
    // The thread may be sleeping towards a later due time and has to work out its wait again.
    changed_.notify_all();
}

void TimerMgr::unschedule_locked(Timer* t) {
    lock();
    if (t->armed_) schedule_.erase(t->key_);
    t->armed_ = false;
    unlock();
    changed_.notify_all();
}

void TimerMgr::ensure_thread_locked() {
    if (!initialized_) {
        initialized_ = true;
        // Runs once, with mutex_ held, so an override must not call anything that takes that
        // mutex.
        init();
    }
    if (thread_started_ || Clock::get().drives_timers()) return;
    thread_started_ = true;
    std::thread([this] { thread_main(); }).detach();
}

void TimerMgr::thread_main() {
    thread_internal::block_async_signals();
    Thread::origin_thread->locks()->set_name("timer thread");
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        Clock& clock = Clock::get();
        if (clock.drives_timers() || schedule_.empty()) {
            changed_.wait(l);
            continue;
        }
        int64_t now = clock.steady_ms();
        auto first = schedule_.begin();
        if (first->first.first <= now) {
            // The mutex is released for a while in there, so the loop looks at the schedule afresh
            // instead of keeping its iterator.
            fire(l, first->second);
            continue;
        }
        int64_t wait = first->first.first - now;
        lock();
        Timer::window_time.tv_sec = static_cast<time_t>(wait / 1000);
        // A wait of 2350 ms becomes 2 s and 350000 us.
        Timer::window_time.tv_usec = static_cast<suseconds_t>((wait % 1000) * 1000);
        ready();
        unlock();
        // Why the wait ended does not matter: the loop reads clock and schedule again, so an early
        // wake-up only costs another round.
        changed_.wait_for(l, std::chrono::milliseconds(wait));
        refetchTod();
    }
}

void TimerMgr::fire(std::unique_lock<std::mutex>& l, Timer* t) {
    // Taken out before the event is posted, so that whoever the post wakes can arm the timer
    // again.
    schedule_.erase(t->key_);
    t->armed_ = false;
    if (t->interval_owner_) {
        fire_interval(l, t->interval_owner_);
        return;
    }
    t->expired_ = true;
    t->firing_ = true;
    t->firing_thread_ = std::this_thread::get_id();
    SynchronizationEvent* ev = t->event_;
    l.unlock();
    if (ev) ev->post_ready();
    l.lock();
    // The timer is still written to after the post, which is why cancel waits on idle_ for this
    // flag.
    t->firing_ = false;
    idle_.notify_all();
}

void TimerMgr::fire_interval(std::unique_lock<std::mutex>& l, IntervalTimer* it) {
    if (it->dispatched_) {
        // The action of the previous firing has not ended: it runs again once it has.
        it->again_ = true;
        return;
    }
    // Read while the timer is known to exist; the new thread may start after it has been
    // destroyed.
    const uint64_t serial = it->serial_;
    if (Clock::get().drives_timers()) {
        // The fake clock runs the action in advance(), so that tests see every run in order.
        run_interval(l, it, serial);
        return;
    }
    // Each action runs on a thread of its own: an action that blocks (on a lock the negotiator holds while
    // it waits for a one-shot timer, say) must stop neither the one-shot timers nor the other intervals.
    it->dispatched_ = true;
    l.unlock();
    std::thread([this, it, serial] {
        thread_internal::block_async_signals();
        Thread::origin_thread->locks()->set_name("interval timer action");
        std::unique_lock<std::mutex> own(mutex_);
        run_interval(own, it, serial);
    }).detach();
    l.lock();
}

void TimerMgr::run_interval(std::unique_lock<std::mutex>& l, IntervalTimer* it, uint64_t serial) {
    // A timer destroyed since it was dispatched is no longer registered under its serial.
    auto alive = [&] {
        // Looked up by serial and compared by address only, so nothing is read through a pointer
        // that may be stale.
        auto found = interval_timers_.find(serial);
        return found != interval_timers_.end() && found->second == it;
    };
    if (!alive()) return;
    const uint64_t generation = it->generation_;
    SemaphoreConfig* config = it->needs_config_ ? SemaphoreConfig::process_lock() : nullptr;
    auto finish = [&] {
        it->dispatched_ = false;
        it->again_ = false;
    };
    if (config) {
        // Taken before the timer counts as running, so that a destroyer holding the configuration lock
        // for write never waits for an action that waits for it.
        l.unlock();
        config->pr();
        l.lock();
        // The mutex was open while waiting for the configuration lock, so the timer may be gone or
        // its generation may have moved on; either way this run is dropped.
        if (!alive() || it->generation_ != generation) {
            // finish writes to the timer, so it runs only if the timer still exists.
            if (alive()) finish();
            l.unlock();
            config->v();
            l.lock();
            return;
        }
    }
    if (it->interval_ <= 0) {
        finish();
        if (config) {
            l.unlock();
            config->v();
            l.lock();
        }
        return;
    }
    it->running_ = true;
    it->running_thread_ = std::this_thread::get_id();
    const int64_t started = Clock::get().steady_ms();
    l.unlock();
    it->synch_.p();
    it->IntervalAction();
    it->post_ready();
    l.lock();
    it->running_ = false;
    // An arming made while the action ran is kept, such as a queue's wake-up for its next element.
    if (!it->timer_.armed_ && it->interval_ > 0) {
        if (it->again_)
            schedule_locked(&it->timer_, Clock::get().steady_ms());
        else if (it->generation_ == generation)
            schedule_locked(&it->timer_, started + it->interval_);
    }
    // Only now, since it clears again_, which the choice above depends on.
    finish();
    idle_.notify_all();
    if (config) {
        l.unlock();
        // Given back without the mutex and through the local pointer, so the timer is not touched
        // once others can proceed.
        config->v();
        l.lock();
    }
}
