#pragma once
// The oracle of the resource-answer fuzz target, shared with the tests that read the inputs it once
// refused: reads arbitrary bytes as the body of a resource-server answer, through the JSON reader
// with its nesting limit, then every element of "resources" into a product's description, for a
// product with and without a local name. CheckResourceAnswer is false when
//  - the reader accepts a text whose tree nests deeper than its nesting probe measured (the probe
//    is what keeps the recursive parser off a stack overflow);
//  - a description accepts an element that belongs to another product or lacks a required member,
//    refuses one that has them all, or changes anything when it refuses;
//  - an accepted element's members are not the ones the description took.
// A required member is present only as a text value: an object or a non-empty array in its place
// counts as missing, as it does for the description.

#include "JsonFile.h"
#include "resources/ProductDescription.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Vandrel::Fuzz::ResourceAnswer {

namespace pt = boost::property_tree;
using Vandrel::UpdateManager::LocalProduct;
using Vandrel::UpdateManager::ProductDescription;

inline const std::string kSku = "A1";

inline std::size_t TreeDepth(const pt::ptree& root)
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

// Whether `path` is a member holding text: an object or array with members carries none.
inline bool HasText(const pt::ptree& element, const char* path)
{
    const auto member = element.get_child_optional(path);
    return member && member->empty();
}

inline std::string Text(const pt::ptree& element, const char* path)
{
    return element.get<std::string>(path, "");
}

// Whether the element names this product and has every member a description needs, as text.
inline bool Acceptable(const pt::ptree& element, const std::string& localName)
{
    if (!HasText(element, "product_sku"))
        return false;
    if (Text(element, "product_sku") != kSku && Text(element, "product_id") != kSku)
        return false;
    if (localName.empty() && !HasText(element, "name"))
        return false;
    if (!HasText(element, "permalink") || !HasText(element, "version"))
        return false;
    return !Text(element, "links.product_page.href").empty() || HasText(element, "resources_site_link");
}

inline bool SameServerMembers(const ProductDescription& a, const ProductDescription& b)
{
    return a.mName == b.mName && a.mLatestVersion == b.mLatestVersion && a.mPermalink == b.mPermalink &&
           a.mProductPage == b.mProductPage && a.mReleaseNotes == b.mReleaseNotes &&
           a.mPlatformMinVersion == b.mPlatformMinVersion && a.mPlatformMaxVersion == b.mPlatformMaxVersion &&
           a.mPlatformDisplayVersion == b.mPlatformDisplayVersion && a.mSize == b.mSize && a.mChecksum == b.mChecksum;
}

inline bool ReadElement(const pt::ptree& element, const std::string& localName)
{
    ProductDescription description;
    description.SetLocalDescription(
        LocalProduct(kSku, Vandrel::UpdateManager::ProductType::kSoft, localName, "0.0", ""));
    description.mLatestVersion = "earlier";
    description.mChecksum = "earlier";
    const ProductDescription before = description;

    const bool accepted = description.AddResourceServerInfo(element);
    if (accepted != Acceptable(element, localName))
        return false;
    if (!accepted)
        return SameServerMembers(description, before);
    const std::string page = Text(element, "links.product_page.href");
    return description.mName == (localName.empty() ? Text(element, "name") : localName) &&
           description.mPermalink == Text(element, "permalink") &&
           description.mLatestVersion == Text(element, "version") &&
           description.mProductPage == (page.empty() ? Text(element, "resources_site_link") : page) &&
           description.mChecksum == Text(element, "checksum");
}

// True when the reader and the descriptions treat `text` as described above.
inline bool CheckResourceAnswer(const std::string& text)
{
    pt::ptree answer;
    try {
        Vandrel::ReadJsonText(text, answer);
    } catch (const pt::json_parser_error&) {
        return true;
    }
    if (TreeDepth(answer) > Vandrel::JsonNestingDepth(text))
        return false;
    const auto resources = answer.get_child_optional("resources");
    if (!resources)
        return true;
    for (const auto& entry : *resources) {
        for (const char* localName : {"", "Local"}) {
            if (!ReadElement(entry.second, localName))
                return false;
        }
    }
    return true;
}

}  // namespace Vandrel::Fuzz::ResourceAnswer
