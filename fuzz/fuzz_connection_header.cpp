// The connection header, read before anything about the peer is known: the record that opens a connection
// (its mark checked and its fragment read whole, as serveConnection does) or a datagram, decoded by
// ConnectionHeader::decode. A header taken is written again and reads back the same.
#include <cstring>

#include "FuzzTarget.h"
#include "net/ConnectionHeader.h"
#include "stream/StreamDescriptor.h"

namespace {

enum Path : uint8_t { kConnection = 0, kDatagram = 1 };

void check_taken(const ConnectionHeader& h) {
    FUZZ_CHECK(h.host.length() >= 0 &&
               static_cast<unsigned>(h.host.length()) <= ConnectionHeader::kMaxHostBytes);
    FUZZ_CHECK(h.credential.dsize >= 0 &&
               static_cast<unsigned>(h.credential.dsize) <= ConnectionHeader::kMaxCredentialBytes);
    credential_payload(h.command, h.host);
    OxMemoryStream w;
    ConnectionHeader copy = h;
    FUZZ_CHECK(copy.encode(w) == 1);
    const std::vector<char>& bytes = w.bytes();
    // What this build writes is what a connection must open with.
    FUZZ_CHECK(bytes.size() >= 4 &&
               ConnectionHeader::plausibleMark(reinterpret_cast<const unsigned char*>(bytes.data())));
    OxStream r(std::make_unique<BufferDescriptor>(bytes.data(), bytes.size()), XDR_DECODE);
    ConnectionHeader back;
    string why;
    FUZZ_CHECK(back.decode(r, &why) == 1);
    FUZZ_CHECK(back.command == h.command && back.version == h.version && back.host == h.host);
    FUZZ_CHECK(back.credential.dsize == h.credential.dsize &&
               (h.credential.dsize == 0 ||
                std::memcmp(back.credential.dptr, h.credential.dptr, h.credential.dsize) == 0));
}

void decode(const uint8_t* bytes, size_t n) {
    OxStream s(std::make_unique<BufferDescriptor>(bytes, n), XDR_DECODE);
    ConnectionHeader h;
    string why;
    if (h.decode(s, &why) == 1) {
        check_taken(h);
    } else {
        FUZZ_CHECK(!why.empty());
    }
}

}  // namespace

// Settings: the path (connection or datagram); then the bytes the peer sends.
void fuzz_one(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const uint8_t path = in.byte() % 2;
    const uint8_t* bytes = in.rest();
    const size_t n = in.restSize();
    if (path == kDatagram) {
        decode(bytes, n);
        return;
    }
    // The mark first; then as much of its fragment as the peer sent before it closed.
    if (n < 4 || !ConnectionHeader::plausibleMark(bytes)) return;
    const size_t length =
        (size_t{bytes[0] & 0x7fu} << 24) | (size_t{bytes[1]} << 16) | (size_t{bytes[2]} << 8) | bytes[3];
    FUZZ_CHECK(length <= ConnectionHeader::kMaxHeaderBytes);
    decode(bytes, 4 + std::min(length, n - 4));
}

namespace {

std::string header_bytes(int command, int version, const char* host, const std::string& credential) {
    OxMemoryStream w;
    ConnectionHeader h;
    h.command = command;
    h.version = version;
    h.host = host;
    h.credential.assign(credential.data(), static_cast<int>(credential.size()));
    FUZZ_CHECK(h.encode(w) == 1);
    return std::string(w.bytes().begin(), w.bytes().end());
}

}  // namespace

// Headers as the clients and daemons write them: on the local socket (no credential), on TCP (a credential),
// an old peer's version, the longest machine name; each on both paths.
std::vector<std::string> fuzz_seeds() {
    const std::string credential =
        "MUNGE:AwQDAACm9xhZ7PpQy2gTnVq3rK0x5mB8cD1eF4gH7iJ0kL3mN6oP9qR2sT5uV8wX1yZ4:";
    const std::vector<std::string> headers = {
        header_bytes(3, kProtocolVersion, "node1.example.org", ""),
        header_bytes(133, kProtocolVersion, "login1", credential),
        header_bytes(242, 150, "node2", credential),
        header_bytes(1, kProtocolVersion, std::string(ConnectionHeader::kMaxHostBytes, 'h').c_str(), ""),
    };
    std::vector<std::string> seeds;
    for (const std::string& h : headers)
        for (uint8_t path : {kConnection, kDatagram}) seeds.push_back(with_settings({path}, h));
    return seeds;
}

std::vector<std::string> fuzz_dictionary() {
    return {"MUNGE:", ":"};
}
