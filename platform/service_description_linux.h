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
//   signing-key=<64 hex digits>                  (repeatable: the maker's Ed25519 public keys, besides
//                                                 the one built into the helper; packages and scripts
//                                                 run only with a valid "<file>.sig", and without any
//                                                 key nothing runs)
//   root-key=<64 hex digits>                     (repeatable: root keys besides the one built into the helper;
//                                                 with any root key, packages are trusted only through the
//                                                 release keys of a keys document signed by one of them)
//   state-folder=<path>                          (the helper's own records: the highest keys document, the
//                                                 installed version per product; default kDefaultStateFolder)
//   script-owner=<uid>                           (who must own scripts and their folders besides root;
//                                                 default 0)
//   script-folder=<path>                         (repeatable: the folders of the maker's uninstallers;
//                                                 scripts run only from below one of them)
//   max-file-size=<bytes>                        (the largest package or script accepted; default 2 GiB)
//   idle-timeout-ms=<n>                          (a connection that sends nothing, or only part of a
//                                                 message, for this long is closed; default 10000)
//
// Plain value; no thread affinity.

#include "SystemTools.h"

#include <sys/types.h>

#include <cstdint>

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
    std::vector<std::string> rootKeys;
    std::string stateFolder = kDefaultStateFolder;
    uid_t scriptOwner = 0;
    std::vector<std::string> scriptFolders;
    std::uint64_t maxFileBytes = kDefaultMaxFileBytes;
    unsigned idleTimeoutMs = 10000;

    static constexpr const char* kDefaultStateFolder = "/var/lib/vandrel/install-helper";
    static constexpr std::uint64_t kDefaultMaxFileBytes = 2ull << 30;
    static constexpr std::uint64_t kLargestMaxFileBytes = 1ull << 40;

    std::string Format() const;
    // Parses a description; false with `error` naming the first bad line. Paths must be absolute.
    static bool Parse(const std::string& text, ServiceDescription& description, std::string& error);
};

}  // namespace Vandrel::Platform
