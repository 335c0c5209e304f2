// How the window answers each report about its product and each tick of its timer: the message,
// the progress value, the engine calls, the restarts of an interrupted download, the manual
// install choice and the end of the application.

#include "GuiTestSupport.h"
#include "WindowFixture.h"

#include <cmath>

namespace Vandrel::Updater {
namespace {

using namespace UpdateManager;
using TestSupport::FindButton;
using TestSupport::FindProgressBar;

// Messages the panel is expected to show. A freshly started window already shows kDownloading, so
// rows that leave the message alone still expect it.
const std::string kDownloading = "Downloading latest version...";
const std::string kInstalling = "Install in progress...";

// Each row makes one report to a fresh window. It then checks the panel message, the bar value,
// the engine calls, the quit flag and the printed text. An installProgress of -1.0 is the unknown
// amount. An expected progress of 0.6 means the report left the bar at the value preset below.
TEST_F(WindowTest, EachStatusReportSetsMessageProgressAndActions)
{
    // status is an int rather than an UpdateStatus, so the table can hold values outside the named
    // statuses, such as 17 and -2. These are expected to print their number like any unhandled
    // status.
    const struct {
        int status;
        double downloadProgress;
        double installProgress;
        std::string message;
        double progress;
        std::vector<std::string> calls;
        bool quit;
        std::string printed;
    } cases[] = {
        {kUpdateNeeded, 0.0, -1.0, kDownloading, 0.0, {}, false, ""},
        {kDownloadInProgress, 0.25, -1.0, kDownloading, 0.25, {}, false, ""},
        {kDownloadError, 0.7, -1.0, "Update failed.", 0.0, {}, true, ""},
        {kError, 0.7, -1.0, "Update failed.", 0.0, {}, true, ""},
        {kInstallerAvailable, 1.0, -1.0, kInstalling, -1.0, {"LaunchInstall silent '' ''"}, false, ""},
        {kInstallInProgress, 1.0, 0.4, kInstalling, 0.4, {}, false, ""},
        {kInstallInProgress, 1.0, -1.0, kInstalling, 0.6, {}, false, ""},  // unknown amount: bar unchanged
        {kUnknown, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 0"},
        {kUpToDate, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 1"},
        {kWaitingForOtherDownloads, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 3"},
        {kInstallerStart, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 9"},
        {kUninstallerStart, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 12"},
        {kUninstallInProgress, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 13"},
        {kUninstallComplete, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 14"},
        {kOsNotSupported, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 15"},
        {17, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: 17"},
        {-2, 0.0, -1.0, kDownloading, 0.6, {}, false, "Update status not handled: -2"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("status " + std::to_string(row.status));
        // A new window for each row, so that a restart count or a launched install cannot carry
        // over from an earlier row.
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>());
        TestWindow& window = Started();
        // The preset 0.6 differs from 0.0 and from every reported value in the table, so a result
        // of 0.6 shows the report did not touch the bar.
        window.Panel().SetProgress(0.6);

        // Only text printed during this one report is compared with row.printed.
        CaptureStdout out;
        Report(static_cast<UpdateStatus>(row.status), row.downloadProgress, row.installProgress);

        EXPECT_EQ(window.Panel().GetMessage(), row.message);
        EXPECT_EQ(window.Panel().GetProgress(), row.progress);
        EXPECT_EQ(window.Engine().mCalls, row.calls);
        EXPECT_EQ(window.ShouldQuit(), row.quit);
        EXPECT_EQ(out.Text(), row.printed);
        EXPECT_FALSE(window.ShouldRelaunch());
        EXPECT_EQ(window.mQuitRequests, 0);  // failures quit on the next tick
    }
}

// Breaks in a row are counted across both kinds: a pause counts like an interruption. Each of the
// first five restarts the download once and counts one pause. The sixth ends the update without a
// sixth download.
TEST_F(WindowTest, FiveInterruptionsInARowRestartTheSixthEndsTheUpdate)
{
    TestWindow& window = Started();
    for (int i = 1; i <= 5; ++i) {
        // Odd i gives an interruption and even i a pause: 1, 3 and 5 are interruptions, 2 and 4
        // are pauses.
        Report(i % 2 ? kDownloadInterrupted : kDownloadPaused);
        EXPECT_EQ(window.Engine().Count("LaunchDownload normal"), i);
        EXPECT_EQ(window.mPauses, i);
        EXPECT_FALSE(window.ShouldQuit());
    }
    EXPECT_EQ(window.Panel().GetMessage(), kDownloading);

    // This is the sixth break in a row. The download count stays at 5, the bar drops to 0.0, and
    // ShouldQuit is set while the quit request waits for the timer.
    Report(kDownloadInterrupted);
    EXPECT_EQ(window.Engine().Count("LaunchDownload normal"), 5);
    EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
    EXPECT_EQ(window.Panel().GetProgress(), 0.0);
    EXPECT_TRUE(window.ShouldQuit());
    EXPECT_EQ(window.mQuitRequests, 0);

    // The tick turns ShouldQuit into the single quit request. A failed update never asks for a
    // relaunch.
    window.timerCallback();
    EXPECT_EQ(window.mQuitRequests, 1);
    EXPECT_FALSE(window.ShouldRelaunch());
}

// Run once with a download-progress report and once with an update-needed report, on separate
// windows. Either report between breaks sets RetryCount back to 0.
TEST_F(WindowTest, ADownloadReportResetsTheRestartCount)
{
    for (const UpdateStatus reset : {kDownloadInProgress, kUpdateNeeded}) {
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>());
        TestWindow& window = Started();
        Report(kDownloadInterrupted);
        // After one interruption (one restart used), this report zeroes the count. The next five
        // interruptions all restart again.
        Report(reset, 0.5);
        EXPECT_EQ(window.RetryCount(), 0);
        for (int i = 0; i < 5; ++i)
            Report(kDownloadInterrupted);
        // One download before the reset plus five after it gives 6.
        EXPECT_EQ(window.Engine().Count("LaunchDownload normal"), 6) << ToString(reset);
        EXPECT_FALSE(window.ShouldQuit()) << ToString(reset);

        // The sixth break after the reset exceeds the limit, even though it is a pause.
        Report(kDownloadPaused);
        EXPECT_TRUE(window.ShouldQuit()) << ToString(reset);
    }
}

// A break whose progress is further than the last break's starts a new row of breaks. Only breaks
// at the same place add up.
TEST_F(WindowTest, OnlyBreaksWithoutProgressBetweenThemEndTheUpdate)
{
    TestWindow& window = Started();
    // Breaks spread over the download: each one further than the last.
    for (int i = 1; i <= 8; ++i)
        Report(i % 2 ? kDownloadInterrupted : kDownloadPaused, 0.1 * i);
    // Each of the eight breaks moved further (0.1 up to 0.8), so each was the first of its row and
    // was restarted.
    EXPECT_EQ(window.Engine().Count("LaunchDownload normal"), 8);
    EXPECT_FALSE(window.ShouldQuit());

    // Then breaks at the place of the last one: the sixth in a row ends the update.
    for (int i = 1; i <= 4; ++i)
        Report(kDownloadInterrupted, 0.8);
    EXPECT_FALSE(window.ShouldQuit());
    Report(kDownloadInterrupted, 0.8);
    // The eighth break above (at 0.8) plus four more at 0.8 were restarted: 8 + 4 = 12. The fifth
    // report at 0.8 is the sixth in the row and gets no download.
    EXPECT_EQ(window.Engine().Count("LaunchDownload normal"), 12);
    EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
    EXPECT_TRUE(window.ShouldQuit());
}

TEST_F(WindowTest, ARestartThatCannotStartEndsTheUpdate)
{
    TestWindow& window = Started();
    // The engine refuses to restart the download. A single interruption then fails the update at
    // once instead of counting toward the limit.
    window.Engine().mLaunchDownloadResult = false;
    Report(kDownloadInterrupted, 0.5);
    EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
    EXPECT_TRUE(window.ShouldQuit());
}

// The install found its verified download gone or changed ("update needed"): the window downloads
// it again instead of waiting at 100 % for ever, and a download that keeps changing ends the update.
TEST_F(WindowTest, InstallThatLosesItsDownloadDownloadsAgainAsARestart)
{
    // Each cycle launches a silent install. The update-needed report at 1.0 then starts a new
    // download, puts the bar back to 0.0 and clears InstallLaunched, so the next
    // installer-available report launches again. These downloads use the same limit of five as
    // interrupted ones.
    TestWindow& window = Started();
    for (int i = 1; i <= 5; ++i) {
        Report(kInstallerAvailable, 1.0);
        Report(kUpdateNeeded, 1.0);
        EXPECT_EQ(window.Engine().Count("LaunchDownload normal"), i);
        EXPECT_EQ(window.Engine().Count("LaunchInstall silent '' ''"), i);
        EXPECT_EQ(window.Panel().GetMessage(), kDownloading);
        EXPECT_EQ(window.Panel().GetProgress(), 0.0);
        EXPECT_FALSE(window.InstallLaunched());
        EXPECT_FALSE(window.ShouldQuit());
    }
    Report(kInstallerAvailable, 1.0);
    Report(kUpdateNeeded, 1.0);
    // The sixth lost download is not started again (the count stays 5), and the update fails and
    // quits on the next tick.
    EXPECT_EQ(window.Engine().Count("LaunchDownload normal"), 5);
    EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
    EXPECT_TRUE(window.ShouldQuit());
    window.timerCallback();
    EXPECT_EQ(window.mQuitRequests, 1);
    EXPECT_FALSE(window.ShouldRelaunch());
}

// A refused signature deletes the download: "Launch Installer" then downloads it again and opens
// the new download for the user, instead of doing nothing.
TEST_F(WindowTest, LaunchInstallerWithoutADownloadDownloadsItAgainForTheUser)
{
    TestWindow& window = Started();
    Report(kInstallerAvailable, 1.0);
    // An error after the install was launched leaves the manual choice on screen, with the "Launch
    // Installer" button showing.
    Report(kError);
    window.Engine().mCalls.clear();
    // The refused install and the engine state (update needed) make the button take its
    // download-again path.
    window.Engine().mLaunchInstallResult = false;
    window.Engine().mState.mStatus = kUpdateNeeded;

    FindButton(window.Panel(), "Launch Installer")->triggerClick();
    // The click is handled through the message loop, so the test waits for the three engine calls
    // instead of checking right away.
    ASSERT_TRUE(TestSupport::RunMessageLoopUntil([&] { return window.Engine().mCalls.size() == 3; }));
    EXPECT_EQ(window.Engine().mCalls,
              (std::vector<std::string>{"Update", "LaunchInstall manual '' ''", "LaunchDownload normal"}));
    EXPECT_EQ(window.Panel().GetMessage(), kDownloading);
    EXPECT_TRUE(FindProgressBar(window.Panel())->isVisible());
    EXPECT_FALSE(FindButton(window.Panel(), "Launch Installer")->isVisible());
    EXPECT_FALSE(window.InstallLaunched());

    // The new download finishes. The install launched on installer available is now the manual
    // kind, because the button started this attempt.
    window.Engine().mLaunchInstallResult = true;
    Report(kDownloadInProgress, 0.5);
    Report(kInstallerAvailable, 1.0);
    EXPECT_EQ(window.Engine().mCalls.back(), "LaunchInstall manual '' ''");
    EXPECT_EQ(window.Panel().GetMessage(), kInstalling);

    // A download that cannot start again ends the update.
    Report(kError);
    window.Engine().mLaunchInstallResult = false;
    window.Engine().mLaunchDownloadResult = false;
    window.Engine().mState.mStatus = kUpdateNeeded;
    FindButton(window.Panel(), "Launch Installer")->triggerClick();
    ASSERT_TRUE(TestSupport::RunMessageLoopUntil([&] { return window.mQuitRequests > 0; }));
    EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
    EXPECT_FALSE(window.ShouldRelaunch());
}

TEST_F(WindowTest, InstallerAvailableTwiceLaunchesOneInstall)
{
    TestWindow& window = Started();
    // Download progress here is 100.0 rather than 1.0. The installer-available report does not
    // rely on it for the launch.
    Report(kInstallerAvailable, 100.0);
    Report(kInstallInProgress, 100.0, 0.3);
    // A second installer-available report while an install is launched makes no new engine call.
    // It also keeps the install's 0.3 on the bar.
    Report(kInstallerAvailable, 100.0);
    EXPECT_EQ(window.Engine().mCalls, std::vector<std::string>{"LaunchInstall silent '' ''"});
    EXPECT_EQ(window.Panel().GetMessage(), kInstalling);
    EXPECT_EQ(window.Panel().GetProgress(), 0.3);
    EXPECT_TRUE(window.InstallLaunched());
}

TEST_F(WindowTest, InstallCompleteQuitsAtOnceWithRelaunch)
{
    TestWindow& window = Started();
    Report(kInstallerAvailable, 100.0);
    // Install complete cancels the download once and asks to quit in the same report, without
    // waiting for a tick. It also sets the relaunch.
    Report(kInstallComplete);
    EXPECT_EQ(window.Engine().Count("CancelDownload"), 1);
    EXPECT_EQ(window.mQuitRequests, 1);
    EXPECT_TRUE(window.ShouldRelaunch());
    EXPECT_TRUE(window.ShouldQuit());
}

TEST_F(WindowTest, ErrorBeforeTheInstallQuitsWithoutRelaunch)
{
    // Each error kind is tried on its own window. Before any install, the failure quits on the
    // tick without a relaunch. The bar stays visible because no manual choice is offered.
    for (const UpdateStatus error : {kDownloadError, kError}) {
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>());
        TestWindow& window = Started();
        Report(kDownloadInProgress, 0.5);
        Report(error);
        window.timerCallback();
        EXPECT_EQ(window.mQuitRequests, 1) << ToString(error);
        EXPECT_FALSE(window.ShouldRelaunch());
        EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
        EXPECT_TRUE(FindProgressBar(window.Panel())->isVisible());
    }
}

TEST_F(WindowTest, ErrorAfterTheInstallOffersTheManualChoice)
{
    TestWindow& window = Started();
    Report(kInstallerAvailable, 100.0);
    Report(kError);

    // An error once the install was launched gives "Install failed." and the two buttons in place
    // of the bar.
    EXPECT_EQ(window.Panel().GetMessage(), "Install failed.");
    EXPECT_FALSE(FindProgressBar(window.Panel())->isVisible());
    EXPECT_TRUE(FindButton(window.Panel(), "Launch Installer")->isVisible());
    EXPECT_TRUE(FindButton(window.Panel(), "Quit")->isVisible());

    // It waits for the user: ticks keep the choice and never quit on their own.
    for (int i = 0; i < 3; ++i)
        window.timerCallback();
    EXPECT_EQ(window.mQuitRequests, 0);
    EXPECT_FALSE(window.ShouldQuit());
    EXPECT_FALSE(FindProgressBar(window.Panel())->isVisible());

    // Later reports change the message only; the buttons stay.
    Report(kInstallInProgress, 100.0, 0.5);
    EXPECT_EQ(window.Panel().GetMessage(), kInstalling);
    EXPECT_TRUE(FindButton(window.Panel(), "Quit")->isVisible());
    EXPECT_FALSE(FindProgressBar(window.Panel())->isVisible());
}

// A download error after the launch also leads to the manual choice.
TEST_F(WindowTest, ButtonsOfTheManualChoice)
{
    TestWindow& window = Started();
    Report(kInstallerAvailable, 100.0);
    Report(kDownloadError);
    window.Engine().mCalls.clear();
    ASSERT_TRUE(window.isAlwaysOnTop());

    // A refused manual install keeps the window on top.
    window.Engine().mLaunchInstallResult = false;
    FindButton(window.Panel(), "Launch Installer")->triggerClick();
    // Each click makes two engine calls, Update then a manual LaunchInstall, so the waits are for
    // 2 and then 4 calls.
    ASSERT_TRUE(TestSupport::RunMessageLoopUntil([&] { return window.Engine().mCalls.size() == 2; }));
    EXPECT_TRUE(window.isAlwaysOnTop());

    window.Engine().mLaunchInstallResult = true;
    FindButton(window.Panel(), "Launch Installer")->triggerClick();
    ASSERT_TRUE(TestSupport::RunMessageLoopUntil([&] { return window.Engine().mCalls.size() == 4; }));
    EXPECT_EQ(window.Engine().mCalls, (std::vector<std::string>{"Update", "LaunchInstall manual '' ''", "Update",
                                                                "LaunchInstall manual '' ''"}));
    // Only an accepted manual install takes the window off always-on-top.
    EXPECT_FALSE(window.isAlwaysOnTop());

    // An install started by hand that completes relaunches like a silent one.
    Report(kInstallComplete);
    EXPECT_TRUE(window.ShouldRelaunch());
    EXPECT_EQ(window.mQuitRequests, 1);
}

TEST_F(WindowTest, QuitButtonEndsWithoutRelaunch)
{
    TestWindow& window = Started();
    Report(kInstallerAvailable, 100.0);
    Report(kError);
    // Quit ends the update from the manual choice without a tick and without a relaunch.
    FindButton(window.Panel(), "Quit")->triggerClick();
    ASSERT_TRUE(TestSupport::RunMessageLoopUntil([&] { return window.mQuitRequests == 1; }));
    EXPECT_FALSE(window.ShouldRelaunch());
}

TEST_F(WindowTest, TickRunsTheEngineThenShowsTheProductState)
{
    // Each row sets the engine's product state directly and runs one tick. installLaunched first
    // launches an install by a report. progress 0.6 again means the bar was left as preset.
    const struct {
        int status;
        bool installLaunched;
        double downloadProgress;
        double installProgress;
        double progress;
        bool quit;
        bool manualChoice;
    } cases[] = {
        {kDownloadInProgress, false, 0.42, -1.0, 0.42, false, false},
        {kInstallInProgress, true, 1.0, 0.8, 0.8, false, false},
        {kInstallInProgress, true, 1.0, -1.0, 0.6, false, false},
        {kInstallInProgress, true, 1.0, std::nan(""), 0.6, false, false},
        {kDownloadError, false, 0.3, -1.0, 0.6, true, false},
        {kError, false, 0.3, -1.0, 0.6, true, false},
        {kDownloadError, true, 0.3, -1.0, 0.6, false, true},
        {kError, true, 0.3, -1.0, 0.6, false, true},
        {kInstallComplete, true, 0.3, -1.0, 0.6, false, false},
        {kUpToDate, false, 0.3, 0.5, 0.6, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("status " + std::to_string(row.status) + (row.installLaunched ? " after install" : ""));
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>());
        TestWindow& window = Started();
        if (row.installLaunched)
            Report(kInstallerAvailable, 100.0);
        window.Panel().SetProgress(0.6);
        window.Engine().mCalls.clear();
        window.Engine().mTickCalls.clear();
        window.Engine().mState =
            ProductState{static_cast<UpdateStatus>(row.status), row.downloadProgress, row.installProgress};

        CaptureStdout out;
        window.timerCallback();

        // A tick calls ProcessState and then ProcessCompletedInstallers, always in this order. It
        // makes no other engine call.
        EXPECT_EQ(window.Engine().mTickCalls, (std::vector<std::string>{"ProcessState", "ProcessCompletedInstallers"}));
        EXPECT_EQ(window.Engine().mCalls, std::vector<std::string>{});
        EXPECT_EQ(window.Panel().GetProgress(), row.progress);
        EXPECT_EQ(window.mQuitRequests, row.quit ? 1 : 0);
        EXPECT_EQ(window.Panel().GetMessage() == "Install failed.", row.manualChoice);
        EXPECT_EQ(FindButton(window.Panel(), "Quit")->isVisible(), row.manualChoice);
        EXPECT_EQ(out.Text(), "");
    }
}

TEST_F(WindowTest, ProductGoneFromTheTableEndsTheUpdate)
{
    for (const bool byTick : {false, true}) {
        // The window is built for the product key "gone", whose name appears in the printed error.
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>(), "gone");
        TestWindow& window = Started();
        // The engine no longer knows the product, so both paths must treat it as a failure.
        window.Engine().mPresent = false;
        CaptureStdout out;
        if (byTick)
            window.timerCallback();
        else
            Report(kDownloadInProgress);
        EXPECT_EQ(out.Text(), "Error: Product gone not found") << byTick;
        EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
        EXPECT_TRUE(window.ShouldQuit());
        // The report path only sets ShouldQuit. The tick path both finds the missing product and
        // makes the quit request within the same call.
        EXPECT_EQ(window.mQuitRequests, byTick ? 1 : 0);
        EXPECT_FALSE(window.ShouldRelaunch());
    }
}

}  // namespace
}  // namespace Vandrel::Updater
