#include "CommandFiles.h"

#include "FileUtils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vandrel::InstallHelper {

const char* const kPassedFilePath = "/dev/fd/3";

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    ~Descriptor() { Reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }
    int Release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    void Reset(int fd)
    {
        if (mFd >= 0)
            close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

bool OwnedByTrustedUser(const struct stat& info, const FileRules& rules)
{
    return info.st_uid == 0 || info.st_uid == rules.owner;
}

bool SafeFolder(const struct stat& info, const FileRules& rules)
{
    if (!OwnedByTrustedUser(info, rules))
        return false;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersWrite || (info.st_mode & S_ISVTX) != 0;
}

// Copies every byte of `source` into a fresh in-memory file and seals it against any change.
int SealedCopy(int source, std::string& error)
{
    Descriptor copy(memfd_create("package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (copy.Get() < 0) {
        error = std::string("cannot copy the package: ") + std::strerror(errno);
        return -1;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = read(source, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = std::string("cannot read the package: ") + std::strerror(errno);
            return -1;
        }
        if (count == 0)
            break;
        for (ssize_t written = 0; written < count;) {
            const ssize_t step = write(copy.Get(), buffer + written, static_cast<std::size_t>(count - written));
            if (step < 0 && errno == EINTR)
                continue;
            if (step <= 0) {
                error = std::string("cannot copy the package: ") + std::strerror(errno);
                return -1;
            }
            written += step;
        }
    }
    if (fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        lseek(copy.Get(), 0, SEEK_SET) != 0) {
        error = std::string("cannot seal the package copy: ") + std::strerror(errno);
        return -1;
    }
    return copy.Release();
}

} // namespace

namespace {

// Opens `parts` one below the other from "/", following no link; with ownership checks, every folder
// opened (the last one included) must be safe. Returns the last folder (O_PATH unless `readable`).
int WalkFolders(const std::vector<std::string>& parts, std::size_t count, const FileRules& rules, bool readable,
                std::string& error)
{
    for (const std::string& part : parts) {
        if (part == "." || part == "..") {
            error = "the path holds . or ..";
            return -1;
        }
    }
    const int mode = readable ? O_RDONLY : O_PATH;
    Descriptor folder(open("/", mode | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    for (std::size_t i = 0;; ++i) {
        if (folder.Get() < 0 || fstat(folder.Get(), &info) != 0) {
            error = std::string("cannot open a folder on the path: ") + std::strerror(errno);
            return -1;
        }
        if (rules.checkOwnership && !SafeFolder(info, rules)) {
            error = "a folder on the path is not owned by root or others can write to it";
            return -1;
        }
        if (i == count)
            return folder.Release();
        folder.Reset(openat(folder.Get(), parts[i].c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

} // namespace

int OpenCheckedFolder(const std::string& path, const FileRules& rules, std::string& error)
{
    if (path.empty() || path.front() != '/') {
        error = "the path is not absolute";
        return -1;
    }
    const std::vector<std::string> parts = FileUtils::PathSegments(path);
    return WalkFolders(parts, parts.size(), rules, true, error);
}

int OpenCheckedFile(const std::string& path, const FileRules& rules, std::string& error)
{
    const std::vector<std::string> parts = FileUtils::PathSegments(path);
    if (path.empty() || path.front() != '/' || parts.empty()) {
        error = "the path is not absolute";
        return -1;
    }
    Descriptor folder(WalkFolders(parts, parts.size() - 1, rules, false, error));
    if (folder.Get() < 0)
        return -1;
    struct stat info {};
    Descriptor file(openat(folder.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        error = errno == ELOOP ? std::string("the file is a symbolic link")
                               : "cannot open the file: " + std::string(std::strerror(errno));
        return -1;
    }
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return -1;
    }
    if (rules.checkOwnership && (!OwnedByTrustedUser(info, rules) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        error = "the file is not owned by root or others can write to it";
        return -1;
    }
    fcntl(file.Get(), F_SETFL, fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    return file.Release();
}

int OpenPackage(const std::string& path, const std::vector<Signing::PublicKey>& keys, std::string& error)
{
    Descriptor file(OpenCheckedFile(path, FileRules{}, error));
    if (file.Get() < 0 || keys.empty())
        return file.Release();
    Descriptor copy(SealedCopy(file.Get(), error));
    if (copy.Get() < 0)
        return -1;
    if (!Signing::VerifyDetachedSignature(keys, copy.Get(), path + Signing::kSignatureSuffix, error))
        return -1;
    return copy.Release();
}

} // namespace Vandrel::InstallHelper
