#pragma once
// ProductDescription: a product as found on disk (its LocalProduct part) plus what the resource
// server said about its latest release, and the request URL and operating-system check that go
// with it. A plain value: copied with the product record, used on the update manager's thread.

#include "LocalProduct.h"
#include "ProductKey.h"
#include "ReleaseStatement.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

class ProductDescription : public LocalProduct {
public:
    ProductDescription() = default;

    // server + "/api/resources/" + type + "/" + ids joined by ";" + "/" + platform + "/" + selector,
    // without any escaping (the HTTP client encodes the request target).
    static std::string CreateUrl(const std::string& server, const std::string& type,
                                 const std::vector<std::string>& ids, const std::string& platform,
                                 const std::string& selector);

    // Reads one element of the server's "resources" list into the server members. False, and
    // nothing changed, when the element names another product ("product_sku" and "product_id"
    // both differ from mSku) or lacks a required member ("product_sku", "version", "permalink",
    // "name" while the product has none, "resources_site_link" without a product-page link).
    // Every call replaces all server members. An object member "previous" (the release before this
    // one, for an installation that a staged rollout has not reached yet) is kept as it is in
    // mPrevious. Release notes are copied to a local file
    // (WriteReleaseNotes with the program's resources folder).
    bool AddResourceServerInfo(const boost::property_tree::ptree& element);

    // Whether the running system's version lies within mPlatformMinVersion..mPlatformMaxVersion
    // (a maximum admits every later part: 10.12 admits 10.12.x). An unreadable system version
    // never blocks an update.
    bool IsOsSupported() const;

    void SetLocalDescription(const LocalProduct& product) { static_cast<LocalProduct&>(*this) = product; }

    // Writes `notes` to <resources folder>/temp/<type>_<sku>.html (creating temp, one level, when
    // the resources folder exists) and returns its "file://" URL; "" when no copy was made.
    std::string WriteReleaseNotes(const std::string& resourcesFolder, const std::string& notes) const;

    std::string mLatestVersion;
    std::string mPermalink;
    std::string mProductPage;
    std::string mReleaseNotes;
    std::string mPlatformMinVersion;
    std::string mPlatformMaxVersion;
    std::string mPlatformDisplayVersion;
    std::uint64_t mSize = 0;
    std::string mChecksum;
    // The maker's signed statement about the release, as the answer carried it ("statement": base64,
    // "statement_signature": hex); empty when the answer had none or could not be decoded.
    std::string mStatement;
    std::string mStatementSignature;
    // Set once the statement verified and matched this product (UpdateManager): the installer's
    // SHA-256 and plain file name, and the SHA-256 of the statement's bytes; empty otherwise.
    std::string mSignedSha256;
    std::string mSignedInstaller;
    std::string mStatementSha256;
    // The deltas the verified statement lists (each rebuilds the installer from an older one).
    std::vector<Signing::ReleaseDelta> mSignedDeltas;
    // The verified statement's channel ("" for stable).
    std::string mSignedChannel;
    // Set when the statement check refused the answered release (UpdateManager): its version as
    // answered and a short code of why ("no_statement", "statement_refused"); empty otherwise.
    std::string mRefusedVersion;
    std::string mRefusal;
    std::set<ProductKey> mAliases;
    // The answer's "previous" element for this release (same members), unread; none when it had none.
    std::optional<boost::property_tree::ptree> mPrevious;
};

}  // namespace Vandrel::UpdateManager
