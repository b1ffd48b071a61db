// A served connection's channel: reads bounded by the deadline of the whole request, records read whole
// before they are decoded, and writes that wait for nothing while a handler holds its locks.
#include "net/RequestDescriptor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "log/Log.h"
#include "stream/NetStream.h"
#include "thread/Clock.h"

namespace {

// What is received at a time while a record is read ahead: a fragment's claimed length allocates nothing
// before its bytes arrive.
constexpr size_t kChunk = 64 * 1024;

}  // namespace

size_t RequestDescriptor::Marks::follow(const unsigned char* p, size_t n, bool* ended) {
    *ended = false;
    size_t i = 0;
    while (i < n) {
        if (fragmentLeft > 0) {
            const size_t take = std::min<size_t>(fragmentLeft, n - i);
            fragmentLeft -= static_cast<uint32_t>(take);
            i += take;
        } else {
            mark = mark << 8 | p[i++];
            if (++markBytes < 4) continue;
            fragmentLeft = mark & 0x7fffffffu;
            lastFragment = (mark & 0x80000000u) != 0;
            mark = 0;
            markBytes = 0;
        }
        if (fragmentLeft == 0 && lastFragment) {
            *ended = true;
            return i;
        }
    }
    return i;
}

RequestDescriptor::RequestDescriptor(int fd, int64_t startMs, int limitMs, int idleMs)
    : FdDescriptor(fd, false), deadline_(startMs + limitMs), limit_ms_(limitMs), idle_ms_(idleMs) {}

int RequestDescriptor::expire() {
    timed_out_ = true;
    errno = ETIMEDOUT;
    return -1;
}

int RequestDescriptor::read(void* buf, unsigned len) {
    if (len == 0) return 0;
    auto* out = static_cast<unsigned char*>(buf);
    bool ended = false;
    if (ahead_pos_ == ahead_.size()) {
        if (hold_ && !waited_held_) {
            pollfd p{fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) {
                waited_held_ = true;
                dprintfx(1, "A handler waits for its peer (fd %d) while it holds its locks.\n", fd());
            }
        }
        const int n = receive(buf, len);
        if (n <= 0) return n;
        const size_t handed = handed_.follow(out, static_cast<size_t>(n), &ended);
        // What came past the record's end is the next record's: it waits for the stream to get there.
        ahead_.assign(out + handed, out + n);
        ahead_pos_ = 0;
        return static_cast<int>(handed);
    }
    const size_t n = std::min<size_t>(len, ahead_.size() - ahead_pos_);
    const size_t handed = handed_.follow(ahead_.data() + ahead_pos_, n, &ended);
    std::memcpy(buf, ahead_.data() + ahead_pos_, handed);
    ahead_pos_ += handed;
    if (ahead_pos_ == ahead_.size()) {
        std::vector<unsigned char>().swap(ahead_);
        ahead_pos_ = 0;
    }
    return static_cast<int>(handed);
}

int RequestDescriptor::awaitRecord() {
    if (ahead_pos_ > 0) {
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_pos_));
        ahead_pos_ = 0;
    }
    Marks scan = handed_;
    size_t pos = 0;  // how far scan has followed ahead_
    bool paused = false;
    int rc = 1;
    for (;;) {
        bool ended = false;
        if (pos < ahead_.size()) pos += scan.follow(ahead_.data() + pos, ahead_.size() - pos, &ended);
        if (ended || ahead_.size() >= NetStream::kMaxRecordBytes) break;
        if (hold_ && !paused) {
            // The locks go first; then what the handler wrote goes out, since the peer may wait for it.
            hold_->giveUp();
            paused = true;
            sendKept(true);
        }
        rc = fill(scan.fragmentLeft > 0 ? std::min<size_t>(scan.fragmentLeft, kChunk)
                                        : static_cast<size_t>(4 - scan.markBytes));
        if (rc <= 0) break;
        rc = 1;
    }
    if (paused) hold_->takeBack();
    return rc;
}

int RequestDescriptor::fill(size_t want) {
    const size_t have = ahead_.size();
    ahead_.resize(have + want);
    const int n = receive(ahead_.data() + have, static_cast<unsigned>(want));
    ahead_.resize(have + static_cast<size_t>(std::max(n, 0)));
    return n;
}

int RequestDescriptor::receive(void* buf, unsigned len) {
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
            idle_timed_out_ = true;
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
    if (!hold_) return FdDescriptor::write(buf, len);
    if (kept_error_ == 0) {
        const char* bytes = static_cast<const char*>(buf);
        kept_.insert(kept_.end(), bytes, bytes + len);
        sendKept(false);
    }
    if (kept_error_ != 0) {
        errno = kept_error_;
        return -1;
    }
    return static_cast<int>(len);
}

int RequestDescriptor::send(const void* buf, unsigned len, int flags) {
    if (hold_) return write(buf, len);
    in_request_ = false;
    return FdDescriptor::send(buf, len, flags);
}

void RequestDescriptor::sendKept(bool wait) {
    while (kept_error_ == 0 && kept_pos_ < kept_.size()) {
        const size_t left = kept_.size() - kept_pos_;
        if (wait) {
            if (FdDescriptor::write(kept_.data() + kept_pos_, static_cast<unsigned>(left)) < 0)
                kept_error_ = errno ? errno : EIO;
            else
                kept_pos_ = kept_.size();
            break;
        }
        const ssize_t n = ::send(fd(), kept_.data() + kept_pos_, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            kept_pos_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket (or a descriptor that is no socket) keeps the rest for the wait that sends it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK)) break;
        kept_error_ = n < 0 && errno ? errno : EIO;
    }
    if (kept_error_ != 0 || kept_pos_ == kept_.size()) {
        std::vector<char>().swap(kept_);
        kept_pos_ = 0;
    } else if (kept_pos_ >= kChunk && kept_pos_ * 2 >= kept_.size()) {
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(kept_pos_));
        kept_pos_ = 0;
    }
}

void RequestDescriptor::holdOutput(PeerWaitHold* hold) {
    hold_ = hold;
}

bool RequestDescriptor::releaseOutput() {
    hold_ = nullptr;
    sendKept(true);
    const bool sent = kept_error_ == 0;
    kept_error_ = 0;
    return sent;
}
