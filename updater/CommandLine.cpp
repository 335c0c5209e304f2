/*
 * Turns the updater's parameter words into a CommandLine, quoting the relaunch words as it goes.
 * It also supplies the helpers the caller uses afterwards: the server URL, release keys read from
 * hex text or a file, and the usage exit. Parsing is a single pass in which at most one option
 * waits for its value.
 */
#include "CommandLine.h"

#include "VersionOrder.h"

#include <cstdlib>
#include <fstream>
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
    bool expectingKey = false;
    bool expectingVersion = false;
    // A word that follows an option is always taken as its value, even when it looks like an
    // option. After "--", every word, options included, goes to mRelaunch. A repeated
    // --product-sku or --server keeps the last value.
    for (const std::string& word : words) {
        if (afterSeparator) {
            result.mRelaunch.push_back(QuoteRelaunchArgument(word));
        } else if (expectingSku) {
            result.mSku = word;
            expectingSku = false;
        } else if (expectingServer) {
            result.mServer = word;
            expectingServer = false;
        } else if (expectingKey) {
            result.mReleaseKeys.push_back(word);
            expectingKey = false;
        } else if (expectingVersion) {
            result.mInstalledVersion = word;
            expectingVersion = false;
            // The version is checked as soon as it is read, so a bad one fails the parse at once.
            if (!Signing::IsStatedVersion(word))
                return std::nullopt;
        } else if (word == "--product-sku") {
            expectingSku = true;
        } else if (word == "--server") {
            expectingServer = true;
        } else if (word == "--release-key") {
            expectingKey = true;
        } else if (word == "--installed-version") {
            expectingVersion = true;
        } else if (word == "--") {
            afterSeparator = true;
        }
    }
    // A trailing "--server" is not checked here, so it only leaves mServer empty.
    if (expectingSku || expectingKey || expectingVersion || result.mSku.empty())
        return std::nullopt;
    return result;
}

std::string ServerUrl(const std::string& server)
{
    if (server.empty() || server.find("://") != std::string::npos)
        return server;
    return "https://" + server;
}

bool ReadReleaseKey(const std::string& word, Signing::PublicKey& key, std::string& error)
{
    constexpr std::streamsize kMaxKeyFileSize = 4096;
    if (Signing::ParsePublicKey(word, key, error))
        return true;
    std::ifstream file(word, std::ios::binary);
    if (!file) {
        error = "neither 64 hexadecimal digits nor a readable file";
        return false;
    }
    // One byte past the limit is read, so a file of exactly 4096 bytes is accepted and a larger
    // one is detected without reading all of it.
    std::string text(static_cast<std::size_t>(kMaxKeyFileSize) + 1, '\0');
    file.read(&text[0], kMaxKeyFileSize + 1);
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > static_cast<std::size_t>(kMaxKeyFileSize)) {
        error = "the key file is larger than " + std::to_string(kMaxKeyFileSize) + " bytes";
        return false;
    }
    // A file of hex digits may end with a line break.
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    text.resize(end == std::string::npos ? 0 : end + 1);
    return Signing::ParsePublicKey(text, key, error);
}

void PrintUsageAndExit()
{
    for (const char* line : kUsageLines)
        std::cout << line << std::endl;
    std::exit(1);
}

}  // namespace Vandrel::Updater
