// Machine queues: the order list and its thread, delivery over the network and in-process runs.
#include "net/NetMachineQueue.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "config/HostUser.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConfigHold.h"
#include "net/ConnectionHeader.h"
#include "net/MachineEndpoints.h"
#include "net/NetProcess.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "util/TextHelpers.h"

namespace {

// Upper bound of the back-off between two attempts, in milliseconds; retryBackoffMs() never
// answers more than this.
constexpr int kMaxBackoffMs = 60000;

// The machine record may be null, since a queue can be made for a machine that has none; nothing
// is counted then.
void count(Machine* m, int type) {
    if (m) m->transactionCounter().incrData(type);
}

// Gives an order up without sending it: purged, dequeued, the queue's reference released.
void drop(OutboundTransAction* t) {
    // The reference goes last, because it may be the one that keeps the order alive, and purge()
    // and dequeued() still need the order.
    t->purge();
    t->dequeued();
    t->rel_ref("MachineQueue");
}

// The channel of one delivery. While the configuration lock is held (the order being encoded) what is written
// stays in memory; the first read (the peer's answer) or the end of the order gives the lock up and sends it.
// So nothing waits for the peer under the lock: a dead peer stalls its own queue, not a reconfiguration.
class EncodingHoldDescriptor : public StreamDescriptor {
public:
    EncodingHoldDescriptor(int fd, ConfigWorkHold& hold) : fd_(fd, false), hold_(hold) {}

    int fd() const override { return fd_.fd(); }
    int read(void* buf, unsigned len) override {
        // Set before the read and whatever it returns, so even a failed read makes readAnswer()
        // true and StreamMachineQueue::attempt() skips its wait for the peer to close.
        read_ = true;
        // The request must be on its way before its answer can be awaited. When it could not be
        // sent the read fails at once instead of waiting out the time-out.
        return release() ? fd_.read(buf, len) : -1;
    }
    int write(const void* buf, unsigned len) override {
        // Under the lock a write reports full success though nothing has been sent; a later
        // failure to send shows only through release() and error().
        if (hold_.held()) {
            const char* bytes = static_cast<const char*>(buf);
            pending_.insert(pending_.end(), bytes, bytes + len);
            return static_cast<int>(len);
        }
        // Once the lock is gone pending_ is empty and release() merely reports the earlier
        // outcome, so after one failed send every later write fails too.
        return release() ? fd_.write(buf, len) : -1;
    }

    // Gives the lock up and sends what was written under it; false when that could not be sent.
    bool release() {
        // The lock goes before the write below, which may block on a slow peer. Calling release()
        // again is harmless: with nothing pending it only repeats the result.
        hold_.release();
        if (!pending_.empty()) {
            // EIO stands in when errno is 0, because an error_ of 0 means success. The bytes are
            // discarded after a failure as well, so they are not sent twice.
            if (fd_.write(pending_.data(), static_cast<unsigned>(pending_.size())) < 0)
                error_ = errno ? errno : EIO;
            pending_.clear();
            pending_.shrink_to_fit();
        }
        return error_ == 0;
    }
    // Why sending failed.
    int error() const { return error_; }
    // Whether the order read anything of the peer (an answer).
    bool readAnswer() const { return read_; }

private:
    FdDescriptor fd_;
    ConfigWorkHold& hold_;
    std::vector<char> pending_;
    int error_ = 0;
    bool read_ = false;
};

}  // namespace

// ---- ThreadedMachineQueue ----

ThreadedMachineQueue::ThreadedMachineQueue(const char* name, Machine* machine) : MachineQueue(name, machine) {}

// Derived classes call stop() in their own destructors too: the thread calls the virtual
// attempt(), so it must have ended before the derived part is destroyed. This later call then
// finds no thread to join and an empty list.
ThreadedMachineQueue::~ThreadedMachineQueue() { stop(); }

