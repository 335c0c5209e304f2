#pragma once
// File helpers shared by the engine, the platform layer and the helper, on boost::filesystem, and
// the user's own folders (home, runtime files) as the environment names them. Plain functions; no
// state.

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::FileUtils {

// True when `path` is a regular file, links followed; false also when it cannot be examined.
bool IsRegularFile(const std::string& path);

// Whether RemoveRegularFile removes a link found at the path (the link itself, never its target).
enum class Links { kLeave, kRemove };

// What RemoveRegularFile found at the path and did.
enum class Removal {
    kRemoved,    // a regular file (or, with Links::kRemove, a link) was removed
    kMissing,    // nothing was there
    kLeftAlone,  // something else was there (a folder, a FIFO, a link with Links::kLeave) and stays
    kFailed,     // the path could not be examined or removed; the reason is in `error`
};

// Removes `path` when it is a regular file, never following a link. The first form throws
// boost::filesystem::filesystem_error where the second returns kFailed, with boost's own texts.
Removal RemoveRegularFile(const boost::filesystem::path& path, Links links);
Removal RemoveRegularFile(const boost::filesystem::path& path, Links links, boost::system::error_code& error);

// The size in bytes of the regular file at `path` (a link followed); 0 when nothing is there, it is
// not a regular file or it cannot be examined.
std::uint64_t FileSize(const std::string& path);

// The names between the slashes of `path`, in order. Empty names (from a leading, trailing or doubled
// slash) are dropped, so "/a//b/" and "a/b" both give "a", "b"; "." and ".." are kept for the caller
// to judge.
std::vector<std::string> PathSegments(const std::string& path);

// The user's home folder: HOME as it is (even empty); none when HOME is unset.
std::optional<std::string> HomeDirectory();

// `path` with a leading '~' replaced by HomeDirectory(); unchanged when it has none or HOME is unset.
std::string ExpandHome(const std::string& path);

// The folder of this user's own runtime files (service sockets, attached volumes):
// "$XDG_RUNTIME_DIR/vandrel" when that variable holds an absolute path, else "/tmp/vandrel-<uid>".
std::string UserRuntimeFolder();

// The folder part of `path`: "." for a bare name, "/" for an entry of the root folder.
std::string DirectoryOf(const std::string& path);

// Whether opening a file follows a symbolic link in its last component.
enum class FinalLink { kFollow, kRefuse };

// Opens `name` (relative to the open folder `folderFd`, or to the working folder with AT_FDCWD) for
// reading, only when it is a regular file: the type is checked on a descriptor that opens nothing
// (O_PATH), so a device, FIFO or socket is never opened (a terminal would become the controlling
// terminal of a process without one, a FIFO would block), and the file then opened must be the one
// checked. The descriptor (close-on-exec, blocking) is the caller's; -1 with the reason in `error` and
// errno set (EACCES when the file or its folder may not be read).
int OpenRegularFileAt(int folderFd, const std::string& name, FinalLink link, std::string& error);

// What ReadRegularFileAt found at the path.
enum class ReadResult {
    kRead,      // the whole file is in `bytes`
    kMissing,   // nothing is at the path
    kTooLarge,  // a regular file of more than `maxBytes` bytes
    kFailed,    // anything else (not a regular file, a link refused, a read error); the reason is in `error`
};

// Reads all of the regular file `name` (relative to the open folder `folderFd`, or to the working
// folder with AT_FDCWD) when it holds at most `maxBytes` bytes. It is opened as OpenRegularFileAt
// opens it, so a device, FIFO or socket is never opened, and with FinalLink::kRefuse no link is
// followed. No more than `maxBytes` + 1 bytes are ever read, however large the file or however fast
// it grows. `bytes` is set only on kRead.
ReadResult ReadRegularFileAt(int folderFd, const std::string& name, std::size_t maxBytes, FinalLink link,
                             std::string& bytes, std::string& error);

// Reads the open file `fd` from its current offset to its end, as ReadRegularFileAt does (never more
// than `maxBytes` + 1 bytes); kRead, kTooLarge or kFailed.
ReadResult ReadOpenFile(int fd, std::size_t maxBytes, std::string& bytes, std::string& error);

// Writes all `size` bytes at `data` to the open file `fd` (writes cut short by a signal go on);
// false when a write fails (errno tells why).
bool WriteAll(int fd, const char* data, std::size_t size);

// Replaces `target` with `content` so that readers see the old file or the new one, never a part:
// the bytes go to a fresh file created exclusively beside `target` (a hidden name with a random
// suffix, permissions `mode`), are flushed to disk, and the file is renamed over `target`; then the
// folder is flushed too, so the new name survives a crash. A link planted at `target` or at the
// temporary name is replaced or refused, never followed. False, with the reason in `error`, when
// anything fails; nothing is left behind then.
bool WriteFileAtomically(const std::string& target, const std::string& content, unsigned mode, std::string& error);

// WriteFileAtomically for the entry `name` of the folder open as `folderFd` (opened for reading, so
// that it can be flushed): nothing is looked up by path, so the folder cannot be swapped underneath.
// On failure `error` holds the system's reason alone, for the caller to say what it was writing.
bool WriteFileAtomicallyAt(int folderFd, const std::string& name, const std::string& content, unsigned mode,
                           std::string& error);

// Writes one of the program's own state files (records, counters, versions seen): creates the folder
// of `path` and its parents when missing, makes that folder accessible to its owner alone, and
// replaces `path` with `content` by WriteFileAtomically. False with "cannot create FOLDER: ..." or
// "cannot write PATH: ..." in `error`.
bool WriteStateFile(const std::string& path, const std::string& content, unsigned mode, std::string& error);

}  // namespace Vandrel::FileUtils
