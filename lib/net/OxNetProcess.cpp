// The Oxbar daemon base: command table, connection header, authentication and dispatch.
#include "net/OxNetProcess.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "machine/Machine.h"
#include "machine/MachineQueue.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/CmdParms.h"
#include "net/ConfigHold.h"
#include "net/ConnectionHeader.h"
#include "net/ListenInfo.h"
#include "net/MachineEndpoints.h"
#include "net/PeerHost.h"
#include "net/RemoteCMContact.h"
#include "net/RequestDescriptor.h"
#include "net/Security.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "stream/NetRecordStream.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Clock.h"
#include "thread/Thread.h"

namespace {

// A machine name a peer may send: printable, no blanks, not empty.
bool plausible_host(const string& host) {
    // The name is printed in later log lines and looked up as a machine, so an empty one, or one
    // with a blank, control or non-ASCII byte, ends here. "node 1" fails at its blank, "node1"
    // passes.
    if (host.empty()) return false;
    for (int i = 0; i < host.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c <= ' ' || c >= 0x7f) return false;
    }
    return true;
}

// Transient accept failures (descriptors or memory exhausted) pause the listener instead of ending it.
bool transient_accept_error(int err) {
    // The caller passes the errno it saved right after accept. These four shortages pass once
    // other connections close or memory is freed, so the listening socket itself is still good.
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Stands in for a queue that does not exist. The reference taken here keeps the transaction alive
// until purge has returned, and -1 tells the caller that nothing was queued.
int refuse_queued(OutboundTransAction* t) {
    t->get_ref("OxNetProcess::queue");
    t->purge();
    t->rel_ref("OxNetProcess::queue");
    return -1;
}

}  // namespace

OxNetProcess* OxNetProcess::theOxNetProcess = nullptr;

// The object built last is the one the static pointer names; the destructor clears the pointer
// only while it still names that object.
OxNetProcess::OxNetProcess() { theOxNetProcess = this; }

OxNetProcess::~OxNetProcess() {
    // The connection threads run this class's code: they end before it goes.
    stopListeners();
    // The wait comes after the listeners have stopped, so no new connection can arrive behind it.
    // The command table and the local machine, which handlers may use, go only afterwards.
    waitForConnections();
    if (theOxNetProcess == this) theOxNetProcess = nullptr;
    // Gives back the one reference localMachine() took. The pointer is still null if nobody asked
    // for the local machine or the host name was empty.
    if (local_machine_) local_machine_->rel_ref("OxNetProcess::localMachine");
}

// An unknown option ends the process with status 1 after the usage text. exit does not return, so
// the command table is built for accepted options only.
void OxNetProcess::initialize(int argc, char** argv) {
    if (parseProcessOptions(argc, argv) != 0) {
        usage();
        exit(1);
    }
    initCommandTable();
}

void OxNetProcess::initCommandTable() {
    // A table that is already there stays, so a daemon may install its own before this runs, and a
    // second call changes nothing.
    if (!command_table_) command_table_ = std::make_unique<CommandTable>(kCommandCodes);
}

// Takes ownership of the table and deletes the one before. Connections look entries up without a
// lock and keep a pointer into the table while the handler runs, so it must not be replaced while
// they are served. With a null table, commands are refused as having no handler.
void OxNetProcess::setCommandTable(CommandTable* table) { command_table_.reset(table); }

// Switches logging to the daemon's log file. Without a log name, or when the file cannot be
// opened, the default printer stays as it was, and the daemon goes on. The flags argument is
// unused: the debug flags come from get_debugflags().
void OxNetProcess::init_printer(int) {
    string logname;
    form_logfilename(logname);
    if (logname.empty()) return;
    PrinterToLogFile::Options options;
    options.max_bytes = get_max_log_size();
    options.truncate = get_trunc_on_open() != 0;
    options.buffer_lines = get_max_logbuffer_size();
    auto* obj = new PrinterToLogFile(logname.c_str(), options);
    if (obj->open(logname.c_str()) != 0) {
        // This message goes through the printer in place so far, since the new one has not been
        // installed.
        dprintfx(1, "%s: Cannot open the log file %s: %s\n", myName(), logname.c_str(), std::strerror(errno));
        delete obj;
        return;
    }
    auto* printer = new Printer(obj, parse_debug_flags(get_debugflags()));
    printer->catalog("oxbar.cat", myName(), 0);
    // Installed last, when the file is open and the debug flags and message catalog are set, so no
    // message meets a half-prepared printer.
    Printer::setDefPrinter(printer);
}

