#pragma once
// Text codes of numbers and bytes shared by every module: unsigned decimal numbers (sizes, lengths,
// counters, ids) and lowercase hexadecimal (digests, signatures, keys). Plain functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vandrel::TextCodes {

// Reads an unsigned decimal number: one or more ASCII digits and nothing else, at most `max`. False,
// leaving `value` unchanged, for anything else (sign, blank, overflow).
bool ParseDecimal(const std::string& text, std::uint64_t max, std::uint64_t& value);

// ParseDecimal for the one canonical form of each number, as signed files write it: a leading zero
// is refused too ("0" itself excepted), so that one number has one spelling.
bool ParseCanonicalDecimal(const std::string& text, std::uint64_t max, std::uint64_t& value);

// Lowercase hex of bytes (two digits a byte).
std::string ToHex(const std::string& bytes);
std::string ToHex(const unsigned char* bytes, std::size_t size);

// Bytes of hex text, upper- or lowercase digits; false, leaving `bytes` unchanged, on an odd length
// or a non-hex digit.
bool FromHex(const std::string& hex, std::string& bytes);

// Whether `text` is exactly `length` lowercase hex digits (the written form of a digest).
bool IsLowerHex(const std::string& text, std::size_t length);

}  // namespace Vandrel::TextCodes