// Answers 0 when the order is queued and -1 when it is null or the queue is stopping. The queue
// holds its own reference from here until finish() or drop() releases it.
int ThreadedMachineQueue::enqueue(OutboundTransAction* t) {
    if (!t) return -1;
    t->get_ref("MachineQueue");
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (stopping_) {
            // Never handed over: not enqueued, so not dequeued either.
            t->purge();
            t->rel_ref("MachineQueue");
            return -1;
        }
    }
    // Called without the mutex and before the order is in the list, so the thread cannot reach
    // dequeued() before enqueued() has returned.
    t->enqueued(this);
    std::lock_guard<std::mutex> l(mutex_);
    // Tested again because the mutex was free during enqueued() and stop() may have run in
    // between; an order added after that would never be taken.
    if (stopping_) {
        drop(t);
        return -1;
    }
    orders_.push_back(t);
    // The thread starts with the first order, so a queue that is never used costs none. It blocks
    // on the mutex in run() until this call lets go.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return 0;
}

// Empties the queue without stopping it. With A being sent and B and C behind it, B and C are
// dropped, A is purged but stays in the list until finish() takes it off, and the answer is 3.
int ThreadedMachineQueue::drain() {
    std::deque<OutboundTransAction*> gone;
    OutboundTransAction* inflight = nullptr;
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (OutboundTransAction* t : orders_) {
            // current_ also covers an order waiting out its back-off. When the thread has taken
            // none up, current_ is null and all orders go.
            if (t == current_)
                inflight = t;
            else
                gone.push_back(t);
        }
        orders_.erase(std::remove_if(orders_.begin(), orders_.end(),
                                     [&](OutboundTransAction* t) { return t != current_; }),
                      orders_.end());
    }
    // The order being sent finishes its attempt but is not sent again.
    if (inflight) inflight->purge();
    // Runs after the mutex is released: it is not recursive, and purged() and pending() of this
    // queue lock it.
    for (OutboundTransAction* t : gone) drop(t);
    return static_cast<int>(gone.size()) + (inflight ? 1 : 0);
}

// Cuts the back-off short when t is the order waiting for its retry, so run() finishes it now
// instead of up to a minute later. current_wait_ points at an event on the stack of waitRetry()
// and may be used only under mutex_.
void ThreadedMachineQueue::purged(OutboundTransAction* t) {
    std::lock_guard<std::mutex> l(mutex_);
    if (t == current_ && current_wait_) current_wait_->post_ready();
    cv_.notify_all();
}

// Includes the order being sent or waiting for a retry, which stays in the list until finish()
// removes it.
int ThreadedMachineQueue::pending() const {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<int>(orders_.size());
}

// A back-off ends at once, but an attempt in progress runs to its end and the join waits for it.
// Can be called repeatedly.
void ThreadedMachineQueue::stop() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
        if (current_wait_) current_wait_->post_ready();
        cv_.notify_all();
    }
    // A thread cannot join itself, so a stop() that comes from the queue's own thread skips the
    // join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::deque<OutboundTransAction*> rest;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Swapped out under the mutex and dropped outside it. An order whose retry was interrupted
        // is still in the list and is dropped here with the rest.
        rest.swap(orders_);
        current_ = nullptr;
    }
    for (OutboundTransAction* t : rest) drop(t);
}

int ThreadedMachineQueue::attempts() const {
    std::lock_guard<std::mutex> l(mutex_);
    return attempts_;
}

int ThreadedMachineQueue::failures() const {
    std::lock_guard<std::mutex> l(mutex_);
    return failures_;
}

int ThreadedMachineQueue::retryWaits() const {
    std::lock_guard<std::mutex> l(mutex_);
    return retry_waits_;
}

// The time limit runs on real time, not on the platform clock that the back-off uses, so it
// expires even while a test holds that clock still.
bool ThreadedMachineQueue::waitForRetryWaits(int n, int realTimeoutMs) const {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::milliseconds(realTimeoutMs), [&] { return retry_waits_ >= n; });
}

// An empty list is not enough: finish() removes the order before it calls dequeued(), and leaving_
// covers that gap.
bool ThreadedMachineQueue::waitUntilEmpty(int realTimeoutMs) const {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::milliseconds(realTimeoutMs),
                        [&] { return orders_.empty() && leaving_ == 0; });
}

