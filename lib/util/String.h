// Oxbar's byte string: names, ids and messages everywhere; short texts stay in an inner buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

class string {
public:
    static constexpr int kInnerSize = 24;  // texts of up to 23 bytes need no heap

    string();
    string(const char* s);  // NOLINT: implicit by design, texts are passed as literals everywhere
    string(const char* s, size_t n);
    string(std::string_view s);
    explicit string(int value);
    explicit string(int64_t value);
    explicit string(unsigned value);
    explicit string(uint64_t value);
    explicit string(double value);
    string(const string& other);
    string(string&& other) noexcept;
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* s);

    string& operator+=(const string& s);
    string& operator+=(const char* s);
    string& operator+=(char c);
    string& operator+=(int value);
    string& append(const char* s, size_t n);

    const char* c_str() const { return rep_; }
    const char* data() const { return rep_; }
    int length() const { return len_; }
    size_t size() const { return static_cast<size_t>(len_); }
    bool empty() const { return len_ == 0; }
    std::string_view view() const { return {rep_, static_cast<size_t>(len_)}; }
    operator std::string_view() const { return view(); }  // NOLINT
    char operator[](int i) const { return (i >= 0 && i < len_) ? rep_[i] : '\0'; }

    void clear();
    // Lower or upper case in place (ASCII).
    string& to_lower();
    string& to_upper();
    // Copy of [pos, pos+n), clipped to the text.
    string substr(int pos, int n = -1) const;
    // Index of the first c at or after from, -1 when absent.
    int find(char c, int from = 0) const;
    int find(const char* s, int from = 0) const;
    bool starts_with(const char* s) const;
    // Text of n spaces (indentation of dumps).
    static string margin(int n);
    // printf-style construction.
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    friend bool operator==(const string& a, const string& b);
    friend bool operator==(const string& a, const char* b);
    friend bool operator<(const string& a, const string& b);
    friend int compare(const string& a, const string& b);

private:
    void assign(const char* s, size_t n);
    void reserve(size_t n);

    char* rep_;
    int len_;
    int cap_;  // bytes usable in rep_, excluding the terminating zero
    char inner_[kInnerSize];
};

using String = string;

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
inline bool operator!=(const string& a, const string& b) { return !(a == b); }
inline bool operator!=(const string& a, const char* b) { return !(a == b); }
inline bool operator>(const string& a, const string& b) { return b < a; }
inline bool operator<=(const string& a, const string& b) { return !(b < a); }
inline bool operator>=(const string& a, const string& b) { return !(a < b); }
std::ostream& operator<<(std::ostream& os, const string& s);

struct StringHash {
    size_t operator()(const string& s) const noexcept;
};
