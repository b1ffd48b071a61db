// The fair-share transactions and the orders they give the schedds.
#include "cm/transactions/FairShareCmd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/Scheduler.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmFairShare.h"
#include "cm/records/cmMachine.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/Element.h"
#include "job/FieldCodes.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/TextFormat.h"
#include "machine/OxCluster.h"
#include "net/ConfigHold.h"
#include "net/FairShareParms.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "util/FileWrite.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kFs = D_FAIRSHARE;
constexpr char kSendFn[] = "SendFairShareDataInboundTransaction";
constexpr const char* kOrderFn = "FairShareOrderOutboundTransaction";
constexpr char kOrderTag[] = "FairShareOrderBatch";
constexpr unsigned kQueryReplyTag = 0x3800009au;

// The negative results. A query sends one where the entry count would go and an order sends one as
// its ack, so they must stay below zero: the query's reply tests entries >= 0 to tell a count from
// a refusal.
enum : int {
    kApiCantTransmit = -6,
    kApiScheddDown = -38,
    kApiNotSupported = -39,
    kApiNotEnabled = -40,
    kApiNoPermission = -41,
    kApiCantReadFile = -42,
    kApiCantWriteFile = -43,
};

const char* yes_no(bool b) { return b ? "true" : "false"; }

// The configuration held for read while it is looked at (taken before any other lock).
class ConfigRead {
public:
    ConfigRead() { OxConfig::config_lock().pr(); }
    ~ConfigRead() { OxConfig::config_lock().v(); }
    // A copy would let go of the same read lock a second time in its destructor.
    ConfigRead(const ConfigRead&) = delete;
    ConfigRead& operator=(const ConfigRead&) = delete;
};

// Fills text whatever the result, so that a refusal can name the scheduler that is configured.
// With no cluster, text is empty and the answer is false.
bool backfill_scheduler(string* text) {
    ConfigRead held;
    OxCluster* cluster = OxConfig::this_cluster();
    *text = cluster ? cluster->settings().scheduler_type_text : string();
    return cluster && cluster->scheduler_type() == kSchedulerBackfill;
}

// Reads the current total at each call, so two calls within one request may differ if the
// configuration changes in between.
bool fair_share_on() { return FairShare::isOn(FairShare::fair_share_total_shares.load()); }

// The allocated shares of a user or group: its record's, else its stanza's (or the default stanza's), else 0.
// No record is created. REQUIRES: "Update Queues" held.
int allocated_shares(const string& name, int type) {
    // A record that is found decides the result, even when its shares are 0; the stanza is looked
    // at only when there is no record or no queues. A type other than kUser is looked up as a
    // group.
    if (cmQueues* queues = cmQueues::the()) {
        if (type == FairShare::kUser) {
            if (UserRec* u = queues->userpath.find(name.c_str())) return u->fair_shares;
        } else if (GroupRec* g = queues->grouppath.find(name.c_str())) {
            return g->fair_shares;
        }
    }
    // Static, because a template argument can only name an object with static storage.
    static constexpr char kTag[] = "allocated_shares";
    const OxConfig* cfg = OxConfig::current();
    auto st = Ref<Stanza, kTag>::adopt(
        cfg ? cfg->get_stanza(name, type == FairShare::kUser ? kStanzaUser : kStanzaGroup, kTag) : nullptr);
    return st ? st->get_int(SKey::fair_shares) : 0;
}

// ---- the fair-share folder ----

