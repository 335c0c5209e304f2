#pragma once
// CommandFiles: opens the file a command runs (a package, an uninstall script) once, checks that open
// file, and hands it over as a descriptor, so the program started on it reads exactly what was
// checked; the path is never used again, and a file swapped after the check changes nothing.
//
// Nothing is run without the maker's signature: a script runs only when its detached signature
// "<file>.sig" (beside it) verifies with one of the maker's keys, a package only with its release
// statement (below). The signature must be there
// and well formed before the file is read; the file's bytes (no more than the size limit) are then
// copied into a sealed in-memory file, the signature is verified over that copy, and the copy is what
// runs: the file's owner cannot change it after the check. Without a key, everything is refused.
//
// A package carries the maker's signed release statement (ReleaseStatement.h, "<file>.statement"
// and "<file>.statement.sig" beside it): it binds the package's size and SHA-256, so the copy is checked
// against those while it is written (it never grows past the signed size, and the hash is computed as
// the bytes go by). The detached signature is then redundant, since the statement's signature covers the
// same bytes through their hash; when "<file>.sig" is there too it must still verify.
//
// Only regular files on a disk's file system are opened: the type is checked before the file is
// opened (a device, FIFO or socket never is), and files of kernel file systems (/proc, /sys, /dev/pts,
// ...) are refused, since they can belong to root and still hold text a user chose.
//
// - Scripts must lie below one of the uninstaller folders of the helper's description (decided on the
//   path before anything is opened), be owned by root or the configured owner and writable by no one
//   else, in folders (every one from "/" down) owned by root or that owner that no one else can write
//   to (a world-writable folder with the sticky bit, such as /tmp, is accepted: others cannot replace
//   what is in it). No symbolic link is followed anywhere on the path.
// - Packages and scripts are opened with the rights of the user who asked (see Requester): a file that
//   user cannot read, or reach, is refused as such.
//
// Plain functions; any thread.

#include "ReleaseSignature.h"
#include "ReleaseStatement.h"

#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

namespace Vandrel::InstallHelper {

struct FileRules {
    bool checkOwnership = false;
    uid_t owner = 0;  // besides root
};

// What a package or script must satisfy to run.
struct ReleaseTrust {
    std::vector<Signing::PublicKey> keys;  // the maker's; empty: nothing runs
    std::uint64_t maxBytes = 0;            // the largest file copied and verified
};

// Whose rights a package's path is opened with: the user who asked for it. Root never opens a file
// through a path that this user could not have opened, so what it answers tells the user nothing about
// files the user could not see anyway.
struct Requester {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// The refusal when no key is configured.
extern const char* const kNoKeyRefusal;
// The refusal when the requesting user has no right to read a file or to reach it (missing or not).
extern const char* const kCannotReadRefusal;

// Bytes read from a file and their detached signature (raw bytes).
using Signing::SignedBytes;

// A package opened with the requester's rights, with what lies beside it, each read (bounded) from a
// regular file opened without following a link; a file that is missing is none, one that cannot be read
// by these rules is an error.
class PackageFiles {
public:
    PackageFiles() = default;
    ~PackageFiles();
    PackageFiles(const PackageFiles&) = delete;
    PackageFiles& operator=(const PackageFiles&) = delete;

    int file = -1;                         // the package, not yet read
    std::string name;                      // its file name
    std::optional<std::string> signature;  // "<name>.sig"
    std::optional<SignedBytes> statement;  // "<name>.statement" and "<name>.statement.sig"
    std::optional<SignedBytes> keys;       // "keys.txt" and "keys.txt.sig"
};

// Opens the package at `path` and reads what lies beside it, with the rights of `requester` (when this
// program runs as root). False with the reason in `error`.
bool OpenPackageFiles(const std::string& path, const Requester& requester, PackageFiles& files, std::string& error);

// The verified sealed copy of the opened package, ready to run: it must have exactly the size and SHA-256
// of `statement` (verified by the caller), a signed size no larger than `trust.maxBytes`, and a detached
// signature, when there, must verify with `trust.keys`. -1 with the reason in `error`.
int CopyPackage(const PackageFiles& files, const ReleaseTrust& trust, const Signing::ReleaseStatement& statement,
                std::string& error);

// The script at `path`, ready to run: the verified sealed copy of a script below one of `folders`
// that passes `rules`, opened (with its signature) with the rights of `requester`. -1 with the reason in
// `error`.
int OpenScript(const std::string& path, const Requester& requester, const FileRules& rules,
               const std::vector<std::string>& folders, const ReleaseTrust& trust, std::string& error);

// The folder at `path`, opened readable without following any link, every folder from "/" down
// checked like a script's folders when `rules` ask for it. -1 with the reason in `error`.
int OpenCheckedFolder(const std::string& path, const FileRules& rules, std::string& error);

// The path under which a program started with the descriptor passed as its descriptor 3 finds it.
extern const char* const kPassedFilePath;  // "/dev/fd/3"

}  // namespace Vandrel::InstallHelper
