// Threads: start and its log lines, the per-thread record, the control lock, synchronize and the signal thread.
#include "thread/Thread.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "log/Log.h"
#include "thread/SemInternal.h"
#include "thread/SemaphoreConfig.h"
#include "thread/ThreadInternal.h"

namespace {

constexpr uint64_t kThreadFlag = 0x10;
constexpr char kStartOne[] = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
constexpr char kStartTwo[] =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

// Set by run() before the new thread's first use of origin_thread, so that no record is made for it.
thread_local Thread* t_starting = nullptr;
// Owns the calling thread's record until the thread ends.
thread_local std::unique_ptr<Thread> t_record;

std::atomic<int> g_next_number{0};

// Never destroyed: a thread that lives for the process (the bridge's log reader) may still signal its
// start while the process exits.
std::mutex& g_sync_mutex = *new std::mutex;
std::condition_variable& g_sync_cv = *new std::condition_variable;
int g_starting = 0;

// The control lock is a ticket lock: a thread that gives it up and asks again queues behind the
// threads that were already waiting.
std::mutex g_control_mutex;
std::condition_variable g_control_cv;
uint64_t g_next_ticket = 0;
uint64_t g_serving = 0;
thread_local bool t_has_control = false;

// The threads started joinable and not joined yet, by number. launch holds the lock across pthread_create,
// so a thread that ends at once is still found by a join that its own last act announced.
std::mutex g_join_mutex;
std::unordered_map<int, pthread_t> g_joinable;

std::once_flag g_init_once;
std::mutex g_signal_mutex;
Thread::SignalHandler g_handlers[NSIG] = {};

void report_start(const char* signature, int rc) {
    if (rc < 0) {
        if (rc == -99) return;
        char buf[128];
        const char* reason = strerror_r(-rc, buf, sizeof buf);
        dprintfx(1, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", signature,
                 Thread::active_thread_list.count(), reason);
    } else if (dprintf_flag_is_set(kThreadFlag)) {
        dprintfx(1, "%s: Allocated new thread, running thread count = %d\n", signature,
                 Thread::active_thread_list.count());
    }
}

bool ignored_by_default(int sig) { return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH; }

// What the system would have done with a signal nobody registered for.
void default_action(int sig) {
    if (ignored_by_default(sig)) return;
    struct sigaction dfl {};
    struct sigaction old {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &old);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    sigaction(sig, &old, nullptr);
}

void signal_loop() {
    thread_internal::block_async_signals();
    Thread::origin_thread->locks()->set_name("signal thread");
    for (;;) {
        siginfo_t info;
        // A SIGCHLD that reached a thread which had not blocked it is lost; the second-long wait lets the
        // child handler look for ended children anyway.
        timespec wait{1, 0};
        int sig = sigtimedwait(&thread_internal::async_signals(), &info, &wait);
        bool poll = false;
        if (sig < 0) {
            if (errno != EAGAIN) continue;
            sig = SIGCHLD;
            poll = true;
        }
        Thread::SignalHandler handler;
        {
            std::lock_guard<std::mutex> l(g_signal_mutex);
            handler = g_handlers[sig];
        }
        if (handler)
            handler(sig);
        else if (!poll)
            default_action(sig);
    }
}

}  // namespace

namespace thread_internal {

const sigset_t& async_signals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGCHLD, SIGCONT, SIGTSTP,
                        SIGTTIN, SIGTTOU, SIGURG, SIGVTALRM, SIGWINCH, SIGIO, SIGPWR})
            sigaddset(&s, sig);
        return s;
    }();
    return set;
}

void block_async_signals() { pthread_sigmask(SIG_BLOCK, &async_signals(), nullptr); }

void reset_signals_for_exec() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace thread_internal

// ---- ThreadList ----

int ThreadList::count() const {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<int>(threads_.size());
}

void ThreadList::add(Thread* t) {
    std::lock_guard<std::mutex> l(mutex_);
    threads_.push_back(t);
}

void ThreadList::remove(Thread* t) {
    std::lock_guard<std::mutex> l(mutex_);
    threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
}

// ---- Thread ----

struct Thread::StartArgs {
    Thread* record = nullptr;
    void (*fn1)(void*) = nullptr;
    void (*fn2)(void*, void*) = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    int flags = 0;
};

namespace {
// Storage whose destructor does nothing, constant-initialised so that no thread can see it unmade.
union ThreadListStorage {
    constexpr ThreadListStorage() : list() {}
    ~ThreadListStorage() {}
    ThreadList list;
};
constinit ThreadListStorage thread_list_storage;
}  // namespace

thread_local Thread* Thread::origin_thread = Thread::adopt_calling_thread();
ThreadList& Thread::active_thread_list = thread_list_storage.list;
ThreadAttrs Thread::default_attrs;

Thread::Thread(const char* name) : name_(name ? name : ""), locks_(std::make_shared<ThreadLocks>()) {
    locks_->set_name(name_.c_str());
}

Thread::~Thread() = default;

Thread* Thread::adopt_calling_thread() {
    if (t_starting) return t_starting;
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    t_record = std::make_unique<Thread>(name);
    t_record->locks_ = ThreadLocks::current_shared();
    t_record->locks_->set_name(name);
    return t_record.get();
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name) {
    int rc = origin_thread->do_start(attrs, fn, arg, flags, name);
    report_start(kStartOne, rc);
    return rc;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags,
                  const char* name) {
    int rc = origin_thread->do_start(attrs, fn, arg1, arg2, flags, name);
    report_start(kStartTwo, rc);
    return rc;
}