const char* OxNetProcess::get_debugflags() { return ""; }

int OxNetProcess::acceptStreamConnection(InetListenInfo* listener) { return acceptConnection(listener, false); }

int OxNetProcess::acceptUnixConnection(UnixListenInfo* listener) { return acceptConnection(listener, true); }

// Shared by both kinds of listener; local decides later how the peer is authenticated. The result
// speaks of the listener, not of the connection: 0 means accept again, -1 means this listener is
// done.
int OxNetProcess::acceptConnection(ListenInfo* listener, bool local) {
    Socket* s = listener->socket() ? listener->socket()->accept() : nullptr;
    if (!s) {
        // Saved at once, because the calls below, logging among them, may change errno before it
        // is examined.
        int err = errno;
        // stopListener moves the state away from listening, so a failed accept is then the
        // expected end and is not logged.
        if (listener->state() != ListenInfo::kListening) return -1;
        dprintfx(1, "%s: Accept on %s failed: %s\n", myName(), listener->identity().c_str(), std::strerror(err));
        if (!transient_accept_error(err)) return -1;
        ::poll(nullptr, 0, 100);
        // The connection that could not be accepted stays pending, so without the 100 ms pause
        // above the listener would spin and fill the log while descriptors are short.
        return 0;
    }
    // The socket has one owner at a time: the body deletes it once served, and if the body was not
    // run (thread limit reached or no thread to be had) it is deleted here. Either way the
    // listener goes on.
    if (startConnectionThread([this, s, local] {
            serveConnection(s, local);
            delete s;
        }) != 0)
        delete s;
    return 0;
}

int OxNetProcess::validate(OxStream& stream, Socket* socket, const ConnectionHeader& header, bool local,
                           string* why) {
    // A local peer is identified from its socket, a TCP peer from the credentials in its header.
    // The stream gets the identity only on success; peerIsDaemon and userName rely on it
    // afterwards, so this must come before them.
    PeerIdentity peer;
    int rc = local ? authenticate_local_peer(*socket, &peer, why)
                   : authenticate_tcp_peer(header, netConfig().mungeSocket.c_str(), &peer, why);
    if (rc != 0) return -1;
    stream.setPeerIdentity(peer);
    return 0;
}

