// Record streams: value routing, record boundaries, bounds on peer input, descriptors and peer identity.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "stream/OxStream.h"
#include "util/String.h"

namespace {

// Writes each word high byte first, the order of XDR integers and record marks, so a test can
// spell wire data as hex words: 0x80000004 becomes 80 00 00 04. In a mark the top bit means last
// fragment and the other 31 bits give the fragment's length in bytes.
std::vector<char> bytesOf(std::initializer_list<uint32_t> words) {
    std::vector<char> out;
    for (uint32_t w : words) {
        out.push_back(static_cast<char>(w >> 24));
        out.push_back(static_cast<char>(w >> 16));
        out.push_back(static_cast<char>(w >> 8));
        out.push_back(static_cast<char>(w));
    }
    return out;
}

// Holds both ends of a connected pair, with -1 for an end that needs no closing. A test that
// closes an end itself must store -1 there, or the destructor would close that number a second
// time, when it may already belong to another descriptor.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

TEST(NetStream, ValuesRoundTripInOneRecord) {
    OxMemoryStream w;
    int i = -7;
    // Above INT_MAX, so a decode that went through a signed int would show.
    unsigned u = 4000000000u;
    int64_t l = INT64_MIN;
    uint64_t ul = UINT64_MAX;
    double d = -0.125;
    bool b = true;
    string s("héllo");
    string empty;
    datum buf("\x01\x02\x03", 3);
    ASSERT_TRUE(w.route(i) && w.route(u) && w.route(l) && w.route(ul) && w.route(d) && w.route(b) &&
                w.route(s) && w.route(empty) && w.route(buf));
    ASSERT_TRUE(w.endofrecord(TRUE));

    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    int i2 = 0;
    unsigned u2 = 0;
    int64_t l2 = 0;
    uint64_t ul2 = 0;
    double d2 = 0;
    bool b2 = false;
    // empty2 starts as "x", so the later check proves that decoding a zero-length string
    // overwrites the old value.
    string s2, empty2("x");
    datum buf2;
    ASSERT_TRUE(r.route(i2) && r.route(u2) && r.route(l2) && r.route(ul2) && r.route(d2) && r.route(b2) &&
                r.route(s2) && r.route(empty2) && r.route(buf2));
    EXPECT_EQ(i, i2);
    EXPECT_EQ(u, u2);
    EXPECT_EQ(l, l2);
    EXPECT_EQ(ul, ul2);
    EXPECT_EQ(d, d2);
    EXPECT_EQ(b, b2);
    EXPECT_EQ(s, s2);
    EXPECT_TRUE(empty2.empty());
    ASSERT_EQ(3, buf2.dsize);
    EXPECT_EQ(0, std::memcmp(buf2.dptr, "\x01\x02\x03", 3));
}

TEST(NetStream, StringHasXdrWireForm) {
    OxMemoryStream w;
    string s("abcde");
    ASSERT_TRUE(w.route(s) && w.endofrecord(TRUE));
    // The mark announces 12 bytes in a last fragment: 4 for the length word, 5 letters and 3 zero
    // bytes that pad the text to a multiple of four.
    std::vector<char> expect = bytesOf({0x8000000cu, 5, 0x61626364u, 0x65000000u});
    EXPECT_EQ(expect, w.bytes());
}

TEST(NetStream, ByteBuffersOfEverySizeRoundTrip) {
    // Sizes 0 to 5 cover every padding remainder, 65535 and 65536 sit on either side of 64 KiB,
    // and 200001 is a large size with remainder 1.
    for (int n : {0, 1, 2, 3, 4, 5, 65535, 65536, 200001}) {
        std::vector<char> data(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) data[static_cast<size_t>(k)] = static_cast<char>(k * 7);
        datum in(data.data(), n);
        // A value behind the buffer shows whether the reader skipped the right padding: with n =
        // 5, three pad bytes lie between the data and 77.
        int after = 77;
        OxMemoryStream w;
        ASSERT_TRUE(w.route(in) && w.route(after) && w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        datum out;
        int after2 = 0;
        ASSERT_TRUE(r.route(out) && r.route(after2)) << n;
        ASSERT_EQ(n, out.dsize);
        // With n = 0 the pointers may be null, which memcmp does not allow, so the comparison is
        // left out.
        EXPECT_EQ(0, n ? std::memcmp(out.dptr, data.data(), static_cast<size_t>(n)) : 0);
        EXPECT_EQ(77, after2) << "padding of " << n;
        // In XDR_FREE mode the same route call releases what decoding stored in the datum and
        // leaves its pointer null, without reading the stream.
        r.setOp(XDR_FREE);
        EXPECT_TRUE(r.route(out));
        EXPECT_EQ(nullptr, out.dptr);
    }
}

// route32 puts a 64-bit value on the wire as one 32-bit word. Values out of range are clamped, not
// cut: 3000000000 is sent as INT_MAX, where keeping the low 32 bits would give -1294967296.
TEST(NetStream, Route32NarrowsAndSignExtends) {
    struct Case {
        int64_t value;
        int wire;
    } cases[] = {{5, 5}, {-1, -1}, {3000000000LL, INT_MAX}, {INT64_MIN, INT_MIN}, {INT_MAX, INT_MAX}};
    for (const Case& c : cases) {
        OxMemoryStream w;
        int64_t v = c.value;
        ASSERT_TRUE(w.route32(v) && w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        int wire = 0;
        ASSERT_TRUE(r.route(wire));
        EXPECT_EQ(c.wire, wire) << c.value;
    }
    // Decoding has to carry the sign into the upper half: the word 0xffffffff must become -1, not
    // 4294967295.
    std::vector<char> minusOne = bytesOf({0x80000004u, 0xffffffffu});
    OxMemoryStream r(minusOne.data(), minusOne.size());
    int64_t v = 0;
    ASSERT_TRUE(r.route32(v));
    EXPECT_EQ(-1, v);
    // The record's only word is already consumed, so the result 1 comes from the free mode having
    // nothing to release, not from another read.
    r.setOp(XDR_FREE);
    EXPECT_EQ(1, r.route32(v));
}

TEST(NetStream, RecordsStaySeparate) {
    OxMemoryStream w;
    int one = 1, two = 2, three = 3, four = 4;
    string text("skipped");
    // FALSE ends the record without sending it; the next endofrecord(TRUE) sends both records
    // together, the boundary between them intact.
    ASSERT_TRUE(w.route(one) && w.route(two) && w.endofrecord(FALSE));
    EXPECT_TRUE(w.bytes().empty()) << "endofrecord(FALSE) keeps the record buffered";
    ASSERT_TRUE(w.route(three) && w.route(text) && w.endofrecord(TRUE));
    EXPECT_FALSE(w.bytes().empty());
    ASSERT_TRUE(w.route(four) && w.endofrecord(TRUE));

    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    int v = 0;
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(1, v);  // the rest of the first record is skipped
    ASSERT_TRUE(r.skiprecord());
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(3, v);
    // Passes over the text of the second record, which was never decoded.
    ASSERT_TRUE(r.skiprecord());
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(4, v);
    EXPECT_FALSE(r.route(v)) << "a read past the end of a record fails instead of running into the next";
    EXPECT_TRUE(r.eof());
}

TEST(NetStream, TruncatedRecordFailsTheRead) {
    // The mark promises 8 bytes; only 4 arrive.
    std::vector<char> bytes = bytesOf({0x80000008u, 42});
    OxMemoryStream r(bytes.data(), bytes.size());
    int a = 0, b = 0;
    ASSERT_TRUE(r.route(a));
    EXPECT_EQ(42, a);
    EXPECT_FALSE(r.route(b));
    // Skipping needs the rest of the promised bytes as well, so it fails like the read did.
    EXPECT_FALSE(r.skiprecord());
}

// Each input is a mark for 8 bytes, a length word that claims too much, and one zero word. The
// target must come out untouched: the string keeps its old text and the datum stays at size 0.
TEST(NetStream, OversizedLengthsFailBeforeAllocating) {
    struct Case {
        const char* what;
        std::vector<char> bytes;
        bool isString;
    } cases[] = {
        {"string one past the bound", bytesOf({0x80000008u, NetStream::kMaxStringBytes + 1, 0}), true},
        {"string of 4 GiB", bytesOf({0x80000008u, 0xffffffffu, 0}), true},
        {"buffer one past the bound", bytesOf({0x80000008u, NetStream::kMaxRecordBytes + 1, 0}), false},
        {"buffer promising more than the record holds", bytesOf({0x80000008u, 1u << 20, 0}), false},
    };
    for (const Case& c : cases) {
        OxMemoryStream r(c.bytes.data(), c.bytes.size());
        int ok = 0;
        if (c.isString) {
            string s("kept");
            ok = r.route(s);
            EXPECT_EQ(string("kept"), s) << c.what;
        } else {
            datum d;
            ok = r.route(d);
            EXPECT_EQ(0, d.dsize) << c.what;
        }
        EXPECT_EQ(0, ok) << c.what;
    }
}

// Together with the one-past case above, this fixes the bound as inclusive.
TEST(NetStream, StringAtTheBoundIsAccepted) {
    std::vector<char> text(NetStream::kMaxStringBytes, 'x');
    string s(text.data(), text.size());
    OxMemoryStream w;
    ASSERT_TRUE(w.route(s) && w.endofrecord(TRUE));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    string back;
    ASSERT_TRUE(r.route(back));
    EXPECT_EQ(s.length(), back.length());
}

TEST(NetStream, OversizedRecordFailsAtTheFragmentThatPassesTheBound) {
    // A first record that reads fine, then one whose second fragment takes it past the bound.
    std::vector<char> bytes = bytesOf({0x80000004u, 11});
    // 40 MiB and 30 MiB each fit under the 64 MiB bound, but their sum of 70 MiB does not. The
    // first mark has its top bit clear, so the record goes on into a second fragment.
    const uint32_t first = 40u << 20, second = 30u << 20;
    std::vector<char> header = bytesOf({first});
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.resize(bytes.size() + first, '\0');
    // One word of data follows the second mark, enough for the 4-byte read below, so that read
    // fails on the bound and not for lack of input.
    header = bytesOf({0x80000000u | second, 0});
    bytes.insert(bytes.end(), header.begin(), header.end());

    OxMemoryStream r(bytes.data(), bytes.size());
    int v = 0;
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(11, v);
    ASSERT_TRUE(r.skiprecord());
    std::vector<char> sink(first);
    // Reads raw bytes, with no length word, and stops exactly at the end of the first fragment.
    EXPECT_TRUE(XDR_GETBYTES(r.xdrs(), sink.data(), first)) << "the first 40 MiB are within the bound";
    EXPECT_FALSE(XDR_GETBYTES(r.xdrs(), sink.data(), 4)) << "the fragment that passes 64 MiB is refused";
    EXPECT_FALSE(r.skiprecord());
}

TEST(NetStream, HugeFragmentMarkIsRefusedAtOnce) {
    // The mark claims a last fragment of 2147483647 bytes. The read fails although the word 1 is
    // there to be decoded.
    std::vector<char> bytes = bytesOf({0xffffffffu, 1, 2});
    OxMemoryStream r(bytes.data(), bytes.size());
    int v = 0;
    EXPECT_FALSE(r.route(v));
}

TEST(NetStream, RecordsCrossASocketPair) {
    SocketPair sp;
    const int kRecords = 50;
    std::vector<char> big(NetStream::kMaxStringBytes, 'q');
    // Writing runs in its own thread because a socket buffers a limited amount: a single thread
    // could block in a write that nobody is reading.
    std::thread writer([&] {
        OxStream w(std::make_unique<FdDescriptor>(sp.fd[0]), XDR_ENCODE);
        for (int k = 0; k < kRecords; ++k) {
            int n = k;
            string s = string::format("record %d", k);
            ASSERT_TRUE(w.route(n) && w.route(s) && w.endofrecord(TRUE));
        }
        string large(big.data(), big.size());
        ASSERT_TRUE(w.route(large) && w.endofrecord(TRUE));
    });
    // The stream gets a plain pointer here, so desc stays with the test; declared first, it
    // outlives r.
    FdDescriptor desc(sp.fd[1]);
    OxStream r(&desc, XDR_DECODE);
    EXPECT_EQ(sp.fd[1], r.get_fd());
    for (int k = 0; k < kRecords; ++k) {
        int n = -1;
        string s;
        ASSERT_TRUE(r.route(n) && r.route(s));
        EXPECT_EQ(k, n);
        EXPECT_EQ(string::format("record %d", k), s);
        ASSERT_TRUE(r.skiprecord());
    }
    string large;
    ASSERT_TRUE(r.route(large));
    EXPECT_EQ(big.size(), large.size());
    // The writer must be done with its end before that end is closed below.
    writer.join();
    ASSERT_TRUE(r.skiprecord());
    ::close(sp.fd[0]);
    sp.fd[0] = -1;
    int n = 0;
    EXPECT_FALSE(r.route(n)) << "the peer's close ends the input";
}

TEST(NetStream, WriteToAClosedPeerFailsWithoutSignal) {
    SocketPair sp;
    ::close(sp.fd[1]);
    sp.fd[1] = -1;
    OxStream w(std::make_unique<FdDescriptor>(sp.fd[0]), XDR_ENCODE);
    int v = 1;
    // route only fills the buffer and succeeds; the closed peer shows when endofrecord(TRUE)
    // writes. An unsuppressed SIGPIPE there would by default end the whole test process.
    ASSERT_TRUE(w.route(v));
    EXPECT_FALSE(w.endofrecord(TRUE));
}

TEST(NetStream, StreamWithoutDescriptorAnswersMinusOne) {
    OxStream s;
    char buf[4] = {};
    EXPECT_EQ(-1, s.get_fd());
    EXPECT_EQ(-1, s.read(buf, 4));
    EXPECT_EQ(-1, s.write(buf, 4));
    EXPECT_EQ(-1, s.send(buf, 4));
    EXPECT_EQ(-1, s.recvfrom(buf, 4));
    EXPECT_EQ(-1, s.sendto(buf, 4));
    // Encoding needs no descriptor, only the flush does.
    int v = 3;
    ASSERT_TRUE(s.route(v));
    EXPECT_FALSE(s.endofrecord(TRUE));
}

// Binds to loopback with port 0, so the kernel picks a free port, and getsockname then stores that
// port in addr for the caller to use as a destination.
int boundUdpSocket(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    return fd;
}

TEST(NetStream, DatagramsAnswerThePeerTheyCameFrom) {
    sockaddr_in addrA, addrB;
    OxStream a(std::make_unique<FdDescriptor>(boundUdpSocket(addrA), true), XDR_ENCODE);
    OxStream b(std::make_unique<FdDescriptor>(boundUdpSocket(addrB), true), XDR_DECODE);
    // Only a is told its peer, and only after b's socket is bound, since that fills addrB. b
    // learns its peer from the datagram it receives and answers there.
    a.setPeerAddress(reinterpret_cast<sockaddr*>(&addrB), sizeof addrB);
    char ping[] = "ping";
    ASSERT_EQ(4, a.sendto(ping, 4));
    // Four of the eight zeroed bytes are filled, which leaves the terminator that the string
    // comparison needs.
    char in[8] = {};
    ASSERT_EQ(4, b.recvfrom(in, sizeof in));
    EXPECT_STREQ("ping", in);
    ASSERT_EQ(sizeof(sockaddr_in), b.peerAddressLength());
    EXPECT_EQ(addrA.sin_port, reinterpret_cast<const sockaddr_in*>(b.peerAddress())->sin_port);
    char pong[] = "pong";
    ASSERT_EQ(4, b.sendto(pong, 4));
    std::memset(in, 0, sizeof in);
    ASSERT_EQ(4, a.recvfrom(in, sizeof in));
    EXPECT_STREQ("pong", in);
}

// Says yes to everybody, so a 0 from the stream must come from the missing authentication.
bool everyoneIsAdmin(const PeerIdentity&) { return true; }
bool aliceIsAdmin(const PeerIdentity& p) { return p.userName == "alice"; }

TEST(NetRecordStream, IdentityComesOnlyFromAuthentication) {
    // The check is shared by all streams of the process; the setter returns the one it replaces,
    // which is put back at the end so that other tests keep theirs.
    NetRecordStream::AdministratorCheck saved = NetRecordStream::setAdministratorCheck(nullptr);
    OxStream s;
    PeerIdentity claimed;
    claimed.userName = "alice";
    claimed.identity = "1000:1000@node1";
    s.setPeerIdentity(claimed);
    EXPECT_TRUE(s.userName().empty()) << "an unauthenticated name is not reported";
    NetRecordStream::setAdministratorCheck(&everyoneIsAdmin);
    EXPECT_EQ(0, s.isOxbarrowAdministrator());

    claimed.authenticated = true;
    s.setPeerIdentity(claimed);
    EXPECT_EQ(string("alice"), s.userName());
    EXPECT_EQ(string("1000:1000@node1"), s.getIdentity());
    EXPECT_EQ(&everyoneIsAdmin, NetRecordStream::setAdministratorCheck(&aliceIsAdmin));
    EXPECT_EQ(1, s.isOxbarrowAdministrator());
    claimed.userName = "bob";
    s.setPeerIdentity(claimed);
    EXPECT_EQ(0, s.isOxbarrowAdministrator());
    // Even the authenticated alice, accepted a moment ago, is refused once no check is installed.
    NetRecordStream::setAdministratorCheck(nullptr);
    claimed.userName = "alice";
    s.setPeerIdentity(claimed);
    EXPECT_EQ(0, s.isOxbarrowAdministrator()) << "no check installed: nobody is an administrator";
    NetRecordStream::setAdministratorCheck(saved);
}

TEST(OxStream, SettingsStartAsDocumented) {
    OxStream s;
    EXPECT_FALSE(s.peerVersionKnown());
    EXPECT_EQ(OxStream::kUnknownVersion, s.peerVersion());
    EXPECT_EQ(0, s.decodeMode());
    EXPECT_EQ(2, s.locateOverride());
    EXPECT_EQ(2, s.deleteOverride());
    EXPECT_EQ(0u, s.routeFlag());
    EXPECT_TRUE(s.encoding());
    // The direction must also reach the XDR handle, because the XDR routines act on x_op.
    s.decode();
    EXPECT_TRUE(s.decoding());
    EXPECT_EQ(XDR_DECODE, s.xdrs()->x_op);
    s.setPeerVersion(212);
    EXPECT_TRUE(s.peerVersionKnown());
}

}  // namespace
