// The peer daemons' frame: options, log, signals, the central manager's queues and the report timer.
#include "peers/PeerProcess.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <memory>

#include "config/CmRecord.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "machine/Machine.h"
#include "machine/OxMachine.h"
#include "net/CommandDriver.h"
#include "net/ConnectionHeader.h"
#include "net/MachineEndpoints.h"
#include "net/MasterSwitches.h"
#include "net/NetMachineQueue.h"
#include "net/TransAction.h"
#include "peers/PeerReports.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"
#include "util/TextHelpers.h"

namespace {

// The master's notice of the central manager (67), taken from this machine's master only: anyone else could
// point the daemon's reports at a machine of their choosing.
class PeerCmNotify : public InboundTransAction {
public:
    PeerCmNotify(OxStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        PeerProcess* peer = PeerProcess::thePeer;
        if (!sent_by_this_master(*this)) return;
        string name;
        stream()->decode();
        status_ = stream()->route(name);
        // An empty name is treated like a failed read and does not reach cmNotice, so the central
        // manager in use stays.
        if (!status_ || name.empty()) {
            dprintfx(1, "%s: CM_NOTIFY: Cannot receive central manager name.\n", peer->myName());
            return;
        }
        peer->cmNotice(name);
    }
};

}  // namespace

// The time-out to this machine's master (66): the central manager the daemon could not reach.
class PeerCmTimeout : public OutboundTransAction {
public:
    // The host is copied into the order, because a queue sends it after deliveryResult has
    // returned.
    explicit PeerCmTimeout(const string& host) : OutboundTransAction(CM_TIMEOUT, 1), host_(host) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        string name = host_;
        status_ = stream()->route(name);
        if (status_) status_ = stream()->endofrecord(TRUE);
    }
    // No second try: deliveryResult queues a fresh time-out after the next three failures in a
    // row.
    int reInit(int) override { return 0; }

private:
    string host_;
};

namespace {

// How long the shutdown report may take to leave (real time: the process is ending).
constexpr int kShutdownReportWaitMs = 10000;

}  // namespace

PeerProcess* PeerProcess::thePeer = nullptr;

void PeerReportTimer::IntervalAction() { process_.periodicReport(); }

PeerProcess::PeerProcess(const char* name, const char* unixSocketName, PeerKeywords keywords, int defaultPort)
    : name_(name),
      unix_socket_name_(unixSocketName),
      keywords_(keywords),
      default_port_(defaultPort),
      queue_lock_("peer queues", kRankLeaf),
      report_timer_(*this) {
    thePeer = this;
}

// The order counts. The timer stops first so that no new periodic report begins, then the
// listeners, so that no new connection joins those waited for next. The queues go last because a
// running handler may still queue an order.
PeerProcess::~PeerProcess() {
    report_timer_.stop();
    stopListeners();
    waitForConnections();
    stopQueues();
    if (thePeer == this) thePeer = nullptr;
}

void PeerProcess::usage() {
    std::fprintf(stderr, "Usage: %s [-f] [-c comm_directory] [-C config_directory]%s\n", name_,
                 *daemonOptionLetters() ? " [-d]" : "");
}

