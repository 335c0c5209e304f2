#pragma once
// The updater's application object. initialise() parses the command line (usage text and status 1
// on a bad one) and starts the update; shutdown() records whether the host product is to be started
// again. main() reads sShouldRelaunch and sRelaunchCommandLine after the message loop has ended.

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace Vandrel::Updater {

class JUCEUpdaterApplication : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    static bool sShouldRelaunch;
    static std::vector<std::string> sRelaunchCommandLine;
};

} // namespace Vandrel::Updater

namespace Vandrel {
juce::JUCEApplicationBase* juce_CreateApplication();
}
