#pragma once
// FileCopy: copies (or links) a regular file into an open folder, for publish (the installer) and
// export (every served file), and makes the folders they copy into.
//
// Plain functions, run on the caller's thread.

#include <string>

namespace Vandrel::ResourceServer {

// Copies the regular file `source` (a link to one is followed) to the new entry `name` of the folder
// open as `folderFd`, created exclusively with permissions `mode` (the umask does not apply) and
// flushed to disk. With `keepTime` the copy gets the source's modification time, so that validators
// derived from it (an HTTP server's ETag) stay the same from one copy to the next. False with the
// reason in `error`; a partial copy is removed.
bool CopyFileInto(const std::string& source, int folderFd, const std::string& name, unsigned mode, bool keepTime,
                  std::string& error);

// Makes the new entry `name` of the folder open as `folderFd` a hard link to the file `previous`
// (relative to the open folder `previousFd`) when that is a regular file with the size and
// modification time of the regular file `source`, which a copy of `source` made with `keepTime` has.
// False, with nothing made, when it differs, is missing or the file system makes no such link.
bool LinkUnchangedInto(int previousFd, const std::string& previous, const std::string& source, int folderFd,
                       const std::string& name);

// Makes the new entry `name` of the folder open as `folderFd` a hard link to the regular file `source`
// (a link to one is followed). False, with nothing made, where the file system refuses.
bool LinkFileInto(const std::string& source, int folderFd, const std::string& name);

// Creates the folder `name` in the folder open as `folderFd` (permissions `mode`, whatever the umask)
// unless a folder of that name exists, and opens it without following a link. The descriptor is the
// caller's; -1 with the reason in `error`.
int MakeFolderAt(int folderFd, const std::string& name, unsigned mode, std::string& error);

}  // namespace Vandrel::ResourceServer
