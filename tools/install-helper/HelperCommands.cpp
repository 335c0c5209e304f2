#include "HelperCommands.h"

#include <algorithm>
#include <cstring>

namespace Vandrel::InstallHelper {

namespace {

bool IsPlainCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._+,:@%=-", c) != nullptr;
}

bool IsControl(char c)
{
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
        if (c == '\\' && pos < line.size() && std::strchr("\"\\$`", line[pos]) != nullptr) {
            word += line[pos++];
            continue;
        }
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
    return path.size() > 1 && path.front() == '/';
}

}  // namespace

bool SplitCommandWords(const std::string& line, std::vector<std::string>& words, std::string& error)
{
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
        words.push_back(word);
    }
    return true;
}

bool ParseRunCommand(const std::string& line, const CommandPrograms& programs, std::vector<std::string>& argv,
                     std::string& error)
{
    std::vector<std::string> words;
    if (!SplitCommandWords(line, words, error))
        return false;
    const std::vector<std::string> installerOptions = {"-verboseR", "-target", "/", "-pkg"};
    if (words.size() == 6 && words[0] == programs.installer &&
        std::equal(installerOptions.begin(), installerOptions.end(), words.begin() + 1)) {
        if (!IsAbsolutePath(words[5])) {
            error = "the package path is not absolute";
            return false;
        }
        argv = {programs.installer, "-verboseR", "-target", "/", "-pkg", words[5]};
        return true;
    }
    if (words.size() == 2 && (words[0] == "sh" || words[0] == programs.shell)) {
        if (!IsAbsolutePath(words[1])) {
            error = "the script path is not absolute";
            return false;
        }
        argv = {programs.shell, words[1]};
        return true;
    }
    error = "unknown command form";
    return false;
}

}  // namespace Vandrel::InstallHelper
