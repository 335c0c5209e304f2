#pragma once
// ServiceDescription (Linux): how an installed privileged helper is run, written by service management when
// it installs the helper and read by the helper at start. A text file of "key=value" lines; blank
// lines and lines starting with '#' are ignored:
//
//   socket=<path of the service socket>          (required)
//   plist=<path of the helper's property list>   (required)
//   allow-uid=<uid>                              (repeatable: the users that may connect)
//   installer=<program run for the package-install command>   (default: the system tools' installer)
//   shell=<program run for the script command>   (default: the system tools' shell)
//   pid-file=<path>                              (optional: where the helper writes its pid)
//   signing-key=<64 hex digits>                  (repeatable: the maker's Ed25519 public keys; with
//                                                 one, a package runs only with a valid "<package>.sig")
//   script-owner=<uid>                           (who must own scripts and their folders besides root;
//                                                 default 0)
//   idle-timeout-ms=<n>                          (a connection that sends nothing, or only part of a
//                                                 message, for this long is closed; default 10000)
//
// Plain value; no thread affinity.

#include "SystemTools.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vandrel::Platform {

struct ServiceDescription {
    std::string socketPath;
    std::string plistPath;
    std::vector<uid_t> allowedUids;
    std::string installerPath = SystemToolsSetting().Default().packageInstaller;
    std::string shellPath = SystemToolsSetting().Default().shell;
    std::string pidFile;
    std::vector<std::string> signingKeys;
    uid_t scriptOwner = 0;
    unsigned idleTimeoutMs = 10000;

    std::string Format() const;
    // Parses a description; false with `error` naming the first bad line. Paths must be absolute.
    static bool Parse(const std::string& text, ServiceDescription& description, std::string& error);
};

} // namespace Vandrel::Platform
