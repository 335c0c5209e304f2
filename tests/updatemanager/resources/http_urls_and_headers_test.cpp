// The URL and header texts the HTTP client reads and composes, checked directly, case by case.

#include "resources/HttpUrlsAndHeaders.h"

#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <vector>

using namespace Vandrel::UpdateManager;

TEST(HttpUrlsAndHeadersTest, SchemeIsAddedUnlessThereIsOne)
{
    struct Row {
        const char* url;
        std::string client;      // SchemeTest::kHttpOrHttps
        std::string downloader;  // SchemeTest::kHttpPrefix
    } rows[] = {
        {"HTTP://x/a", "HTTP://x/a", "HTTP://x/a"},
        {"https://x/a", "https://x/a", "https://x/a"},
        {"Https://x", "Https://x", "Https://x"},
        {"ftp://x/a", "http://ftp://x/a", "http://ftp://x/a"},
        {"x:80/a", "http://x:80/a", "http://x:80/a"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"", "http://", "http://"},
        // A host whose name begins with "http" is taken as a scheme by the downloader's test only.
        {"httpbin.org/get", "http://httpbin.org/get", "httpbin.org/get"},
        {"http:/x", "http://http:/x", "http:/x"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(WithHttpScheme(row.url, SchemeTest::kHttpOrHttps), row.client) << row.url;
        EXPECT_EQ(WithHttpScheme(row.url, SchemeTest::kHttpPrefix), row.downloader) << row.url;
    }
}

TEST(HttpUrlsAndHeadersTest, UserInformationIsLeftOutOfLogLines)
{
    struct Row {
        const char* url;
        const char* logged;
    } rows[] = {
        {"http://user:secret@host/a", "http://host/a"},
        {"https://a@b@host:8443/x?y", "https://host:8443/x?y"},
        {"user:secret@host/a", "host/a"},
        {"http://host/a@b", "http://host/a@b"},  // an "@" in the path is no user information
        {"http://host?mail=a@b", "http://host?mail=a@b"},
        {"http://host#a@b", "http://host#a@b"},
        {"http://host", "http://host"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(WithoutUserInfo(std::string(row.url)), row.logged) << row.url;
    EXPECT_EQ(WithoutUserInfo(Poco::URI("HTTP://user:secret@Host:80/a%20b")), "http://host/a%20b");
}

TEST(HttpUrlsAndHeadersTest, RequestTargetIsEncodedOnce)
{
    struct Row {
        const char* url;
        const char* target;
    } rows[] = {
        {"http://h", "/"},
        {"http://h/", "/"},
        {"http://h/a b/c.dmg", "/a%20b/c.dmg"},
        {"http://h/a%20b", "/a%20b"},
        {"http://h/a;b,c", "/a%3Bb%2Cc"},
        {"http://h/f?q=%41%20x&r=a;b", "/f?q=%41%20x&r=a%3Bb"},
        {"http://h/f?q=a b", "/f?q=a%20b"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RequestTarget(Poco::URI(row.url)), row.target) << row.url;
}

TEST(HttpUrlsAndHeadersTest, OriginIsSchemeHostAndPort)
{
    struct Row {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        {"http://h/a", "http://h:80/b?c", true}, {"http://u:p@h/a", "http://h/a", true},
        {"http://h/a", "https://h/a", false},    {"http://h/a", "http://h:8080/a", false},
        {"http://h/a", "http://g/a", false},     {"https://h/a", "https://h:443/a", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SameOrigin(Poco::URI(row.a), Poco::URI(row.b)), row.same) << row.a << " " << row.b;
    for (const char* name : {"Authorization", "proxy-authorization", "COOKIE"})
        EXPECT_TRUE(IsCredentialHeader(name)) << name;
    for (const char* name : {"Set-Cookie", "Authorization2", "Range", ""})
        EXPECT_FALSE(IsCredentialHeader(name)) << name;
}

TEST(HttpUrlsAndHeadersTest, RedirectTargetIsResolvedAgainstTheCurrentUrl)
{
    struct Row {
        const char* current;
        const char* location;
        const char* next;
    } rows[] = {
        {"http://h/a/b", "c", "http://h/a/c"},    {"http://h/a/b", "/c?d", "http://h/c?d"},
        {"http://h/a/b", "../c", "http://h/c"},   {"https://h/a", "//g:8443/x", "https://g:8443/x"},
        {"http://h/a", "//g/x", "http://g/x"},    {"https://h/a", "http://g/x", "http://g/x"},
        {"http://h/a", "ftp://g/x", "ftp://g/x"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RedirectTarget(Poco::URI(row.current), row.location).toString(), row.next) << row.location;
}

TEST(HttpUrlsAndHeadersTest, ExtensionsComeFromThePathOrTheDisposition)
{
    struct Row {
        const char* text;
        const char* extension;
    };
    const Row paths[] = {
        {"http://h/files/App-2.0.dmg", ".dmg"},
        {"http://h/files/App.tar.gz?x=y.zip", ".gz"},
        {"http://h/v1.2/App", ""},
        {"http://h/", ""},
        {"http://h/a.b%5Cc", ""},  // a decoded separator after the dot
    };
    for (const Row& row : paths)
        EXPECT_EQ(ExtensionFromPath(Poco::URI(row.text)), row.extension) << row.text;
    const Row dispositions[] = {
        {"attachment; filename=\"App.pkg\"", ".pkg"},
        {"attachment;filename=App.zip", ".zip"},
        {"attachment; name=x filename=a.dmg", ".dmg"},
        {"attachment; filename=\"\"", ""},
        {"attachment; filename=noext", ""},
        {"attachment; filename=a.b\\c", ""},
        {"attachment; FILENAME=a.dmg", ""},  // the key is matched as written
        {"attachment; filename=a.zip; filename=b.dmg", ".zip"},
        {"inline", ""},
        {"", ""},
    };
    for (const Row& row : dispositions)
        EXPECT_EQ(ExtensionFromDisposition(row.text), row.extension) << row.text;
    EXPECT_EQ(ExtensionOfName(std::string("a.d\x01g")), "");
}

TEST(HttpUrlsAndHeadersTest, LengthsAreDecimalAndFitSignedSixtyFourBits)
{
    struct Row {
        const char* text;
        bool valid;
        std::int64_t value;
    } rows[] = {
        {"0", true, 0},
        {"0042", true, 42},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1x", false, 0},
    };
    for (const Row& row : rows) {
        std::int64_t value = -7;
        EXPECT_EQ(ParseLength(row.text, value), row.valid) << row.text;
        EXPECT_EQ(value, row.valid ? row.value : -7) << row.text;
    }
}

TEST(HttpUrlsAndHeadersTest, ContentLengthFieldsMustAgree)
{
    struct Row {
        const char* desc;
        std::vector<std::pair<std::string, std::string>> fields;
        std::int64_t length;  // -2: throws
    } rows[] = {
        {"none", {{"Content-Type", "text/plain"}}, -1},
        {"one", {{"Content-Length", "12"}}, 12},
        {"any letter case, trimmed", {{"content-length", " 12\t"}}, 12},
        {"two that agree", {{"Content-Length", "12"}, {"Content-Length", "12"}}, 12},
        {"two that differ", {{"Content-Length", "12"}, {"Content-Length", "13"}}, -2},
        {"not a number", {{"Content-Length", "12 13"}}, -2},
        {"negative", {{"Content-Length", "-1"}}, -2},
        {"too large", {{"Content-Length", "9223372036854775808"}}, -2},
    };
    for (const Row& row : rows) {
        Poco::Net::NameValueCollection head;
        for (const auto& [name, value] : row.fields)
            head.add(name, value);
        if (row.length == -2)
            EXPECT_THROW(ContentLengthOf(head), Poco::Net::MessageException) << row.desc;
        else
            EXPECT_EQ(ContentLengthOf(head), row.length) << row.desc;
    }
}

TEST(HttpUrlsAndHeadersTest, ContentRangeOfAPartialAnswer)
{
    struct Row {
        const char* value;
        bool valid;
        std::int64_t first, last, total;
    } rows[] = {
        {"bytes 0-9/10", true, 0, 9, 10},
        {"bytes 100-199/*", true, 100, 199, -1},
        {"bytes 9-5/3", true, 9, 5, 3},  // read as written; the client checks the numbers
        {"bytes 0-9", false, 0, 0, -1},
        {"bytes 0-9/", false, 0, 0, -1},
        {"bytes 0/9-10", false, 0, 0, -1},
        {"bytes */10", false, 0, 0, -1},
        {"Bytes 0-9/10", false, 0, 0, -1},
        {"bytes  0-9/10", false, 0, 0, -1},
        {"bytes 0-9/10/20", false, 0, 0, -1},
        {"bytes 0--9/10", false, 0, 0, -1},
        {"", false, 0, 0, -1},
    };
    for (const Row& row : rows) {
        ContentRange range;
        EXPECT_EQ(ParseContentRange(row.value, range), row.valid) << row.value;
        EXPECT_EQ(range.first, row.first) << row.value;
        EXPECT_EQ(range.last, row.last) << row.value;
        EXPECT_EQ(range.total, row.total) << row.value;
    }
}

TEST(HttpUrlsAndHeadersTest, ContentRangeOfAnUnsatisfiableRange)
{
    struct Row {
        const char* value;
        RangeTotal result;
        std::int64_t total;
    } rows[] = {
        {"bytes */10", RangeTotal::kFound, 10},     {"*/0", RangeTotal::kFound, 0},
        {"bytes 0-1/2/30", RangeTotal::kFound, 30},  // the text after the last "/"
        {"bytes */*", RangeTotal::kInvalid, -7},    {"bytes */", RangeTotal::kInvalid, -7},
        {"bytes 10", RangeTotal::kAbsent, -7},      {"", RangeTotal::kAbsent, -7},
    };
    for (const Row& row : rows) {
        std::int64_t total = -7;
        EXPECT_EQ(ParseUnsatisfiedRange(row.value, total), row.result) << row.value;
        EXPECT_EQ(total, row.total) << row.value;
    }
}
