#pragma once
// The Linux side of the message channel: a service is a Unix domain socket
// "<directory>/<service name>.sock" speaking the wire format of channel_message_linux.h. Privileged
// services live in a root-only directory and must be served by the expected user (root by default),
// checked with the socket's peer credentials; both are settings that tests point at a temporary
// directory and their own user, through the scoped overrides of tests/support.

#include <sys/types.h>

#include <string>

namespace Vandrel::Platform {

// Where the sockets live and who must serve privileged services. Process-wide, thread-safe.
struct ChannelSettings {
    // Folder of privileged (root) services; default "/run/vandrel".
    static std::string PrivilegedDirectory();
    static void SetPrivilegedDirectory(const std::string& directory);
    // Folder of the user's own services; default "$XDG_RUNTIME_DIR/vandrel", else "/tmp/vandrel-<uid>".
    static std::string UserDirectory();
    static void SetUserDirectory(const std::string& directory);
    // The user that must own the process serving a privileged service; default 0 (root).
    static uid_t PrivilegedServerUid();
    static void SetPrivilegedServerUid(uid_t uid);

    // The socket path of a service; empty when the name is not a valid service name.
    static std::string SocketPath(const std::string& serviceName, bool privileged);
    static bool IsValidServiceName(const std::string& serviceName);
};

} // namespace Vandrel::Platform
