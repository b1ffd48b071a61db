// File descriptors owned by an object, and pipes.
#pragma once

#include <sys/types.h>

// Owns one descriptor and closes it when destroyed.
class FileDesc {
public:
    explicit FileDesc(int fd) : fd_(fd) {}
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int fd() const { return fd_; }
    // read(2) and write(2), retried when a signal interrupts them; -1 and errno on failure.
    virtual ssize_t read(void* buf, size_t len);
    virtual ssize_t write(const void* buf, size_t len);
    // 0, or -1 and errno; the object no longer owns a descriptor afterwards.
    int close();
    // Gives the descriptor up without closing it.
    int release();

    // A pipe (close-on-exec): ends[0] reads, ends[1] writes. 0 on success; -1 and errno on failure, with
    // both ends null.
    static int pipe(FileDesc* ends[2]);

private:
    int fd_;
};
