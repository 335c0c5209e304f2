#pragma once
// The Linux side of the message channel: a service is a Unix domain socket
// "<directory>/<service name>.sock" speaking the wire format of channel_message_linux.h. Privileged
// services live in a root-only directory and must be served by the expected user (root by default),
// checked with the socket's peer credentials; both are settings that tests point at a temporary
// directory and their own user, through TestSupport::ScopedSetting.

#include "ProcessSetting.h"

#include <sys/types.h>

#include <string>

namespace Vandrel::Platform {

// Where the sockets live and who must serve privileged services.
struct ChannelSettings {
    // Folder of privileged (root) services.
    std::string privilegedDirectory = "/run/vandrel";
    // Folder of the user's own services; "" (the default): "$XDG_RUNTIME_DIR/vandrel", else
    // "/tmp/vandrel-<uid>", looked up at each use.
    std::string userDirectory;
    // The user that must own the process serving a privileged service; default 0 (root).
    uid_t privilegedServerUid = 0;
};
// The channel settings in use, process-wide and thread-safe; default: the values above.
ProcessSetting<ChannelSettings>& ChannelSetting();

// The socket path of a service; empty when the name is not a valid service name.
std::string ServiceSocketPath(const std::string& serviceName, bool privileged);
bool IsValidServiceName(const std::string& serviceName);

}  // namespace Vandrel::Platform
