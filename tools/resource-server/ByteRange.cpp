/*
 * Turns one "Range" header into a closed byte interval clamped to the file size, or into "serve
 * all" or "cannot satisfy". Malformed headers give kWhole, and the only cases that give
 * kUnsatisfiable are a start at or past the end and a suffix of 0 bytes or against an empty file.
 */
#include "ByteRange.h"

#include "TextCodes.h"
#include "stlutils.h"

#include <algorithm>

namespace Vandrel::ResourceServer {

ByteRange ParseByteRange(const std::string& header, std::uint64_t size)
{
    ByteRange whole;
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0)
        return whole;
    const std::string bounds = header.substr(unit.size());
    const auto dash = bounds.find('-');
    // A comma anywhere means several ranges, and the whole file is served.
    if (dash == std::string::npos || bounds.find(',') != std::string::npos)
        return whole;
    const std::string from = bounds.substr(0, dash);
    const std::string to = bounds.substr(dash + 1);

    ByteRange range{ByteRange::Kind::kPart, 0, 0};
    std::uint64_t value = 0;
    if (from.empty()) {
        if (!TextCodes::ParseDecimal(to, UINT64_MAX, value))
            return whole;
        if (value == 0 || size == 0)
            return {ByteRange::Kind::kUnsatisfiable, 0, 0};
        // Suffix form, size 1000: "bytes=-200" gives 800..999, and "bytes=-5000" gives 0..999.
        range.first = value >= size ? 0 : size - value;
        range.last = size - 1;
        return range;
    }
    if (!TextCodes::ParseDecimal(from, UINT64_MAX, range.first))
        return whole;
    if (to.empty()) {
        range.last = size == 0 ? 0 : size - 1;
    } else {
        if (!TextCodes::ParseDecimal(to, UINT64_MAX, value) || value < range.first)
            return whole;
        // The end is clamped: size 1000 with "bytes=500-2000" gives 500..999.
        range.last = size == 0 ? 0 : std::min(value, size - 1);
    }
    // With size 0 every start form ends here, since any start is >= 0.
    if (range.first >= size)
        return {ByteRange::Kind::kUnsatisfiable, 0, 0};
    return range;
}

}  // namespace Vandrel::ResourceServer
