// Launching, stopping and cancelling downloads, and the sequential download queue.

#include "UpdateManager.h"

#include "FileUtils.h"
#include "ReleaseSignature.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/PartialDownload.h"

#include <boost/filesystem/operations.hpp>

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
        if (!StatusIsWithInstallThread(installer.GetStatus()))
            installer.ComputeStatus(description.mVersion, description.mLatestVersion);

        if (WaitsInQueue(key, flags)) {
            installer.SetStatus(kWaitingForOtherDownloads);
            return true;
        }

        UpdateStatus status = installer.GetStatus();
        const bool keep = (flags & kKeepRelease) != 0;
        if (keep && !StatusIsWithInstallThread(status) && status != kDownloadInProgress) {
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
        if ((!force && !CanStartDownload(status)) || StatusIsWithInstallThread(status)) {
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

bool UpdateManager::DeleteDownload(ProductModel& product)
{
    Installer& installer = product.mInstaller;
    if (StatusIsWithInstallThread(installer.GetStatus()))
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
            // The signature is removed only when it is a regular file; a link at its name stays.
            const fs::path signature = installer.GetFile().string() + Signing::kSignatureSuffix;
            if (FileUtils::RemoveRegularFile(signature, FileUtils::Links::kLeave) == FileUtils::Removal::kLeftAlone)
                Log(LogCategory::kUpdateManager, warning, "Left ", signature.string(), " alone: not a regular file");
            if (!fileRemoved || !confirmRemoved || !recordRemoved)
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
    // Also when no file is there: what may be left beside it belongs to no download.
    return DeleteDownload(product);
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
