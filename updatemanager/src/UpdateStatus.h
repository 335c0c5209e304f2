#pragma once
// The status of a product. The numbers are part of the contract: predicates and the window test
// ranges of them. The underlying type is fixed so that any int, negative ones included, is a value
// that ToString can be asked about.

#include <string>

namespace Vandrel::UpdateManager {

enum UpdateStatus : int {
    kUnknown = 0,
    kUpToDate,
    kUpdateNeeded,
    kWaitingForOtherDownloads,
    kDownloadInProgress,
    kDownloadPaused,
    kDownloadInterrupted,
    kDownloadError,
    kInstallerAvailable,
    kInstallerStart,
    kInstallInProgress,
    kInstallComplete,
    kUninstallerStart,
    kUninstallInProgress,
    kUninstallComplete,
    kOsNotSupported,
    kError,
};

extern const char* const kUpdateStatusStrings[17];

// The status text, or "<error state unknown>" outside 0..16.
std::string ToString(UpdateStatus status);

bool StatusIsInstalling(UpdateStatus status);    // installer start, install in progress, install complete
bool StatusIsUninstalling(UpdateStatus status);  // the three uninstall statuses
bool StatusIsDownloading(UpdateStatus status);   // in progress, paused, interrupted, download error
// Install or uninstall in progress: the install thread holds the installer, and only that thread
// changes it or touches its files.
bool StatusIsWithInstallThread(UpdateStatus status);
// An install or uninstall was asked for (installer start, uninstaller start: the next tick hands it to
// the install thread) or runs: the status belongs to that job until it ends, so neither a status pass
// nor a download may change it or the files the job reads.
bool StatusIsWithInstallJob(UpdateStatus status);

}  // namespace Vandrel::UpdateManager
