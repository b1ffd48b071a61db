// Plain mutexes, outside the lock order (used beneath logging and other leaf-level utilities).
#pragma once

class MutexInternal;

// A non-recursive mutex that holds its implementation object and releases it when destroyed.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    int lock();
    int unlock();
    // 0 when taken, -1 when another thread holds it.
    int try_lock();

private:
    MutexInternal* impl_;
};