// Each word holds one option letter: "-f" passes, "-fd" is refused because of its third character.
// A bad word ends the loop, and the usage then ends the process before a command table exists.
void PeerProcess::initialize(int argc, char** argv) {
    bool bad = false;
    for (int i = 1; i < argc && !bad; ++i) {
        const char* a = argv[i];
        // This also refuses a lone "-", so letter below is never the terminating zero, which
        // strchr would find in every string of letters.
        if (a[0] != '-' || a[1] == '\0') {
            bad = true;
            break;
        }
        const char letter = a[1];
        // Letters that take a value accept it attached ("-Cdir") or as the next word.
        auto value = [&](const char** out) {
            if (a[2] != '\0') {
                *out = a + 2;
                return true;
            }
            // The index is captured by reference, so taking the next word also skips it in the
            // loop: "-C dir" uses two words, "-Cdir" one.
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        switch (letter) {
            case 'f':
                bad = a[2] != '\0';
                break;
            case 'c':
                bad = !value(&v) || !*v;
                if (!bad) comm_override_ = v;
                break;
            case 'C':
                bad = !value(&v) || !*v;
                if (!bad) config_dir_ = v;
                break;
            default:
                bad = a[2] != '\0' || !std::strchr(daemonOptionLetters(), letter) ||
                      daemonOption(letter, nullptr) != 0;
                break;
        }
    }
    if (bad) {
        usage();
        exit(1);
    }
    initCommandTable();
    fillCommands(*commandTable());
    fill_master_switches(*commandTable());
    commandTable()->set(CM_NOTIFY, transaction_name(CM_NOTIFY), &CommandDriver<PeerCmNotify>::run);
}

int PeerProcess::readConfiguration(string* err) {
    int rc = OxNetProcess::readConfiguration(err);
    if (rc == 0 && !comm_override_.empty()) netConfig().commDir = comm_override_;
    return rc;
}

const string& PeerProcess::commDirectory() {
    if (!comm_override_.empty()) return comm_override_;
    return OxNetProcess::commDirectory();
}

int PeerProcess::netprocessStreamPort() { return config_ ? config_->get_int(keywords_.streamPort) : default_port_; }

const char* PeerProcess::netprocessUnixPath() {
    // The path is built once and kept, which keeps the returned pointer valid; a folder changed
    // after the first call is not followed.
    if (unix_path_.empty()) unix_path_ = commDirectory() + "/" + unix_socket_name_;
    return unix_path_.c_str();
}

const char* PeerProcess::get_debugflags() { return config_ ? config_->get_string(keywords_.debug).c_str() : ""; }

int64_t PeerProcess::get_max_log_size() { return config_ ? config_->get_int64(keywords_.maxLog) : 0; }

int PeerProcess::get_max_logbuffer_size() { return config_ ? config_->get_int(keywords_.logBuffer) : 0; }

int PeerProcess::get_trunc_on_open() { return config_ && config_->get_bool(keywords_.logTruncate) ? 1 : 0; }

void PeerProcess::form_logfilename(string& name) {
    if (config_ && !logToStderr_)
        name = config_->get_string(keywords_.log);
    else
        name.clear();
}

void PeerProcess::config() {
    // The base version is named explicitly because this class overrides init_printer with an empty
    // body; a plain call would open no log. setUp follows so that it can already write to the log.
    OxNetProcess::init_printer(0);
    setUp();
    const string host = centralManagerHost();
    if (host.empty())
        dprintfx(1, "%s: No central manager is configured (CENTRAL_MANAGER_LIST or %s/Oxbar_CM); reports are not sent.\n",
                 name_, config_ ? config_->get_string(Kw::LOG).c_str() : "");
    else
        dprintfx(1, "%s: The central manager is %s.\n", name_, host.c_str());
}

void PeerProcess::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    registerSignal(SIGPIPE);
}

// Seconds times 500 is half the interval in milliseconds: 300 gives 150000. An interval of 1 gives
// 500 and is raised to 1000, as is zero or a negative one.
int PeerProcess::reportIntervalMs() {
    const int seconds = config_ ? config_->get_int(Kw::MACHINE_UPDATE_INTERVAL) : 300;
    const int64_t ms = int64_t{seconds} * 500;
    return ms < 1000 ? 1000 : static_cast<int>(ms);
}

int PeerProcess::checkConfiguration(string* err) {
    string faults;
    // A base failure that brings no text gets one here; otherwise the emptiness test at the end
    // would let it pass.
    if (OxNetProcess::checkConfiguration(&faults) != 0 && faults.empty()) faults = "the configuration is not usable";
    const string& comm = commDirectory();
    if (comm.empty()) {
        if (!faults.empty()) faults += "\n";
        faults += "COMM is not set (the folder of the local sockets) and -c does not name one";
    } else if (comm[0] != '/') {
        if (!faults.empty()) faults += "\n";
        faults += string::format("COMM %s is not an absolute path", comm.c_str());
    }
    if (faults.empty()) return 0;
    *err = faults;
    return -1;
}

