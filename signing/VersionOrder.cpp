/*
 * Ranks version texts by reading each dot-separated part with one shared reader and packing up to
 * four parts into a 64-bit number. The reader runs in a lenient mode that accepts signs, used for
 * installed versions, and a strict mode without them, used for stated versions. StatedVersionRank
 * combines the two: the strict check decides whether a text may rank at all, and the lenient rank
 * gives the value, so every end ranks a stated version alike.
 */
#include "VersionOrder.h"

namespace Vandrel::Signing {

const char* const kVersionDomain = "one to four numbers of at most 65535 joined by \".\"";

namespace {

constexpr std::uint32_t kPartLimit = 65535;

// One part of text[begin, end): an optional sign when `signs`, then one or more digits worth at most
// kPartLimit. "-n" reads as 65536 - n.
bool ReadPart(const std::string& text, std::size_t begin, std::size_t end, bool signs, std::uint16_t& out)
{
    bool negate = false;
    if (signs && begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negate = text[begin] == '-';
        ++begin;
    }
    if (begin == end)
        return false;
    std::uint32_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The check runs after each digit, so the value never exceeds 655359 and cannot overflow;
        // "65536" is refused.
        if (value > kPartLimit)
            return false;
    }
    // Negation wraps in 16 bits: "-1" gives 65535 and "-0" gives 0.
    out = static_cast<std::uint16_t>(negate ? (kPartLimit + 1 - value) & 0xFFFF : value);
    return true;
}

}  // namespace

std::uint64_t VersionRank(const std::string& text)
{
    std::uint16_t parts[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        // Parts after the fourth are skipped unread, so "1.2.3.4.x" ranks as 1.2.3.4. An empty
        // text reads one empty part and ranks 0.
        if (count < 4 && !ReadPart(text, begin, end, true, parts[count]))
            return 0;
        ++count;
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    // A single number such as "7" ranks 0.
    if (count < 2)
        return 0;
    // For example, "1.10" packs 10 into the second part and so outranks "1.9", which packs 9
    // there.
    return (std::uint64_t{parts[0]} << 48) | (std::uint64_t{parts[1]} << 32) | (std::uint64_t{parts[2]} << 16) |
           std::uint64_t{parts[3]};
}

bool IsStatedVersion(const std::string& text)
{
    std::size_t count = 0;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        std::uint16_t ignored = 0;
        // Signs are refused here, and a fifth part fails before it is read.
        if (++count > 4 || !ReadPart(text, begin, end, false, ignored))
            return false;
        if (dot == std::string::npos)
            return true;
        begin = dot + 1;
    }
}

std::uint64_t StatedVersionRank(const std::string& text)
{
    return IsStatedVersion(text) ? VersionRank(text) : 0;
}

int CompareVersions(const std::string& a, const std::string& b)
{
    const std::uint64_t rankA = VersionRank(a);
    const std::uint64_t rankB = VersionRank(b);
    // Two texts that do not read both rank 0 and so compare equal.
    return rankA < rankB ? -1 : rankA > rankB ? 1 : 0;
}

}  // namespace Vandrel::Signing
