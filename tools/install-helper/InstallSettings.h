#pragma once
// Where `--install` puts the helper: the system's folders (ServiceInstallSettings' defaults) and the
// system's socket folder. The program links one definition of InstallSettings(); a test build links
// another that points every folder at a test's own.

#include "service_management_linux.h"

namespace Vandrel::InstallHelper {

// The settings of an install made by this program; called once, before the install.
Platform::ServiceInstallSettings InstallSettings();

}  // namespace Vandrel::InstallHelper
