// The daemon process frame: start-up order, listeners, connection threads, signals and shutdown.
#include "net/NetProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config/ConfigFile.h"
#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "log/Log.h"
#include "machine/OxMachine.h"
#include "net/Authentication.h"
#include "net/ConfigHold.h"
#include "net/ListenInfo.h"
#include "net/MachineEndpoints.h"
#include "net/MasterWatch.h"
#include "net/NetMachineQueue.h"
#include "net/RemoteCMContact.h"
#include "net/Security.h"
#include "net/Socket.h"
#include "thread/Thread.h"

namespace {

constexpr int kListenBacklog = 128;

void signal_trampoline(int sig) {
    if (NetProcess::theNetProcess) NetProcess::theNetProcess->dispatchSignal(sig);
}

struct ConnectionStart {
    NetProcess* process;
    std::function<void()> body;
};

// The parent directory of path, created (mode 0700) when missing.
int ensure_parent_directory(const char* path, string* err) {
    string p(path);
    int slash = -1;
    for (int i = 0; i < p.length(); ++i)
        if (p[i] == '/') slash = i;
    if (slash <= 0) return 0;
    string dir = p.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        *err = string::format("%s is not a directory", dir.c_str());
        return -1;
    }
    if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        *err = string::format("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

NetProcess* NetProcess::theNetProcess = nullptr;

NetProcess::NetProcess() {
    theNetProcess = this;
    previous_queue_maker_ = OxMachine::setQueueMaker(&make_machine_queue);
    previous_contact_requester_ = OxMCluster::setContactRequester(&request_remote_cm_contact);
}

NetProcess::~NetProcess() {
    master_watch_.reset();
    stopListeners();
    waitForConnections();
    delete stream_listener_;
    delete unix_listener_;
    if (theNetProcess == this) theNetProcess = nullptr;
    // Another process object built since keeps the maker it installed.
    if (!theNetProcess) {
        OxMachine::setQueueMaker(previous_queue_maker_);
        OxMCluster::setContactRequester(previous_contact_requester_);
    }
}

int NetProcess::main(int argc, char** argv) {
    theNetProcess = this;
    // Before any thread exists: the environment changes.
    const char* unwatched = nullptr;
    const int master_fd = MasterWatch::takeFromEnvironment(&unwatched);
    // Before any thread exists: every thread then inherits the blocked signals, which only the signal
    // thread takes.
    Thread::initialize();
    allocateConfig();
    initialize(argc, argv);
    string err;
    if (readConfiguration(&err) != 0) {
        std::fprintf(stderr, "%s: cannot read the configuration: %s\n", myName(), err.c_str());
        return 1;
    }
    {
        // The start-up reads the configuration like any unit of work: a SIGHUP that arrives meanwhile waits
        // for it instead of replacing the configuration under it.
        ConfigWorkHold hold;
        hold.take();
        if (checkConfiguration(&err) != 0 || openListeners(&err) != 0) {
            std::fprintf(stderr, "%s: cannot start: %s\n", myName(), err.c_str());
            return 1;
        }
        config();
        init_printer(0);
        set_sigs();
        init_cm();
        startThreads();
    }
    watchMaster(master_fd, unwatched);
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait(l, [this] { return serving_done_; });
    return 0;
}

void NetProcess::watchMaster(int fd, const char* unwatched) {
    if (unwatched)
        dprintfx(1, "%s: %s %s; no master is watched.\n", myName(), MasterWatch::kEnvironmentName, unwatched);
    if (fd < 0) return;
    int rc, err;
    {
        // Published and started under the mutex: a master already gone ends the daemon at once, and exit
        // (on the signal thread) must find the watch to let its thread go.
        std::lock_guard<std::mutex> l(mutex_);
        master_watch_ = std::make_unique<MasterWatch>(fd);
        rc = master_watch_->start([this] {
            dprintfx(1, "%s: The master that started this daemon is gone; the daemon shuts down as on SIGTERM.\n",
                     myName());
            ::kill(::getpid(), SIGTERM);
        });
        err = errno;
    }
    if (rc != 0)
        dprintfx(1, "%s: Cannot watch the master that started this daemon: %s\n", myName(), std::strerror(err));
}

void NetProcess::stopServing() {
    std::lock_guard<std::mutex> l(mutex_);
    serving_done_ = true;
    cv_.notify_all();
}

int NetProcess::readConfiguration(string* err) {
    OxConfig* cfg = config_ ? config_ : new OxConfig;
    cfg->get_ref("NetProcess::readConfiguration");
    if (cfg->read(config_dir_.empty() ? nullptr : config_dir_.c_str(), err) != 0) {
        config_ = nullptr;
        cfg->rel_ref("NetProcess::readConfiguration");
        return -1;
    }
    OxConfig::install(cfg);
    config_ = cfg;
    net_config_.hostName = OfficialHostname();
    takeNetConfig(*cfg);
    cfg->rel_ref("NetProcess::readConfiguration");
    return 0;
}

void NetProcess::takeNetConfig(const OxConfig& cfg) {
    NetConfig& nc = net_config_;
    nc.oxbarUser = cfg.oxbar_cfg().userid;
    // The master hands its daemons its COMM with -c.
    nc.commDir = comm_override_.empty() ? cfg.get_string(Kw::COMM) : comm_override_;
    nc.mungeSocket = cfg.get_string(Kw::MUNGE_SOCKET);
    nc.administrators = cfg.get_list(Kw::OXBAR_ADMIN);
    set_machine_endpoints(machine_endpoints_of(cfg));
    {
        std::lock_guard<std::mutex> l(mutex_);
        nc.maxConnectionThreads = cfg.get_int(Kw::MAX_CONNECTION_THREADS);
        nc.maxConnectionsPerUser = cfg.get_int(Kw::MAX_CONNECTIONS_PER_USER);
        nc.requestTimeoutMs = cfg.get_int(Kw::CONNECTION_REQUEST_TIME_LIMIT) * 1000;
    }
    setSecurityPolicy(SecurityPolicy{nc.oxbarUser, nc.administrators});
}

int NetProcess::checkConfiguration(string* err) {
    string faults;
    auto fault = [&faults](const string& what) {
        if (!faults.empty()) faults += "\n";
        faults += what;
    };
    const OxConfig* cfg = config_;
    if (!cfg) {
        *err = "no configuration was read";
        return -1;
    }
    const OxbarCfg& oc = cfg->oxbar_cfg();
    OxPasswd pw;
    const int found = getpwnam_ox(oc.userid.c_str(), &pw);
    if (found == 1)
        fault(string::format("%s: OxbarUserid \"%s\" names no user of this host", oc.path.c_str(),
                             oc.userid.c_str()));
    else if (found < 0)
        fault(string::format("%s: cannot look up OxbarUserid \"%s\": %s", oc.path.c_str(), oc.userid.c_str(),
                             std::strerror(errno)));
    const ConfigValue& munge = cfg->value(Kw::MUNGE_SOCKET);
    if (!munge.text.empty()) {
        struct stat st;
        const string where = config_location(munge.file, munge.line);
        if (::stat(munge.text.c_str(), &st) != 0)
            fault(string::format("%s: MUNGE_SOCKET %s: %s", where.c_str(), munge.text.c_str(),
                                 std::strerror(errno)));
        else if (!S_ISSOCK(st.st_mode))
            fault(string::format("%s: MUNGE_SOCKET %s is not a socket", where.c_str(), munge.text.c_str()));
    }
    if (faults.empty()) return 0;
    *err = faults;
    return -1;
}

void NetProcess::init_printer(int) {}

void NetProcess::exit(int status) {
    // The process ends without waiting for its connection threads; none of them is left to be joined.
    int last;
    {
        std::lock_guard<std::mutex> l(mutex_);
        exiting_ = true;
        last = std::exchange(last_finished_, 0);
        if (master_watch_) master_watch_->detach();
    }
    idle_cv_.notify_all();
    if (last > 0) Thread::detach(last);
    std::fflush(nullptr);
    ::_exit(status);
}

void NetProcess::usage() { std::fprintf(stderr, "Usage: %s [-f] [-c comm] [-C directory]\n", myName()); }

int NetProcess::parseProcessOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-C") == 0) {
            if (i + 1 >= argc) return -1;
            config_dir_ = argv[++i];
        } else if (std::strncmp(a, "-C", 2) == 0) {
            config_dir_ = a + 2;
        } else if (std::strcmp(a, "-f") == 0) {
            // The daemon runs in the foreground anyway: the master's argument vector carries it.
        } else if (std::strcmp(a, "-c") == 0) {
            if (i + 1 >= argc || !*argv[i + 1]) return -1;
            comm_override_ = argv[++i];
        } else {
            return -1;
        }
    }
    return 0;
}

