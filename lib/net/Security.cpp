// Daemon-peer and administrator rules over the authenticated identity.
#include "net/Security.h"

#include <mutex>

#include "stream/NetRecordStream.h"

namespace {

// Decides from a peer's uid and user name whether it counts as a daemon or as an administrator.
// setSecurityPolicy() stores the configured names, and the checks read them under this one mutex.
std::mutex g_mutex;
SecurityPolicy g_policy;

bool administrator_check(const PeerIdentity& peer) {
    // Uid 0 passes even when the user name is empty, which isAdministrator() alone would refuse.
    return peer.uid == 0 || isAdministrator(peer.userName);
}

}  // namespace

void setSecurityPolicy(const SecurityPolicy& policy) {
    {
        std::lock_guard<std::mutex> l(g_mutex);
        g_policy = policy;
    }
    // The inner block has released the mutex by now, so the stream class is called without it.
    NetRecordStream::setAdministratorCheck(administrator_check);
}

SecurityPolicy securityPolicy() {
    std::lock_guard<std::mutex> l(g_mutex);
    // The copy is complete before the lock is released, so the caller gets one consistent policy.
    return g_policy;
}

bool isDaemonUser(uid_t uid, const string& name) {
    if (uid == 0) return true;
    if (name.empty()) return false;
    std::lock_guard<std::mutex> l(g_mutex);
    // An unset Oxbar user matches nobody.
    return !g_policy.oxbarUser.empty() && name == g_policy.oxbarUser;
}

bool peerIsDaemon(const PeerIdentity& peer) { return peer.authenticated && isDaemonUser(peer.uid, peer.userName); }

bool peerIsDaemon(const NetRecordStream& stream) { return peerIsDaemon(stream.peerIdentity()); }

bool isAdministrator(const string& name) {
    // Keeps an empty entry in the administrators list from matching a nameless peer.
    if (name.empty()) return false;
    if (name == "root") return true;
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_policy.oxbarUser.empty() && name == g_policy.oxbarUser) return true;
    for (const string& admin : g_policy.administrators)
        if (admin == name) return true;
    return false;
}
