#pragma once
// Scanner: reads the scanner definition file (JSON) into a key-sorted list of products and, per
// product key, the ordered set of version finders built from the product's rules; on request it
// runs the finders and fills in the installed version of one product or of all of them.
//
// The file may define macros (named templates a product can start from), free properties that feed
// placeholders such as "<name>" in paths, per-platform rule lists ("rules_" + the platform word),
// general rules, and uninstaller paths. A failed load leaves the scanner not initialised; nothing
// escapes Load or Scan. Used only on the update manager's thread; owned by the update manager.

#include "LocalProduct.h"
#include "ProductKey.h"
#include "scanner/VersionFinder.h"

#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

class Scanner {
public:
    using Products = std::vector<LocalProduct>;

    // Loads `path` unless it is empty. `platform` selects the platform rules and uninstaller values.
    Scanner(const std::string& path, const std::string& platform);
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Not initialised, then loads `path`; an empty path returns false without reading anything.
    bool Reload(const std::string& path);
    // True also when products were skipped or "scanner" is missing; false when the file is
    // missing (the previous content stays), is not valid JSON, or names an unknown macro (the
    // scanner is then empty).
    bool Load(const std::string& path);
    bool IsInitialized() const { return mInitialized; }

    // Whether a product with this key was loaded.
    bool HasDefinition(const ProductKey& key) const { return mVersionFinders.count(key) != 0; }
    // The rules of `key`, or null when the file does not define it.
    const VersionFinderSet* GetVersionFinders(const ProductKey& key) const;

    // Reads the version of the first product with `key` now and returns a copy of it. An unknown
    // key gives a product with an empty name and the version "not_installed", which is not stored.
    LocalProduct Scan(const ProductKey& key);
    // Reads the version of every product.
    Products& Scan();
    const Products& GetScannedProducts() const { return mScannedProducts; }

    // The first product with `key` in a key-sorted list, or end.
    static Products::iterator FindProduct(Products& products, const ProductKey& key);
    static Products::const_iterator FindProduct(const Products& products, const ProductKey& key);

    const std::string& GetScannerFileVersion() const { return mScannerFileVersion; }
    const ProductKey& GetScannerFileProductKey() const { return mScannerFileProductKey; }

    // The key of a product definition: exactly one of "product_id" (an integer) and "sku", own or
    // from the macro; "type" defaults to "soft". Throws a property-tree error otherwise.
    static ProductKey GetProductKey(const boost::property_tree::ptree& node, const boost::property_tree::ptree& macro);

    // Adds one product definition. Throws a property-tree error for a bad definition (nothing of it
    // is stored) and CException for an unknown macro.
    void AddProduct(const boost::property_tree::ptree& node);
    // Appends the finder of one rule object (read by its first member only) to `set`.
    void AddVersionFinder(VersionFinderSet& set, const boost::property_tree::ptree& rule, const LocalProduct& product);

    // Replaces "<name>", "<sku>", "<product_id>", "<type>" and "<property>" (a top-level property
    // that occurs exactly once) in one pass; other bracketed text is kept.
    static std::string ReplaceProductProperties(const std::string& text, const LocalProduct& product);

private:
    void Clear();
    void ReadDefinitions(const boost::property_tree::ptree& root);
    void SortAndReportDuplicates();
    std::string GetPlatformValue(const std::string& name, const boost::property_tree::ptree& node,
                                 const boost::property_tree::ptree& macro, const LocalProduct& product) const;
    void AddRules(const std::string& name, const boost::property_tree::ptree& node,
                  const boost::property_tree::ptree& macro, VersionFinderSet& set, const LocalProduct& product);

    std::string mPlatform;
    Products mScannedProducts;
    std::map<ProductKey, VersionFinderSet> mVersionFinders;
    bool mInitialized = false;
    ProductKey mScannerFileProductKey;
    std::string mScannerFileVersion;
    std::map<std::string, boost::property_tree::ptree> mMacros;
};

// Own-then-macro lookups: `name` is a "."-separated path, looked up in `node`, then in `macro`.
// A value that is present but does not read as T counts as missing.
template <class T>
boost::optional<T> GetPropertyOptional(const std::string& name, const boost::property_tree::ptree& node,
                                       const boost::property_tree::ptree& macro)
{
    if (boost::optional<T> own = node.get_optional<T>(name))
        return own;
    return macro.get_optional<T>(name);
}

template <class T>
T GetProperty(const std::string& name, const boost::property_tree::ptree& node,
              const boost::property_tree::ptree& macro, const T& defaultValue)
{
    return GetPropertyOptional<T>(name, node, macro).value_or(defaultValue);
}

// Without a default a missing value raises the property tree's path error ("No such node (name)").
template <class T>
T GetProperty(const std::string& name, const boost::property_tree::ptree& node,
              const boost::property_tree::ptree& macro)
{
    if (boost::optional<T> value = GetPropertyOptional<T>(name, node, macro))
        return *value;
    throw boost::property_tree::ptree_bad_path("No such node", boost::property_tree::ptree::path_type(name));
}

}  // namespace Vandrel::UpdateManager
