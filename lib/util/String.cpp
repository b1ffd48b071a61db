// Oxbar's byte string.
#include "util/String.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>

// Holds a counted, zero-terminated text in the inner buffer or, once it outgrows that, in a
// malloc'd block the object owns; whether rep_ equals inner_ tells the two apart. The other
// constructors start from this empty state, because assign needs a valid rep_ to write to. Text
// normally arrives through assign, which calls append, which calls reserve; the case changes and
// format write into rep_ directly. rep_[len_] is zero whenever a public method returns, which
// c_str() and the strstr and strcmp calls depend on.
string::string() : rep_(inner_), len_(0), cap_(kInnerSize - 1) { inner_[0] = '\0'; }

string::string(const char* s) : string() {
    if (s) assign(s, std::strlen(s));
}

string::string(const char* s, size_t n) : string() {
    if (s) assign(s, n);
}

string::string(std::string_view s) : string() { assign(s.data(), s.size()); }

string::string(int value) : string() {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", value);
    assign(buf, static_cast<size_t>(n));
}

string::string(int64_t value) : string() {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    assign(buf, static_cast<size_t>(n));
}

string::string(unsigned value) : string() {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u", value);
    assign(buf, static_cast<size_t>(n));
}

string::string(uint64_t value) : string() {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
    assign(buf, static_cast<size_t>(n));
}

// %g keeps six significant digits, so 1000000.0 becomes "1e+06" and 0.1234567 becomes "0.123457".
string::string(double value) : string() {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%g", value);
    assign(buf, static_cast<size_t>(n));
}

string::string(const string& other) : string() { assign(other.rep_, other.size()); }

string::string(string&& other) noexcept : string() { *this = std::move(other); }

string::~string() {
    if (rep_ != inner_) std::free(rep_);
}

string& string::operator=(const string& other) {
    if (this != &other) assign(other.rep_, other.size());
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) return *this;
    if (other.rep_ == other.inner_) {
        // The inner buffer is part of the other object and cannot be handed over, so its bytes are
        // copied. They number at most 23, which fits the smallest capacity, so nothing is
        // allocated here.
        assign(other.rep_, other.size());
    } else {
        if (rep_ != inner_) std::free(rep_);
        rep_ = other.rep_;
        len_ = other.len_;
        cap_ = other.cap_;
        other.rep_ = other.inner_;
        other.cap_ = kInnerSize - 1;
    }
    other.len_ = 0;
    other.inner_[0] = '\0';
    return *this;
}

string& string::operator=(const char* s) {
    if (!s) {
        clear();
    } else if (s >= rep_ && s <= rep_ + len_) {
        // assign empties the buffer before it reads s, so the tail must be saved first: with
        // "abcd", assigning c_str() + 2 gives "cd".
        string copy(s);  // assigning a part of ourselves
        *this = std::move(copy);
    } else {
        assign(s, std::strlen(s));
    }
    return *this;
}

void string::reserve(size_t n) {
    if (n <= static_cast<size_t>(cap_)) return;
    // At least doubling keeps repeated small appends cheap: from the inner capacity of 23, a
    // request for 24 gives 46 and a request for 100 gives 100.
    size_t cap = std::max(n, static_cast<size_t>(cap_) * 2);
    char* p = static_cast<char*>(std::malloc(cap + 1));
    // Running out of memory ends the process, so callers have no failure to check for.
    if (!p) std::abort();
    std::memcpy(p, rep_, static_cast<size_t>(len_) + 1);
    if (rep_ != inner_) std::free(rep_);
    rep_ = p;
    cap_ = static_cast<int>(cap);
}

void string::assign(const char* s, size_t n) {
    len_ = 0;
    rep_[0] = '\0';
    append(s, n);
}

string& string::append(const char* s, size_t n) {
    // Returns before s is looked at, so an empty string_view with a null pointer is accepted.
    if (n == 0) return *this;
    if (s >= rep_ && s < rep_ + len_ + 1) {  // appending a part of ourselves
        // reserve may free the block that s points into, so the bytes are taken out before it
        // runs.
        string copy(s, n);
        return append(copy.rep_, n);
    }
    reserve(static_cast<size_t>(len_) + n);
    std::memcpy(rep_ + len_, s, n);
    len_ += static_cast<int>(n);
    rep_[len_] = '\0';
    return *this;
}

