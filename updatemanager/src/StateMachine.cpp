// The per-tick state machine, install and uninstall launches, the return of finished jobs from the
// install thread, and the destructor that stops that thread.

#include "UpdateManager.h"

#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/InstallThread.h"

namespace Vandrel::UpdateManager {

UpdateManager::~UpdateManager()
{
    Log(LogCategory::kUpdateManager, info, Messages::kTerminate);
    // The install thread works on installers of this table: it ends (after its current job)
    // before the table goes.
    CSingleton<InstallThread>::releaseInstance();
}

bool UpdateManager::LaunchInstall(const ProductKey& requested, bool silent, const std::string& installerCmdArg,
                                  const std::string& installDirectory)
{
    // The alias is resolved first, so the lookup and the logs use the key the table holds.
    const ProductKey key = ResolveAlias(requested);
    const auto it = mProducts.find(key);
    if (it == mProducts.end()) {
        Log(LogCategory::kUpdateManager, warning, "Could not find product info for ", key.mSku,
            " while launching install");
        return false;
    }
    const ProductDescription& description = it->second.mDescription;
    Installer& installer = it->second.mInstaller;
    // Only an installer in kInstallerAvailable can be launched; every other status refuses, a
    // download in progress among them.
    if (installer.GetStatus() != kInstallerAvailable) {
        Log(LogCategory::kUpdateManager, warning, "Attempt to launch installer for ", description.mName, " (", key.mSku,
            Messages::kInstallNotAvailable);
        return false;
    }
    Log(LogCategory::kUpdateManager, info, "Launch installer for ", description.mName, " (", key.mSku, ")");
    installer.SetSilent(silent);
    installer.SetInstallerCmdArg(installerCmdArg);
    // An empty installDirectory falls back to the directory the description names.
    installer.SetInstallDirectory(installDirectory.empty() ? description.mInstallDirectory : installDirectory);
    // Nothing runs yet: ProcessState picks up kInstallerStart on its next pass, moves it to
    // kInstallInProgress and calls StartInstall.
    installer.SetStatus(kInstallerStart);
    return true;
}

bool UpdateManager::LaunchInstall(const std::string& skuOrId, const std::string& type, bool silent,
                                  const std::string& installerCmdArg, const std::string& installDirectory)
{
    return LaunchInstall(ProductKey(skuOrId, type), silent, installerCmdArg, installDirectory);
}

bool UpdateManager::LaunchUninstall(const ProductKey& requested, bool silent)
{
    const ProductKey key = ResolveAlias(requested);
    const auto it = mProducts.find(key);
    if (it == mProducts.end()) {
        Log(LogCategory::kUpdateManager, warning, "Could not find product info for ", key.mSku,
            " while launching uninstall");
        return false;
    }
    const ProductDescription& description = it->second.mDescription;
    Installer& installer = it->second.mInstaller;
    if (!description.mHasUninstaller) {
        Log(LogCategory::kUpdateManager, warning, "Attempt to launch uninstaller for ", description.mName, " (",
            key.mSku, Messages::kUninstallNotAvailable);
        return false;
    }
    const UpdateStatus status = installer.GetStatus();
    // Unlike an install, an uninstall is refused only while the product is busy; any other status,
    // up to date or error included, is accepted.
    if (StatusIsInstalling(status) || StatusIsUninstalling(status) || StatusIsDownloading(status)) {
        Log(LogCategory::kUpdateManager, warning, "Attempt to launch uninstaller for ", description.mName, " (",
            key.mSku, Messages::kUninstallBusy);
        return false;
    }
    Log(LogCategory::kUpdateManager, info, "Uninstall ", description.mName, " (", key.mSku, ")");
    installer.SetSilent(silent);
    // Started by ProcessState on its next pass, like an install.
    installer.SetStatus(kUninstallerStart);
    return true;
}

void UpdateManager::ProcessDownloadState(ProductMap::iterator it, bool& compareStatus)
{
    const ProductKey& key = it->first;
    ProductModel& product = it->second;
    Installer& installer = product.mInstaller;
    BackgroundDownloader& downloader = *product.mDownloader;
    // The manager is an event source for several event types; the cast picks the one for download
    // progress.
    auto& progressEvents = static_cast<EventSource<DownloadProgressEvent>&>(*this);
    switch (downloader.GetState()) {
    case BackgroundDownloader::kIdle:
        break;
    case BackgroundDownloader::kRunning:
        // The third field is true only on completion and the fourth only on interruption.
        progressEvents.FireEvent(DownloadProgressEvent{key, downloader.GetProgress(), false, false});
        break;
    case BackgroundDownloader::kInterrupted:
        installer.SetStatus(kDownloadInterrupted);
        progressEvents.FireEvent(DownloadProgressEvent{key, downloader.GetProgress(), false, true});
        break;
    case BackgroundDownloader::kStopped:
        installer.SetStatus(kDownloadPaused);
        progressEvents.FireEvent(DownloadProgressEvent{key, downloader.GetProgress(), false, false});
        break;
    case BackgroundDownloader::kCompleted:
        // A download whose confirm cannot be written becomes a download error, and the queue still
        // advances, so the next product can download.
        try {
            installer.ConfirmDownload(downloader.GetComputedChecksum(), downloader.GetExtension());
        } catch (const std::exception& e) {  // the confirm file could not be written
            Log(LogCategory::kUpdateManager, error, Messages::kConfirmFailed, installer.GetFile().string(), ": ",
                e.what());
            installer.SetStatus(kDownloadError);
            AdvanceQueue(key);
            break;
        }
        installer.SetStatus(kInstallerAvailable);
        progressEvents.FireEvent(DownloadProgressEvent{key, 100.0, true, false});
        // When the installer's download URL differs from the description's permalink, Update runs
        // for the product before the queue advances.
        if (product.mDescription.mPermalink != installer.GetDownloadURL())
            Update(key);
        AdvanceQueue(key);
        break;
    case BackgroundDownloader::kFailed:
        installer.SetStatus(kDownloadError);
        AdvanceQueue(key);
        break;
    // Any other downloader state fires no change event on this pass.
    default:
        compareStatus = false;
        break;
    }
}

void UpdateManager::ProcessState()
{
    for (auto it = mProducts.begin(); it != mProducts.end(); ++it) {
        const ProductKey& key = it->first;
        ProductModel& product = it->second;
        Installer& installer = product.mInstaller;
        const UpdateStatus old = installer.GetStatus();
        bool compareStatus = true;
        try {
            // CheckUninstaller runs on every pass for every product, before the status is handled.
            product.mDescription.CheckUninstaller();
            switch (old) {
            case kWaitingForOtherDownloads:
            case kOsNotSupported:
                compareStatus = false;
                break;
            case kDownloadInProgress:
                ProcessDownloadState(it, compareStatus);
                break;
            case kDownloadPaused:
            case kDownloadInterrupted:
            case kInstallerAvailable:
                // The status is recomputed from the installed and latest versions.
                installer.ComputeStatus(product.mDescription.mVersion, product.mDescription.mLatestVersion);
                break;
            case kInstallerStart:
                // The status leaves kInstallerStart before StartInstall, so the next pass does not
                // start the job again.
                installer.SetStatus(kInstallInProgress);
                installer.StartInstall();
                break;
            case kUninstallerStart:
                installer.SetStatus(kUninstallInProgress);
                installer.StartInstall();
                break;
            case kInstallComplete:
            case kUninstallComplete:
                // This event fires on every pass while the status stays complete; a status change
                // below fires another.
                EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key});
                break;
            default:  // unknown, up-to-date, update needed, download error, error; the install thread works
                break;
            }
            const UpdateStatus now = installer.GetStatus();
            // A change event fires only when the status moved and the handling left compareStatus
            // set.
            if (compareStatus && now != old) {
                Log(LogCategory::kUpdateManager, info, Messages::kStateForProduct, key.mSku, " (", key.mType,
                    ") switch from ", ToString(old), " to ", ToString(now));
                EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key});
            }
        } catch (const std::exception& e) {
            Log(LogCategory::kUpdateManager, error, "Could not process the state of ", key.mSku, " (", key.mType,
                "): ", e.what());
        }
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    InstallThread* thread = nullptr;
    try {
        // When the install thread cannot be had, completed jobs stay where they are for a later
        // pass.
        thread = &CSingleton<InstallThread>::getInstance();
    } catch (const std::exception& e) {  // the thread could not be started
        Log(LogCategory::kUpdateManager, error, "Could not start the install thread: ", e.what());
        return;
    }
    while (thread->HasOutputCommand()) {
        const Installer* job = thread->PopOutputCommand();
        // A null job ends the draining for this pass.
        if (job == nullptr)
            return;
        const UpdateStatus jobStatus = job->GetStatus();
        const ProductKey key = job->GetProductKey();
        try {
            // A false result, an unknown product, stops draining for this pass; the jobs left wait
            // in the thread's output.
            if (!ProcessCompletedInstaller(jobStatus, key))
                return;
        } catch (const std::exception& e) {
            Log(LogCategory::kUpdateManager, error, "Could not process the completed installer of ", key.mSku, ": ",
                e.what());
        }
    }
}

