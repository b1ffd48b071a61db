// The daemon process frame: start-up hooks in a fixed order, listener threads on TCP ports and on the local
// socket, one thread per accepted connection, the signal thread, and shutdown.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/MachineQueue.h"
#include "util/String.h"

class InetListenInfo;
class ListenInfo;
class MasterWatch;
class OxConfig;
class OxMachine;
class OxMCluster;
class Socket;
class UnixListenInfo;

// What the network layer takes from the configuration. Filled by readConfiguration (the default reads it
// through lib/config); tests and tools may fill it themselves.
struct NetConfig {
    string hostName;                     // this machine's name, sent in every connection header
    string oxbarUser;                    // OxbarUserid
    string commDir;                      // COMM: where the local sockets live
    string mungeSocket;                  // MUNGE_SOCKET; empty: munged's default socket
    std::vector<string> administrators;  // OXBAR_ADMIN
    int readTimeoutMs = 60000;           // a silent peer is given up after this long
    // The whole first record of a connection (its header) must arrive within this long, however it trickles.
    int headerTimeoutMs = 5000;
    // MAX_CONNECTION_THREADS: accepted connections served at once; one more is closed at once.
    // Read and written under the process lock, since a reconfiguration may change it while connections
    // arrive.
    int maxConnectionThreads = 256;
    // CONNECTION_REQUEST_TIME_LIMIT: each request of a peer (the header and the records up to the daemon's
    // answer, then each further request) must arrive whole within this long, however it trickles.
    // MAX_CONNECTIONS_PER_USER: the connections of one ordinary user served at once; 0 stands for a quarter
    // of maxConnectionThreads. Daemon peers (root, the Oxbar user) have no such cap.
    // Both under the process lock too (connectionLimits).
    int requestTimeoutMs = 60000;
    int maxConnectionsPerUser = 0;
    int connectTimeoutMs = 30000;        // an outbound connection that takes longer fails
    // Where the daemons of other machines are reached: the port keywords and the machine stanzas, in the
    // process's table of machine endpoints (net/MachineEndpoints.h).
};

// A process object must outlive its threads: a daemon class whose listeners or connections may still run
// when it is destroyed calls stopListeners() and waitForConnections() first thing in its destructor (the base
// destructors do so too, but by then the daemon's own overrides are gone).
// Building a process object installs the network layer's machine queue maker (make_machine_queue), so that
// every machine's queues work in every daemon; its destruction puts back the maker it replaced.
class NetProcess {
public:
    NetProcess();
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // The process object (the last one built).
    static NetProcess* theNetProcess;

    // Runs the daemon: allocateConfig, initialize(argc, argv), readConfiguration, checkConfiguration,
    // openListeners, config, init_printer, set_sigs, init_cm, startThreads; then serves until the process
    // ends (shutdown followed by exit) or stopServing is called. A configuration that cannot be read or used
    // and a listener that cannot be opened are reported on standard error before the daemon touches its log
    // or any other shared file, and main answers 1. A daemon that a master started (its pipe named in the
    // environment, net/MasterWatch.h) watches it from then on and, once it is gone, logs so and raises
    // SIGTERM against itself: it ends as on SIGTERM.
    virtual int main(int argc, char** argv);

    // Start-up hooks, in the order main calls them.
    virtual int allocateConfig() { return 0; }
    virtual void initialize(int argc, char** argv) = 0;
    // Reads Oxbar.cfg (from -C dir, OXBAR_CFG or /etc) and the configuration; fills netConfig(). 0, or -1 with
    // *err saying why.
    virtual int readConfiguration(string* err);
    // Takes the network settings of a configuration into netConfig() (all but the host name) and sets the
    // security policy from them; readConfiguration and a daemon's reconfiguration call it.
    void takeNetConfig(const OxConfig& cfg);
    // Checks, before anything is opened, what the daemon needs of the world outside its configuration:
    // OxbarUserid names a user, a MUNGE_SOCKET that is set is a socket. 0, or -1 with *err holding one line
    // per fault. Daemons add their own checks and call this one.
    virtual int checkConfiguration(string* err);
    // Binds the daemon's listening sockets ahead of the log: a second daemon on the same ports or local
    // socket ends here. The listener threads start later on the sockets bound here. 0, or -1 with *err saying
    // which listener failed and why. The default binds nothing (listeners are then opened when they start).
    virtual int openListeners(string* err) { return 0; }
    virtual void config() {}
    virtual void init_printer(int flags);
    virtual void set_sigs() {}
    virtual int init_cm() { return 0; }
    virtual void startThreads() {}
    virtual void listen() {}
    // Ends the process with status (standard streams flushed first), without waiting for the connection
    // threads. Never returns.
    [[noreturn]] virtual void exit(int status);
    virtual void usage();

    // Binds a listener's socket unless it has one: the TCP port (0: a port the system chooses, which the
    // listener keeps) or the local socket, whose folder is created (mode 0700) when missing. 0, or -1 with
    // *err.
    int openStreamListener(InetListenInfo* listener, string* err);
    int openUnixListener(UnixListenInfo* listener, string* err);
    // The main endpoints: netprocessStreamPort() and netprocessUnixPath() (null when the daemon has no
    // local socket path).
    InetListenInfo* mainStreamListener();
    UnixListenInfo* mainUnixListener();

