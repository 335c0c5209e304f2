/*
 * Table-driven checks of the scanner's version lookup: token expansion in item paths, reading a
 * bundle's Info.plist, reading a JSON version file, an ordered set of finders, the registry finder
 * and UTF-8 decoding. Each case puts files in a TempDir and starts `version` at a marker such as
 * "untouched", so a Get that writes nothing shows. `found` starts at the opposite of the expected
 * value, so a Get that never sets it fails. Every Get is checked three ways: its return (a version
 * was read), `found` (the item exists) and the text. A ScannerLog catches the messages each case
 * logs.
 */
#include "ScannerTestSupport.h"
#include "ScopedEnv.h"
#include "scanner/VersionFinder.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

using namespace Vandrel::UpdateManager;
using namespace Vandrel::UpdateManager::ScannerTest;
using Vandrel::TestSupport::ScopedHome;
using Vandrel::TestSupport::TempDir;

// The rows pin the mapping: <user> becomes HOME plus "/" (or "~/" when HOME is unset), <pf64> and
// <pf86> become nothing, <data> becomes "/Library/", and tokens match with case. For example,
// "<name>/<data>x" keeps "<name>/", turns "<data>" into "/Library/" and adds "x", giving
// "<name>//Library/x".
TEST(ReplaceKnownLocationTest, ExpandsTheFourTokensInOnePass)
{
    struct Row {
        const char* desc;
        const char* home;  // nullptr: HOME unset
        const char* text;
        const char* expected;
    } rows[] = {
        {"user with HOME", "/Users/a", "<user>Music", "/Users/a/Music"},
        {"user without HOME", nullptr, "<user>Music", "~/Music"},
        {"pf64 disappears", "/h", "<pf64>/Applications/Name.app", "/Applications/Name.app"},
        {"data", "/h", "<data>Tools/x", "/Library/Tools/x"},
        {"pf86 twice", "/h", "<pf86>a<pf86>b", "ab"},
        {"tokens compare with case", "/h", "<PF64>/x", "<PF64>/x"},
        {"unknown token kept", "/h", "<name>/<data>x", "<name>//Library/x"},
        {"< without a later >", "/h", "a<data", "a<data"},
        {"inserted text is not scanned again", "/h<data>", "<user>x", "/h<data>/x"},
        {"token runs from the < to the first >", "/h", "<a<user>b", "<a<user>b"},
    };
    for (const Row& row : rows) {
        // HOME holds this row's value during the lookup; for a null home it is first set to "" and
        // then removed, so that row sees no HOME at all.
        ScopedHome home(row.home ? row.home : "");
        if (!row.home)
            unsetenv("HOME");
        EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation(row.text), row.expected) << row.desc;
    }

    // A path of a few MB made of tokens: replacing each in place would move the rest of the text
    // once per token and keep a load busy for minutes.
    std::string manyTokens;
    for (int i = 0; i < 500000; ++i)
        manyTokens += "<pf64>a<b>";
    std::string expected;
    for (int i = 0; i < 500000; ++i)
        expected += "a<b>";
    // Each "<pf64>a<b>" is 10 characters, so the input is 5,000,000 characters; each <pf64> is
    // dropped and the unknown "<b>" is kept, leaving 2,000,000 characters.
    EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation(manyTokens), expected);
}