// ---- listeners ----

InetListenInfo* NetProcess::mainStreamListener() {
    if (!stream_listener_) stream_listener_ = new InetListenInfo(netprocessStreamPort(), netprocessService());
    return stream_listener_;
}

UnixListenInfo* NetProcess::mainUnixListener() {
    if (!unix_listener_) {
        const char* path = netprocessUnixPath();
        if (!path || !*path) return nullptr;
        unix_listener_ = new UnixListenInfo(path);
    }
    return unix_listener_;
}

int NetProcess::openStreamListener(InetListenInfo* listener, string* err) {
    if (listener->socket() && listener->socket()->isOpen()) return 0;
    string why;
    Socket* s = Socket::listenTcp(listener->port(), kListenBacklog, &why);
    if (!s) {
        *err = string::format("cannot listen on port %d", listener->port());
        if (!listener->service().empty()) *err += string::format(" (%s)", listener->service().c_str());
        *err += ": " + why;
        return -1;
    }
    listener->setPort(s->boundPort());
    listener->setSocket(s);
    return 0;
}

int NetProcess::openUnixListener(UnixListenInfo* listener, string* err) {
    if (listener->socket() && listener->socket()->isOpen()) return 0;
    string why;
    Socket* s = nullptr;
    if (ensure_parent_directory(listener->path().c_str(), &why) == 0)
        s = Socket::listenUnix(listener->path().c_str(), kListenBacklog, &why);
    if (!s) {
        *err = string::format("cannot listen on %s: %s", listener->path().c_str(), why.c_str());
        return -1;
    }
    listener->setSocket(s);
    listener->setOwnsSocketFile(true);
    return 0;
}

