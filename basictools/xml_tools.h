#pragma once
// Reading XML files into RapidXML documents.
//
// The document is parsed in place inside a buffer that the caller owns: the nodes point into that
// buffer, so it must outlive the document and must not be changed or moved while the document is
// in use. Keeps no state; callable from any thread on objects that thread owns.

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <string>

namespace Vandrel {

using XmlDocument = rapidxml::xml_document<char>;
using XmlNode = rapidxml::xml_node<char>;

// Deepest element nesting that ReadXml parses. The parser recurses once per level, so a deeper
// document is refused with a parse error instead of overflowing the stack.
constexpr std::size_t kMaxXmlDepth = 256;

// Reads the regular file at `path` line by line and appends each line, without its line feed, to
// `buffer` (carriage returns, tabs and spaces stay), then parses `buffer` in place into `document`.
//   full == false: the parser's default flags; only element and text nodes are kept, character and
//                  entity references are translated, closing tag names are not checked.
//   full == true:  the full flag set; declaration, comment, doctype and processing-instruction nodes
//                  are kept too and closing tag names must match.
// Returns false when the file cannot be opened, is not a regular file (a pipe or device could block
// or never end), or the buffer is empty. Throws rapidxml::parse_error (a std::exception) when the
// text does not parse or nests elements deeper than kMaxXmlDepth.
bool ReadXml(const std::string& path, XmlDocument& document, std::string& buffer, bool full);

// The deepest element nesting that parsing `text` reaches before it ends or fails. Follows the
// parser's own reading of comments, CDATA sections, declarations, processing instructions,
// doctypes, attribute values and closing tags, so markup hidden inside them is not counted and
// fake closing tags cannot hide real depth.
std::size_t XmlNestingDepth(const char* text, bool full);

}  // namespace Vandrel
