// The transaction stream's own members and the memory-buffer stream.
#include "stream/OxStream.h"

#include <climits>

#include "log/Log.h"
#include "stream/StreamDescriptor.h"
#include "util/TextHelpers.h"

int OxStream::route32(int64_t& v) {
    switch (op()) {
        case XDR_ENCODE: {
            int narrow = i64toi32(v);  // -1 stays "none", large values become "unlimited"
            return xdr_int(xdrs(), &narrow);
        }
        case XDR_DECODE: {
            // Reads into a local because xdr_int fills a 32-bit int. The caller's v changes only
            // after a successful read, and the sign carries over: a received -1 becomes a 64-bit
            // -1.
            int wide = 0;
            if (!xdr_int(xdrs(), &wide)) return 0;
            v = wide;
            return 1;
        }
        case XDR_FREE:
            return 1;
    }
    return 0;
}

bool OxStream::enterNested() {
    // Tested before the increment, so a refused call leaves nesting_ as it was and must not be
    // matched by leaveNested. The 64th open level is accepted, the 65th refused.
    if (nesting_ >= kMaxNesting) {
        refuse("elements nested deeper than %d refused", kMaxNesting);
        return false;
    }
    ++nesting_;
    return true;
}

OxMemoryStream::OxMemoryStream() : OxStream(std::make_unique<BufferDescriptor>(), XDR_ENCODE) {
    buffer_ = static_cast<BufferDescriptor*>(descriptor());
}

OxMemoryStream::OxMemoryStream(const void* bytes, size_t n)
    : OxStream(std::make_unique<BufferDescriptor>(bytes, n), XDR_DECODE) {
    buffer_ = static_cast<BufferDescriptor*>(descriptor());
}

// A zero or negative dsize becomes length 0; cast directly, a negative one would turn into a huge
// size_t.
OxMemoryStream::OxMemoryStream(const datum& d) : OxMemoryStream(d.dptr, d.dsize > 0 ? size_t(d.dsize) : 0) {}

const std::vector<char>& OxMemoryStream::bytes() const { return buffer_->output(); }

void OxMemoryStream::takeBytes(datum& d) {
    std::vector<char>& out = buffer_->output();
    // The copy must come before clear, since out is its source.
    d.assign(out.data(), static_cast<int>(out.size()));
    out.clear();
}
