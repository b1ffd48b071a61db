// Growable bit sets.
#include "util/BitVector.h"

#include <algorithm>
#include <bit>
#include <cstdio>

// The size is set first because reset only fills the words that already exist.
BitVector::BitVector(int size, int value) {
    resize(size);
    reset(value);
}

void BitVector::resize(int n) {
    if (n < 0) n = 0;
    size_ = n;
    // Rounds up to whole words: 65 bits give (65 + 63) / 64 = 2 words, 0 bits give none.
    words_.resize((static_cast<size_t>(n) + kWordBits - 1) / kWordBits, 0);
    // Shrinking from 70 to 66 bits keeps both words, so bits 66 to 69 are wiped here; otherwise
    // growing again would bring them back as set.
    clearTail_();
}

void BitVector::reset(int value) {
    std::fill(words_.begin(), words_.end(), value ? ~Word{0} : Word{0});
    clearTail_();
}

bool BitVector::operator[](int i) const {
    if (!inRange_(i)) return false;
    return (words_[i / kWordBits] >> (i % kWordBits)) & 1U;
}

BitVector& BitVector::operator+=(int i) {
    if (inRange_(i)) words_[i / kWordBits] |= Word{1} << (i % kWordBits);
    return *this;
}

BitVector& BitVector::operator-=(int i) {
    if (inRange_(i)) words_[i / kWordBits] &= ~(Word{1} << (i % kWordBits));
    return *this;
}

BitVector& BitVector::operator|=(const BitVector& other) {
    // After this words_ is at least as long as other.words_, which keeps the loop index within
    // both.
    if (other.size_ > size_) resize(other.size_);
    for (size_t k = 0; k < other.words_.size(); ++k) words_[k] |= other.words_[k];
    return *this;
}

BitVector& BitVector::operator&=(const BitVector& other) {
    if (other.size_ > size_) resize(other.size_);
    // Runs over this set's own words, so those beyond the end of other are cleared rather than
    // kept.
    for (size_t k = 0; k < words_.size(); ++k) words_[k] &= k < other.words_.size() ? other.words_[k] : 0;
    return *this;
}

BitVector& BitVector::operator-=(const BitVector& other) {
    if (other.size_ > size_) resize(other.size_);
    for (size_t k = 0; k < other.words_.size(); ++k) words_[k] &= ~other.words_[k];
    return *this;
}

BitVector BitVector::operator~() const {
    BitVector result(*this);
    // This also flips the unused bits of the last word, which clearTail_ must clear again before
    // ones, lastOne or operator== read whole words.
    for (Word& w : result.words_) w = ~w;
    result.clearTail_();
    return result;
}

int BitVector::ones() const {
    int n = 0;
    for (Word w : words_) n += std::popcount(w);
    return n;
}

int BitVector::lastOne() const {
    // The test comes before the decrement, so the unsigned k stops at 0 without wrapping. With bit
    // 70 highest, k is 1 and the word has 57 leading zeros: 64 + (63 - 57) = 70.
    for (size_t k = words_.size(); k-- > 0;)
        if (words_[k] != 0) return static_cast<int>(k) * kWordBits + (kWordBits - 1 - std::countl_zero(words_[k]));
    return -1;
}

bool BitVector::operator==(const BitVector& other) const {
    // Going to the longer length finds a bit set only in the larger set.
    size_t n = std::max(words_.size(), other.words_.size());
    for (size_t k = 0; k < n; ++k) {
        Word a = k < words_.size() ? words_[k] : 0;
        Word b = k < other.words_.size() ? other.words_[k] : 0;
        if (a != b) return false;
    }
    return true;
}

string BitVector::toString() const {
    string text;
    char buf[32];
    for (int i = 0; i < size_; ++i) {
        if (!(*this)[i]) continue;
        int j = i;
        while (j + 1 < size_ && (*this)[j + 1]) ++j;
        if (!text.empty()) text += ',';
        if (j > i)
            std::snprintf(buf, sizeof buf, "%d-%d", i, j);
        else
            std::snprintf(buf, sizeof buf, "%d", i);
        text += buf;
        // Bit j + 1 is clear or past the end, so the loop's own increment may skip it.
        i = j;
    }
    return text;
}

void BitVector::clearTail_() {
    // For 70 bits used is 6 and the mask 0x3f. When used is 0 the last word is full, and the mask
    // would be 0 and wipe it.
    int used = size_ % kWordBits;
    if (used != 0 && !words_.empty()) words_.back() &= (Word{1} << used) - 1;
}

BitVector operator|(const BitVector& a, const BitVector& b) {
    BitVector r(a);
    r |= b;
    return r;
}

BitVector operator&(const BitVector& a, const BitVector& b) {
    BitVector r(a);
    r &= b;
    return r;
}

BitVector operator-(const BitVector& a, const BitVector& b) {
    BitVector r(a);
    r -= b;
    return r;
}
