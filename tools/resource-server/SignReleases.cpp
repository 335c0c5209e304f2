#include "SignReleases.h"

#include "ReleaseSignature.h"

namespace Vandrel::ResourceServer {

bool SignReleases(const ReleaseFolder& folder, const std::string& privateKeyPath,
                  const std::function<void(const std::string&)>& report, std::size_t& signedCount, std::string& error)
{
    signedCount = 0;
    // A key that cannot be read fails before anything is written, also for an empty folder.
    Signing::PublicKey publicKey{};
    if (!Signing::PublicKeyOf(privateKeyPath, publicKey, error))
        return false;
    for (const auto& installer : folder.AllInstallers()) {
        const std::string path = installer.string();
        if (!Signing::SignFile(privateKeyPath, path, path + Signing::kSignatureSuffix, error))
            return false;
        ++signedCount;
        if (report)
            report("signed " + path);
    }
    return true;
}

}  // namespace Vandrel::ResourceServer
