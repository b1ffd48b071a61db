// The frame of the peer daemons (Oxbar_startd, Oxbar_schedd): options, log, signals, the queues to the
// central manager and the timer of the periodic reports.
#pragma once

#include <atomic>
#include <memory>

#include "config/Keywords.h"
#include "net/AllCommands.h"
#include "net/OxNetProcess.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class MachineQueue;
class OutboundTransAction;
class PeerProcess;
class Stanza;
class StreamMachineQueue;

// The keywords of one daemon's log and ports.
struct PeerKeywords {
    Kw log;
    Kw maxLog;
    Kw logBuffer;
    Kw logTruncate;
    Kw debug;
    Kw streamPort;
};

// Calls the daemon's periodic report on the timer thread.
class PeerReportTimer : public IntervalTimer {
public:
    explicit PeerReportTimer(PeerProcess& process) : process_(process) {}
    ~PeerReportTimer() override { stop(); }
    void IntervalAction() override;

private:
    PeerProcess& process_;
};

// A peer daemon. Reports go to the central manager's collector port, other orders to its stream port, each
// through a queue of its own. The central manager's host is the name in LOG/Oxbar_CM when that file exists,
// else the first of CENTRAL_MANAGER_LIST; it is looked up again before every report, and the queues follow
// when it moves.
class PeerProcess : public OxNetProcess {
public:
    PeerProcess(const char* name, const char* unixSocketName, PeerKeywords keywords, int defaultPort);
    ~PeerProcess() override;

    static PeerProcess* thePeer;

    // -f (foreground, the default), -c comm, -C dir and what the daemon adds (daemonOption); an unknown
    // option prints the usage and ends with status 1. Then the command table (fillCommands).
    void initialize(int argc, char** argv) override;
    void usage() override;
    // Reads the configuration; -c overrides COMM.
    int readConfiguration(string* err) override;
    // The base checks, and COMM (or -c) must name an absolute folder.
    int checkConfiguration(string* err) override;
    // Binds the stream port and the local socket ahead of the log: a second daemon on them ends here.
    int openListeners(string* err) override;
    // Opens the log and runs the daemon's own set-up (setUp).
    void config() override;
    // The log is opened by config.
    void init_printer(int) override {}
    void set_sigs() override;
    // Listeners (a daemon that cannot serve ends with status 1), the start reports (startReports) and the
    // report timer at half MACHINE_UPDATE_INTERVAL.
    void startThreads() override;

    void handleSigint() override;
    void handleSigterm() override;
    // The configuration is read at start only: SIGHUP is logged and changes nothing.
    void handleSighup() override;
    // Stops the reports, sends the daemon's shutdown report and waits (bounded) for it to leave, stops the
    // listeners and exits with status.
    [[noreturn]] void shutdown(int status);

    // Authenticates the peer, then keeps the connection's command code in the stream's route flag word,
    // where the handlers of codes that share a handler look it up.
    int validate(OxStream& stream, Socket* socket, const ConnectionHeader& header, bool local,
                 string* why) override;

    const char* myName() override { return name_; }
    const char* netprocessService() override { return name_; }
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    const char* get_debugflags() override;
    int64_t get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void form_logfilename(string& name) override;
    const string& commDirectory() override;

    // The central manager's host now (empty when none is configured).
    string centralManagerHost();
    // Queues an order for the collector port or the stream port of the central manager; the queue owns it.
    // 0, or -1 (the order dropped) when no central manager is known.
    int queueCollector(OutboundTransAction* t) override;
    int queueNegotiator(OutboundTransAction* t) override;
    // The master's notice (67): the central manager is host; the queues follow and the daemon announces
    // itself to it again.
    void cmNotice(const string& host);
    // After this many failed deliveries in a row to the central manager the master hears of it (66).
    static constexpr int kTimeoutAfterFailures = 3;
    // The periodic report (timer thread).
    virtual void periodicReport() = 0;
    // The report interval in milliseconds (half MACHINE_UPDATE_INTERVAL, at least one second).
    int reportIntervalMs();
    PeerReportTimer& reportTimer() { return report_timer_; }

protected:
    // A daemon's own option letter with its value (null when it takes none); -1 refuses it.
    virtual int daemonOption(char letter, const char* value) { return -1; }
    virtual const char* daemonOptionLetters() { return ""; }  // letters without a value
    virtual void fillCommands(CommandTable& table) = 0;
    // After the configuration is read and the log is open.
    virtual void setUp() {}
    virtual void startReports() = 0;
    // The reports a daemon sends a central manager it newly reports to (the schedd 22 and 19, the startd 20).
    virtual void announceAgain() = 0;
    // The shutdown report (27 or 24); kNoShutdownReport for a daemon that sends none (the managers).
    static constexpr AllCommands kNoShutdownReport = static_cast<AllCommands>(-1);
    virtual AllCommands shutdownCode() { return kNoShutdownReport; }

    // The daemon's stanza of this machine (with a reference for the caller, tag names it), or null.
    Stanza* machineStanza(const char* tag);
    // Whether standard error stays the log (the startd's -d).
    bool logToStderr_ = false;
    // Drops the queues to the central manager (their orders are purged); a daemon whose orders call back
    // into its own members stops them before those members go.
    void stopQueues();

private:
    enum class CmPort { kCollector, kStream };
    // Queues t to one port of the central manager now named; builds the two queues again when the name
    // changed.
    int queueTo(CmPort port, OutboundTransAction* t);

    const char* name_;
    const char* unix_socket_name_;
    PeerKeywords keywords_;
    int default_port_;
    string comm_override_;
    string unix_path_;
    // "peer queues": the queues to the central manager and its host name. A leaf: queueing and the queue
    // threads take nothing under it.
    Semaphore queue_lock_;
    string cm_host_;
    std::unique_ptr<StreamMachineQueue> collector_queue_;
    std::unique_ptr<StreamMachineQueue> negotiator_queue_;
    PeerReportTimer report_timer_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> failed_deliveries_{0};
    // One attempt of a queue to the central manager host.
    void deliveryResult(bool delivered, const string& host);
};
