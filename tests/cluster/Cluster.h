// A real multi-host Oxbar cluster on this machine: each host a network namespace with its own address on a
// bridge, its own host name, munged, folders and Oxbar_master. Test infrastructure only.
//
// Topology. One harness instance owns the prefix P (default "oxc<pid>"): the namespace "P-sw" holds the
// bridge br0, and each host hN is the namespace "P-hN" whose eth0 is one end of a veth pair, the other end a
// port of br0. Addresses are ADDRESS_BASE.N/24, no default route and no NAT: traffic stays between the
// harness's own namespaces. Nothing of the topology lives in the machine's own namespace, so deleting the
// namespaces removes every interface.
//
// A process of host hN runs in P-hN's network namespace, in a UTS namespace whose host name is "hN", and in a
// private mount namespace where the cluster's hosts file covers /etc/hosts (names resolve with no DNS) and
// the host's own folder covers root()/local (the one shared Oxbar_config names its COMM, LOG, SPOOL, EXECUTE
// and MUNGE_SOCKET there, as a real cluster's local disk). Those namespaces end with the host's processes.
//
// Teardown is by pid: down() (also the destructor) stops the masters, then kills every process of every
// host namespace, deletes the namespaces and the folder. A watchdog process (ox-cluster watch), holding a
// pipe from the harness, does the same when the harness's process dies; and a new harness sweeps the
// leftovers of any dead one at its start (prefixes whose owner no longer lives).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oxcluster {

struct ClusterOptions {
    int hosts = 8;                   // 2..32 hosts in the administration file
    int outsiders = 0;               // extra hosts on the bridge and in /etc/hosts, not in the administration file
    std::string prefix;              // "" : "oxc<pid>" (what the sweeper knows)
    std::string base = "/tmp";       // the cluster's folder is base/<prefix>
    std::string addressBase = "10.231.0";  // host N gets addressBase.N (outsiders after the hosts)
    bool manual = false;             // a by-hand cluster (ox-cluster up): no watchdog, never swept as stale
    // Two central-manager candidates (the first two hosts), one schedd host, every host a startd.
    int centralManagers = 2;
    int scheddHost = 3;              // 1-based index of the schedd host
    std::vector<int> moreScheddHosts;  // further schedd hosts (a job is submitted on a schedd host)
    bool cmRunsStartd = false;       // the central-manager candidates run a startd too
    int maxStarters = 4;             // per startd host
    int heartbeat = 2;               // CENTRAL_MANAGER_HEARTBEAT_INTERVAL (s), time-out count 1
    std::map<std::string, std::string> config;  // extra keywords of the shared Oxbar_config (over the defaults)
    std::string adminExtra;          // text appended to the administration file
};

// What a command run on a host gets.
struct RunOptions {
    std::string user = "root";       // root, or a user that setpriv-style drops to (no supplementary groups)
    std::string cwd;                 // "" : the cluster's shared work folder
    std::vector<std::string> env;    // "K=V" added to the host's environment (OXBAR_CFG, TMPDIR, PATH)
    int timeoutMs = 60000;           // the command is killed past this
    std::string input;               // its standard input
};

struct RunResult {
    int status = -1;                 // exit status; -1 when killed or not started
    std::string out;                 // standard output
    std::string err;                 // standard error
    bool ok() const { return status == 0; }
};

class Cluster;

class Host {
public:
    Host(Cluster& cluster, int index, bool outsider);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    int index() const { return index_; }            // 1-based
    const std::string& name() const { return name_; }      // "hN" (its host name and machine stanza)
    const std::string& netns() const { return netns_; }    // the network namespace's name
    const std::string& address() const { return address_; }
    std::string interface() const { return "eth0"; }  // the host's side of its veth pair
    const std::string& switchPort() const { return port_; }  // its veth's bridge side, in switchNetns()
    bool outsider() const { return outsider_; }
    bool centralManager() const;                    // one of the central-manager candidates
    bool schedd() const;
    bool startd() const;

    // The host's folder as the harness sees it; inside the host it is Cluster::local().
    const std::string& folder() const { return folder_; }
    std::string file(const std::string& rel) const { return folder_ + "/" + rel; }
    std::string logFolder() const { return file("log"); }
    std::string masterLogPath() const { return file("log/MasterLog"); }
    std::string cmLogPath() const { return file("log/NegotiatorLog"); }
    std::string scheddLogPath() const { return file("log/ScheddLog"); }
    std::string startdLogPath() const { return file("log/StartdLog"); }
    std::string mungeLogPath() const { return file("munge/munged.log"); }
    std::string masterLog() const;                  // master.out (its start-up) + MasterLog
    std::string cmLog() const;
    std::string scheddLog() const;
    std::string startdLog() const;
    std::string mungeLog() const;
    // Every log of the host, headed by its file name (for a failure message).
    std::string allLogs() const;

    // The master: started in its own session (its pid is its process group), -f in the foreground.
    bool startMaster(std::string* why = nullptr);
    // SIGTERM, a bounded wait for it to end its daemons, then SIGKILL of whatever of the host's daemons is
    // left (munged stays). True when it ended by itself within timeoutMs.
    bool stopMaster(int timeoutMs = 30000);
    pid_t masterPid() const { return master_; }
    bool masterRunning();
    // Reaps the master when it ended (after a kill from outside); true when it did.
    bool reapMaster();
    // The pid the master logged for a daemon it started last ("<program> started, pid = <n>"); 0 when none.
    pid_t daemonPid(const std::string& program) const;

