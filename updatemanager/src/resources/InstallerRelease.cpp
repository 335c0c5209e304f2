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
    if (Digests::Sha256OfFile(mFile.string(), computed, reason) && computed == mSignedSha256)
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

}  // namespace Vandrel::UpdateManager
