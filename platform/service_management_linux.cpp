#include "service_management_linux.h"

#include "BundleResources.h"
#include "FileUtils.h"
#include "MessageChannel.h"
#include "Process.h"
#include "SystemTools.h"
#include "channel_socket_linux.h"
#include "message_channel_linux.h"
#include "service_description_linux.h"
#include "stlutils.h"
#include "system_tools_config.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace Vandrel::Platform {

const char* const kBlessHelperRight = "com.apple.ServiceManagement.blesshelper";
// The property list's name in the shipped folder; the installed copy is named
// "<label>-Info.plist".
const char* const kHelperPlistName = "InstallHelper-Info.plist";

namespace {

const char* const kPkexec = "/usr/bin/pkexec";
const char* const kSystemctl = "/bin/systemctl";
// pkexec's exit statuses when the user dismissed the prompt or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// True when `info` is a folder that nobody but root (or this user) can change: owned by one of them, and
// writable by no one else, unless it has the sticky bit (as /tmp), where others cannot replace what they
// do not own.
bool IsClosedFolder(const struct stat& info, bool stickyAllowed)
{
    const bool owned = info.st_uid == 0 || info.st_uid == geteuid();
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Example: /tmp, mode 1777 and owned by root, passes only when stickyAllowed is set; a
    // group-writable folder owned by root fails either way.
    return S_ISDIR(info.st_mode) && owned && (!othersWrite || (stickyAllowed && (info.st_mode & S_ISVTX) != 0));
}

// Opens the folder at the absolute `path` to write into, walking from "/" without following a link and
// creating what is missing (mode 0755, whatever the umask). Every folder on the way must be closed to
// others (IsClosedFolder; the last one without the sticky exception): what is installed there runs as
// root, so no other user may replace it or plant a file beside it. -1 with the reason in `error`.
int OpenInstallFolder(const std::string& path, std::string& error)
{
    const std::vector<std::string> parts = FileUtils::PathSegments(path);
    if (path.empty() || path.front() != '/') {
        error = path + " is not an absolute path";
        return -1;
    }
    int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string reached = "/";
    // Each round checks the folder in hand before going deeper. With two segments, "/" and the
    // first segment are checked with the sticky exception, and the second, which is returned,
    // without it. Each step closes its parent, so only the returned descriptor stays open.
    for (std::size_t i = 0;; ++i) {
        struct stat info {};
        if (folder < 0 || fstat(folder, &info) != 0) {
            error = "cannot open the folder " + reached + ": " + std::strerror(errno);
            if (folder >= 0)
                close(folder);
            return -1;
        }
        if (!IsClosedFolder(info, i < parts.size())) {
            error = "the folder " + reached + " must belong to root and be closed to others";
            close(folder);
            return -1;
        }
        if (i == parts.size())
            return folder;
        // "." or ".." would lead the walk away from the folders it has checked.
        if (parts[i] == "." || parts[i] == "..") {
            error = path + " holds . or ..";
            close(folder);
            return -1;
        }
        // A new folder is made 0700, so no one else can use it yet, and fchmod through its
        // descriptor then sets 0755 exactly. For an existing folder mkdirat fails and it is only
        // opened. A failed openat or fchmod leaves `folder` at -1, which the next round reports.
        const bool made = mkdirat(folder, parts[i].c_str(), 0700) == 0;
        // O_NOFOLLOW makes a symbolic link in place of a segment fail to open.
        const int next = openat(folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = next;
        if (made && folder >= 0 && fchmod(folder, 0755) != 0) {
            close(folder);
            folder = -1;
        }
        // `reached` serves only to name the folder in messages.
        reached = (reached == "/" ? "" : reached) + "/" + parts[i];
    }
}

bool ReadWholeFile(const std::string& path, std::string& content, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Fails when the file cannot be opened; `content` is set only on success.
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    content = bytes.str();
    return true;
}

// Writes the files of `files` (name, content, mode) into the install folder `path`; the modes are set
// exactly, whatever the umask.
struct InstalledFile {
    std::string name;
    std::string content;
    unsigned mode;
};
bool WriteInstallFolder(const std::string& path, const std::vector<InstalledFile>& files, std::string& error)
{
    const int folder = OpenInstallFolder(path, error);
    if (folder < 0)
        return false;
    bool written = true;
    for (const InstalledFile& file : files) {
        // Files are written through the checked folder's descriptor, not by path; the first
        // failure stops the loop and later files are not written.
        if (!FileUtils::WriteFileAtomicallyAt(folder, file.name, file.content, file.mode, error)) {
            error = "cannot write " + file.name + ": " + error;
            written = false;
            break;
        }
    }
    close(folder);
    return written;
}

// Runs a program from its arguments (no shell) and returns its exit status, or -1 when it did not start.
int RunAndWait(const std::vector<std::string>& argv)
{
    // The status is the exit code, or 128 plus the signal number for a program killed by a signal.
    const ProcessResult result = RunProcess(argv);
    return result.started ? result.exitStatus : -1;
}

bool WaitUntilListening(const std::string& socketPath, unsigned timeoutMs)
{
    // Polls by connecting every 20 ms and closes any connection at once; at least one attempt is
    // made, even with a zero timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int fd = ConnectLocalSocket(socketPath);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Where the helper program and its property list are shipped.
std::string ShippedDirectory(const ServiceInstallSettings& settings)
{
    // An empty sourceDirectory means the bundle's resources folder.
    return settings.sourceDirectory.empty() ? BundleResourcesDirectory() : settings.sourceDirectory;
}

bool UseSystemd(const ServiceInstallSettings& settings)
{
    // An explicit mode wins; kAuto picks systemd only when running as root and /run/systemd/system
    // is a folder, which systemd creates when it runs the system.
    if (settings.startMode != ServiceInstallSettings::StartMode::kAuto)
        return settings.startMode == ServiceInstallSettings::StartMode::kSystemd;
    boost::system::error_code error;
    return geteuid() == 0 && boost::filesystem::is_directory("/run/systemd/system", error);
}

bool StartWithSystemd(const std::string& label, const std::string& program, const std::string& config,
                      const ServiceInstallSettings& settings, std::string& error)
{
    // A label L gives the unit L.service, which runs "<program> --config <config>", restarts on
    // failure and is wanted by multi-user.target.
    const std::string unit = label + ".service";
    const std::string text = "[Unit]\nDescription=" + label + "\n\n[Service]\nExecStart=" + program + " --config " +
                             config + "\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
    std::string reason;
    if (!WriteInstallFolder(settings.unitDirectory, {{unit, text, 0644}}, reason)) {
        error = "cannot write the service unit: " + reason;
        return false;
    }
    // daemon-reload comes first so systemd reads the new or changed unit; restart starts the
    // helper or replaces one already running. Only daemon-reload is run without the unit name.
    for (const char* verb : {"daemon-reload", "enable", "restart"}) {
        std::vector<std::string> argv = {kSystemctl, verb};
        if (std::strcmp(verb, "daemon-reload") != 0)
            argv.push_back(unit);
        if (RunAndWait(argv) != 0) {
            error = std::string("systemctl ") + verb + " failed";
            return false;
        }
    }
    return true;
}

bool StartDetached(const std::string& program, const std::string& config, std::string& error)
{
    // The helper forks itself into the background and exits 0 once it listens.
    if (RunAndWait({program, "--config", config, "--detach"}) != 0) {
        error = "the helper did not start";
        return false;
    }
    return true;
}

}  // namespace

ProcessSetting<AuthorizationPrompt>& AuthorizationPromptSetting()
{
    static ProcessSetting<AuthorizationPrompt> setting;
    return setting;
}

std::unique_ptr<Authorization> Authorization::Create()
{
    return std::unique_ptr<Authorization>(new Authorization());
}

AuthorizationStatus Authorization::CopyRights(const std::string& right, unsigned flags)
{
    if (right != kBlessHelperRight)
        return AuthorizationStatus::kDenied;
    const AuthorizationPrompt prompt = AuthorizationPromptSetting().Get();
    AuthorizationStatus status = AuthorizationStatus::kSuccess;
    bool throughPrompt = false;
    // A configured prompt decides alone and leaves throughPrompt false, so JobBless installs in
    // this process; as root nothing is asked. Other users get the right only if interaction is
    // allowed and pkexec is executable, and JobBless then installs through pkexec.
    if (prompt) {
        status = prompt(right);
    } else if (geteuid() != 0) {
        if ((flags & kAuthorizationFlagInteractionAllowed) == 0)
            status = AuthorizationStatus::kInteractionNotAllowed;
        else if (access(kPkexec, X_OK) != 0)
            status = AuthorizationStatus::kInternalError;
        throughPrompt = true;
    }
    // Only a success records the right; the through-prompt flag of the latest success replaces any
    // earlier one.
    if (status == AuthorizationStatus::kSuccess) {
        mRights.insert(right);
        mThroughPrompt = throughPrompt;
    }
    return status;
}

ProcessSetting<ServiceInstallSettings>& ServiceInstallSetting()
{
    static ProcessSetting<ServiceInstallSettings> setting;
    return setting;
}

bool InstallService(const std::string& label, const ServiceInstallSettings& settings, uid_t requestingUid,
                    std::string& error)
{
    // The label names the socket and the installed files, so it is checked before any path is
    // built from it.
    if (!IsValidServiceName(label)) {
        error = "invalid service label";
        return false;
    }
    const std::string source = ShippedDirectory(settings);
    const std::string sourceProgram = source + "/" + label;
    const std::string sourcePlist = source + "/" + kHelperPlistName;
    if (!FileUtils::IsRegularFile(sourceProgram) || !FileUtils::IsRegularFile(sourcePlist)) {
        error = "the helper is not shipped in " + source;
        return false;
    }
    ServiceDescription description;
    description.socketPath = ServiceSocketPath(label, true);
    description.plistPath = settings.installDirectory + "/" + label + "-Info.plist";
    // The requester may connect, and so may root; root is not listed twice when it is the
    // requester.
    description.allowedUids = {requestingUid};
    if (requestingUid != 0)
        description.allowedUids.push_back(0);
    // Installer and shell come from the current system tools setting, not from the description's
    // defaults.
    const SystemTools tools = SystemToolsSetting().Get();
    description.installerPath = tools.packageInstaller;
    description.shellPath = tools.shell;
    // The pid file sits beside the socket as "<socket path>.pid".
    description.pidFile = description.socketPath + ".pid";
    description.signingKeys = settings.signingKeys;
    description.rootKeys = settings.rootKeys;
    description.stateFolder = settings.stateFolder;
    description.scriptOwner = settings.scriptOwner;
    description.scriptFolders = settings.scriptFolders;
    const std::string program = settings.installDirectory + "/" + label;
    const std::string config = settings.installDirectory + "/" + label + ".conf";
    std::string programBytes;
    std::string plistBytes;
    // Both shipped files are read fully into memory before anything is written.
    if (!ReadWholeFile(sourceProgram, programBytes, error) || !ReadWholeFile(sourcePlist, plistBytes, error))
        return false;
    std::string reason;
    // Program 0755, property list and config 0644; the config is Format's text, which the helper
    // is given through --config.
    if (!WriteInstallFolder(settings.installDirectory,
                            {{label, programBytes, 0755},
                             {label + "-Info.plist", plistBytes, 0644},
                             {label + ".conf", description.Format(), 0644}},
                            reason)) {
        error = "cannot install into " + settings.installDirectory + ": " + reason;
        return false;
    }
    const bool started = UseSystemd(settings) ? StartWithSystemd(label, program, config, settings, error)
                                              : StartDetached(program, config, error);
    if (!started)
        return false;
    // Starting can succeed before the helper listens, so the socket is polled for up to
    // startTimeoutMs.
    if (!WaitUntilListening(description.socketPath, settings.startTimeoutMs)) {
        error = "the helper does not listen on " + description.socketPath;
        return false;
    }
    return true;
}

std::vector<std::string> DefaultUninstallerFolders()
{
    std::vector<std::string> folders;
    // The build-time folder list, split at ';'.
    stlutils::tokenize(UPDATER_UNINSTALLER_FOLDERS, folders, ";");
    return folders;
}

bool JobBless(const std::string& label, const Authorization& authorization, std::string& error)
{
    if (!authorization.HasRight(kBlessHelperRight)) {
        error = "not authorised to install a helper";
        return false;
    }
    if (!IsValidServiceName(label)) {
        error = "invalid service label";
        return false;
    }
    // Settings are read once, so the install and the wait below use the same values.
    const ServiceInstallSettings settings = ServiceInstallSetting().Get();
    // getuid is the real user, who becomes an allowed uid in the description.
    if (!authorization.ThroughPrompt())
        return InstallService(label, settings, getuid(), error);

    // Not root: the shipped helper installs itself as root after the administrator prompt.
    const int status = RunAndWait({kPkexec, ShippedDirectory(settings) + "/" + label, "--install", label});
    // A status of -1, pkexec not starting, falls through to the general failure below.
    if (status == kPkexecDismissed || status == kPkexecNotAuthorized) {
        error = "the administrator's authorisation was refused";
        return false;
    }
    if (status != 0) {
        error = "the privileged install failed (status " + std::to_string(status) + ")";
        return false;
    }
    // Success is judged by the privileged socket accepting a connection within startTimeoutMs.
    if (!WaitUntilListening(ServiceSocketPath(label, true), settings.startTimeoutMs)) {
        error = "the helper does not listen";
        return false;
    }
    return true;
}

}  // namespace Vandrel::Platform
