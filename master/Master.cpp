// The master daemon: program entry, options, hooks and listeners.
#include "master/Master.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "config/OxbarCfg.h"
#include "log/ErrorLog.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/DaemonProcess.h"
#include "master/MasterCommands.h"
#include "net/CommandTable.h"
#include "net/NetMachineQueue.h"
#include "net/Socket.h"
#include "thread/Thread.h"

int quietmode = 0;
Master* Master::theMaster = nullptr;
int Master::background = 1;

namespace {

constexpr int kDefaultStreamPort = 9616;
constexpr int kDefaultDgramPort = 9617;
// The program and five arguments.
constexpr int kMaxArgv = 6;

// The write end of the pipe on which the parent that started the master in the background waits; -1 when
// there is none (foreground, or released already).
int release_fd = -1;

// The -C value of a command line, scanned before the options are read (the user check needs Oxbar.cfg).
const char* scan_config_dir(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // As the options are read: the letter decides, the value is the next argument.
        if (argv[i][0] == '-' && argv[i][1] == 'C') return i + 1 < argc ? argv[i + 1] : nullptr;
    }
    return nullptr;
}

}  // namespace

// Lets the parent that waits in master_main go (exit 0). Called once the start-up report is written, or at
// once after a restart.
void release_waiting_parent() {
    if (release_fd < 0) return;
    const char ok = 1;
    ssize_t n;
    do {
        n = ::write(release_fd, &ok, 1);
    } while (n < 0 && errno == EINTR);
    ::close(release_fd);
    release_fd = -1;
}

int master_main(int argc, char** argv) {
    quietmode = 0;
    if (argc > 1 && std::strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background && ::getppid() != 1) {
        // The parent stays until the child has written its start-up report and lets it go; a child that
        // ends before that hands its exit status to the parent, so a failed start is not reported as
        // success.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            dprintfx(0x83, 28, 107, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     "Oxbar_master", errno);
            return 1;
        }
        pid_t pid = ::fork();
        if (pid < 0) {
            dprintfx(0x83, 28, 107, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     "Oxbar_master", errno);
            return 1;
        }
        if (pid > 0) {
            ::close(fds[1]);
            char ok = 0;
            ssize_t n;
            do {
                n = ::read(fds[0], &ok, 1);
            } while (n < 0 && errno == EINTR);
            if (n == 1) ::_exit(0);
            int st = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &st, 0);
            } while (r < 0 && errno == EINTR);
            ::_exit(r == pid && WIFEXITED(st) ? WEXITSTATUS(st) : 1);
        }
        ::close(fds[0]);
        release_fd = fds[1];
    }
    auto* master = new Master;
    // The master ends through its shutdown; main returns only when the configuration could not be read or
    // used, which is a failure.
    return master->main(argc, argv);
}

Master::Master()
    : shutting_down_lock("shutting_down_lock", kRankShuttingDown),
      dgram_listen_(kDefaultDgramPort, "Oxbar_master_dgram") {
    theMaster = this;
    previous_config_lock_ = SemaphoreConfig::install(&config_lock_);
}

Master::~Master() {
    stopListeners();
    waitForConnections();
    stopDgramListener();
    delete listening_count;
    SemaphoreConfig::install(previous_config_lock_);
    if (theMaster == this) theMaster = nullptr;
}

// ---- start-up ----

int Master::main(int argc, char** argv) {
    // Never set-user-id: the real user decides. Root runs any cluster; anyone else only the one whose
    // Oxbar.cfg names them as OxbarUserid.
    const uid_t uid = ::getuid();
    bool allowed = uid == 0;
    if (!allowed) {
        OxbarCfg cfg;
        string err;
        if (read_oxbar_cfg(oxbar_cfg_path(scan_config_dir(argc, argv)), &cfg, &err) == 0) {
            OxPasswd pw;
            allowed = getpwnam_ox(cfg.userid.c_str(), &pw) == 0 && pw.uid == uid;
        }
    }
    // A set-user-id or set-group-id bit on the program gives nothing: the master runs with the real ids.
    if (allowed && (::geteuid() != uid || ::getegid() != ::getgid())) {
        const gid_t gid = ::getgid();
        allowed = ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
    }
    if (!allowed) {
        dprintfx(1, "The %s binary must be owned by root and have its set-user-id bit set.\n", myName());
        DunoxErrorLog("%s owner must be root, and set-user-id bit set. Exiting.", argc > 0 ? argv[0] : myName());
        std::fflush(nullptr);
        ::_exit(1);
    }
    return NetProcess::main(argc, argv);
}

int Master::allocateConfig() {
    if (!config_) config_ = new OxConfigMaster;
    return 0;
}

