#pragma once
// The names and settings with which the updater reaches its privileged helper (Installer's
// NeedToInstallHelper, InstallHelper and ExecuteWithPriviledges). The service name and label are
// UpdateManager::kHelperName and UpdateManager::kHelperIdentifier.

#include "ProcessSetting.h"

#include <string>

namespace Vandrel::UpdateManager {

// The defaults are the product's. Tests point the resource folder at a temporary one and give the
// version check a wait that a loaded machine cannot miss.
struct HelperChannelSettings {
    unsigned versionTimeoutMs = 30;   // longest wait for the "GETVERSION" reply
    unsigned busyTimeoutMs = 120000;  // longest wait for a helper that took the question but is busy
    unsigned commandTimeoutMs = 0;    // longest wait for a "run " reply; 0: no limit
    std::string resourceDirectory;    // holds "InstallHelper-Info.plist"; "": the running program's folder
};
// The settings in use, process-wide and thread-safe; default: the values above.
ProcessSetting<HelperChannelSettings>& HelperChannelSetting();

}  // namespace Vandrel::UpdateManager
