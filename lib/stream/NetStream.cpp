// XDR record streams over a descriptor, with the bounds on what a peer may send.
#include "stream/NetStream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/StreamDescriptor.h"
#include "util/String.h"

namespace {

// Carries typed values over XDR records and limits what a peer can make this process read or
// allocate. The xdrrec layer calls readit and writeit, which go through the stream's own read and
// write; meter follows the record marks in the incoming bytes and stops a record that grows too
// long. The route overloads encode or decode according to the stream's direction, and the string
// and datum forms check a received length before they reserve memory for it. Once a record has
// been refused, further input from the descriptor fails for the life of the stream.
constexpr uint64_t kXdrFlag = D_XDR;
constexpr unsigned kBufferSize = 32 * 1024;
// Byte buffers are read in growing chunks so a length that the record cannot back is never allocated whole.
constexpr unsigned kFirstChunk = 64 * 1024;

}  // namespace

datum& datum::operator=(const datum& other) {
    if (this != &other) assign(other.dptr, other.dsize);
    return *this;
}

datum& datum::operator=(datum&& other) noexcept {
    if (this != &other) {
        clear();
        dptr = other.dptr;
        dsize = other.dsize;
        other.dptr = nullptr;
        other.dsize = 0;
    }
    return *this;
}

// The copy is made before the old buffer is freed, so bytes may point into this datum's own
// buffer. A length of 0 or less leaves a null pointer and size 0.
void datum::assign(const void* bytes, int n) {
    char* copy = nullptr;
    if (n > 0) {
        copy = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
        if (bytes) std::memcpy(copy, bytes, static_cast<size_t>(n));
    }
    clear();
    dptr = copy;
    dsize = n > 0 ? n : 0;
}

void datum::clear() {
    std::free(dptr);
    dptr = nullptr;
    dsize = 0;
}

NetStream::NetStream(StreamDescriptor* desc, xdr_op op) : desc_(desc) { create(op); }

// desc.get() has to run before the pointer is moved away, and members are initialised in
// declaration order, so desc_ must stay declared ahead of owned_.
NetStream::NetStream(std::unique_ptr<StreamDescriptor> desc, xdr_op op)
    : desc_(desc.get()), owned_(std::move(desc)) {
    create(op);
}

void NetStream::create(xdr_op op) {
    std::memset(&xdr_, 0, sizeof xdr_);
    xdrrec_create(&xdr_, kBufferSize, kBufferSize, this, &NetStream::readit, &NetStream::writeit);
    // A fresh xdrrec stream counts as being at the end of a record; arming it here (no input is read) lets
    // the first record be read without a skip, and every later one after exactly one skiprecord.
    xdrrec_skiprecord(&xdr_);
    // xdrrec_create leaves the direction to its caller, so it is set here.
    xdr_.x_op = op;
}

NetStream::~NetStream() { xdr_destroy(&xdr_); }

int NetStream::readit(void* handle, void* buf, int len) {
    auto* self = static_cast<NetStream*>(handle);
    if (self->meter_.refused || len <= 0) return -1;
    int n = self->read(buf, static_cast<unsigned>(len));
    // xdrrec treats 0 as "try again"; the end of the input is an error for a record being read.
    if (n <= 0) return -1;
    // May hand over fewer bytes than were read, when meter stops at an oversized fragment.
    return self->meter(static_cast<const char*>(buf), n);
}

int NetStream::writeit(void* handle, void* buf, int len) {
    auto* self = static_cast<NetStream*>(handle);
    if (len < 0) return -1;
    return self->write(buf, static_cast<unsigned>(len));
}

// Each fragment starts with a 4-byte mark: the top bit says it is the record's last, the other 31
// bits give its length. The state lives in meter_, so a mark split over two reads is still put
// together. The bytes 80 00 00 08 mean a last fragment of 8 bytes, and a record that consists of
// it counts 12.
int NetStream::meter(const char* bytes, int n) {
    RecordMeter& m = meter_;
    int i = 0;
    while (i < n) {
        if (m.fragmentLeft > 0) {
            uint32_t take = std::min<uint32_t>(m.fragmentLeft, static_cast<uint32_t>(n - i));
            m.fragmentLeft -= take;
            i += static_cast<int>(take);
            continue;
        }
        m.header = (m.header << 8) | static_cast<unsigned char>(bytes[i++]);
        if (++m.headerBytes < 4) continue;
        // Tests the previous fragment's flag, so it must come before the flag is overwritten
        // below.
        if (m.recordEnded) m.recordBytes = 0;
        uint32_t length = m.header & 0x7fffffffu;
        m.recordEnded = (m.header & 0x80000000u) != 0;
        m.headerBytes = 0;
        m.header = 0;
        // Counting the mark itself makes an endless run of empty fragments reach the limit too;
        // the 64-bit sum cannot wrap on a length near 2^31.
        m.recordBytes += 4 + uint64_t{length};
        if (m.recordBytes > kMaxRecordBytes) {
            // Hand over the bytes up to this fragment's mark: earlier records stay readable, this one fails
            // at its next read.
            m.refused = true;
            refuse("record of more than %u bytes refused", kMaxRecordBytes);
            return i;
        }
        m.fragmentLeft = length;
    }
    return n;
}

