#include "Attachments.h"

#include "StandInSupport.h"
#include "resources/ZipExtractor.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Vandrel::SystemTools {

namespace {

std::string RecordPath(const fs::path& mountPoint)
{
    // For "/Volumes/App" the record is "/Volumes/.App.attached"; Attach first checks that the
    // normalized path ends in a real name.
    return (mountPoint.parent_path() / ("." + mountPoint.filename().string() + ".attached")).string();
}

std::string Identity(const struct stat& info)
{
    return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino);
}

}  // namespace

bool Attach(const std::string& image, const std::string& mountPoint, std::string& error)
{
    struct stat info;
    if (stat(image.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = image + " is not a disk image file";
        return false;
    }
    const fs::path point = fs::path(mountPoint).lexically_normal();
    if (point.filename_is_dot() || point.filename_is_dot_dot() || point.filename().empty()) {
        error = mountPoint + " is not a usable mount point";
        return false;
    }
    if (lstat(point.c_str(), &info) == 0) {
        error = mountPoint + " already exists";
        return false;
    }
    // A path that already exists was refused above, so this folder is new and removing it on
    // failure deletes nothing else.
    if (!CreateFreshFolder(point.string(), 0755, error))
        return false;
    if (!UpdateManager::ExtractZipArchive(image, point, error)) {
        boost::system::error_code ec;
        fs::remove_all(point, ec);
        return false;
    }
    // Taken after extraction so that the recorded identity is the folder as it stands now; a
    // non-folder here means the path was replaced.
    if (lstat(point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = mountPoint + " vanished while it was attached";
        return false;
    }
    const std::string record = RecordPath(point);
    // A leftover record is removed so that the exclusive create below can succeed; O_EXCL with
    // O_NOFOLLOW still refuses to write through a link that appears in between.
    unlink(record.c_str());
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string text = Identity(info) + "\n";
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    if (!written) {
        error = "cannot record the attachment of " + mountPoint + ": " + std::strerror(errno);
        boost::system::error_code ec;
        fs::remove_all(point, ec);
        return false;
    }
    return true;
}

bool Detach(const std::string& mountPoint, std::string& error)
{
    const fs::path point = fs::path(mountPoint).lexically_normal();
    struct stat info;
    if (lstat(point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = mountPoint + ": not a mounted volume";
        return false;
    }
    const std::string record = RecordPath(point);
    struct stat recordInfo;
    std::string recorded;
    // The record counts only when it is a regular file, not a link, owned by the effective user;
    // otherwise `recorded` stays empty and cannot equal an identity, which always holds a space.
    if (lstat(record.c_str(), &recordInfo) == 0 && S_ISREG(recordInfo.st_mode) && recordInfo.st_uid == geteuid()) {
        std::ifstream in(record);
        std::getline(in, recorded);
    }
    if (recorded != Identity(info)) {
        error = mountPoint + ": not a volume attached by hdiutil";
        return false;
    }
    boost::system::error_code ec;
    fs::remove_all(point, ec);  // removes links inside, never what they point to
    if (ec) {
        error = mountPoint + ": " + ec.message();
        return false;
    }
    unlink(record.c_str());
    return true;
}

}  // namespace Vandrel::SystemTools
