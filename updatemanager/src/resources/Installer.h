#pragma once
// Installer: the per-product job record (status, progress, download URL and file), its install and
// uninstall jobs, and the static operations that reach the privileged helper.
//
// The record is owned by the product's entry in the manager's table. The status and the progress are
// atomic: the install thread writes them while a job runs and the UI thread reads them for display.
// Copies copy every member (the defaulted copy operations). The jobs run on the install thread
// (InstallThread.h); the static operations block their caller.

#include "CopyableAtomic.h"
#include "ProcessSetting.h"
#include "ProductKey.h"
#include "ReleaseSignature.h"
#include "UpdateStatus.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace Vandrel::UpdateManager {

// Whether a directory entry is a regular file (not a link) whose path, after its last '.', is exactly
// the extension given without dot.
class HasExtensionPredicate {
public:
    explicit HasExtensionPredicate(std::string extension) : mExtension(std::move(extension)) {}
    bool operator()(const boost::filesystem::directory_entry& entry) const;

private:
    std::string mExtension;
};

class Installer {
public:
    static const std::string kConfirmExtension;  // ".confirm"

    // --- Job record ---

    Installer() = default;
    Installer(const ProductKey& key, const std::string& url, const boost::filesystem::path& file,
              const boost::filesystem::path& uninstallFile, UpdateStatus status,
              const std::string& installedVersion = "", const std::string& latestVersion = "");
    Installer(const Installer& other) = default;
    Installer& operator=(const Installer& other) = default;
    virtual ~Installer() = default;

    // Stores the job's identity and files, then computes the status from versions and disk.
    void Init(const ProductKey& key, const std::string& url, const boost::filesystem::path& file,
              const boost::filesystem::path& uninstallFile, UpdateStatus status, const std::string& installedVersion,
              const std::string& latestVersion);

    bool IsInitialized() const { return mInitialized; }
    const ProductKey& GetProductKey() const { return mProductKey; }
    const std::string& GetDownloadURL() const { return mDownloadUrl; }
    const boost::filesystem::path& GetFile() const { return mFile; }
    const boost::filesystem::path& GetUninstallFile() const { return mUninstallFile; }
    boost::filesystem::path GetConfirmFile() const;
    std::int64_t GetStartingPosition() const { return mStartingPosition; }
    UpdateStatus GetStatus() const { return mStatus.load(); }
    double GetProgress() const { return mProgress.load(); }
    // Whether the last job Run started was an uninstall (read once the job is back).
    bool LastJobWasUninstall() const { return mLastJobWasUninstall; }

    void SetSilent(bool silent) { mSilent = silent; }
    void SetInstallerCmdArg(const std::string& argument) { mInstallerCmdArg = argument; }
    void SetInstallDirectory(const std::string& directory) { mInstallDirectory = directory; }
    void SetStatus(UpdateStatus status) { mStatus.store(status); }
    void SetURLAndFile(const std::string& url, const boost::filesystem::path& file);

    // The release the file holds: its version and, when the maker's signed statement was verified, the
    // SHA-256 the file must have, the SHA-256 of the statement and the statement itself (bytes and
    // signature, handed to the privileged helper with a package). Set by the manager before an install.
    void SetRelease(const std::string& version, const std::string& signedSha256, const std::string& statementSha256,
                    const Signing::SignedBytes& statement = {});

    // --- Verified downloads ---

    // Records the verified download beside the file: {"size", "checksum", "extension"}, all JSON
    // strings. An empty checksum is computed, an empty extension taken from the file name.
    // The file is replaced atomically (temporary file + rename); write errors throw.
    void ConfirmDownload(const std::string& checksum, const std::string& extension);

    // Sets the status and resume offset from the versions and from the file and confirm file on
    // disk: unknown, up-to-date, update needed, installer available, or download paused (a partial
    // file; "download interrupted" stays). A confirm file that does not match is deleted.
    void ComputeStatus(const std::string& installedVersion, const std::string& latestVersion);

    // Whether the file on disk is (part of) the release of `url`, `size` (0: unknown) and `checksum`:
    // a verified file by its confirm file's size and checksum, a partial one by its partial-download
    // record (PartialDownload.h). False without either, or without an announced checksum.
    bool DownloadBelongsTo(const std::string& url, std::int64_t size, const std::string& checksum) const;

    // The extension recorded in the confirm file of `file`, else the extension of its name; a
    // recorded extension holding '/' or a NUL is not used.
    static std::string GetInstallerExtension(const boost::filesystem::path& file);

    // --- Jobs (install thread) ---

