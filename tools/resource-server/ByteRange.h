#pragma once
// Reading a "Range" request header for one file of a known size.
//
// One range is served: "bytes=N-", "bytes=N-M" and "bytes=-S" (the last S bytes). A header that
// is not of these forms (another unit, several ranges, M < N, no digits) is ignored and the whole
// file is served, as HTTP allows. A range that starts at or past the end of the file, or asks for
// the last 0 bytes, cannot be satisfied (416).

#include <cstdint>
#include <string>

namespace Vandrel::ResourceServer {

struct ByteRange {
    enum class Kind { kWhole, kPart, kUnsatisfiable };
    Kind kind = Kind::kWhole;
    std::uint64_t first = 0;  // for kPart: the first and last byte served, both included
    std::uint64_t last = 0;
};

ByteRange ParseByteRange(const std::string& header, std::uint64_t size);

}  // namespace Vandrel::ResourceServer