void Master::usage() {
    dprintfx(0x83, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", base_name_);
    exit(1);
    __builtin_unreachable();
}

int Master::readOptions(int argc, char** argv) {
    if (argc > kMaxArgv) return -1;
    startdDebug = 0;
    bool check = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') return -1;
        switch (a[1]) {
            case 'f': break;  // counted by master_main, which stays in the foreground when it comes first
            case 'C':
                if (i + 1 >= argc) return -1;
                config_dir_ = argv[++i];
                break;
            case 'E': versionOption = 2; break;
            case 'V': versionOption = 1; break;
            case 'c': check = true; break;
            case 'd': startdDebug = 1; break;
            case 'n': ++noDaemons; break;
            case 'q': quietmode = 1; break;
            case 'r': ++restarted; break;
            case 't': ++noLogFile; break;
            case 'v': version = true; break;
            default: return -1;
        }
    }
    if (check) {
        // The configuration is read as the daemons would read it; its faults go to standard error.
        set_dynamic_adapters();
        string err;
        const int rc = OxConfig::checkConfig(config_dir_.empty() ? nullptr : config_dir_.c_str(), &err);
        clear_dynamic_adapters();
        if (rc != 0) std::fprintf(stderr, "%s: %s\n", myName(), err.c_str());
        exit(rc == 0 ? 0 : 1);
    }
    if (version) {
        auto* out = new OxPrinter(new PrinterToStdout(), 1);
        Printer::setDefPrinter(out);
        master_print_version_line(out, base_name_);
        exit(0);
    }
    return 0;
}

void Master::initialize(int argc, char** argv) {
    dprintfx(1, "Entering Master::initialize\n");
    program_path_ = argc > 0 ? argv[0] : "Oxbar_master";
    const char* slash = std::strrchr(program_path_.c_str(), '/');
    base_name_ = slash ? slash + 1 : program_path_.c_str();
    argv_.assign(argv, argv + argc);
    if (readOptions(argc, argv) != 0) usage();
    setCommandTable(new CommandTable(kMasterCommandCodes));
    fill_master_commands(*commandTable());
    dprintfx(1, "Leaving Master::initialize\n");
}

int Master::checkConfiguration(string* err) {
    string faults;
    if (OxNetProcess::checkConfiguration(&faults) != 0 && faults.empty()) faults = "the configuration is not usable";
    if (faults.empty()) return 0;
    *err = faults;
    return -1;
}

int Master::openListeners(string* err) { return 0; }

void Master::config() {
    dprintfx(1, "Entering Master::config\n");
    init_environ();
    init_params();
    Terse = 1;
    Silent = 1;
    dprintfx(1, "Leaving Master::config\n");
}

void Master::init_printer(int flags) {
    write_to_stderr();
    if (printer_ready_) return;
    printer_ready_ = true;
    if (noLogFile) return;
    string logname;
    form_logfilename(logname);
    Printer* before = Printer::defPrinter();
    OxNetProcess::init_printer(4);
    if (!logname.empty() && Printer::defPrinter() == before) {
        // Standard error is about to go: a master without its log must not run on unheard.
        dprintfx(1, "%s: The log %s cannot be opened; the master ends.\n", myName(), logname.c_str());
        exit(1);
    }
    if (OxConfig::global_config_count.load() == 1) {
        // The daemon's own messages go to its log from here on.
        int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != 2) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
}

int Master::handleOpenReturn(int failed) {
    if (listening_count && listening_count->reader_count() > 0) {
        dprintfx(0x20, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                 "virtual int Master::handleOpenReturn(int)", "listening_count", listening_count->state(),
                 listening_count->reader_count());
        listening_count->v();
    }
    // A master that cannot hear its peers must not look like one that ended normally.
    if (failed) beginShutdown(1);
    return failed;
}

