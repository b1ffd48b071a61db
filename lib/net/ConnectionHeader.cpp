// The connection header record.
#include "net/ConnectionHeader.h"

#include <vector>

namespace {

// An XDR string or opaque of at most limit bytes into out; 0 when it is short or too long.
int decode_bounded(NetStream& s, unsigned limit, const char* what, std::vector<char>* out) {
    u_int len = 0;
    if (!xdr_u_int(s.xdrs(), &len)) return 0;
    if (len > limit) return s.refuse("connection header %s of %u bytes refused (limit %u)", what, len, limit);
    out->resize(len);
    if (len > 0 && !xdr_opaque(s.xdrs(), out->data(), len)) return 0;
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

int ConnectionHeader::decode(NetStream& s) {
    s.decode();
    if (!xdr_int(s.xdrs(), &command) || !xdr_int(s.xdrs(), &version)) return 0;
    std::vector<char> bytes;
    if (!decode_bounded(s, kMaxHostBytes, "host name", &bytes)) return 0;
    host = string(bytes.data(), bytes.size());
    if (!decode_bounded(s, kMaxCredentialBytes, "credential", &bytes)) return 0;
    credential.assign(bytes.data(), static_cast<int>(bytes.size()));
    return s.skiprecord() ? 1 : 0;
}
