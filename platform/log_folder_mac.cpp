/*
 * Gives the per-user log folder under the home folder's Library/Logs, or empty when home is
 * unknown or relative.
 */
#include "LogFolder.h"

#include "FileUtils.h"

namespace Vandrel::Platform {

std::string UserLogFolder()
{
    const std::string home = FileUtils::HomeDirectory().value_or("");
    if (home.empty() || home[0] != '/')
        return {};
    return home + "/Library/Logs/Vandrel";
}

}  // namespace Vandrel::Platform
