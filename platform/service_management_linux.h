#pragma once
// The Linux side of service management: where the privileged helper is installed and how it is
// started. The helper runs the package installer and the shell of the system tools (SystemTools.h),
// written into its service description at install time.
// Process-wide settings, thread-safe; tests change them through TestSupport::ScopedSetting.

#include "ProcessSetting.h"
#include "ServiceManagement.h"
#include "service_description_linux.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vandrel::Platform {

// The folders of the maker's uninstallers, a build setting (UPDATER_UNINSTALLER_FOLDERS).
std::vector<std::string> DefaultUninstallerFolders();

struct ServiceInstallSettings {
    enum class StartMode { kAuto, kSystemd, kDirect };

    std::string sourceDirectory;  // "": the bundle resources
    std::string installDirectory = "/usr/local/libexec/vandrel";
    std::string unitDirectory = "/etc/systemd/system";
    StartMode startMode = StartMode::kAuto;  // kAuto: systemd when root on systemd
    unsigned startTimeoutMs = 5000;          // longest wait for the service to listen
    std::vector<std::string> signingKeys;    // the maker's public keys (64 hex digits each),
                                             // besides the one built into the helper
    std::vector<std::string> rootKeys;       // root keys (64 hex digits each) besides the built-in one
    std::string stateFolder = ServiceDescription::kDefaultStateFolder;     // the helper's own records
    uid_t scriptOwner = 0;                                                 // who may own uninstall scripts besides root
    std::vector<std::string> scriptFolders = DefaultUninstallerFolders();  // where uninstall scripts may be
};
// The install settings in use; default: the values above.
ProcessSetting<ServiceInstallSettings>& ServiceInstallSetting();

// The install itself, done by the calling process with its own rights: JobBless runs it directly,
// or through pkexec in the helper program. `requestingUid` is the user allowed to connect (with root).
bool InstallService(const std::string& label, const ServiceInstallSettings& settings, uid_t requestingUid,
                    std::string& error);

}  // namespace Vandrel::Platform
