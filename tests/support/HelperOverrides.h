#pragma once
// Scoped overrides of how the updater reaches its privileged helper: set for their lifetime, the
// previous settings restored afterwards. Use them from the test's own thread.

#include "HelperProcess.h"
#include "PlatformOverrides.h"
#include "TempDir.h"
#include "resources/HelperChannel.h"

#include <unistd.h>

#include <string>

namespace Vandrel::TestSupport {

class ScopedHelperChannelSettings {
public:
    explicit ScopedHelperChannelSettings(const UpdateManager::HelperChannelSettings& settings)
        : mPrevious(UpdateManager::GetHelperChannelSettings())
    {
        UpdateManager::SetHelperChannelSettings(settings);
    }
    ~ScopedHelperChannelSettings() { UpdateManager::SetHelperChannelSettings(mPrevious); }
    ScopedHelperChannelSettings(const ScopedHelperChannelSettings&) = delete;
    ScopedHelperChannelSettings& operator=(const ScopedHelperChannelSettings&) = delete;

private:
    UpdateManager::HelperChannelSettings mPrevious;
};

// The updater's side of the helper, laid out in a test's folder: channel sockets under "run" (the
// helper's) and "user-run", the shipped helper property list stating `helperVersion` under
// "resources", generous version and command timeouts, and an administrator prompt that is always
// denied (so no test installs a helper by itself).
class ScopedHelperSide {
public:
    ScopedHelperSide(const TempDir& folder, const std::string& helperVersion)
        : mChannel(folder.Str() + "/run", folder.Str() + "/user-run", getuid()),
          mHelperChannel(ChannelSettings(folder, helperVersion)),
          mPrompt([](const std::string&) { return Platform::AuthorizationStatus::kDenied; })
    {
    }
    ScopedHelperSide(const ScopedHelperSide&) = delete;
    ScopedHelperSide& operator=(const ScopedHelperSide&) = delete;

private:
    static UpdateManager::HelperChannelSettings ChannelSettings(const TempDir& folder, const std::string& helperVersion)
    {
        CreateSocketFolder(folder.Str() + "/run");
        folder.WriteFile("resources/InstallHelper-Info.plist", PlistWithVersion(helperVersion));
        UpdateManager::HelperChannelSettings channel;
        channel.resourceDirectory = folder.Str() + "/resources";
        channel.versionTimeoutMs = 20000;
        channel.commandTimeoutMs = 60000;
        return channel;
    }

    ScopedChannelSettings mChannel;
    ScopedHelperChannelSettings mHelperChannel;
    ScopedAuthorizationPrompt mPrompt;
};

} // namespace Vandrel::TestSupport
