// The update manager's lifecycle, settings and product table: construction with the scanner
// definition (or its backup), destruction, the read accessors, installer file names and the debug
// dump.

#include "UpdateManager.h"

#include "FileUtils.h"
#include "InstalledReleases.h"
#include "ReleaseSelection.h"
#include "StagedSwap.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/InstallThread.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <sstream>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

const char* const kBackupSuffix = "_backup";

}  // namespace

UpdateManager::UpdateManager(const std::string& scannerFilePath, const std::string& host, const std::string& platform,
                             DownloadMode mode)
    : mScanner(scannerFilePath, platform), mHost(host), mScannerFilePath(scannerFilePath), mOnlineMode(true),
      mPlatform(platform), mChannel(ReadFollowedChannel()), mDownloadMode(mode)
{
    Log(LogCategory::kUpdateManager, info, Messages::kInitialize);
    if (!mChannel.empty())
        Log(LogCategory::kUpdateManager, info, "Following the release channel ", mChannel, " besides stable");
    if (!scannerFilePath.empty() && !mScanner.IsInitialized()) {
        const std::string backup = scannerFilePath + kBackupSuffix;
        boost::system::error_code error;
        if (fs::exists(backup, error)) {
            mScanner.Reload(backup);
            mScannerFilePath = backup;
        }
    }
    mDownloadDirectory = FileUtils::ExpandHome(kDefaultDownloadDirectory);
    FinishCutShortInstall(mDownloadDirectory);
    // A zip install may go into a folder of its own: every folder a record names, or that an install
    // noted before it began its swap, is looked at too. A note has done its work once its folder is
    // recovered (or is gone); a record stays.
    for (const InstallLocation& location : RecordedInstallLocations()) {
        const bool finished = location.mFolder.empty() || FinishCutShortInstall(location.mFolder);
        if (finished && !location.mNote.empty())
            RemoveInstallTargetNote(location.mNote);
    }
}

bool UpdateManager::FinishCutShortInstall(const std::string& folder)
{
    boost::system::error_code ec;
    if (!fs::is_directory(folder, ec))
        return true;
    std::string done;
    std::string reason;
    if (!StagedSwap::Recover(folder, StagedSwap::Wait::kNo, done, reason)) {
        Log(LogCategory::kUpdateManager, error, "Cannot finish an install cut short in '", folder, "': ", reason);
        return false;
    }
    if (!done.empty())
        Log(LogCategory::kUpdateManager, info, "In '", folder, "': ", done);
    return true;
}

UpdateManager::~UpdateManager()
{
    Log(LogCategory::kUpdateManager, info, Messages::kTerminate);
    // Every question still asked is stopped first, so that they end together, then joined.
    for (PendingRequest& pending : mPendingRequests)
        pending.request->Stop();
    mPendingRequests.clear();
    // The install thread works on installers of this table: it ends (after its current job)
    // before the table goes.
    CSingleton<InstallThread>::releaseInstance();
}

const ProductKey& UpdateManager::ResolveAlias(const ProductKey& key) const
{
    return GetAliasDest(key);
}

ProductModel* UpdateManager::FindProductOrLog(const ProductKey& key, ELogLevel level, const char* doing)
{
    const auto it = mProducts.find(key);
    if (it != mProducts.end())
        return &it->second;
    Log(LogCategory::kUpdateManager, level, "Could not find product info for ", key.mSku, " while ", doing);
    return nullptr;
}

const ProductModel& UpdateManager::GetProduct(const ProductKey& key) const
{
    return mProducts.at(ResolveAlias(key));
}

const ProductModel& UpdateManager::GetProduct(const std::string& skuOrId, const std::string& type) const
{
    return GetProduct(ProductKey(skuOrId, type));
}

boost::optional<const ProductModel&> UpdateManager::GetProductOptional(const ProductKey& key) const
{
    const auto it = mProducts.find(ResolveAlias(key));
    if (it == mProducts.end())
        return boost::none;
    return it->second;
}

std::set<int> UpdateManager::GetAllProductIds() const
{
    std::set<int> ids;
    for (const auto& entry : mProducts)
        ids.insert(std::atoi(entry.first.mSku.c_str()));
    ids.erase(0);
    return ids;
}

fs::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    const std::string::size_type slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // The name is used as it is, so it must name a file directly inside the download folder:
    // never the folder itself, its parent, a hidden climb, or a path of several parts.
    if (name.empty() || name == "." || name.compare(0, 2, "..") == 0 ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return {};
    return fs::path(mDownloadDirectory) / name;
}

void UpdateManager::LogData() const
{
    if (!CSingleton<CLog>::getInstance().isLevelEnabled(LogCategory::kUpdateManager, debug))
        return;
    Log(LogCategory::kUpdateManager, debug, Messages::kLocalData);
    for (const auto& entry : mProducts) {
        const ProductDescription& description = entry.second.mDescription;
        const Installer& installer = entry.second.mInstaller;
        std::ostringstream text;
        text << "Data for " << description.mName << ":"
             << "\n  URL:            " << description.mPermalink << "\n  SKU:            " << entry.first.mSku
             << "\n  Type:           " << entry.first.mType << "\n  Local version:  " << description.mVersion
             << "\n  Latest Version: " << description.mLatestVersion
             << "\n  Installer File: " << installer.GetFile().string()
             << "\n  Status:         " << ToString(installer.GetStatus());
        Log(LogCategory::kUpdateManager, debug, text.str());
    }
}

}  // namespace Vandrel::UpdateManager
