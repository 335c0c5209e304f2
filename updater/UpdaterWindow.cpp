/*
 * Runs one product's update in a window: it asks the server, downloads, installs, then quits so
 * that the host product can be started again. Two paths drive it. A 50 ms timer pumps the engine
 * and polls progress, and notify() reacts to product-changed events; both are steered by flags
 * such as mAwaitingAnswer, mInstallLaunched and mShouldQuit. Each way of ending is passed to
 * EndWith, and ReportRun maps mEnding through OutcomeOf and the engine's RunFacts into one report,
 * sent at most once. A failure is explained by the log's problem since mProblemMark, or else by a
 * fixed reason.
 */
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
const char* const kCheckingMessage = "Checking for updates...";
const char* const kNothingInstalledPrefix = "Nothing was installed: ";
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

std::uint64_t ProblemMark()
{
    // A position in the log; problemSince(mark) later returns a problem logged after it, if any.
    // Each attempt therefore re-marks first, so that only its own problems explain it.
    return CSingleton<CLog>::getInstance().problemMark();
}

// The short form of a problem for the line under "Install failed.": its first clause.
std::string ShortForm(const std::string& problem)
{
    // Example: "signature refused; key unknown" becomes "signature refused". With no "; " in the
    // text, find returns npos and the whole text is kept.
    return problem.substr(0, problem.find("; "));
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
    // Closing only hides the log window; it remains a member of the main window.
    setVisible(false);
}

// No engine is passed, so the other constructor builds a ManagerEngine over the window's own
// manager.
UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server) : UpdaterWindow(sku, server, nullptr)
{
}

