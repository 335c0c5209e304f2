/*
 * Reads the helper's bundle version from a property list through PlistReader.
 */
#include "HelperVersion.h"

#include "PlistReader.h"

namespace Vandrel::IPC {

std::string ReadHelperBundleVersion(const std::string& plistPath)
{
    return PlistReader(plistPath).GetBundleVersion();
}

}  // namespace Vandrel::IPC
