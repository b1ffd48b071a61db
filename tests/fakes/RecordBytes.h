// Records in memory for stream tests: write elements and raw XDR values, read them back, inspect the words.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "job/Element.h"
#include "stream/OxStream.h"
#include "util/String.h"

// Frees a record that a test decoded and nobody holds.
struct Discard {
    void operator()(Element* e) const { Element::discard(e); }
};
template <class T>
using Owned = std::unique_ptr<T, Discard>;

// Builds one record of raw XDR values (what a peer might send, well formed or not).
class RecordBuilder {
public:
    RecordBuilder& i(int v) {
        s_.route(v);
        return *this;
    }
    RecordBuilder& hyper(int64_t v) {
        s_.route(v);
        return *this;
    }
    RecordBuilder& str(const char* text) {
        string t(text);
        s_.route(t);
        return *this;
    }
    // An integer element and a string element.
    RecordBuilder& int_elem(int v) { return i(OX_INTEGER).i(v); }
    RecordBuilder& str_elem(const char* text) { return i(OX_STRING).str(text); }
    RecordBuilder& element(Element* e) {
        s_.route(e);
        return *this;
    }
    // A record's fast-path form.
    template <class C>
    RecordBuilder& fast(C& record) {
        record.routeFastPath(s_);
        return *this;
    }
    std::vector<char> bytes() {
        s_.endofrecord(TRUE);
        return s_.bytes();
    }

private:
    OxMemoryStream s_;
};

// The record of one element as written for a peer of the version (-1: none known).
inline std::vector<char> encode_element(Element* e, int peerVersion = OxStream::kUnknownVersion) {
    OxMemoryStream w;
    w.setPeerVersion(peerVersion);
    bool ok = w.route(e) && w.endofrecord(TRUE);
    return ok ? w.bytes() : std::vector<char>();
}

// The element read from a record, or null.
inline Element* decode_element(const std::vector<char>& bytes, int peerVersion = OxStream::kUnknownVersion) {
    OxMemoryStream r(bytes.data(), bytes.size());
    r.setPeerVersion(peerVersion);
    Element* e = nullptr;
    if (!r.route(e)) return nullptr;
    return e;
}

// The XDR words of a record, record marks removed.
inline std::vector<uint32_t> record_words(const std::vector<char>& bytes) {
    std::vector<unsigned char> payload;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        uint32_t mark = 0;
        for (int k = 0; k < 4; ++k) mark = (mark << 8) | static_cast<unsigned char>(bytes[at + k]);
        at += 4;
        uint32_t n = mark & 0x7fffffffu;
        for (uint32_t k = 0; k < n && at < bytes.size(); ++k) payload.push_back(static_cast<unsigned char>(bytes[at++]));
        if (mark & 0x80000000u) break;
    }
    std::vector<uint32_t> words;
    for (size_t k = 0; k + 4 <= payload.size(); k += 4)
        words.push_back(uint32_t(payload[k]) << 24 | uint32_t(payload[k + 1]) << 16 | uint32_t(payload[k + 2]) << 8 |
                        payload[k + 3]);
    return words;
}
