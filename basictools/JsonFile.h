#pragma once
// Reading JSON files into a property tree, in which every value is text, and writing JSON text.
//
// Boost's JSON reader recurses once per nested array or object, so a document that nests deeper
// than kMaxJsonDepth is refused before parsing instead of overflowing the stack. Keeps no state.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

namespace Vandrel {

constexpr std::size_t kMaxJsonDepth = 256;

// Reads JSON `text` into `tree`. Throws boost::property_tree::json_parser_error (its file name is
// `source`) when the text does not parse or nests deeper than kMaxJsonDepth.
void ReadJsonText(const std::string& text, boost::property_tree::ptree& tree, const std::string& source = "");

// Reads the regular file at `path` into `tree`. Throws boost::property_tree::json_parser_error
// (its text names the file and line) when the file is not a regular file (a pipe or device could
// block or never end), cannot be read, does not parse, or nests deeper than kMaxJsonDepth.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

// `text` as a JSON string literal, in double quotes: '"', '\' and '/' get a backslash, control
// characters the short escape JSON has for them or else "\u00xx" (lowercase hex), and every other
// byte (UTF-8 included) is kept. Confirm files are written with it, byte for byte in this form;
// boost's writer (the resource server's) differs in writing "\u00XX" in uppercase.
std::string JsonQuoted(const std::string& text);

// The deepest array/object nesting in `text`, ignoring brackets inside strings and, as the parser
// does, the three bytes of a byte-order mark (any text whose first byte is 0xEF).
std::size_t JsonNestingDepth(const std::string& text);

}  // namespace Vandrel
