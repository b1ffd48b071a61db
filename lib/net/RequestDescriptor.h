// The byte channel of a connection a daemon serves: each request of the peer must arrive whole by a
// deadline, however the peer spreads its bytes out.
#pragma once

#include <cstdint>

#include "stream/StreamDescriptor.h"

// A connection's socket, read through poll with the time left to the current request's deadline (the
// platform clock's steady time); bytes that are there already are read even past it. A request runs from its
// first read to the daemon's next write to the peer: the first from the connection's start (its header
// included), each later one from the first read after the daemon answered. So a peer that trickles a byte
// now and then holds the thread for one time limit per request, not for as long as it keeps trickling.
// Writes go out as FdDescriptor's.
class RequestDescriptor : public FdDescriptor {
public:
    // Over the socket fd (not owned): the first request's deadline is startMs + limitMs; idleMs (0: none)
    // also bounds each single wait for the peer, as a read time-out does.
    RequestDescriptor(int fd, int64_t startMs, int limitMs, int idleMs);

    // Answers what arrived (at least one byte), 0 at the peer's end, -1 on error or time-out (errno
    // ETIMEDOUT).
    int read(void* buf, unsigned len) override;
    int write(const void* buf, unsigned len) override;
    int send(const void* buf, unsigned len, int flags) override;

    // The deadline of the request being read (or of the last one read).
    int64_t deadline() const { return deadline_; }
    // True once a read failed because its request passed the deadline (not for a silent peer's idle wait).
    bool requestTimedOut() const { return timed_out_; }

private:
    int expire();

    int64_t deadline_;
    int limit_ms_;
    int idle_ms_;
    bool in_request_ = true;
    bool timed_out_ = false;
};
