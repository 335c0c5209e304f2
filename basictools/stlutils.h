#pragma once
// Small string helpers shared by the whole program.

#include <cstdint>
#include <string>
#include <vector>

namespace Vandrel::stlutils {

// Copy of `text` with every occurrence of `from` replaced by `to`. Replaced text is never matched
// again ("a" -> "aa" in "aa" gives "aaaa"). An empty `from` returns the text unchanged.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);

// The strings of [first, last) with `separator` between them; empty for an empty range.
template <class Iterator>
std::string join(const std::string& separator, Iterator first, Iterator last)
{
    if (first == last)
        return {};
    std::size_t total = 0;
    std::size_t count = 0;
    for (Iterator it = first; it != last; ++it, ++count)
        total += it->size();
    std::string result;
    result.reserve(total + separator.size() * (count - 1));
    result += *first;
    for (Iterator it = ++first; it != last; ++it) {
        result += separator;
        result += *it;
    }
    return result;
}

// Appends the tokens of `text` to `tokens` (which is not cleared).
// whole == false: `delimiters` is a set of characters; runs of them separate tokens, and no empty
//   token is produced (";a;;b;" with ";" gives "a", "b").
// whole == true: `delimiters` is one separator string; one occurrence at the very start is skipped,
//   the text is cut at every further occurrence and every piece is kept, empty ones included.
//   An empty separator yields the whole text as one piece.
void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters,
              bool whole = false);

}  // namespace Vandrel::stlutils
