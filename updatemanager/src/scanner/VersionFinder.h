#pragma once
// Version finders: each answers, for one rule of the scanner definition file, whether the item the
// rule names exists on this machine and which version it carries. A VersionFinderSet tries a
// product's rules in order; the first finder that reads a version wins.
//
// Finders are built once when the definition file is loaded and never change afterwards. A set
// owns its finders; the scanner owns the sets. They are used only on the update manager's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

class VersionFinder {
public:
    static const std::string kUnknownVersion;  // "unknown": present, but no version could be read
    static const std::string kNotInstalled;    // "not_installed": no rule's item exists

    virtual ~VersionFinder() = default;

    // True when a non-empty version was read into `version`. `found` tells whether the rule's
    // item exists at all. A finder may write `version` even when it returns false.
    virtual bool Get(std::string& version, bool& found) const = 0;
};

// An application bundle: the version comes from its Contents/Info.plist.
class FileVersionFinder : public VersionFinder {
public:
    explicit FileVersionFinder(const std::string& path);

    bool Get(std::string& version, bool& found) const override;

    // Expands the known-location tokens "<pf86>" and "<pf64>" (nothing), "<data>" ("/Library/") and
    // "<user>" (HOME followed by "/", or "~/" when HOME is not set). Case matters; any other
    // bracketed text is kept.
    static std::string ReplaceKnownLocation(const std::string& text);

    const std::string& GetPath() const { return mPath; }

protected:
    // Whether mPath exists, symbolic links followed; false when the check itself fails.
    bool Exists() const;

    std::string mPath;
};

// A JSON file whose top-level member "version" is the version text, taken as written.
class JsonVersionFinder : public FileVersionFinder {
public:
    explicit JsonVersionFinder(const std::string& path);

    bool Get(std::string& version, bool& found) const override;
};

// A registry rule. Accepted so that a definition file written for several platforms loads here;
// it never finds anything on this platform.
class RegKeyVersionFinder : public VersionFinder {
public:
    // `key` is split at its last "/" or "\" into the key path and the key name (both the whole
    // text when it holds neither character).
    RegKeyVersionFinder(const std::wstring& key, const std::wstring& valueName, const std::wstring& extra);

    bool Get(std::string& version, bool& found) const override;

    const std::wstring& GetKeyPath() const { return mKeyPath; }
    const std::wstring& GetKeyName() const { return mKeyName; }
    const std::wstring& GetValueName() const { return mValueName; }
    const std::wstring& GetExtra() const { return mExtra; }

private:
    std::wstring mKeyPath;
    std::wstring mKeyName;
    std::wstring mValueName;
    std::wstring mExtra;
    std::string mVersion;
};

// A product's rules in order. The version is "not_installed" when no rule's item exists (or there
// are no rules) and "unknown" when an item exists but no finder read a version.
class VersionFinderSet : public VersionFinder {
public:
    bool Get(std::string& version, bool& found) const override;

    void Add(std::unique_ptr<VersionFinder> finder) { mFinders.push_back(std::move(finder)); }
    const std::vector<std::unique_ptr<VersionFinder>>& GetFinders() const { return mFinders; }

private:
    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};

// One pass from left to right over `text`: each "<...>" whose inner text `lookup` knows is replaced
// by its answer and scanning goes on after the inserted text; an unknown one stays and scanning
// goes on after its ">". A "<" without a later ">" ends the pass.
std::string ReplaceBracketedTokens(const std::string& text,
                                   const std::function<std::optional<std::string>(const std::string&)>& lookup);

// UTF-8 to wide characters. Invalid or truncated sequences, overlong forms, surrogates and values
// above U+10FFFF each become U+FFFD instead of failing.
std::wstring Utf8ToWide(const std::string& text);

}  // namespace Vandrel::UpdateManager
