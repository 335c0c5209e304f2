// Reads arbitrary text as the command line of a "run " message to the privileged helper. Aborts when
//  - a line is accepted in any shape other than the package install or the script form, or with a
//    relative path or a control character in its argument vector;
//  - the words of a line do not survive being quoted again by the installer's quoting rule and
//    split back, or an accepted line, rebuilt the way the installer writes it, gives another vector.

#include "HelperCommands.h"
#include "resources/Installer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Vandrel::InstallHelper::CommandPrograms;
using Vandrel::InstallHelper::ParseRunCommand;
using Vandrel::InstallHelper::SplitCommandWords;
using Vandrel::UpdateManager::Installer;

const CommandPrograms kPrograms{"/usr/sbin/installer", "/bin/sh"};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsAbsolute(const std::string& path)
{
    return path.size() > 1 && path.front() == '/';
}

bool HasControlCharacter(const std::vector<std::string>& words)
{
    for (const std::string& word : words) {
        for (const char c : word) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return true;
        }
    }
    return false;
}

std::vector<std::string> Parse(const std::string& line)
{
    std::vector<std::string> argv;
    std::string error;
    if (!ParseRunCommand(line, kPrograms, argv, error))
        argv.clear();
    return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> words;
    std::string error;
    if (SplitCommandWords(line, words, error)) {
        Check(!HasControlCharacter(words));
        std::string requoted;
        for (const std::string& word : words)
            requoted += (requoted.empty() ? "" : " ") + Installer::QuotePath(word);
        std::vector<std::string> again;
        Check(SplitCommandWords(requoted, again, error) && again == words);
    }

    std::vector<std::string> argv;
    if (!ParseRunCommand(line, kPrograms, argv, error))
        return 0;
    Check(!HasControlCharacter(argv));
    if (argv.size() == 6) {
        Check(argv[0] == kPrograms.installer && argv[1] == "-verboseR" && argv[2] == "-target" && argv[3] == "/" &&
              argv[4] == "-pkg" && IsAbsolute(argv[5]));
        Check(Parse(kPrograms.installer + " -verboseR -target / -pkg " + Installer::QuotePath(argv[5])) == argv);
    } else {
        Check(argv.size() == 2 && argv[0] == kPrograms.shell && IsAbsolute(argv[1]));
        Check(Parse("sh " + Installer::QuotePath(argv[1])) == argv);
    }
    std::string all;
    for (const std::string& word : argv)
        all += (all.empty() ? "" : " ") + Installer::QuotePath(word);
    Check(Parse(all) == argv);
    return 0;
}