int Thread::do_start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name) {
    auto* args = new StartArgs;
    args->fn1 = fn;
    args->arg1 = arg;
    args->flags = flags;
    args->record = new Thread(name);
    return launch(attrs, args);
}

int Thread::do_start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags,
                     const char* name) {
    auto* args = new StartArgs;
    args->fn2 = fn;
    args->arg1 = arg1;
    args->arg2 = arg2;
    args->flags = flags;
    args->record = new Thread(name);
    return launch(attrs, args);
}

int Thread::launch(ThreadAttrs& attrs, StartArgs* args) {
    initialize();
    Thread* record = args->record;
    const int number = record->number_ = ++g_next_number;
    active_thread_list.add(record);
    {
        std::lock_guard<std::mutex> l(g_sync_mutex);
        ++g_starting;
    }
    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa, attrs.detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (attrs.stack_size > 0) pthread_attr_setstacksize(&pa, attrs.stack_size);
    pthread_t tid;
    int err;
    {
        std::lock_guard<std::mutex> l(g_join_mutex);
        err = pthread_create(&tid, &pa, &Thread::run, args);
        if (err == 0 && !attrs.detached) g_joinable.emplace(number, tid);
    }
    pthread_attr_destroy(&pa);
    if (err != 0) {
        active_thread_list.remove(record);
        {
            std::lock_guard<std::mutex> l(g_sync_mutex);
            --g_starting;
        }
        g_sync_cv.notify_all();
        delete record;
        delete args;
        return -err;
    }
    return number;  // the record may already be gone with its thread
}

void* Thread::run(void* start_args) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(start_args));
    Thread* record = args->record;
    thread_internal::block_async_signals();
    t_starting = record;
    t_record.reset(record);
    ThreadLocks::adopt(record->locks_);
    origin_thread = record;
    pthread_setname_np(pthread_self(), record->name_.substr(0, 15).c_str());
    {
        std::lock_guard<std::mutex> l(g_sync_mutex);
        --g_starting;
    }
    g_sync_cv.notify_all();

    // The configuration first, then the control lock, in the handlers' order: a thread that held control
    // while it waited behind a reconfiguration (which waits for the handlers' read holds) would deadlock
    // with a handler that holds the configuration and waits for control.
    SemaphoreConfig* config = args->flags & kWithoutConfig ? nullptr : SemaphoreConfig::process_lock();
    if (config) config->pr();
    if (args->flags & kWithControl) gainControl();
    if (args->fn1)
        args->fn1(args->arg1);
    else
        args->fn2(args->arg1, args->arg2);
    if (config && SemaphoreConfig::process_lock() == config)
        while (config->held_here() > 0) config->v();
    loseControl();
    active_thread_list.remove(record);
    return nullptr;
}

int Thread::join(int number) {
    pthread_t tid;
    {
        std::lock_guard<std::mutex> l(g_join_mutex);
        auto it = g_joinable.find(number);
        if (it == g_joinable.end()) return -ESRCH;
        if (pthread_equal(it->second, pthread_self())) return -EDEADLK;
        tid = it->second;
        g_joinable.erase(it);
    }
    int err = pthread_join(tid, nullptr);
    return -err;
}

int Thread::detach(int number) {
    std::lock_guard<std::mutex> l(g_join_mutex);
    auto it = g_joinable.find(number);
    if (it == g_joinable.end()) return -ESRCH;
    int err = pthread_detach(it->second);
    g_joinable.erase(it);
    return -err;
}

void Thread::gainControl() {
    if (t_has_control) return;
    std::unique_lock<std::mutex> l(g_control_mutex);
    uint64_t ticket = g_next_ticket++;
    g_control_cv.wait(l, [&] { return g_serving == ticket; });
    t_has_control = true;
}

void Thread::loseControl() {
    if (!t_has_control) return;
    {
        std::lock_guard<std::mutex> l(g_control_mutex);
        ++g_serving;
    }
    t_has_control = false;
    g_control_cv.notify_all();
}

bool Thread::hasControl() { return t_has_control; }

void Thread::synchronize() {
    std::unique_lock<std::mutex> l(g_sync_mutex);
    g_sync_cv.wait(l, [] { return g_starting == 0; });
}

void Thread::initialize() {
    std::call_once(g_init_once, [] {
        thread_internal::block_async_signals();
        signal(SIGPIPE, SIG_IGN);
        // From now on the blocked signals reach only this thread, which applies the handlers or, for an
        // unregistered signal, the default action.
        std::thread(signal_loop).detach();
    });
}

Thread::SignalHandler Thread::register_signal_handler(int sig, SignalHandler handler) {
    initialize();
    if (sig <= 0 || sig >= NSIG) return nullptr;
    std::lock_guard<std::mutex> l(g_signal_mutex);
    SignalHandler previous = g_handlers[sig];
    g_handlers[sig] = handler;
    return previous;
}

void Thread::ignore_signal(int sig) {
    if (sig <= 0 || sig >= NSIG) return;
    {
        std::lock_guard<std::mutex> l(g_signal_mutex);
        g_handlers[sig] = nullptr;
    }
    signal(sig, SIG_IGN);
}
