#include "UpdaterApp.h"

#include "CommandLine.h"
#include "Relaunch.h"
#include "logger/CLog.h"

namespace Vandrel::Updater {

bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "1.6.2.852";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    std::vector<std::string> words;
    for (const juce::String& parameter : getCommandLineParameterArray())
        words.push_back(parameter.toStdString());
    const std::optional<CommandLine> commandLine = ParseCommandLine(words);
    if (!commandLine)
        PrintUsageAndExit();
    sRelaunchCommandLine = commandLine->mRelaunch;

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    mWindow = std::make_unique<UpdaterWindow>(commandLine->mSku, commandLine->mServer);
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow) {
        sShouldRelaunch = mWindow->ShouldRelaunch();
        mWindow.reset();
    }
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}

} // namespace Vandrel::Updater

namespace Vandrel {

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

} // namespace Vandrel

int main(int argc, char* argv[])
{
    using Vandrel::Updater::JUCEUpdaterApplication;
    juce::JUCEApplicationBase::createInstance = &Vandrel::juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (JUCEUpdaterApplication::sShouldRelaunch && !JUCEUpdaterApplication::sRelaunchCommandLine.empty())
        Vandrel::Updater::Relaunch(JUCEUpdaterApplication::sRelaunchCommandLine);

    Vandrel::CSingleton<Vandrel::CLog>::getInstance();
    Vandrel::CSingleton<Vandrel::CLog>::releaseInstance();
    return 0;
}
