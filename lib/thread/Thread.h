// Threads: starting them, the per-thread record, the process-wide control lock and the signal thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Machine;
class TransAction;
class ThreadLocks;

// Attributes of a new thread.
struct ThreadAttrs {
    size_t stack_size = 0;  // 0: the system's default
    // false: the thread must be joined (Thread::join), which returns only once the thread is wholly gone.
    bool detached = true;
};

class Thread;

// The threads started through Thread::start that are still running.
class ThreadList {
public:
    int count() const;

private:
    friend class Thread;
    void add(Thread* t);
    void remove(Thread* t);

    mutable std::mutex mutex_;
    std::vector<Thread*> threads_;
};

// One thread's record: its name, the transaction and peer machine it serves, and the start operations.
// Every thread has one, reached through Thread::origin_thread (made on first use for threads that were
// not started here, such as the main thread).
class Thread {
public:
    // Flags word of start.
    enum : int {
        kWithControl = 0x1,  // the new thread runs holding the process-wide control lock
        // The new thread takes no configuration hold: it outlives the daemon that starts it and blocks for
        // long (a pipe reader), so a hold would stall a reconfiguration and outlive the lock itself.
        kWithoutConfig = 0x2,
    };
    using SignalHandler = void (*)(int);

    explicit Thread(const char* name);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Start fn(arg) (or fn(arg1, arg2)) in a new thread through origin_thread's start operation. Answers
    // the new thread's number (1 or more), or a negative code: the negated system error, logged as
    // "Unable to allocate thread" (-99 is passed through without a message).
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags,
                     const char* name);

    // Waits until the thread numbered number, started with attrs.detached false, has ended: its function, its
    // leaving the thread list and its thread-local records are all done. 0; -ESRCH when no such thread waits
    // to be joined (detached, unknown or joined already); -EDEADLK for the calling thread itself.
    static int join(int number);
    // Gives up joining that thread (it then goes by itself when it ends); 0, or -ESRCH as for join.
    static int detach(int number);

    // The start operations behind start; never answer -99.
    virtual int do_start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name);
    virtual int do_start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags,
                         const char* name);

    // The calling thread's record.
    static thread_local Thread* origin_thread;
    // Never destroyed: a detached thread may still leave it while the process runs its exit handlers.
    static ThreadList& active_thread_list;
    static ThreadAttrs default_attrs;

    const std::string& name() const { return name_; }
    int number() const { return number_; }
    TransAction* transaction() const { return transaction_; }
    void set_transaction(TransAction* t) { transaction_ = t; }
    // The peer machine of the transaction being served; null when none.
    Machine* machine() const { return machine_; }
    void set_machine(Machine* m) { machine_ = m; }
    const std::shared_ptr<ThreadLocks>& locks() const { return locks_; }

    // The process-wide control lock: first come, first served; taking it twice or giving it up
    // without holding it does nothing.
    static void gainControl();
    static void loseControl();
    static bool hasControl();

    // Returns once every thread started so far has begun running (is past its start-up).
    static void synchronize();

    // Blocks the asynchronous signals in the calling thread, ignores SIGPIPE and starts the signal thread
    // (once per process; the first start or registration does it too). Call it from main before any other
    // thread exists, since threads made elsewhere do not block the signals by themselves.
    static void initialize();
    // Makes handler the handler of sig, called on the one signal thread; answers the previous one.
    // An unregistered signal gets its default action.
    static SignalHandler register_signal_handler(int sig, SignalHandler handler);
    // The platform's own treatment of a signal: ignored (SIGPIPE is, from the start).
    void ignore_signal(int sig);

private:
    struct StartArgs;
    static void* run(void* start_args);
    static Thread* adopt_calling_thread();
    int launch(ThreadAttrs& attrs, StartArgs* args);

    std::string name_;
    int number_ = 0;
    TransAction* transaction_ = nullptr;
    Machine* machine_ = nullptr;
    std::shared_ptr<ThreadLocks> locks_;
};
