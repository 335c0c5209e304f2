/*
 * Loads a property list file into an XML document that the reader keeps alive, then answers key
 * lookups in its top-level dictionary. The constructor records the root dict once. GetPropertyNode
 * walks its key elements, GetStringProperty keeps only string values, and GetBundleVersion parses
 * the version text and normalises it.
 */
#include "PlistReader.h"

#include "stlutils.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

namespace Vandrel {

namespace {

std::string NameOf(const XmlNode& node)
{
    // Copies by explicit length, so the result never depends on a terminator after the node's
    // text.
    return std::string(node.name(), node.name_size());
}

std::string TextOf(const XmlNode& node)
{
    return std::string(node.value(), node.value_size());
}

// Reads a version piece as strtoul does in base 10 (leading blanks and a sign accepted, reading
// stops at the first non-digit). False when there are no leading digits or the value overflows.
bool ReadVersionPiece(const std::string& piece, unsigned long& value)
{
    const char* begin = piece.c_str();
    char* end = nullptr;
    // Reset first, since strtoul only sets errno on failure and a stale ERANGE would reject a good
    // piece.
    errno = 0;
    value = std::strtoul(begin, &end, 10);
    return end != begin && errno != ERANGE;
}

}  // namespace

PlistReader::PlistReader(const std::string& path) : mDocument(std::make_unique<XmlDocument>())
{
    try {
        // A false return and an exception both leave mRootDict null, which gives the empty reader.
        if (!ReadXml(path, *mDocument, mBuffer, false))
            return;
    } catch (const std::exception&) {
        return;
    }
    if (XmlNode* plist = mDocument->first_node("plist"))
        mRootDict = plist->first_node("dict");
}

const XmlNode* PlistReader::GetPropertyNode(const std::string& key) const
{
    if (mRootDict == nullptr)
        return nullptr;
    for (const XmlNode* node = mRootDict->first_node("key"); node != nullptr; node = node->next_sibling("key")) {
        if (TextOf(*node) == key)
            return node->next_sibling();
    }
    return nullptr;
}

std::string PlistReader::GetStringProperty(const std::string& key, const std::string& defaultValue) const
{
    const XmlNode* node = GetPropertyNode(key);
    if (node == nullptr || node->type() != rapidxml::node_element || NameOf(*node) != "string")
        return defaultValue;
    return TextOf(*node);
}

std::string PlistReader::GetBundleVersion() const
{
    std::string version = GetStringProperty("CFBundleVersion", "");
    if (version.empty())
        version = GetStringProperty("CFBundleShortVersionString", "");

    std::vector<std::string> pieces;
    stlutils::tokenize(version, pieces, ".");
    if (pieces.size() < 3)
        return {};

    std::string result;
    for (std::size_t i = 0; i < 3; ++i) {
        unsigned long number = 0;
        if (!ReadVersionPiece(pieces[i], number))
            return {};
        result += (i == 0 ? "" : ".") + std::to_string(number);
    }
    unsigned long fourth = 0;
    // A fourth piece that fails to read is dropped rather than treated as an error: "1.2.3.beta"
    // gives "1.2.3".
    if (pieces.size() > 3 && ReadVersionPiece(pieces[3], fourth))
        result += "." + std::to_string(fourth);
    return result;
}

}  // namespace Vandrel
