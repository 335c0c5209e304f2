// Reads arbitrary text as a "Range" header for files of a few sizes. Aborts when a part it serves is
// not inside the file (first <= last < size), or when it serves a part of an empty file.

#include "ByteRange.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::string header(reinterpret_cast<const char*>(data), size);
    for (const std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, ~std::uint64_t{0}}) {
        const Vandrel::ResourceServer::ByteRange range = Vandrel::ResourceServer::ParseByteRange(header, fileSize);
        if (range.kind == Vandrel::ResourceServer::ByteRange::Kind::kPart &&
            (range.first > range.last || range.last >= fileSize))
            std::abort();
    }
    return 0;
}
