/*
 * Splits text into lines, skips blank lines and '#' lines, and hands each pair, split at the first
 * '=', to a callback.
 */
#include "KeyValueLines.h"

#include <sstream>

namespace Vandrel::KeyValueLines {

bool Parse(const std::string& text, BadLines badLines, CarriageReturns carriageReturns,
           const std::function<bool(const std::string& key, const std::string& value)>& take, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    // The count includes skipped lines, so the reported number matches the text.
    for (int number = 1; std::getline(in, line); ++number) {
        if (carriageReturns == CarriageReturns::kDrop && !line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        // Later '=' signs stay in the value: "a=b=c" gives key "a" and value "b=c".
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && take(line.substr(0, equals), line.substr(equals + 1)))
            continue;
        if (badLines == BadLines::kReject) {
            error = "line " + std::to_string(number) + " is not valid: " + line;
            return false;
        }
    }
    return true;
}

}  // namespace Vandrel::KeyValueLines