// CFBundleVersion is read from the bundle's Contents/Info.plist, with leading zeros dropped
// ("1.02.003" gives "1.2.3"). A two-piece value writes "" and returns false.
// CFBundleShortVersionString is used when CFBundleVersion is absent or is not a string. Only keys
// of the top-level dict count. A missing, broken or empty plist leaves the text untouched.
TEST(FileVersionFinderTest, ReadsTheBundleVersionFromItsInfoPlist)
{
    struct Row {
        const char* desc;
        std::optional<std::string> plist;  // nullopt: a bundle folder without Contents/Info.plist
        bool read;
        const char* version;
    } rows[] = {
        {"leading zeros dropped", BundleVersionPlist("1.02.003"), true, "1.2.3"},
        {"two pieces read as empty", BundleVersionPlist("1.2"), false, ""},
        {"short version fallback", InfoPlist("<key>CFBundleShortVersionString</key><string>4.0.1</string>"), true,
         "4.0.1"},
        {"integer value treated as absent",
         InfoPlist("<key>CFBundleVersion</key><integer>5</integer>"
                   "<key>CFBundleShortVersionString</key><string>4.0.1</string>"),
         true, "4.0.1"},
        {"nested key not found",
         InfoPlist("<key>Inner</key><dict><key>CFBundleVersion</key><string>1.2.3</string></dict>"), false, ""},
        {"folder without Info.plist", std::nullopt, false, "untouched"},
        {"broken XML", std::string("<plist><dict><key>CFBundleVersion</key><str"), false, "untouched"},
        {"empty file", std::string(), false, "untouched"},
    };
    TempDir dir;
    int index = 0;
    for (const Row& row : rows) {
        // Each row gets its own folder (b0, b1, ...), so one row's Info.plist never serves another
        // row.
        const std::string bundle = "b" + std::to_string(index++) + "/Synth.app";
        if (row.plist)
            WriteBundle(dir, bundle, *row.plist);
        else
            boost::filesystem::create_directories(dir.Path() / bundle);
        std::string version = "untouched";
        bool found = false;
        EXPECT_EQ(FileVersionFinder((dir.Path() / bundle).string()).Get(version, found), row.read) << row.desc;
        // `found` is true in every row because the bundle folder exists even where the plist does
        // not.
        EXPECT_TRUE(found) << row.desc;
        EXPECT_EQ(version, row.version) << row.desc;
    }
}

