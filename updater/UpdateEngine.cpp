#include "UpdateEngine.h"

namespace Vandrel::Updater {

EventSource<UpdateManager::ProductChangedEvent>& ManagerEngine::ProductChangedSource()
{
    return mManager;
}

void ManagerEngine::AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory)
{
    mManager.AddProduct(key, version, installDirectory);
}

ProductState ManagerEngine::GetProductState(const ProductKey& key)
{
    const UpdateManager::ProductModel& product = mManager.GetProduct(key);
    ProductState state;
    state.mStatus = product.mInstaller.GetStatus();
    state.mDownloadProgress = product.mDownloader->GetProgress();
    state.mInstallProgress = product.mInstaller.GetProgress();
    state.mOfferedVersion = product.mDescription.mLatestVersion;
    return state;
}

bool ManagerEngine::LaunchDownload(const ProductKey& key, LaunchDownloadFlag flags)
{
    return mManager.LaunchDownload(key, flags);
}

bool ManagerEngine::LaunchInstall(const ProductKey& key, bool silent, const std::string& installerCmdArg,
                                  const std::string& installDirectory)
{
    return mManager.LaunchInstall(key, silent, installerCmdArg, installDirectory);
}

bool ManagerEngine::CancelDownload(const ProductKey& key)
{
    return mManager.CancelDownload(key);
}

bool ManagerEngine::Update(const ProductKey& key)
{
    // The window's thread never waits for the server: its answer is taken in on a later tick.
    return mManager.UpdateInBackground(key);
}

void ManagerEngine::ProcessState()
{
    mManager.ProcessState();
}

void ManagerEngine::ProcessCompletedInstallers()
{
    mManager.ProcessCompletedInstallers();
}

}  // namespace Vandrel::Updater