// The panel's Launch Installer button calls LaunchManualInstall, and Quit takes the same path as
// the close button. An empty server means the production server, both for the manager and for
// reports.
UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, std::unique_ptr<UpdateEngine> engine)
    : juce::DocumentWindow(kWindowTitle, juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      mPanel(
          kPanelName, [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mLogWindow(kLogWindowTitle),
      mUpdateManager("", server.empty() ? UpdateManager::UpdateManager::kProdServer : server,
                     UpdateManager::UpdateManager::kNativePlatform, UpdateManager::UpdateManager::kParallel),
      mEngine(std::move(engine)), mProductKey(sku, UpdateManager::ProductType::kSoft)
{
    // A scripted engine can be injected; otherwise the window's own mUpdateManager is driven.
    if (!mEngine)
        mEngine = std::make_unique<ManagerEngine>(mUpdateManager);
    // The server string is captured by value, so the sender uses the same resolved server as the
    // manager and does not depend on the caller's string.
    mSendReport = [server = server.empty() ? UpdateManager::UpdateManager::kProdServer : server](
                      const UpdateManager::RunReport& report) { UpdateManager::SendRunReport(server, report); };
}

UpdaterWindow::~UpdaterWindow()
{
    // Only a started run that does not end in a relaunch needs an explanation. ExplainEnd ignores
    // this call if a more specific reason was already given.
    if (mStarted && !mShouldRelaunch)
        ExplainEnd(mAwaitingAnswer    ? "the window was closed while the server's answer was awaited"
                   : mInstallLaunched ? "the install failed"
                                      : "the window was closed before the update was installed");
    // ReportRun sends at most once per run, so a run already reported is not reported again here.
    ReportRun();
    // The tick and the event listener are stopped before the members are destroyed.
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
    // A record whose release is no longer on disk yields "0.0" even when the host named a version:
    // the host's version is used only when no record exists at all.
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
    // Resets the run: the start time feeds the report's seconds, and the problem mark limits
    // explanations to this run.
    mRetryCount = 0;
    mStarted = true;
    mStartTime = std::chrono::steady_clock::now();
    mProblemMark = ProblemMark();
    mInstalledVersion = InstalledVersion(mProductKey);
    mEngine->AddProductInBackground(mProductKey, mInstalledVersion, "");
    mEngine->ProductChangedSource().AddListener(this);
    if (mEngine->IsAskingServer()) {
        // The timer takes the answer in; the window stays hidden unless the answer is slow.
        mAwaitingAnswer = true;
        // The checking message is shown only if the answer takes longer than kCheckingDelay; each
        // tick compares the time with mShowCheckingAt.
        mShowCheckingAt = std::chrono::steady_clock::now() + kCheckingDelay;
        mPanel.SetMessage(kCheckingMessage);
        mPanel.SetProgress(-1.0);
        startTimer(kTimerIntervalMs);
        return;
    }
    // Without a background question the answer is already in, so the update starts now. The timer
    // is not started when StartUpdate has already decided to quit (up to date).
    StartUpdate();
    if (!mShouldQuit)
        startTimer(kTimerIntervalMs);
}

void UpdaterWindow::StartUpdate()
{
    // A download of this release left by an earlier run is kept: a verified one is installed at once
    // (its report arrives during the launch), a partial one is resumed.
    mPanel.SetMessage(kDownloadingMessage);
    mPanel.SetProgress(0.0);
    try {
        const UpdateStatus status = mEngine->GetProductState(mProductKey).mStatus;
        if (status == UpdateManager::kUpToDate) {
            // Nothing newer than what is installed: the window ends as after an install, and the
            // product that asked for the update comes back.
            Log(LogCategory::kUpdateManager, notice, mProductKey.mSku,
                " is up to date; nothing is downloaded or installed");
            EndWith(Ending::kUpToDate);
            mShouldRelaunch = true;
            mShouldQuit = true;
            closeButtonPressed();
            return;
        }
        // kUnknown and kError both mean the server named nothing to take.
        if (status == UpdateManager::kUnknown || status == UpdateManager::kError)
            CannotStart(Ending::kNoRelease, "the server named no release of " + mProductKey.mSku);
        if (status == UpdateManager::kOsNotSupported)
            CannotStart(Ending::kOsNotSupported,
                        "the release of " + mProductKey.mSku + " does not support this system");
        // Re-marking here limits the explanation of a failed start to problems from the download
        // attempt.
        mProblemMark = ProblemMark();
        if (!mEngine->LaunchDownload(mProductKey,
                                     UpdateManager::UpdateManager::kForce | UpdateManager::UpdateManager::kKeepRelease))
            CannotStart(Ending::kDownloadNotStarted, "the download of " + mProductKey.mSku + " could not start");
    } catch (const std::out_of_range&) {
        CannotStart(Ending::kNotInTable, "the product " + mProductKey.mSku + " is not in the update table");
    }
    // Reached only when the download has started; a window that stayed hidden while checking
    // appears now.
    ShowWindow();
}

void UpdaterWindow::ShowWindow()
{
    // Both the checking tick and StartUpdate can call this; the visibility check keeps it from
    // re-centring the window.
    if (isVisible())
        return;
    setUsingNativeTitleBar(true);
    centreWithSize(mPanel.getWidth(), mPanel.getHeight());
    setVisible(true);
    // The panel is a member, so the window must not own it; the destructor clears it again.
    setContentNonOwned(&mPanel, true);
    toFront(true);
    setAlwaysOnTop(true);
}

void UpdaterWindow::ExplainEnd(const std::string& fallback)
{
    // Only the first explanation of a run is printed, so a generic reason given later never
    // replaces a specific one.
    if (mEndExplained)
        return;
    mEndExplained = true;
    const std::optional<std::string> problem = CSingleton<CLog>::getInstance().problemSince(mProblemMark);
    // A logged problem wins over the caller's fallback; an empty problem counts as none.
    const std::string why = problem && !problem->empty() ? *problem : fallback;
    Log(LogCategory::kUpdateManager, notice, kNothingInstalledPrefix, why);
    std::cerr << kNothingInstalledPrefix << why << std::endl;
}

void UpdaterWindow::CannotStart(Ending ending, const std::string& fallback)
{
    EndWith(ending);
    ExplainEnd(fallback);
    ReportRun();
    // exit(1) ends the process without returning to the message loop, so main never reaches its
    // relaunch.
    std::exit(1);
}

UpdaterWindow::Outcome UpdaterWindow::OutcomeOf(Ending ending, bool installLaunched, const std::string& refusal)
{
    using namespace UpdateManager;
    // Maps each ending to an outcome, a reason code, and whether the report names the refused
    // release instead of the offered one. kOpen, a run still undecided, falls through to
    // cancelled.
    switch (ending) {
    case Ending::kInstalled:
        return {kOutcomeInstalled, "", false};
    case Ending::kUpToDate:
        return {kOutcomeUpToDate, "", false};
    case Ending::kNoRelease:
        // A release the engine refused names itself; otherwise the server offered none to take.
        return refusal.empty() ? Outcome{kOutcomeRefused, "no_release", false}
                               : Outcome{kOutcomeRefused, refusal, true};
    case Ending::kOsNotSupported:
        return {kOutcomeRefused, "os_not_supported", false};
    case Ending::kNotInTable:
        return {kOutcomeRefused, "unknown_product", false};
    case Ending::kDownloadNotStarted:
        return {kOutcomeDownloadFailed, "download_not_started", false};
    case Ending::kDownloadFailed:
        return {kOutcomeDownloadFailed, "download_error", false};
    case Ending::kDownloadBrokeOff:
        return {kOutcomeDownloadFailed, "download_broke_off", false};
    case Ending::kInstallFailed:
        return {kOutcomeInstallFailed, "install_error", false};
    case Ending::kOpen:
        break;
    }
    // Example: a window closed after the install was launched gives (cancelled,
    // "closed_during_install").
    return {kOutcomeCancelled, installLaunched ? "closed_during_install" : "closed_during_download", false};
}

void UpdaterWindow::ReportRun()
{
    // mReported makes the report one-shot: whichever of CannotStart or the destructor gets here
    // first sends it.
    if (!mStarted || mReported)
        return;
    mReported = true;
    try {
        const RunFacts facts = mEngine->GetRunFacts(mProductKey);
        // With no server answer nothing is reported. mReported is already set, so no later call
        // tries again.
        if (!facts.mServerAnswered)
            return;
        const Outcome outcome = OutcomeOf(mEnding, mInstallLaunched, facts.mRefusal);
        UpdateManager::RunReport report;
        report.type = mProductKey.mType;
        report.sku = mProductKey.mSku;
        if (!facts.mChannel.empty())
            report.channel = facts.mChannel;
        report.from = mInstalledVersion;
        // When the ending names a refused release, the report targets the refused version rather
        // than the latest accepted one.
        report.to = outcome.refusedRelease ? facts.mRefusedVersion : facts.mOfferedVersion;
        report.outcome = outcome.outcome;
        report.reason = outcome.reason;
        report.delta = facts.mByDelta;
        report.bytes = facts.mBytesReceived;
        // Seconds since Init set mStartTime, including any wait for the server.
        report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStartTime).count();
        report.bucket = UpdateManager::RolloutBucketSetting().Get();
        report.os = UpdateManager::OsWord();
        if (juce::JUCEApplicationBase* application = juce::JUCEApplicationBase::getInstance())
            report.updater = application->getApplicationVersion().toStdString();
        // A throwing sender is caught below, like a throwing GetRunFacts.
        mSendReport(report);
    } catch (const std::exception& e) {
        // The report never fails the run.
        Log(LogCategory::kUpdateManager, info, "The run's outcome is not reported: ", e.what());
    }
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    mEngine->ProductChangedSource().RemoveListener(this);
}

void UpdaterWindow::timerCallback()
{
    // The engine is pumped before any state is read, so this tick sees the latest status.
    mEngine->ProcessState();
    mEngine->ProcessCompletedInstallers();

    if (mAwaitingAnswer) {
        // The answer is in: StartUpdate may quit at once (up to date), and that is acted on just
        // below.
        if (!mEngine->IsAskingServer()) {
            mAwaitingAnswer = false;
            StartUpdate();
        } else if (!isVisible() && std::chrono::steady_clock::now() >= mShowCheckingAt) {
            ShowWindow();
        }
        if (mShouldQuit)
            closeButtonPressed();
        return;
    }

    try {
        const ProductState product = mEngine->GetProductState(mProductKey);
        switch (product.mStatus) {
        case UpdateManager::kDownloadInProgress:
            mPanel.SetProgress(product.mDownloadProgress);
            break;
        case UpdateManager::kDownloadError:
        case UpdateManager::kError:
            // Once an install has been launched, an error offers the manual-install buttons
            // instead of quitting; before that, the run ends as a failed download.
            if (mInstallLaunched) {
                ShowInstallFailed();
            } else {
                // The status stays in error on later ticks, so the guard records the ending and
                // explanation only once.
                if (!mShouldQuit) {
                    EndWith(Ending::kDownloadFailed);
                    ExplainEnd("the download of " + mProductKey.mSku + " failed");
                }
                mShouldQuit = true;
            }
            break;
        case UpdateManager::kInstallInProgress:
            // A negative install progress means unknown, so the bar keeps its last value.
            if (product.mInstallProgress >= 0.0)
                mPanel.SetProgress(product.mInstallProgress);
            break;
        default:
            break;
        }
    } catch (const std::out_of_range&) {
        // A product missing from the engine's table ends the run, here or in notify().
        ProductNotFound();
    }

    // Quitting takes the close-button path, so the application's shutdown runs.
    if (mShouldQuit)
        closeButtonPressed();
}

void UpdaterWindow::notify(const UpdateManager::ProductChangedEvent&)
{
    // Until the first answer is taken in, the tick decides what comes next.
    if (mAwaitingAnswer)
        return;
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
            // Any other kUpdateNeeded is shown like a download in progress.
            [[fallthrough]];
        case UpdateManager::kDownloadInProgress:
            mPanel.SetMessage(kDownloadingMessage);
            mPanel.SetProgress(product.mDownloadProgress);
            // A download reported as moving means the breaks in a row are over, so the restart
            // count starts again.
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
                ShowInstallFailed();
                // Unlike the tick, an event also empties the bar before the buttons are offered.
                mPanel.SetProgress(0.0);
            } else {
                FailUpdate(Ending::kDownloadFailed, "the download of " + mProductKey.mSku + " failed");
            }
            break;
        case UpdateManager::kInstallerAvailable:
            // The guard makes repeated kInstallerAvailable events launch the installer only once.
            // After a manual request (mManualInstall), it is launched non-silently.
            if (!mInstallLaunched) {
                mPanel.SetMessage(kInstallingMessage);
                mPanel.SetProgress(-1.0);
                mInstallLaunched = true;
                // Re-marking lets ShowInstallFailed report only problems from this install.
                mProblemMark = ProblemMark();
                mEngine->LaunchInstall(mProductKey, !mManualInstall, "", "");
            }
            break;
        case UpdateManager::kInstallInProgress:
            mPanel.SetMessage(kInstallingMessage);
            if (product.mInstallProgress >= 0.0)
                mPanel.SetProgress(product.mInstallProgress);
            break;
        case UpdateManager::kInstallComplete:
            EndWith(Ending::kInstalled);
            mEngine->CancelDownload(mProductKey);
            // The application reads this choice at shutdown to decide whether the host product is
            // started again.
            mShouldRelaunch = true;
            mShouldQuit = true;
            closeButtonPressed();
            break;
        default:
            // Unlisted statuses are only printed, as their numeric value, and the run continues.
            PrintDiagnostic(kUnhandledStatusPrefix + std::to_string(static_cast<int>(product.mStatus)));
            break;
        }
    } catch (const std::out_of_range&) {
        ProductNotFound();
    }
}

