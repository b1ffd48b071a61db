// The fail-over transactions the master serves (time-out, notice, heartbeat, request and retiring of the
// three families) and the schedd list (15).
//
// None of them carries who sends it: the sender is the connection's peer machine. So each is accepted only
// from a daemon peer (root or the Oxbar user, authenticated) on a machine it may come from: the time-outs
// from this machine's own daemons, the others from a candidate of the family or this machine. Anything else
// could make the active master restart its manager, send mail, or point every daemon at a stranger.
#include "master/FailoverMaster.h"

#include <cctype>

#include "log/Log.h"
#include "machine/Machine.h"
#include "master/Master.h"
#include "net/AllCommands.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/TransAction.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kFailoverTrace = 0x20000ULL;
constexpr uint64_t kHandlerTrace = 0x20000000000ULL;

// The tags are spelled out for each family instead of being built from prefix, because they follow
// no single pattern: the region manager has "RegMgr_TIMEOUT" but "REGMGR_NOTIFY".
struct HandlerTexts {
    const char* prefix;       // "CM", "RESD", "RegMgr": the handler names
    const char* timeoutTag;   // "CM_TIMEOUT"
    const char* notifyTag;    // "CM_NOTIFY"
    const char* localWord;    // "CM"
};

// The texts are function statics, so the returned reference stays valid after the call. A kind
// without a case of its own gets the CM texts.
const HandlerTexts& texts_of(FailoverKind k) {
    static const HandlerTexts cm{"CM", "CM_TIMEOUT", "CM_NOTIFY", "CM"};
    static const HandlerTexts resd{"RESD", "RESD_TIMEOUT", "RESD_NOTIFY", "RESD"};
    static const HandlerTexts regmgr{"RegMgr", "RegMgr_TIMEOUT", "REGMGR_NOTIFY", "RegMgr"};
    switch (k) {
        case FailoverKind::kRESD: return resd;
        case FailoverKind::kRegMgr: return regmgr;
        default: return cm;
    }
}