bool_t NetStream::endofrecord(bool_t now) {
    bool_t rc = xdrrec_endofrecord(&xdr_, now);
    dprintfx(kXdrFlag, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

bool_t NetStream::skiprecord() {
    dprintfx(kXdrFlag, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    return xdrrec_skiprecord(&xdr_);
}

bool_t NetStream::eof() { return xdrrec_eof(&xdr_); }

// Takes 64-bit values, so a received length of 0xffffffff is compared as 4294967295 and not as -1.
int NetStream::checkBound(int64_t n, int64_t limit, const char* what) {
    if (n >= 0 && n <= limit) return 1;
    return refuse("%s of %lld refused (limit %lld)", what, static_cast<long long>(n),
                  static_cast<long long>(limit));
}

// Answers 0 so that callers can return it directly as a failed route. Only the first refusal on a
// stream is logged, which keeps a misbehaving peer from filling the log.
int NetStream::refuse(const char* fmt, ...) {
    if (boundLogged_) return 0;
    boundLogged_ = true;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dprintfx(1, "NetStream: %s, fd = %d.\n", text, get_fd());
    return 0;
}

int NetStream::getOpaque(void* buf, unsigned len) {
    if (len > 0 && !XDR_GETBYTES(&xdr_, static_cast<char*>(buf), len)) return 0;
    char pad[BYTES_PER_XDR_UNIT];
    // XDR pads opaque data to a multiple of 4: length 5 has 3 bytes of padding, length 8 has none.
    // They must be consumed, or the next value would be read from the wrong place.
    const unsigned padding = (BYTES_PER_XDR_UNIT - len % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
    return padding == 0 || XDR_GETBYTES(&xdr_, pad, padding) ? 1 : 0;
}

int NetStream::route(int& v) { return xdr_int(&xdr_, &v); }

int NetStream::route(unsigned& v) { return xdr_u_int(&xdr_, &v); }

int NetStream::route(int64_t& v) { return xdr_int64_t(&xdr_, &v); }

int NetStream::route(uint64_t& v) { return xdr_uint64_t(&xdr_, &v); }

int NetStream::route(double& v) { return xdr_double(&xdr_, &v); }

int NetStream::route(bool& v) {
    // xdr_bool works on a bool_t, which differs in size from bool, so the value goes through a
    // local; v is written only when decoding.
    bool_t b = v ? TRUE : FALSE;
    if (!xdr_bool(&xdr_, &b)) return 0;
    if (decoding()) v = b != FALSE;
    return 1;
}

int NetStream::route(string& s) {
    switch (xdr_.x_op) {
        case XDR_ENCODE: {
            u_int len = static_cast<u_int>(s.length());
            return xdr_u_int(&xdr_, &len) && xdr_opaque(&xdr_, const_cast<char*>(s.data()), len);
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!xdr_u_int(&xdr_, &len)) return 0;
            if (!checkBound(len, kMaxStringBytes, "string length")) return 0;
            // Most texts are short: read them through the stack, and allocate only for long ones.
            char small[256];
            std::vector<char> large;
            char* buf = small;
            if (len > sizeof small) {
                large.resize(len);
                buf = large.data();
            }
            if (len > 0 && !getOpaque(buf, len)) return 0;
            // Assigned only after the whole text and its padding were read; a failed decode leaves
            // s as it was.
            s = string(buf, len);
            return 1;
        }
        case XDR_FREE:
            return 1;
    }
    return 0;
}

int NetStream::route(datum& d) {
    switch (xdr_.x_op) {
        case XDR_ENCODE: {
            u_int len = static_cast<u_int>(d.dsize);
            return xdr_u_int(&xdr_, &len) && (len == 0 || xdr_opaque(&xdr_, d.dptr, len));
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!xdr_u_int(&xdr_, &len)) return 0;
            if (!checkBound(len, kMaxRecordBytes, "byte buffer length")) return 0;
            std::vector<char> buf;
            u_int have = 0;
            while (have < len) {
                // Each chunk is at most as large as what has already arrived, but at least 64 KB
                // if that much remains. A length of 300 KB is read as 64, 64, 128 and 44 KB, so a
                // false length costs memory only in proportion to the bytes really sent.
                u_int chunk = std::min(len - have, std::max<u_int>(kFirstChunk, have));
                buf.resize(have + chunk);
                if (!XDR_GETBYTES(&xdr_, buf.data() + have, chunk)) return 0;
                have += chunk;
            }
            char pad[BYTES_PER_XDR_UNIT];
            u_int padding = (BYTES_PER_XDR_UNIT - len % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
            if (padding > 0 && !XDR_GETBYTES(&xdr_, pad, padding)) return 0;
            // The old contents of d are replaced only here, once data and padding are complete.
            d.assign(buf.data(), static_cast<int>(len));
            return 1;
        }
        case XDR_FREE:
            d.clear();
            return 1;
    }
    return 0;
}
