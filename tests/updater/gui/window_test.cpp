// The window as the user sees it: its start, its frame, its panel and the progress bar drawn
// with the updater's look and feel; and the cases in which it cannot start.

#include "GuiTestSupport.h"
#include "WindowFixture.h"
#include "lookandfeel/UpdaterLookAndFeel.h"

namespace Vandrel::Updater {
namespace {

using namespace UpdateManager;
using TestSupport::CountLeadingPixels;
using TestSupport::FindButton;
using TestSupport::FindProgressBar;
using TestSupport::RunMessageLoopUntil;

TEST_F(WindowTest, InitAddsTheProductForcesItsDownloadAndShowsTheWindow)
{
    // A product with nothing installed on record needs the update; a download of its release left by
    // an earlier run is kept.
    mWindow->Engine().mState.mStatus = kUpdateNeeded;
    mWindow->Init();
    TestWindow& window = *mWindow;

    EXPECT_EQ(window.Engine().mCalls,
              (std::vector<std::string>{"AddProduct sku-1/soft 0.0 ''", "LaunchDownload force keep-release"}));
    EXPECT_EQ(window.getName(), "Auto Update");
    EXPECT_EQ(window.getBackgroundColour(), juce::Colours::lightgrey);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isOnDesktop());
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_EQ(window.getContentComponent(), &window.Panel());
    EXPECT_EQ(window.Panel().getName(), "main");
    EXPECT_EQ(window.Panel().getWidth(), 300);
    EXPECT_EQ(window.Panel().getHeight(), 100);
    EXPECT_EQ(window.Panel().GetMessage(), "Downloading latest version...");
    EXPECT_EQ(window.RetryCount(), 0);

    // The second window exists, hidden.
    juce::TopLevelWindow* logWindow = nullptr;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (juce::TopLevelWindow::getTopLevelWindow(i)->getName() == "Log window")
            logWindow = juce::TopLevelWindow::getTopLevelWindow(i);
    ASSERT_NE(logWindow, nullptr);
    EXPECT_FALSE(logWindow->isVisible());

    // The window now hears the engine's product events.
    window.Engine().mState.mStatus = kInstallerAvailable;
    window.Engine().mSource.FireEvent(ProductChangedEvent{ProductKey("sku-1", "soft")});
    EXPECT_TRUE(window.InstallLaunched());

    // The 50 ms timer drives the engine.
    ASSERT_TRUE(RunMessageLoopUntil([&] { return window.Engine().mTickCalls.size() >= 4; }));
    EXPECT_EQ(window.Engine().mTickCalls[0], "ProcessState");
    EXPECT_EQ(window.Engine().mTickCalls[1], "ProcessCompletedInstallers");
}

TEST_F(WindowTest, InitEndsTheProcessWhenTheUpdateCannotStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const UpdateStatus status : {kUnknown, kOsNotSupported, kError}) {
        mWindow->Engine().mState.mStatus = status;
        EXPECT_EXIT(mWindow->Init(), ::testing::ExitedWithCode(1), "") << ToString(status);
    }
    mWindow->Engine().mState.mStatus = kUpdateNeeded;
    mWindow->Engine().mLaunchDownloadResult = false;
    EXPECT_EXIT(mWindow->Init(), ::testing::ExitedWithCode(1), "");
}

TEST_F(WindowTest, InitEndsTheProcessWhenTheProductIsNotInTheTable)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    class Forgetful : public FakeEngine {
        void AddProduct(const ProductKey&, const std::string&, const std::string&) override {}
    };
    mWindow = std::make_unique<TestWindow>(std::make_unique<Forgetful>());
    EXPECT_EXIT(mWindow->Init(), ::testing::ExitedWithCode(1), "");
}

// The window's progress bar as drawn on screen, with the updater's look and feel as the default.
class WindowDrawingTest : public WindowTest {
protected:
    WindowDrawingTest() { juce::LookAndFeel::setDefaultLookAndFeel(&mLookAndFeel); }
    ~WindowDrawingTest() override
    {
        mWindow.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    UpdaterLookAndFeel mLookAndFeel;
};

TEST_F(WindowDrawingTest, BarShowsTheProgressInLightBlue)
{
    const struct {
        UpdateStatus status;
        double downloadProgress;
        int filled;
    } cases[] = {
        {kDownloadInProgress, 0.5, 140},
        {kDownloadInProgress, 1.7, 280},
        {kInstallerAvailable, 1.0, 0},  // the install's unknown amount: -1
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.downloadProgress);
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>());
        TestWindow& window = Started();
        juce::ProgressBar* bar = FindProgressBar(window.Panel());
        ASSERT_EQ(bar->getBounds(), juce::Rectangle<int>(10, 45, 280, 30));
        const juce::Colour background = bar->findColour(juce::ProgressBar::backgroundColourId);

        // The bar catches up with its value on its own timer; the bottom row carries no text.
        const auto bottomRowFill = [&] {
            const juce::Image image = window.Panel().createComponentSnapshot(bar->getBounds());
            return CountLeadingPixels(image, 29, juce::Colours::lightblue);
        };
        Report(kDownloadInProgress, 0.3);
        ASSERT_TRUE(RunMessageLoopUntil([&] { return bottomRowFill() == 84; })) << bottomRowFill();

        Report(row.status, row.downloadProgress);
        ASSERT_TRUE(RunMessageLoopUntil([&] { return bottomRowFill() == row.filled; })) << bottomRowFill();
        const juce::Image image = window.Panel().createComponentSnapshot(bar->getBounds());
        for (int y : {0, 29})
            for (int x = row.filled; x < 280; ++x)
                ASSERT_EQ(image.getPixelAt(x, y).getARGB(), background.getARGB()) << x << "," << y;
        if (row.filled == 0) {
            // Nothing but the background: no text for an unknown amount.
            for (int y = 0; y < 30; ++y)
                ASSERT_EQ(CountLeadingPixels(image, y, background), 280) << y;
        }
    }
}

TEST_F(WindowDrawingTest, AfterAFailedInstallTheButtonsReplaceTheBar)
{
    TestWindow& window = Started();
    Report(kInstallerAvailable, 1.0);
    Report(kError);
    const juce::Image image = window.createComponentSnapshot(window.getLocalBounds());
    const juce::Rectangle<int> panel = window.getLocalArea(&window.Panel(), window.Panel().getLocalBounds());
    // No light-blue pixel of the bar is left where it was.
    for (int y = panel.getY() + 45; y < panel.getY() + 75; ++y)
        for (int x = panel.getX() + 10; x < panel.getX() + 290; ++x)
            ASSERT_NE(image.getPixelAt(x, y).getARGB(), juce::Colours::lightblue.getARGB()) << x << "," << y;
    EXPECT_EQ(FindButton(window.Panel(), "Launch Installer")->getBounds(), juce::Rectangle<int>(20, 51, 110, 24));
    EXPECT_EQ(FindButton(window.Panel(), "Quit")->getBounds(), juce::Rectangle<int>(170, 51, 110, 24));
    EXPECT_TRUE(FindButton(window.Panel(), "Quit")->isShowing());
    EXPECT_TRUE(FindButton(window.Panel(), "Launch Installer")->isShowing());
}

}  // namespace
}  // namespace Vandrel::Updater
