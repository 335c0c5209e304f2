// The installer's jobs on the install thread: queueing, the dispatch by status, install and uninstall.

#include "resources/Check.h"
#include "resources/InstallThread.h"
#include "resources/Installer.h"
#include "resources/InstallerCommands.h"
#include "resources/ZipExtractor.h"

#include "FileUtils.h"
#include "ReleaseSignature.h"
#include "SystemTools.h"
#include "logger/LogCategories.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {
const char* const kZipExtension = ".zip";
const char* const kDiskImageExtension = ".dmg";
const char* const kPackageExtension = "pkg";
const char* const kMountPointName = "/updatemanager";  // under the mount base
}  // namespace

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
    try {
        if (!fs::exists(mFile)) {
            Log(LogCategory::kInstall, error, LogQuoted(mFile.string()), " does not exist");
            mStatus.store(kUpdateNeeded);
            return;
        }
        if (!StillMatchesConfirmFile()) {
            mStatus.store(kUpdateNeeded);
            return;
        }
        if (!HasTrustedSignature()) {
            mStatus.store(kError);
            return;
        }
        const std::string extension = InstallExtension();
        if (extension.empty())
            mStatus.store(kError);
        else if (extension == kZipExtension)
            mStatus.store(Unzip(mFile) ? kInstallComplete : kError);
        else if (extension == kDiskImageExtension)
            InstallDiskImage();
        else
            InstallPackage(mFile.string());
        if (mStatus.load() == kInstallComplete)
            RecordInstalledRelease();
    } catch (const fs::filesystem_error& e) {
        FailInstall(e);
    }
}

void Installer::InstallDiskImage()
{
    const fs::path mountPoint = FindAvailableVolume(Platform::SystemToolsSetting().Get().mountBase + kMountPointName);
    if (!MountVolume(mFile, mountPoint)) {
        Log(LogCategory::kInstall, info, LogQuoted(mountPoint.string()),
            " has not been mounted. Opening the dmg so that the user can install anyway.");
        InstallPackage(mFile.string());
        return;
    }
    // The image is detached again whatever the install did, also after a file-system error.
    try {
        InstallPackage(FindFileWithExtension(mountPoint, kPackageExtension));
        if (fs::exists(mountPoint))
            UnmountVolume(mountPoint);
    } catch (const fs::filesystem_error& e) {
        FailInstall(e);
        boost::system::error_code ec;
        if (fs::exists(mountPoint, ec))
            UnmountVolume(mountPoint);
    }
}

void Installer::InstallPackage(const std::string& package)
{
    if (!package.empty() && fs::exists(package) && OpenInstaller(package, mSilent)) {
        mStatus.store(kInstallComplete);
    } else {
        Log(LogCategory::kInstall, error, "Error during install of ", mFile.string());
        mStatus.store(kError);
    }
}

void Installer::FailInstall(const fs::filesystem_error& e)
{
    Log(LogCategory::kInstall, error, "Failed to run installer: ", e.what());
    mStatus.store(kError);
}

bool Installer::StillMatchesConfirmFile() const
{
    const fs::path confirm = GetConfirmFile();
    boost::system::error_code ec;
    if (!fs::exists(fs::symlink_status(confirm, ec))) {
        if (!mSilent)
            return true;
        Log(LogCategory::kInstall, error, LogQuoted(mFile.string()),
            " has no confirm file; an unverified file is not installed with administrator rights");
        return false;
    }
    std::int64_t recordedSize = -1;
    std::string recordedChecksum;
    if (!ReadConfirmRecord(recordedSize, recordedChecksum))
        recordedSize = -1;
    const std::int64_t size = Check::ComputeSize(mFile);
    if (recordedSize == size && size > 0 && !recordedChecksum.empty() &&
        boost::algorithm::iequals(Check::ComputeChecksum(mFile), recordedChecksum))
        return true;

    Log(LogCategory::kInstall, error, LogQuoted(mFile.string()),
        " does not match its confirm file any more; it is not installed and will be downloaded again");
    // Both are this updater's own download files; only regular files are removed.
    for (const fs::path& path : {confirm, mFile})
        FileUtils::RemoveRegularFile(path, FileUtils::Links::kLeave, ec);
    return false;
}

bool Installer::HasTrustedSignature() const
{
    const std::vector<Signing::PublicKey> keys = Signing::TrustedKeysSetting().Get();
    if (keys.empty())
        return true;
    if (!mSignedSha256.empty())
        return MatchesSignedSha256();
    const fs::path signature = mFile.string() + Signing::kSignatureSuffix;
    std::string reason;
    if (Signing::VerifyDetachedSignature(keys, mFile.string(), signature.string(), reason))
        return true;
    Log(LogCategory::kInstall, error, LogQuoted(mFile.string()),
        " does not carry the maker's signature; it is not installed (", reason, ")");
    // The download's own files; only regular files are removed.
    boost::system::error_code ec;
    for (const fs::path& path : {GetConfirmFile(), signature, mFile})
        FileUtils::RemoveRegularFile(path, FileUtils::Links::kLeave, ec);
    return false;
}

bool Installer::Unzip(const fs::path& file)
{
    const fs::path target = mInstallDirectory.empty() ? file.parent_path() : fs::path(mInstallDirectory);
    std::string reason;
    if (ExtractZipArchive(file, target, reason))
        return true;
    Log(LogCategory::kInstall, error, "Failed to extract ", LogQuoted(file.string()), " into ",
        LogQuoted(target.string()), ": ", reason);
    return false;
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

}  // namespace Vandrel::UpdateManager
