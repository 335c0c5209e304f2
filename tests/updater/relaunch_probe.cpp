// Parses its arguments as the updater does and relaunches the words after "--" exactly as the
// updater's main does after a completed install.
#include "CommandLine.h"
#include "Relaunch.h"

int main(int argc, char* argv[])
{
    const auto commandLine = Vandrel::Updater::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!commandLine)
        Vandrel::Updater::PrintUsageAndExit();
    if (commandLine->mRelaunch.empty())
        return 3;
    Vandrel::Updater::Relaunch(commandLine->mRelaunch);
}
