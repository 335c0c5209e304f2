// The scanner definition file's self-update: the definition is offered by the resource server like
// a product (under its own key and version), downloaded and verified, loaded, and only then swapped
// in for the file in use, whose previous content is kept as "<path>_backup".

#include "UpdateManager.h"

#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <thread>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

const std::string kBackupSuffix = "_backup";
const char* const kStagingPattern = ".new-%%%%-%%%%-%%%%-%%%%";
constexpr std::chrono::milliseconds kTickInterval(20);

// The statuses in which a finished download counts as verified and usable.
bool IsGoodDownload(UpdateStatus status)
{
    return status == kUpToDate || status == kInstallerAvailable || status == kInstallComplete;
}

} // namespace

bool UpdateManager::UpdateScannerFile()
{
    if (!mOnlineMode)
        return false;
    // Copies: loading another definition replaces the scanner's own key and version.
    const std::string version = mScanner.GetScannerFileVersion();
    const ProductKey key = mScanner.GetScannerFileProductKey();
    if (version.empty() || key.mSku.empty() || key.mType.empty())
        return false;

    const bool wasInTable = mProducts.count(key) != 0;
    ProcessProductInfo({LocalProduct(key, Messages::kScannerFileProductName, version, "")});

    bool updated = false;
    auto it = mProducts.find(key);
    if (it != mProducts.end()) {
        UpdateProductStatus(it);
        const ProductDescription& description = it->second.mDescription;
        if (LocalProduct::StringVersionToInt(description.mVersion) <
                LocalProduct::StringVersionToInt(description.mLatestVersion) &&
            LaunchDownload(key, kSkipQueue)) {
            const fs::path downloaded = it->second.mInstaller.GetFile();
            bool good = false;
            for (;;) {
                std::this_thread::sleep_for(kTickInterval);
                ProcessState();
                it = mProducts.find(key);
                if (it == mProducts.end())
                    break;
                const UpdateStatus status = it->second.mInstaller.GetStatus();
                if (status != kDownloadInProgress) {
                    good = IsGoodDownload(status);
                    break;
                }
            }
            if (good && mScanner.Reload(downloaded.string())) {
                updated = true;
                try {
                    ReplaceScannerFile(downloaded);
                } catch (const std::exception& e) {
                    Log(LogCategory::kUpdateManager, error, Messages::kCannotReplaceScannerFile, e.what());
                }
            } else if (good) {
                // The new definition does not load: the scanner goes back to the one in use.
                mScanner.Reload(mScannerFilePath);
            }
        }
    }

    if (!wasInTable)
        mProducts.erase(key);
    return updated;
}

void UpdateManager::ReplaceScannerFile(const fs::path& downloaded)
{
    const std::string current = mScannerFilePath;
    const bool onBackup = boost::algorithm::iends_with(current, kBackupSuffix);
    const fs::path target = onBackup ? current.substr(0, current.size() - kBackupSuffix.size()) : current;

    // The new definition is first copied beside the target, so that it takes the target's place by
    // a rename within one file system: the target is never half-written, and whatever step fails,
    // a loadable definition stays at the target or at its backup.
    const fs::path staged = target.parent_path() / fs::unique_path(target.filename().string() + kStagingPattern);
    try {
        fs::copy_file(downloaded, staged);
        if (!onBackup)
            fs::rename(current, current + kBackupSuffix);
        fs::rename(staged, target);
    } catch (...) {
        boost::system::error_code ignored;
        fs::remove(staged, ignored);
        throw;
    }
    mScannerFilePath = target.string();
    fs::remove(downloaded);
    fs::remove(downloaded.string() + Installer::kConfirmExtension);
}

} // namespace Vandrel::UpdateManager
