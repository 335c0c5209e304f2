#pragma once
// The updater's look and feel: the framework's third-generation look, with a flat light-blue
// progress bar that fills from the left and has no animation for an unknown amount of work.
// Used on the user-interface thread only. The application owns it and installs it as the default
// look and feel of every component for the life of the window.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Vandrel::Updater {

class UpdaterLookAndFeel : public juce::LookAndFeel_V3 {
public:
    UpdaterLookAndFeel();

    // Fills the area with the bar's background colour, then a rectangle from the left as wide as
    // `progress` (clamped to 0..1; anything not above 0 draws none) in its foreground colour, and
    // draws `text` centred in the colour that contrasts with both.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& text) override;
};

}  // namespace Vandrel::Updater
