/*
 * Implements the string helpers: replace_all builds a new string, and tokenize appends pieces to
 * the caller's vector.
 */
#include "stlutils.h"

namespace Vandrel::stlutils {

std::string replace_all(const std::string& text, const std::string& from, const std::string& to)
{
    // An empty `from` would match at every position without advancing pos, so the loop would never
    // end.
    if (from.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    // Matches are searched in the untouched input, so text that was already inserted is never
    // scanned again.
    for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
        result.append(text, pos, hit - pos);
        result += to;
        pos = hit + from.size();
    }
    result.append(text, pos, std::string::npos);
    return result;
}

void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters, bool whole)
{
    if (!whole) {
        std::size_t start = text.find_first_not_of(delimiters);
        while (start != std::string::npos) {
            const std::size_t end = text.find_first_of(delimiters, start);
            tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
        }
        return;
    }
    if (delimiters.empty()) {
        tokens.push_back(text);
        return;
    }
    // One leading separator is skipped: with ";" the text ";;a" starts at 1, cuts an empty piece
    // at 1, then ends with "a".
    std::size_t start = text.compare(0, delimiters.size(), delimiters) == 0 ? delimiters.size() : 0;
    for (std::size_t hit = text.find(delimiters, start); hit != std::string::npos; hit = text.find(delimiters, start)) {
        tokens.push_back(text.substr(start, hit - start));
        start = hit + delimiters.size();
    }
    // The piece after the last separator is always pushed, so a trailing separator yields an empty
    // final token.
    tokens.push_back(text.substr(start));
}

}  // namespace Vandrel::stlutils
