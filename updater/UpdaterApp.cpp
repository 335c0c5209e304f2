#include "UpdaterApp.h"

#include "CommandLine.h"
#include "KeysDocument.h"
#include "Relaunch.h"
#include "ReleaseHistory.h"
#include "logger/CLog.h"
#include "logger/LogCategories.h"

#include <csignal>
#include <iostream>

namespace Vandrel::Updater {

bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;
std::unique_ptr<ProductLock> JUCEUpdaterApplication::sProductLock;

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
    // A connection that the peer (or a stop) has closed makes a write fail with EPIPE; without
    // this the signal that comes with it would end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words;
    for (const juce::String& parameter : getCommandLineParameterArray())
        words.push_back(parameter.toStdString());
    const std::optional<CommandLine> commandLine = ParseCommandLine(words);
    if (!commandLine)
        PrintUsageAndExit();
    // Keys given on the command line join the built-in one: an installer signed by any of them is
    // installed, and with at least one key no unsigned installer is. With a root key they stay trusted
    // beside the keys of the server's keys document, which the update manager reads.
    std::vector<Signing::PublicKey> direct;
    for (const std::string& word : commandLine->mReleaseKeys) {
        Signing::PublicKey key{};
        std::string error;
        if (!ReadReleaseKey(word, key, error)) {
            std::cerr << "Bad release key " << word << ": " << error << std::endl;
            PrintUsageAndExit();
        }
        direct.push_back(key);
    }
    std::vector<Signing::PublicKey> keys = Signing::TrustedKeysSetting().Get();
    keys.insert(keys.end(), direct.begin(), direct.end());
    Signing::DirectKeysSetting().Set(direct);
    Signing::TrustedKeysSetting().Set(keys);

    // A second updater for the product would share the first one's download and cut it: it ends
    // at once, and the first one starts the product again when it is done.
    sProductLock = std::make_unique<ProductLock>(commandLine->mSku);
    if (sProductLock->GetOutcome() == ProductLock::Outcome::kHeldByAnother) {
        std::cerr << "Another updater is already updating " << commandLine->mSku << "; this one ends." << std::endl;
        std::exit(0);
    }
    if (sProductLock->GetOutcome() == ProductLock::Outcome::kUnavailable)
        std::cerr << "Cannot make sure that no other updater updates " << commandLine->mSku << ": "
                  << sProductLock->Problem() << std::endl;
    sRelaunchCommandLine = commandLine->mRelaunch;
    UpdateManager::HostInstalledVersionSetting().Set(commandLine->mInstalledVersion);

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    if (Signing::BuiltInPublicKeys().empty())
        Log(LogCategory::kUpdateManager, warning,
            "Development build: no release key is built in; installers are trusted only with --release-key, "
            "and without one plain http is used only on this machine");
    mWindow = std::make_unique<UpdaterWindow>(commandLine->mSku, ServerUrl(commandLine->mServer));
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow) {
        sShouldRelaunch = mWindow->ShouldRelaunch();
        // The run's outcome goes to the server before the product is started again, bounded so
        // that a slow server delays the relaunch by a couple of seconds at most.
        UpdateManager::RunReport report = mWindow->RunOutcome();
        report.updater = getApplicationVersion().toStdString();
        UpdateManager::SendRunReport(mWindow->Server(), report);
        mWindow.reset();
    }
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}

}  // namespace Vandrel::Updater

namespace Vandrel {

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

}  // namespace Vandrel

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
