// The daemon's watch on its master's pipe.
#include "net/MasterWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

int MasterWatch::takeFromEnvironment(const char** why) {
    *why = nullptr;
    const char* text = std::getenv(kEnvironmentName);
    if (!text) return -1;
    int fd = 0;
    bool number = *text != '\0';
    for (const char* c = text; *c && number; ++c) {
        if (*c < '0' || *c > '9' || fd > 100000) number = false;
        else fd = fd * 10 + (*c - '0');
    }
    ::unsetenv(kEnvironmentName);
    // Only a descriptor past the standard ones, and only the read end of a pipe: a stale entry from a shell
    // must not make a daemon wait on (or end by) whatever that number happens to be.
    struct stat st;
    if (!number || fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        *why = "names no pipe";
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
        *why = "names no pipe's read end";
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

MasterWatch::MasterWatch(int fd) : fd_(fd) {}

MasterWatch::~MasterWatch() {
    if (thread_.joinable()) {
        const char c = 0;
        ssize_t n;
        do {
            n = ::write(stop_[1], &c, 1);
        } while (n < 0 && errno == EINTR);
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    for (int fd : {stop_[0], stop_[1], fd_})
        if (fd >= 0) ::close(fd);
}

int MasterWatch::start(std::function<void()> gone) {
    if (fd_ < 0 || thread_.joinable()) return -1;
    if (::pipe2(stop_, O_CLOEXEC) != 0) return -1;
    gone_ = std::move(gone);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return -1;
    }
    return 0;
}

void MasterWatch::detach() {
    if (thread_.joinable()) thread_.detach();
}

void MasterWatch::run() {
    char buf[64];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        const int rc = ::poll(p, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;  // nothing to wait on: the daemon goes on unwatched rather than end on a fault of its own
        }
        if (p[1].revents) return;
        if (!p[0].revents) continue;
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n == 0) break;  // end of file: no master holds the pipe any more
        if (n > 0 || errno == EINTR || errno == EAGAIN) continue;  // the master writes nothing
        return;
    }
    if (gone_) gone_();
}
