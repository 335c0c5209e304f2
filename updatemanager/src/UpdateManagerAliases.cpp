// Product aliases: second keys under which a product of the table is known, read from the
// "aliases" member of the scanner definition file. Every operation that takes a key from a caller
// resolves it here first.

#include "UpdateManager.h"

#include "JsonFile.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Vandrel::UpdateManager {

bool UpdateManager::AddProductAlias(const ProductKey& alias, const ProductKey& dest)
{
    if (mProducts.count(alias) != 0) {
        Log(LogCategory::kUpdateManager, error, Messages::kCannotAddAlias, alias.mSku, ",", alias.mType,
            Messages::kAliasIsProduct);
        return false;
    }
    const auto destination = mProducts.find(dest);
    if (destination == mProducts.end()) {
        Log(LogCategory::kUpdateManager, error, Messages::kCannotAddAlias, alias.mSku, ",", alias.mType,
            Messages::kAliasDestination, dest.mSku, ",", dest.mType, Messages::kAliasNoDestination);
        return false;
    }
    // An alias that moves leaves the alias set of its earlier destination.
    const auto earlier = mProductAliases.find(alias);
    if (earlier != mProductAliases.end() && earlier->second != dest) {
        const auto previous = mProducts.find(earlier->second);
        if (previous != mProducts.end())
            previous->second.mDescription.mAliases.erase(alias);
    }
    destination->second.mDescription.mAliases.insert(alias);
    mProductAliases[alias] = dest;
    return true;
}

const ProductKey& UpdateManager::GetAliasDest(const ProductKey& key) const
{
    const auto it = mProductAliases.find(key);
    return it == mProductAliases.end() ? key : it->second;
}

ProductKey UpdateManager::GetAliasDest(ProductKey&& key) const
{
    const auto it = mProductAliases.find(key);
    if (it == mProductAliases.end())
        return std::move(key);
    return it->second;
}

void UpdateManager::ParseAliases(const std::string& path)
{
    if (path.empty())
        return;
    boost::system::error_code failure;
    if (!fs::exists(path, failure)) {
        Log(LogCategory::kUpdateManager, warning, Messages::kNoAliasFile, path);
        return;
    }
    try {
        pt::ptree root;
        ReadJsonFile(path, root);
        const boost::optional<pt::ptree&> aliases = root.get_child_optional("aliases");
        if (!aliases)
            return;
        // The property tree keeps every value as text, so numbers read as their text.
        for (const auto& entry : *aliases) {
            const pt::ptree& fields = entry.second;
            const ProductKey alias(fields.get<std::string>("alias"),
                                   fields.get<std::string>("alias_type", ProductType::kSoft));
            const ProductKey dest(fields.get<std::string>("dest"),
                                  fields.get<std::string>("dest_type", ProductType::kSoft));
            AddProductAlias(alias, dest);
        }
    } catch (const pt::ptree_error& e) {
        Log(LogCategory::kUpdateManager, error, Messages::kJsonException, path, ": ", e.what());
    }
}

}  // namespace Vandrel::UpdateManager