// The folder of every save and restore file: FAIR_SHARE_DIR, else "<SPOOL>/fair_share_saves", created with
// mode 0700 when missing. It must be a real folder (not a symbolic link); resolved gets its canonical path.
bool fair_share_folder(std::string* resolved, std::string* why) {
    std::string dir, spool;
    {
        // The values are copied into std::string while the lock is held, so the folder work below
        // does not rely on this hold.
        ConfigRead held;
        const OxConfig* cfg = OxConfig::current();
        dir = cfg ? cfg->get_string(Kw::FAIR_SHARE_DIR).c_str() : "";
        spool = cfg ? cfg->get_string(Kw::SPOOL).c_str() : "";
    }
    // With no FAIR_SHARE_DIR and a SPOOL of /var/spool/ox, the folder becomes
    // /var/spool/ox/fair_share_saves.
    if (dir.empty()) {
        if (spool.empty()) {
            *why = "neither FAIR_SHARE_DIR nor SPOOL is configured";
            return false;
        }
        dir = spool + "/fair_share_saves";
    }
    // The loop below starts at index 1 and so counts on a leading slash; a relative path would
    // also depend on the daemon's working directory.
    if (dir[0] != '/') {
        *why = "FAIR_SHARE_DIR " + dir + " is not an absolute path";
        return false;
    }
    // Created with its missing parents; an existing folder keeps its mode.
    for (size_t at = 1; at <= dir.size(); ++at) {
        // Stops at each slash and at the end of the path. For "/a/b", at=2 creates "/a" and at=4
        // creates "/a/b".
        if (at != dir.size() && dir[at] != '/') continue;
        // EEXIST is no error here, since parents usually exist. It is also what mkdir gives when a
        // plain file has the name, which the S_ISDIR test after the loop turns down.
        if (::mkdir(dir.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = dir + " is not a folder";
        return false;
    }
    char real[PATH_MAX];
    // Parents that are links are resolved here. file_in_folder compares folders as plain strings,
    // so it needs this canonical form and not the configured spelling.
    if (!::realpath(dir.c_str(), real)) {
        *why = "cannot resolve " + dir + ": " + std::strerror(errno);
        return false;
    }
    *resolved = real;
    return true;
}

// The path of a file named by a request, when it lies directly in the folder: its folder part must resolve
// to the folder and its name may hold neither "/" nor "..". A file that exists must be a plain file, not a
// symbolic link. Empty with why otherwise.
std::string file_in_folder(const std::string& folder, const std::string& requested, bool must_exist,
                           std::string* why) {
    // Splits at the last slash: "/var/fs/a" gives "/var/fs" and "a", "/a" gives "/" and "a", and a
    // bare "a" is taken to lie in the folder itself.
    const size_t slash = requested.rfind('/');
    const std::string dir = slash == std::string::npos ? folder : (slash == 0 ? "/" : requested.substr(0, slash));
    const std::string base = slash == std::string::npos ? requested : requested.substr(slash + 1);
    // A request that ends in a slash has an empty base. The search for ".." is on the whole name,
    // so "a..b" is refused as well as "..".
    if (base.empty() || base == "." || base.find("..") != std::string::npos) {
        *why = requested + " does not name a file";
        return {};
    }
    char real[PATH_MAX];
    // The folder part must exist, or realpath fails. Different spellings are accepted as long as
    // they resolve to the same folder, for example through a link or a ".." in the folder part.
    if (!::realpath(dir.c_str(), real) || folder != real) {
        *why = requested + " is not in the fair share folder " + folder;
        return {};
    }
    // Built from the resolved folder and the bare name, so the caller's spelling of the folder is
    // not used beyond this point.
    const std::string path = folder + "/" + base;
    struct stat st;
    // When must_exist is false, a failed lstat lets the path through; this is how a save gets the
    // name of a file that does not exist yet.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *why = path + " is not a plain file";
            return {};
        }
    } else if (must_exist) {
        *why = path + ": " + std::strerror(errno);
        return {};
    }
    return path;
}

}  // namespace

// ---- sendFairShareData 153 ----

void SendFairShareDataInboundTransaction::set_thread_control() { Thread::loseControl(); }

bool SendFairShareDataInboundTransaction::fromScheddMachine() {
    // The cast gives null for a null machine_ and for one that is not a cmMachine. The test of m
    // comes first in the chain below, so m is not used then.
    auto* m = dynamic_cast<cmMachine*>(machine_);
    // The connection's verified sending machine, a daemon peer, and a machine stanza that runs a schedd.
    return m && peerIsDaemon() && stream_->machineWriter() == m->name() &&
           cmQueues::scheddConfigured(m->name());
}

