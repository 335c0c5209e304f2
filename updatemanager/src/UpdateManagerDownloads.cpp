// Launching, stopping and cancelling downloads, and the sequential download queue.

#include "UpdateManager.h"

#include "FileUtils.h"
#include "InstalledReleases.h"
#include "KeptInstallers.h"
#include "ReleaseSignature.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/PartialDownload.h"

#include <boost/filesystem/operations.hpp>

#include <Poco/URI.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

bool CanStartDownload(UpdateStatus status)
{
    return status == kUpdateNeeded || status == kDownloadPaused || status == kDownloadInterrupted ||
           status == kDownloadError;
}

// What stands at a path that is neither a regular file nor a link, as the user would name it.
const char* KindOfSpecialFile(fs::file_type type)
{
    switch (type) {
    case fs::directory_file:
        return "a folder";
    case fs::fifo_file:
        return "a FIFO";
    case fs::socket_file:
        return "a socket";
    case fs::block_file:
    case fs::character_file:
        return "a device";
    default:
        return "of an unknown type";
    }
}

// Removes `path` when it is a regular file or a link (the link itself, never what it leads to).
// Anything else (a folder, a FIFO, a socket, a device) is neither opened nor removed: it is logged
// as not a regular file and counts as a failure (false). A missing path is no error. Throws
// fs::filesystem_error when the path cannot be examined or removed.
bool RemoveDownloadedFile(const fs::path& path, const std::string& productName)
{
    if (FileUtils::RemoveRegularFile(path, FileUtils::Links::kRemove) != FileUtils::Removal::kLeftAlone)
        return true;
    boost::system::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    Log(LogCategory::kUpdateManager, error, "Could not delete the download of ", productName, ": ", path.string(),
        " is not a regular file (", KindOfSpecialFile(type), "); it is left as it is");
    return false;
}

// A delta is downloaded beside the installer's file, under its name with this suffix.
const char* const kDeltaSuffix = ".delta";

fs::path DeltaFileOf(const fs::path& installerFile)
{
    return installerFile.string() + kDeltaSuffix;
}

// The URL of the file `name` in the folder of `installerUrl` (its last path segment replaced; no
// query or fragment).
std::string SiblingUrl(const std::string& installerUrl, const std::string& name)
{
    Poco::URI uri(installerUrl);
    std::string path = uri.getPath();
    path = path.substr(0, path.rfind('/') + 1) + name;
    uri.setPath(path);
    uri.setQuery("");
    uri.setFragment("");
    return uri.toString();
}

// The delta the product's download takes instead of the whole installer, when its verified statement
// lists one made from the installer kept after the last install. None when there is no such delta
// (logged with the reason when the statement lists deltas) or a download of the whole installer has
// begun already.
std::optional<BackgroundDownloader::Data::DeltaPart> DeltaFor(const ProductKey& key, const ProductModel& product)
{
    const ProductDescription& description = product.mDescription;
    const Installer& installer = product.mInstaller;
    if (description.mSignedSha256.empty() || description.mSignedDeltas.empty())
        return std::nullopt;
    const std::string release = key.mSku + " (" + key.mType + ") " + description.mLatestVersion;
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(installer.GetFile(), ec))) {
        Log(LogCategory::kUpdateManager, info, "The download of the whole installer of ", release,
            " goes on; no delta is used");
        return std::nullopt;
    }
    std::string error;
    const auto installed = ReadInstalledRelease(key, error);
    std::string reason;
    // The kind of delta is weighed at the speed the last large transfer measured (none yet: the maker's choice).
    const double bytesPerSecond = BackgroundDownloader::MeasuredBytesPerSecond();
    const auto choice = ChooseDelta(key, installed ? installed->mVersion : "", description.mSignedDeltas, reason,
                                    description.mSize, bytesPerSecond);
    if (!choice) {
        Log(LogCategory::kUpdateManager, info, "The whole installer of ", release, " is downloaded: ", reason);
        return std::nullopt;
    }
    BackgroundDownloader::Data::DeltaPart part;
    try {
        part.url = SiblingUrl(installer.GetDownloadURL(), choice->mDelta.mFile);
    } catch (const std::exception& e) {
        Log(LogCategory::kUpdateManager, info, "The whole installer of ", release, " is downloaded: no URL for ",
            choice->mDelta.mFile, " (", e.what(), ")");
        return std::nullopt;
    }
    part.file = DeltaFileOf(installer.GetFile());
    part.size = static_cast<std::int64_t>(std::min<std::uint64_t>(choice->mDelta.mSize, INT64_MAX));
    part.sha256 = choice->mDelta.mSha256;
    part.reference = choice->mReference;
    part.referenceSha256 = choice->mKept.mSha256;
    Log(LogCategory::kUpdateManager, info, "The installer of ", release, " is rebuilt from the kept installer of ",
        choice->mKept.mVersion, " and the delta ", choice->mDelta.mFile, " (", choice->mDelta.mSize, " bytes)");
    return part;
}

}  // namespace

