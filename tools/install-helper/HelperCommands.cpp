/*
 * Turns a helper command line into an argument vector, or into a refusal reason, and into a
 * quoted, length-limited form for the log. SplitCommandWords is the shared reader: it refuses
 * control bytes, splits on blanks and joins plain and double-quoted pieces into words.
 * ParseRunCommand matches those words against the installer form or the script form, and hands any
 * trailing option triples to ParseReleaseOptions, which fills a ReleaseNaming. ShownCommand reads
 * the line with the same splitter and quotes each word back, so the log reflects how the line was
 * read.
 */
#include "HelperCommands.h"

#include "KeysDocument.h"
#include "ReleaseStatement.h"
#include "TextCodes.h"

#include <algorithm>
#include <cstring>

namespace Vandrel::InstallHelper {

namespace {

// strchr also finds the string's terminating NUL, so this relies on IsControl having refused '\0'
// first, as SplitCommandWords does.
bool IsPlainCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._+,:@%=-", c) != nullptr;
}

bool IsControl(char c)
{
    // The unsigned cast keeps bytes from 0x80 up out of this test, so they pass here; outside
    // quotes IsPlainCharacter still refuses them.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Reads the quoted part that starts after the opening quote at `pos`; leaves `pos` after the closing one.
bool ReadQuoted(const std::string& line, std::size_t& pos, std::string& word, std::string& error)
{
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"')
            return true;
        // Only these four characters can be escaped: `\"` adds '"', while `\n` keeps the backslash
        // and then reads 'n' on the next pass.
        if (c == '\\' && pos < line.size() && std::strchr("\"\\$`", line[pos]) != nullptr) {
            word += line[pos++];
            continue;
        }
        // Only unescaped '$' or '`' reach this point; escaped ones were consumed above.
        if (c == '$' || c == '`') {
            error = "shell expansion is not allowed";
            return false;
        }
        word += c;
    }
    error = "unterminated quote";
    return false;
}

bool IsAbsolutePath(const std::string& path)
{
    // A lone "/" is refused by the size test, while "/x" passes.
    return path.size() > 1 && path.front() == '/';
}

constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxLoggedBytes = 300;
const char* const kProductOptionWord = "-product";

bool IsProductName(const std::string& name)
{
    // Refusing a leading '.' keeps "." and ".." out.
    return !name.empty() && name.size() <= kMaxNameBytes && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
           });
}

// Decodes "<base64> <128 hex>" into the bytes (at most `maxBytes`) and their signature.
bool DecodeSigned(const std::string& base64, const std::string& hex, std::size_t maxBytes, std::string& bytes,
                  std::string& signature)
{
    // The length is bounded before decoding: 4 base64 characters per 3 bytes, rounded up. For
    // maxBytes 100 that is 102/3*4 = 136 characters. 128 hex digits decode to a 64-byte signature.
    return base64.size() <= (maxBytes + 2) / 3 * 4 && Signing::FromBase64(base64, bytes) && !bytes.empty() &&
           bytes.size() <= maxBytes && hex.size() == 128 && TextCodes::FromHex(hex, signature);
}

// Reads the options that follow the package in `words` (from `first` on) into `naming`.
bool ParseReleaseOptions(const std::vector<std::string>& words, std::size_t first, ReleaseNaming& naming,
                         std::string& error)
{
    // Each flag lets its option through once; a second use falls to the final else.
    bool product = false, statement = false, keys = false;
    // Options come as triples, so with first 6 the option words sit at 6, 9, 12 and so on.
    for (std::size_t i = first; i < words.size(); i += 3) {
        const std::string& option = words[i];
        // For example, 8 words with i 6 leave only one value, and 8 >= 8 refuses the line.
        if (i + 2 >= words.size()) {
            error = "the option " + option + " needs two values";
            return false;
        }
        const std::string& one = words[i + 1];
        const std::string& two = words[i + 2];
        if (option == kProductOptionWord && !product) {
            product = true;
            if (!IsProductName(one) || !IsProductName(two)) {
                error = "the product type or SKU is not a plain name";
                return false;
            }
            naming.type = one;
            naming.sku = two;
        } else if (option == "-statement" && !statement) {
            statement = true;
            if (!DecodeSigned(one, two, Signing::kMaxStatementBytes, naming.statement, naming.statementSignature)) {
                error = "the statement passed is not base64 of at most " + std::to_string(Signing::kMaxStatementBytes) +
                        " bytes and a signature of 128 hex digits";
                return false;
            }
        } else if (option == "-keys" && !keys) {
            keys = true;
            if (!DecodeSigned(one, two, Signing::kMaxKeysDocumentBytes, naming.keys, naming.keysSignature)) {
                error = "the keys document passed is not base64 of at most " +
                        std::to_string(Signing::kMaxKeysDocumentBytes) + " bytes and a signature of 128 hex digits";
                return false;
            }
        } else {
            error = "unknown or repeated option " + option;
            return false;
        }
    }
    return true;
}

}  // namespace

