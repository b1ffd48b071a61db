// The byte channel of a connection a daemon serves: each request of the peer must arrive whole by a
// deadline, however the peer spreads its bytes out, and no wait for the peer happens under a handler's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/StreamDescriptor.h"

// A connection's socket, read through poll with the time left to the current request's deadline (the
// platform clock's steady time); bytes that are there already are read even past it. A request runs from its
// first read to the daemon's next write to the peer: the first from the connection's start (its header
// included), each later one from the first read after the daemon answered. So a peer that trickles a byte
// now and then holds the thread for one time limit per request, not for as long as it keeps trickling.
//
// Records are read whole before they are decoded (awaitRecord), and the stream is never handed a byte past
// the end of the record it reads, so what it buffers is always the channel's to know. While a handler holds
// its locks (holdOutput), writes take what the socket takes at once and keep the rest in memory until
// releaseOutput, and a wait for the peer's next record gives the locks up meanwhile.
class RequestDescriptor : public FdDescriptor {
public:
    // Over the socket fd (not owned): the first request's deadline is startMs + limitMs; idleMs (0: none)
    // also bounds each single wait for the peer, as a read time-out does.
    RequestDescriptor(int fd, int64_t startMs, int limitMs, int idleMs);

    // Answers what arrived (at least one byte, up to the end of the record being read), 0 at the peer's
    // end, -1 on error or time-out (errno ETIMEDOUT).
    int read(void* buf, unsigned len) override;
    int write(const void* buf, unsigned len) override;
    int send(const void* buf, unsigned len, int flags) override;

    // Reads ahead until the record being read (at a record's end: the next one) has arrived whole, the end
    // of its last fragment; a record longer than NetStream::kMaxRecordBytes only that far (the stream refuses
    // it when it is decoded). The bytes are handed out by the reads that follow. Under holdOutput, a wait
    // gives the hold up first and sends what was kept, so that the peer has the answer it waits for.
    int awaitRecord() override;
    void holdOutput(PeerWaitHold* hold) override;
    bool releaseOutput() override;

    // The deadline of the request being read (or of the last one read).
    int64_t deadline() const { return deadline_; }
    // True once a read failed because its request passed the deadline (not for a silent peer's idle wait).
    bool requestTimedOut() const { return timed_out_; }
    // True once a wait for the peer ran out its read time-out.
    bool idleTimedOut() const { return idle_timed_out_; }

  private:
    // Where a run of bytes stands in the peer's record marking: each fragment a 4-byte mark (top bit: the
    // record's last) and its bytes.
    struct Marks {
        uint32_t fragmentLeft = 0;  // bytes of the current fragment still to come
        uint32_t mark = 0;          // the mark being read
        int markBytes = 0;          // its bytes read so far
        bool lastFragment = true;   // the current fragment ends its record (true before the first)

        // Follows the n bytes at p up to the end of the record they are in: answers how many it took, all n
        // unless the record ends first (*ended set then).
        size_t follow(const unsigned char* p, size_t n, bool* ended);
    };

    int expire();
    int receive(void* buf, unsigned len);
    // Receives up to want bytes more into ahead_: what receive answers.
    int fill(size_t want);
    // Sends what holdOutput kept, without waiting (wait false: what the socket takes at once) or all of it.
    void sendKept(bool wait);

    int64_t deadline_;
    int limit_ms_;
    int idle_ms_;
    bool in_request_ = true;
    bool timed_out_ = false;
    bool idle_timed_out_ = false;
    std::vector<unsigned char> ahead_;  // received, not yet handed out
    size_t ahead_pos_ = 0;
    Marks handed_;  // the marking of the bytes handed out
    PeerWaitHold* hold_ = nullptr;
    std::vector<char> kept_;  // written under the hold, not yet sent
    size_t kept_pos_ = 0;
    int kept_error_ = 0;
    bool waited_held_ = false;  // a read under the hold waited for the peer (logged once)
};
