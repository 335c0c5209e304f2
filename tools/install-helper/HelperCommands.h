#pragma once
// The command forms the privileged helper accepts, and how it reads their words. Nothing here runs
// anything: the result is the argument vector to exec, or the reason for a refusal.
//
// Words are separated by single or repeated blanks. Outside double quotes only letters, digits and
// "/._+,:@%=-" may appear. Inside double quotes any printable byte may appear; a backslash before
// '"', '\', '$' or '`' stands for that character, before anything else it stays a backslash; an
// unescaped '$' or '`' (expansion in a shell) is refused. Control characters are refused everywhere.
//
// Accepted forms (the path must be absolute):
//   <installer> -verboseR -target / -pkg <package>   -> { installer, "-verboseR", "-target", "/", "-pkg", package }
//   sh <script>   (or <shell> <script>)              -> { shell, script }
// where <installer> and <shell> are the programs of the helper's service description.

#include <string>
#include <vector>

namespace Vandrel::InstallHelper {

// Splits a command line into words; false with the reason in `error`.
bool SplitCommandWords(const std::string& line, std::vector<std::string>& words, std::string& error);

struct CommandPrograms {
    std::string installer;
    std::string shell;
};

// The argument vector for one of the accepted forms; false with the reason in `error`.
bool ParseRunCommand(const std::string& line, const CommandPrograms& programs, std::vector<std::string>& argv,
                     std::string& error);

}  // namespace Vandrel::InstallHelper
