// The installer's static operations: attaching and detaching disk images, finding a package in an
// attached image, and handing a package to the system installer or to the user.

#include "resources/Installer.h"
#include "resources/InstallerCommands.h"

#include "FileUtils.h"
#include "IPCCommon.h"
#include "KeysDocument.h"
#include "ReleaseStatement.h"
#include "SystemTools.h"
#include "TextCodes.h"
#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

// True only for a regular file seen without following a link, so a link to a package is skipped,
// and a failed status read also gives false. The extension is everything after the last dot of the
// whole path and must equal mExtension exactly: with mExtension "pkg", "b.pkg" matches, while
// "b.PKG" and "b.pkg.zip" do not.
bool HasExtensionPredicate::operator()(const fs::directory_entry& entry) const
{
    boost::system::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(entry.path(), ec)))
        return false;
    const std::string path = entry.path().string();
    const std::size_t dot = path.rfind('.');
    return dot != std::string::npos && path.compare(dot + 1, std::string::npos, mExtension) == 0;
}

// Refuses, with a log line, a source that is not a regular file (fs::exists and is_regular_file
// follow links) or a mount point that already exists, then runs the disk-image tool's attach with
// an explicit mount point. Success needs both a zero exit status and the mount point existing
// afterwards; a filesystem exception is logged and gives false.
bool Installer::MountVolume(const fs::path& file, const fs::path& mountPoint)
{
    Log(LogCategory::kInstall, info, "Mounting installer.");
    try {
        if (!fs::exists(file) || !fs::is_regular_file(file)) {
            Log(LogCategory::kInstall, error, LogQuoted(file.string()), " is not a valid file and cannot be mounted");
            return false;
        }
        // symlink_status makes a dangling link count as existing, so nothing already at that path,
        // not even a broken link, is used as the mount point.
        if (fs::exists(fs::symlink_status(mountPoint))) {
            Log(LogCategory::kInstall, error, "The target directory ", LogQuoted(mountPoint.string()),
                " already exists ");
            return false;
        }
        const std::string tool = Platform::SystemToolsSetting().Get().diskImageTool;
        Log(LogCategory::kInstall, debug, tool, " attach ", QuotePath(file.string()), " -mountpoint ",
            QuotePath(mountPoint.string()));
        // The paths go as separate, unquoted arguments; QuotePath in the log line above is for
        // display only.
        const int status = RunCommand({tool, "attach", file.string(), "-mountpoint", mountPoint.string()});
        Log(LogCategory::kInstall, debug, "Returned ", status);
        if (status != 0 || !fs::exists(mountPoint)) {
            Log(LogCategory::kInstall, error, "Failed to mount ", LogQuoted(mountPoint.string()), " (returned ", status,
                ")");
            return false;
        }
        Log(LogCategory::kInstall, debug, LogQuoted(mountPoint.string()), " has been succesfully mounted.");
        return true;
    } catch (const fs::filesystem_error& e) {
        Log(LogCategory::kInstall, error, "Failed to mount volume for installer: ", e.what());
        return false;
    }
}

// Failures are only logged, and the caller gets no result. The run counts as failed when the
// status is not zero or when the mount point still exists afterwards, so a mount point left behind
// is logged as an error even after status 0.
void Installer::UnmountVolume(const fs::path& mountPoint)
{
    try {
        if (!fs::exists(mountPoint)) {
            Log(LogCategory::kInstall, error, "Cannot unmount ", LogQuoted(mountPoint.string()),
                " because the directory does not exist");
            return;
        }
        const std::string tool = Platform::SystemToolsSetting().Get().unmountTool;
        Log(LogCategory::kInstall, debug, tool, " -f ", QuotePath(mountPoint.string()));
        const int status = RunCommand({tool, "-f", mountPoint.string()});
        if (status != 0 || fs::exists(mountPoint))
            Log(LogCategory::kInstall, error, "Could not unmount ", LogQuoted(mountPoint.string()), " (returned ",
                status, ")");
        else
            Log(LogCategory::kInstall, debug, LogQuoted(mountPoint.string()), " unmounted succesfully");
    } catch (const fs::filesystem_error& e) {
        Log(LogCategory::kInstall, error, "Failed to unmount", LogQuoted(mountPoint.string()), ": ", e.what());
    }
}

// Picks the first of base, base-1, base-2 and so on at which nothing exists, not even a link: with
// base and base-1 taken it returns base-2. Nothing is created, so the name is free only at the
// moment it is checked.
fs::path Installer::FindAvailableVolume(const fs::path& base)
{
    fs::path candidate = base;
    boost::system::error_code ec;
    for (unsigned counter = 1; fs::exists(fs::symlink_status(candidate, ec)); ++counter)
        candidate = base.string() + "-" + std::to_string(counter);
    return candidate;
}

