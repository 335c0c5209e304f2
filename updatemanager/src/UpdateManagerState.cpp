// The per-tick state machine: each tick follows the running downloads to their end, starts the
// installs and uninstalls that were asked for, advances the download queue, and takes in the
// answers of the resource-server questions asked in the background.

#include "UpdateManager.h"

#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"

namespace Vandrel::UpdateManager {

void UpdateManager::ProcessDownloadState(ProductMap::iterator it, bool& compareStatus)
{
    const ProductKey& key = it->first;
    ProductModel& product = it->second;
    Installer& installer = product.mInstaller;
    BackgroundDownloader& downloader = *product.mDownloader;
    auto& progressEvents = static_cast<EventSource<DownloadProgressEvent>&>(*this);
    switch (downloader.GetState()) {
    case BackgroundDownloader::kIdle:
        break;
    case BackgroundDownloader::kRunning:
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
        // The release changed while the download ran (the description already names the new one):
        // the status pass moves the installer to the new URL and file, without asking the server.
        if (product.mDescription.mPermalink != installer.GetDownloadURL())
            UpdateProductStatus(it);
        AdvanceQueue(key);
        break;
    case BackgroundDownloader::kFailed:
        installer.SetStatus(kDownloadError);
        AdvanceQueue(key);
        break;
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
                installer.ComputeStatus(product.mDescription.mVersion, product.mDescription.mLatestVersion);
                break;
            case kInstallerStart:
                installer.SetStatus(kInstallInProgress);
                installer.StartInstall();
                break;
            case kUninstallerStart:
                installer.SetStatus(kUninstallInProgress);
                installer.StartInstall();
                break;
            case kInstallComplete:
            case kUninstallComplete:
                EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key});
                break;
            default:  // unknown, up-to-date, update needed, download error, error; the install thread works
                break;
            }
            const UpdateStatus now = installer.GetStatus();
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
    // After the products' own steps: an install asked for before this tick has left the statuses
    // that a status pass would recompute.
    ProcessServerAnswers();
}

}  // namespace Vandrel::UpdateManager