// The sender is answered before its data is merged. The ack is the fair share interval, 0 when
// fair share is off, or -1 when the sender is refused or the table could not be read. With fair
// share off the table is still read from the stream, then dropped.
void SendFairShareDataInboundTransaction::do_command() {
    OxStream& s = *stream_;
    const string machine = machine_ ? machine_->name() : string();
    dprintfx(D_HANDLERS, "@@@ sendFairShareData machine %s\n", machine.c_str());
    s.decode();
    if (!fromScheddMachine()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: sendFairShareData from user %s on %s is refused: only the daemons of a "
                 "configured schedd machine contribute.\n",
                 kSendFn, s.userName().empty() ? "(unauthenticated)" : s.userName().c_str(),
                 machine.empty() ? "an unknown machine" : machine.c_str());
        // The refused sender's table is skipped unread, and the ack is still sent so that the
        // sender is not left waiting for one.
        s.skiprecord();
        status_ = send_ack(-1);
        return;
    }
    int answer = fair_share_on() ? FairShare::fair_share_interval.load() : 0;
    string table_name;
    const int name_ok = s.route(table_name);
    if (name_ok) {
        dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", static_cast<long>(kSpecTableName),
                 kSendFn);
    } else {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), "table_name",
                 static_cast<long>(kSpecTableName), kSendFn);
        answer = -1;
    }
    // The name from the wire gets a "CM::" prefix, so a table sent as "X" shows up as "CM::X" in
    // the log lines below. If the name failed to arrive, the table is still built but nothing is
    // routed into it.
    FairShareHashtable table((string("CM::") += table_name).c_str());
    if (name_ok && !table.route(s)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", kSendFn,
                 table.name().c_str(), machine.c_str());
        answer = -1;
    }
    // The end of the record is part of reading the table whole: if it cannot be reached, the data
    // counts as unread even though the table itself was routed.
    if (answer != -1 && !s.skiprecord()) answer = -1;
    dprintfx(kFs, "FAIRSHARE: %s: Send ack=%d to %s\n", kSendFn, answer, machine.c_str());
    status_ = send_ack(answer);
    // A table that could not be read whole merges nothing.
    if (answer == -1) return;
    // Fair share being off gives an ack of 0, not -1, so that case gets past the return above and
    // has to be stopped here. The setting is read afresh, so a switch to off since the ack was
    // chosen is caught too.
    if (!fair_share_on()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n",
                 kSendFn, table.name().c_str(), machine.c_str());
        return;
    }
    // The pointer is to a local table that is destroyed when this method returns. Without a global
    // table the data is dropped, though the sender has already had its ack.
    if (cmFairShareHashtable* global = cmFairShare::table()) global->receiveNewData(machine, &table, kSendFn);
}

// ---- QueryFairShare 154 ----

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(OxStream& stream, Machine* machine)
    : UserCommand(stream, machine),
      current_time_(Clock::get().now()),
      fair_share_total_shares_(FairShare::fair_share_total_shares.load()),
      fair_share_interval_(FairShare::fair_share_interval.load()) {}

void QueryFairShareInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Reads the request, tests the right to ask, gathers the entries, then sends the reply. A request
// that cannot be read ends without a reply, while a refused one is answered with a negative count.
// The time, total and interval in the reply are those taken in the constructor, not those at the
// time of sending.
void QueryFairShareInboundTransaction::do_command() {
    static constexpr char kTag[] = "QueryFairShareCmd";
    OxStream& s = *stream_;
    dprintfx(0x2000020000ULL, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
             machine_ ? machine_->name().c_str() : "an unknown machine");
    dprintfx(D_HANDLERS, "@@@ QueryFairShare\n");
    {
        // The request object lives only in this block; its flags and names are copied into the
        // transaction before it is let go.
        Ref<QueryParms, kTag> parms(new QueryParms(0));
        s.decode();
        Element* target = parms.get();
        const bool read = Element::route_decode(s, target) && s.skiprecord();
        if (!read || !initialize_for_usercommand(*parms)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: cannot receive the request.\n");
            return;
        }
        take_requester();
        commandType_ = parms->query_flags_;
        for (int i = 0; i < parms->users_.size(); ++i) userList().insert(parms->users_[i]);
        for (int i = 0; i < parms->groups_.size(); ++i) groupList().insert(parms->groups_[i]);
    }

    // The tests run in a fixed order and the first that fails gives the code: someone who is not
    // an administrator gets kApiNoPermission even when fair share is off.
    const bool admin = s.isOxbarrowAdministrator() != 0;
    dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isOXadmin=%s, securityId=%s\n", s.userName().c_str(),
             yes_no(admin), s.getIdentity().c_str());
    string type_text;
    int entries = 0;
    if (!admin) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Oxbarrow administrator.\n",
                 s.userName().c_str());
        entries = kApiNoPermission;
    } else if (!backfill_scheduler(&type_text)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
        entries = kApiNotSupported;
    } else if (!fair_share_on()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
        entries = kApiNotEnabled;
    }

    // Parallel lists: index i in all five is the same entry, so every insert below must be made to
    // all of them together.
    Vector<string> names(0, 64);
    Vector<int> types(0, 64), allocated(0, 64), used(0, 64), used_tl(0, 64);
    if (entries == 0) {
        cmFairShareHashtable* table = cmFairShare::table();
        std::vector<FairShareEntry> got;
        // QUERY_ALL wins over the other flags, and the names sent with the request are then
        // ignored.
        if (commandType_ & QUERY_ALL) {
            dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            if (table) got = table->getQueryData();
        } else {
            // Names count only when their flag is set. A list sent without its flag is emptied, so
            // that it does not widen the query below.
            if (commandType_ & QUERY_USER)
                dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n", userList().size());
            else
                userList().clear();
            if (commandType_ & QUERY_GROUP)
                dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                         groupList().size());
            else
                groupList().clear();
            if (table) got = table->getQueryData(userList(), groupList());
        }
        // The records' shares are read after the table's lock is let go: "Update Queues" ranks below it.
        ConfigRead held;
        // The configuration is locked before the queues, and both are needed because
        // allocated_shares looks in the records first and the stanzas second. With no queues,
        // nothing is locked here and the shares come from the stanzas.
        if (cmQueues* queues = cmQueues::the()) queues->lockQueues(kTag);
        for (FairShareEntry& e : got) e.allocated = allocated_shares(e.name, e.type);
        if (cmQueues* queues = cmQueues::the()) queues->unlockQueues(kTag);
        for (const FairShareEntry& e : got) {
            names.insert(e.name);
            types.insert(e.type);
            allocated.insert(e.allocated);
            used.insert(e.used);
            used_tl.insert(e.used_tl);
            dprintfx(kFs, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_tl_shares: %d\n",
                     "cmFairShareHashtable::getQueryData", e.name.c_str(), e.allocated, e.used, e.used_tl);
        }
        // May be 0 when nothing matched. That is a good answer, and the reply then carries its
        // full set of fields with empty lists.
        entries = names.size();
    }

    s.encode();
    // The flag stays on the stream until it is cleared, so each way out from here sets it back to
    // 0: fail does it, and so does the last line.
    s.setRouteFlag(kQueryReplyTag);
    // Returns void, so "return fail(...)" leaves do_command at once, with status_ at 0 and without
    // the ending integer.
    auto fail = [&](const char* what) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", what);
        s.setRouteFlag(0);
        status_ = 0;
    };
    dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", entries);
    if (!s.route(entries)) return fail("number_of_entries");
    // A refusal consists of the negative number and the ending integer alone. The reader has to
    // test the sign before it reads on.
    if (entries >= 0) {
        char buf[kNlsTimeSize];
        // The time travels as 32 bits; the log line below formats the full value.
        int now32 = i64toi32(current_time_);
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", entries);
        // The order of the routes from here on is the wire format. A field that is moved or added
        // here must be moved or added in the reader as well.
        if (!s.route(now32)) return fail("current_time");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", now32,
                 NLS_Time_r(buf, static_cast<time_t>(current_time_)));
        if (!s.route(fair_share_total_shares_)) return fail("fair_share_total_shares");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: fair_share_total_shares = %d\n", fair_share_total_shares_);
        if (!s.route(fair_share_interval_)) return fail("fair_share_interval");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: fair_share_interval = %d\n", fair_share_interval_);
        if (!names.route(s)) return fail("entry_names");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: entry_names has been sent\n");
        if (!types.route(s)) return fail("entry_types");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: entry_types has been sent\n");
        if (!allocated.route(s)) return fail("allocated_shares");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: allocated_shares has been sent\n");
        if (!used.route(s)) return fail("used_shares");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: used_shares has been sent\n");
        if (!used_tl.route(s)) return fail("used_tl_shares");
        dprintfx(kFs, "FAIRSHARE: QueryFairShareCmd: used_tl_shares has been sent\n");
    }
    send_ending_integer();
    s.setRouteFlag(0);
}