// Serves one connection from header to handler. The checks build on each other: header shape,
// machine name, identity, the daemon's right to its machine name, the user's share, then the
// command. A failed check logs its reason and returns -1; otherwise the handler's result is
// returned. The caller deletes the socket.
int OxNetProcess::serveConnection(Socket* socket, bool local) {
    // The configuration lock is held around the handler's work only (InboundTransAction::runOnConnection): a
    // peer slow to send its header or its request must not hold up a reconfiguration.
    ConfigWorkHold::releaseAll();
    const int timeout = netConfig().readTimeoutMs;
    socket->setTimeouts(timeout, timeout);
    string from = socket->peerName();
    const ConnectionLimits limits = connectionLimits();
    const int64_t start = Clock::get().steady_ms();
    auto channel_owner =
        std::make_unique<RequestDescriptor>(socket->fd(), start, limits.requestTimeoutMs, timeout);
    // The stream takes over the descriptor below. This plain pointer stays valid as long as the
    // stream lives, and is used after the handler to learn whether a time limit ended the
    // connection.
    RequestDescriptor* const channel = channel_owner.get();
    OxStream stream(std::move(channel_owner), XDR_DECODE);

    // The header record is read whole, by one deadline, before anything is decoded: a peer that trickles it
    // must not keep a connection thread for longer than that (the read time-out applies to each read only).
    // It opens the first request, whose deadline bounds it too.
    const int64_t deadline = std::min(start + netConfig().headerTimeoutMs, channel->deadline());
    // The four-byte record mark comes first, since it gives the length of the rest. With the
    // default limits the header has 5000 ms from the start; a request limit of 3000 ms would cut
    // that to 3000.
    std::vector<unsigned char> record(4);
    int got = socket->readWithin(record.data(), 4, deadline);
    // The mark must look right before its length is used to size a buffer. The count is tested
    // first, so an incomplete mark is not examined.
    if (got != 4 || !ConnectionHeader::plausibleMark(record.data())) {
        dprintfx(1, "%s: Connection from %s refused: %s.\n", myName(), from.c_str(),
                 got == 0 ? "closed before sending a header"
                          : got < 0 ? "no header within the time limit" : "it does not open with a header");
        return -1;
    }
    // The top bit of a record mark is the last-fragment flag, not part of the length, and is
    // masked off. Bytes 80 00 01 2c give 0x12c, so 300 bytes follow and the buffer grows to 304.
    // The largest possible value still fits an int.
    const int length =
        static_cast<int>((record[0] & 0x7fu) << 24 | record[1] << 16 | record[2] << 8 | record[3]);
    // Growing the buffer keeps the mark in its first four bytes: the decoder expects a whole
    // record, mark included.
    record.resize(4 + static_cast<size_t>(length));
    got = socket->readWithin(record.data() + 4, length, deadline);
    if (got < 0) {
        dprintfx(1, "%s: Connection from %s refused: no header within the time limit.\n", myName(),
                 from.c_str());
        return -1;
    }
    // A record cut short by the peer's close fails in the decoder, which says where.
    OxStream header_stream(std::make_unique<BufferDescriptor>(record.data(), 4 + static_cast<size_t>(got)),
                           XDR_DECODE);
    ConnectionHeader header;
    string why;
    if (!header.decode(header_stream, &why)) {
        dprintfx(1, "%s: Connection from %s refused: bad connection header: %s.\n", myName(), from.c_str(),
                 why.c_str());
        return -1;
    }
    // Until this test has passed, messages name the peer by its socket address alone; header.host
    // is printed only from here on.
    if (!plausible_host(header.host)) {
        dprintfx(1, "%s: Connection from %s refused: bad sending machine name.\n", myName(), from.c_str());
        return -1;
    }
    if (validate(stream, socket, header, local, &why) != 0) {
        dprintfx(1, "%s: Connection from %s (%s, command %d) refused: %s.\n", myName(), header.host.c_str(),
                 from.c_str(), header.command, why.c_str());
        return -1;
    }
    // Only a daemon peer speaks for a machine: its record is the one whose version and counts it sets. An
    // ordinary user's connection touches no record and gets none.
    const bool daemon_peer = peerIsDaemon(stream);
    // Being a daemon peer is not enough: it must also be entitled to the machine name it sent,
    // because that name picks the record changed below and the writer set on the stream.
    if (daemon_peer && checkDaemonHost(socket, header.host, local, &why, header.command) != 0) {
        dprintfx(1, "%s: Connection from %s (%s, command %d) refused: %s.\n", myName(), header.host.c_str(),
                 from.c_str(), header.command, why.c_str());
        return -1;
    }
    // An ordinary user holds at most its share of the connection threads, however many connections it opens
    // and however slowly it sends: the other users and the daemons still find threads. Daemon peers are not
    // counted: every daemon of the cluster connects as one of those two users.
    const string user = stream.userName();
    // takeUserConnection logs a refusal itself, at a limited rate, so nothing is logged here. The
    // release object is made only after this succeeds, so a refused connection does not lower the
    // count.
    if (!daemon_peer && !takeUserConnection(user, limits.perUser, header, from)) return -1;
    // Gives the user's place back on whichever return follows, the one for an unknown command
    // included. It holds a reference to user, which is declared earlier and so destroyed later.
    // For a daemon peer process is null and nothing is released.
    struct UserRelease {
        OxNetProcess* process;
        const string& user;
        ~UserRelease() {
            if (process) process->releaseUserConnection(user);
        }
    } user_release{daemon_peer ? nullptr : this, user};
    const CommandTableEntry* entry = command_table_ ? command_table_->entry(header.command) : nullptr;
    // A code may have an entry without a function to run; it is refused like a code that is not in
    // the table.
    if (!entry || !entry->run) {
        dprintfx(1, "%s: No handler for command %d from %s (%s); connection closed.\n", myName(), header.command,
                 header.host.c_str(), from.c_str());
        return -1;
    }
    // Stays null for an ordinary user, so handlers must expect a null machine.
    Machine* machine = nullptr;
    if (daemon_peer) {
        // The name is one of the administration file's, so the registry grows by configured machines only.
        machine = Machine::find_machine(header.host.c_str());
        if (!machine) machine = Machine::get_machine(header.host.c_str());
        machine->setLastKnownVersion(header.version);
        machine->transactionCounter().incrData(TransActionCounter::kTotalConnections);
    }
    stream.setPeerVersion(header.version);
    // What this stream may say of a machine's own state: a verified daemon peer its machine's, a user nothing.
    stream.setMachineWriter(daemon_peer ? header.host : string());
    dprintfx(D_HANDLERS, "%s: %s (%d) from %s, user %s.\n", myName(), entry->name.c_str(), header.command,
             header.host.c_str(), stream.userName().c_str());
    Thread::origin_thread->set_machine(machine);
    int rc = entry->run(stream, machine, nullptr);
    // Cleared before the reference is given back below. Connection threads are kept for later
    // connections, and a pointer left here could outlast the machine.
    Thread::origin_thread->set_machine(nullptr);
    // A handler may leave the process-wide control lock behind; the connection is done with it.
    TransAction::loseControl();
    if (machine) machine->rel_ref("OxNetProcess::serveConnection");
    // The handler just sees its stream fail, so the cause is told here from the descriptor. This
    // adds a log line only; the handler's result is returned unchanged.
    if (channel->requestTimedOut()) {
        dprintfx(1,
                 "%s: Connection from %s (%s, command %d, user %s) closed: a request did not arrive within "
                 "the time limit (CONNECTION_REQUEST_TIME_LIMIT).\n",
                 myName(), header.host.c_str(), from.c_str(), header.command, user.c_str());
    } else if (channel->idleTimedOut()) {
        dprintfx(
            1,
            "%s: Connection from %s (%s, command %d, user %s) closed: no request within the read time-out.\n",
            myName(), header.host.c_str(), from.c_str(), header.command, user.c_str());
    }
    return rc;
}

