#pragma once
// ServiceManagement: an administrator's authorisation, and the installation ("bless") of a
// privileged helper that then runs as a root service listening on its message-channel socket.
//
// Tests install an AuthorizationPrompt that answers without any prompt. Every install location is a
// setting, so tests install into a temporary folder.
// Thread-safe; JobBless blocks while the install runs.
//
// On Linux (the settings are in service_management_linux.h):
//   - Authorisation: a program already running as root is authorised at once. Otherwise, with
//     interaction allowed, the right is granted to be exercised through pkexec: the administrator
//     prompt appears when JobBless runs the install, and a refusal there makes JobBless fail.
//   - JobBless(label): the helper program "<label>" and its property list "InstallHelper-Info.plist",
//     shipped side by side (by default in the bundle resources, BundleResources.h), are copied into
//     the install folder with the service description "<label>.conf" (service_description_linux.h),
//     and the service is
//     (re)started: as a systemd unit when running as root on a systemd system, otherwise as a
//     detached process. JobBless returns once the service accepts connections.

#include "ProcessSetting.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace Vandrel::Platform {

// The right to install a privileged helper: "com.apple.ServiceManagement.blesshelper".
extern const char* const kBlessHelperRight;
// The file name of the helper's property list, shipped beside the helper program.
extern const char* const kHelperPlistName;

enum AuthorizationFlags : unsigned {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1u << 0,
    kAuthorizationFlagExtendRights = 1u << 1,
    kAuthorizationFlagPreAuthorize = 1u << 2,
};

enum class AuthorizationStatus { kSuccess, kDenied, kCanceled, kInteractionNotAllowed, kInternalError };

// Answers a request for a right in place of the system's prompt (tests).
using AuthorizationPrompt = std::function<AuthorizationStatus(const std::string& right)>;
// The prompt in use, process-wide and thread-safe; default empty: the system's way.
ProcessSetting<AuthorizationPrompt>& AuthorizationPromptSetting();

// An authorisation reference: created without rights, then extended by CopyRights.
class Authorization {
public:
    static std::unique_ptr<Authorization> Create();

    AuthorizationStatus CopyRights(const std::string& right, unsigned flags);
    bool HasRight(const std::string& right) const { return mRights.count(right) != 0; }
    // The granted rights are exercised through the system's administrator prompt (pkexec).
    bool ThroughPrompt() const { return mThroughPrompt; }

private:
    Authorization() = default;
    std::set<std::string> mRights;
    bool mThroughPrompt = false;
};

// Installs and starts the privileged helper `label` with `authorization`, which must hold
// kBlessHelperRight. False, with the reason in `error`, when anything fails.
bool JobBless(const std::string& label, const Authorization& authorization, std::string& error);

}  // namespace Vandrel::Platform
