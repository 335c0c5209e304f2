#pragma once
// UpdateEngine: the operations of the update engine that the updater's window uses for its one
// product, so that the window can be driven by a scripted engine in tests. ManagerEngine passes
// each of them to an UpdateManager that the window owns.
// Used on the user-interface thread only; ManagerEngine does not own the manager.

#include "UpdateManager.h"
#include "UpdateManagerEvent.h"
#include "UpdateStatus.h"
#include "eventsystem.h"

#include <cstdint>
#include <string>

namespace Vandrel::Updater {

// What the window reads of its product on each report and tick.
struct ProductState {
    UpdateManager::UpdateStatus mStatus = UpdateManager::kUnknown;
    double mDownloadProgress = 0.0;  // a fraction from 0 to 1
    double mInstallProgress = -1.0;  // negative while unknown
};

// What the run's report tells of the product's release and its transfer (read once, at the run's end).
struct RunFacts {
    bool mServerAnswered = false;      // the resource server answered the engine's question
    std::string mOfferedVersion;       // the latest release the engine took (the installed one when up to date)
    std::string mChannel;              // that release's channel (its statement's, else the one followed); "" for stable
    std::string mRefusedVersion;       // the release refused by its statement check, with
    std::string mRefusal;              // the short code of why; both empty when none was refused
    bool mByDelta = false;             // the download that completed last was rebuilt from a delta
    std::uint64_t mBytesReceived = 0;  // bytes downloaded in this run
};

class UpdateEngine {
public:
    using ProductKey = UpdateManager::ProductKey;
    using LaunchDownloadFlag = UpdateManager::UpdateManager::LaunchDownloadFlag;

    virtual ~UpdateEngine() = default;

    virtual EventSource<UpdateManager::ProductChangedEvent>& ProductChangedSource() = 0;
    virtual void AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory) = 0;
    // AddProduct without waiting for the server: IsAskingServer() holds until a later ProcessState has
    // taken the answer in. By default the product is added at once, answer included.
    virtual void AddProductInBackground(const ProductKey& key, const std::string& version,
                                        const std::string& installDirectory)
    {
        AddProduct(key, version, installDirectory);
    }
    virtual bool IsAskingServer() { return false; }
    // Throws std::out_of_range when the product is not in the engine's table.
    virtual ProductState GetProductState(const ProductKey& key) = 0;
    virtual bool LaunchDownload(const ProductKey& key, LaunchDownloadFlag flags) = 0;
    virtual bool LaunchInstall(const ProductKey& key, bool silent, const std::string& installerCmdArg,
                               const std::string& installDirectory) = 0;
    virtual bool CancelDownload(const ProductKey& key) = 0;
    // Re-examines the product; the server's answer may come on a later ProcessState.
    virtual bool Update(const ProductKey& key) = 0;
    virtual void ProcessState() = 0;
    virtual void ProcessCompletedInstallers() = 0;
    // Throws std::out_of_range when the product is not in the engine's table.
    virtual RunFacts GetRunFacts(const ProductKey& key) = 0;
};

class ManagerEngine : public UpdateEngine {
public:
    explicit ManagerEngine(UpdateManager::UpdateManager& manager) : mManager(manager) {}

    EventSource<UpdateManager::ProductChangedEvent>& ProductChangedSource() override;
    void AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory) override;
    void AddProductInBackground(const ProductKey& key, const std::string& version,
                                const std::string& installDirectory) override;
    bool IsAskingServer() override;
    ProductState GetProductState(const ProductKey& key) override;
    bool LaunchDownload(const ProductKey& key, LaunchDownloadFlag flags) override;
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& installerCmdArg,
                       const std::string& installDirectory) override;
    bool CancelDownload(const ProductKey& key) override;
    bool Update(const ProductKey& key) override;
    void ProcessState() override;
    void ProcessCompletedInstallers() override;
    RunFacts GetRunFacts(const ProductKey& key) override;

private:
    UpdateManager::UpdateManager& mManager;
};

}  // namespace Vandrel::Updater