bool UpdateManager::LaunchDownload(const ProductKey& requested, LaunchDownloadFlag flags)
{
    const ProductKey key = ResolveAlias(requested);
    ProductModel* const found = FindProductOrLog(key, error, "launching download");
    if (found == nullptr)
        return false;
    ProductModel& product = *found;
    Installer& installer = product.mInstaller;
    const ProductDescription& description = product.mDescription;
    const bool force = (flags & kForce) != 0;
    try {
        // An install or uninstall asked for or running owns the status and the file: a download now
        // would drop the job's request or write into the file it reads.
        if (StatusIsWithInstallJob(installer.GetStatus())) {
            Log(LogCategory::kUpdateManager, warning, Messages::kAttemptDownload, description.mName, " (", key.mType,
                "/", key.mSku, Messages::kButStatusIs, ToString(installer.GetStatus()));
            return false;
        }
        installer.ComputeStatus(description.mVersion, description.mLatestVersion);

        if (WaitsInQueue(key, flags)) {
            installer.SetStatus(kWaitingForOtherDownloads);
            return true;
        }

        UpdateStatus status = installer.GetStatus();
        const bool keep = (flags & kKeepRelease) != 0;
        if (keep && status != kDownloadInProgress) {
            if (!KeepOnlyThisRelease(product))
                return false;
            status = installer.GetStatus();
            if (status == kInstallerAvailable) {
                Log(LogCategory::kUpdateManager, info, "The verified download of ", description.mName, " (", key.mType,
                    "/", key.mSku, ") is used as it is");
                AdvanceQueue(key);
                EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key});
                return true;
            }
        }
        if (!force && !CanStartDownload(status)) {
            Log(LogCategory::kUpdateManager, warning, Messages::kAttemptDownload, description.mName, " (", key.mType,
                "/", key.mSku, Messages::kButStatusIs, ToString(status));
            return false;
        }
        if (installer.GetFile().empty()) {
            Log(LogCategory::kUpdateManager, error, Messages::kCannotDownload, description.mName, " (", key.mType, "/",
                key.mSku, "): ", Messages::kNoInstallerFileName, installer.GetDownloadURL(), "'");
            return false;
        }
        if ((status == kDownloadError || (force && !keep)) && !DeleteDownload(product))
            return false;
        if (!CreateDownloadFolder(installer.GetFile()))
            return false;

        Log(LogCategory::kUpdateManager, info, Messages::kLaunchDownload, description.mName, " (", key.mType, "/",
            key.mSku, ")");
        StartDownloader(product);
        return true;
    } catch (const std::exception& e) {
        Log(LogCategory::kUpdateManager, error, Messages::kCannotDownload, description.mName, " (", key.mType, "/",
            key.mSku, "): ", e.what());
        return false;
    }
}

bool UpdateManager::WaitsInQueue(const ProductKey& key, LaunchDownloadFlag flags)
{
    if (mDownloadMode != kSequential || (flags & kSkipQueue) != 0)
        return false;
    if (mDownloadQueue.empty() || mDownloadQueue.front().first != key)
        mDownloadQueue.emplace_back(key, flags);
    return mDownloadQueue.size() >= 2 && mDownloadQueue.front().first != key;
}

void UpdateManager::StartDownloader(ProductModel& product)
{
    Installer& installer = product.mInstaller;
    BackgroundDownloader::Data data;
    data.url = installer.GetDownloadURL();
    data.file = installer.GetFile();
    data.checksum = product.mDescription.mChecksum;
    data.sha256 = product.mDescription.mSignedSha256;
    data.expectedSize = static_cast<std::int64_t>(product.mDescription.mSize);
    data.startingPosition = installer.GetStartingPosition();
    data.delta = DeltaFor(installer.GetProductKey(), product);
    product.mDownloader->StartDownload(data);
    installer.SetStatus(kDownloadInProgress);
}

bool UpdateManager::LaunchDownload(const std::string& skuOrId, const std::string& type, LaunchDownloadFlag flags)
{
    return LaunchDownload(ProductKey(skuOrId, type), flags);
}

void UpdateManager::LaunchDownload()
{
    for (const auto& entry : mProducts)
        LaunchDownload(entry.first, kNormal);
}

bool UpdateManager::CreateDownloadFolder(const fs::path& file)
{
    const fs::path folder = file.parent_path();
    try {
        if (folder.empty() || fs::exists(folder) || !fs::is_directory(folder.parent_path()))
            return true;
        if (!fs::create_directory(folder)) {
            Log(LogCategory::kUpdateManager, error, Messages::kCannotCreateDownloadDir, folder.string(), "'.");
            return false;
        }
        return true;
    } catch (const fs::filesystem_error& e) {
        Log(LogCategory::kUpdateManager, error, Messages::kCannotCreateDownloadDir, folder.string(), "': ", e.what());
        return false;
    }
}

bool UpdateManager::StopDownload(const ProductKey& requested, bool wait)
{
    const ProductKey key = ResolveAlias(requested);
    ProductModel* const product = FindProductOrLog(key, error, "stopping download");
    if (product == nullptr)
        return false;
    Log(LogCategory::kUpdateManager, info, "Stop download for ", product->mDescription.mName, " (", key.mSku, ")");
    Installer& installer = product->mInstaller;
    if (installer.GetStatus() == kDownloadInterrupted)
        installer.SetStatus(kDownloadPaused);
    product->mDownloader->StopDownload(wait);
    return true;
}