int PeerProcess::openListeners(string* err) {
    if (openStreamListener(mainStreamListener(), err) != 0) return -1;
    UnixListenInfo* local = mainUnixListener();
    if (!local) {
        *err = "no local socket path";
        return -1;
    }
    return openUnixListener(local, err);
}

void PeerProcess::startThreads() {
    if (startStreamConnectionThread() != 0 || startUnixConnectionThread() != 0) {
        dprintfx(1, "%s: A listener could not be started; the daemon ends.\n", name_);
        exit(1);
    }
    startReports();
    report_timer_.update_interval(reportIntervalMs());
}

string PeerProcess::centralManagerHost() {
    // The master's notice decides once one came; until then the record file or the first candidate.
    const string noticed = changedCM();
    if (!noticed.empty()) return noticed;
    // The configuration object does not change once the daemon runs, so it is read without a lock.
    return config_ ? current_central_manager(*config_) : string();
}

void PeerProcess::cmNotice(const string& host) {
    dprintfx(1, "%s: The master names %s as the central manager.\n", name_, host.c_str());
    failed_deliveries_.store(0);
    // The change comes before announceAgain, whose reports look up the host as they are queued;
    // the other way round they could go to the previous one.
    cmChange(host);
    announceAgain();
}

// Both queues report their attempts here and share one counter. Failures one and two only raise
// it; the third gives 2 + 1 = 3, resets it and tells the master, so a lasting outage sends one
// time-out per three failures. A delivery in between starts the count again.
void PeerProcess::deliveryResult(bool delivered, const string& host) {
    if (delivered) {
        failed_deliveries_.store(0);
        return;
    }
    if (failed_deliveries_.fetch_add(1) + 1 < kTimeoutAfterFailures) return;
    failed_deliveries_.store(0);
    // The master finds out which manager is active, or tells this daemon the right one.
    dprintfx(1, "%s: %d deliveries to the central manager %s failed; telling the master.\n", name_,
             kTimeoutAfterFailures, host.c_str());
    if (auto* here = dynamic_cast<OxMachine*>(localMachine())) here->queueStreamMaster(new PeerCmTimeout(host));
}

// Takes t over whatever the result: after -1 the caller must not use it. The host is looked up for
// each order, so a move of the central manager is noticed here, and the first order that finds a
// different name builds the new queues.
int PeerProcess::queueTo(CmPort port, OutboundTransAction* t) {
    const string host = centralManagerHost();
    // Once stopping_ is set, only the shutdown report passes. A refused order is held by a
    // reference while it is purged, so that it is not freed in the middle of the call.
    if (host.empty() || (stopping_.load() && t->command() != shutdownCode())) {
        t->get_ref("PeerProcess::queueTo");
        t->purge();
        t->rel_ref("PeerProcess::queueTo");
        return -1;
    }
    queue_lock_.p();
    const bool same = host == cm_host_ && collector_queue_;
    queue_lock_.v();
    if (!same) {
        // The registry and the queue threads are set up outside the leaf lock.
        Machine* target = Machine::get_machine(host.c_str());
        const DaemonEndpoint collector = machine_endpoint(host, EndpointDaemon::kCollector);
        const DaemonEndpoint negotiator = machine_endpoint(host, EndpointDaemon::kNegotiator);
        auto c = std::make_unique<StreamMachineQueue>(
            string::format("collector queue of %s", host.c_str()).c_str(), target, collector.address.c_str(),
            collector.port);
        auto n = std::make_unique<StreamMachineQueue>(
            string::format("negotiator queue of %s", host.c_str()).c_str(), target,
            negotiator.address.c_str(), negotiator.port);
        // host is captured by value: the observer names the machine its own queue serves, even
        // after cm_host_ has moved on. The daemon itself is captured too, so the queues must stop
        // before its members go.
        c->setAttemptObserver([this, host](bool ok) { deliveryResult(ok, host); });
        n->setAttemptObserver([this, host](bool ok) { deliveryResult(ok, host); });
        target->rel_ref(nullptr);  // the registry keeps the record for the queues
        queue_lock_.p();
        // Checked again because the lock was free during the build: if two threads built queues
        // for the same host, the second finds a pair in place and its own is dropped.
        if (host != cm_host_ || !collector_queue_) {
            if (!cm_host_.empty())
                dprintfx(1, "%s: The central manager is now %s (was %s).\n", name_, host.c_str(), cm_host_.c_str());
            cm_host_ = host;
            collector_queue_.swap(c);
            negotiator_queue_.swap(n);
        }
        queue_lock_.v();
        // c and n hold the queues replaced (or the ones not needed); they stop here.
    }
    queue_lock_.p();
    StreamMachineQueue* q = port == CmPort::kCollector ? collector_queue_.get() : negotiator_queue_.get();
    // The pointer is looked up and used under one lock, so another thread's swap cannot destroy
    // the queue in between.
    const int rc = q->enqueue(t);
    queue_lock_.v();
    return rc;
}

