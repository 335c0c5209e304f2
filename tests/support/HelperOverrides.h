#pragma once
// The updater's side of the privileged helper, set up for a test: the settings of the channel, the
// helper channel and the administrator prompt, each a TestSupport::ScopedSetting, so the previous
// settings come back afterwards. Use it from the test's own thread.

#include "HelperProcess.h"
#include "ScopedSetting.h"
#include "ServiceManagement.h"
#include "TempDir.h"
#include "message_channel_linux.h"
#include "resources/HelperChannel.h"

#include <unistd.h>

#include <string>

namespace Vandrel::TestSupport {

// The updater's side of the helper, laid out in a test's folder: channel sockets under "run" (the
// helper's) and "user-run", the shipped helper property list stating `helperVersion` under
// "resources", generous version and command timeouts, and an administrator prompt that is always
// denied (so no test installs a helper by itself).
class ScopedHelperSide {
public:
    ScopedHelperSide(const TempDir& folder, const std::string& helperVersion)
        : mChannel(Platform::ChannelSetting(), {folder.Str() + "/run", folder.Str() + "/user-run", getuid()}),
          mHelperChannel(UpdateManager::HelperChannelSetting(), HelperChannelSettingsIn(folder, helperVersion)),
          mPrompt(Platform::AuthorizationPromptSetting(),
                  [](const std::string&) { return Platform::AuthorizationStatus::kDenied; })
    {
    }
    ScopedHelperSide(const ScopedHelperSide&) = delete;
    ScopedHelperSide& operator=(const ScopedHelperSide&) = delete;

private:
    static UpdateManager::HelperChannelSettings HelperChannelSettingsIn(const TempDir& folder,
                                                                        const std::string& helperVersion)
    {
        CreateSocketFolder(folder.Str() + "/run");
        folder.WriteFile("resources/InstallHelper-Info.plist", PlistWithVersion(helperVersion));
        UpdateManager::HelperChannelSettings channel;
        channel.resourceDirectory = folder.Str() + "/resources";
        channel.versionTimeoutMs = 20000;
        channel.commandTimeoutMs = 60000;
        return channel;
    }

    ScopedSetting<Platform::ChannelSettings> mChannel;
    ScopedSetting<UpdateManager::HelperChannelSettings> mHelperChannel;
    ScopedSetting<Platform::AuthorizationPrompt> mPrompt;
};

}  // namespace Vandrel::TestSupport
