#pragma once
// ReleaseFolder: reads a maker's release folder and finds the latest release of a product.
//
// Layout below the root (names in capitals are chosen by the maker):
//
//   TYPE/                      product type: soft, firmware or manual
//     PRODUCT/                 the product's SKU or numeric product id
//       product.json           optional: "name", "product_sku", "product_id", "product_page"
//       VERSION/               one folder per release, named by its version (1.2.0)
//         INSTALLER            the installer file (.zip, .dmg, .pkg, ...)
//         release.json         optional: "installer" (its file name when the folder holds several
//                              files), "platform" (the one platform word it is for, else every
//                              platform), "channel" (the release channel, e.g. "beta"; none or
//                              "stable": the stable channel), "platform_min_version",
//                              "platform_max_version", "platform_display_version"
//         release-notes.html   optional: the release notes
//         INSTALLER.sig        optional: the maker's detached signature of the installer
//         INSTALLER.statement  optional: the maker's release statement (ReleaseStatement.h), and
//         INSTALLER.statement.sig        its signature; both go into the answer
//         INSTALLER.from-V.vdelta        optional: a delta (Delta.h) that rebuilds the installer from
//                              the installer of release V; the statement lists it
//
// The latest release is the version folder with the highest version (VersionOrder.h); a folder
// whose name is no stated version or ranks 0, that has no single installer, or whose channel is no
// channel name (Signing::IsChannelName), is passed over. A channel's view holds the stable
// releases and those of the channel, so its latest release may be a stable one newer than every
// release of the channel; the stable view holds the stable releases only.
// Signature, statement and delta files (".sig", ".statement", ".vdelta") are never taken for installers.
// Nothing outside the root is ever read: names from requests must be plain file names, and every
// path is resolved (links included) and checked to lie inside the root before it is used.
//
// Keeps no state besides the root; safe to use from several threads at once.

#include <boost/filesystem/path.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vandrel::ResourceServer {

// The metadata file names of the layout.
constexpr const char* kProductFile = "product.json";
constexpr const char* kReleaseFile = "release.json";
constexpr const char* kReleaseNotesFile = "release-notes.html";
// The ending of delta files; publish names them "<installer>.from-<from-version>.vdelta" (and an
// alternative kind from the same installer "<installer>.from-<from-version>.alternative.vdelta").
constexpr const char* kDeltaSuffix = ".vdelta";

// The name of the delta file that rebuilds `installerName` from the installer of `fromVersion` (or of
// the alternative to it).
std::string DeltaFileName(const std::string& installerName, const std::string& fromVersion, bool alternative = false);

// A release folder that cannot be served (missing, not a folder, unreadable).
class ReleaseFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Release {
    std::string type;
    std::string folder;     // the product folder's name
    std::string sku;        // "product_sku" of product.json, else the folder's name
    std::string productId;  // "product_id" of product.json, else empty
    std::string name;       // "name" of product.json, else the SKU
    std::string version;    // the version folder's name
    std::string installerName;
    boost::filesystem::path installer;  // resolved path inside the root
    std::string productPage;
    std::string releaseNotesHtml;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    std::string platform;  // "platform" of release.json; empty: every platform
    std::string channel;   // "channel" of release.json; empty: the stable channel
};

class ReleaseFolder {
public:
    // Throws ReleaseFolderError with a message that names the folder and the reason.
    // `warn` receives one line per release that is passed over (may be empty).
    explicit ReleaseFolder(const boost::filesystem::path& root, std::function<void(const std::string&)> warn = {});

    const boost::filesystem::path& Root() const { return mRoot; }

    // The latest release for `platform` in the view of `channel` ("" for stable) of the product of
    // type `type` named `id`: the product folder of that name, else the product whose product.json
    // names `id` as "product_sku" or "product_id".
    std::optional<Release> FindLatest(const std::string& type, const std::string& id, const std::string& platform,
                                      const std::string& channel = "") const;
    // As FindLatest, the `count` latest releases of that view, the latest first (fewer when there are
    // not so many).
    std::vector<Release> FindNewest(const std::string& type, const std::string& id, const std::string& platform,
                                    const std::string& channel, std::size_t count) const;

    // The regular file at TYPE/PRODUCT/VERSION/FILE given as four names, resolved inside the root;
    // none when a name is not a plain file name, the file is missing, or it resolves outside.
    std::optional<boost::filesystem::path> ResolveFile(const std::vector<std::string>& names) const;
    // The regular file `name` (a plain file name) at the top of the root, resolved inside it; none otherwise.
    std::optional<boost::filesystem::path> ResolveTopFile(const std::string& name) const;

    // The installer of every release below the root, whatever platform it is for, in a fixed order:
    // the (resolved) version folder joined with the installer's name, as the server's file paths name it.
    std::vector<boost::filesystem::path> AllInstallers() const;

    // Every release below the root, whatever platform it is for (`platform` tells), in a fixed order.
    std::vector<Release> AllReleases() const;
    // Every release of the product folder TYPE/FOLDER (named by its folder, not by SKU or id), whatever
    // platform or channel it is for, in the order of their folder names; none when the folder is missing.
    std::vector<Release> ProductReleases(const std::string& type, const std::string& folder) const;

    // Not empty, not "." or "..", and free of "/", "\" and NUL.
    static bool IsPlainName(const std::string& name);

private:
    std::optional<boost::filesystem::path> Inside(const boost::filesystem::path& path) const;
    std::optional<boost::filesystem::path> FindProductFolder(const std::string& type, const std::string& id) const;
    std::optional<boost::filesystem::path> FindInstaller(const boost::filesystem::path& versionFolder,
                                                         const std::string& named, std::string& installerName) const;
    void ReadProductReleases(const boost::filesystem::path& productFolder, const std::string& type,
                             std::vector<Release>& releases) const;
    std::optional<Release> ReadRelease(const boost::filesystem::path& versionFolder, Release base,
                                       const std::string& platform) const;
    void Warn(const std::string& text) const;

    boost::filesystem::path mRoot;  // canonical
    std::function<void(const std::string&)> mWarn;
};

}  // namespace Vandrel::ResourceServer
