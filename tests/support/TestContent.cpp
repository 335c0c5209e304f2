#include "TestContent.h"

namespace Vandrel::TestSupport {

std::string TestContent(std::size_t size, unsigned seed)
{
    // A linear congruential sequence; its bits 16 to 23 repeat only after 2^24 bytes.
    std::string content(size, '\0');
    unsigned value = seed;
    for (char& c : content) {
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return content;
}

}  // namespace Vandrel::TestSupport
