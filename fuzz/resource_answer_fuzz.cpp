// Reads arbitrary bytes as the body of a resource-server answer: through the JSON reader with its
// nesting limit, then every element of "resources" into a product's description, for a product
// with and without a local name. Aborts when
//  - the reader accepts a text whose tree nests deeper than its nesting probe measured (the probe
//    is what keeps the recursive parser off a stack overflow);
//  - a description accepts an element that belongs to another product or lacks a required member,
//    refuses one that has them all, or changes anything when it refuses;
//  - an accepted element's members are not the ones the description took.

#include "JsonFile.h"
#include "resources/ProductDescription.h"

#include <boost/property_tree/json_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace pt = boost::property_tree;
using Vandrel::UpdateManager::LocalProduct;
using Vandrel::UpdateManager::ProductDescription;

const std::string kSku = "A1";

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::size_t TreeDepth(const pt::ptree& root)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const pt::ptree*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->empty())
            deepest = std::max(deepest, depth + 1);
        for (const auto& child : *node)
            pending.emplace_back(&child.second, depth + 1);
    }
    return deepest;
}

bool Has(const pt::ptree& element, const char* path)
{
    return static_cast<bool>(element.get_child_optional(path));
}

std::string Text(const pt::ptree& element, const char* path)
{
    return element.get<std::string>(path, "");
}

// Whether the element names this product and has every member a description needs.
bool Acceptable(const pt::ptree& element, const std::string& localName)
{
    if (!Has(element, "product_sku"))
        return false;
    if (Text(element, "product_sku") != kSku && Text(element, "product_id") != kSku)
        return false;
    if (localName.empty() && !Has(element, "name"))
        return false;
    if (!Has(element, "permalink") || !Has(element, "version"))
        return false;
    return !Text(element, "links.product_page.href").empty() || Has(element, "resources_site_link");
}

bool SameServerMembers(const ProductDescription& a, const ProductDescription& b)
{
    return a.mName == b.mName && a.mLatestVersion == b.mLatestVersion && a.mPermalink == b.mPermalink &&
           a.mProductPage == b.mProductPage && a.mReleaseNotes == b.mReleaseNotes &&
           a.mPlatformMinVersion == b.mPlatformMinVersion && a.mPlatformMaxVersion == b.mPlatformMaxVersion &&
           a.mPlatformDisplayVersion == b.mPlatformDisplayVersion && a.mSize == b.mSize &&
           a.mChecksum == b.mChecksum;
}

void ReadElement(const pt::ptree& element, const std::string& localName)
{
    ProductDescription description;
    description.SetLocalDescription(LocalProduct(kSku, Vandrel::UpdateManager::ProductType::kSoft, localName, "0.0", ""));
    description.mLatestVersion = "earlier";
    description.mChecksum = "earlier";
    const ProductDescription before = description;

    const bool accepted = description.AddResourceServerInfo(element);
    Check(accepted == Acceptable(element, localName));
    if (!accepted) {
        Check(SameServerMembers(description, before));
        return;
    }
    Check(description.mName == (localName.empty() ? Text(element, "name") : localName));
    Check(description.mPermalink == Text(element, "permalink"));
    Check(description.mLatestVersion == Text(element, "version"));
    const std::string page = Text(element, "links.product_page.href");
    Check(description.mProductPage == (page.empty() ? Text(element, "resources_site_link") : page));
    Check(description.mChecksum == Text(element, "checksum"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    pt::ptree answer;
    try {
        Vandrel::UpdateManager::ReadJsonText(text, answer);
    } catch (const pt::json_parser_error&) {
        return 0;
    }
    Check(TreeDepth(answer) <= Vandrel::UpdateManager::JsonNestingDepth(text));
    const auto resources = answer.get_child_optional("resources");
    if (!resources)
        return 0;
    for (const auto& entry : *resources) {
        for (const char* localName : {"", "Local"})
            ReadElement(entry.second, localName);
    }
    return 0;
}
