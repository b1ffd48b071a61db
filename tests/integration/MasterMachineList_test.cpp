// A master with a large machine list and few descriptors: the central manager it starts announces itself,
// and the master tells every machine's master (one listener of the test plays them all) without running
// out of threads or descriptors, then serves on and ends normally.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/PeerCluster.h"
#include "master/MasterProcess.h"

namespace {

// Well past what the master could hold open at once under kFileLimit, were every machine its own queue.
constexpr int kMachines = 2000;
constexpr rlim_t kFileLimit = 128;

// The masters of the listed machines, one slow peer for all of them: it serves nothing until ready() says
// so, then one connection at a time on 127.0.0.1 (reads it to its end, closes it, counts it when it carried
// something). Meanwhile the connections wait in its backlog, each holding its sender's descriptor as a busy
// or distant master would.
class NoticeSink {
public:
    explicit NoticeSink(std::function<bool()> ready) : ready_(std::move(ready)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4096) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~NoticeSink() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    int port() const { return port_; }
    int received() const { return received_.load(); }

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
        for (;;) {
            pollfd p{stop_[0], POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) return;
            if (ready_()) break;
        }
        while (readable(listen_)) {
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            size_t bytes = 0;
            char buf[4096];
            // The notice's sender closes its side once the record is out, then waits for this close.
            bool open = true;
            while (open && readable(c)) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n > 0) bytes += static_cast<size_t>(n);
                else open = false;
            }
            ::close(c);
            if (open) return;  // stopped
            if (bytes > 0) ++received_;
        }
    }

    std::function<bool()> ready_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = -1;
    std::atomic<int> received_{0};
    std::thread thread_;
};

TEST(MasterMachineList, EveryMachineHearsTheCentralManagerAndTheMasterServesOn) {
    if (munge_socket().empty()) GTEST_SKIP() << "no test munged (OX_TEST_MUNGE_SOCKET)";
    CmTestDir dir;
    MasterProcess master(dir);
    // Served once the master has handed over the notice of the last machine.
    char last[48];
    std::snprintf(last, sizeof last, "Notifying m%05d, that central manager is ", kMachines - 1);
    NoticeSink sink([&] { return master.log().find(last) != std::string::npos; });
    ASSERT_GT(sink.port(), 0);
    ShortFolder comm;
    MasterTestConfig cfg(dir);
    HeldPort negotiator, collector;
    cfg.set("MUNGE_SOCKET", munge_socket());
    cfg.set("COMM", comm.path());
    cfg.set("CENTRAL_MANAGER_LIST", MasterTestConfig::host());
    cfg.set("NEGOTIATOR", std::string(OX_BINARY_DIR) + "/cm/Oxbar_negotiator");
    cfg.set("CM_LOG", dir.file("NegotiatorLog"));
    cfg.set("MASTER_DEBUG", "0x20000");
    cfg.set("NEGOTIATOR_STREAM_PORT", std::to_string(negotiator.port()));
    cfg.set("NEGOTIATOR_COLLECTOR_PORT", std::to_string(collector.port()));
    // This host runs only the central manager.
    std::string machines = "            startd = false\n";
    const std::string port = std::to_string(sink.port());
    for (int i = 0; i < kMachines; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m%05d", i);
        machines += std::string(name) + ": type = machine\n            address = 127.0.0.1\n            master_port = " +
                    port + "\n";
    }
    cfg.admin(machines);
    cfg.write();

    master.limitFiles(kFileLimit);
    master.start({"-f"});
    const std::string forwarding = "Notification received from local CM. Forwarding notifications to the cluster.";
    ASSERT_TRUE(DaemonProcess::wait_until(
        [&] { return master.log().find(forwarding) != std::string::npos || !master.running(); }, 90000));
    ASSERT_TRUE(master.running()) << master.err() << master.log();
    EXPECT_TRUE(DaemonProcess::wait_until([&] { return sink.received() >= kMachines || !master.running(); }, 120000));
    EXPECT_EQ(sink.received(), kMachines);
    ASSERT_TRUE(master.running()) << master.log();
    master.signal(SIGTERM);
    EXPECT_EQ(master.waitExit(60000), 0) << master.log();
}

}  // namespace
