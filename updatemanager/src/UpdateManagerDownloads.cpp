// Launching, stopping and cancelling downloads, and the sequential download queue.

#include "UpdateManager.h"

#include "FileUtils.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

bool CanStartDownload(UpdateStatus status)
{
    return status == kUpdateNeeded || status == kDownloadPaused || status == kDownloadInterrupted ||
           status == kDownloadError;
}

// Removes `path` when it is a regular file or a link (the link itself); anything else stays and
// counts as a failure. A missing path is no error.
void RemoveDownloadedFile(const fs::path& path)
{
    if (FileUtils::RemoveRegularFile(path, FileUtils::Links::kRemove) == FileUtils::Removal::kLeftAlone)
        throw fs::filesystem_error("not a downloaded file", path, make_error_code(boost::system::errc::is_a_directory));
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

        const UpdateStatus status = installer.GetStatus();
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
        if ((status == kDownloadError || force) && !DeleteDownload(product))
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
            RemoveDownloadedFile(installer.GetFile());
            RemoveDownloadedFile(installer.GetConfirmFile());
        }
        installer.ComputeStatus(product.mDescription.mVersion, product.mDescription.mLatestVersion);
        return true;
    } catch (const std::exception& e) {
        Log(LogCategory::kUpdateManager, error, "Could not delete the download of ", product.mDescription.mName, ": ",
            e.what());
        return false;
    }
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
