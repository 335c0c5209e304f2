#include "CommandLine.h"

#include <cstdlib>
#include <iostream>

namespace Vandrel::Updater {

const char* const kUsageLines[2] = {
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]",
    "Example: updater --product-sku myproduct -- \"/Application/Vandrel/My Product.app\" myarg1 myarg2",
};

std::string QuoteRelaunchArgument(const std::string& word)
{
    if (word.empty())
        return "\"\"";
    std::string quoted;
    if (word.front() != '"')
        quoted += '"';
    quoted += word;
    if (word.back() != '"')
        quoted += '"';
    return quoted;
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& words)
{
    CommandLine result;
    bool afterSeparator = false;
    bool expectingSku = false;
    bool expectingServer = false;
    for (const std::string& word : words) {
        if (afterSeparator) {
            result.mRelaunch.push_back(QuoteRelaunchArgument(word));
        } else if (expectingSku) {
            result.mSku = word;
            expectingSku = false;
        } else if (expectingServer) {
            result.mServer = word;
            expectingServer = false;
        } else if (word == "--product-sku") {
            expectingSku = true;
        } else if (word == "--server") {
            expectingServer = true;
        } else if (word == "--") {
            afterSeparator = true;
        }
    }
    if (expectingSku || result.mSku.empty())
        return std::nullopt;
    return result;
}

void PrintUsageAndExit()
{
    for (const char* line : kUsageLines)
        std::cout << line << std::endl;
    std::exit(1);
}

} // namespace Vandrel::Updater
