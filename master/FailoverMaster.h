// The master's side of the manager fail-over: what the families ask of the master, and the fail-over and
// schedd-list transactions it serves.
#pragma once

#include "master/Failover.h"
#include "master/NoticeFanout.h"

class CommandTable;
class Master;

class MasterFailoverHost : public FailoverHost {
public:
    explicit MasterFailoverHost(Master& master);
    string hostName() override;
    bool sameHost(FailoverKind kind, const string& a, const string& b) override;
    int validateManager(int slot) override;
    void startManager(int slot) override;
    void stopManager(int slot) override;
    bool managerRuns(int slot) override;
    string managerProgram(int slot) override;
    void sendHeartbeat(const FailoverTraits& t, const string& host) override;
    // To a candidate on its own master queue; to any other machine (a forwarded notice goes to every one)
    // through the fan-out (master/NoticeFanout.h).
    void sendNotice(const FailoverTraits& t, const string& host, const string& manager) override;
    void sendRequest(const FailoverTraits& t, const string& host) override;
    void sendRetiring(const FailoverTraits& t, const string& host) override;
    void sendLocalNotices(const FailoverTraits& t, const string& manager) override;
    std::vector<string> noticeMachines(const FailoverTraits& t) override;
    void recordManager(const FailoverTraits& t, const string& manager) override;
    void removeManagerRecord(const FailoverTraits& t) override;
    void mail(const string& subject, const string& body, int lines) override;
    void errorLog(unsigned id, const string& text) override;
    void setTimerInterval(const FailoverTraits& t, int seconds) override;
    void setScheddListInterval(int ms) override;
    bool notificationsSuppressed() override;
    // The ending master sends no more notices than those on their way.
    void dropNotices() { notices_.dropPending(); }

private:
    Master& master_;
    NoticeFanout notices_;
};

// Two names of one host: equal ignoring case, or equal up to the first "." when one of them is short.
bool failover_same_host(const string& a, const string& b);

class OutboundTransAction;
// A heartbeat of code to host's master (socketType 2: by datagram, 1: stream). One that cannot be sent by
// datagram goes once more as a stream transaction to the same master; a heartbeat is never resent.
OutboundTransAction* make_heartbeat_out(int code, int socketType, const string& host);

// Fills the fail-over (66-70, 189, 192-200) and schedd-list (15) entries of the master's table.
void fill_failover_commands(CommandTable& table);
