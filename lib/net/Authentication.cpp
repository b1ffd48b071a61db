// MUNGE credentials on TCP and SO_PEERCRED on the local socket.
#include "net/Authentication.h"

#include <munge.h>

#include <cstdlib>

#include "config/HostUser.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/NetRecordStream.h"

namespace {

// A munge context for socketPath, or null with *err.
munge_ctx_t make_context(const char* socketPath, string* err) {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) {
        if (err) *err = "cannot create a MUNGE context";
        return nullptr;
    }
    // A null or empty path leaves the library's default socket in place.
    if (socketPath && *socketPath) {
        munge_err_t e = munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socketPath);
        if (e != EMUNGE_SUCCESS) {
            // The error text is copied before the context is destroyed, since it belongs to the
            // context.
            if (err) *err = string::format("MUNGE socket %s: %s", socketPath, munge_ctx_strerror(ctx));
            munge_ctx_destroy(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// Completes peer with the user name of uid; -1 with *why when the uid has none here.
int fill_peer(uid_t uid, gid_t gid, const string& identity, PeerIdentity* peer, string* why) {
    // The name is looked up before anything is written, so a uid without a name leaves peer as it
    // was, authenticated flag included.
    string name = user_name_of(uid);
    if (name.empty()) {
        *why = string::format("uid %u has no user name here", static_cast<unsigned>(uid));
        return -1;
    }
    peer->authenticated = true;
    peer->uid = uid;
    peer->gid = gid;
    peer->userName = name;
    peer->identity = identity;
    return 0;
}

// munge_ctx_strerror gives null when the context holds no error text; the general text for the
// code then stands in.
string context_error(munge_ctx_t ctx, munge_err_t e) {
    const char* text = munge_ctx_strerror(ctx);
    return string(text ? text : munge_strerror(e));
}

}  // namespace

// Makes a credential around payload, passed by length and so not cut at a NUL byte. Returns 0 with
// *cred set, or -1 with *cred untouched and the reason in *err when err is not null.
int munge_encode_credential(const char* socketPath, const string& payload, string* cred, string* err) {
    munge_ctx_t ctx = make_context(socketPath, err);
    if (!ctx) return -1;
    char* out = nullptr;
    munge_err_t e = munge_encode(&out, ctx, payload.data(), payload.length());
    int rc = 0;
    if (e != EMUNGE_SUCCESS) {
        if (err) *err = context_error(ctx, e);
        rc = -1;
    } else {
        *cred = out;
    }
    std::free(out);
    munge_ctx_destroy(ctx);
    return rc;
}

int munge_decode_credential(const char* socketPath, const char* cred, uid_t* uid, gid_t* gid, string* payload,
                            string* err) {
    munge_ctx_t ctx = make_context(socketPath, err);
    if (!ctx) return -1;
    void* buf = nullptr;
    int len = 0;
    // MUNGE can fill in the ids and payload even when it reports an error, as for an expired or
    // replayed credential. They go into locals first, so the caller's variables change only on
    // success, and buf is freed on both paths.
    uid_t u = static_cast<uid_t>(-1);
    gid_t g = static_cast<gid_t>(-1);
    munge_err_t e = munge_decode(cred, ctx, &buf, &len, &u, &g);
    int rc = 0;
    if (e != EMUNGE_SUCCESS) {
        if (err) *err = context_error(ctx, e);
        rc = -1;
    } else {
        *uid = u;
        *gid = g;
        *payload = string(static_cast<const char*>(buf), len > 0 ? static_cast<size_t>(len) : 0);
    }
    std::free(buf);
    munge_ctx_destroy(ctx);
    return rc;
}

string user_name_of(uid_t uid) {
    OxPasswd pw;
    if (getpwuid_ox(uid, &pw) != 0) return string();
    return pw.name;
}

// Checks in order that a credential is present, that it decodes, that its payload fits the header
// and that its uid has a user name here. peer is filled only after all of them pass; each failure
// returns -1 with *why set.
int authenticate_tcp_peer(const ConnectionHeader& header, const char* mungeSocket, PeerIdentity* peer,
                          string* why) {
    const datum& c = header.credential;
    if (c.dsize <= 0) {
        *why = "no credential";
        return -1;
    }
    string cred(c.dptr, static_cast<size_t>(c.dsize));
    // The decoder takes a C string and would stop at an embedded NUL. A credential of 10 bytes
    // with a NUL at index 4 measures 4 here and is refused instead of being decoded in part.
    if (static_cast<int>(std::char_traits<char>::length(cred.c_str())) != cred.length()) {
        *why = "malformed credential";
        return -1;
    }
    uid_t uid;
    gid_t gid;
    string payload, err;
    if (munge_decode_credential(mungeSocket, cred.c_str(), &uid, &gid, &payload, &err) != 0) {
        *why = string::format("credential refused: %s", err.c_str());
        return -1;
    }
    // The credential must have been made for this very header, so it cannot be moved to another code or host.
    if (payload != credential_payload(header.command, header.host)) {
        *why = "credential does not match the header";
        return -1;
    }
    return fill_peer(uid, gid,
                     string::format("%u:%u@%s", static_cast<unsigned>(uid), static_cast<unsigned>(gid),
                                    header.host.c_str()),
                     peer, why);
}

// No credential travels here: the ids come from the socket itself, so there is no header to
// compare with.
int authenticate_local_peer(const Socket& socket, PeerIdentity* peer, string* why) {
    uid_t uid;
    gid_t gid;
    pid_t pid;
    if (socket.peerCredentials(&uid, &gid, &pid) != 0) {
        *why = "no peer credentials on the local socket";
        return -1;
    }
    const int rc = fill_peer(uid, gid,
                             string::format("%u:%u@local pid %d", static_cast<unsigned>(uid),
                                            static_cast<unsigned>(gid), static_cast<int>(pid)),
                             peer, why);
    // Only a local peer gets its pid recorded, and only once its user name was found.
    if (rc == 0) peer->pid = pid;
    return rc;
}

// The client's side of the check: it looks at who serves the socket. Root is accepted without a
// name lookup; otherwise the uid must be the one oxbarUser resolves to. An empty or unknown
// oxbarUser therefore leaves root as the one accepted server.
int check_local_daemon(const Socket& socket, const string& oxbarUser, string* why) {
    uid_t uid;
    gid_t gid;
    pid_t pid;
    if (socket.peerCredentials(&uid, &gid, &pid) != 0) {
        *why = "no peer credentials on the local socket";
        return -1;
    }
    if (uid == 0) return 0;
    OxPasswd pw;
    if (!oxbarUser.empty() && getpwnam_ox(oxbarUser.c_str(), &pw) == 0 && pw.uid == uid) return 0;
    *why = string::format("the local socket is served by uid %u, neither root nor %s", static_cast<unsigned>(uid),
                          oxbarUser.c_str());
    return -1;
}
