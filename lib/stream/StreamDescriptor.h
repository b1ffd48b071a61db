// The byte channel under a record stream: a socket or pipe descriptor, or a buffer in memory.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <vector>

// The locks a handler holds for its work on a served connection. The connection's channel gives them up
// while the handler waits for its peer and takes them back once the peer's record is in.
class PeerWaitHold {
  public:
    virtual ~PeerWaitHold() = default;
    virtual void giveUp() = 0;
    virtual void takeBack() = 0;
};

// What a record stream reads from and writes to. read answers the bytes read (0 at the end of input, -1 on
// error); write answers len after writing all of it, -1 on error. The datagram calls answer -1 where
// unsupported.
class StreamDescriptor {
public:
    virtual ~StreamDescriptor() = default;
    virtual int fd() const = 0;
    virtual int read(void* buf, unsigned len) = 0;
    virtual int write(const void* buf, unsigned len) = 0;
    virtual int send(const void* buf, unsigned len, int flags);
    virtual int recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen);
    virtual int sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen);

    // A served connection's channel (net/RequestDescriptor.h) does these; every other channel has nothing
    // to wait for in advance and answers at once. awaitRecord reads the record the stream reads next (or
    // the rest of the one it is in) whole before it is decoded: 1 when it is in, 0 at the peer's end, -1 on
    // error or time-out. Between holdOutput and releaseOutput nothing waits for the peer under hold: writes
    // send what the peer takes at once and keep the rest, and awaitRecord gives hold up while it waits.
    // releaseOutput sends what was kept (false when that failed).
    virtual int awaitRecord() { return 1; }
    virtual void holdOutput(PeerWaitHold*) {}
    virtual bool releaseOutput() { return true; }
};

// A POSIX descriptor. Writes never raise SIGPIPE; interrupted calls are resumed.
class FdDescriptor : public StreamDescriptor {
public:
    // With owns set the descriptor is closed with this object.
    explicit FdDescriptor(int fd, bool owns = false) : fd_(fd), owns_(owns) {}
    ~FdDescriptor() override;
    FdDescriptor(const FdDescriptor&) = delete;
    FdDescriptor& operator=(const FdDescriptor&) = delete;

    int fd() const override { return fd_; }
    int read(void* buf, unsigned len) override;
    int write(const void* buf, unsigned len) override;
    int send(const void* buf, unsigned len, int flags) override;
    int recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen) override;
    int sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen) override;
    // Closes the descriptor now (when owned) and forgets it.
    void close();

private:
    int fd_;
    bool owns_;
};

// Bytes in memory: reads consume the input given at construction, writes append to the output.
class BufferDescriptor : public StreamDescriptor {
public:
    BufferDescriptor() = default;
    BufferDescriptor(const void* bytes, size_t n);

    int fd() const override { return -1; }
    int read(void* buf, unsigned len) override;
    int write(const void* buf, unsigned len) override;

    const std::vector<char>& output() const { return out_; }
    std::vector<char>& output() { return out_; }
    size_t unread() const { return in_.size() - pos_; }

private:
    std::vector<char> in_;
    size_t pos_ = 0;
    std::vector<char> out_;
};
