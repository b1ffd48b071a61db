// ox-cluster: a multi-host Oxbar cluster on this machine by hand, and the harness's own helper forms.
//
//   ox-cluster up N [--outsiders K] [--prefix P] [--base DIR]
//                                               builds and starts N hosts, leaves them running, prints the prefix
//   ox-cluster down P [--base DIR]              ends that cluster: processes, namespaces, folder
//   ox-cluster exec P HOST [--user U] [--base DIR] -- CMD...
//                                               runs CMD on a host of cluster P (as its processes run)
//   ox-cluster list                             the clusters of this machine and their owners
//   ox-cluster sweep                            removes the leftovers of harnesses whose owner died
// Helper forms (the harness runs them):
//   ox-cluster enter --netns NS --hostname H [--bind SRC DST]... [--cwd D] [--user U] [--setsid] -- CMD...
//   ox-cluster watch P BASE                     waits for EOF on standard input, then does "down P"
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cluster/Cluster.h"

namespace {

int usage() {
    std::cerr << "usage: ox-cluster up N [--outsiders K] [--prefix P] [--base DIR]\n"
                 "       ox-cluster down P [--base DIR]\n"
                 "       ox-cluster exec P HOST [--user U] [--base DIR] -- CMD...\n"
                 "       ox-cluster list | sweep\n";
    return 2;
}

[[noreturn]] void die(const std::string& what) {
    std::cerr << "ox-cluster: " << what << (errno ? std::string(": ") + std::strerror(errno) : "") << "\n";
    std::exit(126);
}

// Enters the host's namespaces and runs the command: network namespace by name, a new UTS namespace with the
// host's name, a private mount namespace with the binds (the hosts file, the host's folder).
int enter(int argc, char** argv) {
    std::string netns, hostname, cwd, user;
    std::vector<std::pair<std::string, std::string>> binds;
    bool session = false;
    int i = 2;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--netns" && i + 1 < argc) netns = argv[++i];
        else if (a == "--hostname" && i + 1 < argc) hostname = argv[++i];
        else if (a == "--cwd" && i + 1 < argc) cwd = argv[++i];
        else if (a == "--user" && i + 1 < argc) user = argv[++i];
        else if (a == "--bind" && i + 2 < argc) {
            binds.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--setsid") session = true;
        else return usage();
    }
    if (i >= argc || netns.empty() || netns.find('/') != std::string::npos) return usage();
    errno = 0;
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("no network namespace " + netns);
    if (::setns(fd, CLONE_NEWNET) != 0) die("setns " + netns);
    ::close(fd);
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) die("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private mounts");
    for (const auto& [src, dst] : binds)
        if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) die("bind " + src + " on " + dst);
    // /sys as this network namespace shows it (its interfaces), as ip netns exec does.
    if (::umount2("/sys", MNT_DETACH) == 0) ::mount(netns.c_str(), "/sys", "sysfs", 0, nullptr);
    if (!hostname.empty() && ::sethostname(hostname.c_str(), hostname.size()) != 0) die("sethostname");
    if (session) ::setsid();
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die("chdir " + cwd);
    if (!user.empty()) {
        const passwd* pw = ::getpwnam(user.c_str());
        if (!pw) die("no user " + user);
        if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
            die("become " + user);
    }
    ::execvp(argv[i], argv + i);
    die(std::string("exec ") + argv[i]);
}

int watch(int argc, char** argv) {
    if (argc != 4) return usage();
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    oxcluster::Cluster::destroyPrefix(argv[2], argv[3]);
    return 0;
}

std::string option(int argc, char** argv, const std::string& name, const std::string& otherwise) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return otherwise;
}

int up(int argc, char** argv) {
    if (argc < 3) return usage();
    oxcluster::ClusterOptions o;
    o.hosts = std::atoi(argv[2]);
    if (o.hosts < 2 || o.hosts > 32) {
        std::cerr << "ox-cluster: N is 2..32\n";
        return 2;
    }
    o.manual = true;
    o.outsiders = std::atoi(option(argc, argv, "--outsiders", "0").c_str());
    o.base = option(argc, argv, "--base", "/tmp");
    o.prefix = option(argc, argv, "--prefix", std::string("oxm").append(std::to_string(::getpid())));
    o.scheddHost = std::min(3, o.hosts);
    if (o.hosts == 2) o.cmRunsStartd = true;
    if (const std::string why = oxcluster::Cluster::unavailable(); !why.empty()) {
        std::cerr << "ox-cluster: " << why << "\n";
        return 1;
    }
    auto* c = new oxcluster::Cluster(o);  // left running: never destroyed here
    std::string why;
    if (!c->up(&why)) {
        std::cerr << "ox-cluster: " << why << "\n";
        c->down();
        return 1;
    }
    std::cout << "prefix " << c->prefix() << "\nfolder " << c->root() << "\n";
    for (oxcluster::Host* h : c->hosts())
        std::cout << h->name() << " " << h->address() << " netns " << h->netns() << " master " << h->masterPid()
                  << (h->centralManager() ? " central-manager" : "") << (h->schedd() ? " schedd" : "")
                  << (h->startd() ? " startd" : "") << "\n";
    std::cout << "run: ox-cluster exec " << c->prefix() << " h" << o.scheddHost << " -- "
              << oxcluster::Cluster::program("commands/oxstatus") << "\nend: ox-cluster down " << c->prefix() << "\n";
    std::cout.flush();
    std::_Exit(0);  // the cluster's processes stay; no destructor runs
}

int down(int argc, char** argv) {
    if (argc < 3) return usage();
    oxcluster::Cluster::destroyPrefix(argv[2], option(argc, argv, "--base", "/tmp"));
    return 0;
}

int exec(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string prefix = argv[2], host = argv[3];
    const std::string base = option(argc, argv, "--base", "/tmp");
    const std::string user = option(argc, argv, "--user", "");
    int at = 4;
    while (at < argc && std::string(argv[at]) != "--") ++at;
    if (at + 1 >= argc || host.find('/') != std::string::npos) return usage();
    const std::string root = base + "/" + prefix;
    if (!std::filesystem::exists(root + "/hosts/" + host)) {
        std::cerr << "ox-cluster: no host " << host << " in " << root << "\n";
        return 1;
    }
    std::vector<std::string> args = {argv[0], "enter", "--netns", prefix + "-" + host, "--hostname", host,
                                     "--bind", root + "/etc-hosts", "/etc/hosts", "--bind", root + "/hosts/" + host,
                                     root + "/local", "--cwd", root + "/work"};
    if (!user.empty()) args.insert(args.end(), {"--user", user});
    args.push_back("--");
    for (int i = at + 1; i < argc; ++i) args.push_back(argv[i]);
    ::setenv("OXBAR_CFG", (root + "/local/Oxbar.cfg").c_str(), 1);
    ::setenv("TMPDIR", (root + "/work").c_str(), 1);
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    ::execv("/proc/self/exe", v.data());
    die("exec");
}

int list() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/oxcluster", ec))
        std::cout << e.path().filename().string() << " " << oxcluster::Cluster::readFile(e.path());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "enter") return enter(argc, argv);
    if (verb == "watch") return watch(argc, argv);
    if (verb == "up") return up(argc, argv);
    if (verb == "down") return down(argc, argv);
    if (verb == "exec") return exec(argc, argv);
    if (verb == "list") return list();
    if (verb == "sweep") {
        oxcluster::Cluster::sweepStale();
        return 0;
    }
    return usage();
}
