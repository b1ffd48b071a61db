// The Oxbar daemon base: the command table, the connection protocol (header, authentication, dispatch by
// code) and the hooks each daemon overrides.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <sys/socket.h>

#include "net/CommandTable.h"
#include "net/NetProcess.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

class Machine;
class MachineQueue;
class OutboundTransAction;
class OxMachine;
class OxMCluster;
class RemoteCmdParms;
class OxStream;
class OxSwitchAdapter;
class Step;
struct ConnectionHeader;

class OxNetProcess : public NetProcess {
public:
    OxNetProcess();
    ~OxNetProcess() override;

    static OxNetProcess* theOxNetProcess;

    // Parses the process options (-C dir; an unknown option prints the usage and ends the process with 1),
    // then builds the command table (initCommandTable). Daemons fill their entries after calling this.
    void initialize(int argc, char** argv) override;
    // Creates the empty table of kCommandCodes entries unless one was installed.
    virtual void initCommandTable();
    CommandTable* commandTable() const { return command_table_.get(); }
    // Installs a table of another size (the master's); the process owns it.
    void setCommandTable(CommandTable* table);

    int acceptStreamConnection(InetListenInfo* listener) override;
    int acceptUnixConnection(UnixListenInfo* listener) override;

    // Serves one accepted connection on the calling thread: reads the header (within the read time-out),
    // authenticates the peer (validate), checks that a daemon peer speaks for the machine it names
    // (checkDaemonHost), that an ordinary user is below MAX_CONNECTIONS_PER_USER, and calls the command-table
    // entry of the code. A daemon peer's machine record gets the peer's protocol version and is the handler's
    // machine; an ordinary user's connection changes no record and its handler gets no machine (null). A
    // connection that fails any step costs one log line and is closed; the handler never runs (the refusals
    // of the per-user cap are logged once per user and kUserRefusalLogIntervalMs). Every request the peer
    // sends, the header first, must arrive whole within CONNECTION_REQUEST_TIME_LIMIT (RequestDescriptor);
    // one that passes it, or the read time-out, is not handed to its handler (a later one fails the
    // handler's read), and the connection costs one log line. No lock is held while the request comes
    // (InboundTransAction::runOnConnection). Answers the entry's result, or -1 when the connection was
    // refused.
    int serveConnection(Socket* socket, bool local);
    // One log line per user and this long (platform steady clock) for the refusals of the per-user cap.
    static constexpr int64_t kUserRefusalLogIntervalMs = 60000;
    // Serves one datagram (the header and the records in one buffer) from the peer at from: its MUNGE
    // credential is checked as a TCP header's is, and only a daemon peer (root or the Oxbar user) speaking
    // for its own configured machine is served; then the command-table entry of the code runs on the buffer.
    // Answers the entry's result, or -1 when refused (logged).
    int serveDatagram(const char* bytes, size_t n, const sockaddr* from);
    // Whether a daemon peer may name host in its header: host must be a machine stanza of the current
    // administration file, or, for a cluster code (is_cluster_code), a host of another member of the
    // multicluster (cluster_member_host), and the connection must come from that machine (check_peer_host,
    // check_peer_host_at). 0, or -1 with *why.
    int checkDaemonHost(Socket* socket, const string& host, bool local, string* why, int command = -1);
    // True when the current configuration's administration file has a machine stanza of that name.
    static bool isAdministeredMachine(const string& host);
    // Authenticates the peer of an accepted connection and stores the identity on the stream. 0 when the
    // peer is who it says; -1 otherwise (why logged by the caller).
    virtual int validate(OxStream& stream, Socket* socket, const ConnectionHeader& header, bool local,
                         string* why);

    // The daemon's log file: form_logfilename names it (empty: keep logging to standard error),
    // get_max_log_size, get_max_logbuffer_size and get_trunc_on_open size it, get_debugflags (a D_DEBUG
    // text) selects what is written.
    void init_printer(int flags) override;