string& string::operator+=(const string& s) { return append(s.rep_, s.size()); }
string& string::operator+=(const char* s) { return s ? append(s, std::strlen(s)) : *this; }
string& string::operator+=(char c) { return append(&c, 1); }
string& string::operator+=(int value) { return *this += string(value); }

// Keeps the capacity, so a heap block is reused by the next text.
void string::clear() {
    len_ = 0;
    rep_[0] = '\0';
}

string& string::to_lower() {
    for (int i = 0; i < len_; ++i) rep_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(rep_[i])));
    return *this;
}

string& string::to_upper() {
    for (int i = 0; i < len_; ++i) rep_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(rep_[i])));
    return *this;
}

// A negative pos becomes 0 without shortening n, and a negative n means up to the end: "node7"
// with pos 2 and n -1 gives "de7".
string string::substr(int pos, int n) const {
    if (pos < 0) pos = 0;
    if (pos >= len_) return string();
    int avail = len_ - pos;
    if (n < 0 || n > avail) n = avail;
    return string(rep_ + pos, static_cast<size_t>(n));
}

int string::find(char c, int from) const {
    for (int i = std::max(from, 0); i < len_; ++i)
        if (rep_[i] == c) return i;
    return -1;
}

int string::find(const char* s, int from) const {
    // Unlike the search for a character, a negative from finds nothing here instead of starting at
    // 0. from may equal len_, where only an empty s matches.
    if (!s || from < 0 || from > len_) return -1;
    const char* hit = std::strstr(rep_ + from, s);
    return hit ? static_cast<int>(hit - rep_) : -1;
}

bool string::starts_with(const char* s) const {
    size_t n = s ? std::strlen(s) : 0;
    return n <= size() && std::memcmp(rep_, s, n) == 0;
}

string string::margin(int n) {
    string s;
    for (int i = 0; i < n; ++i) s += ' ';
    return s;
}

string string::format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf, which only measures, uses up ap, so the writing pass needs its own
    // copy.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    string s;
    if (n > 0) {
        s.reserve(static_cast<size_t>(n));
        std::vsnprintf(s.rep_, static_cast<size_t>(n) + 1, fmt, ap2);
        // The text was written past append, so the length is set by hand. When n is 0 or negative
        // (a formatting error), the result stays empty.
        s.len_ = n;
    }
    va_end(ap2);
    return s;
}

int compare(const string& a, const string& b) {
    int n = std::min(a.len_, b.len_);
    int c = std::memcmp(a.rep_, b.rep_, static_cast<size_t>(n));
    if (c != 0) return c < 0 ? -1 : 1;
    // With the common part equal, the shorter text comes first: "ab" sorts before "abc".
    return a.len_ == b.len_ ? 0 : (a.len_ < b.len_ ? -1 : 1);
}

bool operator==(const string& a, const string& b) {
    return a.len_ == b.len_ && std::memcmp(a.rep_, b.rep_, a.size()) == 0;
}

// A null b equals no string, not even the empty one.
bool operator==(const string& a, const char* b) { return b && std::strcmp(a.rep_, b) == 0; }

bool operator<(const string& a, const string& b) { return compare(a, b) < 0; }

string operator+(const string& a, const string& b) {
    string s(a);
    s += b;
    return s;
}
string operator+(const string& a, const char* b) {
    string s(a);
    s += b;
    return s;
}
string operator+(const char* a, const string& b) {
    string s(a);
    s += b;
    return s;
}

std::ostream& operator<<(std::ostream& os, const string& s) { return os.write(s.data(), s.length()); }

// Hashes the same bytes that operator== compares, so equal strings get equal hashes, as hashed
// containers require.
size_t StringHash::operator()(const string& s) const noexcept { return std::hash<std::string_view>{}(s.view()); }
