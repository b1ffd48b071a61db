// File descriptors and pipes.
#include "thread/FileDesc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Does nothing after close() or release(), since both leave fd_ at -1.
FileDesc::~FileDesc() { close(); }

ssize_t FileDesc::read(void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::read(fd_, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t FileDesc::write(const void* buf, size_t len) {
    ssize_t n;
    do {
        // A partial count is returned as is, so callers must loop to send all len bytes.
        n = ::write(fd_, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int FileDesc::close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    // Cleared even when ::close fails, so a later close cannot hit a reused number.
    fd_ = -1;
    return rc;
}

int FileDesc::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileDesc::pipe(FileDesc* ends[2]) {
    ends[0] = ends[1] = nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The caller owns both new objects.
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return 0;
}
