/*
 * Turns JSON text or a file into a Boost property tree, and renders strings as JSON literals.
 * ReadJsonFile loads the whole file into memory and hands it to ReadJsonText. ReadJsonText runs
 * JsonNestingDepth on that same text and refuses it when it nests deeper than kMaxJsonDepth. It
 * then parses the text and reissues any parser error under the source's name. JsonQuoted stands
 * apart, and none of these functions share state.
 */
#include "JsonFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace Vandrel {

namespace pt = boost::property_tree;

std::string JsonQuoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::size_t JsonNestingDepth(const std::string& text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    // The parser takes a first byte 0xEF for a UTF-8 byte-order mark and skips three bytes without
    // looking at them; counting from the same place keeps the probe on the text the parser reads.
    const std::size_t start = !text.empty() && static_cast<unsigned char>(text[0]) == 0xEF ? 3 : 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the byte after it, so an escaped quote such as \" does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void ReadJsonFile(const std::string& path, pt::ptree& tree)
{
    boost::system::error_code error;
    // The error_code overload reports a missing path as false instead of throwing, so every
    // failure here surfaces as a json_parser_error.
    if (!boost::filesystem::is_regular_file(path, error))
        throw pt::json_parser_error("cannot open file: not a regular file", path, 0);
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        throw pt::json_parser_error("cannot open file", path, 0);
    // The file is read into one string so that the depth probe and the parser see the same bytes.
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        throw pt::json_parser_error("cannot read file", path, 0);
    ReadJsonText(content.str(), tree, path);
}

void ReadJsonText(const std::string& text, pt::ptree& tree, const std::string& source)
{
    // The probe runs before any parsing, so a refused document leaves `tree` untouched.
    if (JsonNestingDepth(text) > kMaxJsonDepth)
        throw pt::json_parser_error("arrays and objects nested too deeply", source, 0);
    std::istringstream stream(text);
    try {
        pt::read_json(stream, tree);
    } catch (const pt::json_parser_error& e) {
        // Name the source instead of the anonymous stream.
        throw pt::json_parser_error(e.message(), source, e.line());
    }
}

}  // namespace Vandrel
