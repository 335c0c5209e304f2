#include "PlistReader.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

using Vandrel::PlistReader;
using Vandrel::TestSupport::TempDir;

namespace {

const char* const kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// A property list as an application bundle carries it, with `body` inside its top-level dict.
std::string Plist(const std::string& body)
{
    return std::string(kHeader) + "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

std::string Entry(const std::string& key, const std::string& valueElement)
{
    return "\t<key>" + key + "</key>\n\t" + valueElement + "\n";
}

std::string StringEntry(const std::string& key, const std::string& value)
{
    return Entry(key, "<string>" + value + "</string>");
}

}  // namespace

TEST(PlistReaderTest, GetBundleVersionNormalisesTheVersion)
{
    struct Row {
        const char* desc;
        std::string body;
        const char* expected;
    } rows[] = {
        {"bundle version wins over the short version",
         StringEntry("CFBundleShortVersionString", "2.1") + StringEntry("CFBundleVersion", "2.10.0"), "2.10.0"},
        {"leading zeros dropped, fourth piece kept, fifth ignored", StringEntry("CFBundleVersion", "1.02.003.0004.5"),
         "1.2.3.4"},
        {"unreadable fourth piece leaves three", StringEntry("CFBundleVersion", "1.2.3.beta"), "1.2.3"},
        {"fourth piece too large for 64 bits leaves three",
         StringEntry("CFBundleVersion", "1.2.3.99999999999999999999"), "1.2.3"},
        {"first piece without leading digits", StringEntry("CFBundleVersion", "v1.2.3"), ""},
        {"piece too large for 64 bits", StringEntry("CFBundleVersion", "1.99999999999999999999.3"), ""},
        {"two pieces", StringEntry("CFBundleVersion", "1.2"), ""},
        {"empty pieces dropped", StringEntry("CFBundleVersion", "1..2.3"), "1.2.3"},
        {"reading stops at the first non-digit", StringEntry("CFBundleVersion", "3b4.1.2"), "3.1.2"},
        {"blanks and plus sign accepted", StringEntry("CFBundleVersion", " 1.+2.\t3"), "1.2.3"},
        {"character references decoded first", StringEntry("CFBundleVersion", "&#49;.2&#46;3"), "1.2.3"},
        {"absent bundle version falls back", StringEntry("CFBundleShortVersionString", "4.0.1"), "4.0.1"},
        {"empty bundle version falls back",
         StringEntry("CFBundleVersion", "") + StringEntry("CFBundleShortVersionString", "4.0.1"), "4.0.1"},
        {"integer bundle version counts as absent",
         Entry("CFBundleVersion", "<integer>5</integer>") + StringEntry("CFBundleShortVersionString", "4.0.1"),
         "4.0.1"},
        {"build number does not fall back",
         StringEntry("CFBundleVersion", "1234") + StringEntry("CFBundleShortVersionString", "1.2.3"), ""},
        {"nested key is not found", Entry("Nested", "<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>"),
         ""},
        {"neither key", StringEntry("CFBundleName", "Synth"), ""},
    };
    TempDir dir;
    for (const Row& row : rows) {
        PlistReader reader(dir.WriteFile("Info.plist", Plist(row.body)));
        ASSERT_TRUE(reader.HasRootDict()) << row.desc;
        EXPECT_EQ(reader.GetBundleVersion(), row.expected) << row.desc;
    }
}

TEST(PlistReaderTest, LooksUpTopLevelKeysAndStringValues)
{
    TempDir dir;
    const std::string path = dir.WriteFile(
        "Info.plist",
        Plist(StringEntry("Name", "Synth &amp; Co") +
              "\t<key>Multi</key>\n\t<string>first\nsecond</string>\n"
              "\t<key>Commented</key>\n\t<!-- a comment between key and value -->\n\t<string>after</string>\n" +
              Entry("Count", "<integer>7</integer>") + Entry("Items", "<array><string>x</string></array>") +
              Entry("Inner", "<dict><key>Deep</key><string>hidden</string></dict>") +
              StringEntry("Name", "second occurrence") + "\t<key>Last</key>\n"));
    PlistReader reader(path);
    ASSERT_TRUE(reader.HasRootDict());

    EXPECT_EQ(reader.GetStringProperty("Name", "-"), "Synth & Co");
    EXPECT_EQ(reader.GetStringProperty("Multi", "-"), "firstsecond") << "line feeds are dropped while reading";
    EXPECT_EQ(reader.GetStringProperty("Commented", "-"), "after");
    EXPECT_EQ(reader.GetStringProperty("Count", "-"), "-") << "an integer value is not a string";
    EXPECT_EQ(reader.GetStringProperty("Items", "-"), "-");
    EXPECT_EQ(reader.GetStringProperty("Deep", "-"), "-") << "nested dictionaries are not searched";
    EXPECT_EQ(reader.GetStringProperty("name", "-"), "-") << "keys compare with case";
    EXPECT_EQ(reader.GetStringProperty("Last", "-"), "-") << "a key without a value";
    EXPECT_EQ(reader.GetPropertyNode("Last"), nullptr);

    const Vandrel::XmlNode* count = reader.GetPropertyNode("Count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(std::string(count->name()), "integer");
}

TEST(PlistReaderTest, MalformedOrMissingFilesGiveNoRootDictionary)
{
    std::string deepPlist = "<plist><dict>";
    for (int i = 0; i < 400000; ++i)
        deepPlist += "<a>";
    struct Row {
        const char* desc;
        const char* name;  // nullptr: the file is not created
        std::string content;
    } rows[] = {
        {"missing file", nullptr, ""},
        {"empty file", "Info.plist", ""},
        {"only line feeds", "Info.plist", "\n\n\n"},
        {"top element is not plist", "Info.plist", "<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>"},
        {"plist compares with case", "Info.plist", "<PLIST><dict></dict></PLIST>"},
        {"plist without dict", "Info.plist", "<plist><array/></plist>"},
        {"broken XML", "Info.plist", "<plist><dict><key>CFBundleVersion</key><string>1.2.3</str"},
        {"unterminated comment", "Info.plist", "<plist><dict><!-- </dict></plist>"},
        {"invalid character reference", "Info.plist", "<plist><dict><key>&#x110000;</key></dict></plist>"},
        {"binary garbage", "Info.plist", std::string("\xEF\xBB\xBF<\x00\xff\x01<?\x80", 10)},
        {"nesting deep enough to exhaust the stack", "Info.plist", deepPlist},
    };
    TempDir dir;
    for (const Row& row : rows) {
        const std::string path =
            row.name ? dir.WriteFile(row.name, row.content) : (dir.Path() / "absent.plist").string();
        PlistReader reader(path);
        EXPECT_FALSE(reader.HasRootDict()) << row.desc;
        EXPECT_EQ(reader.GetBundleVersion(), "") << row.desc;
        EXPECT_EQ(reader.GetStringProperty("CFBundleVersion", "dflt"), "dflt") << row.desc;
    }
    PlistReader folder(dir.Str());
    EXPECT_FALSE(folder.HasRootDict()) << "a folder is not a property list";
}

TEST(PlistReaderTest, DoctypeSubsetsAndEntityDeclarationsAreNotExpanded)
{
    TempDir dir;
    const std::string path = dir.WriteFile("Info.plist",
                                           "<?xml version=\"1.0\"?>\n"
                                           "<!DOCTYPE plist [\n"
                                           "  <!ENTITY lol \"lol\">\n"
                                           "  <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
                                           "  <!ENTITY ext SYSTEM \"file:///etc/passwd\">\n"
                                           "]>\n"
                                           "<plist><dict><key>Name</key><string>&lol2;&ext;</string>"
                                           "<key>CFBundleVersion</key><string>1.2.3</string></dict></plist>\n");
    PlistReader reader(path);
    ASSERT_TRUE(reader.HasRootDict());
    EXPECT_EQ(reader.GetStringProperty("Name", "-"), "&lol2;&ext;");
    EXPECT_EQ(reader.GetBundleVersion(), "1.2.3");
}
