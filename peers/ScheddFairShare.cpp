// The schedd's fair-share table, its file in SPOOL, its sends and the central manager's orders.
#include "peers/ScheddFairShare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "job/Element.h"
#include "job/JobQueue.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "net/AllCommands.h"
#include "peers/PeerProcess.h"
#include "peers/Schedd.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "util/FileWrite.h"

namespace {

// Keeps CPU usage per user and per group in one table guarded by that table's own lock, saves it
// to a file in the spool and reports it to the central manager. open loads the file; addUsage,
// reset and restore change the table and rewrite the file while still holding the write lock.
// sendSoon either calls sendNow or arms a timer, and sendNow queues a snapshot whose answer comes
// back through setCmAnswer, where 0 stops later sends. A FairShareOrder empties or replaces the
// table and then sends at once.
constexpr const char* kFn = "ScheddFairShare";
constexpr int kFairShareCommand = 155;
// A file larger than this is not a table this schedd wrote.
constexpr size_t kMaxFile = 64u << 20;

Schedd* the_schedd() { return dynamic_cast<Schedd*>(PeerProcess::thePeer); }

// Copies every record of from into to (to is not shared yet).
void copy_records(const FairShareHashtable& from, FairShareHashtable& to) {
    // Each record is cloned and filed under the clone's own key, so the two tables share no record
    // and the target can be used after the source's lock is released.
    for (const auto& [key, record] : from.records()) {
        auto* copy = new FairShareData;
        copy->copyFrom(*record);
        to.do_insert(copy->key_, copy);
    }
}

bool read_file(const string& path, std::vector<char>* out) {
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out->insert(out->end(), buf, buf + n);
        if (out->size() > kMaxFile) break;
    }
    ::close(fd);
    // Only a clean end of file leaves n at 0. A read error leaves -1 and the size limit breaks out
    // with n above 0, so a partly read file is never reported as read.
    return n == 0;
}

}  // namespace

ScheddFairShare::ScheddFairShare() : table_("ScheddFairShareHashtable") {}

ScheddFairShare::~ScheddFairShare() { stop(); }

void ScheddFairShare::open(const string& spool, const string& host) {
    path_ = spool;
    path_ += "/";
    path_ += kFileName;
    host_ = host;
    std::vector<char> bytes;
    if (!read_file(path_, &bytes)) {
        if (errno != ENOENT)
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: cannot read %s: %s; the table starts empty.\n", kFn,
                     path_.c_str(), std::strerror(errno));
        return;
    }
    OxMemoryStream s(bytes.data(), bytes.size());
    s.decode();
    string name;
    // Decoding goes into a local table, so a truncated or foreign file leaves table_ untouched.
    // The name is read first because store_locked writes it first; it is not compared.
    FairShareHashtable read("ScheddFairShareHashtable");
    if (!s.route(name) || !read.route(s)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: %s does not hold a fair share table; the table starts empty.\n",
                 kFn, path_.c_str());
        return;
    }
    table_.writeLock(kFn);
    copy_records(read, table_);
    table_.unlock(kFn);
    dprintfx(D_ALWAYS, "FAIRSHARE: %s: %d records read from %s.\n", kFn, read.size(), path_.c_str());
}

void ScheddFairShare::stop() {
    // Once the flag is set under the lock, a sendSoon that takes the lock later arms no timer and
    // a sendNow queues nothing.
    table_.writeLock(kFn);
    stopped_ = true;
    table_.unlock(kFn);
    timer_.cancel();
}

