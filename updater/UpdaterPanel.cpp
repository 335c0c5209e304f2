#include "UpdaterPanel.h"

#include <algorithm>
#include <utility>

namespace Vandrel::Updater {

namespace {
const char* const kMessageLabelName = "message";
const char* const kLaunchInstallerCaption = "Launch Installer";
const char* const kQuitCaption = "Quit";
constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 24;
constexpr int kMaxBarHeight = 30;
}  // namespace

UpdaterPanel::UpdaterPanel(const juce::String& name, Callback onLaunchInstaller, Callback onQuit)
    : juce::Component(name), mMessageLabel(kMessageLabelName, juce::String()), mProgressBar(mProgressValue),
      mLaunchInstallerButton(kLaunchInstallerCaption), mQuitButton(kQuitCaption),
      mOnLaunchInstaller(std::move(onLaunchInstaller)), mOnQuit(std::move(onQuit))
{
    mMessageLabel.setJustificationType(juce::Justification::centred);
    mLaunchInstallerButton.addListener(this);
    mQuitButton.addListener(this);
    addAndMakeVisible(mMessageLabel);
    addAndMakeVisible(mProgressBar);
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
    mMessageLabel.setText(juce::String::fromUTF8(text.c_str()), juce::sendNotificationAsync);
}

std::string UpdaterPanel::GetMessage() const
{
    return mMessageLabel.getText().toStdString();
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
    const int barHeight = std::min(h / 2, kMaxBarHeight);
    const int buttonTop = 3 * h / 4 - kButtonHeight;

    mMessageLabel.setBounds(0, 0, w, h / 2);
    mProgressBar.setBounds(10, 3 * h / 4 - barHeight, w - 20, barHeight);
    mLaunchInstallerButton.setBounds(w / 4 - kButtonWidth / 2, buttonTop, kButtonWidth, kButtonHeight);
    mQuitButton.setBounds(3 * w / 4 - kButtonWidth / 2, buttonTop, kButtonWidth, kButtonHeight);
}

}  // namespace Vandrel::Updater
