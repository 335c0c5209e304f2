#pragma once
// Helpers for the GUI tests: finding a component's children, running the message loop until a
// condition holds, and reading pixels of a component as the screen would show them.
// Call them on the test's main thread, the JUCE message thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <string>

namespace Vandrel::TestSupport {

// The direct child of `parent` whose component name is `name`, or null.
juce::Component* FindChildNamed(juce::Component& parent, const juce::String& name);
// The direct child of `parent` that is a button with the caption `caption`, or null.
juce::Button* FindButton(juce::Component& parent, const juce::String& caption);
// The direct child of `parent` that is a progress bar, or null.
juce::ProgressBar* FindProgressBar(juce::Component& parent);

// Runs the message loop in short slices until `condition` holds; false when `timeout` passes first.
bool RunMessageLoopUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// How many pixels at the left end of row `y` have exactly the colour `colour`, counted up to the
// first that does not.
int CountLeadingPixels(const juce::Image& image, int y, juce::Colour colour);

}  // namespace Vandrel::TestSupport