// Base of the fail-over handlers: runs without the process-wide control lock (the state changes take the
// configuration lock for write, which a thread holding the control lock must not wait for).
template <FailoverKind K>
class FailoverIn : public InboundTransAction {
public:
    FailoverIn(OxStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void set_thread_control() override { Thread::loseControl(); }

protected:
    // Dereferenced without a test, so Master::theMaster must be set before a handler of this
    // family runs.
    Master& master() { return *Master::theMaster; }
    FailoverFamily& fam() { return master().family(K); }
    const HandlerTexts& tx() { return texts_of(K); }
    // Empty when the connection has no machine record; accepted() refuses such a peer.
    string sender() { return machine() ? string(machine()->name()) : string(); }
    bool fromThisMachine() {
        return machine() && failover_same_host(machine()->name(), master().netConfig().hostName);
    }
    // Whether the peer may send this transaction (logged when not).
    bool accepted(bool localDaemonsOnly) {
        // Serves the refusal line, which needs a readable name even when there is no machine
        // record.
        const string from = machine() ? string(machine()->name()) : string("a user's connection");
        bool ok = peerIsDaemon() && machine();
        // Runs after the machine test above has passed, so the candidate list is not searched for
        // an empty name. If machines A and B are both candidates, a notice from B's master passes
        // on A because B is in the list, while a time-out from B is refused there because B is not
        // this machine.
        if (ok) ok = localDaemonsOnly ? fromThisMachine() : (fromThisMachine() || fam().isCandidate(sender()));
        if (!ok)
            dprintfx(1, "%s%s from %s (user %s) refused: only %s may send it.\n", tx().prefix, kind_word_,
                     from.c_str(), stream()->userName().c_str(),
                     localDaemonsOnly ? "this machine's daemons" : "the masters of the candidates and this machine");
        return ok;
    }
    // Set by the derived constructors and printed straight after the prefix: "CM" and "timeout"
    // give "CMtimeout from ...". It holds a pointer and no copy, so the text must outlive the
    // handler, as a literal does.
    const char* kind_word_ = "";
};

// The message body is one string, the manager that the local daemon timed out on. Base members are
// reached through this-> because the base depends on K, and the compiler does not look up plain
// names in such a base.
template <FailoverKind K>
class TimeoutIn : public FailoverIn<K> {
public:
    TimeoutIn(OxStream& s, Machine* m) : FailoverIn<K>(s, m) { this->kind_word_ = "timeout"; }
    void do_command() override {
        dprintfx(kFailoverTrace, "Received %stimeout from machine = %s\n", this->tx().prefix, this->sender().c_str());
        dprintfx(kHandlerTrace, "@@@ %stimeout machine %s\n", this->tx().prefix, this->sender().c_str());
        // Decided before the stream is decoded, so the body of a refused message is not read.
        if (!this->accepted(true)) return;
        string name;
        this->stream()->decode();
        this->status_ = this->stream()->route(name);
        // After a failed read name cannot be relied on, so the family is left untouched and
        // status_ keeps the failure.
        if (!this->status_) {
            dprintfx(1, "%s: Cannot receive %s name.\n", this->tx().timeoutTag, this->fam().traits().noun);
            return;
        }
        dprintfx(1, "%s: Received timeout on %s \"%s\"\n", this->tx().timeoutTag, this->fam().traits().noun,
                 name.c_str());
        // Called without withFailoverWriteLock(), unlike notify() and heartbeat(), because a
        // time-out does not change the family's state.
        this->fam().timeout(name);
    }
};

// Two different messages share this code. From this machine it starts the forwarding to everyone
// else; from another machine it names the active manager, and notify() applies that name to the
// family here.
template <FailoverKind K>
class NotifyIn : public FailoverIn<K> {
public:
    NotifyIn(OxStream& s, Machine* m) : FailoverIn<K>(s, m) { this->kind_word_ = "notify"; }
    void do_command() override {
        const char* p = this->tx().prefix;
        const string from = this->sender();
        dprintfx(kFailoverTrace, "%snotifyCommandIn::do_command: Received %snotify from machine = %s\n", p, p,
                 from.c_str());
        dprintfx(kHandlerTrace, "@@@ %snotify machine %s\n", p, from.c_str());
        if (!this->accepted(false)) return;
        FailoverFamily& f = this->fam();
        const string me = this->master().netConfig().hostName;
        // This branch returns before decode(), so a name in the message plays no part: what counts
        // is that it came from here.
        if (this->fromThisMachine()) {
            // The local manager announcing itself: its arrival is the announcement.
            if (K == FailoverKind::kRegMgr && !f.isCandidate(me)) {
                dprintfx(1, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local machine cannot be the region manager for local machine. So I will ginore this notification.\n");
                return;
            }
            if (K == FailoverKind::kRegMgr)
                dprintfx(1, "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n");
            else
                dprintfx(kFailoverTrace, "%snotifyCommandIn::do_command: Notification received from local %s. Forwarding notifications to the cluster.\n",
                         p, this->tx().localWord);
            f.forwardNotices();
            return;
        }
        string name;
        this->stream()->decode();
        this->status_ = this->stream()->route(name);
        if (!this->status_) {
            dprintfx(1, "%s: Cannot receive %s name.\n", this->tx().notifyTag, f.traits().noun);
            return;
        }
        // accepted() has judged the sender; this judges the machine the sender names, which may be
        // a different one. For instance, candidate B may announce C, and C must be in this
        // region's list as well.
        if (K == FailoverKind::kRegMgr && !f.isCandidate(name)) {
            dprintfx(1, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the region manager for local machine. So I will ignore this notification.\n",
                     name.c_str());
            return;
        }
        dprintfx(1, "%s: Received new %s: %s\n", this->tx().notifyTag, f.traits().noun, name.c_str());
        // The lambda may capture locals by reference because withFailoverWriteLock() runs it
        // before returning.
        this->master().withFailoverWriteLock("NotifyCommandIn::do_command", [&f, &name] { f.notify(name); });
    }
};

// Has no body to read: the sender's machine name is the whole message, and heartbeat() gets it to
// find the candidate concerned.
template <FailoverKind K>
class HeartbeatIn : public FailoverIn<K> {
public:
    HeartbeatIn(OxStream& s, Machine* m) : FailoverIn<K>(s, m) { this->kind_word_ = "heartbeat"; }
    void do_command() override {
        const string from = this->sender();
        dprintfx(kFailoverTrace, "Received %sheartbeat from machine = %s\n", this->tx().prefix, from.c_str());
        dprintfx(kHandlerTrace, "@@@ %sheartbeat machine %s\n", this->tx().prefix, from.c_str());
        // Stands before accepted() so that a region manager heartbeat from a non-candidate gets
        // its own log line and not the general refusal. It covers this machine too, which
        // accepted() would let through without being a candidate. With no machine record the test
        // is skipped and accepted() does the refusing.
        if (K == FailoverKind::kRegMgr && machine_ok() && !this->fam().isCandidate(from)) {
            dprintfx(1, "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the region manager for local machine. So I will ignore this message\n",
                     from.c_str());
            return;
        }
        if (!this->accepted(false)) return;
        FailoverFamily& f = this->fam();
        this->master().withFailoverWriteLock("HeartbeatCommandIn::do_command", [&f, &from] { f.heartbeat(from); });
    }

private:
    bool machine_ok() { return this->machine() != nullptr; }
};

// The order is just its code, sent by FailoverSignalOut, so nothing is decoded and the family
// answers to the peer's machine name.
template <FailoverKind K>
class RequestIn : public FailoverIn<K> {
public:
    RequestIn(OxStream& s, Machine* m) : FailoverIn<K>(s, m) { this->kind_word_ = "request"; }
    void do_command() override {
        const string from = this->sender();
        dprintfx(kFailoverTrace, "Received %srequest from machine = %s\n", this->tx().prefix, from.c_str());
        dprintfx(kHandlerTrace, "@@@ %srequest machine %s\n", this->tx().prefix, from.c_str());
        if (!this->accepted(false)) return;
        this->fam().request(from);
    }
};

// Like a request, it arrives without a body; the machine that retires is the sender itself.
template <FailoverKind K>
class RetiringIn : public FailoverIn<K> {
public:
    RetiringIn(OxStream& s, Machine* m) : FailoverIn<K>(s, m) { this->kind_word_ = "retiring"; }
    void do_command() override {
        const string from = this->sender();
        dprintfx(kFailoverTrace, "Received %sretiring from machine = %s\n", this->tx().prefix, from.c_str());
        dprintfx(kHandlerTrace, "@@@ %sretiring machine %s\n", this->tx().prefix, from.c_str());
        if (!this->accepted(false)) return;
        this->fam().retiring(from);
    }
};

// GetScheddListTx (15): the rotated public schedds.
class GetScheddListIn : public InboundTransAction {
public:
    GetScheddListIn(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    // The master speaks first: the requester sends nothing before the list.
    int receiveRequest() override { return 1; }
    void do_command() override {
        // Taken as a copy before the stream is switched to sending, so the list being written does
        // not change under the write.
        const std::vector<string> names = Master::theMaster->getActivePublicSchedds();
        dprintfx(kHandlerTrace, "@@@ GetScheddListTx\n");
        stream()->encode();
        status_ = write_schedd_list(*stream(), names);
    }
};

// K picks the handler classes and the names, while t supplies the codes. The two must describe the
// same family, which the compiler does not check.
template <FailoverKind K>
void fill_family(CommandTable& table, const FailoverTraits& t) {
    const char* p = texts_of(K).prefix;
    // The region manager's names are written with capitals ("RegMgrHeartbeat"), the others without.
    const bool caps = K == FailoverKind::kRegMgr;
    // Joins prefix and word: "CM" and "timeout" give "CMtimeout", "RegMgr" and "timeout" give
    // "RegMgrTimeout". The word must not be empty, as word + 1 is read. The cast to unsigned char
    // is needed because toupper() is undefined for negative values other than EOF.
    auto name = [p, caps](const char* word) {
        const char first =
            caps ? static_cast<char>(std::toupper(static_cast<unsigned char>(word[0]))) : word[0];
        return string::format("%s%c%s", p, first, word + 1);
    };
    table.set(t.timeoutCode, name("timeout").c_str(), &CommandDriver<TimeoutIn<K>>::run);
    table.set(t.notifyCode, name("notify").c_str(), &CommandDriver<NotifyIn<K>>::run);
    table.set(t.heartbeatCode, name("heartbeat").c_str(), &CommandDriver<HeartbeatIn<K>>::run);
    table.set(t.requestCode, name("request").c_str(), &CommandDriver<RequestIn<K>>::run);
    table.set(t.retiringCode, name("retiring").c_str(), &CommandDriver<RetiringIn<K>>::run);
}

}  // namespace

// Fifteen entries come from the three families, five each, and one from the schedd list. A new
// order kind needs a code in FailoverTraits and a line in fill_family().
void fill_failover_commands(CommandTable& table) {
    fill_family<FailoverKind::kCM>(table, kCMTraits);
    fill_family<FailoverKind::kRESD>(table, kRESDTraits);
    fill_family<FailoverKind::kRegMgr>(table, kRegMgrTraits);
    table.set(GET_SCHEDD_LIST, "GetScheddListTx", &CommandDriver<GetScheddListIn>::run);
}