// ---- the orders of a RESET or RESTORE ----

FairShareOrderBatch::FairShareOrderBatch(std::vector<string> schedds, FairShareHashtable* restored)
    : schedds_(std::move(schedds)), restored_(restored), acks_(schedds_.size(), 1) {}

FairShareOrderBatch::~FairShareOrderBatch() = default;

// False means that no order was made, and the caller must settle it. True means that the order
// settles itself through finish, even when the queue refused it; a caller that settled it again
// would count it twice in pending_.
bool FairShareOrderBatch::queueTo(const string& schedd, int order) {
    static constexpr char kFindTag[] = "Machine::find_machine";
    auto found = Ref<Machine, kFindTag>::adopt(Machine::find_machine(schedd.c_str()));
    auto* m = dynamic_cast<cmMachine*>(found.get());
    if (!m) return false;
    Ref<FairShareOrderOutboundTransaction, kOrderTag> t(
        new FairShareOrderOutboundTransaction(this, schedd, order));
    // t keeps its own reference to the order, which is why finish can still be called on it below
    // when the queue did not take it.
    const int rc = m->queueSchedd(t.get());
    found.reset();
    dprintfx(kFs, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", "FairShareOrderCmd",
             FairShare::orderName(order), schedd.c_str());
    // A queue that did not take the order never runs it: it ends here.
    if (rc != 0) t->finish(-1);
    return true;
}

// With restored data, the first schedd gets the RESTORE and the rest get a RESET: for A, B and C
// that is RESTORE, RESET, RESET, and pending_ is 3. The list is copied so that the mutex is free
// while queueing, because queueTo can end in settle, which locks the same mutex.
int FairShareOrderBatch::queueAll() {
    std::vector<std::pair<string, int>> orders;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < schedds_.size(); ++i) {
            const int order = restored_ && i == 0 ? FairShare::kRestore : FairShare::kReset;
            orders.emplace_back(schedds_[i], order);
        }
        // Set to the full number before the first order goes out. Counted up one by one, it could
        // fall to 0 on an early answer and wake the waiter while orders were still to be queued.
        pending_ = static_cast<int>(orders.size());
    }
    for (const auto& [schedd, order] : orders)
        if (!queueTo(schedd, order)) settle(schedd, order, -1);
    string owed;
    {
        // Until all_queued_ is set, settle leaves a passed-on RESTORE in owed_restore_ and does
        // not queue it. The next schedd's own RESET thus goes into the queue ahead of the RESTORE;
        // behind it, the RESET would empty the table just restored. Setting the flag and taking
        // the owed name under one lock means that either this method or settle queues it, not
        // both.
        std::lock_guard<std::mutex> hold(mutex_);
        all_queued_ = true;
        std::swap(owed, owed_restore_);
    }
    if (!owed.empty() && !queueTo(owed, FairShare::kRestore)) settle(owed, FairShare::kRestore, -1);
    // Counts the first round of orders, not a RESTORE that was passed on.
    return static_cast<int>(orders.size());
}

