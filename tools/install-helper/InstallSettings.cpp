/*
 * Returns ServiceInstallSettings' defaults unchanged, as this program's install settings.
 */
#include "InstallSettings.h"

namespace Vandrel::InstallHelper {

Platform::ServiceInstallSettings InstallSettings()
{
    return Platform::ServiceInstallSettings();
}

}  // namespace Vandrel::InstallHelper
