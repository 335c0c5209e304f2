#include "ProductLock.h"

#include "FileUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace Vandrel::Updater {

namespace {

constexpr const char* kPrefix = "updater-";
constexpr const char* kSuffix = ".lock";
constexpr const char* kHomeFallback = "/.vandrel";
// Longest escaped SKU kept as it is; a longer one is cut and given a hash of the whole.
constexpr std::size_t kMaxEscapedSku = 160;

std::string ErrnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// FNV-1a: a fixed hash, the same in every build, so that two updaters agree on a name.
std::uint64_t Fnv1a(const std::string& text)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Opens `folder` (created 0700 when missing) when it is a folder, not a link, owned by this user;
// removes access for others. The open descriptor, or -1 with the reason in `problem`.
int OpenPrivateFolder(const std::string& folder, std::string& problem)
{
    if (folder.empty() || folder.front() != '/') {
        problem = "'" + folder + "' is not an absolute path";
        return -1;
    }
    // Missing folders above it are created too (0700), so that whether this folder can be used does
    // not change while updaters start: two of them must always choose the same folder.
    for (std::string::size_type slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = ErrnoText("cannot create " + part);
            return -1;
        }
        if (slash == std::string::npos)
            break;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = ErrnoText("cannot open " + folder + " as a folder (a link is not followed)");
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        problem = folder + " is not a folder";
    } else if (info.st_uid != ::geteuid()) {
        problem = folder + " belongs to another user";
    } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        problem = ErrnoText(folder + " is open to others and cannot be made private");
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

ProductLock::ProductLock(const std::string& sku)
{
    const std::string name = FileName(sku);
    if (TryFolder(FileUtils::UserRuntimeFolder(), name))
        return;
    const std::optional<std::string> home = FileUtils::HomeDirectory();
    if (home && TryFolder(*home + kHomeFallback, name))
        return;
    if (!home)
        mProblem += "; HOME is not set";
    mOutcome = Outcome::kUnavailable;
}

ProductLock::~ProductLock()
{
    if (mFd >= 0)
        ::close(mFd);  // releases the lock
}

std::string ProductLock::FileName(const std::string& sku)
{
    std::string escaped;
    for (const unsigned char c : sku) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    if (escaped.size() > kMaxEscapedSku) {
        char hash[20];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(sku)));
        escaped = escaped.substr(0, kMaxEscapedSku) + "~" + hash;
    }
    return kPrefix + escaped + kSuffix;
}

bool ProductLock::TryFolder(const std::string& folder, const std::string& name)
{
    std::string problem;
    const int folderFd = OpenPrivateFolder(folder, problem);
    if (folderFd < 0) {
        mProblem += (mProblem.empty() ? "" : "; ") + problem;
        return false;
    }
    mPath = folder + "/" + name;
    // O_NONBLOCK: a FIFO planted at the name is refused instead of waited on.
    const int fd =
        ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    const int openError = errno;
    ::close(folderFd);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = fd < 0 ? openError : EINVAL;
        mProblem += (mProblem.empty() ? "" : "; ") + ErrnoText("cannot open " + mPath + " as a regular file");
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        mFd = fd;
        mOutcome = Outcome::kAcquired;
        return true;
    }
    const int lockError = errno;
    ::close(fd);
    if (lockError == EWOULDBLOCK) {
        mOutcome = Outcome::kHeldByAnother;
        return true;
    }
    errno = lockError;
    mProblem += (mProblem.empty() ? "" : "; ") + ErrnoText("cannot lock " + mPath);
    return false;
}

}  // namespace Vandrel::Updater
