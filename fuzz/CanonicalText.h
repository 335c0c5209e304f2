#pragma once
// The check shared by the fuzz targets of the signed texts (keys documents, release statements): a
// reader that refuses says why, and a text it accepts writes back to exactly the bytes it was read from
// (the reader takes one canonical text only, so a signature over those bytes covers every byte that
// counts, and no two encodings of one value exist).

#include <cstdlib>
#include <string>

namespace Vandrel::Fuzz {

inline void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads `bytes` with `parse(bytes, value, error)`; true when it was accepted, after checking that
// `format(value, written, error)` writes exactly `bytes` back. A refusal must come with a reason.
template <class Value, class Parse, class Format>
bool ReadCanonically(const std::string& bytes, Parse parse, Format format, Value& value)
{
    std::string error;
    if (!parse(bytes, value, error)) {
        Check(!error.empty());
        return false;
    }
    std::string written;
    Check(format(value, written, error));
    Check(written == bytes);
    return true;
}

}  // namespace Vandrel::Fuzz