bool UpdateManager::StopDownload(const std::string& skuOrId, const std::string& type, bool wait)
{
    return StopDownload(ProductKey(skuOrId, type), wait);
}

bool UpdateManager::CancelDownload(const ProductKey& requested)
{
    const ProductKey key = ResolveAlias(requested);
    if (!StopDownload(key, true))
        return false;
    const auto it = mProducts.find(key);
    if (it == mProducts.end()) {
        Log(LogCategory::kUpdateManager, error, "Could not cancel download for ", key.mSku, ": product info not found");
        return false;
    }
    AdvanceQueue(key);
    return DeleteDownload(it->second);
}

bool UpdateManager::CancelDownload(const std::string& skuOrId, const std::string& type)
{
    return CancelDownload(ProductKey(skuOrId, type));
}

bool UpdateManager::DeleteDownload(ProductModel& product, bool keepDelta)
{
    Installer& installer = product.mInstaller;
    if (StatusIsWithInstallJob(installer.GetStatus()))
        return false;
    product.mDownloader->StopDownload(true);
    // The transfer has ended: the status no longer says that one runs, so the refresh below
    // derives it from the files that remain.
    if (installer.GetStatus() == kDownloadInProgress)
        installer.SetStatus(kDownloadPaused);
    try {
        if (!installer.GetFile().empty()) {
            const std::string& name = product.mDescription.mName;
            // The confirm file and the partial-download record go even when the installer's path holds
            // something else: they can only describe a download that is being removed.
            const bool fileRemoved = RemoveDownloadedFile(installer.GetFile(), name);
            const bool confirmRemoved = RemoveDownloadedFile(installer.GetConfirmFile(), name);
            const bool recordRemoved = RemoveDownloadedFile(PartialRecordPath(installer.GetFile()), name);
            // A delta being downloaded for the release stays while nothing of the installer is there.
            const fs::path delta = DeltaFileOf(installer.GetFile());
            const bool deltaRemoved = keepDelta || (RemoveDownloadedFile(delta, name) &&
                                                    RemoveDownloadedFile(PartialRecordPath(delta), name));
            // The signature is removed only when it is a regular file; a link at its name stays.
            const fs::path signature = installer.GetFile().string() + Signing::kSignatureSuffix;
            if (FileUtils::RemoveRegularFile(signature, FileUtils::Links::kLeave) == FileUtils::Removal::kLeftAlone)
                Log(LogCategory::kUpdateManager, warning, "Left ", signature.string(), " alone: not a regular file");
            if (!fileRemoved || !confirmRemoved || !recordRemoved || !deltaRemoved)
                return false;
        }
        installer.ComputeStatus(product.mDescription.mVersion, product.mDescription.mLatestVersion);
        return true;
    } catch (const std::exception& e) {
        Log(LogCategory::kUpdateManager, error, "Could not delete the download of ", product.mDescription.mName, ": ",
            e.what());
        return false;
    }
}

bool UpdateManager::KeepOnlyThisRelease(ProductModel& product)
{
    const Installer& installer = product.mInstaller;
    const ProductDescription& description = product.mDescription;
    if (installer.GetFile().empty())
        return true;
    boost::system::error_code ec;
    const bool present = fs::exists(fs::symlink_status(installer.GetFile(), ec));
    if (present && installer.DownloadBelongsTo(installer.GetDownloadURL(), static_cast<std::int64_t>(description.mSize),
                                               description.mChecksum))
        return true;
    if (present)
        Log(LogCategory::kUpdateManager, info, "The download ", installer.GetFile().string(), " is not the release ",
            description.mLatestVersion, " of ", description.mName, "; it is deleted");
    // Also when no file is there: what may be left beside it belongs to no download (a partial delta
    // is bound to its release by its own record, and resumed).
    return DeleteDownload(product, !present);
}

bool UpdateManager::IsDownloading(const ProductKey& requested) const
{
    const auto it = mProducts.find(ResolveAlias(requested));
    return it != mProducts.end() && it->second.mDownloader->GetState() == BackgroundDownloader::kRunning;
}

bool UpdateManager::IsDownloading(const std::string& skuOrId, const std::string& type) const
{
    return IsDownloading(ProductKey(skuOrId, type));
}

void UpdateManager::AdvanceQueue(const ProductKey& key)
{
    if (mDownloadMode != kSequential || mDownloadQueue.empty() || mDownloadQueue.front().first != key)
        return;
    mDownloadQueue.pop_front();
    while (!mDownloadQueue.empty()) {
        const auto next = mDownloadQueue.front();
        if (LaunchDownload(next.first, next.second))
            return;
        if (!mDownloadQueue.empty() && mDownloadQueue.front() == next)
            mDownloadQueue.pop_front();
    }
}

}  // namespace Vandrel::UpdateManager