// Records the outcome of one order and must run once for each. In acks_, 1 is unanswered, 0 is
// taken and -1 is not taken. A -1 stays: a schedd that missed its RESET is still reported when it
// later takes the RESTORE.
void FairShareOrderBatch::settle(const string& schedd, int order, int ack) {
    string offer_to;
    bool queue_now = false;
    bool all_done = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < schedds_.size(); ++i)
            if (schedds_[i] == schedd && acks_[i] != -1) acks_[i] = ack == 0 ? 0 : -1;
        // A RESTORE not taken goes to the next schedd on the list, so the restored usage stays while any
        // schedd takes it.
        if (order == FairShare::kRestore && ack != 0 && restore_at_ + 1 < schedds_.size()) {
            // This index only moves forward, so a schedd is offered a passed-on RESTORE at most
            // once and the chain ends at the last schedd on the list.
            ++restore_at_;
            offer_to = schedds_[restore_at_];
            // That schedd's own RESET may have settled already; its RESTORE is owed now.
            if (acks_[restore_at_] == 0) acks_[restore_at_] = 1;
            // Counted before the decrement below, so the batch cannot look finished while the
            // passed-on order is open. With A and B, if B's RESET is done and A then fails its
            // RESTORE, pending_ goes from 1 to 2 and back to 1, and the wait goes on for B.
            ++pending_;
            if (!all_queued_) owed_restore_ = offer_to;
            queue_now = all_queued_;
        }
        all_done = --pending_ == 0;
    }
    // From here the mutex is free and only local copies are used, since queueTo may come back into
    // settle. If that schedd cannot be found either, settle calls itself and moves on to the next
    // one.
    if (!offer_to.empty()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: Schedd %s did not take the RESTORE order; it is "
                           "offered to Schedd %s.\n",
                 schedd.c_str(), offer_to.c_str());
        if (queue_now && !queueTo(offer_to, FairShare::kRestore)) settle(offer_to, FairShare::kRestore, -1);
    }
    if (all_done) {
        // The timer in wait may have posted the event already, so the test and the post are made
        // together under the event's lock.
        done_.lock().p();
        if (!done_.posted()) done_.do_post(1);
        done_.lock().v();
    }
}

// True means that the last settle posted its 1 before the time was up. False says nothing about
// which schedds are late; unacknowledged tells that.
bool FairShareOrderBatch::wait(long ms) {
    Timer timer;
    timer.enable(ms, done_);
    const int code = done_.wait();
    timer.cancel();
    return code == 1;
}

// Takes in both the schedds that have not answered (1) and those that did not take an order (-1),
// so it can be used after a wait that ran out.
std::vector<string> FairShareOrderBatch::unacknowledged() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<string> out;
    for (size_t i = 0; i < schedds_.size(); ++i)
        if (acks_[i] != 0) out.push_back(schedds_[i]);
    return out;
}

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(FairShareOrderBatch* batch,
                                                                     const string& schedd, int order)
    : OutboundTransAction(155, 1), batch_(batch), schedd_(schedd), order_(order) {}

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() {
    // An order dropped before it ran settles as not taken.
    finish(-1);
}

// A failure on the stream returns with status_ at 0 and leaves the order unfinished, so that
// reInit can decide whether to send it again. Only an ack that arrives finishes the order here,
// and an ack other than 0 does so as well: the schedd has answered, so the order is not repeated.
void FairShareOrderOutboundTransaction::do_command() {
    OxStream& s = *stream_;
    const char* name = FairShare::orderName(order_);
    dprintfx(kFs, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", kOrderFn, name, schedd_.c_str());
    int order = order_;
    if (!(status_ = s.route(order))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", kOrderFn, name,
                 schedd_.c_str());
        return;
    }
    // A RESET is the order number alone; a RESTORE is followed by the table's name and then the
    // table.
    if (order_ == FairShare::kRestore) {
        // The same route call reads and writes tables, so it is not const. On this sending side it
        // is used to write the restored table out.
        auto* table = const_cast<FairShareHashtable*>(batch_->restored());
        dprintfx(kFs, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", kOrderFn, table ? table->name().c_str() : "",
                 schedd_.c_str());
        string table_name = table ? table->name() : string();
        const int name_ok = s.route(table_name);
        if (name_ok)
            dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", kOrderFn, "table_name", static_cast<long>(kSpecTableName),
                     kOrderFn);
        else
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", kOrderFn, "table_name",
                     static_cast<long>(kSpecTableName), kOrderFn);
        if (!name_ok || !table || !table->route(s)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", kOrderFn,
                     table_name.c_str(), schedd_.c_str());
            status_ = 0;
            return;
        }
    }
    if (!(status_ = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", kOrderFn, schedd_.c_str());
        return;
    }
    int ack = -1;
    // When the ack is lost, the schedd may already have carried out the order. A resend then gives
    // it the same order a second time.
    if (!(status_ = receive_ack(ack))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", kOrderFn, schedd_.c_str());
        return;
    }
    if (ack == 0) dprintfx(kFs, "FAIRSHARE: %s: %s order received by Schedd %s.\n", kOrderFn, name, schedd_.c_str());
    finish(ack);
}

