#pragma once
// CommandFiles: opens the file a command runs (a package, an uninstall script) once, checks that open
// file, and hands it over as a descriptor, so the program started on it reads exactly what was
// checked; the path is never used again, and a file swapped after the check changes nothing.
//
// - Scripts must be regular files owned by root or the configured owner and writable by no one else,
//   in folders (every one from "/" down) owned by root or that owner that no one else can write to
//   (a world-writable folder with the sticky bit, such as /tmp, is accepted: others cannot replace
//   what is in it). No symbolic link is followed anywhere on the path.
// - Packages are opened without following a link in their last component. With signing keys, the
//   package's bytes are copied into a sealed in-memory file, the detached signature "<package>.sig"
//   is verified over that copy, and the copy is what runs: the owner of the package cannot change it
//   after the check.
//
// Plain functions; any thread.

#include "ReleaseSignature.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vandrel::InstallHelper {

struct FileRules {
    bool checkOwnership = false;
    uid_t owner = 0;  // besides root
};

// The open file at `path` (read-only, close-on-exec), or -1 with the reason in `error`.
int OpenCheckedFile(const std::string& path, const FileRules& rules, std::string& error);

// The package at `path`, ready to run: the opened file itself without keys, else the verified
// sealed copy. -1 with the reason in `error`.
int OpenPackage(const std::string& path, const std::vector<Signing::PublicKey>& keys, std::string& error);

// The folder at `path`, opened readable without following any link, every folder from "/" down
// checked like a script's folders when `rules` ask for it. -1 with the reason in `error`.
int OpenCheckedFolder(const std::string& path, const FileRules& rules, std::string& error);

// The path under which a program started with the descriptor passed as its descriptor 3 finds it.
extern const char* const kPassedFilePath;  // "/dev/fd/3"

} // namespace Vandrel::InstallHelper