int NetProcess::startStreamConnectionThread() {
    return startStreamConnectionThread(mainStreamListener());
}

int NetProcess::startStreamConnectionThread(InetListenInfo* listener) {
    string err;
    if (openStreamListener(listener, &err) != 0) {
        dprintfx(1, "%s: %s\n", myName(), err.c_str());
        return -1;
    }
    return startListenerThread(listener, false);
}

int NetProcess::startUnixConnectionThread() {
    UnixListenInfo* listener = mainUnixListener();
    if (!listener) {
        dprintfx(1, "%s: No local socket path is configured.\n", myName());
        return -1;
    }
    return startUnixConnectionThread(listener);
}

int NetProcess::startUnixConnectionThread(UnixListenInfo* listener) {
    string err;
    if (openUnixListener(listener, &err) != 0) {
        dprintfx(1, "%s: %s\n", myName(), err.c_str());
        return -1;
    }
    return startListenerThread(listener, true);
}

int NetProcess::startListenerThread(ListenInfo* listener, bool local) {
    // The thread is assigned before the listener is published, both under the lock that stopListeners takes
    // to collect the listeners: a stop never sees a listener whose thread is still being made.
    const string& identity = listener->identity();  // made once, before the listener thread reads it too
    bool started = false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!shutdown_) {
            listener->setState(ListenInfo::kListening);
            listener->thread() = std::thread([this, listener, local] { listenerLoop(listener, local); });
            listeners_.push_back(listener);
            started = true;
        }
    }
    if (!started) {
        dprintfx(1, "%s: Not listening on %s: the process is shutting down.\n", myName(), identity.c_str());
        return -1;
    }
    dprintfx(1, "%s: Listening on %s.\n", myName(), identity.c_str());
    return 0;
}

