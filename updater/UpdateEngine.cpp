/*
 * Forwards each UpdateEngine operation of ManagerEngine to the UpdateManager it was built with,
 * and builds the window's two read-outs from that manager's product model. GetProductState copies
 * status and progress out of the product's installer and downloader. GetRunFacts combines the
 * manager's answer flag with the product's description and its downloader counters. Both look the
 * product up through GetProduct before reading any field.
 */
#include "UpdateEngine.h"

#include "ReleaseSelection.h"

#include <algorithm>

namespace Vandrel::Updater {

EventSource<UpdateManager::ProductChangedEvent>& ManagerEngine::ProductChangedSource()
{
    // The manager is itself the event source, so the window's listener is registered directly on
    // the manager.
    return mManager;
}

void ManagerEngine::AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory)
{
    mManager.AddProduct(key, version, installDirectory);
}

void ManagerEngine::AddProductInBackground(const ProductKey& key, const std::string& version,
                                           const std::string& installDirectory)
{
    mManager.AddProductInBackground(key, version, installDirectory);
}

bool ManagerEngine::IsAskingServer()
{
    return mManager.IsAskingServer();
}

ProductState ManagerEngine::GetProductState(const ProductKey& key)
{
    // Status and install progress come from the product's installer, and download progress from
    // its downloader.
    const UpdateManager::ProductModel& product = mManager.GetProduct(key);
    ProductState state;
    state.mStatus = product.mInstaller.GetStatus();
    state.mDownloadProgress = product.mDownloader->GetProgress();
    state.mInstallProgress = product.mInstaller.GetProgress();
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

RunFacts ManagerEngine::GetRunFacts(const ProductKey& key)
{
    RunFacts facts;
    facts.mServerAnswered = mManager.HasServerAnswered();
    const UpdateManager::ProductModel& product = mManager.GetProduct(key);
    const UpdateManager::ProductDescription& description = product.mDescription;
    facts.mOfferedVersion = description.mLatestVersion;
    // Without a verified statement the release is of the channel this installation asks for.
    facts.mChannel =
        description.mStatementSha256.empty() ? UpdateManager::ReadFollowedChannel() : description.mSignedChannel;
    facts.mRefusedVersion = description.mRefusedVersion;
    facts.mRefusal = description.mRefusal;
    facts.mByDelta = product.mDownloader->WasRebuiltFromDelta();
    // A negative count such as -1 is clamped to 0 before the unsigned cast; cast directly, it
    // would become a number near 2^64.
    facts.mBytesReceived =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, product.mDownloader->GetBytesReceived()));
    return facts;
}

}  // namespace Vandrel::Updater
