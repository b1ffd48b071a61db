// Text forms of times, durations, limits and byte amounts for the log and the listings.
#pragma once

#include <cstdint>
#include <ctime>

class string;

constexpr int kNlsTimeSize = 64;

// Local time as "%a %b %d %H:%M:%S %Y" into buffer, which holds at least kNlsTimeSize bytes; answers buffer.
char* NLS_Time_r(char* buffer, time_t t);

// A limit is unset (printed "unlimited") when negative or at the largest 64-bit or 32-bit value.
bool limit_is_unlimited(int64_t value);

// "hh:mm:ss" (hours not wrapped), or "unlimited".
string& FormatTimeLimit(string& out, int64_t seconds);
// "d+hh:mm:ss"; a negative duration gets a leading "-".
string& FormatDuration(string& out, int64_t seconds);
// "n unit" with unit b, kb, mb, gb, tb or pb (powers of 1024) and up to three decimals.
string& AbbreviatedByteFormat2(string& out, int64_t bytes);
// AbbreviatedByteFormat2, or "unlimited".
string& FormatByteLimit(string& out, int64_t bytes);
// The number, or "unlimited".
string& FormatUnitLimit(string& out, int64_t units);
