// The installer's jobs on the install thread: queueing, the dispatch by status, install and uninstall.

#include "resources/Check.h"
#include "resources/InstallThread.h"
#include "resources/Installer.h"
#include "resources/InstallerCommands.h"
#include "resources/StagedZipInstall.h"

#include "FileUtils.h"
#include "IPCCommon.h"
#include "InstalledReleases.h"
#include "KeysDocument.h"
#include "ReleaseSignature.h"
#include "SystemTools.h"
#include "logger/LogCategories.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    mLastJobWasUninstall = mStatus.load() == kUninstallInProgress;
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
    const bool done = OpenUninstaller(mUninstallFile.string(), mSilent, mProductKey);
    if (!done)
        Log(LogCategory::kInstall, error, "The uninstaller ", LogQuoted(mUninstallFile.string()), " failed");
    mStatus.store(done ? kUninstallComplete : kError);
    return done;
}

void Installer::RunInstall()
{
    Log(LogCategory::kInstall, info, "Run ", mFile.string(), " ", mInstallerCmdArg);
    mProgress.store(-1.0);
    // The installer is opened once: every check and the install itself read this descriptor.
    const int fd = open(mFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        if (fd >= 0)
            close(fd);
        Log(LogCategory::kInstall, error, LogQuoted(mFile.string()), " does not exist or is not a regular file");
        mStatus.store(kUpdateNeeded);
        return;
    }
    mOpened = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    struct Closer {
        int fd;
        fs::path& opened;
        ~Closer()
        {
            opened.clear();
            close(fd);
        }
    } closer{fd, mOpened};
    if (const auto hook = OpenedHookSetting().Get())
        hook(mFile);
    try {
        if (!StillMatchesConfirmFile()) {
            mStatus.store(kUpdateNeeded);
            return;
        }
        if (!HasTrustedSignature()) {
            mStatus.store(kError);
            return;
        }
        const std::string extension = InstallExtension();
        UpdateStatus result = kError;
        if (extension == kZipExtension)
            result = Unzip(mOpened) ? kInstallComplete : kError;
        else if (extension == kDiskImageExtension)
            result = InstallDiskImage();
        else if (!extension.empty())
            result = InstallPackage(mFile.string(), mStatement);
        // A zip install writes its record as the last step of its swap; the other kinds are recorded
        // here. The status comes last: whoever sees "complete" may end the process at once.
        if (extension != kZipExtension && result == kInstallComplete)
            RecordInstalledRelease();
        // Only the very file that was verified and installed is kept for the next delta.
        struct stat named;
        if (result == kInstallComplete && lstat(mFile.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            KeepInstalledInstaller();
        else if (result == kInstallComplete)
            Log(LogCategory::kInstall, warning, LogQuoted(mFile.string()),
                " changed on disk during the install; it is not kept for the next update");
        mStatus.store(result);
    } catch (const fs::filesystem_error& e) {
        mStatus.store(FailInstall(e));
    }
}

ProcessSetting<std::function<void(const fs::path&)>>& Installer::OpenedHookSetting()
{
    static ProcessSetting<std::function<void(const fs::path&)>> setting;
    return setting;
}

UpdateStatus Installer::InstallDiskImage()
{
    const fs::path mountPoint = FindAvailableVolume(Platform::SystemToolsSetting().Get().mountBase + kMountPointName);
    if (!MountVolume(InstalledBytes(), mountPoint)) {
        Log(LogCategory::kInstall, info, LogQuoted(mountPoint.string()),
            " has not been mounted. Opening the dmg so that the user can install anyway.");
        return InstallPackage(mFile.string(), {});
    }
    // The image is detached again whatever the install did, also after a file-system error, and
    // only then is the result given back to be stored: the image stays in use until it is detached.
    UpdateStatus result = kError;
    try {
        // The package inside the image carries its own statement beside it, made when the image was; the
        // image's statement covers the image only.
        const std::string package = FindFileWithExtension(mountPoint, kPackageExtension);
        result = InstallPackage(package, package.empty() ? Signing::SignedBytes{} : StatementBeside(package));
        if (fs::exists(mountPoint))
            UnmountVolume(mountPoint);
    } catch (const std::exception& e) {
        result = FailInstall(e);
        boost::system::error_code ec;
        if (fs::exists(mountPoint, ec))
            UnmountVolume(mountPoint);
    }
    return result;
}

UpdateStatus Installer::InstallPackage(const std::string& package, const Signing::SignedBytes& statement)
{
    if (!package.empty() && fs::exists(package) && OpenInstaller(package, mSilent, mProductKey, statement))
        return kInstallComplete;
    Log(LogCategory::kInstall, error, "Error during install of ", mFile.string());
    return kError;
}

UpdateStatus Installer::FailInstall(const std::exception& e)
{
    Log(LogCategory::kInstall, error, "Failed to run installer: ", e.what());
    return kError;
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
    const std::int64_t size = Check::ComputeSize(InstalledBytes());
    if (recordedSize == size && size > 0 && !recordedChecksum.empty() &&
        boost::algorithm::iequals(Check::ComputeChecksum(InstalledBytes()), recordedChecksum))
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
    if (!Signing::SignaturesRequired())
        return true;
    if (!mSignedSha256.empty())
        return MatchesSignedSha256();
    const fs::path signature = mFile.string() + Signing::kSignatureSuffix;
    std::string reason;
    if (Signing::VerifyDetachedSignature(keys, InstalledBytes().string(), signature.string(), reason))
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
    const fs::path target = mInstallDirectory.empty() ? mFile.parent_path() : fs::path(mInstallDirectory);
    std::string reason;
    boost::system::error_code ec;
    fs::create_directories(target, ec);
    const fs::path location = fs::absolute(target).lexically_normal();
    // The files the previous release put into this same folder; a release recorded elsewhere owns
    // nothing here.
    std::vector<StagedSwap::FileIdentity> previousFiles;
    bool recordedHere = false;
    if (!mProductKey.mSku.empty()) {
        if (const auto previous = ReadInstalledRelease(mProductKey, reason)) {
            recordedHere = fs::path(previous->mLocation).lexically_normal() == location;
            if (recordedHere)
                previousFiles = previous->mFiles;
        } else if (!reason.empty()) {
            Log(LogCategory::kInstall, warning, "Ignoring the installed-release record: ", reason);
        }
    }
    const auto makeRecord = [this, &location](const std::vector<std::string>& entries,
                                              const std::vector<StagedSwap::FileIdentity>& files) {
        std::optional<StagedSwap::FinalFile> record;
        std::string error;
        if (mProductKey.mSku.empty() || mLatestVersion.empty())
            return record;
        if (!CreateInstalledReleaseFolder(error)) {
            Log(LogCategory::kInstall, warning, "The installed release is not recorded: ", error);
            return record;
        }
        const InstalledRelease release{mLatestVersion, mStatementSha256, location.string(), entries, files};
        record = StagedSwap::FinalFile{InstalledReleasePath(StateFolderSetting().Get(), mProductKey),
                                       InstalledReleaseJson(release), 0600};
        return record;
    };
    // Until the swap's last step writes the record, the record names the previous release's folder (or
    // there is none); a note names this one, so that a start after a kill finishes the swap here too.
    std::string note;
    if (!mProductKey.mSku.empty() && !mLatestVersion.empty() && !recordedHere) {
        if (NoteInstallTarget(mProductKey, location.string(), reason))
            note = InstallTargetNote(mProductKey);
        else
            Log(LogCategory::kInstall, warning, "The install folder is not noted: ", reason);
    }
    std::string recovered;
    reason.clear();
    const bool installed = InstallZipStaged(file, target, previousFiles, makeRecord, recovered, reason);
    if (installed && !note.empty())
        RemoveInstallTargetNote(note);
    if (!recovered.empty())
        Log(LogCategory::kInstall, info, "In ", LogQuoted(target.string()), ": ", recovered);
    if (installed)
        return true;
    Log(LogCategory::kInstall, error, "Failed to extract ", LogQuoted(mFile.string()), " into ",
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

bool Installer::OpenUninstaller(const std::string& script, bool silent, const ProductKey& product)
{
    Log(LogCategory::kInstall, info, "Open", silent ? " silent" : "", " uninstaller ", script);
    // A path given already in double quotes (as a product's definition may hold it) is taken as one
    // quoted word; any other path is quoted in full. The product named lets the helper forget the
    // version it installed, so that installing it again runs.
    const bool quoted = script.size() >= 2 && script.front() == '"' && script.back() == '"';
    const std::string named =
        product.mType.empty() || product.mSku.empty()
            ? std::string()
            : " " + IPC::kProductOption + " " + QuotePath(product.mType) + " " + QuotePath(product.mSku);
    return ExecuteWithPriviledges("sh " + (quoted ? script : QuotePath(script)) + named);
}

}  // namespace Vandrel::UpdateManager