// Counts the connection against its user, or refuses it at the cap. Test and increment happen
// under one lock, so two connections arriving together cannot both take the last place. After
// true, the caller owes one releaseUserConnection.
bool OxNetProcess::takeUserConnection(const string& user, int cap, const ConnectionHeader& header,
                                      const string& from) {
    const int64_t now = Clock::get().steady_ms();
    int served = 0;
    int left_out = -1;  // refusals left out of the log since its last line; -1: this one is not logged
    user_connections_lock_.p();
    UserConnections& uc = user_connections_[user];
    // With a cap of 2, the first two connections raise served to 1 and 2, and the third is refused
    // until one of them ends.
    if (uc.served < cap) {
        ++uc.served;
        user_connections_lock_.v();
        return true;
    }
    served = uc.served;
    // The first refusal is logged at once. If three more follow within the interval, they only
    // raise unlogged to 3; the next one after it is logged with "3 more were refused", and the
    // count starts again at 0.
    if (uc.loggedMs < 0 || now - uc.loggedMs >= kUserRefusalLogIntervalMs) {
        left_out = uc.unlogged;
        uc.loggedMs = now;
        uc.unlogged = 0;
    } else {
        ++uc.unlogged;
    }
    // Released before the message is formatted and written, so a slow log does not hold up other
    // users' connections. What the message needs was copied under the lock.
    user_connections_lock_.v();
    if (left_out < 0) return false;
    const string more =
        left_out > 0 ? string::format("; %d more were refused since the last such line", left_out) : string();
    dprintfx(1,
             "%s: Connection from %s (%s, command %d, user %s) refused: the user has %d connections served "
             "already (MAX_CONNECTIONS_PER_USER)%s.\n",
             myName(), header.host.c_str(), from.c_str(), header.command, user.c_str(), served, more.c_str());
    return false;
}

int OxNetProcess::userConnections(const string& user) {
    user_connections_lock_.p();
    // Uses find rather than the subscript, which would add an entry for any user merely asked
    // about.
    auto it = user_connections_.find(user);
    const int served = it == user_connections_.end() ? 0 : it->second.served;
    user_connections_lock_.v();
    return served;
}

// The counterpart of a takeUserConnection that returned true; calling it after a refusal would
// free a place that was not taken.
void OxNetProcess::releaseUserConnection(const string& user) {
    const int64_t now = Clock::get().steady_ms();
    user_connections_lock_.p();
    auto it = user_connections_.find(user);
    if (it != user_connections_.end() && --it->second.served <= 0) {
        // A user with nothing served is forgotten, once its refusals' log interval is over.
        const UserConnections& uc = it->second;
        // Within the interval the entry stays even at zero, since it holds the time of the last
        // log line and the refusals left out. Otherwise a user could restart the interval by
        // closing its connections and be logged again at once.
        if (uc.loggedMs < 0 || now - uc.loggedMs >= kUserRefusalLogIntervalMs) user_connections_.erase(it);
    }
    user_connections_lock_.v();
}

