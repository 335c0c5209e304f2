#pragma once
// UpdaterWindow: the updater's window and the driver of its work. It owns the update manager,
// adds the one product named on the command line, starts its download, runs the manager's state
// machine from a 50 ms timer, turns each report about the product into a message, a progress
// value and, after a failed install, the choice between launching the installer and quitting.
// It ends the application when the work is over and remembers whether the host product is to be
// started again and how the run ended (RunOutcome, read by the application at shutdown to report it;
// a run that ends the process from Init reports before it ends).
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
    // How the run ended so far (a run that has not ended is "cancelled"), for its report; the caller
    // adds the updater's version.
    UpdateManager::RunReport RunOutcome() const;
    // The server the run asks (and reports to).
    const std::string& Server() const { return mServer; }

protected:
    // For tests: the window drives `engine` instead of its own manager.
    UpdaterWindow(const std::string& sku, const std::string& server, std::unique_ptr<UpdateEngine> engine);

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

    // The run's end for its report: the first failure or refusal stays, an install overrides it.
    std::string mServer;
    std::string mOutcome;
    std::string mReason;
    std::string mInstalledVersion;
    std::string mOfferedVersion;
    std::chrono::steady_clock::time_point mStarted = std::chrono::steady_clock::now();

private:
    void EndWith(const char* outcome, const char* reason);
    // Reports the run and ends the process with status 1 (a run that cannot start).
    [[noreturn]] void ExitUnstarted(const char* outcome, const char* reason);
    void ProductNotFound();
    void RestartOrGiveUp();
    void FailUpdate();
};

}  // namespace Vandrel::Updater
