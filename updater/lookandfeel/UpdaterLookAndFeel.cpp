/*
 * Paints the updater's progress bar: background, then a flat fill proportional to clamped
 * progress, then optional centred text; the constructor sets the light-blue fill colour the
 * painter reads back.
 */
#include "lookandfeel/UpdaterLookAndFeel.h"

namespace Vandrel::Updater {

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    // drawProgressBar reads this back through findColour, so bars without their own colour fill
    // light blue.
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& text)
{
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = bar.findColour(juce::ProgressBar::foregroundColourId);

    g.fillAll(background);

    // NaN fails the "above 0" test and so draws nothing, like a negative value.
    double value = 0.0;
    if (progress > 1.0)
        value = 1.0;
    else if (progress > 0.0)
        value = progress;
    g.setColour(foreground);
    // Truncates toward zero: progress 0.5 on a 101-pixel bar fills 50 pixels.
    g.fillRect(0, 0, static_cast<int>(width * value), height);

    if (text.isNotEmpty()) {
        g.setColour(juce::Colour::contrasting(background, foreground));
        // Text is 60% of the bar's height: a 20-pixel bar gets 12-pixel text.
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
    }
}

}  // namespace Vandrel::Updater