// The datagram counterpart of serveConnection. Header and request lie in one buffer, so there are
// no deadlines, and the handler reads on from where the header ended. No user share is counted,
// because ordinary users are turned away altogether.
int OxNetProcess::serveDatagram(const char* bytes, size_t n, const sockaddr* from) {
    ConfigWorkHold::releaseAll();
    IpAddress peer_address;
    // A null or unusable sender address does not stop the work yet: it is logged as unknown, and
    // the datagram is dropped at the address check below.
    const bool have_address = from && IpAddress::fromSockaddr(from, &peer_address);
    const string where = have_address ? peer_address.text() : string("an unknown address");
    OxStream stream(std::make_unique<BufferDescriptor>(bytes, n), XDR_DECODE);
    ConnectionHeader header;
    string why;
    if (!header.decode(stream, &why)) {
        dprintfx(1, "%s: Datagram from %s dropped: bad header: %s.\n", myName(), where.c_str(), why.c_str());
        return -1;
    }
    if (!plausible_host(header.host)) {
        dprintfx(1, "%s: Datagram from %s dropped: bad sending machine name.\n", myName(), where.c_str());
        return -1;
    }
    PeerIdentity peer;
    // There is no connected socket to ask for an identity, so the credentials in the header are
    // used, as for a TCP peer.
    if (authenticate_tcp_peer(header, netConfig().mungeSocket.c_str(), &peer, &why) != 0) {
        dprintfx(1, "%s: Datagram from %s (%s, command %d) dropped: %s.\n", myName(), header.host.c_str(),
                 where.c_str(), header.command, why.c_str());
        return -1;
    }
    stream.setPeerIdentity(peer);
    // Nothing a user may send comes by datagram: only daemons' orders, from the machine they name.
    if (!peerIsDaemon(stream)) {
        dprintfx(1, "%s: Datagram from %s (%s, command %d, user %s) dropped: not from a daemon.\n", myName(),
                 header.host.c_str(), where.c_str(), header.command, peer.userName.c_str());
        return -1;
    }
    // Here why carries the verdict: it is emptied only when the address check succeeds, and any
    // text left in it drops the datagram. Unlike a connection, a datagram is not accepted from
    // another cluster's hosts: the machine must be in the administration file.
    if (!have_address) {
        why = "the peer's address cannot be told";
    } else if (!isAdministeredMachine(header.host)) {
        why = string::format("machine %s is not in the administration file", header.host.c_str());
    } else if (check_peer_host(header.host, &peer_address, &why) == 0) {
        why = "";
    }
    if (!why.empty()) {
        dprintfx(1, "%s: Datagram from %s (%s, command %d) dropped: %s.\n", myName(), header.host.c_str(),
                 where.c_str(), header.command, why.c_str());
        return -1;
    }
    const CommandTableEntry* entry = command_table_ ? command_table_->entry(header.command) : nullptr;
    if (!entry || !entry->run) {
        dprintfx(1, "%s: No handler for datagram command %d from %s (%s).\n", myName(), header.command,
                 header.host.c_str(), where.c_str());
        return -1;
    }
    // Reached by verified daemons of administered machines only, so a machine is at hand for the
    // handler. The reference obtained here is released after it has run.
    Machine* machine = Machine::find_machine(header.host.c_str());
    if (!machine) machine = Machine::get_machine(header.host.c_str());
    machine->setLastKnownVersion(header.version);
    stream.setPeerVersion(header.version);
    stream.setMachineWriter(header.host);
    dprintfx(D_HANDLERS, "%s: %s (%d) by datagram from %s, user %s.\n", myName(), entry->name.c_str(),
             header.command, header.host.c_str(), stream.userName().c_str());
    const int rc = entry->run(stream, machine, nullptr);
    TransAction::loseControl();
    machine->rel_ref("OxNetProcess::serveDatagram");
    return rc;
}

bool OxNetProcess::isAdministeredMachine(const string& host) {
    // The built-in default stanza stands for every machine, not for one of that name.
    if (host == "default") return false;
    // The tag names the holder of the stanza reference; the same one is used to take and to
    // release it.
    static constexpr const char* kTag = "OxNetProcess::isAdministeredMachine";
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    OxConfig* cfg = OxConfig::current();
    // Looked up under the read lock, so that a reconfiguration cannot replace the configuration
    // meanwhile. The stanza comes with a reference, which is why it can be released after the
    // lock.
    Stanza* st = cfg ? cfg->find_stanza(host, kStanzaMachine, kTag) : nullptr;
    lock.v();
    if (!st) return false;
    st->rel_ref(kTag);
    return true;
}