    // Queues this installer on the install thread (created, and started, on first use). The manager
    // sets the status "install in progress" or "uninstall in progress" first.
    void StartInstall();
    // Stops the install thread after its current job (creating it first if there is none).
    static void ExitInstall();
    // Runs the job the status asks for, on the calling thread: the uninstaller for "uninstall in
    // progress", RunInstall for "install in progress", nothing for any other status. The final
    // status is stored last, once the job has let go of every file (the manager's thread may act on
    // it at once). Virtual so that tests can stand in a job.
    virtual void Run();

    // Installs the file by its extension (zip extracted, disk image mounted and its package
    // installed, anything else opened as a package) and sets the final status: "install complete",
    // "error", or "update needed" when the file is missing or no longer matches its confirm file.
    // When installers must be signed (Signing::SignaturesRequired(): a trusted key or a root key), a file whose
    // "<file>.sig" is missing or does not verify is not installed: the status becomes "error" and
    // the download (file, confirm file, signature) is removed so that the next one starts afresh.
    void RunInstall();
    // Runs the uninstaller through the helper; the status becomes "uninstall complete", or "error"
    // when it failed (the manager then examines the product again, as after a failed install).
    bool RunUninstall();
    // Installs the archive's files into the install directory, or beside the installer when none is
    // set, as one staged swap of files (StagedZipInstall.h): each file is exactly the previous release's
    // or this one's, and the folder's other files stay. Refuses, before writing anything, an archive with an entry that would
    // land outside the target or that is a symbolic link, and one that does not fit the free space;
    // any entry that fails to extract fails the whole extraction. Entries the previous release
    // installed there (its installed-release record), that this one no longer holds and that are still
    // as that release left them are removed; the
    // record of this release is written as the swap's last step when the version is known.
    bool Unzip(const boost::filesystem::path& file);

    // Test hook: called with the installer's path right after an install opened it, before any check
    // (tests put another file at that name there). Empty (the normal case): nothing is called.
    static ProcessSetting<std::function<void(const boost::filesystem::path&)>>& OpenedHookSetting();

    // When the installed-release record says that release `version` with the statement `statementSha256`
    // is installed (the status is "up to date"), the download of that release is a leftover of a
    // finished install: the installer moves into the kept cache (when it has the signed SHA-256 and the
    // cache lacks it) or is removed (when the cache holds it), any other file there stays; its confirm file, signature, partial
    // record and the temporary files of their writes go, and so do the cache's own leftovers.
    void SweepFinishedInstall(const std::string& version, const std::string& signedSha256,
                              const std::string& statementSha256);

    // Attaches the disk image at `mountPoint`, which must not exist yet.
    static bool MountVolume(const boost::filesystem::path& file, const boost::filesystem::path& mountPoint);
    static void UnmountVolume(const boost::filesystem::path& mountPoint);
    // The first of base, base-1, base-2, ... that does not exist.
    static boost::filesystem::path FindAvailableVolume(const boost::filesystem::path& base);
    // The first regular file directly inside `directory` named "*." + extension; "" when none.
    static std::string FindFileWithExtension(const boost::filesystem::path& directory, const std::string& extension);
    // Silent: the system installer runs the package as root through the helper, for `product`, with the
    // package's signed release `statement` (when it has bytes) and the keys document this updater accepted
    // (Signing::AcceptedKeysDocumentSetting(), when there is one) passed along; the helper checks both
    // (without a statement passed it reads "<package>.statement" and its ".sig" from beside the package).
    // Otherwise the package is opened for the user and waited for; that always counts as success.
    static bool OpenInstaller(const std::string& package, bool silent, const ProductKey& product,
                              const Signing::SignedBytes& statement = {});
    // The signed release statement beside `package` ("<package>.statement" and its ".sig": regular files,
    // not links, of at most the statement's size limit); empty bytes when there is none or it cannot be
    // read (logged).
    static Signing::SignedBytes StatementBeside(const std::string& package);
    // Runs "sh <script>" as root through the helper (the silent flag changes only the log line), naming
    // `product` when it has a type and SKU ("-product <type> <sku>").
    static bool OpenUninstaller(const std::string& script, bool silent, const ProductKey& product = {});

    // A path as one word of a command line: in double quotes, with '"', '\', '$' and '`' escaped
    // by a backslash, so that it reaches the program as one word and nothing in it is interpreted.
    static std::string QuotePath(const std::string& path);

    // --- Privileged helper (static: they use no installer's state) ---

