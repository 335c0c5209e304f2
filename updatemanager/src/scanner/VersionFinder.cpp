/*
 * Answers, for each scanner rule, whether its item exists and which version it carries. File rules
 * expand location tokens in their path once, at construction, then check that the path exists and
 * read a bundle plist or a JSON member. Registry rules never find anything. A set asks its finders
 * in order and stops at the first that reads a version. `found` and the return value are kept
 * apart, so an item can exist without a readable version.
 */
#include "scanner/VersionFinder.h"

#include "FileUtils.h"
#include "JsonFile.h"
#include "PlistReader.h"
#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vandrel::UpdateManager {

namespace {

template <class... Parts>
void Log(ELogLevel level, const Parts&... parts)
{
    Log(LogCategory::kUpdateManager, level, parts...);
}

std::optional<std::string> KnownLocation(const std::string& token)
{
    // Both program-folder tokens expand to nothing, so "<pf64>Foo.app" becomes "Foo.app".
    if (token == "pf86" || token == "pf64")
        return std::string();
    if (token == "data")
        return std::string("/Library/");
    if (token == "user")
        return FileUtils::ExpandHome("~/");
    // No value keeps the bracketed token as it was written.
    return std::nullopt;
}

}  // namespace

const std::string VersionFinder::kUnknownVersion = "unknown";
const std::string VersionFinder::kNotInstalled = "not_installed";

std::string ReplaceBracketedTokens(const std::string& text,
                                   const std::function<std::optional<std::string>(const std::string&)>& lookup)
{
    // The result is built by appending, so a text with many tokens costs linear time; replacing in
    // place would move the rest of the text once per token.
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    for (;;) {
        // Trace of "<data>App/<x>": "<data>" becomes "/Library/" and "<x>" is unknown and copied,
        // giving "/Library/App/<x>". Inserted text is never rescanned, because the search runs
        // over `text`, not over `result`.
        const std::size_t open = text.find('<', position);
        // No "<" means no ">" is searched for. Either way the loop stops and the tail from
        // `position` is copied after it.
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find('>', open + 1);
        if (close == std::string::npos)
            break;
        result.append(text, position, open - position);
        if (const std::optional<std::string> replacement = lookup(text.substr(open + 1, close - open - 1)))
            result += *replacement;
        else
            result.append(text, open, close - open + 1);
        position = close + 1;
    }
    result.append(text, position, std::string::npos);
    return result;
}

FileVersionFinder::FileVersionFinder(const std::string& path) : mPath(ReplaceKnownLocation(path))
{
}

std::string FileVersionFinder::ReplaceKnownLocation(const std::string& text)
{
    return ReplaceBracketedTokens(text, KnownLocation);
}

bool FileVersionFinder::Exists() const
{
    boost::system::error_code error;  // an error while checking counts as absent
    return boost::filesystem::exists(mPath, error);
}

bool FileVersionFinder::Get(std::string& version, bool& found) const
{
    // `found` depends only on the bundle path, so it stays true when the plist is missing or holds
    // no version.
    found = Exists();
    if (!found)
        return false;
    const PlistReader plist((boost::filesystem::path(mPath) / "Contents" / "Info.plist").string());
    if (!plist.HasRootDict())
        return false;
    version = plist.GetBundleVersion();
    if (version.empty())
        return false;
    Log(debug, "FileVersion: Found version ", version, " for item ", mPath);
    return true;
}

JsonVersionFinder::JsonVersionFinder(const std::string& path) : FileVersionFinder(path)
{
}

bool JsonVersionFinder::Get(std::string& version, bool& found) const
{
    found = Exists();
    if (!found)
        return false;
    // A missing "version" member throws ptree_bad_path, a kind of ptree_error, so it is logged as
    // bad syntax while `found` stays true.
    try {
        boost::property_tree::ptree tree;
        ReadJsonFile(mPath, tree);
        version = tree.get<std::string>("version");
    } catch (const boost::property_tree::ptree_error& e) {
        Log(warning, "Bad json syntax in file '", mPath, "': ", e.what());
        return false;
    }
    if (version.empty())
        return false;
    Log(debug, "JsonVersion: Found version ", version, " for item ", mPath);
    return true;
}

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& key, const std::wstring& valueName,
                                         const std::wstring& extra)
    : mValueName(valueName), mExtra(extra)
{
    // Example: "HKLM\Software\Foo" gives the key path "HKLM\Software" and the key name "Foo".
    const std::size_t separator = key.find_last_of(L"/\\");
    if (separator == std::wstring::npos) {
        mKeyPath = key;
        mKeyName = key;
    } else {
        mKeyPath = key.substr(0, separator);
        mKeyName = key.substr(separator + 1);
    }
}

bool RegKeyVersionFinder::Get(std::string& /*version*/, bool& found) const
{
    found = false;
    return false;
}

bool VersionFinderSet::Get(std::string& version, bool& found) const
{
    // `found` accumulates over every finder tried. One existing item is therefore enough to avoid
    // kNotInstalled, even when no finder reads a version.
    found = false;
    version = kUnknownVersion;
    for (const std::unique_ptr<VersionFinder>& finder : mFinders) {
        bool itemFound = false;
        // Every finder writes into the same `version`, which starts out as kUnknownVersion.
        const bool read = finder->Get(version, itemFound);
        found = found || itemFound;
        if (read)
            return true;
    }
    if (!found)
        version = kNotInstalled;
    Log(debug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

std::wstring Utf8ToWide(const std::string& text)
{
    // Every code point up to U+10FFFF fits in one wchar_t, so no surrogate pairs are produced.
    static_assert(sizeof(wchar_t) >= 4, "wide strings hold whole code points on this platform");
    constexpr wchar_t kReplacement = 0xFFFD;
    std::wstring result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            result += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        // The lead bits choose the sequence length and the smallest code point that length may
        // encode; that smallest value is what later rejects overlong forms.
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            result += kReplacement;  // a continuation byte or an invalid lead byte
            ++i;
            continue;
        }
        std::size_t read = 1;
        // Example: the bytes C3 A9 give 0x03 << 6 | 0x29 = 0xE9, which is U+00E9. A byte that is
        // not a continuation stops the loop early, so the sequence is replaced and that byte is
        // decoded afresh as a lead.
        for (; read < length && i + read < text.size(); ++read) {
            const unsigned char next = static_cast<unsigned char>(text[i + read]);
            if ((next & 0xC0) != 0x80)
                break;
            code = code << 6 | (next & 0x3F);
        }
        // Example: C0 80 decodes to 0, which is below its minimum of 0x80, so both bytes become a
        // single U+FFFD.
        const bool valid = read == length && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        result += valid ? static_cast<wchar_t>(code) : kReplacement;
        i += read;
    }
    return result;
}

}  // namespace Vandrel::UpdateManager
