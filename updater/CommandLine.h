#pragma once
// The updater's command line:
//   updater --product-sku SKU [--server HOST] [--release-key KEY ...] [-- RELAUNCH_ARG ...]
// Parsing is a pure function over the parameter words so it can be tested without the GUI.
// A release key (64 hex digits, or a file holding the PEM public key) is a maker's public key that
// downloaded installers must be signed with, next to any key built into the program. A host product
// that was installed another way may say which version is installed ("--installed-version V"); like
// "--release-key" the usage text does not show it.

#include "ReleaseSignature.h"

#include <optional>
#include <string>
#include <vector>

namespace Vandrel::Updater {

struct CommandLine {
    std::string mSku;                       // never empty after a successful parse
    std::string mServer;                    // empty when not given
    std::vector<std::string> mRelaunch;     // the words after "--", each in its quoted form
    std::vector<std::string> mReleaseKeys;  // the words given after "--release-key", in order
    std::string mInstalledVersion;          // the word after "--installed-version"; empty when not given
};

// The two lines printed for a bad command line.
extern const char* const kUsageLines[2];

// Parses the words that follow the program path. Returns nothing when the SKU is missing or
// empty, when "--product-sku", "--release-key" or "--installed-version" is the last word, or when
// the installed version is not a version (Signing::IsStatedVersion). Unknown words before "--" are
// ignored.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& words);

// The resource server's URL from a "--server" word: a word without a scheme ("host:port") is taken
// as https, never as plain http; a word with a scheme ("http://127.0.0.1:8080") stays as it is.
std::string ServerUrl(const std::string& server);

// The public key named by a "--release-key" word: the word itself when it is 64 hex digits, else
// the file it names (a PEM public key, at most a few KiB). False with the reason in `error`.
bool ReadReleaseKey(const std::string& word, Signing::PublicKey& key, std::string& error);

// Puts a relaunch word in double quotes: "" for an empty word; a quote is added at the front
// and at the end unless the word already has one there.
std::string QuoteRelaunchArgument(const std::string& word);

// Prints the usage text on standard output and ends the process with status 1.
[[noreturn]] void PrintUsageAndExit();

}  // namespace Vandrel::Updater
