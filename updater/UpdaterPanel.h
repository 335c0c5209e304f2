#pragma once
// The content of the updater's window: one message line (with, when there is one, a second smaller
// line under it that says why), a progress bar and, after a failed install, the buttons
// "Launch Installer" and "Quit" in place of the bar.
// Used on the user-interface thread only. The window owns the panel; the panel owns its children
// and calls the window back through the two callbacks it was given.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Vandrel::Updater {

class UpdaterPanel : public juce::Component, public juce::Button::Listener {
public:
    using Callback = std::function<void()>;

    // Either callback may be empty; its button then does nothing.
    UpdaterPanel(const juce::String& name, Callback onLaunchInstaller, Callback onQuit);
    ~UpdaterPanel() override;

    // Shows `text` (UTF-8) as the message; listeners of the label hear of it asynchronously. A new
    // text hides the line under the old one.
    void SetMessage(const std::string& text);
    // The smaller line under the message (UTF-8); "" hides it and gives the message its whole height.
    void SetDetail(const std::string& text);
    // The value the bar shows: 0 to 1, or -1 while work of unknown amount is going on.
    void SetProgress(double value);
    // With `show` the bar is hidden and both buttons are shown; without it the reverse.
    void ShowManualInstall(bool show);

    std::string GetMessage() const;  // the message shown, UTF-8
    std::string GetDetail() const;   // the line under it, UTF-8
    double GetProgress() const { return mProgressValue; }

    void buttonClicked(juce::Button* button) override;
    void resized() override;

private:
    double mProgressValue = 0.0;
    juce::Label mMessageLabel;
    juce::Label mDetailLabel;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    Callback mOnLaunchInstaller;
    Callback mOnQuit;
};

}  // namespace Vandrel::Updater