// Returns 1 while resends_ allows another try. Once it does not, the order is settled as not
// taken, which for a RESTORE passes the data to the next schedd.
int FairShareOrderOutboundTransaction::reInit(int) {
    if (finished_) return 0;
    const string what = string(FairShare::orderName(order_)) += " fair share order";
    if (resends_.again(*this, what.c_str())) return 1;
    finish(-1);
    return 0;
}

void FairShareOrderOutboundTransaction::dequeued() {
    OutboundTransAction::dequeued();
    finish(-1);
}

// The end of every order, reached from an ack, a refused queue, the last resend, removal from the
// queue or the destructor. Several of these can happen to one order; the first one counts, which
// keeps pending_ in the batch right.
void FairShareOrderOutboundTransaction::finish(int ack) {
    if (finished_) return;
    finished_ = true;
    if (ack == 0) {
        // The schedd has emptied (or replaced) its table: its merges count again, the restored usage first.
        if (cmFairShareHashtable* global = cmFairShare::table())
            global->acknowledgeOrder(schedd_, order_ == FairShare::kRestore ? batch_->restored() : nullptr, kOrderFn);
    }
    // Comes after acknowledgeOrder, so that the global table is up to date before the last settle
    // can wake the waiting request.
    batch_->settle(schedd_, order_, ack);
}

// ---- FairShareOrder 155 ----

long FairShareOrderInboundTransaction::ackWaitMs = 30000;

FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() = default;

void FairShareOrderInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The rights and the settings are tested before the request is decoded, so a refused request is
// not read at all. Every path ends in the one ack at the bottom, which carries 0 or a negative
// code.
void FairShareOrderInboundTransaction::do_command() {
    static constexpr char kTag[] = "FairShareOrderCmd";
    OxStream& s = *stream_;
    dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(D_HANDLERS, "@@@ FairShareOrder\n");
    const bool admin = s.isOxbarrowAdministrator() != 0;
    dprintfx(kFs, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isOXadmin=%s, securityId=%s\n", s.userName().c_str(),
             yes_no(admin), s.getIdentity().c_str());
    string type_text;
    int answer = 0;
    Ref<OxFairShareParms, kTag> parms(new OxFairShareParms);
    if (!admin) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Oxbarrow administrator.\n",
                 s.userName().c_str());
        answer = kApiNoPermission;
    } else if (!backfill_scheduler(&type_text)) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support the "
                 "%s scheduler.\n",
                 type_text.c_str());
        answer = kApiNotSupported;
    } else if (!fair_share_on()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
        answer = kApiNotEnabled;
    } else {
        s.decode();
        Element* target = parms.get();
        if (!Element::route_decode(s, target) || !s.skiprecord()) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
            answer = kApiCantTransmit;
        }
    }
    if (answer == 0) {
        parms->printData(kTag);
        // Any order other than kSave goes to resetOrRestore, where the presence of a file name
        // makes it a RESTORE and its absence a RESET.
        answer = parms->order_ == OxFairShareParms::kSave ? save(*parms) : resetOrRestore(*parms);
    }
    parms.reset();
    status_ = send_ack(answer);
}

