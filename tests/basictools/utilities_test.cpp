#include "CException.h"
#include "DyLibPath.h"
#include "LogCapture.h"
#include "resources.h"
#include "stlutils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <list>

using namespace Vandrel;

TEST(StlUtilsTest, ReplaceAll)
{
    struct Row {
        const char *text, *from, *to, *expected;
    } rows[] = {
        {"aa", "a", "aa", "aaaa"},
        {"hello", "x", "y", "hello"},
        {"/a/./b/./c", "/./", "/", "/a/b/c"},
        {"/a/././b", "/./", "/", "/a/./b"},
        {"abc", "", "z", "abc"},
        {"", "a", "b", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(stlutils::replace_all(row.text, row.from, row.to), row.expected) << row.text;
}

TEST(StlUtilsTest, Join)
{
    const std::vector<std::string> none;
    const std::vector<std::string> one{"x"};
    const std::list<std::string> three{"a", "", "c"};
    EXPECT_EQ(stlutils::join(";", none.begin(), none.end()), "");
    EXPECT_EQ(stlutils::join(";", one.begin(), one.end()), "x");
    EXPECT_EQ(stlutils::join(", ", three.cbegin(), three.cend()), "a, , c");
}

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
    std::vector<std::string> appended{"kept"};
    stlutils::tokenize("x;y", appended, ";");
    EXPECT_EQ(appended, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(CExceptionTest, MessageNamesFileAndLine)
{
    const CException exception("Bad key", "scanner/Scanner", 7);
    EXPECT_STREQ(exception.what(), "Bad key(scanner/Scanner::Line 7)");
}

TEST(DyLibPathTest, CollapsesCurrentDirectorySegments)
{
    EXPECT_EQ(CollapseCurrentDirSegments("/Applications/X.app/Contents/MacOS/./Tool"),
              "/Applications/X.app/Contents/MacOS/Tool");
    EXPECT_EQ(CollapseCurrentDirSegments("/a/././b"), "/a/./b");
    EXPECT_EQ(CollapseCurrentDirSegments("/plain/path"), "/plain/path");
}

TEST(DyLibPathTest, FindsTheRunningExecutable)
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    char found[PATH_MAX];
    ASSERT_NE(realpath(GetDyLibFullPath().c_str(), found), nullptr);
    EXPECT_STREQ(found, self);
    EXPECT_EQ(GetDyLibFullPath().front(), '/');
}

TEST(ResourcesTest, ProductNameFromPath)
{
    EXPECT_EQ(Resources::ProductNameFromPath("/Applications/X.app/Contents/MacOS/Tool"), "Tool");
    EXPECT_EQ(Resources::ProductNameFromPath("/x/Tool.bin"), "Tool");
    EXPECT_EQ(Resources::ProductNameFromPath("a.b.c"), "a.b");
}

TEST(ResourcesTest, PathsAndMissingResourcesFolder)
{
    TestSupport::LogCapture capture;
    const Resources& resources = Resources::getInstance();
    EXPECT_EQ(resources.GetProgramDataPath(), "/Library");
    EXPECT_EQ(resources.GetProductName(), "test_basictools");
    EXPECT_EQ(resources.GetResourcesFolder(), "");
    EXPECT_EQ(resources.GetResourcesFolder(), "");
    EXPECT_EQ(capture.Count("| description     | error  | Resources Folder not yet defined"), 2u);
}
