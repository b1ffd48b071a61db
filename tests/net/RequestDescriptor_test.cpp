// A served connection's channel without a daemon: records read whole and handed out one at a time, and a
// handler's locks never held while it waits for its peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/RequestDescriptor.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

constexpr int kWaitMs = 10000;  // bound on every wait (never reached when it works)

// A socket pair: the channel over one end, the peer's end raw. Each end gives up a blocked write after
// kWaitMs.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        timeval tv{kWaitMs / 1000, 0};
        for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Pair() {
        for (int fd : fds) ::close(fd);
    }
    std::unique_ptr<RequestDescriptor> channel() const {
        return std::make_unique<RequestDescriptor>(fds[0], RealClock().steady_ms(), kWaitMs, kWaitMs);
    }
    void peerSends(const std::vector<unsigned char>& bytes) const {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
};

// Record A (int 7, string "abc") in three fragments, the last one empty; record B (int 9) in one; the
// first two bytes of record C's mark.
const std::vector<unsigned char> kRecords = {
    0x00, 0x00, 0x00, 0x05, 0, 0, 0, 7,   0,            // A, first fragment
    0x00, 0x00, 0x00, 0x07, 0, 0, 3, 'a', 'b', 'c', 0,  // A, second fragment
    0x80, 0x00, 0x00, 0x00,                             // A, last fragment, empty
    0x80, 0x00, 0x00, 0x04, 0, 0, 0, 9,                 // B
    0x80, 0x00,                                         // C, begun
};
constexpr size_t kRecordA = 24;
constexpr size_t kRecordB = 8;

TEST(RequestDescriptorTest, ReadNeverHandsOutBytesPastTheRecordsEnd) {
    Pair pair;
    auto channel = pair.channel();
    pair.peerSends(kRecords);
    unsigned char buf[256];
    EXPECT_EQ(1, channel->awaitRecord());
    EXPECT_EQ(static_cast<int>(kRecordA), channel->read(buf, sizeof buf));
    // B is in already: nothing to wait for.
    EXPECT_EQ(1, channel->awaitRecord());
    EXPECT_EQ(static_cast<int>(kRecordB), channel->read(buf, sizeof buf));
    EXPECT_EQ(2, channel->read(buf, sizeof buf));
    // The peer ends its side in the middle of C: the wait for the rest ends at once.
    ::shutdown(pair.fds[1], SHUT_WR);
    EXPECT_EQ(0, channel->awaitRecord());
}

TEST(RequestDescriptorTest, RecordsAreDecodedAsTheyWereSent) {
    Pair pair;
    OxStream stream(pair.channel(), XDR_DECODE);
    pair.peerSends(kRecords);
    ASSERT_EQ(1, stream.awaitRecord());
    int n = 0;
    string text;
    ASSERT_TRUE(stream.route(n) && stream.route(text) && stream.skiprecord());
    EXPECT_EQ(7, n);
    EXPECT_STREQ("abc", text.c_str());
    ASSERT_EQ(1, stream.awaitRecord());
    ASSERT_TRUE(stream.route(n) && stream.skiprecord());
    EXPECT_EQ(9, n);
    pair.peerSends({0x00, 0x04, 0, 0, 0, 11});
    ASSERT_EQ(1, stream.awaitRecord());
    ASSERT_TRUE(stream.route(n));
    EXPECT_EQ(11, n);
}

// The locks a test handler holds: whether they are held, and how often they were given up and taken back.
struct TestHold : PeerWaitHold {
    std::atomic<bool> held{true};
    int gaveUp = 0;
    int tookBack = 0;
    void giveUp() override {
        held = false;
        ++gaveUp;
    }
    void takeBack() override {
        held = true;
        ++tookBack;
    }
};

TEST(RequestDescriptorTest, HeldWritesWaitForNothingAndTheWaitForTheNextRecordGivesTheLocksUp) {
    Pair pair;
    OxStream stream(pair.channel(), XDR_ENCODE);
    TestHold hold;
    stream.holdOutput(&hold);
    // Far more than the socket takes, to a peer that reads nothing yet.
    constexpr int kBytes = 16 << 20;
    const std::vector<char> zeros(kBytes);
    datum answer(zeros.data(), kBytes);
    ASSERT_TRUE(stream.route(answer) && stream.endofrecord(TRUE));
    EXPECT_EQ(0, hold.gaveUp);

    // The peer takes the whole answer (it can only once the locks are given up) and sends its next record.
    std::atomic<bool> whole_while_held{false};
    std::thread peer([&] {
        std::vector<char> buf(1 << 16);
        size_t got = 0;
        const size_t want = 4 + 4 + kBytes;  // the mark, the length, the bytes
        while (got < want) {
            const ssize_t n = ::recv(pair.fds[1], buf.data(), std::min(buf.size(), want - got), 0);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        whole_while_held = hold.held.load();
        const unsigned char next[] = {0x80, 0, 0, 4, 0, 0, 0, 5};
        ::send(pair.fds[1], next, sizeof next, MSG_NOSIGNAL);
    });
    stream.decode();
    EXPECT_EQ(1, stream.awaitRecord());
    peer.join();
    EXPECT_FALSE(whole_while_held) << "the answer was sent whole under the locks";
    EXPECT_EQ(1, hold.gaveUp);
    EXPECT_EQ(1, hold.tookBack);
    EXPECT_TRUE(hold.held);
    int n = 0;
    ASSERT_TRUE(stream.route(n) && stream.skiprecord());
    EXPECT_EQ(5, n);
    EXPECT_TRUE(stream.releaseOutput());
}

}  // namespace