    // Defaults of the daemon hooks.
    virtual int handleOpenReturn(int rc) { return rc; }
    virtual const char* get_debugflags();
    virtual void form_logfilename(string& name) { name.clear(); }
    virtual int64_t get_max_log_size() { return 0; }
    virtual int get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    virtual void init_cm_recovery() {}
    virtual int init_resd() { return 0; }
    virtual void init_params() {}
    virtual void regmgrRecovery(string, int) {}
    virtual void cmRecovery(string, int) {}
    virtual void check_orphan() {}
    // Orders for the central manager and its collector port, through the queues the process installed.
    // 0 when queued; -1 (the order purged) when the process has no such queue.
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    // Drops what the negotiator queue still holds.
    virtual void drainNegotiator();
    void setNegotiatorQueue(MachineQueue* q) { negotiator_queue_ = q; }
    void setCollectorQueue(MachineQueue* q) { collector_queue_ = q; }
    virtual int transactionOrigin() { return 0; }
    virtual int statusUpdateAck(int rc, Step*) { return rc; }
    virtual const string& getProcessUidName() { return process_user_; }
    virtual const char* myDCEName() { return ""; }
    // The communication directory (COMM), looked up in the configuration while it is empty.
    virtual const string& commDirectory();
    virtual void adapterFailure(OxSwitchAdapter*) {}
    virtual void adapterRecovery(OxSwitchAdapter*) {}
    virtual void set_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual void clear_dynamic_adapters() {}
    virtual int switchTableIndex() { return 0; }
    virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
    virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
    virtual void startClusterDownThread(OxMCluster*) {}
    virtual void startClusterUpThread(OxMCluster*) {}
    virtual void startResetClusterThread(OxMCluster*) {}
    // Returns a text for the requester of a request that came from another cluster's command (its
    // remote-command record): returnType and dataType say what it is, command is the request's code, rc
    // its result. Answers 1 when the text went to the record's origin, 0 when there is nowhere to send it
    // (no record, no origin host or return port). No command takes returned data yet: a record that names
    // an origin has the text logged with the origin, and 0 is answered.
    virtual int sendCmdReturnData(const RemoteCmdParms* record, int returnType, int dataType, int command,
                                  int rc, const string& text);
    virtual void reset_cm_queues(OxMachine*) {}
    virtual int default_timer_interval() { return 60; }

    // The managers this process's orders go to, as the master's notices name them: each daemon switches on
    // cmChange (the peers' queues to the central manager follow the name). Empty until a notice came; the
    // configured managers are used meanwhile.
    virtual void cmChange(const string& host);
    virtual void resdChange(const string& host);
    virtual void regmgrChange(const string& host);
    string changedCM();
    string changedRESD();
    string changedRegMgr();

    // This machine's record in the registry (by netConfig().hostName), with no reference for the caller.
    Machine* localMachine();

    // The connections of the ordinary user being served (counted once authenticated, before the request is
    // read).
    int userConnections(const string& user);

protected:
    string process_user_;
    string comm_dir_;

private:
    int acceptConnection(ListenInfo* listener, bool local);
    // Counts a connection of the ordinary user against cap. True when it may be served (the caller gives it
    // back with releaseUserConnection); false when user has cap connections served already, logged (header
    // and from name the connection) unless a refusal of the user was logged less than
    // kUserRefusalLogIntervalMs ago.
    bool takeUserConnection(const string& user, int cap, const ConnectionHeader& header, const string& from);
    void releaseUserConnection(const string& user);

    struct UserConnections {
        int served = 0;         // connections of the user being served
        int64_t loggedMs = -1;  // when a refusal was last logged; -1: never
        int unlogged = 0;       // refusals since then, left out of the log
    };

    std::unique_ptr<CommandTable> command_table_;
    MachineQueue* negotiator_queue_ = nullptr;
    MachineQueue* collector_queue_ = nullptr;
    Semaphore manager_names_lock_{"manager names", kRankLeaf};
    string changed_cm_, changed_resd_, changed_regmgr_;
    std::mutex local_machine_mutex_;
    Machine* local_machine_ = nullptr;
    Semaphore user_connections_lock_{"user connections", kRankLeaf};
    std::map<string, UserConnections> user_connections_;  // by user name, under user_connections_lock_
};
