// The installer's jobs on the install thread: queueing, the dispatch by status, install and uninstall.

#include "resources/InstallThread.h"
#include "resources/Installer.h"

#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

void Installer::StartInstall()
{
    CSingleton<InstallThread>::getInstance().ScheduleInstall(this);
}

void Installer::ExitInstall()
{
    CSingleton<InstallThread>::getInstance().ExitAndJoin();
}

void Installer::Run()
{
    switch (mStatus.load()) {
    case kUninstallInProgress:
        RunUninstall();
        break;
    case kInstallInProgress:
        RunInstall();
        break;
    default:
        break;
    }
}

bool Installer::RunUninstall()
{
    const bool done = OpenUninstaller(mUninstallFile.string(), mSilent);
    if (done)
        mStatus.store(kUninstallComplete);
    return done;
}

void Installer::RunInstall()
{
    Log(LogCategory::kInstall, info, "Run ", mFile.string(), " ", mInstallerCmdArg);
    mProgress.store(-1.0);
    boost::system::error_code ec;
    if (!fs::exists(mFile, ec)) {
        Log(LogCategory::kInstall, error, mFile.string(), " does not exist");
        mStatus.store(kUpdateNeeded);
        return;
    }
    mStatus.store(kError);
}

std::string Installer::QuotePath(const std::string& path)
{
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool Installer::OpenUninstaller(const std::string& script, bool silent)
{
    Log(LogCategory::kInstall, info, "Open", silent ? " silent" : "", " uninstaller ", script);
    // A path given already in double quotes (as a product's definition may hold it) is taken as one
    // quoted word; any other path is quoted in full.
    const bool quoted = script.size() >= 2 && script.front() == '"' && script.back() == '"';
    return ExecuteWithPriviledges("sh " + (quoted ? script : QuotePath(script)));
}

} // namespace Vandrel::UpdateManager
