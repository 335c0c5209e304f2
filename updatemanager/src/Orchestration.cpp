// Download and install orchestration: launching, stopping and cancelling downloads (with the
// sequential queue), starting install and uninstall jobs, the per-tick state machine and the
// return of finished jobs from the install thread.

#include "UpdateManager.h"

#include "UpdateManagerMessages.h"
#include "logger/LogCategories.h"

namespace Vandrel::UpdateManager {

// Only logs kTerminate; the members are then destroyed by their own destructors.
UpdateManager::~UpdateManager()
{
    Log(LogCategory::kUpdateManager, info, Messages::kTerminate);
}

bool UpdateManager::LaunchDownload(const ProductKey&, LaunchDownloadFlag) { return false; }
// Each string overload builds ProductKey(skuOrId, type), forwards the remaining arguments
// unchanged to the ProductKey overload and returns its result, so behaviour is defined in the key
// overloads alone.
bool UpdateManager::LaunchDownload(const std::string& skuOrId, const std::string& type, LaunchDownloadFlag flags)
{
    return LaunchDownload(ProductKey(skuOrId, type), flags);
}
void UpdateManager::LaunchDownload() {}
bool UpdateManager::StopDownload(const ProductKey&, bool) { return false; }
// `wait` is passed through unchanged to the key overload.
bool UpdateManager::StopDownload(const std::string& skuOrId, const std::string& type, bool wait)
{
    return StopDownload(ProductKey(skuOrId, type), wait);
}
bool UpdateManager::CancelDownload(const ProductKey&) { return false; }
bool UpdateManager::CancelDownload(const std::string& skuOrId, const std::string& type)
{
    // Same forwarding as the other string overloads; the key built here is used only for this
    // call.
    return CancelDownload(ProductKey(skuOrId, type));
}
bool UpdateManager::IsDownloading(const ProductKey&) const { return false; }
bool UpdateManager::IsDownloading(const std::string& skuOrId, const std::string& type) const
{
    // The key overload is const, so this query changes no state.
    return IsDownloading(ProductKey(skuOrId, type));
}
bool UpdateManager::LaunchInstall(const ProductKey&, bool, const std::string&, const std::string&) { return false; }
bool UpdateManager::LaunchInstall(const std::string& skuOrId, const std::string& type, bool silent,
                                  const std::string& installerCmdArg, const std::string& installDirectory)
{
    // silent, installerCmdArg and installDirectory are forwarded unchanged, in the same order.
    return LaunchInstall(ProductKey(skuOrId, type), silent, installerCmdArg, installDirectory);
}
bool UpdateManager::LaunchUninstall(const ProductKey&, bool) { return false; }
void UpdateManager::ProcessState() {}
void UpdateManager::ProcessCompletedInstallers() {}

} // namespace Vandrel::UpdateManager
