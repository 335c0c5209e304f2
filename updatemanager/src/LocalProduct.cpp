/*
 * Holds one product's identity, installed version, uninstaller candidates and free-form
 * properties. CheckUninstaller sets mUninstallerIndex and mHasUninstaller, and GetUninstallerPath
 * then reads the index.
 */
#include "LocalProduct.h"

#include "VersionOrder.h"

#include <boost/filesystem/operations.hpp>

namespace Vandrel::UpdateManager {

LocalProduct::LocalProduct(const std::string& sku, const std::string& type, const std::string& name,
                           const std::string& version, const std::string& installDirectory)
    : mKey(sku, type), mName(name), mVersion(version), mInstallDirectory(installDirectory)
{
}

LocalProduct::LocalProduct(const ProductKey& key, const std::string& name, const std::string& version,
                           const std::string& installDirectory)
    : mKey(key), mName(name), mVersion(version), mInstallDirectory(installDirectory)
{
}

std::string LocalProduct::GetStringProperty(const std::string& name) const
{
    return mProperties.get<std::string>(name, "");
}

bool LocalProduct::GetBoolProperty(const std::string& name, bool defaultValue) const
{
    // get_optional<bool> is empty both for a missing path and for a value that does not convert,
    // so both cases give defaultValue.
    return mProperties.get_optional<bool>(name).value_or(defaultValue);
}

void LocalProduct::CheckUninstaller()
{
    // Reset first, so when no candidate is found the product reports index 0 and no uninstaller.
    mUninstallerIndex = 0;
    mHasUninstaller = false;
    if (mUninstallers.empty())
        return;
    // Ranks compare numerically part by part, so 1.10 ranks above 1.9.
    if (!mUninstallerMinVersion.empty() && StringVersionToInt(mVersion) < StringVersionToInt(mUninstallerMinVersion))
        return;
    for (std::size_t i = 0; i < mUninstallers.size(); ++i) {
        if (boost::filesystem::exists(mUninstallers[i])) {
            mHasUninstaller = true;
            mUninstallerIndex = i;
            return;
        }
    }
}

std::string LocalProduct::GetUninstallerPath() const
{
    if (mUninstallers.empty())
        return {};
    // Guards against an index left past the end after mUninstallers shrank.
    return mUninstallerIndex < mUninstallers.size() ? mUninstallers[mUninstallerIndex] : mUninstallers.front();
}

std::uint64_t LocalProduct::StringVersionToInt(const std::string& text)
{
    return Signing::VersionRank(text);
}

}  // namespace Vandrel::UpdateManager
