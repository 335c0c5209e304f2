/*
 * Lays out and drives the updater window's content: a message label, an optional detail label, a
 * progress bar and two buttons. The bar is bound to mProgressValue by reference, so SetProgress
 * only stores a number and the bar shows it on its own next refresh. SetMessage clears the detail
 * whenever the text changes. SetDetail re-runs the layout so that the message shrinks or grows
 * around the detail line. Clicks reach buttonClicked, which calls the stored callback that matches
 * the button.
 */
#include "UpdaterPanel.h"

#include <algorithm>
#include <utility>

namespace Vandrel::Updater {

namespace {
const char* const kMessageLabelName = "message";
const char* const kDetailLabelName = "detail";
const char* const kLaunchInstallerCaption = "Launch Installer";
const char* const kQuitCaption = "Quit";
constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 24;
constexpr int kMaxBarHeight = 30;
constexpr int kDetailHeight = 16;
constexpr float kDetailFontHeight = 12.0f;
}  // namespace

// The bar is bound to mProgressValue, which the header declares before it, so the double is
// initialised before the bar takes its reference.
UpdaterPanel::UpdaterPanel(const juce::String& name, Callback onLaunchInstaller, Callback onQuit)
    : juce::Component(name), mMessageLabel(kMessageLabelName, juce::String()),
      mDetailLabel(kDetailLabelName, juce::String()), mProgressBar(mProgressValue),
      mLaunchInstallerButton(kLaunchInstallerCaption), mQuitButton(kQuitCaption),
      mOnLaunchInstaller(std::move(onLaunchInstaller)), mOnQuit(std::move(onQuit))
{
    mMessageLabel.setJustificationType(juce::Justification::centred);
    mDetailLabel.setJustificationType(juce::Justification::centred);
    mDetailLabel.setFont(juce::Font(kDetailFontHeight));
    mDetailLabel.setMinimumHorizontalScale(1.0f);  // a long reason ends in "..." rather than squeezed
    mLaunchInstallerButton.addListener(this);
    mQuitButton.addListener(this);
    addAndMakeVisible(mMessageLabel);
    addAndMakeVisible(mProgressBar);
    // The detail line and both buttons start hidden; SetDetail and ShowManualInstall reveal them.
    addChildComponent(mDetailLabel);
    addChildComponent(mLaunchInstallerButton);
    addChildComponent(mQuitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    mLaunchInstallerButton.removeListener(this);
    mQuitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& text)
{
    // The line under a message belongs to it.
    if (GetMessage() != text)
        SetDetail("");
    mMessageLabel.setText(juce::String::fromUTF8(text.c_str()), juce::sendNotificationAsync);
}

void UpdaterPanel::SetDetail(const std::string& text)
{
    mDetailLabel.setText(juce::String::fromUTF8(text.c_str()), juce::sendNotificationAsync);
    mDetailLabel.setVisible(!text.empty());
    // The layout depends on whether the detail text is empty, so it is recomputed at once rather
    // than on the next size change.
    resized();
}

std::string UpdaterPanel::GetMessage() const
{
    return mMessageLabel.getText().toStdString();
}

std::string UpdaterPanel::GetDetail() const
{
    return mDetailLabel.getText().toStdString();
}

void UpdaterPanel::SetProgress(double value)
{
    mProgressValue = value;
}

void UpdaterPanel::ShowManualInstall(bool show)
{
    mProgressBar.setVisible(!show);
    mLaunchInstallerButton.setVisible(show);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &mLaunchInstallerButton) {
        if (mOnLaunchInstaller)
            mOnLaunchInstaller();
    } else if (button == &mQuitButton) {
        if (mOnQuit)
            mOnQuit();
    }
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // Example for the 100-pixel-high panel: bar height min(50, 30) = 30, so the bar spans 45 to
    // 75, and buttonTop = 75 - 24 = 51.
    const int barHeight = std::min(h / 2, kMaxBarHeight);
    const int buttonTop = 3 * h / 4 - kButtonHeight;

    // With a detail line the message moves up and the line takes the lower part of its space.
    const int detailHeight = mDetailLabel.getText().isEmpty() ? 0 : std::min(kDetailHeight, h / 4);
    // With a detail line and h = 100, detailHeight = min(16, 25) = 16: the message takes 0 to 34
    // and the detail 34 to 50. Without one, the message takes 0 to 50.
    mMessageLabel.setBounds(0, 0, w, h / 2 - detailHeight);
    mDetailLabel.setBounds(0, h / 2 - detailHeight, w, detailHeight);
    // The bar and the buttons share the band ending at 3h/4; ShowManualInstall shows either the
    // bar or the buttons, never both.
    mProgressBar.setBounds(10, 3 * h / 4 - barHeight, w - 20, barHeight);
    mLaunchInstallerButton.setBounds(w / 4 - kButtonWidth / 2, buttonTop, kButtonWidth, kButtonHeight);
    mQuitButton.setBounds(3 * w / 4 - kButtonWidth / 2, buttonTop, kButtonWidth, kButtonHeight);
}

}  // namespace Vandrel::Updater