bool SplitCommandWords(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    // On a refusal `words` may still hold the words read so far.
    words.clear();
    for (const char c : line) {
        if (IsControl(c)) {
            error = "control characters are not allowed";
            return false;
        }
    }
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        std::string word;
        // Plain and quoted pieces join into one word until a blank, so a"b c"d reads as the single
        // word "ab cd".
        while (pos < line.size() && line[pos] != ' ') {
            const char c = line[pos++];
            if (c == '"') {
                if (!ReadQuoted(line, pos, word, error))
                    return false;
            } else if (IsPlainCharacter(c)) {
                word += c;
            } else {
                error = std::string("character '") + c + "' is not allowed outside quotes";
                return false;
            }
        }
        // A lone "" yields an empty word, which is kept.
        words.push_back(word);
    }
    return true;
}

std::string PrintableText(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cut counts input bytes; the suffix gives the full length of the text.
        if (i == kMaxLoggedBytes) {
            out += "...(" + std::to_string(text.size()) + " bytes)";
            break;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        // Each escaped byte becomes four characters, so 0x0A is written as \x0a.
        if (byte < 0x20 || byte >= 0x7F)
            out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
        else
            out += text[i];
    }
    return out;
}

std::string ShownCommand(const std::string& line)
{
    std::vector<std::string> words;
    std::string ignored;
    if (!SplitCommandWords(line, words, ignored))
        return PrintableText(line);
    // words[0] is not compared with the installer here, unlike in ParseRunCommand.
    const bool packageForm =
        words.size() >= 6 && words[1] == "-verboseR" && words[2] == "-target" && words[3] == "/" && words[4] == "-pkg";
    std::string shown;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The signed bytes of an option of the package form (three words from the sixth on) by their length.
        const std::size_t option = i < 6 ? 0 : 6 + (i - 6) / 3 * 3;
        const bool hidden =
            packageForm && option != 0 && option != i && (words[option] == "-statement" || words[option] == "-keys");
        shown += i == 0 ? "" : " ";
        if (hidden) {
            shown += "(" + std::to_string(word.size()) + " bytes)";
        } else if (!word.empty() && std::all_of(word.begin(), word.end(), IsPlainCharacter)) {
            shown += word;
        } else {
            shown += '"';
            for (const char c : word) {
                // These are the escapes ReadQuoted undoes, so reading the shown word back gives
                // the same word.
                if (std::strchr("\"\\$`", c) != nullptr)
                    shown += '\\';
                shown += c;
            }
            shown += '"';
        }
    }
    return PrintableText(shown);
}

bool ParseRunCommand(const std::string& line, const CommandPrograms& programs, std::vector<std::string>& argv,
                     std::string& error)
{
    // The release options are parsed and checked, then dropped.
    ReleaseNaming naming;
    return ParseRunCommand(line, programs, argv, naming, error);
}

bool ParseRunCommand(const std::string& line, const CommandPrograms& programs, std::vector<std::string>& argv,
                     ReleaseNaming& naming, std::string& error)
{
    // The reset means fields from an earlier call never survive a refusal.
    naming = ReleaseNaming{};
    std::vector<std::string> words;
    if (!SplitCommandWords(line, words, error))
        return false;
    const std::vector<std::string> installerOptions = {"-verboseR", "-target", "/", "-pkg"};
    // The installer must match the configured program word for word, followed by exactly these
    // four options.
    if (words.size() >= 6 && words[0] == programs.installer &&
        std::equal(installerOptions.begin(), installerOptions.end(), words.begin() + 1)) {
        if (!IsAbsolutePath(words[5])) {
            error = "the package path is not absolute";
            return false;
        }
        if (!ParseReleaseOptions(words, 6, naming, error))
            return false;
        // argv is rebuilt from fixed words and the package path only; the options stay in
        // `naming`.
        argv = {programs.installer, "-verboseR", "-target", "/", "-pkg", words[5]};
        return true;
    }
    // Two words are the bare script form; five add "-product <type> <sku>". "sh" is accepted, but
    // argv always uses programs.shell.
    if ((words.size() == 2 || words.size() == 5) && (words[0] == "sh" || words[0] == programs.shell)) {
        if (!IsAbsolutePath(words[1])) {
            error = "the script path is not absolute";
            return false;
        }
        // ParseReleaseOptions would also take -statement or -keys, so the script form is limited
        // to -product here.
        if (words.size() == 5 && words[2] != kProductOptionWord) {
            error = "unknown option " + words[2];
            return false;
        }
        if (words.size() == 5 && !ParseReleaseOptions(words, 2, naming, error))
            return false;
        argv = {programs.shell, words[1]};
        return true;
    }
    error = "unknown command form";
    return false;
}

}  // namespace Vandrel::InstallHelper
