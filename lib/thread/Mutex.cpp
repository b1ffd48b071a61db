// Plain mutexes.
#include "thread/Mutex.h"

#include <mutex>

// Forwards each Mutex call to a std::mutex behind a pointer and turns the outcome into 0 or -1.
class MutexInternal {
public:
    std::mutex m;
};

Mutex::Mutex() : impl_(new MutexInternal) {}

Mutex::~Mutex() {
    delete impl_;
    impl_ = nullptr;
}

int Mutex::lock() {
    impl_->m.lock();
    return 0;
}

int Mutex::unlock() {
    impl_->m.unlock();
    return 0;
}

int Mutex::try_lock() { return impl_->m.try_lock() ? 0 : -1; }
