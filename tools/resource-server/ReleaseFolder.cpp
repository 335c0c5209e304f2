/*
 * Reads a release folder laid out as ROOT/TYPE/PRODUCT/VERSION into Release records, and maps
 * request names to files inside it. The constructor checks the root and stores its canonical path.
 * Every later path goes through Inside, which canonicalises it and keeps it only when it still
 * lies under that root, so links that lead out of the root are dropped. A release takes its sku,
 * product id, name and page from product.json, and its platform, channel, installer and OS bounds
 * from release.json. A folder whose metadata cannot be read is passed over with a line to the
 * optional warn callback, and the rest of the read goes on.
 */
#include "ReleaseFolder.h"

#include "JsonFile.h"
#include "ReleaseStatement.h"
#include "VersionOrder.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace Vandrel::ResourceServer {

namespace {

// The members of an optional metadata file; an empty tree when the file is absent.
// A file that is present but unreadable or malformed throws (the caller passes over its release).
ptree ReadMetadata(const fs::path& file)
{
    // symlink_status does not follow links, so a link counts as present even when its target is
    // missing. A status error makes exists false, so the file reads as absent and the tree stays
    // empty.
    ptree tree;
    boost::system::error_code error;
    if (fs::exists(fs::symlink_status(file, error)))
        ReadJsonFile(file.string(), tree);
    return tree;
}

std::string ReadText(const fs::path& file)
{
    // Binary mode keeps the bytes unchanged. A file that cannot be opened inserts nothing, so the
    // result is an empty string.
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsMetadataName(const std::string& name)
{
    // These names are never taken as installer candidates in FindInstaller.
    return name == kProductFile || name == kReleaseFile || name == kReleaseNotesFile;
}

// Files that accompany an installer: its signature, statement and deltas.
bool IsCompanionName(const std::string& name)
{
    // The name must be longer than the suffix. For example "app.exe.sig" matches ".sig", and delta
    // names built by DeltaFileName match kDeltaSuffix.
    for (const std::string suffix : {".sig", ".statement", kDeltaSuffix}) {
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

// The entries of `folder` that are folders, sorted by name.
std::vector<fs::path> SubFolders(const fs::path& folder)
{
    std::vector<fs::path> folders;
    boost::system::error_code error;
    // Any listing error ends the loop quietly, so a folder that cannot be read gives no entries.
    // is_directory follows links, so callers still pass each entry through Inside.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        boost::system::error_code statusError;
        if (fs::is_directory(it->path(), statusError))
            folders.push_back(it->path());
    }
    // Sorting gives callers a fixed order by name, not by version rank.
    std::sort(folders.begin(), folders.end());
    return folders;
}

}  // namespace

ReleaseFolder::ReleaseFolder(const fs::path& root, std::function<void(const std::string&)> warn)
    : mWarn(std::move(warn))
{
    boost::system::error_code error;
    // fs::status follows links, so a root given as a link to a folder is accepted.
    const fs::file_status status = fs::status(root, error);
    if (!fs::exists(status))
        throw ReleaseFolderError("the release folder " + root.string() + " does not exist");
    if (!fs::is_directory(status))
        throw ReleaseFolderError("the release folder " + root.string() + " is not a folder");
    // The canonical root is what Inside compares against, so it must already have its links
    // resolved.
    mRoot = fs::canonical(root, error);
    if (error)
        throw ReleaseFolderError("the release folder " + root.string() + " cannot be read: " + error.message());
    // Opening an iterator checks that the root can be listed; the iterator itself is not used
    // after that.
    fs::directory_iterator probe(mRoot, error);
    if (error)
        throw ReleaseFolderError("the release folder " + root.string() + " cannot be read: " + error.message());
}

std::string DeltaFileName(const std::string& installerName, const std::string& fromVersion, bool alternative)
{
    // For example ("app.exe", "1.2", true) gives "app.exe.from-1.2.alternative" followed by
    // kDeltaSuffix.
    return installerName + ".from-" + fromVersion + (alternative ? ".alternative" : "") + kDeltaSuffix;
}

bool ReleaseFolder::IsPlainName(const std::string& name)
{
    // The three-character constructor is needed so that the NUL is part of the search set; a plain
    // literal would stop at it. The check rejects empty, ".", ".." and any name containing '/',
    // '\\' or NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void ReleaseFolder::Warn(const std::string& text) const
{
    // The callback may be empty, in which case warnings are dropped.
    if (mWarn)
        mWarn(text);
}

std::optional<fs::path> ReleaseFolder::Inside(const fs::path& path) const
{
    boost::system::error_code error;
    // canonical fails for a path that does not exist, so a missing path also gives nullopt.
    const fs::path resolved = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    auto it = resolved.begin();
    // The comparison goes component by component, not character by character. With root /srv/r,
    // /srv/r/soft/x passes, while /srv/rx/soft fails at "rx" against "r". The result is the
    // resolved path, not the one passed in.
    for (auto rootIt = mRoot.begin(); rootIt != mRoot.end(); ++rootIt, ++it) {
        if (it == resolved.end() || *it != *rootIt)
            return std::nullopt;
    }
    return resolved;
}

std::optional<fs::path> ReleaseFolder::FindProductFolder(const std::string& type, const std::string& id) const
{
    boost::system::error_code error;
    // A folder named exactly after the id wins. Otherwise the type folder is scanned for a
    // product.json whose product_sku or product_id equals the id, and the first match in listing
    // order is taken.
    if (const auto direct = Inside(mRoot / type / id); direct && fs::is_directory(*direct, error))
        return direct;
    const auto typeFolder = Inside(mRoot / type);
    if (!typeFolder || !fs::is_directory(*typeFolder, error))
        return std::nullopt;
    for (fs::directory_iterator it(*typeFolder, error), end; !error && it != end; it.increment(error)) {
        const auto folder = Inside(it->path());
        if (!folder || !fs::is_directory(*folder, error))
            continue;
        try {
            const ptree product = ReadMetadata(*folder / kProductFile);
            if (product.get("product_sku", "") == id || product.get("product_id", "") == id)
                return folder;
        } catch (const std::exception& e) {
            Warn(std::string("passing over ") + it->path().string() + ": " + e.what());
        }
    }
    return std::nullopt;
}

std::optional<Release> ReleaseFolder::FindLatest(const std::string& type, const std::string& id,
                                                 const std::string& platform, const std::string& channel) const
{
    std::vector<Release> newest = FindNewest(type, id, platform, channel, 1);
    if (newest.empty())
        return std::nullopt;
    return std::move(newest.front());
}

std::vector<Release> ReleaseFolder::FindNewest(const std::string& type, const std::string& id,
                                               const std::string& platform, const std::string& channel,
                                               std::size_t count) const
{
    std::vector<Release> found;
    // Non-plain names give nothing, so joining them onto the root cannot climb out of it.
    if (!IsPlainName(type) || !IsPlainName(id))
        return found;
    const auto productFolder = FindProductFolder(type, id);
    if (!productFolder)
        return found;

    Release base;
    base.type = type;
    base.folder = productFolder->filename().string();
    try {
        const ptree product = ReadMetadata(*productFolder / kProductFile);
        // The sku defaults to the folder name, and the name defaults to the sku.
        base.sku = product.get("product_sku", base.folder);
        base.productId = product.get("product_id", "");
        base.name = product.get("name", base.sku);
        base.productPage = product.get("product_page", "");
    } catch (const std::exception& e) {
        Warn(std::string("passing over ") + productFolder->string() + ": " + e.what());
        return found;
    }

    // Version folders from the latest down; equal versions (1.2 and 1.2.0) in a fixed order.
    std::vector<std::pair<std::uint64_t, std::string>> versions;
    boost::system::error_code error;
    for (fs::directory_iterator it(*productFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Names ranked 0 are not taken as versions.
        const std::uint64_t version = Signing::StatedVersionRank(name);
        if (version != 0 && fs::is_directory(it->path(), error))
            versions.emplace_back(version, name);
    }
    // Reverse sorting puts the highest rank first. Equal ranks fall back to descending name order,
    // so "1.2.0" comes before "1.2".
    std::sort(versions.rbegin(), versions.rend());
    for (const auto& [number, name] : versions) {
        // The count limits the releases found, not the folders read; folders dropped by the
        // platform or channel filter do not use it up.
        if (found.size() >= count)
            break;
        const auto folder = Inside(*productFolder / name);
        if (!folder)
            continue;
        Release release = base;
        release.version = name;
        auto read = ReadRelease(*folder, std::move(release), platform);
        // A stable release, whose channel is empty, always matches. Any other release matches only
        // its own channel, so a request for channel "" yields stable releases only.
        if (read && (read->channel.empty() || read->channel == channel))
            found.push_back(std::move(*read));
    }
    return found;
}

std::optional<Release> ReleaseFolder::ReadRelease(const fs::path& versionFolder, Release release,
                                                  const std::string& platform) const
{
    ptree meta;
    try {
        meta = ReadMetadata(versionFolder / kReleaseFile);
    } catch (const std::exception& e) {
        Warn(std::string("passing over ") + versionFolder.string() + ": " + e.what());
        return std::nullopt;
    }
    const std::string forPlatform = meta.get("platform", "");
    // An empty platform on either side matches, so a release for every platform is found by any
    // request.
    if (!forPlatform.empty() && !platform.empty() && forPlatform != platform)
        return std::nullopt;
    release.platform = forPlatform;
    const std::string channel = meta.get("channel", "");
    // "stable" is accepted even if it is not a channel name, and it is stored as empty.
    if (!channel.empty() && channel != "stable" && !Signing::IsChannelName(channel)) {
        Warn("passing over " + versionFolder.string() + ": the channel \"" + channel +
             "\" is not lowercase letters, digits and '-'");
        return std::nullopt;
    }
    release.channel = channel == "stable" ? std::string() : channel;

    std::string installerName;
    const auto installer = FindInstaller(versionFolder, meta.get("installer", ""), installerName);
    if (!installer)
        return std::nullopt;
    release.installerName = installerName;
    release.installer = *installer;
    release.platformMinVersion = meta.get("platform_min_version", "");
    release.platformMaxVersion = meta.get("platform_max_version", "");
    release.platformDisplayVersion = meta.get("platform_display_version", "");
    boost::system::error_code error;
    // Notes are read only when the file resolves inside the root and is a regular file; otherwise
    // the release simply has none.
    if (const auto notes = Inside(versionFolder / kReleaseNotesFile); notes && fs::is_regular_file(*notes, error))
        release.releaseNotesHtml = ReadText(*notes);
    return release;
}

std::optional<fs::path> ReleaseFolder::FindInstaller(const fs::path& versionFolder, const std::string& named,
                                                     std::string& installerName) const
{
    // A name from release.json is used as is; only without one is the folder searched.
    installerName = named;
    if (installerName.empty()) {
        std::vector<std::string> candidates;
        boost::system::error_code error;
        for (fs::directory_iterator it(versionFolder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // Directory entries have non-empty names, so name[0] exists. Hidden files, metadata
            // and companion files are never candidates.
            if (name[0] != '.' && !IsMetadataName(name) && !IsCompanionName(name) &&
                fs::is_regular_file(it->path(), error))
                candidates.push_back(name);
        }
        // Exactly one candidate is needed, because with several the installer would be ambiguous.
        if (candidates.size() != 1) {
            Warn("passing over " + versionFolder.string() + ": " +
                 (candidates.empty() ? "no installer file" : "several files and no \"installer\" in release.json"));
            return std::nullopt;
        }
        installerName = candidates.front();
    }
    // The plain-name check comes before the join, so an "installer" value such as "../x" is
    // rejected rather than resolved.
    const auto installer = IsPlainName(installerName) ? Inside(versionFolder / installerName) : std::nullopt;
    boost::system::error_code error;
    if (!installer || !fs::is_regular_file(*installer, error)) {
        Warn("passing over " + versionFolder.string() + ": the installer " + installerName +
             " is not a file inside the release folder");
        return std::nullopt;
    }
    return installer;
}

std::vector<fs::path> ReleaseFolder::AllInstallers() const
{
    std::vector<fs::path> installers;
    // The walk goes over every type, product and version folder, with no platform or channel
    // filter. release.json is read only for its "installer" member here.
    for (const fs::path& type : SubFolders(mRoot)) {
        for (const fs::path& product : SubFolders(type)) {
            for (const fs::path& version : SubFolders(product)) {
                const auto folder = Inside(version);
                if (!folder || Signing::StatedVersionRank(version.filename().string()) == 0)
                    continue;
                try {
                    std::string name;
                    if (FindInstaller(*folder, ReadMetadata(*folder / kReleaseFile).get("installer", ""), name))
                        installers.push_back(*folder / name);
                } catch (const std::exception& e) {
                    Warn(std::string("passing over ") + folder->string() + ": " + e.what());
                }
            }
        }
    }
    return installers;
}

std::vector<Release> ReleaseFolder::AllReleases() const
{
    std::vector<Release> releases;
    for (const fs::path& type : SubFolders(mRoot)) {
        for (const fs::path& product : SubFolders(type))
            ReadProductReleases(product, type.filename().string(), releases);
    }
    return releases;
}

std::vector<Release> ReleaseFolder::ProductReleases(const std::string& type, const std::string& folder) const
{
    std::vector<Release> releases;
    boost::system::error_code error;
    if (!IsPlainName(type) || !IsPlainName(folder))
        return releases;
    // Only the folder name is looked up here, not a sku or id as in FindProductFolder.
    if (const auto product = Inside(mRoot / type / folder); product && fs::is_directory(*product, error))
        ReadProductReleases(mRoot / type / folder, type, releases);
    return releases;
}

void ReleaseFolder::ReadProductReleases(const fs::path& product, const std::string& type,
                                        std::vector<Release>& releases) const
{
    Release base;
    base.type = type;
    base.folder = product.filename().string();
    try {
        const ptree meta = ReadMetadata(product / kProductFile);
        base.sku = meta.get("product_sku", base.folder);
        base.productId = meta.get("product_id", "");
        base.name = meta.get("name", base.sku);
        base.productPage = meta.get("product_page", "");
    } catch (const std::exception& e) {
        Warn(std::string("passing over ") + product.string() + ": " + e.what());
        return;
    }
    // Releases come out in folder-name order, so "10.0" precedes "9.0".
    for (const fs::path& version : SubFolders(product)) {
        const auto folder = Inside(version);
        if (!folder || Signing::StatedVersionRank(version.filename().string()) == 0)
            continue;
        Release release = base;
        release.version = version.filename().string();
        // An empty platform keeps releases for every platform.
        if (auto found = ReadRelease(*folder, std::move(release), ""))
            releases.push_back(std::move(*found));
    }
}

std::optional<fs::path> ReleaseFolder::ResolveFile(const std::vector<std::string>& names) const
{
    // The four names are type, product, version and file, for example {"soft", "app", "1.2",
    // "app.exe"}. Each name must be plain before the join.
    if (names.size() != 4 || !std::all_of(names.begin(), names.end(), IsPlainName))
        return std::nullopt;
    const auto file = Inside(mRoot / names[0] / names[1] / names[2] / names[3]);
    boost::system::error_code error;
    if (!file || !fs::is_regular_file(*file, error))
        return std::nullopt;
    return file;
}

std::optional<fs::path> ReleaseFolder::ResolveTopFile(const std::string& name) const
{
    // Only files directly under the root resolve here, and each must be a regular file after its
    // links are resolved.
    if (!IsPlainName(name))
        return std::nullopt;
    const auto file = Inside(mRoot / name);
    boost::system::error_code error;
    if (!file || !fs::is_regular_file(*file, error))
        return std::nullopt;
    return file;
}

}  // namespace Vandrel::ResourceServer
