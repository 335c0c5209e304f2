/*
 * Picks the per-user log folder on Linux from an absolute XDG_STATE_HOME, else under the home
 * folder; empty when neither gives an absolute path.
 */
#include "LogFolder.h"

#include "FileUtils.h"

#include <cstdlib>

namespace Vandrel::Platform {

std::string UserLogFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/vandrel/logs";
    const std::string home = FileUtils::HomeDirectory().value_or("");
    if (home.empty() || home[0] != '/')
        return {};
    return home + "/.local/state/vandrel/logs";
}

}  // namespace Vandrel::Platform
