#pragma once
// The updater's application object. initialise() parses the command line (usage text and status 1
// on a bad one), takes the product's lock (status 0 at once when another updater holds it: see
// ProductLock.h), installs the look and feel and opens the window that runs the update; shutdown()
// records whether the host product is to be started again and destroys the window. main() reads
// sShouldRelaunch and sRelaunchCommandLine after the message loop has ended.
// Runs on the main thread, which is the framework's message thread. The application owns the
// window and the look and feel; the look and feel outlives the window.

#include "ProductLock.h"
#include "UpdaterWindow.h"
#include "lookandfeel/UpdaterLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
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
    // Held from the start until the process ends or is replaced by the relaunched product.
    static std::unique_ptr<ProductLock> sProductLock;

private:
    std::unique_ptr<UpdaterWindow> mWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

}  // namespace Vandrel::Updater

namespace Vandrel {
juce::JUCEApplicationBase* juce_CreateApplication();
}
