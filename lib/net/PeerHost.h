// Whether the peer of a connection may speak for the machine its header names: the peer's address against
// the addresses the machine's name resolves to.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "util/String.h"

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address is held as the IPv4 address it maps.
struct IpAddress {
    int family = 0;  // AF_INET, AF_INET6; 0 when unset
    unsigned char bytes[16] = {};

    // False for an address of another family.
    static bool fromSockaddr(const sockaddr* a, IpAddress* out);
    bool isLoopback() const;
    string text() const;
    bool operator==(const IpAddress& o) const;
};

// The addresses name resolves to. 0 with *out filled; otherwise the getaddrinfo error (the name does not
// resolve, or the resolver failed). An answer (a name that does not resolve included) is kept for
// kLookupCacheLifetimeMs of the platform clock; a failing resolver is asked again at once.
int resolve_machine_name(const string& name, std::vector<IpAddress>* out);

// The addresses of this host's interfaces (loopback included), read again after kLookupCacheLifetimeMs.
std::vector<IpAddress> this_host_addresses();

// Forgets the kept host answers and interface addresses (tests).
void clear_host_lookup_caches();

// Whether a daemon peer may speak for the machine host. peer is the connection's address, null on the local
// socket. The machine's addresses are those of the address its stanza gives (machine_address), else of its
// name. A name that resolves must have the peer's address among its addresses, or, for a peer on this
// host (the local socket, loopback or one of this host's addresses), an address of this host. A name that
// does not resolve (machines simulated on one host) is accepted over loopback and the local socket only.
// 0 when accepted; -1 with *why.
int check_peer_host(const string& host, const IpAddress* peer, string* why);
// The same for a host reached at connectName (a cluster stanza's address, or the host's own name).
int check_peer_host_at(const string& host, const string& connectName, const IpAddress* peer, string* why);