void Master::startThreads() {
    started_ = true;
    if (no_daemons_notice_due_) {
        no_daemons_notice_due_ = false;
        tellNoDaemonsRunHere();
    }
    const int readers = config_ && config_->oxbar_cfg().uses_database() ? 3 : 2;
    listening_count = new Semaphore("listening_count", kRankUnordered, 0, readers);
    dprintfx(0x20, "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d shared locks\n",
             "virtual void Master::startThreads()", readers, listening_count->state(), listening_count->reader_count());
    handleOpenReturn(startStreamConnectionThread() != 0);
    // This machine's daemons reach the master on its local socket (the manager's notice, the time-outs).
    if (startUnixConnectionThread() != 0) {
        dprintfx(1, "%s: The local socket %s cannot be opened; the master ends.\n", myName(), netprocessUnixPath());
        beginShutdown(1);
    }
    string err;
    int rc = openDgramListener(&err);
    if (rc != 0) dprintfx(1, "%s: %s\n", myName(), err.c_str());
    handleOpenReturn(rc != 0);
    if (readers == 3) handleOpenReturn(startConfigConnectionThread() != 0);
    listening_count->p();
    listening_count->v();
    restartScheddHostTimer();
    // A shutdown begun meanwhile (a listener that did not open) starts no daemon.
    if (!shuttingDown()) moveDaemons();
    startFsChecks();
    Thread::synchronize();
    if (cmState == 2) scheddHostTimer.wakeup();
    // The first heartbeat goes at once: an alternate that took over while this master was away hears of its
    // return now, and its hand-back arrives well within H of this master becoming active.
    for (IntervalTimer* t : {static_cast<IntervalTimer*>(&cmrTimer), static_cast<IntervalTimer*>(&resdrTimer),
                             static_cast<IntervalTimer*>(&regmgrrTimer)})
        if (t->interval() > 0) t->wakeup();
}

int Master::startConfigConnectionThread() {
    // The configuration tools' port: MASTER_CONFIG_PORT of the cluster, served by the master's table.
    config_listen_.setPort(config_ ? config_->get_int(Kw::MASTER_CONFIG_PORT) : 9601);
    config_listen_.setService("Oxbar_master_config");
    return startStreamConnectionThread(&config_listen_);
}

int Master::openDgramListener(string* err) {
    Socket* s = Socket::listenUdp(netprocessDgramPort(), err);
    if (!s) return -1;
    dgram_lock_.p();
    if (dgram_stopped_) {
        // A shutdown came first: nothing listens, and the socket is its own to close.
        dgram_lock_.v();
        s->close();
        delete s;
        return 0;
    }
    dgram_listen_.setPort(s->boundPort());
    dgram_listen_.setSocket(s);
    dgram_listen_.setState(ListenInfo::kListening);
    // The loop polls its own copy of the descriptor: the socket is closed only once the loop has ended.
    const int fd = s->fd();
    dgram_thread_ = std::thread([this, fd] { dgramLoop(fd); });
    const int port = dgram_listen_.port();
    dgram_lock_.v();
    dprintfx(1, "%s: Listening on datagram port %d (%s).\n", myName(), port, dgram_listen_.service().c_str());
    return 0;
}

void Master::dgramLoop(int fd) {
    std::vector<char> buf(65536);
    while (dgram_listen_.state() == ListenInfo::kListening) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 200);
        if (rc > 0 && (p.revents & POLLIN)) {
            // The fail-over heartbeats come this way; each datagram is served on this thread.
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) serveDatagram(buf.data(), static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from));
        } else if (rc < 0 && errno != EINTR) {
            break;
        }
    }
}

void Master::stopDgramListener() {
    // The first stop ends the loop, joins it and closes the socket; an open that comes later listens on
    // nothing. Later stops find nothing left to do.
    dgram_lock_.p();
    const bool first = !dgram_stopped_;
    dgram_stopped_ = true;
    dgram_listen_.beginStop();
    std::thread loop = std::move(dgram_thread_);
    dgram_lock_.v();
    if (!first) return;
    if (loop.joinable()) {
        // The loop itself stops (a datagram it served ends the master): the process ends on this thread.
        if (loop.get_id() == std::this_thread::get_id())
            loop.detach();
        else
            loop.join();
    }
    dgram_listen_.close();
}

// ---- hooks ----

int Master::netprocessStreamPort() {
    return config_ ? config_->get_int(Kw::MASTER_STREAM_PORT) : kDefaultStreamPort;
}

const char* Master::netprocessUnixPath() {
    if (unix_path_.empty()) unix_path_ = commDirectory() + "/" + kMasterUnixStreamFileName;
    return unix_path_.c_str();
}

int Master::netprocessDgramPort() { return config_ ? config_->get_int(Kw::MASTER_DGRAM_PORT) : kDefaultDgramPort; }

void Master::form_logfilename(string& name) { name = masterLog; }

const char* Master::get_debugflags() { return config_ ? config_->get_string(Kw::MASTER_DEBUG).c_str() : ""; }

int64_t Master::get_max_log_size() { return config_ ? config_->get_int64(Kw::MAX_MASTER_LOG) : 0; }

int Master::get_max_logbuffer_size() { return config_ ? config_->get_int(Kw::MASTER_LOG_BUFFER) : 0; }

int Master::get_trunc_on_open() { return config_ && config_->get_bool(Kw::MASTER_LOG_TRUNCATE) ? 1 : 0; }
