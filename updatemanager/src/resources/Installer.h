#pragma once
// Installer: the per-product job record (status, progress, file), its install and uninstall jobs,
// and the static operations that reach the privileged helper.

#include <string>

namespace Vandrel::UpdateManager {

class Installer {
public:
    // --- Privileged helper (static: they use no installer's state) ---

    // True unless a helper of this updater's helper version answers "GETVERSION".
    static bool NeedToInstallHelper();
    // Installs or replaces the privileged helper after an administrator's authorisation.
    static bool InstallHelper();
    // Has the helper run one command line as root (installing it first when needed); true only
    // when it answered "ok". Blocks the calling thread; never call it on the UI thread.
    static bool ExecuteWithPriviledges(const std::string& commandLine);
};

} // namespace Vandrel::UpdateManager
