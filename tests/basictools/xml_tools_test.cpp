/*
 * Tests for ReadXml and XmlNestingDepth. ReadXml takes a path, a document and a buffer. It returns
 * false for a missing, empty or folder path, throws rapidxml::parse_error for bad markup, and uses
 * its last flag to choose lax or full parsing. The nesting tests check that the depth count
 * ignores markup inside comments, CDATA, attributes, processing instructions and doctype subsets.
 * That count is what lets ReadXml refuse nesting deeper than kMaxXmlDepth before parsing.
 */
#include "xml_tools.h"
#include "PlistReader.h"
#include "TempDir.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace Vandrel;
using TestSupport::TempDir;

namespace {

// Joins count copies of unit, reserving the full length once; for example Repeat("<a>", 3) gives
// "<a><a><a>", and a count of 0 gives an empty string.
std::string Repeat(const std::string& unit, std::size_t count)
{
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

}  // namespace

TEST(ReadXmlTest, DropsLineFeedsAndReportsUnreadableFiles)
{
    TempDir dir;
    XmlDocument document;
    std::string buffer;
    ASSERT_TRUE(ReadXml(dir.WriteFile("a.xml", "<a>one\r\ntwo\nthree</a>\n"), document, buffer, false));
    // "\r\n" loses only its line feed, so the carriage return stays and "one\r" runs straight into
    // "two".
    EXPECT_EQ(std::string(document.first_node("a")->value()), "one\rtwothree");

    XmlDocument other;
    std::string empty;
    EXPECT_FALSE(ReadXml((dir.Path() / "absent.xml").string(), other, empty, false));
    // A file holding only line feeds is empty once they are dropped, and counts as unreadable
    // rather than as a parse error.
    EXPECT_FALSE(ReadXml(dir.WriteFile("empty.xml", "\n\n"), other, empty, false));
    EXPECT_FALSE(ReadXml(dir.Str(), other, empty, false)) << "a folder";
    // Bad markup is reported by the thrown exception, not by a false return.
    EXPECT_THROW(ReadXml(dir.WriteFile("broken.xml", "<a><b></a"), other, empty, false), rapidxml::parse_error);
}

// With the lax flag, the declaration, doctype, comment and processing instruction are skipped, so
// the first nodes found are elements.
TEST(ReadXmlTest, FullFlagsKeepEveryNodeAndCheckClosingTags)
{
    TempDir dir;
    const std::string path =
        dir.WriteFile("a.xml", "<?xml version=\"1.0\"?><!DOCTYPE a><a><!--note--><?pi data?><b/></a>");
    {
        XmlDocument document;
        std::string buffer;
        ASSERT_TRUE(ReadXml(path, document, buffer, false));
        EXPECT_EQ(document.first_node()->type(), rapidxml::node_element);
        EXPECT_EQ(document.first_node("a")->first_node()->type(), rapidxml::node_element);
    }
    {
        XmlDocument document;
        std::string buffer;
        ASSERT_TRUE(ReadXml(path, document, buffer, true));
        const XmlNode* node = document.first_node();
        EXPECT_EQ(node->type(), rapidxml::node_declaration);
        EXPECT_EQ(node->next_sibling()->type(), rapidxml::node_doctype);
        const XmlNode* child = document.first_node("a")->first_node();
        EXPECT_EQ(child->type(), rapidxml::node_comment);
        EXPECT_EQ(child->next_sibling()->type(), rapidxml::node_pi);
    }
    const std::string mismatched = dir.WriteFile("m.xml", "<a><b></c></a>");
    XmlDocument lax;
    XmlDocument strict;
    std::string laxBuffer;
    std::string strictBuffer;
    EXPECT_TRUE(ReadXml(mismatched, lax, laxBuffer, false));
    // A closing tag that names another element passes the lax read but throws under full flags.
    EXPECT_THROW(ReadXml(mismatched, strict, strictBuffer, true), rapidxml::parse_error);
}

// Each fake-closer unit repeated 5 times gives depth 5, because its "</a>" sits where the parser
// reads no markup. The "?>" inside the quoted declaration attribute only ends the declaration
// under default flags; the rest then closes the first element, so the depth is 1.
TEST(XmlNestingDepthTest, CountsWhatTheParserRecursesInto)
{
    struct Row {
        const char* desc;
        std::string text;
        bool full;
        std::size_t expected;
    } rows[] = {
        {"plain nesting", "<a><b><c/></b></a>", false, 3},
        {"siblings do not add", "<a><b/><b></b><b x='1'/></a>", false, 2},
        {"markup in a comment", "<a><!-- <b><c><d> --></a>", false, 1},
        {"markup in CDATA", "<a><![CDATA[<b><c>]]></a>", false, 1},
        {"markup in attributes", "<a x='<b><c>' y=\"<d>\"></a>", false, 1},
        {"markup in a doctype subset", "<!DOCTYPE a [<!ELEMENT b ANY><!ENTITY c '<d>'>]><a><b/></a>", false, 2},
        {"fake closer in a comment", Repeat("<a><!--</a>-->", 5), false, 5},
        {"fake closer in CDATA", Repeat("<a><![CDATA[</a>]]>", 5), false, 5},
        {"fake closer in an attribute", Repeat("<a x='</a>'>", 5), false, 5},
        {"fake closer in a processing instruction", Repeat("<a><?p </a>?>", 5), false, 5},
        {"fake closer in a doctype subset", Repeat("<a><!DOCTYPE x [</a>]>", 5), false, 5},
        {"fake closer in an unknown <! node", Repeat("<a><!x </a>", 5), false, 5},
        {"declaration attributes read with full flags", Repeat("<a><?xml v='?></a>'?>", 5), true, 5},
        {"declaration skipped to its first ?> with default flags", Repeat("<a><?xml v='?></a>'?>", 5), false, 1},
        {"reading stops where the parser fails", "<a><b <c><d><e>", false, 2},
    };
    for (const Row& row : rows)
        EXPECT_EQ(XmlNestingDepth(row.text.c_str(), row.full), row.expected) << row.desc;
}

// Exactly kMaxXmlDepth levels read; one more, or deep input with hidden closers under either flag,
// must throw before recursion goes that deep.
TEST(ReadXmlTest, RefusesNestingThatWouldExhaustTheStack)
{
    TempDir dir;
    XmlDocument document;
    std::string buffer;
    EXPECT_TRUE(ReadXml(dir.WriteFile("limit.xml", Repeat("<a>", kMaxXmlDepth) + Repeat("</a>", kMaxXmlDepth)),
                        document, buffer, false));

    for (const bool full : {false, true}) {
        for (const std::string unit : {"<a>", "<a><!--</a>-->", "<a x='</a>'>"}) {
            XmlDocument deep;
            std::string deepBuffer;
            // The same file name is overwritten on each pass.
            const std::string path = dir.WriteFile("deep.xml", Repeat(unit, 300000));
            EXPECT_THROW(ReadXml(path, deep, deepBuffer, full), rapidxml::parse_error) << unit;
        }
    }
    XmlDocument over;
    std::string overBuffer;
    EXPECT_THROW(ReadXml(dir.WriteFile("over.xml", Repeat("<a>", kMaxXmlDepth + 1)), over, overBuffer, false),
                 rapidxml::parse_error);
}

// Inputs that once crashed or hung a reader stay here and are read on every run.
TEST(XmlRegressionTest, KeptInputsReadWithoutHarm)
{
    namespace fs = boost::filesystem;
    std::size_t files = 0;
    // Each kept file goes through PlistReader and then ReadXml with both flags, and only a crash
    // or hang counts as failure.
    for (const fs::directory_entry& entry : fs::directory_iterator(PLIST_REGRESSION_DIR)) {
        const std::string path = entry.path().string();
        PlistReader reader(path);
        (void)reader.GetBundleVersion();
        for (const bool full : {false, true}) {
            XmlDocument document;
            std::string buffer;
            try {
                ReadXml(path, document, buffer, full);
            } catch (const std::exception&) {
                // a parse error is a fine answer; a crash is not
            }
        }
        ++files;
    }
    // An empty or missing folder of inputs would otherwise let this test pass without reading
    // anything.
    EXPECT_GT(files, 0u);
}
