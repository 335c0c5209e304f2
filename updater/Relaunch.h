#pragma once
// Starting the host product again when the updater ends.

#include <string>
#include <vector>

namespace Vandrel::Updater {

// The path to run: the first stored word without one leading and then one trailing double quote.
std::string RelaunchPath(const std::string& quotedPath);

// Replaces the process with the program named by the first word of `commandLine`; every word,
// the first included, reaches it in its stored (quoted) form. Ends the process with status 1
// when execv fails. `commandLine` must not be empty.
[[noreturn]] void Relaunch(const std::vector<std::string>& commandLine);

}  // namespace Vandrel::Updater
