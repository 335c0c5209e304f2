// The installer's knowledge of the release it installs: the signed SHA-256 checked right before the
// install, the install method taken from the signed file name, and the installed-release record.

#include "resources/Installer.h"
#include "resources/InstallerCommands.h"

#include "Digests.h"
#include "FileUtils.h"
#include "InstalledReleases.h"
#include "KeptInstallers.h"
#include "ReleaseSignature.h"
#include "ReleaseStatement.h"
#include "logger/LogCategories.h"
#include "resources/PartialDownload.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

void Installer::SetRelease(const std::string& version, const std::string& signedSha256,
                           const std::string& statementSha256, const Signing::SignedBytes& statement)
{
    mReleaseVersion = version;
    mSignedSha256 = signedSha256;
    mStatementSha256 = statementSha256;
    mStatement = statement;
}

bool Installer::MatchesSignedSha256() const
{
    std::string computed;
    std::string reason;
    if (Digests::Sha256OfFile(InstalledBytes().string(), computed, reason) && computed == mSignedSha256)
        return true;
    Log(LogCategory::kInstall, error, LogQuoted(mFile.string()),
        " does not have the SHA-256 of the maker's signed statement; it is not installed (",
        reason.empty() ? "SHA-256 " + computed + ", signed " + mSignedSha256 : reason, ")");
    boost::system::error_code ec;
    for (const fs::path& path : {GetConfirmFile(), fs::path(mFile.string() + Signing::kSignatureSuffix), mFile})
        FileUtils::RemoveRegularFile(path, FileUtils::Links::kLeave, ec);
    return false;
}

std::string Installer::InstallExtension() const
{
    if (mSignedSha256.empty())
        return GetInstallerExtension(mFile);
    const std::string extension = mFile.extension().string();
    if (extension == ".zip" || extension == ".dmg" || extension == ".pkg")
        return extension;
    Log(LogCategory::kInstall, error, LogQuoted(mFile.string()),
        " is not a zip archive, disk image or package by its signed name; it is not installed");
    return {};
}

void Installer::RecordInstalledRelease() const
{
    if (mReleaseVersion.empty())
        return;
    std::string reason;
    InstalledRelease release = ReadInstalledRelease(mProductKey, reason).value_or(InstalledRelease{});
    // A record of another version (or none) describes what this install replaced: its location and
    // entries belong to that release, and the folder this one went into is recorded instead.
    if (release.mVersion != mReleaseVersion) {
        release.mLocation = mInstallDirectory;
        release.mEntries.clear();
    }
    release.mVersion = mReleaseVersion;
    release.mStatementSha256 = mStatementSha256;
    if (!WriteInstalledRelease(mProductKey, release, reason))
        Log(LogCategory::kInstall, error, "Could not record the installed release ", mReleaseVersion, " of ",
            mProductKey.mSku, ": ", reason);
    else
        Log(LogCategory::kInstall, info, "Recorded the installed release ", mReleaseVersion, " of ", mProductKey.mSku);
}

void Installer::KeepInstalledInstaller() const
{
    // Deltas are made against the signed installer, so only one installed with its verified statement
    // (and checked against its signed SHA-256 right before the install) is kept.
    if (mSignedSha256.empty() || mStatementSha256.empty() || mReleaseVersion.empty() || mProductKey.mSku.empty())
        return;
    const KeptInstaller record{mReleaseVersion, mFile.filename().string(), 0, mSignedSha256, mStatementSha256};
    KeptBy how = KeptBy::kRename;
    std::string reason;
    if (!KeepInstaller(mProductKey, mFile, record, how, reason)) {
        Log(LogCategory::kInstall, warning, "The installer ", LogQuoted(mFile.string()),
            " is not kept for the next update: ", reason);
        return;
    }
    // The download has left its folder: the files that described it there go too.
    boost::system::error_code ec;
    for (const fs::path& path :
         {GetConfirmFile(), fs::path(mFile.string() + Signing::kSignatureSuffix), PartialRecordPath(mFile)})
        FileUtils::RemoveRegularFile(path, FileUtils::Links::kLeave, ec);
    Log(LogCategory::kInstall, info, how == KeptBy::kRename ? "Moved " : "Copied ", LogQuoted(mFile.string()), " to ",
        LogQuoted(KeptInstallerFolder(mProductKey).string()), " for the next update");
}

void Installer::SweepFinishedInstall(const std::string& version, const std::string& signedSha256,
                                     const std::string& statementSha256)
{
    if (mStatus.load() != kUpToDate || signedSha256.empty() || statementSha256.empty() || mFile.empty() ||
        mProductKey.mSku.empty())
        return;
    std::string reason;
    const auto record = ReadInstalledRelease(mProductKey, reason);
    if (!record || record->mVersion != version || record->mStatementSha256 != statementSha256)
        return;
    // The download of the installed release outlived its install (the process ended right after the
    // swap, or a start finished the swap): it goes into the kept cache when it is the verified installer
    // and the cache lacks it, is removed when the cache holds it, and is left alone otherwise (it is then
    // not the file this release was installed from). What described the download goes either way.
    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(mFile, ec);
    if (fs::is_regular_file(status)) {
        fs::path keptPath;
        const auto kept = FindKeptInstaller(mProductKey, keptPath, reason);
        std::string sha256;
        if (kept && kept->mVersion == version && kept->mSha256 == signedSha256) {
            FileUtils::RemoveRegularFile(mFile, FileUtils::Links::kLeave, ec);
        } else if (Digests::Sha256OfFile(mFile.string(), sha256, reason) && sha256 == signedSha256) {
            mReleaseVersion = version;
            mSignedSha256 = signedSha256;
            mStatementSha256 = statementSha256;
            KeepInstalledInstaller();
        }
    }
    // What described the download, and the atomic writer's temporary names of it.
    for (const fs::path& path :
         {GetConfirmFile(), fs::path(mFile.string() + Signing::kSignatureSuffix), PartialRecordPath(mFile)})
        FileUtils::RemoveRegularFile(path, FileUtils::Links::kLeave, ec);
    const std::string temporary = "." + mFile.filename().string() + ".";
    for (fs::directory_iterator it(mFile.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(temporary, 0) == 0) {
            boost::system::error_code ignored;
            FileUtils::RemoveRegularFile(it->path(), FileUtils::Links::kLeave, ignored);
        }
    }
    SweepKeptInstallerLeftovers(mProductKey);
}

}  // namespace Vandrel::UpdateManager
