#pragma once
// LocalProduct: a product as found on disk (by the scanner) or added by hand, and the rule that
// turns version texts into comparable integers.

#include "ProductKey.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

class LocalProduct {
public:
    LocalProduct() = default;
    LocalProduct(const std::string& sku, const std::string& type, const std::string& name, const std::string& version,
                 const std::string& installDirectory);
    LocalProduct(const ProductKey& key, const std::string& name, const std::string& version,
                 const std::string& installDirectory);

    // The property at a "."-separated path, or "" when missing.
    std::string GetStringProperty(const std::string& name) const;
    // The property read as a boolean (true/false/1/0), or `defaultValue` when missing or unreadable.
    bool GetBoolProperty(const std::string& name, bool defaultValue) const;

    // Finds the first uninstaller candidate that exists on disk, unless the installed version is
    // below mUninstallerMinVersion. File-system errors other than "absent" reach the caller.
    void CheckUninstaller();
    // The chosen uninstaller path: "" without candidates; the first one when the index is past the end.
    std::string GetUninstallerPath() const;

    // The rank of an installed version text (Signing::VersionRank, VersionOrder.h): up to four
    // dot-separated 16-bit numbers packed from the highest down; 0 for a text that does not read.
    static std::uint64_t StringVersionToInt(const std::string& text);

    ProductKey mKey;
    std::string mName;
    std::string mVersion;
    std::vector<std::string> mUninstallers;
    bool mHasUninstaller = false;
    std::string mUninstallerMinVersion;
    std::size_t mUninstallerIndex = 0;
    std::string mInstallDirectory;
    bool mGetResources = true;
    boost::property_tree::ptree mProperties;
};

}  // namespace Vandrel::UpdateManager
