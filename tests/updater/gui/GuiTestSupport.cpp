/*
 * Helpers for the GUI tests. The Find functions search only a component's direct children and
 * return the first match in child order, or null. RunMessageLoopUntil pumps the message loop in
 * slices until a condition holds or a deadline passes. CountLeadingPixels measures how far a
 * colour runs from the left of an image row.
 */
#include "GuiTestSupport.h"

namespace Vandrel::TestSupport {

juce::Component* FindChildNamed(juce::Component& parent, const juce::String& name)
{
    for (juce::Component* child : parent.getChildren())
        if (child->getName() == name)
            return child;
    return nullptr;
}

juce::Button* FindButton(juce::Component& parent, const juce::String& caption)
{
    for (juce::Component* child : parent.getChildren())
        if (auto* button = dynamic_cast<juce::Button*>(child); button && button->getButtonText() == caption)
            return button;
    return nullptr;
}

juce::ProgressBar* FindProgressBar(juce::Component& parent)
{
    for (juce::Component* child : parent.getChildren())
        if (auto* bar = dynamic_cast<juce::ProgressBar*>(child))
            return bar;
    return nullptr;
}

bool RunMessageLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before any slice runs, so one that already holds returns true at
    // once; a deadline can be overrun by up to one 10 ms slice.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

int CountLeadingPixels(const juce::Image& image, int y, juce::Colour colour)
{
    int count = 0;
    // Full ARGB values are compared, so a pixel that differs only in alpha stops the count; a row
    // that matches everywhere gives the image width.
    while (count < image.getWidth() && image.getPixelAt(count, y).getARGB() == colour.getARGB())
        ++count;
    return count;
}

}  // namespace Vandrel::TestSupport
