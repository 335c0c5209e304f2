// The window's panel: where its children sit at various sizes, which of them show, and what its
// buttons call.

#include "GuiTestSupport.h"
#include "UpdaterPanel.h"

#include <gtest/gtest.h>

namespace Vandrel::Updater {
namespace {

using TestSupport::FindButton;
using TestSupport::FindChildNamed;
using TestSupport::FindProgressBar;
using TestSupport::RunMessageLoopUntil;

// Pointers to children that the panel owns; they are valid only while that panel lives.
struct Children {
    juce::Component* label;
    juce::ProgressBar* bar;
    juce::Button* launchInstaller;
    juce::Button* quit;
};

// Each lookup is checked with EXPECT_NE, which records a failure but still returns from Find with
// whatever was found.
Children Find(UpdaterPanel& panel)
{
    Children children{FindChildNamed(panel, "message"), FindProgressBar(panel), FindButton(panel, "Launch Installer"),
                      FindButton(panel, "Quit")};
    EXPECT_NE(children.label, nullptr);
    EXPECT_NE(children.bar, nullptr);
    EXPECT_NE(children.launchInstaller, nullptr);
    EXPECT_NE(children.quit, nullptr);
    return children;
}

TEST(UpdaterPanelTest, LaysOutItsChildrenFromItsSize)
{
    using R = juce::Rectangle<int>;
    // Layout traced from the rows: the label is (0, 0, w, h/2). The bar is 10 pixels in from each
    // side, 30 high (h/2 below 60), and ends at 3h/4. The 110x24 buttons end at 3h/4 too and start
    // at w/4 - 55 and 3w/4 - 55. At 200x40 that gives a bar at y = 30 - 20 = 10, a button y of 30
    // - 24 = 6, and a left button x of 50 - 55 = -5, past the edge.
    const struct {
        int w, h;
        R label, bar, launchInstaller, quit;
    } cases[] = {
        {300, 100, R(0, 0, 300, 50), R(10, 45, 280, 30), R(20, 51, 110, 24), R(170, 51, 110, 24)},
        // Below 60 high the bar is half the height.
        {200, 40, R(0, 0, 200, 20), R(10, 10, 180, 20), R(-5, 6, 110, 24), R(95, 6, 110, 24)},
        // Whole-number divisions: 3 * 61 / 4 is 45 and 61 / 2 is 30.
        {401, 61, R(0, 0, 401, 30), R(10, 15, 381, 30), R(45, 21, 110, 24), R(245, 21, 110, 24)},
        {300, 400, R(0, 0, 300, 200), R(10, 270, 280, 30), R(20, 276, 110, 24), R(170, 276, 110, 24)},
    };
    // A new panel for each row; its children are found before setSize, so the bounds checked are
    // those the resize produced.
    for (const auto& row : cases) {
        UpdaterPanel panel("main", nullptr, nullptr);
        const Children children = Find(panel);
        panel.setSize(row.w, row.h);
        EXPECT_EQ(children.label->getBounds(), row.label) << row.w << "x" << row.h;
        EXPECT_EQ(children.bar->getBounds(), row.bar) << row.w << "x" << row.h;
        EXPECT_EQ(children.launchInstaller->getBounds(), row.launchInstaller) << row.w << "x" << row.h;
        EXPECT_EQ(children.quit->getBounds(), row.quit) << row.w << "x" << row.h;
    }
}

// The bar and the buttons are shown in turn, and ShowManualInstall(false) returns the panel to its
// starting state.
TEST(UpdaterPanelTest, ShowsTheBarOrTheButtons)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    const Children children = Find(panel);
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_TRUE(children.label->isVisible());
    EXPECT_TRUE(children.bar->isVisible());
    EXPECT_FALSE(children.launchInstaller->isVisible());
    EXPECT_FALSE(children.quit->isVisible());

    panel.ShowManualInstall(true);
    EXPECT_FALSE(children.bar->isVisible());
    EXPECT_TRUE(children.launchInstaller->isVisible());
    EXPECT_TRUE(children.quit->isVisible());

    panel.ShowManualInstall(false);
    EXPECT_TRUE(children.bar->isVisible());
    EXPECT_FALSE(children.launchInstaller->isVisible());
    EXPECT_FALSE(children.quit->isVisible());
}

// The label starts empty. SetMessage takes UTF-8 bytes; the label holds them decoded, and
// GetMessage gives the same bytes back.
TEST(UpdaterPanelTest, MessageIsCentredUtf8Text)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    auto* label = dynamic_cast<juce::Label*>(Find(panel).label);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->getText(), "");
    EXPECT_EQ(label->getJustificationType(), juce::Justification::centred);

    panel.SetMessage("Mise \xc3\xa0 jour");
    EXPECT_EQ(label->getText(), juce::String(juce::CharPointer_UTF8("Mise \xc3\xa0 jour")));
    EXPECT_EQ(panel.GetMessage(), "Mise \xc3\xa0 jour");
}

// In JUCE, triggerClick delivers the click through the message queue, so each callback runs only
// once the loop is pumped.
TEST(UpdaterPanelTest, ButtonsCallTheirCallbacks)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    const Children children = Find(panel);
    panel.ShowManualInstall(true);

    children.launchInstaller->triggerClick();
    ASSERT_TRUE(RunMessageLoopUntil([&] { return launches == 1; }));
    EXPECT_EQ(quits, 0);
    children.quit->triggerClick();
    ASSERT_TRUE(RunMessageLoopUntil([&] { return quits == 1; }));
    EXPECT_EQ(launches, 1);
}

// Null callbacks must make clicks harmless. The quit button's onClick is replaced by a test hook;
// the launch click is queued first, so once the hook has run both clicks have been handled.
TEST(UpdaterPanelTest, ButtonsWithoutCallbacksDoNothing)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    const Children children = Find(panel);
    panel.ShowManualInstall(true);
    bool clicked = false;
    children.quit->onClick = [&] { clicked = true; };
    children.launchInstaller->triggerClick();
    children.quit->triggerClick();
    EXPECT_TRUE(RunMessageLoopUntil([&] { return clicked; }));
}

}  // namespace
}  // namespace Vandrel::Updater
