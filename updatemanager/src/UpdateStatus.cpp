/*
 * Gives each UpdateStatus its text and sorts statuses into install, uninstall, download and
 * install-job groups by ranges of their numbers. Reordering the enum therefore changes both the
 * texts and the groups.
 */
#include "UpdateStatus.h"

#include "ProductKey.h"

namespace Vandrel::UpdateManager {

namespace ProductType {
const std::string kSoft = "soft";
const std::string kFirmware = "firmware";
const std::string kManual = "manual";
}  // namespace ProductType

// Indexed by the enum value: entry i is the text of status i, so the 17 entries must follow the
// enum's order.
const char* const kUpdateStatusStrings[17] = {
    "unknown",
    "up-to-date",
    "update needed",
    "waiting for other downloads",
    "download in progress",
    "download paused",
    "download interrupted",
    "download error",
    "installer available",
    "installer start",
    "install in progress",
    "install complete",
    "uninstaller start",
    "uninstall in progress",
    "uninstall complete",
    "latest update doesn't support this OS",
    "error",
};

std::string ToString(UpdateStatus status)
{
    const int value = static_cast<int>(status);
    // Guards the index, so values such as -1 or 17 get the fallback text.
    if (value < 0 || value > kError)
        return "<error state unknown>";
    return kUpdateStatusStrings[value];
}

bool StatusIsInstalling(UpdateStatus status)
{
    return status >= kInstallerStart && status <= kInstallComplete;
}

bool StatusIsUninstalling(UpdateStatus status)
{
    return status >= kUninstallerStart && status <= kUninstallComplete;
}

bool StatusIsDownloading(UpdateStatus status)
{
    // Covers range 4..7, which leaves installer available (8) outside.
    return status >= kDownloadInProgress && status <= kDownloadError;
}

bool StatusIsWithInstallThread(UpdateStatus status)
{
    return status == kInstallInProgress || status == kUninstallInProgress;
}

bool StatusIsWithInstallJob(UpdateStatus status)
{
    return status == kInstallerStart || status == kUninstallerStart || StatusIsWithInstallThread(status);
}

}  // namespace Vandrel::UpdateManager