void NetProcess::listenerLoop(ListenInfo* listener, bool local) {
    ConfigWorkHold::releaseAll();
    while (listener->state() == ListenInfo::kListening) {
        int rc = local ? acceptUnixConnection(static_cast<UnixListenInfo*>(listener))
                       : acceptStreamConnection(static_cast<InetListenInfo*>(listener));
        if (rc < 0) break;
    }
    if (listener->state() == ListenInfo::kListening)
        dprintfx(1, "%s: Stopped listening on %s.\n", myName(), listener->identity().c_str());
}

void NetProcess::stopListener(ListenInfo* listener) {
    if (!listener) return;
    if (listener->beginStop() && listener->socket()) listener->socket()->shutdownListening();
    if (listener->thread().joinable() && listener->thread().get_id() != std::this_thread::get_id())
        listener->thread().join();
    listener->close();
    if (auto* u = dynamic_cast<UnixListenInfo*>(listener)) u->removeSocketFile();
    listener->setState(ListenInfo::kStopped);
}

void NetProcess::stopListeners() {
    std::vector<ListenInfo*> all;
    {
        std::lock_guard<std::mutex> l(mutex_);
        all.swap(listeners_);
    }
    for (ListenInfo* li : all) stopListener(li);
}

int NetProcess::startConnectionThread(std::function<void()> body) {
    int running = -1;
    bool handed = false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        const int cap = net_config_.maxConnectionThreads;
        if (cap > 0 && connection_threads_ >= cap) {
            running = connection_threads_;
        } else {
            ++connection_threads_;
            // A kept thread not yet claimed by an earlier connection takes this one.
            if (idle_threads_ > static_cast<int>(idle_work_.size())) {
                idle_work_.push_back(std::move(body));
                handed = true;
            } else {
                ++pool_threads_;
            }
        }
    }
    if (running >= 0) {
        dprintfx(1, "%s: Connection refused: %d connection threads run already (MAX_CONNECTION_THREADS).\n",
                 myName(), running);
        return -1;
    }
    if (handed) {
        idle_cv_.notify_one();
        return 0;
    }
    auto* start = new ConnectionStart{this, std::move(body)};
    auto run = [](void* arg) {
        auto* cs = static_cast<ConnectionStart*>(arg);
        NetProcess* process = cs->process;
        std::function<void()> body = std::move(cs->body);
        delete cs;
        for (;;) {
            body();
            body = nullptr;
            // Kept for the next connection (a thread start and its wake-ups cost more than the wait), up to
            // kIdleConnectionThreads of them, until waitForConnections retires them.
            std::unique_lock<std::mutex> l(process->mutex_);
            --process->connection_threads_;
            process->cv_.notify_all();
            if (process->retiring_ || process->exiting_ || process->idle_threads_ >= kIdleConnectionThreads)
                break;
            ++process->idle_threads_;
            process->idle_cv_.wait(l, [process] {
                return !process->idle_work_.empty() || process->retiring_ || process->exiting_;
            });
            --process->idle_threads_;
            if (process->idle_work_.empty()) break;
            body = std::move(process->idle_work_.front());
            process->idle_work_.pop_front();
        }
        // A thread counts as finished only once it is joined, that is wholly gone (out of the thread list,
        // its thread-local records destroyed). Each finishing thread joins the one that finished before it,
        // and waitForConnections the last, so at most one finished thread waits to be joined.
        const int self = Thread::origin_thread->number();
        int previous = 0;
        bool exiting;
        {
            std::lock_guard<std::mutex> l(process->mutex_);
            exiting = process->exiting_;
            if (!exiting) previous = std::exchange(process->last_finished_, self);
        }
        if (exiting) Thread::detach(self);  // nobody joins any more: the process is ending
        if (previous > 0) Thread::join(previous);
        std::lock_guard<std::mutex> l(process->mutex_);
        --process->pool_threads_;
        process->cv_.notify_all();
    };
    ThreadAttrs attrs = Thread::default_attrs;
    attrs.detached = false;
    int rc = Thread::start(attrs, run, start, 0, "connection");
    if (rc < 0) {
        delete start;
        std::lock_guard<std::mutex> l(mutex_);
        --connection_threads_;
        --pool_threads_;
        cv_.notify_all();
        return -1;
    }
    return 0;
}

