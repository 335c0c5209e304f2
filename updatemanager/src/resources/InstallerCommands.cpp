// How the installer's job files write a path into a log line and run a command line.

#include "resources/InstallerCommands.h"

#include "Process.h"
#include "logger/LogCategories.h"

namespace Vandrel::UpdateManager {

std::string LogQuoted(const std::string& path)
{
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + "\"";
}

int RunCommand(const std::vector<std::string>& argv)
{
    Platform::ProcessOptions options;
    options.captureOutput = true;
    const Platform::ProcessResult result = Platform::RunProcess(argv, options);
    if (!result.started) {
        Log(LogCategory::kInstall, error, "Cannot run ", argv.front(), ": ", result.error);
        return -1;
    }
    if (!result.output.empty())
        Log(LogCategory::kInstall, debug, result.output);
    return result.exitStatus;
}

}  // namespace Vandrel::UpdateManager
