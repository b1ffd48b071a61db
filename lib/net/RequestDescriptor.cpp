// A served connection's channel: reads bounded by the deadline of the whole request.
#include "net/RequestDescriptor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "thread/Clock.h"

RequestDescriptor::RequestDescriptor(int fd, int64_t startMs, int limitMs, int idleMs)
    : FdDescriptor(fd, false), deadline_(startMs + limitMs), limit_ms_(limitMs), idle_ms_(idleMs) {}

int RequestDescriptor::expire() {
    timed_out_ = true;
    errno = ETIMEDOUT;
    return -1;
}

int RequestDescriptor::read(void* buf, unsigned len) {
    if (fd() < 0) return -1;
    Clock& clock = Clock::get();
    if (!in_request_) {
        deadline_ = clock.steady_ms() + limit_ms_;
        in_request_ = true;
    }
    for (;;) {
        // What arrived in time is read even when the daemon comes to it late (a handler that waited for a
        // lock): only a wait for bytes still missing is bounded by the deadline.
        const int64_t left = std::max<int64_t>(deadline_ - clock.steady_ms(), 0);
        const bool idle_wait = idle_ms_ > 0 && idle_ms_ < left;
        pollfd p{fd(), POLLIN, 0};
        const int rc =
            ::poll(&p, 1, idle_wait ? idle_ms_ : static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) {
            // A wait for the rest of the request that ran its whole length ends it even on a clock that does
            // not move by itself; an idle wait that ran out is a silent peer.
            if (!idle_wait) return expire();
            errno = ETIMEDOUT;
            return -1;
        }
        const ssize_t n = ::recv(fd(), buf, len, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

int RequestDescriptor::write(const void* buf, unsigned len) {
    in_request_ = false;
    return FdDescriptor::write(buf, len);
}

int RequestDescriptor::send(const void* buf, unsigned len, int flags) {
    in_request_ = false;
    return FdDescriptor::send(buf, len, flags);
}
