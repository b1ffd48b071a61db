// The connection header record.
#include "net/ConnectionHeader.h"

#include <vector>

namespace {

// An XDR string or opaque of at most limit bytes into out; 0 when it is short or too long.
int decode_bounded(NetStream& s, unsigned limit, const char* what, std::vector<char>* out, string* why) {
    u_int len = 0;
    if (!xdr_u_int(s.xdrs(), &len)) {
        *why = string::format("the header ends before its %s", what);
        return 0;
    }
    if (len > limit) {
        *why = string::format("header %s of %u bytes (limit %u)", what, len, limit);
        return 0;
    }
    out->resize(len);
    if (len > 0 && !s.getOpaque(out->data(), len)) {
        *why = string::format("the header ends inside its %s", what);
        return 0;
    }
    return 1;
}

}  // namespace

string credential_payload(int command, const string& host) { return string::format("%d %s", command, host.c_str()); }

int ConnectionHeader::encode(NetStream& s) {
    s.encode();
    int v = version;
    if (!s.route(command) || !s.route(v) || !s.route(host) || !s.route(credential)) return 0;
    return s.endofrecord(TRUE) ? 1 : 0;
}

int ConnectionHeader::decode(NetStream& s, string* why) {
    s.decode();
    if (!xdr_int(s.xdrs(), &command) || !xdr_int(s.xdrs(), &version)) {
        *why = "no command code and version";
        return 0;
    }
    std::vector<char> bytes;
    if (!decode_bounded(s, kMaxHostBytes, "machine name", &bytes, why)) return 0;
    host = string(bytes.data(), bytes.size());
    if (!decode_bounded(s, kMaxCredentialBytes, "credential", &bytes, why)) return 0;
    credential.assign(bytes.data(), static_cast<int>(bytes.size()));
    if (!s.skiprecord()) {
        *why = "the header record does not end";
        return 0;
    }
    return 1;
}

int ConnectionHeader::plausibleMark(const unsigned char mark[4]) {
    uint32_t m = (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) | (uint32_t{mark[2]} << 8) | mark[3];
    bool last = (m & 0x80000000u) != 0;
    uint32_t len = m & 0x7fffffffu;
    return last && len >= 12 && len <= kMaxHeaderBytes ? 1 : 0;
}
