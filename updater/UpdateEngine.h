#pragma once
// UpdateEngine: the operations of the update engine that the updater's window uses for its one
// product, so that the window can be driven by a scripted engine in tests. ManagerEngine passes
// each of them to an UpdateManager that the window owns.
// Used on the user-interface thread only; ManagerEngine does not own the manager.

#include "UpdateManager.h"
#include "UpdateManagerEvent.h"
#include "UpdateStatus.h"
#include "eventsystem.h"

#include <string>

namespace Vandrel::Updater {

// What the window reads of its product on each report and tick.
struct ProductState {
    UpdateManager::UpdateStatus mStatus = UpdateManager::kUnknown;
    double mDownloadProgress = 0.0;  // a fraction from 0 to 1
    double mInstallProgress = -1.0;  // negative while unknown
    std::string mOfferedVersion;     // the latest release the server offers; empty while none
};

class UpdateEngine {
public:
    using ProductKey = UpdateManager::ProductKey;
    using LaunchDownloadFlag = UpdateManager::UpdateManager::LaunchDownloadFlag;

    virtual ~UpdateEngine() = default;

    virtual EventSource<UpdateManager::ProductChangedEvent>& ProductChangedSource() = 0;
    virtual void AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory) = 0;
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
};

class ManagerEngine : public UpdateEngine {
public:
    explicit ManagerEngine(UpdateManager::UpdateManager& manager) : mManager(manager) {}

    EventSource<UpdateManager::ProductChangedEvent>& ProductChangedSource() override;
    void AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory) override;
    ProductState GetProductState(const ProductKey& key) override;
    bool LaunchDownload(const ProductKey& key, LaunchDownloadFlag flags) override;
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& installerCmdArg,
                       const std::string& installDirectory) override;
    bool CancelDownload(const ProductKey& key) override;
    bool Update(const ProductKey& key) override;
    void ProcessState() override;
    void ProcessCompletedInstallers() override;

private:
    UpdateManager::UpdateManager& mManager;
};

}  // namespace Vandrel::Updater
