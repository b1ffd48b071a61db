// Byte channels of the record streams.
#include "stream/StreamDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// Fallback for channels without a send of their own, such as the memory buffer: flags are ignored
// and write takes the bytes.
int StreamDescriptor::send(const void* buf, unsigned len, int) { return write(buf, len); }

int StreamDescriptor::recvfrom(void*, unsigned, int, sockaddr*, socklen_t*) { return -1; }

int StreamDescriptor::sendto(const void*, unsigned, int, const sockaddr*, socklen_t) { return -1; }

FdDescriptor::~FdDescriptor() { close(); }

void FdDescriptor::close() {
    if (owns_ && fd_ >= 0) ::close(fd_);
    // Forgotten even when not owned, so a second close, including the destructor's, does nothing
    // and later transfers answer -1 instead of reaching a reused descriptor number.
    fd_ = -1;
}

int FdDescriptor::read(void* buf, unsigned len) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fd_, buf, len);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

int FdDescriptor::write(const void* buf, unsigned len) {
    if (fd_ < 0) return -1;
    const char* p = static_cast<const char*>(buf);
    size_t left = len;
    // send is tried first because MSG_NOSIGNAL exists only there. On a pipe it fails with
    // ENOTSOCK, and the rest of this call uses plain write.
    bool socket = true;
    while (left > 0) {
        ssize_t n = socket ? ::send(fd_, p, left, MSG_NOSIGNAL) : ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (socket && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
            // Part of the buffer may already have gone out; the -1 does not tell how much.
            return -1;
        }
        // A short transfer goes round again: if 60 of 100 bytes are taken, p moves on 60 and the
        // remaining 40 are sent next.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

int FdDescriptor::send(const void* buf, unsigned len, int flags) {
    if (fd_ < 0) return -1;
    for (;;) {
        // Unlike write, this makes one successful transfer and answers its count, which can be
        // less than len.
        ssize_t n = ::send(fd_, buf, len, flags | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

int FdDescriptor::recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::recvfrom(fd_, buf, len, flags, from, fromlen);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

int FdDescriptor::sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::sendto(fd_, buf, len, flags | MSG_NOSIGNAL, to, tolen);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

// Copies the input, so the caller's bytes need not outlive the constructor.
BufferDescriptor::BufferDescriptor(const void* bytes, size_t n)
    : in_(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + n) {}

int BufferDescriptor::read(void* buf, unsigned len) {
    // With 10 bytes unread and len 16, this read answers 10 and the next answers 0, the end of
    // input.
    size_t n = std::min<size_t>(len, unread());
    if (n > 0) std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
}

int BufferDescriptor::write(const void* buf, unsigned len) {
    const char* p = static_cast<const char*>(buf);
    out_.insert(out_.end(), p, p + len);
    return static_cast<int>(len);
}
