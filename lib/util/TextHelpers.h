// Character-string helpers: null-safe comparisons and copies, strict number conversions, host names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class string;

// strcmp with a null text taken as the empty text.
int strcmpx(const char* a, const char* b);
// strcmpx with ASCII letters compared without regard to case.
int strcasecmpx(const char* a, const char* b);
// A malloc'd copy for the caller to free(); null for a null text or when memory runs out.
char* strdupx(const char* text);

// Integer texts are: optional blanks, an optional + or -, one or more decimal digits, nothing after.
// atoi32x sets *error to 0 on success and to 1 when the text is not one or its value does not fit
// in 32 bits; the result is then 0. atoi64 does the same for 64 bits (error may be null).
int atoi32x(const char* text, int* error);
int64_t atoi64(const char* text, int* error = nullptr);
// atoi32x without the report; isint is 1 exactly when atoi32x would succeed.
int atoix(const char* text);
int isint(const char* text);
// 1 when the text has at least one character and only decimal digits (no sign, no blanks).
int IsStringOfDigits(const char* text);

// Narrows to 32 bits by saturation: -1 ("none") stays -1, values above 2147483647 become
// 2147483647 ("unlimited"), values below -2147483648 become -2147483648.
int i64toi32(int64_t value);

// Cuts the domain off a host name: "node7.lab.example.com" keeps "node7" with keep = 0 and
// "node7.lab" with keep = 1. Numeric addresses (IPv4 or IPv6) are left whole.
string& trim_domain(string& host, int keep);

// A user's text as a message quotes it: whole when it has at most max bytes, else its first max bytes (cut
// back to the start of a UTF-8 character) and "...". A message then never echoes a huge line.
constexpr size_t kExcerptBytes = 80;
string excerpt(std::string_view text, size_t max = kExcerptBytes);

// Character-set check of one command-line word (name is the command's): 0 when every byte is
// ASCII, -1 when some byte is outside it. Prints nothing; the caller refuses the command line.
int nls_verify_string(const char* name, const char* word);
