#pragma once
// UtcTime: the one way signed documents (keys documents, release statements) write a time: UTC seconds
// as "YYYY-MM-DDTHH:MM:SSZ", on the proleptic Gregorian calendar, without the C library's time zone or
// range limits.
//
// Plain functions; thread-safe.

#include <cstdint>
#include <string>

namespace Vandrel::Signing {

// 9999-12-31T23:59:59Z: the last time a four-digit year can write.
constexpr std::int64_t kLastUtcTime = 253402300799;
// 0000-01-01T00:00:00Z: the first one.
constexpr std::int64_t kFirstUtcTime = -62167219200;

// "YYYY-MM-DDTHH:MM:SSZ" of `seconds` since 1970 (times before 1970 too); "" for a time outside the
// years 0000 to 9999.
std::string FormatUtcTime(std::int64_t seconds);
// Reads only that exact form of a real time from 1970 to 9999 (no February 30, no hour 24, no second
// 60); false for anything else.
bool ParseUtcTime(const std::string& text, std::int64_t& seconds);

}  // namespace Vandrel::Signing
