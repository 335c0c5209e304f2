#include "UpdaterWindow.h"

#include "InstalledReleases.h"
#include "ReleaseHistory.h"
#include "ReleaseSelection.h"
#include "logger/LogCategories.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Vandrel::Updater {

namespace {

using UpdateManager::UpdateStatus;

const char* const kWindowTitle = "Auto Update";
const char* const kLogWindowTitle = "Log window";
const char* const kPanelName = "main";
const char* const kDownloadingMessage = "Downloading latest version...";
const char* const kInstallingMessage = "Install in progress...";
const char* const kUpdateFailedMessage = "Update failed.";
const char* const kInstallFailedMessage = "Install failed.";
const char* const kNotFoundPrefix = "Error: Product ";
const char* const kNotFoundSuffix = " not found";
const char* const kUnhandledStatusPrefix = "Update status not handled: ";

constexpr int kPanelWidth = 300;
constexpr int kPanelHeight = 100;
constexpr int kTimerIntervalMs = 50;
constexpr int kRetryPauseMs = 200;
// Restarts allowed in a row; the next pause or interruption ends the update.
constexpr std::int32_t kMaxRetries = 5;

// Diagnostics go to standard output without a newline. They are flushed at once: a relaunch
// replaces the process without flushing its buffers.
void PrintDiagnostic(const std::string& text)
{
    std::cout << text << std::flush;
}

}  // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow(const juce::String& title)
    : juce::DocumentWindow(title, juce::Colours::white,
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::maximiseButton |
                               juce::DocumentWindow::closeButton,
                           true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server) : UpdaterWindow(sku, server, nullptr)
{
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, std::unique_ptr<UpdateEngine> engine)
    : juce::DocumentWindow(kWindowTitle, juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      mPanel(
          kPanelName, [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mLogWindow(kLogWindowTitle),
      mUpdateManager("", server.empty() ? UpdateManager::UpdateManager::kProdServer : server,
                     UpdateManager::UpdateManager::kNativePlatform, UpdateManager::UpdateManager::kParallel),
      mEngine(std::move(engine)), mProductKey(sku, UpdateManager::ProductType::kSoft),
      mServer(server.empty() ? UpdateManager::UpdateManager::kProdServer : server)
{
    if (!mEngine)
        mEngine = std::make_unique<ManagerEngine>(mUpdateManager);
}

UpdaterWindow::~UpdaterWindow()
{
    stopTimer();
    mEngine->ProductChangedSource().RemoveListener(this);
    // The panel is a member: the document window must let go of it before it is destroyed.
    clearContentComponent();
}

namespace {

// The version this updater installed last, when its record says so and the release is still on disk;
// else the version the host product said is installed, when it said one (a product installed another
// way); "0.0" (nothing known) otherwise, so that a product its user removed is installed again.
std::string InstalledVersion(const UpdateManager::ProductKey& key)
{
    std::string reason;
    const std::optional<UpdateManager::InstalledRelease> release = UpdateManager::ReadInstalledRelease(key, reason);
    if (!reason.empty())
        Log(LogCategory::kUpdateManager, warning, "The installed-release record of ", key.mSku,
            " cannot be read: ", reason);
    if (!release || !UpdateManager::IsOnDisk(*release)) {
        const std::string host = UpdateManager::HostInstalledVersionSetting().Get();
        if (!release && !host.empty()) {
            Log(LogCategory::kUpdateManager, info, "Installed release of ", key.mSku, " as its host says: ", host);
            return host;
        }
        return "0.0";
    }
    Log(LogCategory::kUpdateManager, info, "Installed release of ", key.mSku, ": ", release->mVersion);
    return release->mVersion;
}

}  // namespace

void UpdaterWindow::Init()
{
    mPanel.setSize(kPanelWidth, kPanelHeight);
    mRetryCount = 0;
    mInstalledVersion = InstalledVersion(mProductKey);
    mEngine->AddProduct(mProductKey, mInstalledVersion, "");
    mEngine->ProductChangedSource().AddListener(this);

    // A download of this release left by an earlier run is kept: a verified one is installed at once
    // (its report arrives during the launch), a partial one is resumed.
    mPanel.SetMessage(kDownloadingMessage);
    try {
        const UpdateStatus status = mEngine->GetProductState(mProductKey).mStatus;
        if (status == UpdateManager::kUpToDate) {
            // Nothing newer than what is installed: the window ends as after an install, and the
            // product that asked for the update comes back.
            Log(LogCategory::kUpdateManager, info, mProductKey.mSku,
                " is up to date; nothing is downloaded or installed");
            EndWith(UpdateManager::kOutcomeUpToDate, "");
            mShouldRelaunch = true;
            mShouldQuit = true;
            closeButtonPressed();
            return;
        }
        if (status == UpdateManager::kOsNotSupported)
            ExitUnstarted(UpdateManager::kOutcomeRefused, "os_not_supported");
        if (status == UpdateManager::kUnknown || status == UpdateManager::kError)
            ExitUnstarted(UpdateManager::kOutcomeDownloadFailed, "no_release_known");
        if (!mEngine->LaunchDownload(mProductKey,
                                     UpdateManager::UpdateManager::kForce | UpdateManager::UpdateManager::kKeepRelease))
            ExitUnstarted(UpdateManager::kOutcomeDownloadFailed, "download_not_started");
    } catch (const std::out_of_range&) {
        ExitUnstarted(UpdateManager::kOutcomeRefused, "unknown_product");
    }

    setUsingNativeTitleBar(true);
    centreWithSize(mPanel.getWidth(), mPanel.getHeight());
    setVisible(true);
    setContentNonOwned(&mPanel, true);
    toFront(true);
    setAlwaysOnTop(true);
    startTimer(kTimerIntervalMs);
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    mEngine->ProductChangedSource().RemoveListener(this);
}

void UpdaterWindow::timerCallback()
{
    mEngine->ProcessState();
    mEngine->ProcessCompletedInstallers();

    try {
        const ProductState product = mEngine->GetProductState(mProductKey);
        switch (product.mStatus) {
        case UpdateManager::kDownloadInProgress:
            mPanel.SetProgress(product.mDownloadProgress);
            break;
        case UpdateManager::kDownloadError:
        case UpdateManager::kError:
            if (mInstallLaunched) {
                EndWith(UpdateManager::kOutcomeInstallFailed, "install_error");
                mPanel.SetMessage(kInstallFailedMessage);
                mPanel.ShowManualInstall(true);
            } else {
                EndWith(UpdateManager::kOutcomeDownloadFailed, "download_error");
                mShouldQuit = true;
            }
            break;
        case UpdateManager::kInstallInProgress:
            if (product.mInstallProgress >= 0.0)
                mPanel.SetProgress(product.mInstallProgress);
            break;
        default:
            break;
        }
    } catch (const std::out_of_range&) {
        ProductNotFound();
    }

    if (mShouldQuit)
        closeButtonPressed();
}

void UpdaterWindow::notify(const UpdateManager::ProductChangedEvent&)
{
    try {
        const ProductState product = mEngine->GetProductState(mProductKey);
        switch (product.mStatus) {
        case UpdateManager::kUpdateNeeded:
            if (mInstallLaunched && !mShouldQuit) {
                // The install found its verified download gone or changed: it is downloaded again,
                // which counts as a restart, so that a download that keeps changing ends the update.
                mInstallLaunched = false;
                mPanel.SetMessage(kDownloadingMessage);
                mPanel.SetProgress(0.0);
                mProgressAtBreak = 0.0;
                RestartOrGiveUp();
                break;
            }
            [[fallthrough]];
        case UpdateManager::kDownloadInProgress:
            mPanel.SetMessage(kDownloadingMessage);
            mPanel.SetProgress(product.mDownloadProgress);
            mRetryCount = 0;
            break;
        case UpdateManager::kDownloadPaused:
        case UpdateManager::kDownloadInterrupted:
            // Only breaks in a row end the update: a resumed download that got further than at the
            // last break starts the count again.
            if (product.mDownloadProgress > mProgressAtBreak)
                mRetryCount = 0;
            mProgressAtBreak = product.mDownloadProgress;
            RestartOrGiveUp();
            break;
        case UpdateManager::kDownloadError:
        case UpdateManager::kError:
            if (mInstallLaunched) {
                EndWith(UpdateManager::kOutcomeInstallFailed, "install_error");
                mPanel.SetMessage(kInstallFailedMessage);
                mPanel.SetProgress(0.0);
                mPanel.ShowManualInstall(true);
            } else {
                EndWith(UpdateManager::kOutcomeDownloadFailed, "download_error");
                FailUpdate();
            }
            break;
        case UpdateManager::kInstallerAvailable:
            if (!mInstallLaunched) {
                mPanel.SetMessage(kInstallingMessage);
                mPanel.SetProgress(-1.0);
                mInstallLaunched = true;
                mEngine->LaunchInstall(mProductKey, !mManualInstall, "", "");
            }
            break;
        case UpdateManager::kInstallInProgress:
            mPanel.SetMessage(kInstallingMessage);
            if (product.mInstallProgress >= 0.0)
                mPanel.SetProgress(product.mInstallProgress);
            break;
        case UpdateManager::kInstallComplete:
            mOutcome = UpdateManager::kOutcomeInstalled;
            mReason.clear();
            mEngine->CancelDownload(mProductKey);
            mShouldRelaunch = true;
            mShouldQuit = true;
            closeButtonPressed();
            break;
        default:
            PrintDiagnostic(kUnhandledStatusPrefix + std::to_string(static_cast<int>(product.mStatus)));
            break;
        }
    } catch (const std::out_of_range&) {
        ProductNotFound();
    }
}

void UpdaterWindow::RestartOrGiveUp()
{
    const std::int32_t restartsSoFar = mRetryCount++;
    if (restartsSoFar < kMaxRetries && mEngine->LaunchDownload(mProductKey, UpdateManager::UpdateManager::kNormal))
        PauseAfterRetry();
    else
        FailUpdate();
}

void UpdaterWindow::EndWith(const char* outcome, const char* reason)
{
    if (!mOutcome.empty())
        return;
    mOutcome = outcome;
    mReason = reason;
}

void UpdaterWindow::ExitUnstarted(const char* outcome, const char* reason)
{
    EndWith(outcome, reason);
    UpdateManager::SendRunReport(mServer, RunOutcome());
    std::exit(1);
}

UpdateManager::RunReport UpdaterWindow::RunOutcome() const
{
    UpdateManager::RunReport report;
    report.sku = mProductKey.mSku;
    const std::string channel = UpdateManager::ReadFollowedChannel();
    report.channel = channel.empty() ? "stable" : channel;
    report.from = mInstalledVersion;
    report.outcome = mOutcome.empty() ? UpdateManager::kOutcomeCancelled : mOutcome;
    report.reason = mOutcome.empty() ? "user_quit" : mReason;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStarted).count();
    report.bucket = UpdateManager::RolloutBucketSetting().Get();
    report.os = UpdateManager::OsWord();
    try {
        report.to = mEngine->GetProductState(mProductKey).mOfferedVersion;
    } catch (const std::out_of_range&) {
    }
    return report;
}

void UpdaterWindow::FailUpdate()
{
    EndWith(UpdateManager::kOutcomeDownloadFailed, "download_failed_again");
    mPanel.SetMessage(kUpdateFailedMessage);
    mPanel.SetProgress(0.0);
    mShouldQuit = true;
}

void UpdaterWindow::ProductNotFound()
{
    EndWith(UpdateManager::kOutcomeRefused, "unknown_product");
    PrintDiagnostic(kNotFoundPrefix + mProductKey.mSku + kNotFoundSuffix);
    mPanel.SetMessage(kUpdateFailedMessage);
    mShouldQuit = true;
}

void UpdaterWindow::PauseAfterRetry()
{
    juce::Thread::sleep(kRetryPauseMs);
}

void UpdaterWindow::LaunchManualInstall()
{
    mEngine->Update(mProductKey);
    if (mEngine->LaunchInstall(mProductKey, false, "", "")) {
        setAlwaysOnTop(false);
        return;
    }
    // The download is gone (a refused signature removes it, and so does a file that changed): it
    // is downloaded again and then opened for the user; a download that cannot start ends the update.
    try {
        const UpdateStatus status = mEngine->GetProductState(mProductKey).mStatus;
        if (status != UpdateManager::kUpdateNeeded && status != UpdateManager::kDownloadPaused)
            return;
    } catch (const std::out_of_range&) {
        ProductNotFound();
        return;
    }
    mInstallLaunched = false;
    mManualInstall = true;
    mPanel.ShowManualInstall(false);
    mPanel.SetMessage(kDownloadingMessage);
    mPanel.SetProgress(0.0);
    if (!mEngine->LaunchDownload(mProductKey, UpdateManager::UpdateManager::kNormal))
        FailUpdate();
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

}  // namespace Vandrel::Updater