int FairShareOrderInboundTransaction::save(const OxFairShareParms& parms) {
    if (!parms.savedir_given_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
        return kApiCantWriteFile;
    }
    if (parms.file_.empty()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
        return kApiCantWriteFile;
    }
    std::string folder, why;
    std::string path;
    // path stays empty when either step fails, and why then holds the reason from the step that
    // failed.
    if (fair_share_folder(&folder, &why)) path = file_in_folder(folder, parms.file_.c_str(), false, &why);
    if (path.empty()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: %s.\n", why.c_str());
        return kApiCantWriteFile;
    }
    // A temporary file beside the target, renamed over it once complete: no earlier snapshot is ever
    // truncated, and a failed save leaves nothing behind.
    std::string tmp = path + ".XXXXXX";
    // mkstemp writes the name it chose over the X's, so from here tmp holds the real name that the
    // rename and the unlink need.
    const int fd = ::mkstemp(tmp.data());
    FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!f) {
        // Kept before the clean-up, because close and unlink can change errno.
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
        }
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
                 path.c_str(), err);
        return kApiCantWriteFile;
    }
    ::fchmod(fd, 0600);
    dprintfx(kFs, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", path.c_str());
    cmFairShareHashtable* table = cmFairShare::table();
    // Without a table rc is -1, and the save ends as a failure with the target file untouched.
    int rc = table ? table->saveToFile(f) : -1;
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    // Runs whatever rc is, since it also closes fd. Its own error is kept only when there was none
    // before, so the log shows the first cause.
    if (std::fclose(f) != 0 && rc == 0) rc = errno;
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
    // The rename outlives a crash once the folder is synced.
    if (rc == 0 && sync_folder_of(path) != 0) rc = errno;
    if (rc != 0) {
        ::unlink(tmp.c_str());
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
                 path.c_str(), rc);
        return kApiCantWriteFile;
    }
    return 0;
}

// Whatever can refuse the request comes before clearForOrders: a schedd that is down or a file
// that cannot be read leaves the global table as it was.
int FairShareOrderInboundTransaction::resetOrRestore(const OxFairShareParms& parms) {
    static constexpr char kFn[] = "FairShareOrderCmd";
    cmFairShareHashtable* table = cmFairShare::table();
    if (!table) return 0;
    std::vector<string> up, down;
    table->checkSchedds(&up, &down);
    dprintfx(kFs, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", kFn,
             static_cast<int>(up.size()), static_cast<int>(down.size()));
    // One schedd that is down stops the whole request, since it could not be given its order and
    // would keep its old usage.
    if (!down.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't "
                 "be processed.\n",
                 static_cast<int>(down.size()));
        return kApiScheddDown;
    }
    if (up.empty()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request "
                 "can't be processed.\n");
        return 0;
    }
    // Stays null for a RESET; the batch tells the two orders apart by this pointer.
    FairShareHashtable* restored = nullptr;
    if (!parms.file_.empty()) {
        std::string folder, why, path;
        if (fair_share_folder(&folder, &why)) path = file_in_folder(folder, parms.file_.c_str(), true, &why);
        if (path.empty()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: %s.\n", why.c_str());
            return kApiCantReadFile;
        }
        // If the name has become a symbolic link since the lstat in file_in_folder, O_NOFOLLOW
        // makes the open fail. O_CLOEXEC keeps the descriptor out of programs the daemon starts.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
        if (!f) {
            const int err = errno;
            // When fdopen fails it does not close the descriptor, so that is done here.
            if (fd >= 0) ::close(fd);
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
                     path.c_str(), err);
            return kApiCantReadFile;
        }
        dprintfx(kFs, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", path.c_str());
        restored = cmFairShareHashtable::restoreFromFile(
            f, std::string("FairShareHashtableWithDataRestoredFrom").append(path).c_str());
        std::fclose(f);
        if (!restored) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
                     path.c_str());
            return kApiCantReadFile;
        }
        dprintfx(kFs, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
    } else {
        dprintfx(kFs, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
    }
    // Must come before the first order is queued: an ack makes finish call acknowledgeOrder on
    // this same table, and a clear after that would wipe the restored usage.
    table->clearForOrders(up, kFn);
    Ref<FairShareOrderBatch, kFn> batch(new FairShareOrderBatch(up, restored));
    batch->queueAll();
    {
        // The schedds may take up to the bound to answer; the configuration is not needed meanwhile.
        ConfigGivenUp waiting;
        // The result is not needed, because the list taken below covers late answers and refusals
        // alike.
        batch->wait(ackWaitMs);
    }
    const std::vector<string> missing = batch->unacknowledged();
    batch.reset();
    if (missing.empty()) return 0;
    for (const string& schedd : missing)
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: Schedd %s has not acknowledged the fair share order.\n",
                 schedd.c_str());
    // One missing acknowledgement gives this code for the whole request. The global table has been
    // cleared by then and other schedds may have taken their orders; none of that is undone.
    return kApiScheddDown;
}
