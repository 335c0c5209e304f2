// Install and uninstall launches, and the return of finished jobs from the install thread.

#include "UpdateManager.h"

#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"
#include "resources/InstallThread.h"

namespace Vandrel::UpdateManager {

// Prepares an install of the downloaded installer rather than running it: only when the status is
// kInstallerAvailable are the job's options and release data stored on the installer and the
// status set to kInstallerStart. The result comes back later through ProcessCompletedInstallers.
// An unknown product or any other status gives false with a warning, and nothing is changed.
bool UpdateManager::LaunchInstall(const ProductKey& requested, bool silent, const std::string& installerCmdArg,
                                  const std::string& installDirectory)
{
    const ProductKey key = ResolveAlias(requested);
    ProductModel* const product = FindProductOrLog(key, warning, "launching install");
    if (product == nullptr)
        return false;
    const ProductDescription& description = product->mDescription;
    Installer& installer = product->mInstaller;
    if (installer.GetStatus() != kInstallerAvailable) {
        Log(LogCategory::kUpdateManager, warning, "Attempt to launch installer for ", description.mName, " (", key.mSku,
            Messages::kInstallNotAvailable);
        return false;
    }
    Log(LogCategory::kUpdateManager, info, "Launch installer for ", description.mName, " (", key.mSku, ")");
    installer.SetSilent(silent);
    installer.SetInstallerCmdArg(installerCmdArg);
    // An empty installDirectory means the folder named in the product's description is used.
    installer.SetInstallDirectory(installDirectory.empty() ? description.mInstallDirectory : installDirectory);
    // Only a statement that verified (it gave the signed SHA-256) goes on to the helper.
    installer.SetRelease(description.mLatestVersion, description.mSignedSha256, description.mStatementSha256,
                         description.mSignedSha256.empty()
                             ? Signing::SignedBytes{}
                             : Signing::SignedBytes{description.mStatement, description.mStatementSignature});
    installer.SetStatus(kInstallerStart);
    return true;
}

bool UpdateManager::LaunchInstall(const std::string& skuOrId, const std::string& type, bool silent,
                                  const std::string& installerCmdArg, const std::string& installDirectory)
{
    return LaunchInstall(ProductKey(skuOrId, type), silent, installerCmdArg, installDirectory);
}

// Prepares an uninstall by setting kUninstallerStart. Unlike LaunchInstall it does not need a
// downloaded installer. It is refused when the description lists no uninstaller, or while an
// install, uninstall or download of the product is under way, so that a running job is never
// replaced.
bool UpdateManager::LaunchUninstall(const ProductKey& requested, bool silent)
{
    const ProductKey key = ResolveAlias(requested);
    ProductModel* const product = FindProductOrLog(key, warning, "launching uninstall");
    if (product == nullptr)
        return false;
    const ProductDescription& description = product->mDescription;
    Installer& installer = product->mInstaller;
    if (!description.mHasUninstaller) {
        Log(LogCategory::kUpdateManager, warning, "Attempt to launch uninstaller for ", description.mName, " (",
            key.mSku, Messages::kUninstallNotAvailable);
        return false;
    }
    const UpdateStatus status = installer.GetStatus();
    if (StatusIsInstalling(status) || StatusIsUninstalling(status) || StatusIsDownloading(status)) {
        Log(LogCategory::kUpdateManager, warning, "Attempt to launch uninstaller for ", description.mName, " (",
            key.mSku, Messages::kUninstallBusy);
        return false;
    }
    Log(LogCategory::kUpdateManager, info, "Uninstall ", description.mName, " (", key.mSku, ")");
    installer.SetSilent(silent);
    installer.SetStatus(kUninstallerStart);
    return true;
}

// Drains the jobs the install thread hands back, one at a time, for as long as it reports any. If
// the thread's singleton cannot be obtained, nothing is processed. The loop ends early on a null
// job, or when a job's product is unknown (ProcessCompletedInstaller returns false). An exception
// while handling one job is only logged, and the next job follows.
void UpdateManager::ProcessCompletedInstallers()
{
    InstallThread* thread = nullptr;
    try {
        thread = &CSingleton<InstallThread>::getInstance();
    } catch (const std::exception& e) {  // the thread could not be started
        Log(LogCategory::kUpdateManager, error, "Could not start the install thread: ", e.what());
        return;
    }
    while (thread->HasOutputCommand()) {
        const Installer* job = thread->PopOutputCommand();
        if (job == nullptr)
            return;
        // The job's status, kind and product key are read into locals before processing, and only
        // these values are passed on.
        const UpdateStatus jobStatus = job->GetStatus();
        const bool uninstall = job->LastJobWasUninstall();
        const ProductKey key = job->GetProductKey();
        try {
            if (!ProcessCompletedInstaller(jobStatus, uninstall, key))
                return;
        } catch (const std::exception& e) {
            Log(LogCategory::kUpdateManager, error, "Could not process the completed installer of ", key.mSku, ": ",
                e.what());
        }
    }
}

// Reports one finished job. It fires ProductChangedEvent, starts a background update of the
// product, and then fires InstallFinishedEvent with the outcome. It returns false only when the
// product was unknown at the start, which makes the caller stop draining. A product that is
// missing after the update still returns true, with a failed finish reported.
bool UpdateManager::ProcessCompletedInstaller(UpdateStatus jobStatus, bool uninstall, const ProductKey& key)
{
    auto it = mProducts.find(key);
    if (it == mProducts.end()) {
        Log(LogCategory::kUpdateManager, error, " Could not find product information for ", key.mSku,
            " to process completed installer");
        return false;
    }
    const Installer& installer = it->second.mInstaller;
    Log(LogCategory::kUpdateManager, info, uninstall ? "Uninstallation of" : "Installation of ",
        it->second.mDescription.mName, uninstall ? installer.GetUninstallFile().string() : installer.GetFile().string(),
        " complete with status ", ToString(jobStatus));
    EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key});
    // The install is judged by what the scanner finds now against the latest release known; the
    // server is asked again in the background, so that the tick never waits for it.
    UpdateInBackground(key);
    // The product is looked up again instead of reusing the iterator found before
    // UpdateInBackground ran.
    it = mProducts.find(key);
    if (it == mProducts.end()) {
        Log(LogCategory::kUpdateManager, error, "Product '", key.mSku, Messages::kDisappeared);
        EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{key, false, uninstall});
        return true;
    }
    const UpdateStatus now = it->second.mInstaller.GetStatus();
    // A failed uninstall ("error") has been examined again like a failed install.
    const bool success = uninstall ? jobStatus == kUninstallComplete && now != kUpToDate : now == kUpToDate;
    EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{key, success, uninstall});
    Log(LogCategory::kUpdateManager, notice, Messages::kInstallOf, key.mType, "/", key.mSku, "' ",
        success ? Messages::kSucceeded : Messages::kFailedOrCancelled);
    return true;
}

}  // namespace Vandrel::UpdateManager