int ThreadedMachineQueue::retryDelayMs(OutboundTransAction* t, int failures) {
    if (t->reInit(failures) == 0) return -1;
    return StreamMachineQueue::retryBackoffMs(failures);
}

// The thread's loop: it takes the front order, attempts it, and either finishes it or waits and
// attempts it again.
void ThreadedMachineQueue::run() {
    OutboundTransAction* last = nullptr;
    int failures = 0;
    for (;;) {
        OutboundTransAction* t;
        {
            std::unique_lock<std::mutex> l(mutex_);
            cv_.wait(l, [this] { return stopping_ || !orders_.empty(); });
            if (stopping_) return;
            // The order is looked at, not removed. It keeps the front place through its retries,
            // so later orders wait behind it and the queue order holds.
            t = orders_.front();
            current_ = t;
        }
        if (t != last) {
            last = t;
            failures = 0;
        }
        // Purged while it waited in the list or during its back-off: it leaves without another
        // attempt.
        if (t->purged()) {
            finish(t);
            continue;
        }
        // Each attempt takes the configuration lock for the part that needs it (StreamMachineQueue: the
        // encoding).
        const bool ok = attempt(t);
        // Called without the mutex, so the observer may ask the queue for its counters; attempts()
        // does not include this attempt yet.
        if (observer_) observer_(ok);
        {
            std::lock_guard<std::mutex> l(mutex_);
            ++attempts_;
            if (!ok) ++failures_;
        }
        if (ok || t->purged()) {
            finish(t);
            continue;
        }
        // The count is raised first, so the first failure asks reInit(1) and, with the standard
        // back-off, waits 2000 ms.
        int delay = retryDelayMs(t, ++failures);
        if (delay < 0 || t->purged()) {
            finish(t);
            continue;
        }
        // False means the queue is stopping. The order is left in the list on purpose, for stop()
        // to drop.
        if (!waitRetry(delay, t)) return;
    }
}

// The common end of an order that was delivered, purged or given up.
void ThreadedMachineQueue::finish(OutboundTransAction* t) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = std::find(orders_.begin(), orders_.end(), t);
        if (it == orders_.end()) return;  // dropped by drain or stop meanwhile
        orders_.erase(it);
        if (current_ == t) current_ = nullptr;
        // Raised in the same locked section as the removal, so waitUntilEmpty() cannot see an
        // empty list while dequeued() is still to come.
        ++leaving_;
    }
    t->dequeued();
    t->rel_ref("MachineQueue");
    std::lock_guard<std::mutex> l(mutex_);
    --leaving_;
    cv_.notify_all();
}

// Answers true both when the delay has passed and when a purge cut it short; run() tells the two
// apart by testing purged() at its next turn.
bool ThreadedMachineQueue::waitRetry(int delayMs, OutboundTransAction* t) {
    Event ev("MachineQueue retry");
    Timer timer;  // cancelled before the event goes
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Both tests share the locked section that publishes current_wait_. A stop or purge is
        // thus either seen here or finds the event to post; none falls in between and leaves the
        // thread asleep.
        if (stopping_) return false;
        if (t->purged()) return true;
        current_wait_ = &ev;
        // Armed before the wait is announced, so a clock moved after the announcement finds the timer.
        timer.enable(delayMs, ev);
        ++retry_waits_;
        cv_.notify_all();
    }
    ev.wait();
    timer.cancel();
    std::lock_guard<std::mutex> l(mutex_);
    // Cleared under the mutex before the event goes out of scope, so purged() and stop() cannot
    // post to a destroyed event.
    current_wait_ = nullptr;
    return !stopping_;
}

// ---- StreamMachineQueue ----

StreamMachineQueue::StreamMachineQueue(const char* name, Machine* machine, const char* host, int port)
    : ThreadedMachineQueue(name, machine), host_(host), port_(port) {
    target_ = string::format("%s port %d", host, port);
    takeProcessSettings();
}

StreamMachineQueue::StreamMachineQueue(const char* name, Machine* machine, const char* unixPath)
    : ThreadedMachineQueue(name, machine), unix_path_(unixPath) {
    target_ = string::format("unix socket %s", unixPath);
    takeProcessSettings();
}

