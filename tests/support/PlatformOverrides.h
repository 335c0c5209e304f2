#pragma once
// Scoped overrides of the platform layer's process-wide settings: each sets a value for its lifetime
// and then restores the previous value (or the default, where the setting has no getter), so a test
// never leaves a setting changed for the next one. Use them from the test's own thread, while no
// other thread of the test reads the setting.

#include "ServiceManagement.h"
#include "SystemTools.h"
#include "SystemVersion.h"
#include "message_channel_linux.h"
#include "service_management_linux.h"

#include <sys/types.h>

#include <string>

namespace Vandrel::TestSupport {

class ScopedSystemTools {
public:
    explicit ScopedSystemTools(const Platform::SystemTools& tools) : mPrevious(Platform::GetSystemTools())
    {
        Platform::SetSystemTools(tools);
    }
    ~ScopedSystemTools() { Platform::SetSystemTools(mPrevious); }
    ScopedSystemTools(const ScopedSystemTools&) = delete;
    ScopedSystemTools& operator=(const ScopedSystemTools&) = delete;

private:
    Platform::SystemTools mPrevious;
};

// The folders of the channel sockets and the user that must serve privileged services. The user's
// folder goes back to its default ("" = the runtime folder) afterwards.
class ScopedChannelSettings {
public:
    ScopedChannelSettings(const std::string& privilegedDirectory, const std::string& userDirectory, uid_t serverUid)
        : mPrivileged(Platform::ChannelSettings::PrivilegedDirectory()),
          mServerUid(Platform::ChannelSettings::PrivilegedServerUid())
    {
        Platform::ChannelSettings::SetPrivilegedDirectory(privilegedDirectory);
        Platform::ChannelSettings::SetUserDirectory(userDirectory);
        Platform::ChannelSettings::SetPrivilegedServerUid(serverUid);
    }
    ~ScopedChannelSettings()
    {
        Platform::ChannelSettings::SetPrivilegedDirectory(mPrivileged);
        Platform::ChannelSettings::SetUserDirectory("");
        Platform::ChannelSettings::SetPrivilegedServerUid(mServerUid);
    }
    ScopedChannelSettings(const ScopedChannelSettings&) = delete;
    ScopedChannelSettings& operator=(const ScopedChannelSettings&) = delete;

private:
    std::string mPrivileged;
    uid_t mServerUid;
};

class ScopedServiceInstallSettings {
public:
    explicit ScopedServiceInstallSettings(const Platform::ServiceInstallSettings& settings)
        : mPrevious(Platform::GetServiceInstallSettings())
    {
        Platform::SetServiceInstallSettings(settings);
    }
    ~ScopedServiceInstallSettings() { Platform::SetServiceInstallSettings(mPrevious); }
    ScopedServiceInstallSettings(const ScopedServiceInstallSettings&) = delete;
    ScopedServiceInstallSettings& operator=(const ScopedServiceInstallSettings&) = delete;

private:
    Platform::ServiceInstallSettings mPrevious;
};

// Answers authorisation requests without any prompt; the system's way comes back afterwards.
class ScopedAuthorizationPrompt {
public:
    explicit ScopedAuthorizationPrompt(Platform::AuthorizationPrompt prompt)
    {
        Platform::SetAuthorizationPrompt(std::move(prompt));
    }
    ~ScopedAuthorizationPrompt() { Platform::SetAuthorizationPrompt(nullptr); }
    ScopedAuthorizationPrompt(const ScopedAuthorizationPrompt&) = delete;
    ScopedAuthorizationPrompt& operator=(const ScopedAuthorizationPrompt&) = delete;
};

// The system version the engine sees; the system's own answer comes back afterwards.
class ScopedSystemVersion {
public:
    explicit ScopedSystemVersion(const Platform::SystemVersion& version) { Platform::SetSystemVersionOverride(version); }
    ~ScopedSystemVersion() { Platform::SetSystemVersionOverride(std::nullopt); }
    ScopedSystemVersion(const ScopedSystemVersion&) = delete;
    ScopedSystemVersion& operator=(const ScopedSystemVersion&) = delete;
};

} // namespace Vandrel::TestSupport