void UpdaterWindow::RestartOrGiveUp()
{
    // restartsSoFar is the count before this restart. With kMaxRetries = 5, restarts 0 to 4 are
    // launched, and a sixth break in a row fails, reported as "6 times in a row".
    const std::int32_t restartsSoFar = mRetryCount++;
    // A refused LaunchDownload ends the update the same way as too many breaks.
    if (restartsSoFar < kMaxRetries && mEngine->LaunchDownload(mProductKey, UpdateManager::UpdateManager::kNormal))
        PauseAfterRetry();
    else
        FailUpdate(Ending::kDownloadBrokeOff, "the download of " + mProductKey.mSku + " broke off " +
                                                  std::to_string(restartsSoFar + 1) + " times in a row");
}

void UpdaterWindow::FailUpdate(Ending ending, const std::string& fallback)
{
    EndWith(ending);
    ExplainEnd(fallback);
    mPanel.SetMessage(kUpdateFailedMessage);
    mPanel.SetProgress(0.0);
    // The next tick closes the window through mShouldQuit.
    mShouldQuit = true;
}

void UpdaterWindow::ShowInstallFailed()
{
    EndWith(Ending::kInstallFailed);
    const std::optional<std::string> problem = CSingleton<CLog>::getInstance().problemSince(mProblemMark);
    mPanel.SetMessage(kInstallFailedMessage);
    // An existing detail is kept. SetMessage clears it only when the message text changes, so a
    // repeated failure keeps the first reason shown.
    if (mPanel.GetDetail().empty())
        mPanel.SetDetail(ShortForm(problem.value_or("")));
    mPanel.ShowManualInstall(true);
}