StreamMachineQueue::~StreamMachineQueue() { stop(); }

// Without a process object the time-outs keep their defaults of 30 and 60 seconds and the socket
// path of munged stays empty, unless the setters change them.
void StreamMachineQueue::takeProcessSettings() {
    if (NetProcess* p = NetProcess::theNetProcess) {
        const NetConfig& nc = p->netConfig();
        sender_ = nc.hostName;
        munge_socket_ = nc.mungeSocket;
        connect_timeout_ms_ = nc.connectTimeoutMs;
        read_timeout_ms_ = nc.readTimeoutMs;
    }
    if (sender_.empty()) sender_ = OfficialHostname();
}

// 1 gives 2000 ms, 5 gives 32000 and 6 gives 60000 instead of 64000. Returning early from 6 on
// also keeps the shift from overflowing for large counts.
int StreamMachineQueue::retryBackoffMs(int failures) {
    if (failures < 1) failures = 1;
    if (failures >= 6) return kMaxBackoffMs;
    return std::min(kMaxBackoffMs, 1000 << failures);
}

// Makes the credential, connects, encodes header and order under the configuration lock, then
// sends and waits for the peer. True means delivered; on false run() asks the order whether to
// retry.
bool StreamMachineQueue::attempt(OutboundTransAction* t) {
    Machine* m = machine();
    count(m, TransActionCounter::kTotalConnections);
    count(m, TransActionCounter::kTotalOutTransactions);
    const char* what = transaction_name(t->command());
    string why;
    ConnectionHeader header;
    header.command = t->command();
    header.host = sender_;
    // The credential is made before connecting: the peer gives the whole first record a short deadline
    // from the moment it accepts, and munged may be slow on a loaded machine.
    if (unix_path_.empty()) {
        string cred;
        if (munge_encode_credential(munge_socket_.c_str(), credential_payload(header.command, sender_), &cred,
                                    &why) != 0) {
            count(m, TransActionCounter::kFailedOutTransactions);
            dprintfx(1, "%s: Cannot make a credential for %s to %s: %s\n", name().c_str(), what,
                     target_.c_str(), why.c_str());
            return false;
        }
        header.credential.assign(cred.data(), cred.length());
    }
    Socket* s = unix_path_.empty() ? Socket::connectTcp(host_.c_str(), port_, connect_timeout_ms_, &why)
                                   : Socket::connectUnix(unix_path_.c_str(), &why);
    if (!s) {
        count(m, TransActionCounter::kFailedConnections);
        count(m, TransActionCounter::kFailedOutTransactions);
        dprintfx(1, "%s: Cannot connect to %s for %s: %s\n", name().c_str(), target_.c_str(), what, why.c_str());
        return false;
    }
    s->setTimeouts(read_timeout_ms_, read_timeout_ms_);
    int status = 0;
    {
        // Held for the encoding only: the channel gives it up before the first byte goes to the peer.
        ConfigWorkHold hold;
        // Declared before the stream and so destroyed after it: the channel inside the stream
        // keeps a reference to this hold.
        hold.take();
        auto channel = std::make_unique<EncodingHoldDescriptor>(s->fd(), hold);
        // The stream takes over the channel, so this plain pointer is good only until the end of
        // this block.
        EncodingHoldDescriptor* sent = channel.get();
        OxStream stream(std::move(channel), XDR_ENCODE);
        if (!header.encode(stream)) {
            dprintfx(1, "%s: Cannot send the header of %s to %s.\n", name().c_str(), what, target_.c_str());
        } else {
            // A negative version means that the peer's is not known, and the stream then keeps its
            // default. The header is already encoded at this point, so the setting affects the
            // order only.
            if (m && m->getLastKnownVersion() >= 0) stream.setPeerVersion(m->getLastKnownVersion());
            status = t->executeCommand(&stream);
        }
        // An order that wrote without reading an answer is delivered only once its bytes are sent.
        if (!sent->release()) {
            dprintfx(1, "%s: Cannot send %s to %s: %s\n", name().c_str(), what, target_.c_str(),
                     std::strerror(sent->error()));
            status = 0;
        }
        // An order without an answer is done once the peer has served it and closed (or the read time-out
        // passed; it was delivered either way): so the queue keeps at most one connection of the peer busy,
        // and a burst of such orders cannot take every connection thread the peer has.
        if (status != 0 && !sent->readAnswer()) {
            ::shutdown(s->fd(), SHUT_WR);
            // One deadline for the whole wait, so a peer that keeps sending single bytes cannot
            // prolong it. The bytes are discarded.
            const int64_t deadline = Clock::get().steady_ms() + read_timeout_ms_;
            char c;
            while (s->readWithin(&c, 1, deadline) == 1) {
            }
        }
    }
    // Comes after the block, because the stream's channel works on this socket's descriptor until
    // it is destroyed.
    delete s;
    if (status == 0) count(m, TransActionCounter::kFailedOutTransactions);
    return status != 0;
}

