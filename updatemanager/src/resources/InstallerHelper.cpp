// The installer's operations that reach the privileged helper: is the right helper answering, install
// it with an administrator's authorisation, and have it run one command line as root.

#include "UpdateManager.h"
#include "resources/HelperChannel.h"
#include "resources/Installer.h"

#include "BundleResources.h"
#include "HelperVersion.h"
#include "IPCClient.h"
#include "IPCCommon.h"
#include "ServiceManagement.h"
#include "logger/LogCategories.h"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <thread>

namespace Vandrel::UpdateManager {

namespace {

const char* const kClientName = "updater";
constexpr int kAttempts = 5;
constexpr auto kPauseBetweenAttempts = std::chrono::milliseconds(100);
constexpr std::size_t kMaxResourcePathBytes = 255;

// True when a failed exchange still found the helper there: the question reached its socket, or its
// queue of waiting connections was full. Such a helper is busy, never missing.
bool FoundBusy(const IPC::IPCErrorCode& result)
{
    return result && (result.GetDetails() == IPC::kDeliveryUncertain || result.GetDetails() == IPC::kServiceBusy);
}

// Sends `message` up to kAttempts times while the channel reports an error, pausing after each try;
// `busy` (when given) tells whether any failed attempt found the helper busy.
// With `once`, a message that may have reached the helper (the connection broke after it was sent)
// is not sent again: a command must never run twice.
IPC::IPCErrorCode SendWithRetries(IPC::IPCClient& client, const std::string& message, std::string& reply, bool once,
                                  bool* busy = nullptr)
{
    IPC::IPCErrorCode result(IPC::kUnknownError);
    for (int attempt = 0; attempt < kAttempts && result; ++attempt) {
        result = client.SyncSendWithReply(message, reply, true);
        std::this_thread::sleep_for(kPauseBetweenAttempts);
        if (busy != nullptr && FoundBusy(result))
            *busy = true;
        if (once && result && result.GetDetails() == IPC::kDeliveryUncertain)
            break;
    }
    return result;
}

// The updater's copy of the helper's property list; empty when it is missing or its path too long.
std::string HelperResourcePath(const HelperChannelSettings& settings)
{
    const std::string path = settings.resourceDirectory.empty()
                                 ? Platform::BundleResourcePath(Platform::kHelperPlistName)
                                 : settings.resourceDirectory + "/" + Platform::kHelperPlistName;
    boost::system::error_code error;
    if (path.size() > kMaxResourcePathBytes || !boost::filesystem::is_regular_file(path, error))
        return {};
    return path;
}

}  // namespace

bool Installer::NeedToInstallHelper()
{
    const HelperChannelSettings settings = HelperChannelSetting().Get();
    IPC::IPCClient client(kClientName, UpdateManager::kHelperName, settings.versionTimeoutMs, true, true);
    std::string version;
    bool busy = false;
    IPC::IPCErrorCode result = SendWithRetries(client, IPC::kGetVersionCommand, version, false, &busy);
    if (result && busy) {
        // The question reached a socket served by root, or its queue was full: the helper is there, but
        // all its connections are taken. That is no reason to install it again: wait for a free slot.
        Log(LogCategory::kInstall, info, "The privileged helper is busy; waiting for it");
        IPC::IPCClient patient(kClientName, UpdateManager::kHelperName, settings.busyTimeoutMs, true, true);
        result = patient.SyncSendWithReply(IPC::kGetVersionCommand, version, true);
        if (result) {
            Log(LogCategory::kInstall, warning, "The privileged helper stays busy: ", result.GetErrorMessage());
            return false;
        }
    }
    if (result) {
        Log(LogCategory::kInstall, info, "The privileged helper does not answer: ", result.GetErrorMessage());
        return true;
    }
    const std::string resource = HelperResourcePath(settings);
    if (resource.empty()) {
        Log(LogCategory::kInstall, error, "The resource ", Platform::kHelperPlistName, " was not found");
        return true;
    }
    const std::string expected = IPC::ReadHelperBundleVersion(resource);
    if (expected != version) {
        Log(LogCategory::kInstall, info, "The privileged helper has version ", version, ", this updater ships ",
            expected);
        return true;
    }
    return false;
}

bool Installer::InstallHelper()
{
    const std::unique_ptr<Platform::Authorization> authorization = Platform::Authorization::Create();
    if (!authorization)
        return false;
    const unsigned flags = Platform::kAuthorizationFlagInteractionAllowed | Platform::kAuthorizationFlagExtendRights |
                           Platform::kAuthorizationFlagPreAuthorize;
    if (authorization->CopyRights(Platform::kBlessHelperRight, flags) != Platform::AuthorizationStatus::kSuccess) {
        Log(LogCategory::kInstall, warning, "No authorisation to install the privileged helper");
        return false;
    }
    std::string reason;
    if (!Platform::JobBless(UpdateManager::kHelperIdentifier, *authorization, reason)) {
        Log(LogCategory::kInstall, error, "Could not install the privileged helper: ", reason);
        return false;
    }
    return true;
}

bool Installer::ExecuteWithPriviledges(const std::string& commandLine, const std::string& shown)
{
    const std::string& named = shown.empty() ? commandLine : shown;
    if (NeedToInstallHelper() && !InstallHelper())
        return false;
    const HelperChannelSettings settings = HelperChannelSetting().Get();
    IPC::IPCClient client(kClientName, UpdateManager::kHelperName, settings.commandTimeoutMs, true, true);
    std::string reply;
    const IPC::IPCErrorCode result = SendWithRetries(client, IPC::kRunCommandPrefix + commandLine, reply, true);
    if (result || (reply != IPC::kReplyOk && reply != IPC::kReplyUpToDate)) {
        Log(LogCategory::kInstall, error, "The privileged helper did not run ", named, ": ",
            result ? result.GetErrorMessage() : reply);
        return false;
    }
    if (reply == IPC::kReplyUpToDate)
        Log(LogCategory::kInstall, info, "The privileged helper found ", named, " installed already");
    return true;
}

}  // namespace Vandrel::UpdateManager