// An absent path and a link whose target does not exist both give found false and leave the text
// alone. A link to a real bundle is followed. A FIFO in place of Info.plist is present but not
// read.
TEST(FileVersionFinderTest, MissingItemsAndLinks)
{
    TempDir dir;
    const std::string real = WriteBundle(dir, "Real.app", BundleVersionPlist("2.0.0"));
    boost::filesystem::create_symlink(real, dir.Path() / "Link.app");
    boost::filesystem::create_symlink(dir.Path() / "Gone.app", dir.Path() / "Dangling.app");

    std::string version = "untouched";
    bool found = true;
    EXPECT_FALSE(FileVersionFinder(dir.Str() + "/Absent.app").Get(version, found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(FileVersionFinder(dir.Str() + "/Dangling.app").Get(version, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(version, "untouched");
    EXPECT_TRUE(FileVersionFinder(dir.Str() + "/Link.app").Get(version, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(version, "2.0.0");

    // A pipe in place of Info.plist would block a reader forever; it is not read.
    const std::string piped = dir.Str() + "/Piped.app";
    boost::filesystem::create_directories(piped + "/Contents");
    // ASSERT stops the test when the FIFO cannot be made, since the next call would then test a
    // missing file instead.
    ASSERT_EQ(mkfifo((piped + "/Contents/Info.plist").c_str(), 0600), 0);
    EXPECT_FALSE(FileVersionFinder(piped).Get(version, found));
    EXPECT_TRUE(found);
}

// The top-level "version" member is read: a string as written, a number as its text, and an empty
// string is written but reported as unread. A nested member, a missing member or broken JSON
// leaves the text untouched and logs one "Bad json syntax" line. 200000 open brackets must end as
// bad syntax, not as a crash. A missing file gives found false and no warning.
TEST(JsonVersionFinderTest, ReadsTheTopLevelVersionAsWritten)
{
    struct Row {
        const char* desc;
        std::optional<std::string> content;  // nullopt: no file
        bool read;
        bool found;
        const char* version;
        bool warns;
    } rows[] = {
        {"text kept as written", std::string(R"({"version": "2.0.1-beta", "other": 1})"), true, true, "2.0.1-beta",
         false},
        {"number read as its text", std::string(R"({"version": 3})"), true, true, "3", false},
        {"empty version", std::string(R"({"version": ""})"), false, true, "", false},
        {"nested version only", std::string(R"({"app": {"version": "1.0"}})"), false, true, "untouched", true},
        {"no version member", std::string(R"({"name": "Sampler"})"), false, true, "untouched", true},
        {"broken JSON", std::string(R"({"version": )"), false, true, "untouched", true},
        {"nesting deep enough to exhaust the stack", std::string(200000, '['), false, true, "untouched", true},
        {"missing file", std::nullopt, false, false, "untouched", false},
    };
    TempDir dir;
    int index = 0;
    for (const Row& row : rows) {
        const std::string path = dir.Str() + "/v" + std::to_string(index++) + ".json";
        if (row.content)
            dir.WriteFile(boost::filesystem::path(path).filename().string(), *row.content);
        // The log is made per row, so the counts below see only this row's messages.
        ScannerLog log;
        std::string version = "untouched";
        bool found = !row.found;
        EXPECT_EQ(JsonVersionFinder(path).Get(version, found), row.read) << row.desc;
        EXPECT_EQ(found, row.found) << row.desc;
        EXPECT_EQ(version, row.version) << row.desc;
        EXPECT_EQ(log.Count("Bad json syntax in file '" + path + "': "), row.warns ? 1u : 0u) << row.desc;
        // Each successful read logs the version and the file's path.
        if (row.read) {
            EXPECT_TRUE(log.Contains("JsonVersion: Found version " + version + " for item " + path)) << row.desc;
        }
    }

    const std::string fifo = dir.Str() + "/pipe.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string version;
    bool found = false;
    // The FIFO exists, so found is true, but it is never opened for reading.
    EXPECT_FALSE(JsonVersionFinder(fifo).Get(version, found)) << "a pipe is not read";
    EXPECT_TRUE(found);
}

namespace {

// A finder with a scripted answer that counts how often it runs.
class ScriptedFinder : public VersionFinder {
public:
    // `calls` refers to a counter owned by the test, so counts stay readable after the set takes
    // ownership of the finder.
    ScriptedFinder(bool found, std::optional<std::string> writes, int& calls)
        : mFound(found), mWrites(std::move(writes)), mCalls(calls)
    {
    }
    // The method counts the call, reports the scripted presence, writes the scripted text if any,
    // and succeeds only for non-empty text, so an empty read counts as a failure.
    bool Get(std::string& version, bool& found) const override
    {
        ++mCalls;
        found = mFound;
        if (mWrites)
            version = *mWrites;
        return mWrites && !mWrites->empty();
    }

private:
    bool mFound;
    std::optional<std::string> mWrites;
    int& mCalls;
};

// `writes` is nullopt for a finder that writes nothing at all, which differs from one that writes
// "".
struct Script {
    bool found;
    std::optional<std::string> writes;
};

}  // namespace

// Finders are asked in the order they were added, and the first one that returns true ends the
// search. With nothing read, the text is "not_installed" when no finder found its item, and
// "unknown" when an item was present but nothing was written. Text that a finder did write stays,
// as the empty-text row shows. Each failed search logs one "Didn't find any version number." line.
TEST(VersionFinderSetTest, FirstFinderThatReadsWins)
{
    const Script missing{false, std::nullopt};
    const Script presentUnread{true, std::nullopt};
    struct Row {
        const char* desc;
        std::vector<Script> finders;
        bool read;
        bool found;
        const char* version;
        std::vector<int> calls;
    } rows[] = {
        {"no finders", {}, false, false, "not_installed", {}},
        {"nothing exists", {missing, missing}, false, false, "not_installed", {1, 1}},
        {"missing bundle, then a readable file", {missing, {true, "2.0"}}, true, true, "2.0", {1, 1}},
        {"first reads, second never runs", {{true, "1.0"}, {true, "2.0"}}, true, true, "1.0", {1, 0}},
        {"item present but unreadable", {presentUnread, missing}, false, true, "unknown", {1, 1}},
        {"empty text read", {{true, ""}}, false, true, "", {1}},
        {"later finder writes again", {{true, ""}, {true, "3.1"}}, true, true, "3.1", {1, 1}},
    };
    for (const Row& row : rows) {
        ScannerLog log;
        // The counters are declared before the set, so they outlive the finders that refer to
        // them.
        std::vector<int> calls(row.finders.size(), 0);
        VersionFinderSet set;
        for (std::size_t i = 0; i < row.finders.size(); ++i)
            set.Add(std::make_unique<ScriptedFinder>(row.finders[i].found, row.finders[i].writes, calls[i]));
        std::string version = "before";
        bool found = !row.found;
        EXPECT_EQ(set.Get(version, found), row.read) << row.desc;
        EXPECT_EQ(found, row.found) << row.desc;
        EXPECT_EQ(version, row.version) << row.desc;
        EXPECT_EQ(calls, row.calls) << row.desc;
        EXPECT_EQ(log.Count("VersionFinderSet: Didn't find any version number."), row.read ? 0u : 1u) << row.desc;
    }
}

// The key is split at its last backslash, with the path before it and the name after. A forward
// slash does not split. A key with no backslash is both path and name, and a trailing backslash
// gives an empty name. Here Get always returns false, found false and the text untouched, so a set
// holding only this finder reports "not_installed".
TEST(RegKeyVersionFinderTest, SplitsTheKeyAndNeverFinds)
{
    struct Row {
        const wchar_t* key;
        const wchar_t* path;
        const wchar_t* name;
    } rows[] = {
        {L"HKLM\\Software\\Vandrel\\Synth", L"HKLM\\Software\\Vandrel", L"Synth"},
        {L"a/b\\c", L"a/b", L"c"},
        {L"Synth", L"Synth", L"Synth"},
        {L"Trailing\\", L"Trailing", L""},
    };
    for (const Row& row : rows) {
        const RegKeyVersionFinder finder(row.key, L"Version", L"");
        EXPECT_EQ(finder.GetKeyPath(), row.path) << row.key;
        EXPECT_EQ(finder.GetKeyName(), row.name) << row.key;
        std::string version = "untouched";
        bool found = true;
        EXPECT_FALSE(finder.Get(version, found));
        EXPECT_FALSE(found);
        EXPECT_EQ(version, "untouched");
    }
    VersionFinderSet onlyRegistry;
    onlyRegistry.Add(std::make_unique<RegKeyVersionFinder>(L"HKLM\\Software\\X", L"Version", L""));
    std::string version;
    bool found = true;
    EXPECT_FALSE(onlyRegistry.Get(version, found));
    EXPECT_EQ(version, "not_installed");
}

// Each invalid sequence becomes one U+FFFD: a stray continuation byte, a truncated sequence (the
// ASCII byte after it is still kept), an overlong form, a surrogate and a value above U+10FFFF.
// Each invalid lead byte gets its own U+FFFD.
TEST(Utf8ToWideTest, DecodesAndReplacesInvalidSequences)
{
    struct Row {
        const char* desc;
        std::string utf8;
        std::wstring wide;
    } rows[] = {
        {"ASCII", "Key\\Name", L"Key\\Name"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9", L"\u00E9\u20AC\U0001F3B9"},
        {"stray continuation byte",
         "a\x80"
         "b",
         L"a\uFFFDb"},
        {"truncated sequence before ASCII",
         "\xE2\x82"
         "b",
         L"\uFFFDb"},
        {"truncated at the end", "a\xF0\x9F", L"a\uFFFD"},
        {"overlong form", "\xC0\xAF", L"\uFFFD"},
        {"surrogate", "\xED\xA0\x80", L"\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD"},
        {"invalid lead bytes", "\xFE\xFF", L"\uFFFD\uFFFD"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Utf8ToWide(row.utf8), row.wide) << row.desc;
}
