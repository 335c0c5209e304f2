/*
 * Measures and hashes a downloaded file, giving 0 or "" on failure.
 */
#include "resources/Check.h"

#include "Digests.h"
#include "FileUtils.h"

namespace Vandrel::UpdateManager::Check {

std::int64_t ComputeSize(const boost::filesystem::path& file)
{
    return static_cast<std::int64_t>(FileUtils::FileSize(file.string()));
}

std::string ComputeChecksum(const boost::filesystem::path& file)
{
    std::string hex;
    std::string reason;
    // The failure reason is dropped, so only an empty result signals failure.
    return Digests::Md5OfFile(file.string(), hex, reason) ? hex : std::string();
}

}  // namespace Vandrel::UpdateManager::Check