    // munged of this host: its own socket, pid file and log under folder()/munge; key: the cluster's shared
    // key, or another file (a host whose key differs).
    bool startMunged(const std::string& keyFile = "", std::string* why = nullptr);
    void stopMunged();
    pid_t mungedPid() const { return munged_; }
    std::string mungeSocket() const;                // as the host's processes name it

    // Every process in the host's network namespace (its whole process tree and anything it started).
    std::vector<pid_t> pids() const;
    // SIGKILL to every process of the host, repeated (bounded) until none is left; true when none is.
    bool killAll(int timeoutMs = 10000);

    // A command on this host (see RunOptions); waits for it.
    RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;
    // Starts a command on this host and returns its pid without waiting (output to outFile, "" : /dev/null).
    // The caller reaps it (Cluster::reap) or leaves it to teardown.
    pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opts = {}, const std::string& outFile = "") const;

private:
    friend class Cluster;
    Cluster& cluster_;
    int index_;
    bool outsider_;
    std::string name_, netns_, address_, folder_, port_;
    pid_t master_ = -1;
    pid_t munged_ = -1;
};

class Cluster {
public:
    // "" when this process can build namespaces here (root with CAP_NET_ADMIN and CAP_SYS_ADMIN, ip and munged
    // present); otherwise why not (a test skips with it).
    static std::string unavailable();
    // Removes the leftovers of harness instances whose owner is gone (manual clusters excepted). Bounded.
    static void sweepStale();
    // Removes everything of the given prefix: processes, namespaces, folder (the watchdog's and `down`'s work).
    static void destroyPrefix(const std::string& prefix, const std::string& base = "/tmp");
    // The network namespaces of a prefix ("P-sw", "P-hN", ...), and the pids whose network namespace is one.
    static std::vector<std::string> namespacesOf(const std::string& prefix);
    static std::vector<pid_t> pidsIn(const std::string& netns);

    explicit Cluster(ClusterOptions options = {});
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Builds the network and the files, starts every host's munged (not its master). *why on failure.
    bool create(std::string* why);
    // Starts every master (central managers first) and waits, bounded, until the cluster serves: the
    // central manager listens, the schedd's queue is enabled, every startd host is known to the central
    // manager and oxstatus answers on the schedd host.
    bool start(std::string* why, int timeoutMs = 180000);
    // create() + start().
    bool up(std::string* why, int timeoutMs = 180000);
    // Idempotent teardown (the destructor calls it).
    void down();

    const ClusterOptions& options() const { return options_; }
    const std::string& prefix() const { return prefix_; }
    std::string switchNetns() const { return prefix_ + "-sw"; }
    const std::string& root() const { return root_; }
    // The folder each host sees as its own (its Cluster::local()): COMM, LOG, SPOOL, ... under it.
    std::string local() const { return root_ + "/local"; }
    // A folder every host sees alike and every user may write (the shared file system of a real cluster).
    std::string work() const { return root_ + "/work"; }
    std::string configFile() const { return root_ + "/Oxbar_config"; }
    std::string adminFile() const { return root_ + "/Oxbar_admin"; }
    std::string hostsFile() const { return root_ + "/etc-hosts"; }
    std::string mungeKey() const { return root_ + "/munge.key"; }
    std::string otherMungeKey() const { return root_ + "/other-munge.key"; }
    // OXBAR_CFG as every host's processes see it.
    std::string oxbarCfg() const { return local() + "/Oxbar.cfg"; }

    int size() const { return static_cast<int>(hosts_.size()); }   // hosts in the administration file
    Host& host(int index);                          // 1-based, outsiders after the hosts
    Host& host(const std::string& name);
    std::vector<Host*> hosts();                     // the administration file's hosts
    std::vector<Host*> outsiders();
    Host& primaryCentralManager() { return host(1); }
    Host& alternateCentralManager() { return host(2); }
    Host& scheddHost() { return host(options_.scheddHost); }
    std::vector<Host*> startdHosts();

    // The program of the build tree ("commands/oxq") and a command of it run on a host.
    static std::string program(const std::string& rel);
    RunResult command(Host& on, const std::string& program, const std::vector<std::string>& args,
                      RunOptions opts = {});
    // oxsubmit of a job command file (written into work()) on a host as a user; the job id ("h3.1") or "".
    std::string submit(Host& on, const std::string& name, const std::string& text, const std::string& user = "root",
                       std::string* out = nullptr);

    // Waits (bounded, polling) until ok() holds; false at the deadline.
    static bool waitUntil(const std::function<bool()>& ok, int timeoutMs);
    static std::string readFile(const std::string& path);
    static int countIn(const std::string& all, const std::string& text);
    // Reaps a pid started with Host::spawn within timeoutMs; its exit status or -1.
    static int reap(pid_t pid, int timeoutMs);
    // Every host's logs, for a failure message.
    std::string allLogs();

private:
    friend class Host;
    bool buildNetwork(std::string* why);
    bool writeFiles(std::string* why);
    void startWatchdog();
    std::string hostsText() const;

    ClusterOptions options_;
    std::string prefix_;
    std::string root_;
    std::vector<std::unique_ptr<Host>> hosts_;      // the administration file's hosts
    std::vector<std::unique_ptr<Host>> outsiders_;
    int watchdog_fd_ = -1;
    pid_t watchdog_ = -1;
    pid_t owner_ = -1;
    bool created_ = false;
};

}  // namespace oxcluster
