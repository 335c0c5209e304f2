// The updater's progress bar as its look and feel draws it, pixel by pixel.

#include "GuiTestSupport.h"
#include "lookandfeel/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <limits>

namespace Vandrel::Updater {
namespace {

using TestSupport::CountLeadingPixels;

// The canvas for every Draw; fill widths in the cases below are pixels of this width, so a
// progress of 0.5 fills 140 of the 280 columns.
constexpr int kWidth = 280;
constexpr int kHeight = 30;

// The bar is attached to the look and feel for the fixture's whole life, so findColour on the bar
// sees the colours the look and feel sets; the destructor detaches it before either member is
// destroyed.
class LookAndFeelTest : public ::testing::Test {
protected:
    LookAndFeelTest() { mBar.setLookAndFeel(&mLookAndFeel); }
    ~LookAndFeelTest() override { mBar.setLookAndFeel(nullptr); }

    // Calls drawProgressBar directly on a fresh image cleared to transparent, without painting the
    // component, so every pixel that changes was drawn by the look and feel alone.
    juce::Image Draw(double progress, const juce::String& text = {})
    {
        juce::Image image(juce::Image::ARGB, kWidth, kHeight, true);
        juce::Graphics g(image);
        mLookAndFeel.drawProgressBar(g, mBar, kWidth, kHeight, progress, text);
        return image;
    }

    // Read from the bar at each call, so it follows a colour set on the bar itself as well as the
    // look and feel's default.
    juce::Colour Background() const { return mBar.findColour(juce::ProgressBar::backgroundColourId); }

    UpdaterLookAndFeel mLookAndFeel;
    double mValue = 0.0;
    // mValue is declared before mBar because the bar is built with a reference to it; Draw passes
    // its progress explicitly, so mValue stays 0.
    juce::ProgressBar mBar{mValue};
};

TEST_F(LookAndFeelTest, ForegroundIsLightBlue)
{
    // Compared as the exact ARGB word, alpha byte first and fully opaque, rather than through a
    // named colour.
    EXPECT_EQ(mBar.findColour(juce::ProgressBar::foregroundColourId).getARGB(), 0xffadd8e6u);
}

TEST_F(LookAndFeelTest, FillsFromTheLeftInProportionToTheClampedValue)
{
    // The fill is the progress clamped to 0..1, times the width, truncated: 0.999 * 280 = 279.72
    // gives 279, -1.0 gives 0, 1.7 gives 280, and NaN fills nothing.
    const struct {
        double progress;
        int filled;
    } cases[] = {
        {0.5, 140},
        {-1.0, 0},
        {0.0, 0},
        {1.0, kWidth},
        {1.7, kWidth},
        {0.999, 279},  // truncated, not rounded
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& row : cases) {
        const juce::Image image = Draw(row.progress);
        // Every row is checked: the run of fill pixels from the left must equal the expected
        // width, and each pixel after it must be exactly the background, so the fill has a hard
        // edge with no blended column.
        for (int y = 0; y < kHeight; ++y) {
            ASSERT_EQ(CountLeadingPixels(image, y, juce::Colours::lightblue), row.filled)
                << "progress " << row.progress << ", row " << y;
            for (int x = row.filled; x < kWidth; ++x)
                ASSERT_EQ(image.getPixelAt(x, y).getARGB(), Background().getARGB())
                    << "progress " << row.progress << " at " << x << "," << y;
        }
    }
}

// Colours set on the bar override the look and feel's; 0.25 * 280 = 70, so column 70 is the first
// background pixel.
TEST_F(LookAndFeelTest, ColoursSetOnTheBarWin)
{
    mBar.setColour(juce::ProgressBar::foregroundColourId, juce::Colours::red);
    mBar.setColour(juce::ProgressBar::backgroundColourId, juce::Colours::white);
    const juce::Image image = Draw(0.25);
    EXPECT_EQ(CountLeadingPixels(image, 0, juce::Colours::red), 70);
    EXPECT_EQ(image.getPixelAt(70, 0).getARGB(), juce::Colours::white.getARGB());
}

TEST_F(LookAndFeelTest, TextIsCentredInTheContrastingColour)
{
    // The text colour is expected to contrast with both the background and the fill it is drawn
    // over.
    const juce::Colour contrast = juce::Colour::contrasting(Background(), juce::Colours::lightblue);
    const juce::Image image = Draw(0.5, "50%");

    // Bounding box of the pixels that match the contrast colour exactly; blended glyph edges do
    // not match, so the box covers the solid parts of the glyphs.
    int textPixels = 0;
    int minX = kWidth, maxX = -1, minY = kHeight, maxY = -1;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (image.getPixelAt(x, y).getARGB() == contrast.getARGB()) {
                ++textPixels;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
    ASSERT_GT(textPixels, 0);
    // The glyphs of a font 18 pixels high (0.6 of the bar), centred in both directions.
    EXPECT_NEAR((minX + maxX) / 2.0, kWidth / 2.0, 4.0);
    EXPECT_NEAR((minY + maxY) / 2.0, kHeight / 2.0, 3.0);
    // Ink height between 10 and 18; 18 is the font height, 0.6 of the 30-pixel bar.
    EXPECT_GE(maxY - minY + 1, 10);
    EXPECT_LE(maxY - minY + 1, 18);
    // Away from the text the bar is as drawn without it.
    EXPECT_EQ(CountLeadingPixels(image, 0, juce::Colours::lightblue), 140);
    EXPECT_EQ(CountLeadingPixels(image, kHeight - 1, juce::Colours::lightblue), 140);
}

}  // namespace
}  // namespace Vandrel::Updater
