// XDR record streams: one libtirpc xdrrec stream per connection, with bounded routing of values.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <memory>

#include "stream/StreamDescriptor.h"

class string;

// A counted byte buffer (a record carried inside another record, a credential). Owns its bytes.
struct datum {
    char* dptr = nullptr;
    int dsize = 0;

    datum() = default;
    datum(const void* bytes, int n) { assign(bytes, n); }
    datum(const datum& other) { assign(other.dptr, other.dsize); }
    datum(datum&& other) noexcept : dptr(other.dptr), dsize(other.dsize) {
        other.dptr = nullptr;
        other.dsize = 0;
    }
    datum& operator=(const datum& other);
    datum& operator=(datum&& other) noexcept;
    ~datum() { clear(); }

    void assign(const void* bytes, int n);
    void clear();
};

// An XDR record stream. Records are written with record marking and ended with endofrecord; a reader reads
// one record and then calls skiprecord to move to the next (the stream is positioned on the first record when
// built). Every routing call follows the stream's operation: encode writes, decode reads into the argument,
// free releases what a decode allocated. They answer 1 on success and 0 on failure.
//
// Everything read from a peer is bounded: strings kMaxStringBytes, arrays kMaxArrayItems, records and byte
// buffers kMaxRecordBytes. A value beyond its bound fails the decode before anything is allocated for it, and
// the stream logs the first such refusal.
class NetStream {
public:
    static constexpr unsigned kMaxStringBytes = 1u << 20;
    static constexpr int kMaxArrayItems = 1000000;
    static constexpr unsigned kMaxRecordBytes = 64u << 20;

    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    XDR* xdrs() { return &xdr_; }
    xdr_op op() const { return xdr_.x_op; }
    void setOp(xdr_op op) { xdr_.x_op = op; }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }
    bool encoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool decoding() const { return xdr_.x_op == XDR_DECODE; }
    bool freeing() const { return xdr_.x_op == XDR_FREE; }

    // Ends the record being written; with now set it is sent at once.
    bool_t endofrecord(bool_t now);
    // Skips what is left of the record being read and positions the stream on the next one.
    bool_t skiprecord();
    // Skips the rest of the record being read; true when no further input is buffered or the input has ended.
    bool_t eof();

    int route(int& v);
    int route(unsigned& v);
    int route(int64_t& v);
    int route(uint64_t& v);
    int route(double& v);
    int route(bool& v);
    int route(string& s);  // XDR string, at most kMaxStringBytes when read
    int route(datum& d);   // XDR variable-length opaque, at most kMaxRecordBytes when read
    int route(datum* d) { return d ? route(*d) : 0; }
    // Reads len bytes of an XDR opaque and its padding. Decoders read opaques through this, never through
    // xdr_opaque: libtirpc's xdr_opaque reads the padding into one static scratch array that every stream of
    // the process shares, so two threads decoding on two streams would write it at once (a data race).
    int getOpaque(void* buf, unsigned len);

    // Refuses a count or length read from a peer that is negative or above limit: logs the first refusal on
    // this stream and answers 0; answers 1 when it is within bounds. what names the item in the log line.
    int checkBound(int64_t n, int64_t limit, const char* what);
    // Logs the first refusal of peer input on this stream (later ones are dropped so a bad peer cannot flood
    // the log) and answers 0, for the decoder to return.
    int refuse(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // The channel's waits in advance (StreamDescriptor): a served connection's handler reads each record of
    // its peer whole before it decodes it, and writes nothing that waits for the peer while it holds its
    // locks. Without a channel awaitRecord answers -1 and releaseOutput false.
    int awaitRecord() { return desc_ ? desc_->awaitRecord() : -1; }
    void holdOutput(PeerWaitHold* hold) {
        if (desc_) desc_->holdOutput(hold);
    }
    bool releaseOutput() { return desc_ && desc_->releaseOutput(); }

    virtual void post_ready() {}
    virtual int get_fd() { return -1; }
    virtual int read(void*, unsigned) { return -1; }
    virtual int recvfrom(void*, unsigned) { return -1; }
    virtual int write(void*, unsigned) { return -1; }
    virtual int send(void*, unsigned) { return -1; }
    virtual int sendto(void*, unsigned) { return -1; }

protected:
    // The stream reads and writes through desc (which may be null: every transfer then fails). The owning
    // form deletes the descriptor with the stream.
    NetStream(StreamDescriptor* desc, xdr_op op);
    NetStream(std::unique_ptr<StreamDescriptor> desc, xdr_op op);

    StreamDescriptor* descriptor() const { return desc_; }

private:
    // Follows the record marks of the bytes read so that a record above kMaxRecordBytes fails at its first
    // fragment that passes the bound.
    struct RecordMeter {
        uint32_t header = 0;
        int headerBytes = 0;
        uint32_t fragmentLeft = 0;
        uint64_t recordBytes = 0;
        bool recordEnded = true;
        bool refused = false;
    };

    void create(xdr_op op);
    static int readit(void* handle, void* buf, int len);
    static int writeit(void* handle, void* buf, int len);
    int meter(const char* bytes, int n);

    XDR xdr_;
    StreamDescriptor* desc_;
    std::unique_ptr<StreamDescriptor> owned_;
    RecordMeter meter_;
    bool boundLogged_ = false;
};
