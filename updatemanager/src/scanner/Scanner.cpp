/*
 * Loads the scanner definition JSON into a list of products and one version-finder set per product
 * key, and runs those finders on request. Load checks that the file exists, clears the old
 * content, parses the file and hands the root to ReadDefinitions, which reads the version, the
 * "self" key and the macros before building each product through AddProduct. Each product merges
 * its own values over those of the macro it names, and its rules become finders keyed by its
 * product key. Load then stable-sorts the products by key; FindProduct and Scan(key) binary-search
 * that order, so products added outside Load are not found reliably until the list is sorted
 * again.
 */
#include "scanner/Scanner.h"

#include "CException.h"
#include "CTiming.h"
#include "JsonFile.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "stlutils.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>

namespace Vandrel::UpdateManager {

namespace pt = boost::property_tree;

namespace {

// Used both as the logged text and as the CException message, each time followed by the macro
// name.
const char* const kUnknownMacro = "Scanner definition file: Unknown macro ";

template <class... Parts>
void Log(ELogLevel level, const Parts&... parts)
{
    Log(LogCategory::kUpdateManager, level, parts...);
}

// Static, so that references taken from it (the macro pointer in AddProduct, the default of
// get_child) stay valid after the call returns.
const pt::ptree& EmptyTree()
{
    static const pt::ptree empty;
    return empty;
}

// A member with neither a value nor children, such as "uninstaller": "", counts as absent.
bool IsEmptyTree(const pt::ptree& tree)
{
    return tree.data().empty() && tree.empty();
}

// Probes the uninstaller paths. A file-system error (a path too long, a folder that may not be
// read) means no usable uninstaller rather than a failed load or scan.
void CheckUninstallerOf(LocalProduct& product)
{
    // On a file-system error the index is reset along with the flag, so no stale uninstaller index
    // survives.
    try {
        product.CheckUninstaller();
    } catch (const boost::filesystem::filesystem_error& e) {
        product.mHasUninstaller = false;
        product.mUninstallerIndex = 0;
        Log(warning, "Could not check the uninstaller of (", product.mKey.mSku, ",", product.mKey.mType,
            "): ", e.what());
    }
}

// Binary search in a key-sorted range: the first product with `key`, or `end`.
template <class Iterator>
Iterator FindByKey(Iterator begin, Iterator end, const ProductKey& key)
{
    // Requires the range to be sorted by mKey; with equal keys lower_bound returns the earliest,
    // which after the stable sort is the one defined first in the file.
    const Iterator found = std::lower_bound(
        begin, end, key, [](const LocalProduct& product, const ProductKey& k) { return product.mKey < k; });
    return found != end && found->mKey == key ? found : end;
}

}  // namespace

Scanner::Scanner(const std::string& path, const std::string& platform) : mPlatform(platform)
{
    if (!path.empty())
        mInitialized = Load(path);
}

bool Scanner::Reload(const std::string& path)
{
    // The flag drops before the path check, so an empty path leaves the old products in place but
    // reports the scanner as not initialised.
    mInitialized = false;
    if (path.empty())
        return false;
    mInitialized = Load(path);
    return mInitialized;
}

bool Scanner::Load(const std::string& path)
{
    mInitialized = false;
    if (!path.empty()) {
        boost::system::error_code error;
        const boost::filesystem::file_type type = boost::filesystem::status(path, error).type();
        // Both early returns come before Clear, so the previous products stay while mInitialized
        // is already false.
        if (type == boost::filesystem::file_not_found) {
            Log(warning, "Could not find scanner definition file: ", path);
            return false;
        }
        if (type == boost::filesystem::status_error)
            return false;  // the check itself failed, e.g. a folder on the way may not be read
    }
    // From here on any failure leaves the scanner empty, for example a file that is not valid
    // JSON.
    Clear();

    pt::ptree root;
    try {
        ReadJsonFile(path, root);
    } catch (const pt::ptree_error& e) {
        Log(error, Messages::kJsonException, path, ": ", e.what());
        return false;
    }
    // A property-tree error escaping ReadDefinitions is only logged, and the load still succeeds
    // with whatever was read before it.
    try {
        ReadDefinitions(root);
    } catch (const pt::ptree_error& e) {
        Log(error, "'scanner' node not found in scanner definition file: ", e.what());
    } catch (const CException&) {
        // AddProduct has logged the unknown macro; a file that names one does not load.
        Clear();
        return false;
    }
    // Must run before mInitialized is set: FindProduct's binary search depends on this order.
    SortAndReportDuplicates();
    mInitialized = true;
    return true;
}

void Scanner::Clear()
{
    mScannedProducts.clear();
    mVersionFinders.clear();
    mScannerFileProductKey = ProductKey();
    mScannerFileVersion.clear();
    mMacros.clear();
}

void Scanner::ReadDefinitions(const pt::ptree& root)
{
    mScannerFileVersion = root.get_optional<std::string>("version").value_or("");
    // The self key is read with no macro, since macros are not read yet.
    if (boost::optional<const pt::ptree&> self = root.get_child_optional("self"))
        mScannerFileProductKey = GetProductKey(*self, EmptyTree());
    // A later macro with the same name overwrites an earlier one.
    if (boost::optional<const pt::ptree&> macros = root.get_child_optional("macros")) {
        for (const pt::ptree::value_type& macro : *macros)
            mMacros[macro.first] = macro.second;
    }
    // The missing "scanner" node raises here; a bad product is logged and skipped while the others
    // still load.
    for (const pt::ptree::value_type& product : root.get_child("scanner")) {
        try {
            AddProduct(product.second);
        } catch (const pt::ptree_error& e) {
            Log(warning, "Bad scanner definition for product '", product.second.get<std::string>("name", ""),
                "': ", e.what());
        }
    }
}

void Scanner::SortAndReportDuplicates()
{
    const auto byKey = [](const LocalProduct& a, const LocalProduct& b) { return a.mKey < b.mKey; };
    // stable_sort keeps the file order among equal keys; only the first duplicate pair is logged.
    std::stable_sort(mScannedProducts.begin(), mScannedProducts.end(), byKey);
    const auto duplicate =
        std::adjacent_find(mScannedProducts.begin(), mScannedProducts.end(),
                           [](const LocalProduct& a, const LocalProduct& b) { return a.mKey == b.mKey; });
    if (duplicate != mScannedProducts.end())
        Log(error, "Duplicate product in scanner file! ", "sku: ", duplicate->mKey.mSku,
            " type: ", duplicate->mKey.mType);
}

ProductKey Scanner::GetProductKey(const pt::ptree& node, const pt::ptree& macro)
{
    const boost::optional<int> id = GetPropertyOptional<int>("product_id", node, macro);
    const boost::optional<std::string> sku = GetPropertyOptional<std::string>("sku", node, macro);
    // Both present or both missing throws; the two may come from different sources, e.g.
    // product_id of its own and sku from the macro. {"product_id": 42} gives the sku "42".
    if (id.has_value() == sku.has_value())
        throw pt::ptree_error("product requires product_id (int) OR sku (string).");
    return ProductKey(id ? std::to_string(*id) : *sku,
                      GetProperty<std::string>("type", node, macro, ProductType::kSoft));
}

void Scanner::AddProduct(const pt::ptree& node)
{
    // The macro name is read from the product's own node only.
    const std::string macroName = node.get<std::string>("macro", "");
    const pt::ptree* macro = &EmptyTree();
    if (!macroName.empty()) {
        const auto found = mMacros.find(macroName);
        if (found == mMacros.end()) {
            Log(error, kUnknownMacro, macroName);
            throw CException(kUnknownMacro + macroName, __FILE__, __LINE__);
        }
        macro = &found->second;
    }

    // Everything up to the push below may throw, and then nothing of the product is stored.
    LocalProduct product(GetProductKey(node, *macro), "", "", "");
    // No default: a missing name throws ptree_bad_path and the product is skipped.
    product.mName = GetProperty<std::string>("name", node, *macro);
    product.mGetResources = GetProperty<bool>("get_resources", node, *macro, true);
    product.mVersion = VersionFinder::kNotInstalled;
    // Starts from the macro's properties; an own property replaces the first one with the same
    // name or is appended. Macro {a:1,b:2} plus own {b:3,c:4} gives {a:1,b:3,c:4}.
    product.mProperties = macro->get_child("properties", EmptyTree());
    for (const pt::ptree::value_type& property : node.get_child("properties", EmptyTree())) {
        const auto existing = product.mProperties.find(property.first);
        if (existing != product.mProperties.not_found())
            existing->second = property.second;
        else
            product.mProperties.push_back(property);
    }
    // Runs after name and properties are set, because the placeholders are filled from them; the
    // result is split at ';'.
    stlutils::tokenize(GetPlatformValue("uninstaller", node, *macro, product), product.mUninstallers, ";");
    product.mUninstallerMinVersion = GetPlatformValue("uninstaller_min_version", node, *macro, product);
    CheckUninstallerOf(product);

    mScannedProducts.push_back(product);
    // operator[] creates the set on first use; a second product with the same key appends its
    // rules to the set of the first.
    VersionFinderSet& set = mVersionFinders[product.mKey];
    // Platform rules go in before the general rules, so they come first in the set.
    if (!mPlatform.empty())
        AddRules("rules_" + mPlatform, node, *macro, set, product);
    AddRules("rules", node, *macro, set, product);
    Log(info, set.GetFinders().size(), " scan rules to find (", product.mKey.mSku, ",", product.mKey.mType, ")");
}

void Scanner::AddRules(const std::string& name, const pt::ptree& node, const pt::ptree& macro, VersionFinderSet& set,
                       const LocalProduct& product)
{
    // The own list replaces the macro's entirely; the two are never merged.
    boost::optional<const pt::ptree&> rules = node.get_child_optional(name);
    if (!rules)
        rules = macro.get_child_optional(name);
    if (!rules)
        return;
    for (const pt::ptree::value_type& rule : *rules)
        AddVersionFinder(set, rule.second, product);
}

std::string Scanner::GetPlatformValue(const std::string& name, const pt::ptree& node, const pt::ptree& macro,
                                      const LocalProduct& product) const
{
    boost::optional<const pt::ptree&> member = node.get_child_optional(name);
    if (!member)
        member = macro.get_child_optional(name);
    if (!member || IsEmptyTree(*member))
        return {};
    // The member is either one string or an object keyed by platform word; an object without the
    // current platform yields its empty data, so the value is "".
    const auto platformValue = member->find(mPlatform);
    const std::string& text = platformValue != member->not_found() && !IsEmptyTree(platformValue->second)
                                  ? platformValue->second.data()
                                  : member->data();
    // Known locations are replaced before the product placeholders.
    return ReplaceProductProperties(FileVersionFinder::ReplaceKnownLocation(text), product);
}

void Scanner::AddVersionFinder(VersionFinderSet& set, const pt::ptree& rule, const LocalProduct& product)
{
    // Only the first member of a rule object is read; further members are ignored.
    if (rule.empty())
        return;
    const std::string& kind = rule.front().first;
    const pt::ptree& value = rule.front().second;
    if (kind == "file") {
        set.Add(std::make_unique<FileVersionFinder>(ReplaceProductProperties(value.data(), product)));
    } else if (kind == "json") {
        set.Add(std::make_unique<JsonVersionFinder>(ReplaceProductProperties(value.data(), product)));
    } else if (kind == "regkey") {
        // A regkey rule is a list of two or three strings: key, value name and an optional third
        // part.
        if (value.size() != 2 && value.size() != 3) {
            Log(warning, "Missing a string in RegkeyVersionFinder definition in json '", kind, "'");
            return;
        }
        auto part = value.begin();
        const std::wstring key = Utf8ToWide((part++)->second.data());
        const std::wstring valueName = Utf8ToWide((part++)->second.data());
        const std::wstring extra = part != value.end() ? Utf8ToWide(part->second.data()) : std::wstring();
        set.Add(std::make_unique<RegKeyVersionFinder>(key, valueName, extra));
    } else {
        Log(warning, "Could not add Unknown Rule '", kind, "'");
    }
}

std::string Scanner::ReplaceProductProperties(const std::string& text, const LocalProduct& product)
{
    // A token for which the lambda returns nullopt is kept as written.
    return ReplaceBracketedTokens(text, [&product](const std::string& token) -> std::optional<std::string> {
        if (token == "name")
            return product.mName;
        if (token == "sku" || token == "product_id")
            return product.mKey.mSku;
        if (token == "type")
            return product.mKey.mType;
        // A "." would make the name a path into nested properties; such names are not placeholders.
        if (token.find('.') == std::string::npos && product.mProperties.count(token) == 1)
            return product.mProperties.find(token)->second.data();
        return std::nullopt;
    });
}

const VersionFinderSet* Scanner::GetVersionFinders(const ProductKey& key) const
{
    const auto found = mVersionFinders.find(key);
    return found != mVersionFinders.end() ? &found->second : nullptr;
}

Scanner::Products::iterator Scanner::FindProduct(Products& products, const ProductKey& key)
{
    return FindByKey(products.begin(), products.end(), key);
}

Scanner::Products::const_iterator Scanner::FindProduct(const Products& products, const ProductKey& key)
{
    return FindByKey(products.begin(), products.end(), key);
}

LocalProduct Scanner::Scan(const ProductKey& key)
{
    Log(info, "Searching for (", key.mSku, ", ", key.mType, ")");
    const auto product = FindProduct(mScannedProducts, key);
    if (product == mScannedProducts.end())
        return LocalProduct(key, "", VersionFinder::kNotInstalled, "");
    // Reset first, so a product whose finders find nothing reads as not installed; the found flag
    // is not used.
    product->mVersion = VersionFinder::kNotInstalled;
    if (const VersionFinderSet* set = GetVersionFinders(key)) {
        bool found = false;
        set->Get(product->mVersion, found);
        Log(info, "Searching for ", key.mSku, ", Found ", product->mName, "/", product->mVersion);
    }
    // The uninstaller is probed again on every scan, since it can appear or vanish between scans.
    CheckUninstallerOf(*product);
    return *product;
}

Scanner::Products& Scanner::Scan()
{
    CTiming timing("Complete Scan");
    Log(info, "Complete Scan");
    for (LocalProduct& product : mScannedProducts) {
        product.mVersion = VersionFinder::kNotInstalled;
        if (const VersionFinderSet* set = GetVersionFinders(product.mKey)) {
            bool found = false;
            set->Get(product.mVersion, found);
        }
        CheckUninstallerOf(product);
    }
    // A reference into the scanner: a later Load or Reload changes what it refers to.
    return mScannedProducts;
}

}  // namespace Vandrel::UpdateManager