// The caller holds the write lock. Before open has set the path this returns false and writes
// nothing.
bool ScheddFairShare::store_locked() {
    if (path_.empty()) return false;
    OxMemoryStream s;
    s.encode();
    string name = table_.name();
    if (!s.route(name) || !table_.route(s) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: cannot encode the fair share table.\n", kFn);
        return false;
    }
    // The whole table is encoded in memory before the file is touched, so a failed encoding leaves
    // the previous file as it was.
    const std::vector<char>& bytes = s.bytes();
    // The spool's temporary-file prefix: a file a crash leaves behind is removed when the spool opens.
    const std::string file(path_.c_str());
    // The text up to and including the last slash is kept: for /a/b/table the temporary file is
    // created in /a/b/, beside its target.
    std::string tmp = file.substr(0, file.rfind('/') + 1) + JobQueue::kTempPrefix + kFileName + ".XXXXXX";
    const bool ok = replace_synced(file, tmp, bytes.data(), bytes.size(), 0600) == 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: cannot store the fair share table in %s: %s\n", kFn,
                 path_.c_str(), std::strerror(errno));
    }
    return ok;
}

void ScheddFairShare::add_locked(int type, const string& name, double seconds, int64_t now) {
    FairShareData* r = table_.find(type, name.view());
    if (!r) {
        r = new FairShareData(name, type, 0, 0, now);
        table_.do_insert(r->key_, r);
    }
    // The usage already held is brought up to now before the new seconds are added, so the new
    // seconds are not aged for time before they were reported.
    r->update(now);
    r->cpu_ += seconds;
}

void ScheddFairShare::addUsage(const string& owner, const string& group, double cpuSeconds) {
    // The second test is true only for NaN, which would otherwise stay in the sum through every
    // later addition.
    if (cpuSeconds < 0 || cpuSeconds != cpuSeconds) cpuSeconds = 0;
    const int64_t now = Clock::get().now();
    table_.writeLock(kFn);
    // User and group are each charged the full amount: 10 seconds add 10 to both records. An empty
    // name gets no record.
    if (!owner.empty()) add_locked(FairShare::kUser, owner, cpuSeconds, now);
    if (!group.empty()) add_locked(FairShare::kGroup, group, cpuSeconds, now);
    store_locked();
    table_.unlock(kFn);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %f CPU seconds added for user %s and group %s.\n", kFn, cpuSeconds,
             owner.c_str(), group.c_str());
    // Called after the unlock because sendSoon takes the same write lock.
    sendSoon();
}

bool ScheddFairShare::reset() {
    table_.writeLock(kFn);
    table_.do_clear();
    const bool ok = store_locked();
    table_.unlock(kFn);
    return ok;
}

bool ScheddFairShare::restore(const FairShareHashtable& restored) {
    table_.writeLock(kFn);
    // Clearing first makes this a replacement, not a merge: a record absent from restored
    // disappears.
    table_.do_clear();
    copy_records(restored, table_);
    const bool ok = store_locked();
    table_.unlock(kFn);
    return ok;
}

void ScheddFairShare::sendNow() {
    auto copy = std::make_unique<FairShareHashtable>((string("Schedd::") += host_).c_str());
    table_.writeLock(kFn);
    // Cleared before the early return as well; left set, it would keep sendSoon from arming the
    // timer again.
    send_armed_ = false;
    if (stopped_ || cm_answer_ == 0) {
        table_.unlock(kFn);
        return;
    }
    table_.update_all(kFn, Clock::get().now());
    // The transaction gets its own copy, so the network transfer later runs without holding the
    // table's lock.
    copy_records(table_, *copy);
    last_send_ms_ = Clock::get().steady_ms();
    table_.unlock(kFn);
    PeerProcess* peer = PeerProcess::thePeer;
    if (peer) peer->queueNegotiator(new ScheddFairShareSend(*this, std::move(copy)));
}

void ScheddFairShare::sendSoon() {
    table_.writeLock(kFn);
    const int64_t since = Clock::get().steady_ms() - last_send_ms_;
    // A last send time of 0 means nothing has been sent yet, so the first usage goes out without
    // waiting.
    const bool now = last_send_ms_ == 0 || since >= kSendIntervalMs;
    const bool arm = !now && !send_armed_ && !stopped_;
    if (arm) send_armed_ = true;
    table_.unlock(kFn);
    if (now) {
        sendNow();
        return;
    }
    // The timer covers only the rest of the interval: if that were 1000 ms and the last send 300
    // ms ago, it would wait 700. Calls made meanwhile arm nothing more, as the send takes the
    // whole table as it then stands.
    if (arm) timer_.enable(static_cast<long>(kSendIntervalMs - since), trigger_);
}

