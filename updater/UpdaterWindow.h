#pragma once
// UpdaterWindow: the updater's window and the driver of its work. It owns the update manager,
// adds the one product named on the command line, starts its download, runs the manager's state
// machine from a 50 ms timer, turns each report about the product into a message, a progress
// value and, after a failed install, the choice between launching the installer and quitting.
// It ends the application when the work is over and remembers whether the host product is to be
// started again (read by the application at shutdown).
//
// The server's first answer is awaited off the user-interface thread: when it has not come within
// about a second the window shows "Checking for updates..." with a bar of unknown amount, and its
// close button ends the run at once. A run that ends without an install (and without finding the
// product up to date) says why in one line on standard error: "Nothing was installed: " and the
// newest problem the logger heard of since the run's last step began, or what the window saw.
//
// Each path that ends the run records how it ends (Ending); at the run's end (the window's
// destruction, or a start that cannot go on) that one record becomes the report's outcome and reason
// code, and the report goes to the server once (RunReport.h: on a worker, bounded to about two
// seconds, before the product is started again). A run whose question never reached the server
// reports nothing.
//
// Runs on the user-interface thread only: the timer, the buttons and notify(), which the manager
// calls from inside its own operations. The download and install workers are only observed
// through the manager's records. The window owns its panel, its hidden second window, the
// manager and the engine interface the window drives it through.

#include "RunReport.h"
#include "UpdateEngine.h"
#include "UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Vandrel::Updater {

class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      private juce::Timer {
public:
    // A window that only hides when closed; created hidden.
    class SecondaryWindow : public juce::DocumentWindow {
    public:
        explicit SecondaryWindow(const juce::String& title);
        void closeButtonPressed() override;
    };

    // `sku` names the product; `server` is the resource-server host, empty for the built-in one.
    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    // Adds the product, starts its download (resuming a partial download of the same release, and
    // installing a verified one without downloading) and shows the window. Ends the process with status 1
    // when the product is unknown, has no known release, does not support this system, or its
    // download cannot start.
    virtual void Init();
    // Stops the timer and stops listening to the manager.
    virtual void Terminate();

    void notify(const UpdateManager::ProductChangedEvent& event) override;
    // The "Launch Installer" action: looks the product up again and opens its installer for the user.
    // When the download is gone, it is downloaded again first (and then opened for the user).
    void LaunchManualInstall();
    // Asks the application to quit; also the "Quit" action.
    void closeButtonPressed() override;

    bool ShouldRelaunch() const { return mShouldRelaunch; }

    // How long the first answer may take before the window shows that it waits for it.
    static constexpr std::chrono::milliseconds kCheckingDelay{1000};

protected:
    // For tests: the window drives `engine` instead of its own manager.
    UpdaterWindow(const std::string& sku, const std::string& server, std::unique_ptr<UpdateEngine> engine);

    // Where the run's report goes; SendRunReport to the window's server unless a test replaces it.
    std::function<void(const UpdateManager::RunReport&)> mSendReport;

    void timerCallback() override;
    // Blocks the user-interface thread after a download was restarted, so that a server that
    // refuses at once is not asked again at the timer's pace.
    virtual void PauseAfterRetry();

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    UpdateManager::UpdateManager mUpdateManager;
    std::unique_ptr<UpdateEngine> mEngine;
    bool mShouldQuit = false;
    UpdateManager::ProductKey mProductKey;
    bool mShouldRelaunch = false;
    bool mInstallLaunched = false;
    std::int32_t mRetryCount = 0;
    // The download's progress at the last break; a later break beyond it is not one in a row.
    double mProgressAtBreak = -1.0;
    // The user asked for the installer to be opened; the download it needed again is then not
    // installed silently.
    bool mManualInstall = false;
    // The server's first answer has not been taken in yet; the window then shows itself at
    // mShowCheckingAt.
    bool mAwaitingAnswer = false;
    std::chrono::steady_clock::time_point mShowCheckingAt;
    // The logger's problem mark when the current step (the first answer, the download, the install)
    // began: a failure is explained by the problems logged after it.
    std::uint64_t mProblemMark = 0;
    // Init has run: the window's end is the run's end.
    bool mStarted = false;
    // The line saying why nothing was installed has been written.
    bool mEndExplained = false;

private:
    // How the run ends, recorded by the path that ends it (the latest record holds); kOpen while the
    // run goes on, so that closing the window then cancels it.
    enum class Ending {
        kOpen,
        kInstalled,
        kUpToDate,
        kNoRelease,       // the server named no release the engine takes
        kOsNotSupported,  // the release does not support this system
        kNotInTable,      // the product left the engine's table
        kDownloadNotStarted,
        kDownloadFailed,
        kDownloadBrokeOff,  // restarted too many times in a row
        kInstallFailed,
    };
    struct Outcome {
        const char* outcome;  // one of UpdateManager::kOutcome...
        std::string reason;   // a short code
        bool refusedRelease;  // the release named in the report is the one the engine refused
    };
    // The report's outcome and reason for a run that ended with `ending`; `installLaunched` tells
    // whether an install was under way, `refusal` the engine's code for a release it refused ("" for
    // none).
    static Outcome OutcomeOf(Ending ending, bool installLaunched, const std::string& refusal);

    Ending mEnding = Ending::kOpen;
    // The run's report has been sent (or there was none to send).
    bool mReported = false;
    // The version installed when the run began, and when it began.
    std::string mInstalledVersion;
    std::chrono::steady_clock::time_point mStartTime;

    // The work after the first answer: starts the download (or ends the run) and shows the window.
    void StartUpdate();
    void ShowWindow();
    // Writes the one line on standard error: the newest problem logged since mProblemMark, else
    // `fallback`. Only the first call writes.
    void ExplainEnd(const std::string& fallback);
    // Ends the process with status 1 after saying why and reporting the run.
    [[noreturn]] void CannotStart(Ending ending, const std::string& fallback);
    // Records how the run ends.
    void EndWith(Ending ending) { mEnding = ending; }
    // Sends the run's report, once, when the server was reached.
    void ReportRun();
    void ProductNotFound();
    void RestartOrGiveUp();
    void FailUpdate(Ending ending, const std::string& fallback);
    void ShowInstallFailed();
};

}  // namespace Vandrel::Updater