// The queues are moved out under the lock and destroyed after it is released, when c and n go out
// of scope. A second call finds null pointers and has nothing to stop.
void PeerProcess::stopQueues() {
    std::unique_ptr<StreamMachineQueue> c, n;
    queue_lock_.p();
    c.swap(collector_queue_);
    n.swap(negotiator_queue_);
    cm_host_.clear();
    queue_lock_.v();
}

int PeerProcess::queueCollector(OutboundTransAction* t) { return queueTo(CmPort::kCollector, t); }

int PeerProcess::queueNegotiator(OutboundTransAction* t) { return queueTo(CmPort::kStream, t); }

int PeerProcess::validate(OxStream& stream, Socket* socket, const ConnectionHeader& header, bool local,
                          string* why) {
    const int rc = OxNetProcess::validate(stream, socket, header, local, why);
    // Only an accepted connection is marked. The mask keeps the low 24 bits: 0x01000043 becomes
    // 0x43, which is 67.
    if (rc == 0) stream.setRouteFlag(static_cast<unsigned>(header.command) & 0xffffff);
    return rc;
}

Stanza* PeerProcess::machineStanza(const char* tag) {
    if (!config_) return nullptr;
    return config_->find_stanza(netConfig().hostName, kStanzaMachine, tag);
}

void PeerProcess::handleSigint() {
    dprintfx(1, "Killed by SIGINT\n");
    shutdown(0);
}

void PeerProcess::handleSigterm() {
    dprintfx(1, "Killed by SIGTERM\n");
    shutdown(0);
}

void PeerProcess::handleSighup() {
    dprintfx(1, "%s: SIGHUP ignored: the configuration is read at start; restart the daemon to apply a change.\n",
             name_);
}

void PeerProcess::shutdown(int status) {
    // The first call sets the flag, which also closes queueTo to other orders. A call made while
    // the first one waits ends the process at once with its own status.
    if (stopping_.exchange(true)) exit(status);
    report_timer_.stop();
    // The listeners stop first: no order starts a report after the shutdown report.
    OxNetProcess::shutdown();
    if (shutdownCode() == kNoShutdownReport) {
        if (Printer* p = Printer::defPrinter()) p->disablePrint();
        exit(status);
    }
    // The wait's state is shared with the queue thread, which may finish the report after the wait gave up.
    struct Left {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto left = std::make_shared<Left>();
    auto* report = new PeerReport(shutdownCode());
    // The callback is set before the report is queued, since the queue thread may finish it at any
    // moment after that.
    report->setOnDequeued([left] {
        std::lock_guard<std::mutex> l(left->m);
        left->done = true;
        left->cv.notify_all();
    });
    if (queueCollector(report) == 0) {
        std::unique_lock<std::mutex> l(left->m);
        // The flag is tested before sleeping and after each wake-up, so a report that left before
        // the wait began costs no time, and a spurious wake-up does not end the wait.
        if (!left->cv.wait_for(l, std::chrono::milliseconds(kShutdownReportWaitMs), [&] { return left->done; }))
            dprintfx(1, "%s: The %s report did not leave within %d s.\n", name_, transaction_name(shutdownCode()),
                     kShutdownReportWaitMs / 1000);
    }
    if (Printer* p = Printer::defPrinter()) p->disablePrint();
    exit(status);
    __builtin_unreachable();
}