void UpdaterWindow::ProductNotFound()
{
    PrintDiagnostic(kNotFoundPrefix + mProductKey.mSku + kNotFoundSuffix);
    EndWith(Ending::kNotInTable);
    ExplainEnd("the product " + mProductKey.mSku + " is no longer in the update table");
    mPanel.SetMessage(kUpdateFailedMessage);
    mShouldQuit = true;
}

void UpdaterWindow::PauseAfterRetry()
{
    // Blocks the message thread for 200 ms between restarts.
    juce::Thread::sleep(kRetryPauseMs);
}

void UpdaterWindow::LaunchManualInstall()
{
    mProblemMark = ProblemMark();
    // The product is re-examined before the installer is opened for the user, non-silently. On
    // success, the window stops staying on top.
    mEngine->Update(mProductKey);
    if (mEngine->LaunchInstall(mProductKey, false, "", "")) {
        setAlwaysOnTop(false);
        return;
    }
    // The download is gone (a refused signature removes it, and so does a file that changed): it
    // is downloaded again and then opened for the user; a download that cannot start ends the update.
    try {
        const UpdateStatus status = mEngine->GetProductState(mProductKey).mStatus;
        // Only a state that can start a new download continues; any other leaves the buttons as
        // they are.
        if (status != UpdateManager::kUpdateNeeded && status != UpdateManager::kDownloadPaused)
            return;
    } catch (const std::out_of_range&) {
        ProductNotFound();
        return;
    }
    // The run goes on: how it ends is decided again.
    EndWith(Ending::kOpen);
    mInstallLaunched = false;
    // mManualInstall makes the next kInstallerAvailable launch the installer non-silently.
    mManualInstall = true;
    mPanel.ShowManualInstall(false);
    mPanel.SetMessage(kDownloadingMessage);
    mPanel.SetProgress(0.0);
    mProblemMark = ProblemMark();
    // A download that cannot start again ends the run as failed rather than leaving the buttons
    // shown.
    if (!mEngine->LaunchDownload(mProductKey, UpdateManager::UpdateManager::kNormal))
        FailUpdate(Ending::kDownloadNotStarted, "the download of " + mProductKey.mSku + " could not start again");
}

void UpdaterWindow::closeButtonPressed()
{
    // Quits through the application, so the message loop ends and shutdown reads the relaunch
    // choice.
    juce::JUCEApplicationBase::quit();
}

}  // namespace Vandrel::Updater
