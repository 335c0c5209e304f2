// What a person sees when the update is slow or fails: the window while the first answer is awaited,
// the reason under "Install failed.", the one line on standard error, and the log's threshold.

#include "GuiTestSupport.h"
#include "ReleaseSelection.h"
#include "RunLog.h"
#include "ScopedSetting.h"
#include "WindowFixture.h"
#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>

#include <functional>
#include <iostream>
#include <sstream>

namespace Vandrel::Updater {
namespace {

using namespace UpdateManager;
using TestSupport::FindButton;
using TestSupport::FindChildNamed;
using TestSupport::FindProgressBar;
using TestSupport::RunMessageLoopUntil;

// An engine whose first answer is pending until the test lets it come.
class SlowEngine : public FakeEngine {
public:
    // Records the call and marks the product present but gives no answer; the window keeps waiting
    // for as long as IsAskingServer returns true. The third argument is ignored.
    void AddProductInBackground(const ProductKey& key, const std::string& version, const std::string&) override
    {
        Record("AddProductInBackground " + key.mSku + " " + version);
        mPresent = true;
    }
    bool IsAskingServer() override { return mAsking; }

    // Starts true; a test sets it to false to let the first answer arrive.
    bool mAsking = true;
};

// Collects what is written to std::cerr while it lives.
class CaptureStderr {
public:
    // Swaps std::cerr's buffer for mText's, keeping the old one to restore in the destructor;
    // mText is declared first, so it exists before this initializer takes its buffer.
    CaptureStderr() : mPrevious(std::cerr.rdbuf(mText.rdbuf())) {}
    ~CaptureStderr() { std::cerr.rdbuf(mPrevious); }
    std::string Text() const { return mText.str(); }

private:
    std::ostringstream mText;
    std::streambuf* mPrevious;
};

TEST_F(WindowTest, ASlowFirstAnswerShowsTheCheckingWindowUntilItComes)
{
    // After Init only the product has been added and the window is still hidden; a later tick that
    // finds the engine still asking shows the checking window, with progress set to -1.
    mWindow = std::make_unique<TestWindow>(std::make_unique<SlowEngine>());
    TestWindow& window = *mWindow;
    SlowEngine& engine = dynamic_cast<SlowEngine&>(window.Engine());
    window.Init();
    EXPECT_EQ(engine.mCalls, (std::vector<std::string>{"AddProductInBackground sku-1 0.0"}));
    EXPECT_FALSE(window.isVisible());

    ASSERT_TRUE(RunMessageLoopUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(window.Panel().GetMessage(), "Checking for updates...");
    EXPECT_EQ(window.Panel().GetProgress(), -1.0);
    EXPECT_TRUE(FindProgressBar(window.Panel())->isVisible());
    EXPECT_FALSE(FindButton(window.Panel(), "Quit")->isVisible());
    // Reports before the answer is taken in change nothing; the title bar's close quits.
    Report(kUpdateNeeded);
    EXPECT_EQ(window.Panel().GetMessage(), "Checking for updates...");
    window.userTriedToCloseWindow();
    EXPECT_EQ(window.mQuitRequests, 1);

    // Once the status is set and the engine stops asking, the next tick takes the answer and
    // launches a forced download keeping the release; progress restarts at 0 and then follows the
    // reports.
    engine.mState.mStatus = kUpdateNeeded;
    engine.mAsking = false;
    ASSERT_TRUE(RunMessageLoopUntil([&] { return engine.Count("LaunchDownload force keep-release") == 1; }));
    EXPECT_EQ(window.Panel().GetMessage(), "Downloading latest version...");
    EXPECT_EQ(window.Panel().GetProgress(), 0.0);
    Report(kDownloadInProgress, 0.25);
    EXPECT_EQ(window.Panel().GetProgress(), 0.25);
}

// Here the engine stops asking before the first tick, so the checking message is never needed and
// the window opens straight on the download.
TEST_F(WindowTest, AFastFirstAnswerShowsNothingNew)
{
    // The answer is there at the first tick: the window appears as it always did.
    mWindow = std::make_unique<TestWindow>(std::make_unique<SlowEngine>());
    SlowEngine& engine = dynamic_cast<SlowEngine&>(mWindow->Engine());
    mWindow->Init();
    engine.mAsking = false;
    ASSERT_TRUE(RunMessageLoopUntil([&] { return mWindow->isVisible(); }));
    EXPECT_EQ(mWindow->Panel().GetMessage(), "Downloading latest version...");
    EXPECT_EQ(engine.Count("LaunchDownload force keep-release"), 1);

    // An answer that finds the product up to date ends the run without showing anything.
    mWindow = std::make_unique<TestWindow>(std::make_unique<SlowEngine>());
    // An up-to-date answer asks to quit and relaunch, and the window is never shown.
    SlowEngine& upToDate = dynamic_cast<SlowEngine&>(mWindow->Engine());
    upToDate.mState.mStatus = kUpToDate;
    mWindow->Init();
    upToDate.mAsking = false;
    ASSERT_TRUE(RunMessageLoopUntil([&] { return mWindow->mQuitRequests > 0; }));
    EXPECT_FALSE(mWindow->isVisible());
    EXPECT_TRUE(mWindow->ShouldRelaunch());
}

TEST_F(WindowTest, InstallFailedSaysWhyUnderneath)
{
    // After the failure the detail line shows the text before the semicolon of the first install
    // error logged; the later "failed or was cancelled" line is not used.
    TestWindow& window = Started();
    Report(kInstallerAvailable, 1.0);
    Log(LogCategory::kInstall, error, "The installer's signature does not verify; nothing is installed");
    Log(LogCategory::kInstall, error, "Install of product 'sku-1' failed or was cancelled");
    Report(kError);

    EXPECT_EQ(window.Panel().GetMessage(), "Install failed.");
    EXPECT_EQ(window.Panel().GetDetail(), "The installer's signature does not verify");
    juce::Component* message = FindChildNamed(window.Panel(), "message");
    auto* detail = dynamic_cast<juce::Label*>(FindChildNamed(window.Panel(), "detail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
    // The detail sits directly under the message, ends above the buttons, and uses a smaller font
    // than the message.
    EXPECT_EQ(detail->getY(), message->getBottom());
    EXPECT_LE(detail->getBottom(), FindButton(window.Panel(), "Quit")->getY());
    EXPECT_LT(detail->getFont().getHeight(), dynamic_cast<juce::Label*>(message)->getFont().getHeight());
    // The buttons are as before.
    EXPECT_TRUE(FindButton(window.Panel(), "Launch Installer")->isVisible());
    EXPECT_FALSE(FindProgressBar(window.Panel())->isVisible());

    // Ticks keep the reason; a new message takes it away.
    Log(LogCategory::kUpdateManager, error, "Something later");
    window.timerCallback();
    EXPECT_EQ(window.Panel().GetDetail(), "The installer's signature does not verify");
    Report(kInstallInProgress, 1.0, 0.5);
    EXPECT_FALSE(detail->isVisible());
    EXPECT_EQ(message->getHeight(), 50);
}

TEST_F(WindowTest, ARunThatEndsWithoutAnInstallSaysWhyInOneLine)
{
    const struct {
        const char* name;
        std::function<void(TestWindow&)> run;
        // Each run writes "Nothing was installed: " followed by the reason: the error logged
        // during the run, or a fixed sentence naming the sku when none was logged. An install
        // writes nothing.
        std::string line;  // on standard error, "" for none
    } rows[] = {
        {"download error",
         [this](TestWindow&) {
             Log(LogCategory::kDownload, error, "Can't download the installer of sku-1: 404");
             Report(kDownloadError);
         },
         "Nothing was installed: Can't download the installer of sku-1: 404\n"},
        {"download error, nothing logged", [this](TestWindow&) { Report(kDownloadError); },
         "Nothing was installed: the download of sku-1 failed\n"},
        {"install failed, then quit",
         [this](TestWindow&) {
             Report(kInstallerAvailable, 1.0);
             Log(LogCategory::kInstall, error, "The package installer failed (status 1)");
             Report(kError);
         },
         "Nothing was installed: The package installer failed (status 1)\n"},
        {"closed while downloading", [](TestWindow& window) { window.userTriedToCloseWindow(); },
         "Nothing was installed: the window was closed before the update was installed\n"},
        {"installed", [this](TestWindow&) { Report(kInstallComplete); }, ""},
    };
    for (const auto& row : rows) {
        // Logged before the new window exists and before capture starts; no expected line contains
        // it, so an error from before the run is never taken as the reason.
        Log(LogCategory::kUpdateManager, error, "a problem of an earlier step");
        CaptureStderr errors;
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>());
        TestWindow& window = Started();
        row.run(window);
        window.timerCallback();
        // The line is written when the window is destroyed, and it is still captured because
        // errors outlives this reset.
        mWindow.reset();  // the run ends
        EXPECT_EQ(errors.Text(), row.line) << row.name;
    }
}

// A missing file or one without log_level leaves notice. CRLF endings are accepted. An unknown or
// empty value keeps notice and fills problem; comment lines and lines without '=' are skipped and
// fill nothing.
TEST(RunLogTest, TheThresholdComesFromTheSettingsFile)
{
    TestSupport::TempDir config;
    TestSupport::ScopedSetting<std::string> folder(UpdateManager::ConfigFolderSetting(), config.Str());
    const struct {
        const char* text;  // null: no file
        ELogLevel level;
        bool problem;
    } rows[] = {
        {nullptr, notice, false},
        {"channel=beta\n", notice, false},
        {"# quieter\nlog_level=error\n", error, false},
        {"channel=beta\r\nlog_level=debug\r\n", debug, false},
        {"log_level=loud\n", notice, true},
        {"log_level=\n", notice, true},
        {"stray line\nlog_level=info\n", info, false},
    };
    for (const auto& row : rows) {
        // The file is removed before each row, so a row without text never sees the file the row
        // before it wrote.
        boost::filesystem::remove(config.Path() / "updater.conf");
        if (row.text != nullptr)
            config.WriteFile("updater.conf", row.text);
        std::string problem;
        EXPECT_EQ(ReadLogThreshold(problem), row.level) << (row.text ? row.text : "no file");
        EXPECT_EQ(!problem.empty(), row.problem) << (row.text ? row.text : "no file") << problem;
    }
}

}  // namespace
}  // namespace Vandrel::Updater
