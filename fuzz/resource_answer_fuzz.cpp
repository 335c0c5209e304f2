// Reads arbitrary bytes as the body of a resource-server answer and aborts when the reader or a
// product's description breaks the rules that ResourceAnswerOracle.h checks.

#include "ResourceAnswerOracle.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!Vandrel::Fuzz::ResourceAnswer::CheckResourceAnswer(text))
        std::abort();
    return 0;
}
