#include "logger/LogFile.h"

#include "FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Vandrel {

namespace {

std::string SystemError()
{
    return std::strerror(errno);
}

// Narrows an object of ours to `mode`; refuses one of another user.
bool CheckOwnedAndPrivate(int fd, const struct stat& info, mode_t mode, std::string& error)
{
    if (info.st_uid != ::geteuid()) {
        error = "it belongs to another user";
        return false;
    }
    if ((info.st_mode & 0777) != mode && ::fchmod(fd, mode) != 0) {
        error = "its permissions cannot be narrowed: " + SystemError();
        return false;
    }
    return true;
}

// Opens `path` as a folder, creating it and the missing folders above it (0700). The last
// component is never followed when it is a link.
int OpenPrivateFolder(const std::string& path, std::string& error)
{
    if (path.empty() || path[0] != '/') {
        error = "the folder " + path + " is not an absolute path";
        return -1;
    }
    std::string partial;
    for (const std::string& segment : FileUtils::PathSegments(path)) {
        partial += "/" + segment;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + partial + ": " + SystemError();
            return -1;
        }
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the folder " + path + ": " + SystemError();
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || !CheckOwnedAndPrivate(fd, info, 0700, error)) {
        error = "the folder " + path + " cannot hold the log: " + (error.empty() ? SystemError() : error);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens `name` in the folder for appending, creating it (0600); refuses a link, a FIFO, a device, a
// file with a second name and a file of another user. -1 with the reason in `error`.
int OpenPrivateFile(int folderFd, const std::string& name, std::uint64_t& size, std::string& error)
{
    // O_NONBLOCK: a FIFO planted at the name is refused at once instead of waiting for a reader.
    const int fd =
        ::openat(folderFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = "cannot open " + name + ": " + SystemError();
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        !CheckOwnedAndPrivate(fd, info, 0600, error)) {
        error = name + " is not a log file of this user" + (error.empty() ? "" : ": " + error);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    size = static_cast<std::uint64_t>(info.st_size);
    return fd;
}

}  // namespace

std::unique_ptr<RotatingLogFile> RotatingLogFile::Open(const std::string& folder, const std::string& name,
                                                       Limits limits, std::string& error)
{
    const int folderFd = OpenPrivateFolder(folder, error);
    if (folderFd < 0)
        return nullptr;
    std::uint64_t size = 0;
    const int fd = OpenPrivateFile(folderFd, name, size, error);
    if (fd < 0) {
        error = "in " + folder + ": " + error;
        ::close(folderFd);
        return nullptr;
    }
    return std::unique_ptr<RotatingLogFile>(new RotatingLogFile(folderFd, fd, size, name, limits));
}

RotatingLogFile::RotatingLogFile(int folderFd, int fd, std::uint64_t size, std::string name, Limits limits)
    : mFolderFd(folderFd), mFd(fd), mSize(size), mName(std::move(name)), mLimits(limits)
{
}

RotatingLogFile::~RotatingLogFile()
{
    if (mFd >= 0)
        ::close(mFd);
    ::close(mFolderFd);
}

void RotatingLogFile::write(const std::string& line)
{
    if (mFd >= 0 && mSize > 0 && mSize + line.size() > mLimits.maxBytes)
        Rotate();
    if (mFd < 0)
        return;
    if (FileUtils::WriteAll(mFd, line.data(), line.size()))
        mSize += line.size();
}

void RotatingLogFile::Rotate()
{
    ::close(mFd);
    mFd = -1;
    // A rename moves a link planted at one of the names, never what it points to.
    for (int i = mLimits.keep - 1; i >= 1; --i) {
        const std::string from = mName + "." + std::to_string(i);
        const std::string to = mName + "." + std::to_string(i + 1);
        ::renameat(mFolderFd, from.c_str(), mFolderFd, to.c_str());
    }
    if (mLimits.keep >= 1)
        ::renameat(mFolderFd, mName.c_str(), mFolderFd, (mName + ".1").c_str());
    else
        ::unlinkat(mFolderFd, mName.c_str(), 0);
    std::string error;
    mSize = 0;
    mFd = OpenPrivateFile(mFolderFd, mName, mSize, error);
}

}  // namespace Vandrel
