// Descriptor forwarding and peer identity of record streams.
#include "stream/NetRecordStream.h"

#include <atomic>
#include <cstring>

#include "stream/StreamDescriptor.h"

namespace {

// Passes a record stream's transfers on to its descriptor and answers who the peer is. Names and
// administrator rights are given out only for an authenticated peer. The administrator check is
// one pointer shared by all streams of the process, held in an atomic so that it can be replaced
// while other threads use it.
std::atomic<NetRecordStream::AdministratorCheck> g_admin_check{nullptr};
const string g_empty;

}  // namespace

int NetRecordStream::get_fd() { return descriptor() ? descriptor()->fd() : -1; }

int NetRecordStream::read(void* buf, unsigned len) {
    return descriptor() ? descriptor()->read(buf, len) : -1;
}

int NetRecordStream::write(void* buf, unsigned len) {
    return descriptor() ? descriptor()->write(buf, len) : -1;
}

int NetRecordStream::send(void* buf, unsigned len) {
    return descriptor() ? descriptor()->send(buf, len, 0) : -1;
}

int NetRecordStream::recvfrom(void* buf, unsigned len) {
    if (!descriptor()) return -1;
    socklen_t len_in_out = sizeof peer_addr_;
    // The length goes in as the room available and comes back as the address size; it is kept only
    // when the receive succeeded.
    int n = descriptor()->recvfrom(buf, len, 0, reinterpret_cast<sockaddr*>(&peer_addr_), &len_in_out);
    if (n >= 0) peer_addr_len_ = len_in_out;
    return n;
}

int NetRecordStream::sendto(void* buf, unsigned len) {
    if (!descriptor()) return -1;
    return descriptor()->sendto(buf, len, 0, peerAddress(), peer_addr_len_);
}

const string& NetRecordStream::userName() const { return peer_.authenticated ? peer_.userName : g_empty; }

const string& NetRecordStream::getIdentity() const { return peer_.authenticated ? peer_.identity : g_empty; }

int NetRecordStream::isOxbarrowAdministrator() const {
    if (!peer_.authenticated) return 0;
    // Loaded once into a local, so the pointer tested is also the one called, even if another
    // thread replaces it in between.
    AdministratorCheck check = g_admin_check.load(std::memory_order_acquire);
    return check && check(peer_) ? 1 : 0;
}

NetRecordStream::AdministratorCheck NetRecordStream::setAdministratorCheck(AdministratorCheck check) {
    return g_admin_check.exchange(check, std::memory_order_acq_rel);
}

void NetRecordStream::setPeerAddress(const sockaddr* addr, socklen_t len) {
    // A null or oversized address is stored as no address, with length 0, instead of being cut
    // short.
    if (!addr || len > sizeof peer_addr_) len = 0;
    std::memset(&peer_addr_, 0, sizeof peer_addr_);
    if (len > 0) std::memcpy(&peer_addr_, addr, len);
    peer_addr_len_ = len;
}