void NetProcess::waitForConnections() {
    std::unique_lock<std::mutex> l(mutex_);
    // The kept threads end too: waiting for the connections means until every thread is gone.
    ++retire_waiters_;
    retiring_ = true;
    idle_cv_.notify_all();
    cv_.wait(l, [this] { return connection_threads_ == 0 && pool_threads_ == 0 && !joining_last_; });
    if (--retire_waiters_ == 0) retiring_ = false;
    const int last = std::exchange(last_finished_, 0);
    if (last <= 0) return;
    // Another waiter returns only after this join: each of them may be about to destroy the process object.
    joining_last_ = true;
    l.unlock();
    Thread::join(last);
    l.lock();
    joining_last_ = false;
    cv_.notify_all();
}

int NetProcess::connectionThreads() const {
    std::lock_guard<std::mutex> l(mutex_);
    return connection_threads_;
}

NetProcess::ConnectionLimits NetProcess::connectionLimits() const {
    std::lock_guard<std::mutex> l(mutex_);
    const NetConfig& nc = net_config_;
    const int per_user =
        nc.maxConnectionsPerUser > 0 ? nc.maxConnectionsPerUser : nc.maxConnectionThreads / 4;
    return ConnectionLimits{nc.requestTimeoutMs, std::max(per_user, 1)};
}

// ---- signals and shutdown ----

int NetProcess::registerSignal(int sig) {
    switch (sig) {
        case SIGQUIT:
        case SIGINT:
        case SIGTERM:
        case SIGHUP:
        case SIGTSTP:
        case SIGUSR1:
        case SIGUSR2:
        case SIGCONT:
            Thread::register_signal_handler(sig, signal_trampoline);
            return 0;
        case SIGPIPE:
            // Writes to a peer that went away fail with EPIPE instead.
            Thread::origin_thread->ignore_signal(SIGPIPE);
            return 0;
        default:
            return -1;
    }
}

void NetProcess::dispatchSignal(int sig) {
    switch (sig) {
        case SIGQUIT: handleSigquit(); break;
        case SIGINT: handleSigint(); break;
        case SIGTERM: handleSigterm(); break;
        case SIGHUP: handleSighup(); break;
        case SIGTSTP: handleSigtstp(); break;
        case SIGUSR1: handleSigusr1(); break;
        case SIGUSR2: handleSigusr2(); break;
        case SIGCONT: handleSigcont(); break;
        case SIGPIPE: handleSigpipe(); break;
        default: break;
    }
}

void NetProcess::handleSigint() {
    shutdown();
    exit(0);
}

void NetProcess::handleSigterm() {
    shutdown();
    exit(0);
}

void NetProcess::shutdown() {
    {
        // Set first: a listener that a starting thread is about to open is then refused, not left running.
        std::lock_guard<std::mutex> l(mutex_);
        if (shutdown_) return;
        shutdown_ = true;
    }
    stopListeners();
}

bool NetProcess::shuttingDown() const {
    std::lock_guard<std::mutex> l(mutex_);
    return shutdown_;
}