// ---- LocalMachineQueue ----

LocalMachineQueue::LocalMachineQueue(const char* name, Machine* machine) : ThreadedMachineQueue(name, machine) {}

LocalMachineQueue::~LocalMachineQueue() { stop(); }

// Unlike a stream delivery, the configuration lock is held for the whole run, as there is no peer
// to wait for.
bool LocalMachineQueue::attempt(OutboundTransAction* t) {
    ConfigWorkHold hold;
    hold.take();
    count(machine(), TransActionCounter::kTotalOutTransactions);
    t->setStream(nullptr);
    // Starts as success, so a transaction that never sets its status counts as done; one that
    // fails must set it to 0.
    t->setStatus(1);
    while (t->reExecute() == 0) {
    }
    // A transaction may end with the process-wide control lock taken; without this the thread
    // would keep it while it waits for the next order.
    Thread::loseControl();
    if (t->status() == 0) count(machine(), TransActionCounter::kFailedOutTransactions);
    return t->status() != 0;
}

// ---- RefusingMachineQueue ----

RefusingMachineQueue::RefusingMachineQueue(const char* name, Machine* machine, const char* why)
    : MachineQueue(name, machine), why_(why ? why : "") {}

// The order never enters a queue, so neither enqueued() nor dequeued() is called. The reference
// held around purge() keeps it alive until the last use.
int RefusingMachineQueue::enqueue(OutboundTransAction* t) {
    if (!t) return -1;
    t->get_ref("MachineQueue");
    dprintfx(1, "%s: %s is not sent: %s.\n", name().c_str(), transaction_name(t->command()), why_.c_str());
    t->purge();
    t->rel_ref("MachineQueue");
    return -1;
}

// ---- the queue maker ----

// ---- DgramMachineQueue ----

DgramMachineQueue::DgramMachineQueue(const char* name, Machine* machine, const char* host, int port)
    : ThreadedMachineQueue(name, machine), host_(host), port_(port) {
    if (NetProcess* p = NetProcess::theNetProcess) {
        sender_ = p->netConfig().hostName;
        munge_socket_ = p->netConfig().mungeSocket;
    }
}

DgramMachineQueue::~DgramMachineQueue() { stop(); }

