// Read/write locks. (Interim implementation: no rank checking or traces yet.)
#include "thread/Semaphore.h"

#include <condition_variable>
#include <mutex>
#include <string>

class SemInternal {
public:
    SemInternal(const char* name, int rank) : name_(name ? name : ""), rank_(rank) {}
    int p() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
        writer_ = true;
        return 0;
    }
    int pr() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !writer_; });
        ++readers_;
        return 0;
    }
    int v() {
        std::lock_guard<std::mutex> l(m_);
        if (writer_) writer_ = false;
        else if (readers_ > 0) --readers_;
        cv_.notify_all();
        return 0;
    }
    int promote() {
        std::unique_lock<std::mutex> l(m_);
        --readers_;
        cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
        writer_ = true;
        return 0;
    }
    int demote() {
        std::lock_guard<std::mutex> l(m_);
        writer_ = false;
        ++readers_;
        cv_.notify_all();
        return 0;
    }
    const char* state() const { return writer_ ? "Locked Exclusive" : (readers_ ? "Shared Lock" : "Unlocked"); }
    int readers() const { return readers_; }
    std::string name_;
    int rank_;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool writer_ = false;
    int readers_ = 0;
};

Semaphore::Semaphore(const char* name, int rank) : impl_(new SemInternal(name, rank)) {}
Semaphore::~Semaphore() { delete impl_; }
int Semaphore::p() { return impl_->p(); }
int Semaphore::pr() { return impl_->pr(); }
int Semaphore::v() { return impl_->v(); }
int Semaphore::p(Thread*) { return impl_->p(); }
int Semaphore::pr(Thread*) { return impl_->pr(); }
int Semaphore::v(Thread*) { return impl_->v(); }
int Semaphore::pr_promote() { return impl_->pr(); }
int Semaphore::promote() { return impl_->promote(); }
int Semaphore::demote() { return impl_->demote(); }
const char* Semaphore::name() const { return impl_->name_.c_str(); }
int Semaphore::rank() const { return impl_->rank_; }
const char* Semaphore::state() const { return impl_->state(); }
int Semaphore::reader_count() const { return impl_->readers(); }
