/*
 * Strips the quotes from the stored program word to find the executable, then replaces the process
 * with it, passing the quoted words unchanged as its arguments.
 */
#include "Relaunch.h"

#include <unistd.h>

#include <cstdlib>

namespace Vandrel::Updater {

std::string RelaunchPath(const std::string& quotedPath)
{
    std::string path = quotedPath;
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void Relaunch(const std::vector<std::string>& commandLine)
{
    std::vector<char*> arguments;
    arguments.reserve(commandLine.size() + 1);
    for (const std::string& word : commandLine)
        arguments.push_back(const_cast<char*>(word.c_str()));
    // execv needs the argument list to end with a null pointer.
    arguments.push_back(nullptr);
    const std::string path = RelaunchPath(commandLine.front());
    execv(path.c_str(), arguments.data());
    std::exit(1);
}

}  // namespace Vandrel::Updater
