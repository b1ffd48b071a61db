// Events: posting, waiting, and the -1 post of an event destroyed unposted.
#include "thread/Event.h"

Event::Event(const char* name) : lock_(name, kRankLeaf) {}

Event::~Event() {
    lock_.p();
    if (!posted()) do_post(-1);
    lock_.v();
    // The waiters still read the code: the storage goes only after they have left.
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait(l, [&] { return waiters_ == 0; });
}

void Event::post_ready() {
    lock_.p();
    if (!posted()) do_post(0);
    lock_.v();
}

int Event::wait() {
    std::unique_lock<std::mutex> l(mutex_);
    ++waiters_;
    cv_.wait(l, [&] { return posted_; });
    int code = code_;
    --waiters_;
    if (waiters_ == 0) cv_.notify_all();
    return code;
}

void Event::do_post(int code) {
    lock_.assert_held();
    std::lock_guard<std::mutex> l(mutex_);
    code_ = code;
    posted_ = true;
    cv_.notify_all();
}

void Event::clear() {
    lock_.assert_held();
    std::lock_guard<std::mutex> l(mutex_);
    posted_ = false;
}

bool Event::posted() const {
    std::lock_guard<std::mutex> l(mutex_);
    return posted_;
}

int Event::code() const {
    std::lock_guard<std::mutex> l(mutex_);
    return code_;
}

int Event::waiter_count() const {
    std::lock_guard<std::mutex> l(mutex_);
    return waiters_;
}