// Encodes header and order into memory first, since the size must be known before anything is
// sent. True means that the system accepted the datagram, not that the master received it.
bool DgramMachineQueue::attempt(OutboundTransAction* t) {
    Machine* m = machine();
    count(m, TransActionCounter::kTotalOutTransactions);
    const char* what = transaction_name(t->command());
    ConnectionHeader header;
    header.command = t->command();
    header.host = sender_;
    string cred, why;
    if (munge_encode_credential(munge_socket_.c_str(), credential_payload(header.command, sender_), &cred, &why) != 0) {
        count(m, TransActionCounter::kFailedOutTransactions);
        dprintfx(1, "%s: Cannot make a credential for %s to %s: %s\n", name().c_str(), what, host_.c_str(), why.c_str());
        return false;
    }
    header.credential.assign(cred.data(), cred.length());
    auto buffer = std::make_unique<BufferDescriptor>();
    BufferDescriptor* out = buffer.get();
    int status = 0;
    {
        OxStream stream(std::move(buffer), XDR_ENCODE);
        if (header.encode(stream)) status = t->executeCommand(&stream);
        // 65000 bytes still go out, 65001 are refused. The attempt then fails like any other, and
        // reInit() decides on a retry.
        if (status && out->output().size() > kMaxDatagramBytes) {
            dprintfx(1, "%s: %s does not fit in a datagram.\n", name().c_str(), what);
            status = 0;
        }
        if (status) {
            // Refers to the buffer inside the stream, so the sending has to stay in the stream's
            // block.
            const std::vector<char>& bytes = out->output();
            addrinfo hints{};
            // The address family is left open, so the lookup can give both IPv4 and IPv6
            // addresses.
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* res = nullptr;
            const std::string service = std::to_string(port_);
            const int gai = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &res);
            // Up to here status meant that the encoding worked; from here on it means that a
            // datagram left.
            status = 0;
            if (gai != 0) {
                dprintfx(1, "%s: Cannot send %s to %s: %s\n", name().c_str(), what, host_.c_str(), gai_strerror(gai));
            } else {
                // Tries the addresses in turn and stops at the first that takes the whole
                // datagram, so it is not sent twice in one attempt.
                for (addrinfo* a = res; a && !status; a = a->ai_next) {
                    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
                    if (fd < 0) continue;
                    if (::sendto(fd, bytes.data(), bytes.size(), 0, a->ai_addr, a->ai_addrlen) ==
                        static_cast<ssize_t>(bytes.size()))
                        status = 1;
                    ::close(fd);
                }
                ::freeaddrinfo(res);
                if (!status) dprintfx(1, "%s: Cannot send %s to %s port %d.\n", name().c_str(), what, host_.c_str(), port_);
            }
        }
    }
    if (!status) count(m, TransActionCounter::kFailedOutTransactions);
    return status != 0;
}

MachineQueue* make_machine_queue(OxMachine& machine, MachineQueueKind kind) {
    return make_machine_queue(machine.name(), &machine, kind);
}

// The caller owns the queue returned. Its address is fixed now: a queue already made does not
// follow a later change of the endpoints.
MachineQueue* make_machine_queue(const string& machineName, Machine* record, MachineQueueKind kind) {
    const string name = string::format("%s queue of %s", machine_queue_kind_name(kind), machineName.c_str());
    if (kind == kLocalQueue) return new LocalMachineQueue(name.c_str(), record);
    NetConfig fallback;
    const NetConfig& nc = NetProcess::theNetProcess ? NetProcess::theNetProcess->netConfig() : fallback;
    // Returns before the test for this host, so datagrams go to the endpoint address even when the
    // machine is this one.
    if (kind == kDgramMasterQueue) {
        const DaemonEndpoint ep = machine_endpoint(machineName, EndpointDaemon::kMasterDgram);
        return new DgramMachineQueue(name.c_str(), record, ep.address.c_str(), ep.port);
    }
    // Any kind not matched below is treated as a master stream queue.
    EndpointDaemon daemon = EndpointDaemon::kMaster;
    const char* socket_name = kMasterUnixStreamFileName;
    if (kind == kScheddQueue) {
        daemon = EndpointDaemon::kSchedd;
        socket_name = kScheddUnixStreamFileName;
    } else if (kind == kStartdQueue) {
        daemon = EndpointDaemon::kStartd;
        socket_name = kStartdUnixStreamFileName;
    }
    // An empty host name matches no machine, so a process that does not know its own name uses
    // TCP.
    const bool this_host = !nc.hostName.empty() && strcasecmpx(machineName.c_str(), nc.hostName.c_str()) == 0;
    if (this_host && !nc.commDir.empty()) {
        // With COMM "/var/comm" a schedd queue on this host connects to
        // "/var/comm/Oxbar_schedd_stream".
        const string path = nc.commDir + "/" + socket_name;
        return new StreamMachineQueue(name.c_str(), record, path.c_str());
    }
    const DaemonEndpoint ep = machine_endpoint(machineName, daemon);
    return new StreamMachineQueue(name.c_str(), record, ep.address.c_str(), ep.port);
}
