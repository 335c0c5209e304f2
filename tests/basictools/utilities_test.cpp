/*
 * Tests small helpers: the string functions in stlutils, the KeyValueLines parser, the CException
 * message format, path helpers in DyLibPath, and the Resources singleton. Most tests are tables of
 * rows, and each failure message carries the row's text or description so the failing case can be
 * found.
 */
#include "CException.h"
#include "DyLibPath.h"
#include "KeyValueLines.h"
#include "LogCapture.h"
#include "resources.h"
#include "stlutils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <list>

using namespace Vandrel;

// Inserted text is not searched again: "aa" with a→aa becomes "aaaa". In "/a/././b", the second
// "/./" shares its slash with the first match, so it stays. An empty from leaves the text
// unchanged.
TEST(StlUtilsTest, ReplaceAll)
{
    struct Row {
        const char *text, *from, *to, *expected;
    } rows[] = {
        {"aa", "a", "aa", "aaaa"},          {"hello", "x", "y", "hello"}, {"/a/./b/./c", "/./", "/", "/a/b/c"},
        {"/a/././b", "/./", "/", "/a/./b"}, {"abc", "", "z", "abc"},      {"", "a", "b", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(stlutils::replace_all(row.text, row.from, row.to), row.expected) << row.text;
}

// The separator goes only between items and empty items are kept, so three items give "a, , c". An
// empty range gives "". List iterators work as well as vector ones.
TEST(StlUtilsTest, Join)
{
    const std::vector<std::string> none;
    const std::vector<std::string> one{"x"};
    const std::list<std::string> three{"a", "", "c"};
    EXPECT_EQ(stlutils::join(";", none.begin(), none.end()), "");
    EXPECT_EQ(stlutils::join(";", one.begin(), one.end()), "x");
    EXPECT_EQ(stlutils::join(", ", three.cbegin(), three.cend()), "a, , c");
}

// With whole false, the delimiters act as a set of single characters and empty tokens are dropped.
// With whole true, "::" is matched as one unit and empty tokens between or after matches are kept:
// "a::b::" gives "a", "b", "".
TEST(StlUtilsTest, Tokenize)
{
    struct Row {
        const char* text;
        const char* delimiters;
        bool whole;
        std::vector<std::string> expected;
    } rows[] = {
        {";a;;b;", ";", false, {"a", "b"}},
        {";;;", ";", false, {}},
        {"", ";", false, {}},
        {"1.2.3", ".", false, {"1", "2", "3"}},
        {"a; b,c", "; ,", false, {"a", "b", "c"}},
        {"::a::::b", "::", true, {"a", "", "b"}},
        {"a::b::", "::", true, {"a", "b", ""}},
        {"", "::", true, {""}},
        {"abc", "", true, {"abc"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> tokens;
        stlutils::tokenize(row.text, tokens, row.delimiters, row.whole);
        EXPECT_EQ(tokens, row.expected) << '"' << row.text << "\" whole=" << row.whole;
    }
    // tokenize appends to the vector it is given, so earlier entries stay.
    std::vector<std::string> appended{"kept"};
    stlutils::tokenize("x;y", appended, ";");
    EXPECT_EQ(appended, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(KeyValueLinesTest, BothModes)
{
    using KeyValueLines::BadLines;
    using KeyValueLines::CarriageReturns;
    // The caller refuses the key "bad" and records every pair it takes as "key:value".
    struct Row {
        const char* desc;
        const char* text;
        // kReject stops at the first line that has no '=' or whose pair the callback refuses.
        // Pairs taken before that line stay taken. kSkip passes over such lines and goes on.
        BadLines badLines;
        // kDrop removes a trailing CR before parsing, so "a=1\r" gives value "1" and "\r" counts
        // as an empty line. kKeep leaves it in the value, giving "1\r".
        CarriageReturns carriageReturns;
        bool ok;
        std::vector<std::string> taken;
        // The message names the line counted from 1, blank lines included, followed by its text
        // with any dropped CR removed.
        const char* error;
    } rows[] = {
        {"comments and empty lines are skipped",
         "# a=1\n\na=2\n",
         BadLines::kReject,
         CarriageReturns::kDrop,
         true,
         {"a:2"},
         ""},
        {"split at the first '=', spaces kept",
         " k = v=w \n",
         BadLines::kReject,
         CarriageReturns::kDrop,
         true,
         {" k : v=w "},
         ""},
        {"repeated keys reach the caller in order",
         "a=1\na=2\n",
         BadLines::kReject,
         CarriageReturns::kDrop,
         true,
         {"a:1", "a:2"},
         ""},
        {"empty key and value", "=\n", BadLines::kReject, CarriageReturns::kDrop, true, {":"}, ""},
        {"last line without a line end",
         "a=1\nb=2",
         BadLines::kReject,
         CarriageReturns::kDrop,
         true,
         {"a:1", "b:2"},
         ""},
        {"CR LF line ends, dropped", "a=1\r\n\r\n#c\r\n", BadLines::kReject, CarriageReturns::kDrop, true, {"a:1"}, ""},
        {"CR LF line ends, kept", "a=1\r\n\r\n", BadLines::kSkip, CarriageReturns::kKeep, true, {"a:1\r"}, ""},
        {"a line without '=' is refused",
         "a=1\n\nno pair\nb=2\n",
         BadLines::kReject,
         CarriageReturns::kDrop,
         false,
         {"a:1"},
         "line 3 is not valid: no pair"},
        {"a refused pair is refused",
         "bad=1\r\n",
         BadLines::kReject,
         CarriageReturns::kDrop,
         false,
         {},
         "line 1 is not valid: bad=1"},
        {"lenient: both are passed over",
         "no pair\nbad=1\nb=2\n",
         BadLines::kSkip,
         CarriageReturns::kKeep,
         true,
         {"b:2"},
         ""},
    };
    for (const Row& row : rows) {
        std::vector<std::string> taken;
        // Returning false refuses the pair, which is how the "bad" key rows are rejected or
        // skipped.
        const auto take = [&taken](const std::string& key, const std::string& value) {
            if (key == "bad")
                return false;
            taken.push_back(key + ":" + value);
            return true;
        };
        std::string error;
        EXPECT_EQ(KeyValueLines::Parse(row.text, row.badLines, row.carriageReturns, take, error), row.ok) << row.desc;
        EXPECT_EQ(taken, row.taken) << row.desc;
        EXPECT_EQ(error, row.error) << row.desc;
    }
}

TEST(CExceptionTest, MessageNamesFileAndLine)
{
    const CException exception("Bad key", "scanner/Scanner", 7);
    // The message is followed by the file and line in parentheses, joined by "::Line ".
    EXPECT_STREQ(exception.what(), "Bad key(scanner/Scanner::Line 7)");
}

TEST(DyLibPathTest, CollapsesCurrentDirectorySegments)
{
    EXPECT_EQ(CollapseCurrentDirSegments("/Applications/X.app/Contents/MacOS/./Tool"),
              "/Applications/X.app/Contents/MacOS/Tool");
    // Like replace_all, this does not search the result again, so one "/./" stays when two
    // overlap.
    EXPECT_EQ(CollapseCurrentDirSegments("/a/././b"), "/a/./b");
    EXPECT_EQ(CollapseCurrentDirSegments("/plain/path"), "/plain/path");
}

TEST(DyLibPathTest, FindsTheRunningExecutable)
{
    char self[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is held back for the NUL written at 682.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    char found[PATH_MAX];
    // realpath resolves links and "." segments, so the comparison is between the files the paths
    // name, not how they are spelled.
    ASSERT_NE(realpath(GetDyLibFullPath().c_str(), found), nullptr);
    EXPECT_STREQ(found, self);
    // The path must also be absolute as returned, not only after it is resolved.
    EXPECT_EQ(GetDyLibFullPath().front(), '/');
}

TEST(ResourcesTest, ProductNameFromPath)
{
    // The name is the last path component with only its final extension removed, so "a.b.c" gives
    // "a.b".
    EXPECT_EQ(Resources::ProductNameFromPath("/Applications/X.app/Contents/MacOS/Tool"), "Tool");
    EXPECT_EQ(Resources::ProductNameFromPath("/x/Tool.bin"), "Tool");
    EXPECT_EQ(Resources::ProductNameFromPath("a.b.c"), "a.b");
}

TEST(ResourcesTest, PathsAndMissingResourcesFolder)
{
    TestSupport::LogCapture capture;
    const Resources& resources = Resources::getInstance();
    EXPECT_EQ(resources.GetProgramDataPath(), "/Library");
    // The product name comes from the test executable's name.
    EXPECT_EQ(resources.GetProductName(), "test_basictools");
    EXPECT_EQ(resources.GetResourcesFolder(), "");
    // Asking twice logs the missing-folder error twice, once per call, which the count of 2
    // checks.
    EXPECT_EQ(resources.GetResourcesFolder(), "");
    EXPECT_EQ(capture.Count("| description     | error  | Resources Folder not yet defined"), 2u);
}
