/*
 * Copies or hard-links regular files into folders that are held open by descriptor, and creates
 * those folders. Each call resolves its names relative to a folder descriptor. CopyFileInto
 * streams the source into an exclusively created entry, then sets its time and mode, flushes it to
 * disk, and removes the entry on any failure. LinkUnchangedInto reuses a previous tree's file only
 * when its size and nanosecond modification time match the source. LinkFileInto links the source
 * itself. MakeFolderAt creates or reopens a folder and returns a descriptor that the caller must
 * close.
 */
#include "FileCopy.h"

#include "FileUtils.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Vandrel::ResourceServer {

namespace {

// Reads errno when it is called, so it must come right after the failing system call, before
// anything else can change errno.
std::string Reason()
{
    return std::strerror(errno);
}

}  // namespace

bool CopyFileInto(const std::string& source, int folderFd, const std::string& name, unsigned mode, bool keepTime,
                  std::string& error)
{
    const UniqueFd in(FileUtils::OpenRegularFileAt(AT_FDCWD, source, FileUtils::FinalLink::kFollow, error));
    if (!in.Valid()) {
        error = "cannot read " + source + ": " + error;
        return false;
    }
    // O_EXCL makes an existing entry a failure instead of overwriting it, and O_NOFOLLOW refuses a
    // symbolic link at that name. 0600 keeps the partial file private until fchmod gives it
    // `mode`.
    UniqueFd out(::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid()) {
        error = "cannot create " + name + ": " + Reason();
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bool done = true;
    for (;;) {
        const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + source + ": " + Reason();
            done = false;
            break;
        }
        if (n == 0)
            break;
        if (!FileUtils::WriteAll(out.Get(), buffer.data(), static_cast<std::size_t>(n))) {
            error = "cannot write " + name + ": " + Reason();
            done = false;
            break;
        }
    }
    struct stat info {};
    // A failed fstat or futimens is passed over. The copy keeps the current time, so
    // LinkUnchangedInto will not match it later.
    if (done && keepTime && ::fstat(in.Get(), &info) == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out.Get(), times);
    }
    // fchmod sets the mode exactly, whatever umask applied at openat. fsync comes last, so the
    // mode and times reach the disk with the data.
    if (done && (::fchmod(out.Get(), mode) != 0 || ::fsync(out.Get()) != 0)) {
        error = "cannot write " + name + ": " + Reason();
        done = false;
    }
    // Close runs even after a failure, so the descriptor is always released. Its error only
    // becomes the reason when nothing failed earlier.
    if (!out.Close() && done) {
        error = "cannot write " + name + ": " + Reason();
        done = false;
    }
    if (!done)
        ::unlinkat(folderFd, name.c_str(), 0);
    return done;
}

bool LinkUnchangedInto(int previousFd, const std::string& previous, const std::string& source, int folderFd,
                       const std::string& name)
{
    struct stat old {};
    struct stat current {};
    // Both entries must be regular files, and the previous one is examined without following a
    // link. Size, seconds and nanoseconds must all be equal. A stat failure or a negative
    // previousFd means no link is made.
    if (previousFd < 0 || ::fstatat(previousFd, previous.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::stat(source.c_str(), &current) != 0 || !S_ISREG(old.st_mode) || !S_ISREG(current.st_mode) ||
        old.st_size != current.st_size || old.st_mtim.tv_sec != current.st_mtim.tv_sec ||
        old.st_mtim.tv_nsec != current.st_mtim.tv_nsec)
        return false;
    return ::linkat(previousFd, previous.c_str(), folderFd, name.c_str(), 0) == 0;
}

bool LinkFileInto(const std::string& source, int folderFd, const std::string& name)
{
    struct stat info {};
    // AT_SYMLINK_FOLLOW links the file that a symbolic link `source` names, not the link itself,
    // which matches the stat check before it.
    return ::stat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::linkat(AT_FDCWD, source.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

int MakeFolderAt(int folderFd, const std::string& name, unsigned mode, std::string& error)
{
    // Created as 0700, so nobody else sees it before fchmod. An existing entry (EEXIST) is
    // reopened below and keeps its own permissions.
    const bool made = ::mkdirat(folderFd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        error = "cannot create the folder " + name + ": " + Reason();
        return -1;
    }
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        // ELOOP (O_NOFOLLOW met a link) and ENOTDIR (O_DIRECTORY met a file) mean the name exists
        // but is not a folder.
        error = name + (errno == ELOOP || errno == ENOTDIR ? " is not a folder (a link or a file)" : ": " + Reason());
        return -1;
    }
    if (made && ::fchmod(fd.Get(), mode) != 0) {
        error = "cannot set the permissions of " + name + ": " + Reason();
        return -1;
    }
    // Release hands the descriptor to the caller. On the earlier returns, UniqueFd closes it.
    return fd.Release();
}

}  // namespace Vandrel::ResourceServer