// Decides whether a daemon peer may speak for host: the name must be known here, or belong to
// another cluster for this command, and the peer must then match connectName. Returns 0, or -1
// with the reason in *why.
int OxNetProcess::checkDaemonHost(Socket* socket, const string& host, bool local, string* why, int command) {
    string connectName = machine_address(host);
    if (!isAdministeredMachine(host)) {
        // Another cluster's daemons send the cluster codes from the hosts its stanza names.
        SemaphoreConfig& lock = OxConfig::config_lock();
        // isAdministeredMachine has released this lock by now, so it is not taken twice. The
        // cluster data is used only while it is held; connectName receives the address to compare
        // with and remains usable afterwards.
        lock.pr();
        const OxConfig* cfg = OxConfig::current();
        const bool member =
            cfg && cfg->cluster() && cluster_member_host(*cfg->cluster(), command, host, &connectName);
        lock.v();
        if (!member) {
            *why = string::format("machine %s is not in the administration file", host.c_str());
            return -1;
        }
    }
    // A local socket has no network address, so null is passed in its place.
    if (local) return check_peer_host_at(host, connectName, nullptr, why);
    IpAddress peer;
    if (socket->peerAddress(&peer) != 0) {
        *why = "the peer's address cannot be told";
        return -1;
    }
    return check_peer_host_at(host, connectName, &peer, why);
}

int OxNetProcess::queueNegotiator(OutboundTransAction* t) {
    // Without a queue the transaction is purged and -1 returned, so the caller need not dispose of
    // it.
    if (!negotiator_queue_) return refuse_queued(t);
    return negotiator_queue_->enqueue(t);
}

int OxNetProcess::queueCollector(OutboundTransAction* t) {
    if (!collector_queue_) return refuse_queued(t);
    return collector_queue_->enqueue(t);
}

void OxNetProcess::drainNegotiator() {
    if (negotiator_queue_) negotiator_queue_->drain();
}

const string& OxNetProcess::commDirectory() {
    // The first non-empty value is kept, so a later change of commDir in the configuration has no
    // effect here. While it is empty, the configuration is asked again on the next call.
    if (comm_dir_.empty()) comm_dir_ = netConfig().commDir;
    return comm_dir_;
}

Machine* OxNetProcess::localMachine() {
    // Connection threads may ask at the same moment; the lock makes sure the machine is fetched,
    // and its reference taken, once. The caller gets no reference of its own and must not release
    // this one. Null as long as the host name is empty.
    std::lock_guard<std::mutex> l(local_machine_mutex_);
    if (!local_machine_ && !netConfig().hostName.empty())
        local_machine_ = Machine::get_machine(netConfig().hostName.c_str());
    return local_machine_;
}

void OxNetProcess::cmChange(const string& host) {
    // The three manager names share this lock: p for the setters, pr for the readers, v to release
    // either.
    manager_names_lock_.p();
    changed_cm_ = host;
    manager_names_lock_.v();
}

void OxNetProcess::resdChange(const string& host) {
    manager_names_lock_.p();
    changed_resd_ = host;
    manager_names_lock_.v();
}

void OxNetProcess::regmgrChange(const string& host) {
    manager_names_lock_.p();
    changed_regmgr_ = host;
    manager_names_lock_.v();
}

string OxNetProcess::changedCM() {
    manager_names_lock_.pr();
    // Copied while the lock is held and returned by value; a reference would be read after the
    // release, when a setter may be changing the string.
    string h = changed_cm_;
    manager_names_lock_.v();
    return h;
}

string OxNetProcess::changedRESD() {
    manager_names_lock_.pr();
    string h = changed_resd_;
    manager_names_lock_.v();
    return h;
}

string OxNetProcess::changedRegMgr() {
    manager_names_lock_.pr();
    string h = changed_regmgr_;
    manager_names_lock_.v();
    return h;
}

int OxNetProcess::sendCmdReturnData(const RemoteCmdParms* record, int returnType, int dataType, int command,
                                    int rc, const string& text) {
    // The tests run from left to right, so a null record is not dereferenced. A record without an
    // originating host, or with a return port of 0 or less, ends here unlogged; the result is 0
    // either way.
    if (!record || record->orig_host_.empty() || record->return_port_ <= 0) return 0;
    dprintfx(1, "%s (%d, type %d/%d) for %s of cluster %s on %s: %s", transaction_name(command), rc,
             returnType, dataType, record->orig_user_.c_str(), record->orig_cluster_.c_str(),
             record->orig_host_.c_str(), text.c_str());
    return 0;
}