// Returns the first entry for which HasExtensionPredicate holds, logging each entry it checks.
// directory_iterator has no defined order, so with several matches any one of them may come back.
// An empty string means the directory is missing, nothing matched, or a filesystem error was
// logged.
std::string Installer::FindFileWithExtension(const fs::path& directory, const std::string& extension)
{
    try {
        if (!fs::exists(directory))
            return {};
        const HasExtensionPredicate hasExtension(extension);
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            const bool matches = hasExtension(entry);
            Log(LogCategory::kInstall, debug, entry.path().string(), matches ? " has " : " does not have ",
                " the extension ", extension);
            if (matches)
                return entry.path().string();
        }
    } catch (const fs::filesystem_error& e) {
        Log(LogCategory::kUpdateManager, error, "Error when trying to find file with extension ", extension,
            " in directory ", LogQuoted(directory.string()), " : ", e.what());
    }
    return {};
}

namespace {

// " <option> <base64 of the bytes> <hex of the signature>": signed bytes as words of a helper command.
std::string SignedOption(const std::string& option, const Signing::SignedBytes& signedBytes)
{
    // The leading space lets the result be appended straight after the previous word of a command.
    return " " + option + " " + Signing::ToBase64(signedBytes.bytes) + " " + TextCodes::ToHex(signedBytes.signature);
}

// At most `maxBytes` of the regular file `name` in `folder` (no link followed): false with the reason
// when it is missing, of another kind or longer.
bool ReadSmallFile(const std::string& folder, const std::string& name, std::size_t maxBytes, std::string& bytes,
                   std::string& error)
{
    // A relative folder is resolved against the current directory (AT_FDCWD), and kRefuse means a
    // link as the final name is not followed. Any result other than read or too large passes on
    // whatever reason the read put in `error`.
    switch (FileUtils::ReadRegularFileAt(AT_FDCWD, folder + "/" + name, maxBytes, FileUtils::FinalLink::kRefuse, bytes,
                                         error)) {
    case FileUtils::ReadResult::kRead:
        return true;
    case FileUtils::ReadResult::kTooLarge:
        error = "it is longer than " + std::to_string(maxBytes) + " bytes";
        return false;
    default:
        return false;
    }
}

}  // namespace

// Both the statement and its signature must read. When either fails, the result is empty
// SignedBytes even if the statement itself was read, and the warning names the statement file with
// the reason.
Signing::SignedBytes Installer::StatementBeside(const std::string& package)
{
    const std::string folder = fs::path(package).parent_path().string();
    const std::string name = fs::path(package).filename().string() + Signing::kStatementSuffix;
    Signing::SignedBytes statement;
    std::string reason;
    if (ReadSmallFile(folder, name, Signing::kMaxStatementBytes, statement.bytes, reason) &&
        ReadSmallFile(folder, name + Signing::kSignatureSuffix, 64, statement.signature, reason))
        return statement;
    Log(LogCategory::kInstall, warning, "No release statement beside ", LogQuoted(package), " (", name, ": ", reason,
        ")");
    return {};
}

// Silent: builds one command text for the system package installer, targeting "/", with the
// package and the product's type and SKU quoted, and returns what ExecuteWithPriviledges returns.
// The second argument it gets is that text without the signed options. Otherwise the package goes
// to the open tool with -W, and true is returned whatever the tool's status.
bool Installer::OpenInstaller(const std::string& package, bool silent, const ProductKey& product,
                              const Signing::SignedBytes& statement)
{
    Log(LogCategory::kInstall, info, "Open", silent ? " silent" : "", " installer ", package);
    const Platform::SystemTools tools = Platform::SystemToolsSetting().Get();
    if (silent) {
        const std::string command = tools.packageInstaller + " -verboseR -target / -pkg " + QuotePath(package) + " " +
                                    IPC::kProductOption + " " + QuotePath(product.mType) + " " +
                                    QuotePath(product.mSku);
        // The helper verifies what comes along with its own keys: the statement binds the package's bytes
        // to the product and version, the keys document (signed by the root key) names the release keys.
        const Signing::SignedBytes keys = Signing::AcceptedKeysDocumentSetting().Get();
        // Each signed option is left out when its bytes are empty, so no empty option is ever
        // appended.
        const std::string attached = (statement.bytes.empty() ? "" : SignedOption(IPC::kStatementOption, statement)) +
                                     (keys.bytes.empty() ? "" : SignedOption(IPC::kKeysOption, keys));
        return ExecuteWithPriviledges(command + attached, command);
    }
    Log(LogCategory::kInstall, debug, tools.openTool, " -W ", QuotePath(package));
    RunCommand({tools.openTool, "-W", package});
    return true;
}

}  // namespace Vandrel::UpdateManager
