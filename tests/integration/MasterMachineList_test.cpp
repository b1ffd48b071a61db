// A master with a large machine list and few descriptors: told by this machine's central manager that it is
// the manager, the master hands a notice to every machine's master without running out of threads or
// descriptors, while one listener of the test plays all those masters and holds every connection until the
// last notice is handed over; then the notices on their way arrive, and the master serves on and ends
// normally.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "integration/FailoverSend.h"
#include "integration/PeerCluster.h"
#include "master/MasterProcess.h"

namespace {

// Far below what the master would need were every machine's notice a queue, a thread and a connection at
// once.
constexpr rlim_t kFileLimit = 128;

// The masters of the listed machines, one slow peer for all of them: it accepts nothing until serve() is
// called, then one connection at a time on 127.0.0.1 (reads it to its end, closes it, counts it when it
// carried something). Meanwhile the connections wait in its backlog, each holding its sender's descriptor
// as a busy or distant master would.
class NoticeSink {
  public:
    NoticeSink() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4096) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~NoticeSink() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_, stop_[0], stop_[1], go_[0], go_[1]})
            if (fd >= 0) ::close(fd);
    }
    int port() const { return port_; }
    int received() const { return received_.load(); }
    void serve() { (void)!::write(go_[1], "x", 1); }

  private:
    // Waits for fd to be readable; false once the sink stops.
    bool readable(int fd) {
        for (;;) {
            pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[0].revents) return false;
            if (p[1].revents) return true;
        }
    }
    void run() {
        if (!readable(go_[0])) return;
        while (readable(listen_)) {
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            size_t bytes = 0;
            char buf[4096];
            // The notice's sender closes its side once the record is out, then waits for this close.
            bool open = true;
            while (open && readable(c)) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n > 0)
                    bytes += static_cast<size_t>(n);
                else
                    open = false;
            }
            ::close(c);
            if (open) return;  // stopped
            if (bytes > 0) ++received_;
        }
    }

    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    int port_ = -1;
    std::atomic<int> received_{0};
    std::thread thread_;
};

// The last bytes of a file: the tail of a log too large to print whole.
std::string file_tail(const std::string& path, size_t bytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::string();
    const std::streamoff size = in.tellg();
    const std::streamoff from =
        size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
    in.seekg(from);
    std::string out(static_cast<size_t>(size - from), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

struct ListCase {
    const char* name;
    int machines;
    // Notices the listener takes before the master is ended: every one, or, of a list too long to wait
    // for, those on their way when the listener began to serve and more that left afterwards.
    int heard;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class MasterMachineList : public ::testing::TestWithParam<ListCase> {};

TEST_P(MasterMachineList, EveryMachineIsHandedItsNoticeWithFewDescriptorsAndTheMasterServesOn) {
    if (munge_socket().empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
    const ListCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // The sanitizer reads a list this long for over half a minute before the master listens; the fan-out's
    // threads run under it with the short list.
    if (c.heard < c.machines) GTEST_SKIP() << "a list of " << c.machines << " machines under ThreadSanitizer";
#endif
    CmTestDir dir;
    NoticeSink sink;
    ASSERT_GT(sink.port(), 0);
    ShortFolder comm;
    MasterTestConfig cfg(dir);
    cfg.set("MUNGE_SOCKET", munge_socket());
    cfg.set("COMM", comm.path());
    // This host runs no daemon; every other machine's master is the listener (the machines' default).
    std::string admin =
        "            startd = false\ndefault: type = machine\n            address = 127.0.0.1\n"
        "            master_port = " +
        std::to_string(sink.port()) + "\n";
    admin.reserve(admin.size() + static_cast<size_t>(c.machines) * 24);
    for (int i = 0; i < c.machines; ++i) {
        char stanza[32];
        std::snprintf(stanza, sizeof stanza, "m%06d: type = machine\n", i);
        admin += stanza;
    }
    cfg.admin(admin);
    cfg.write();
    MasterProcess master(dir);
    master.limitFiles(kFileLimit);
    master.start({"-f"});
    const int port = master.streamPort(90000);
    ASSERT_GT(port, 0) << master.err() << file_tail(dir.file("MasterLog"), 8192);

    // This machine's central manager announcing itself (transaction 67, no record): the master forwards the
    // notice to the cluster and closes the connection once every machine's notice is handed over.
    ASSERT_EQ(send_failover(munge_socket(), MasterTestConfig::host(), port, 67, false, "", 90000), 0)
        << file_tail(dir.file("MasterLog"), 8192);
    ASSERT_TRUE(master.running()) << master.err() << file_tail(dir.file("MasterLog"), 8192);
    sink.serve();
    EXPECT_TRUE(
        DaemonProcess::wait_until([&] { return sink.received() >= c.heard || !master.running(); }, 90000))
        << sink.received();
    ASSERT_TRUE(master.running()) << master.err() << file_tail(dir.file("MasterLog"), 8192);
    if (c.heard == c.machines) {
        EXPECT_EQ(sink.received(), c.machines);
    }
    EXPECT_EQ(master.log().find("Too many open files"), std::string::npos)
        << file_tail(dir.file("MasterLog"), 8192);
    // The notices not on their way yet are dropped by the shutdown.
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(60000), 0) << file_tail(dir.file("MasterLog"), 8192);
}

INSTANTIATE_TEST_SUITE_P(Lists, MasterMachineList,
                         ::testing::Values(ListCase{"EveryNoticeArrives", 2000, 2000},
                                           ListCase{"ThreeHundredThousandStanzas", 300000, 1000}),
                         [](const ::testing::TestParamInfo<ListCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