bool UpdateManager::ProcessCompletedInstaller(UpdateStatus jobStatus, const ProductKey& key)
{
    auto it = mProducts.find(key);
    if (it == mProducts.end()) {
        Log(LogCategory::kUpdateManager, error, " Could not find product information for ", key.mSku,
            " to process completed installer");
        return false;
    }
    // Only kUninstallComplete counts as an uninstall; every other job status is handled as an
    // install.
    const bool uninstall = jobStatus == kUninstallComplete;
    const Installer& installer = it->second.mInstaller;
    Log(LogCategory::kUpdateManager, info, uninstall ? "Uninstallation of" : "Installation of ",
        it->second.mDescription.mName,
        uninstall ? installer.GetUninstallFile().string() : installer.GetFile().string(), " complete with status ",
        ToString(jobStatus));
    EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key});
    Update(key);
    // The product is looked up again after Update, which may leave it out of the table, the case
    // below.
    it = mProducts.find(key);
    if (it == mProducts.end()) {
        Log(LogCategory::kUpdateManager, error, "Product '", key.mSku, Messages::kDisappeared);
        EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{key, false, uninstall});
        // True keeps the caller draining the remaining jobs.
        return true;
    }
    const UpdateStatus now = it->second.mInstaller.GetStatus();
    // Success is judged by the status after Update: an install succeeded when the product is up to
    // date, an uninstall when it is anything else, so an uninstall that leaves kUpToDate is
    // reported as failed.
    const bool success = uninstall ? now != kUpToDate : now == kUpToDate;
    EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{key, success, uninstall});
    Log(LogCategory::kUpdateManager, notice, Messages::kInstallOf, key.mType, "/", key.mSku, "' ",
        success ? Messages::kSucceeded : Messages::kFailedOrCancelled);
    return true;
}

} // namespace Vandrel::UpdateManager
