#pragma once
// Installer: the per-product job record (status, progress, download URL and file), its install and
// uninstall jobs, and the static operations that reach the privileged helper.
//
// The record is owned by the product's entry in the manager's table. The status and the progress are
// atomic: the install thread writes them while a job runs and the UI thread reads them for display.
// Copies copy every member (the defaulted copy operations).

#include "CopyableAtomic.h"
#include "ProductKey.h"
#include "UpdateStatus.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Vandrel::UpdateManager {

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
              const boost::filesystem::path& uninstallFile, UpdateStatus status,
              const std::string& installedVersion, const std::string& latestVersion);

    bool IsInitialized() const { return mInitialized; }
    const ProductKey& GetProductKey() const { return mProductKey; }
    const std::string& GetDownloadURL() const { return mDownloadUrl; }
    const boost::filesystem::path& GetFile() const { return mFile; }
    const boost::filesystem::path& GetUninstallFile() const { return mUninstallFile; }
    boost::filesystem::path GetConfirmFile() const;
    std::int64_t GetStartingPosition() const { return mStartingPosition; }
    UpdateStatus GetStatus() const { return mStatus.load(); }
    double GetProgress() const { return mProgress.load(); }

    void SetSilent(bool silent) { mSilent = silent; }
    void SetInstallerCmdArg(const std::string& argument) { mInstallerCmdArg = argument; }
    void SetInstallDirectory(const std::string& directory) { mInstallDirectory = directory; }
    void SetStatus(UpdateStatus status) { mStatus.store(status); }
    void SetURLAndFile(const std::string& url, const boost::filesystem::path& file);

    // --- Verified downloads ---

    // Records the verified download beside the file: {"size", "checksum", "extension"}, all JSON
    // strings. An empty checksum is computed, an empty extension taken from the file name.
    // The file is replaced atomically (temporary file + rename); write errors throw.
    void ConfirmDownload(const std::string& checksum, const std::string& extension);

    // Sets the status and resume offset from the versions and from the file and confirm file on
    // disk: unknown, up-to-date, update needed, installer available, or download paused (a partial
    // file; "download interrupted" stays). A confirm file that does not match is deleted.
    void ComputeStatus(const std::string& installedVersion, const std::string& latestVersion);

    // The extension recorded in the confirm file of `file`, else the extension of its name.
    static std::string GetInstallerExtension(const boost::filesystem::path& file);

    // --- Privileged helper (static: they use no installer's state) ---

    // True unless a helper of this updater's helper version answers "GETVERSION".
    static bool NeedToInstallHelper();
    // Installs or replaces the privileged helper after an administrator's authorisation.
    static bool InstallHelper();
    // Has the helper run one command line as root (installing it first when needed); true only
    // when it answered "ok". Blocks the calling thread; never call it on the UI thread.
    static bool ExecuteWithPriviledges(const std::string& commandLine);

private:
    // The size recorded in the confirm file, or 0 when it cannot be read (logged).
    std::int64_t ReadConfirmedSize() const;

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
    CopyableAtomic<double> mProgress{-1.0};
};

} // namespace Vandrel::UpdateManager
