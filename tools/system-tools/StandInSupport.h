#pragma once
// Shared pieces of the stand-in system tools (hdiutil, umount, open, installer, make-standin).
//
// Formats (see README.md beside this file):
//   disk image  a zip archive; its entries are the content of the attached volume.
//   package     a zip archive whose "payload/" folder is installed relative to the target volume.
// Archives are read with ExtractZipArchive, so links, special files and entries that climb out of
// the target refuse the whole archive.
//
// Settings: a tool reads "<tool>.conf" beside its own executable ("key=value" lines, '#' comments),
// and only when that file is a regular file owned by root or by the user running the tool and
// writable by nobody else. Nothing is read from the environment.

#include <map>
#include <string>
#include <vector>

namespace Vandrel::SystemTools {

// The settings of the tool `name`; empty when there is no acceptable file.
std::map<std::string, std::string> ReadToolSettings(const std::string& name);

// Creates the missing folders of `path` (mode 0700) and then `path` itself (mode `mode`), which must
// not exist. No existing component may be a symbolic link. False with the reason in `error`.
bool CreateFreshFolder(const std::string& path, unsigned mode, std::string& error);

// Writes a zip archive with stored (uncompressed) entries, recording Unix modes; used by
// make-standin and by tests, which also build deliberately bad archives with it.
class StoredZipWriter {
public:
    void AddFile(const std::string& name, const std::string& content, unsigned mode = 0644);
    void AddDirectory(const std::string& name, unsigned mode = 0755);  // `name` ends with '/'
    void AddSymlink(const std::string& name, const std::string& target);
    // An entry whose central-directory name differs from the name in its local header.
    void AddMismatchedFile(const std::string& localName, const std::string& centralName, const std::string& content);

    std::string Bytes() const;
    bool WriteTo(const std::string& path) const;

private:
    struct Entry {
        std::string localName;
        std::string centralName;
        std::string content;
        unsigned mode;  // full Unix mode with type bits
    };
    std::vector<Entry> mEntries;
};

// Adds the files and folders under `folder` to `zip` with `prefix` before their relative names
// (sorted, so the archive is the same for the same tree). Links and special files are refused.
bool AddFolder(StoredZipWriter& zip, const std::string& folder, const std::string& prefix, std::string& error);

}  // namespace Vandrel::SystemTools
