// Peer addresses against the addresses of the machine a daemon peer names.
#include "net/PeerHost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "net/MachineEndpoints.h"
#include "thread/TimedCache.h"

namespace {

bool contains(const std::vector<IpAddress>& list, const IpAddress& a) {
    for (const IpAddress& x : list)
        if (x == a) return true;
    return false;
}

string address_list(const std::vector<IpAddress>& list) {
    string out;
    for (const IpAddress& a : list) {
        if (!out.empty()) out += ", ";
        out += a.text();
    }
    return out;
}

}  // namespace

bool IpAddress::fromSockaddr(const sockaddr* a, IpAddress* out) {
    *out = IpAddress();
    if (!a) return false;
    if (a->sa_family == AF_INET) {
        out->family = AF_INET;
        std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            out->family = AF_INET;
            std::memcpy(out->bytes, &a6.s6_addr[12], 4);
        } else {
            out->family = AF_INET6;
            std::memcpy(out->bytes, &a6, 16);
        }
        return true;
    }
    return false;
}

bool IpAddress::isLoopback() const {
    if (family == AF_INET) return bytes[0] == 127;
    if (family == AF_INET6) {
        static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(bytes, kLoopback6, 16) == 0;
    }
    return false;
}

string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET || family == AF_INET6) ::inet_ntop(family, bytes, buf, sizeof buf);
    return buf;
}

bool IpAddress::operator==(const IpAddress& o) const {
    return family == o.family && family != 0 && std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
}

namespace {

struct Resolved {
    int rc = 0;
    std::vector<IpAddress> addresses;
};

// Names that do not resolve are kept too: machines simulated on one host never do, and each miss may
// wait for the resolver.
TimedCache<string, Resolved>& resolved_names() {
    static TimedCache<string, Resolved> cache("host look-ups", kLookupCacheLifetimeMs);
    return cache;
}

TimedCache<int, std::vector<IpAddress>>& interface_addresses() {
    static TimedCache<int, std::vector<IpAddress>> cache("interface addresses", kLookupCacheLifetimeMs);
    return cache;
}

}  // namespace

int resolve_machine_name(const string& name, std::vector<IpAddress>* out) {
    out->clear();
    Resolved r;
    if (resolved_names().get(name, &r)) {
        *out = std::move(r.addresses);
        return r.rc;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    // A failing resolver (not a name it does not know) is asked again next time.
    if (rc != 0 && rc != EAI_NONAME && rc != EAI_NODATA) return rc;
    if (rc == 0) {
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            IpAddress a;
            if (IpAddress::fromSockaddr(ai->ai_addr, &a) && !contains(*out, a)) out->push_back(a);
        }
        ::freeaddrinfo(res);
        rc = out->empty() ? EAI_NONAME : 0;
    }
    r.rc = rc;
    r.addresses = *out;
    resolved_names().put(name, r);
    return rc;
}

std::vector<IpAddress> this_host_addresses() {
    std::vector<IpAddress> out;
    if (interface_addresses().get(0, &out)) return out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        IpAddress a;
        if (IpAddress::fromSockaddr(i->ifa_addr, &a) && !contains(out, a)) out.push_back(a);
    }
    ::freeifaddrs(list);
    interface_addresses().put(0, out);
    return out;
}

void clear_host_lookup_caches() {
    resolved_names().clear();
    interface_addresses().clear();
}

int check_peer_host(const string& host, const IpAddress* peer, string* why) {
    return check_peer_host_at(host, machine_address(host), peer, why);
}

int check_peer_host_at(const string& host, const string& connectName, const IpAddress* peer, string* why) {
    const string from = peer ? peer->text() : string("the local socket");
    std::vector<IpAddress> addrs;
    // The address the machine's stanza gives is the one its daemons are reached at, and needs no name server:
    // a lookup of a name that only the administration file knows waits for the resolver's time-out (seconds)
    // on every connection and datagram, heartbeats among them.
    if (resolve_machine_name(connectName, &addrs) != 0) {
        // Machines simulated on one host have names nobody resolves: only this host may speak for them.
        if (!peer || peer->isLoopback()) return 0;
        *why = string::format("machine %s does not resolve and the connection comes from %s, not over loopback",
                              host.c_str(), from.c_str());
        return -1;
    }
    if (peer && contains(addrs, *peer)) return 0;
    // A peer on this host has every address of this host (its connection may come from any of them).
    const std::vector<IpAddress> mine = this_host_addresses();
    const bool peer_here = !peer || peer->isLoopback() || contains(mine, *peer);
    if (peer_here)
        for (const IpAddress& a : addrs)
            if (a.isLoopback() || contains(mine, a)) return 0;
    *why = string::format("machine %s has the addresses %s, not the connection's (%s)", host.c_str(),
                          address_list(addrs).c_str(), from.c_str());
    return -1;
}