void ScheddFairShare::setCmAnswer(int answer) {
    // A negative answer is no answer, so the last valid one stays in force.
    if (answer < 0) return;
    table_.writeLock(kFn);
    cm_answer_ = answer;
    table_.unlock(kFn);
    // The central manager decays by its own interval: the schedd follows it.
    if (answer > 0) FairShare::fair_share_interval.store(answer);
}

int ScheddFairShare::cmAnswer() {
    table_.readLock(kFn);
    const int a = cm_answer_;
    table_.unlock(kFn);
    return a;
}

double ScheddFairShare::usageOf(int type, const string& name) {
    table_.readLock(kFn);
    FairShareData* r = table_.find(type, name.view());
    // -1 tells a missing record from one with zero usage. The value is as of the record's last
    // update, not aged to the present.
    const double v = r ? r->cpu_ : -1;
    table_.unlock(kFn);
    return v;
}

int ScheddFairShare::records() {
    table_.readLock(kFn);
    const int n = table_.size();
    table_.unlock(kFn);
    return n;
}

// ---- sendFairShareData 153 ----

ScheddFairShareSend::ScheddFairShareSend(ScheddFairShare& owner, std::unique_ptr<FairShareHashtable> copy)
    : OutboundTransAction(SEND_FAIR_SHARE_DATA, 1), owner_(owner), copy_(std::move(copy)) {}

void ScheddFairShareSend::do_command() {
    OxStream& s = *stream_;
    string name = copy_->name();
    status_ = s.route(name) && copy_->route(s) && s.endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: cannot send the fair share table to the central manager.\n", kFn);
        return;
    }
    int answer = -1;
    if (!(status_ = receive_ack(answer))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: no answer from the central manager to sendFairShareData.\n", kFn);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: sendFairShareData of %d records answered %d.\n", kFn, copy_->size(), answer);
    owner_.setCmAnswer(answer);
}

// ---- FairShareOrder 155 ----

void ScheddFairShareOrder::set_thread_control() { Thread::loseControl(); }

void ScheddFairShareOrder::do_command() {
    OxStream& s = *stream_;
    Schedd* schedd = the_schedd();
    const string from = machine() ? machine()->name() : string();
    // The sender is checked before anything is read from the stream.
    if (!schedd || !schedd->fromCentralManager(*this, "FairShareOrder")) {
        status_ = 0;
        return;
    }
    s.decode();
    int order = -1;
    string name;
    FairShareHashtable restored("RestoredFairShareHashtable");
    status_ = s.route(order);
    // Only a restore carries a name and a table after the order number; a reset has nothing more
    // to decode.
    if (status_ && order == FairShare::kRestore) status_ = s.route(name) && restored.route(s);
    if (status_) status_ = s.skiprecord();
    if (!status_ || (order != FairShare::kReset && order != FairShare::kRestore)) {
        dprintfx(D_ALWAYS, "FairShareOrder from %s: cannot read the order.\n", from.c_str());
        // An unreadable or unknown order is answered -1 before the table is touched.
        status_ = send_ack(-1);
        return;
    }
    dprintfx(D_ALWAYS, "Got FairShareOrder %s from %s (%d records).\n", FairShare::orderName(order), from.c_str(),
             restored.size());
    ScheddFairShare& fs = schedd->fairShare();
    const bool stored = order == FairShare::kReset ? fs.reset() : fs.restore(restored);
    status_ = send_ack(stored ? 0 : -1);
    // After a reset the central manager hears the new table at once.
    if (stored) fs.sendNow();
}
