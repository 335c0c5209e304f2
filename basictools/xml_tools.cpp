#include "xml_tools.h"

#include "FileUtils.h"

#include <cstring>
#include <fstream>

namespace Vandrel {

namespace {

static_assert(rapidxml::parse_full == 992, "the full flag set keeps every node kind and checks closing tags");
static_assert(rapidxml::parse_default == 0, "the default flags keep elements and text only");

// The parser's own character classes, so that the depth probe reads names exactly as it does.
using Tables = rapidxml::internal::lookup_tables<0>;

bool IsSpace(char c)
{
    return Tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0;
}
bool IsNameChar(char c)
{
    return Tables::lookup_node_name[static_cast<unsigned char>(c)] != 0;
}
bool IsAttributeNameChar(char c)
{
    return Tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
}

// Walks the text the way the parser does and records how deep the element recursion gets. Every
// Skip* step returns false where the parser would stop with an error; the walk ends there. Where
// the parser would fail but the walk goes on, the result can only grow, never hide real depth.
class DepthProbe {
public:
    DepthProbe(const char* text, bool full) : mText(text), mFull(full) {}

    std::size_t Run()
    {
        for (;;) {
            while (*mText != '\0' && *mText != '<')
                ++mText;  // text content (or stray text at top level)
            if (*mText == '\0' || !SkipMarkup())
                return mDeepest;
        }
    }

private:
    // At a "<": one closing tag, element start, declaration, comment, CDATA, doctype or PI.
    bool SkipMarkup()
    {
        if (mText[1] == '/')
            return SkipClosingTag();
        ++mText;
        if (*mText == '?')
            return SkipQuestionMark();
        if (*mText == '!')
            return SkipExclamationMark();
        return SkipElementStart();
    }

    bool SkipClosingTag()
    {
        mText += 2;
        SkipWhile(IsNameChar);
        SkipWhile(IsSpace);
        if (*mText != '>')
            return false;
        ++mText;
        if (mDepth > 0)
            --mDepth;
        return true;
    }

    bool SkipElementStart()
    {
        const char* name = mText;
        SkipWhile(IsNameChar);
        if (mText == name)
            return false;
        SkipWhile(IsSpace);
        if (!SkipAttributes())
            return false;
        Note(mDepth + 1);
        if (*mText == '>') {
            ++mText;
            ++mDepth;
            return true;
        }
        if (mText[0] == '/' && mText[1] == '>') {
            mText += 2;
            return true;
        }
        return false;
    }

    // name = 'value' or name = "value", repeated; the value ends at the first matching quote.
    bool SkipAttributes()
    {
        while (IsAttributeNameChar(*mText)) {
            SkipWhile(IsAttributeNameChar);
            SkipWhile(IsSpace);
            if (*mText != '=')
                return false;
            ++mText;
            SkipWhile(IsSpace);
            const char quote = *mText;
            if (quote != '\'' && quote != '"')
                return false;
            const char* end = std::strchr(mText + 1, quote);
            if (end == nullptr)
                return false;
            mText = end + 1;
            SkipWhile(IsSpace);
        }
        return true;
    }

    // "<?xml " declaration or a processing instruction.
    bool SkipQuestionMark()
    {
        ++mText;
        const bool declaration = (mText[0] == 'x' || mText[0] == 'X') && (mText[1] == 'm' || mText[1] == 'M') &&
                                 (mText[2] == 'l' || mText[2] == 'L') && IsSpace(mText[3]);
        if (declaration && mFull) {
            // With declaration nodes on, the parser reads attributes and then needs "?>" at once.
            mText += 4;
            SkipWhile(IsSpace);
            if (!SkipAttributes() || mText[0] != '?' || mText[1] != '>')
                return false;
            mText += 2;
            return true;
        }
        return SkipPast("?>");
    }

    bool SkipExclamationMark()
    {
        if (std::strncmp(mText, "!--", 3) == 0) {
            mText += 3;
            return SkipPast("-->");
        }
        if (std::strncmp(mText, "![CDATA[", 8) == 0) {
            mText += 8;
            return SkipPast("]]>");
        }
        if (std::strncmp(mText, "!DOCTYPE", 8) == 0 && IsSpace(mText[8])) {
            mText += 9;
            return SkipDoctype();
        }
        ++mText;
        return SkipPast(">");
    }

    // Up to the first ">" outside square brackets; brackets nest.
    bool SkipDoctype()
    {
        while (*mText != '>') {
            if (*mText == '\0')
                return false;
            if (*mText++ != '[')
                continue;
            for (int brackets = 1; brackets > 0; ++mText) {
                if (*mText == '\0')
                    return false;
                brackets += *mText == '[' ? 1 : *mText == ']' ? -1 : 0;
            }
        }
        ++mText;
        return true;
    }

    bool SkipPast(const char* terminator)
    {
        const char* hit = std::strstr(mText, terminator);
        if (hit == nullptr)
            return false;
        mText = hit + std::strlen(terminator);
        return true;
    }

    void SkipWhile(bool (*predicate)(char))
    {
        while (predicate(*mText))
            ++mText;
    }

    void Note(std::size_t depth)
    {
        if (depth > mDeepest)
            mDeepest = depth;
    }

    const char* mText;
    const bool mFull;
    std::size_t mDepth = 0;
    std::size_t mDeepest = 0;
};

}  // namespace

std::size_t XmlNestingDepth(const char* text, bool full)
{
    return DepthProbe(text, full).Run();
}

bool ReadXml(const std::string& path, XmlDocument& document, std::string& buffer, bool full)
{
    if (!FileUtils::IsRegularFile(path))
        return false;
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    for (std::string line; std::getline(file, line);)
        buffer += line;
    file.close();
    if (buffer.empty())
        return false;

    char* text = buffer.data();
    if (XmlNestingDepth(text, full) > kMaxXmlDepth)
        throw rapidxml::parse_error("elements nested too deeply", text);
    if (full)
        document.parse<rapidxml::parse_full>(text);
    else
        document.parse<rapidxml::parse_default>(text);
    return true;
}

}  // namespace Vandrel