    // Listener threads, on the socket opened before or opened now. The main port is netprocessStreamPort(),
    // the local socket netprocessUnixPath(). 0 when the listener runs, -1 when it could not be opened
    // (logged).
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo* listener);
    int startUnixConnectionThread();
    int startUnixConnectionThread(UnixListenInfo* listener);
    // Accepts one connection of a listener and starts its thread; -1 when the listener is done.
    virtual int acceptStreamConnection(InetListenInfo* listener) = 0;
    virtual int acceptUnixConnection(UnixListenInfo* listener) = 0;
    // Stops one listener (once: its state moves from listening to stopping) and waits for its thread.
    void stopListener(ListenInfo* listener);
    // Stops every listener started here, removes the local socket file and waits until the connection
    // threads have ended.
    void stopListeners();

    // The main listening endpoints (valid once their threads were started).
    InetListenInfo* streamListener() const { return stream_listener_; }
    UnixListenInfo* unixListener() const { return unix_listener_; }

    // Routes sig to its handleSig* operation, called on the one signal thread; SIGPIPE is ignored. Signals
    // nobody registered keep their default action. -1 for a signal that has no handler.
    int registerSignal(int sig);
    // Runs the handler of sig (what the signal thread does for each signal it takes).
    void dispatchSignal(int sig);

    virtual void handleSigquit() {}
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSighup() {}
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    // Stops the listeners and removes the local socket. Does not end the process: the signal handlers and the
    // daemons' own shutdown call exit afterwards.
    void shutdown();
    // Lets main return (for a process object that is not ended by exit).
    void stopServing();
    bool shuttingDown() const;

    // Daemon identity and endpoints.
    virtual const char* netprocessService() { return ""; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual const char* myName() { return "daemon"; }
    virtual const char* myDebugName() { return "debug"; }

    NetConfig& netConfig() { return net_config_; }
    const NetConfig& netConfig() const { return net_config_; }
    // The directory given with -C, empty when none.
    const string& configDirectory() const { return config_dir_; }
    OxConfig* oxConfig() const { return config_; }

    // Connections being served now (by a thread each).
    int connectionThreads() const;
    // The limits of a connection being served, as the current configuration sets them (a reconfiguration
    // may change them while connections arrive).
    struct ConnectionLimits {
        int requestTimeoutMs;  // CONNECTION_REQUEST_TIME_LIMIT
        int perUser;           // MAX_CONNECTIONS_PER_USER, at least 1
    };
    ConnectionLimits connectionLimits() const;
    // Blocks until every connection has been served and every connection thread, kept ones included, has
    // ended and is gone (each is bounded by the header deadline, the read time-out and its handler).
    void waitForConnections();
    // Threads kept, idle, for the next connections after theirs ended.
    static constexpr int kIdleConnectionThreads = 32;

protected:
    // Parses the options every daemon takes (-C dir; -f and -c comm, as the master starts it). -1 for an
    // option it does not know.
    int parseProcessOptions(int argc, char** argv);
    // Runs body on a connection thread: a kept idle one, else a new one; the process waits for these threads
    // when it stops. -1 (body not run) when the thread cannot be made or MAX_CONNECTION_THREADS connections
    // are served already (logged).
    int startConnectionThread(std::function<void()> body);

    OxConfig* config_ = nullptr;
    string config_dir_;
    string comm_override_;  // -c: COMM as the master gives it

private:
    // Watches the master named at the start (fd; -1: none). unwatched: why the environment named none.
    void watchMaster(int fd, const char* unwatched);
    void listenerLoop(ListenInfo* listener, bool local);
    int startListenerThread(ListenInfo* listener, bool local);

    NetConfig net_config_;
    std::unique_ptr<MasterWatch> master_watch_;
    MachineQueue* (*previous_queue_maker_)(OxMachine&, MachineQueueKind) = nullptr;
    void (*previous_contact_requester_)(OxMCluster*) = nullptr;
    InetListenInfo* stream_listener_ = nullptr;
    UnixListenInfo* unix_listener_ = nullptr;
    std::vector<ListenInfo*> listeners_;  // every listener started here (the main ones owned)
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int connection_threads_ = 0;  // connections being served
    int pool_threads_ = 0;        // connection threads alive, serving or idle
    int idle_threads_ = 0;        // of them, waiting for a connection
    std::deque<std::function<void()>> idle_work_;  // connections handed to idle threads, not yet taken
    std::condition_variable idle_cv_;
    bool retiring_ = false;  // waitForConnections runs: idle threads end
    int retire_waiters_ = 0;
    int last_finished_ = 0;      // the number of the connection thread that finished last, not joined yet
    bool joining_last_ = false;  // waitForConnections is joining it
    bool exiting_ = false;       // exit was called: finishing connection threads detach themselves
    bool shutdown_ = false;
    bool serving_done_ = false;
};