    // True when no helper answers "GETVERSION" (none listens, or none served by root), or one of
    // another version does. A helper that took the question but has no free connection is busy, not
    // missing: it is waited for (HelperChannelSettings::busyTimeoutMs) and never installed again.
    static bool NeedToInstallHelper();
    // Installs or replaces the privileged helper after an administrator's authorisation.
    static bool InstallHelper();
    // Has the helper run one command line as root (installing it first when needed); true only
    // when it answered "ok", or "up to date" (the package's version is installed already: another
    // user of the machine installed it). The log names the command as `shown` (the command line when
    // empty), so that long options need not fill it. Blocks the calling thread; never call it on the
    // UI thread.
    static bool ExecuteWithPriviledges(const std::string& commandLine, const std::string& shown = "");

private:
    // Attaches the disk image at a free mount point, installs the package inside it and detaches
    // it again; an image that cannot be attached is opened for the user instead (InstallPackage of
    // the image itself). Returns the final status, for the caller to store once the image is detached.
    UpdateStatus InstallDiskImage();
    // Hands `package` to OpenInstaller with its signed `statement`: "install complete" when it succeeds,
    // else "error" (also for an empty or missing package). The status is returned, not stored.
    UpdateStatus InstallPackage(const std::string& package, const Signing::SignedBytes& statement);
    // An error (a file-system error, or any other while a disk image is attached) ended the
    // install: logged; returns "error".
    static UpdateStatus FailInstall(const std::exception& e);

    // Whether the file still has the size and MD5 its confirm file records; a file without confirm
    // file passes only for an interactive install (the user sees what is opened).
    bool StillMatchesConfirmFile() const;
    // Whether the file carries the signature of a trusted key, or no key is trusted. Logs a refusal
    // and removes the download's files.
    bool HasTrustedSignature() const;
    // Whether the file has the SHA-256 of its signed statement, computed now, right before the install.
    // Logs a refusal and removes the download's files.
    bool MatchesSignedSha256() const;
    // The extension that picks the install method. For a signed release it is the file's own name's
    // (the statement's installer name, whatever a server's headers said), and only ".zip", ".dmg" or
    // ".pkg": anything else is refused ("" and logged). Otherwise GetInstallerExtension.
    std::string InstallExtension() const;
    // After a completed install: the version and statement hash go into the installed-release record
    // (InstalledReleases.h), keeping what else a record there holds. A failure is logged.
    void RecordInstalledRelease() const;
    // After a completed install of a release whose statement verified: the installer moves into the
    // product's cache of kept installers (KeptInstallers.h), from which the next release can be rebuilt
    // with a delta, and its confirm file, signature and partial-download record go. A failure is a
    // warning; the install stays complete and the download stays where it was.
    void KeepInstalledInstaller() const;

    // ComputeStatus once the versions ask for an update, from the files on disk: "update needed"
    // without the file, "installer available" when the confirm file records the file's size, else
    // "download paused" (unless "download interrupted") with the file's size as resume offset. A
    // confirm file that does not match is deleted.
    void ComputeStatusFromFiles();

    // The size recorded in the confirm file, or 0 when it cannot be read (logged).
    std::int64_t ReadConfirmedSize() const;
    // The size and checksum recorded in the confirm file; false (nothing logged) when it is not a
    // small regular file holding readable JSON.
    bool ReadConfirmRecord(std::int64_t& size, std::string& checksum) const;

    bool mInitialized = false;
    ProductKey mProductKey;
    std::string mDownloadUrl;
    boost::filesystem::path mFile;
    boost::filesystem::path mUninstallFile;
    std::int64_t mStartingPosition = 0;
    CopyableAtomic<UpdateStatus> mStatus{kError};
    bool mSilent = false;
    std::string mInstallerCmdArg;
    std::string mInstallDirectory;
    std::string mLatestVersion;  // the release being installed, as the answer gave it; written to the record
    std::string mReleaseVersion;
    std::string mSignedSha256;
    std::string mStatementSha256;
    Signing::SignedBytes mStatement;  // the release's verified statement; empty without one
    CopyableAtomic<double> mProgress{-1.0};
    bool mLastJobWasUninstall = false;
    // During an install: the path through which this process's one open descriptor of the installer is
    // read ("/proc/<pid>/fd/<n>"), so that what is verified is what is installed, even when another
    // file takes the installer's name meanwhile. Empty otherwise: mFile is read.
    boost::filesystem::path mOpened;
    // The file the install reads: mOpened during an install, else mFile.
    const boost::filesystem::path& InstalledBytes() const { return mOpened.empty() ? mFile : mOpened; }
};

}  // namespace Vandrel::UpdateManager
