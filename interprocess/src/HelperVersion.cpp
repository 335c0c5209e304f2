#include "HelperVersion.h"

#include <fstream>
#include <sstream>

namespace Vandrel::IPC {

namespace {

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

// PLACEHOLDER, to be replaced by PlistReader(plistPath).GetBundleVersion() once the property-list
// reader is part of basictools. It only scans the text for the "CFBundleVersion" key and takes the
// <string> element that follows it, unnormalised; it does not parse XML.
std::string ReadHelperBundleVersion(const std::string& plistPath)
{
    std::ifstream in(plistPath, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const std::string key = "<key>CFBundleVersion</key>";
    const auto keyPos = text.find(key);
    if (keyPos == std::string::npos)
        return {};
    const auto valueStart = text.find_first_not_of(" \t\r\n", keyPos + key.size());
    const std::string open = "<string>";
    if (valueStart == std::string::npos || text.compare(valueStart, open.size(), open) != 0)
        return {};
    const auto textStart = valueStart + open.size();
    const auto close = text.find("</string>", textStart);
    if (close == std::string::npos)
        return {};
    return Trim(text.substr(textStart, close - textStart));
}

} // namespace Vandrel::IPC
