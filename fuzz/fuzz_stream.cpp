// Record streams: any bytes, read as a sequence of XDR values the input chooses, through reads of any size.
#include <algorithm>
#include <cmath>
#include <memory>

#include "FuzzTarget.h"
#include "stream/StreamDescriptor.h"
#include "util/String.h"

namespace {

// Hands out the input in reads of at most chunk bytes, as a socket does.
class ChunkDescriptor : public StreamDescriptor {
public:
    // The buffer is borrowed, not copied, so it must outlive the descriptor.
    ChunkDescriptor(const uint8_t* data, size_t size, unsigned chunk) : data_(data), size_(size), chunk_(chunk) {}
    int fd() const override { return -1; }
    int read(void* buf, unsigned len) override {
        // The smallest of the request, the chunk and the remainder wins, so at_ cannot pass size_.
        // Ten bytes with chunk 4 arrive as 4, 4 and 2; after that each read returns 0, the end of
        // the data.
        size_t n = std::min<size_t>({len, chunk_, size_ - at_});
        std::memcpy(buf, data_ + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }
    int write(const void*, unsigned) override { return -1; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    unsigned chunk_;
};

// The numeric order is part of the input format: fuzz_one takes an operation as code % kOpCount,
// so inserting one changes what saved inputs mean.
enum Op : uint8_t {
    kInt,
    kUnsigned,
    kInt64,
    kUint64,
    kDouble,
    kBool,
    kString,
    kDatum,
    kRoute32,
    kSkipRecord,
    kEof,
    kHeader,
    kBytes,
    kOpCount
};

// The value an operation read, kept to write it again.
struct Value {
    // Has no default; set it before calling run or same, which both choose their fields by it.
    Op op;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    string s, host;
    std::string bytes;
    datum data;
};

// Runs one operation in the stream's direction; v holds what was read, or what to write.
int run(OxStream& s, Value& v, unsigned arg) {
    switch (v.op) {
        case kInt: {
            // The local picks the 32-bit overload of route. Writing back loses nothing, because
            // v.i was itself filled from an int.
            int x = static_cast<int>(v.i);
            int ok = s.route(x);
            v.i = x;
            return ok;
        }
        case kUnsigned: {
            unsigned x = static_cast<unsigned>(v.u);
            int ok = s.route(x);
            v.u = x;
            return ok;
        }
        case kInt64: return s.route(v.i);
        case kUint64: return s.route(v.u);
        case kDouble: return s.route(v.d);
        case kBool: return s.route(v.b);
        case kString: {
            int ok = s.route(v.s);
            // Checked whether or not the read succeeded: a failed read must also leave a length
            // within the limit.
            FUZZ_CHECK(v.s.length() >= 0 && unsigned(v.s.length()) <= NetStream::kMaxStringBytes);
            return ok;
        }
        case kDatum: {
            int ok = s.route(v.data);
            FUZZ_CHECK(v.data.dsize >= 0 && unsigned(v.data.dsize) <= NetStream::kMaxRecordBytes);
            return ok;
        }
        case kRoute32: return s.route32(v.i);
        case kSkipRecord: return s.skiprecord();
        case kEof:
            s.eof();
            return 1;
        case kHeader: {
            // The first record of a connection: command code, version, machine name, credential.
            int code = static_cast<int>(v.i), version = static_cast<int>(v.u);
            // Stops at the first field that fails, leaving the later ones untouched; fuzz_one then
            // drops the whole value.
            int ok = s.route(code) && s.route(version) && s.route(v.host) && s.route(v.data);
            v.i = code;
            // A negative version passes through unsigned and comes back: -1 is kept as 4294967295
            // and is cast to -1 again when written.
            v.u = static_cast<unsigned>(version);
            return ok;
        }
        case kBytes: {
            // Raw bytes carry no length in the stream, so a reader must be told the count through
            // arg, while a writer takes it from the stored bytes.
            const u_int n = static_cast<u_int>(s.decoding() ? arg : v.bytes.size());
            if (s.decoding()) v.bytes.assign(n, '\0');
            bool_t ok = s.decoding() ? XDR_GETBYTES(s.xdrs(), v.bytes.data(), n) : XDR_PUTBYTES(s.xdrs(), v.bytes.data(), n);
            return ok ? 1 : 0;
        }
        case kOpCount: break;
    }
    return 0;
}

bool same(const Value& a, const Value& b) {
    switch (a.op) {
        case kInt:
        case kInt64:
        case kRoute32: return a.i == b.i;
        case kUnsigned:
        case kUint64: return a.u == b.u;
        // Compares the bits, so a NaN equals itself and -0.0 differs from 0.0; == would do the
        // opposite in both cases.
        case kDouble: return std::memcmp(&a.d, &b.d, sizeof a.d) == 0;
        case kBool: return a.b == b.b;
        case kString: return a.s == b.s;
        case kDatum:
            // The size test comes first because an empty datum may have no pointer to hand to
            // memcmp.
            return a.data.dsize == b.data.dsize && (a.data.dsize == 0 || !std::memcmp(a.data.dptr, b.data.dptr, size_t(a.data.dsize)));
        case kHeader:
            return a.i == b.i && a.u == b.u && a.host == b.host && a.data.dsize == b.data.dsize &&
                   (a.data.dsize == 0 || !std::memcmp(a.data.dptr, b.data.dptr, size_t(a.data.dsize)));
        case kBytes: return a.bytes == b.bytes;
        default: return true;
    }
}

// The first entry leaves reads practically unsplit; sizes such as 1, 3 and 7 cut through the
// four-byte XDR units. ops_prefix looks chunks up here, so a seed's chunk size must be in the
// table.
const unsigned kChunks[] = {1u << 30, 1, 3, 4, 7, 64};

}  // namespace

// Settings: chunk size, number of operations, the operations; then the bytes of the stream.
void fuzz_one(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const unsigned chunk = in.pick(kChunks);
    // At most 31 operations; their codes must be taken before in.rest() marks where the stream
    // begins.
    std::vector<uint8_t> ops(in.byte() % 32);
    for (uint8_t& op : ops) op = in.byte();

    OxStream r(std::make_unique<ChunkDescriptor>(in.rest(), in.restSize(), chunk), XDR_DECODE);
    std::vector<Value> read;
    bool failed = false;
    for (uint8_t code : ops) {
        Value v;
        // One byte gives both operation and argument: 116 is 8 * 13 + 12, so kBytes with a count
        // of 8. The largest count is 255 / 13 = 19.
        v.op = static_cast<Op>(code % kOpCount);
        // After a failure the stream must stay safe to use; only what came before is written again.
        int ok = run(r, v, code / kOpCount);
        if (!ok) failed = true;
        // Skips and end tests carry no value, so they are not replayed. The failed flag stays set,
        // which keeps a later lucky read out of the list.
        if (!failed && v.op != kSkipRecord && v.op != kEof) read.push_back(std::move(v));
    }

    // What was read writes again and reads back the same.
    OxMemoryStream w;
    // All values go into one record, even if the input spread them over several; record boundaries
    // are not part of the comparison.
    for (Value& v : read) FUZZ_CHECK(run(w, v, 0));
    FUZZ_CHECK(w.endofrecord(TRUE));
    OxMemoryStream back(w.bytes().data(), w.bytes().size());
    for (const Value& v : read) {
        Value again;
        again.op = v.op;
        // The size matters to kBytes alone; the other operations ignore the argument.
        FUZZ_CHECK(run(back, again, static_cast<unsigned>(v.bytes.size())));
        FUZZ_CHECK(same(v, again));
    }
}

namespace {

// Mirrors the start of fuzz_one: chunk setting, operation count, codes. Keep the count below 32,
// as fuzz_one takes it modulo 32.
std::string ops_prefix(unsigned chunk, std::initializer_list<uint8_t> ops) {
    std::string out;
    out += static_cast<char>(setting_of(kChunks, chunk));
    out += static_cast<char>(ops.size());
    for (uint8_t op : ops) out += static_cast<char>(op);
    return out;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    for (unsigned chunk : {1u << 30, 3u}) {
        {
            // A connection's header record, then a request of every value kind.
            OxMemoryStream w;
            int code = 17, version = 212;
            string host("node1.example.com");
            datum cred("MUNGE:AwQDAACG8jP2b2mK\n", 23);
            w.route(code) && w.route(version) && w.route(host) && w.route(cred);
            // Closes the header's record, so the kSkipRecord after kHeader moves on to the
            // request.
            w.endofrecord(TRUE);
            int i = -7;
            unsigned u = 4000000000u;
            int64_t l = INT64_MIN;
            uint64_t ul = UINT64_MAX;
            double d = -0.125;
            bool b = true;
            string s("a string of some length");
            datum buf("\x01\x02\x03\x04\x05", 5);
            // Larger than INT32_MAX (2147483647), so it does not fit a signed 32-bit integer.
            int64_t narrow = 3000000000LL;
            w.route(i) && w.route(u) && w.route(l) && w.route(ul) && w.route(d) && w.route(b) && w.route(s) &&
                w.route(buf) && w.route32(narrow);
            // The operations must follow the order of the writes above, or the values are read as
            // other types.
            seeds.push_back(ops_prefix(chunk, {kHeader, kSkipRecord, kInt, kUnsigned, kInt64, kUint64, kDouble, kBool,
                                               kString, kDatum, kRoute32, kEof}) +
                            record_bytes(w));
        }
        {
            // Three records, the middle one skipped.
            OxMemoryStream w;
            int one = 1, two = 2, three = 3;
            string text("skipped");
            w.route(one) && w.route(two) && w.endofrecord(TRUE);
            w.route(text) && w.endofrecord(TRUE);
            w.route(three);
            // kInt reads 1, the first skip drops the 2 left in that record, the second drops the
            // text record, and the last kInt reads 3.
            seeds.push_back(ops_prefix(chunk, {kInt, kSkipRecord, kSkipRecord, kInt, kEof}) + record_bytes(w));
        }
        {
            // Raw bytes and an empty string and buffer.
            OxMemoryStream w;
            string empty;
            datum none;
            char raw[8] = {'r', 'a', 'w', ' ', 'b', 'y', 't', 'e'};
            w.route(empty) && w.route(none);
            XDR_PUTBYTES(w.xdrs(), raw, 8);
            // The last code is 12 + 8 * 13 = 116, which fuzz_one splits back into kBytes and the 8
            // bytes written above.
            seeds.push_back(ops_prefix(chunk, {kString, kDatum, uint8_t(kBytes + 8 * kOpCount)}) + record_bytes(w));
        }
    }
    return seeds;
}

std::vector<std::string> fuzz_dictionary() { return {}; }
