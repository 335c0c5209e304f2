// The scanner definition file's self-update: the definition is offered by the resource server like
// a product (under its own key and version), downloaded and verified, loaded, and only then swapped
// in for the file in use, whose previous content is kept as "<path>_backup".

#include "UpdateManager.h"

#include "FileUtils.h"
#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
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

// Copies `from` to the new file `staged` with the permissions of `from`; the bytes are on disk
// (flushed) before the copy is renamed anywhere. Throws when `from` cannot be read or the copy
// cannot be written (no copy is left then).
void StageCopy(const fs::path& from, const fs::path& staged)
{
    std::ifstream in(from.string(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad())
        throw std::runtime_error("cannot read " + from.string());
    const unsigned mode = static_cast<unsigned>(fs::status(from).permissions() & fs::all_all);
    std::string error;
    if (!FileUtils::WriteFileAtomically(staged.string(), content, mode, error))
        throw std::runtime_error(error);
}

}  // namespace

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
    const auto it = mProducts.find(key);
    if (it != mProducts.end()) {
        UpdateProductStatus(it);
        const ProductDescription& description = it->second.mDescription;
        if (LocalProduct::StringVersionToInt(description.mVersion) <
                LocalProduct::StringVersionToInt(description.mLatestVersion) &&
            LaunchDownload(key, kSkipQueue)) {
            const fs::path downloaded = it->second.mInstaller.GetFile();
            updated = WaitForGoodDownload(key) && AdoptScannerFile(downloaded);
        }
    }

    if (!wasInTable)
        mProducts.erase(key);
    return updated;
}

bool UpdateManager::WaitForGoodDownload(const ProductKey& key)
{
    for (;;) {
        std::this_thread::sleep_for(kTickInterval);
        ProcessState();
        const auto it = mProducts.find(key);
        if (it == mProducts.end())
            return false;
        const UpdateStatus status = it->second.mInstaller.GetStatus();
        if (status != kDownloadInProgress)
            return IsGoodDownload(status);
    }
}

bool UpdateManager::AdoptScannerFile(const fs::path& downloaded)
{
    if (!mScanner.Reload(downloaded.string())) {
        // The new definition does not load: the scanner goes back to the one in use.
        mScanner.Reload(mScannerFilePath);
        return false;
    }
    try {
        ReplaceScannerFile(downloaded);
    } catch (const std::exception& e) {
        Log(LogCategory::kUpdateManager, error, Messages::kCannotReplaceScannerFile, e.what());
    }
    return true;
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
        StageCopy(downloaded, staged);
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

}  // namespace Vandrel::UpdateManager
