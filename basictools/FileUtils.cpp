/*
 * Opens, reads, writes and removes files so that a path swapped between a check and its use is
 * caught or refused. Opening goes through OpenRegularFile: the type is checked on an O_PATH
 * handle, the name is opened again for reading, and device and inode must match. ReadRegularFileAt
 * hands that descriptor to ReadOpenFile, which grows its buffer slice by slice up to one byte past
 * the limit. Both atomic writes share WriteInFolder, which creates an exclusive temporary beside
 * the target, fills and flushes it, then renames it into place. No state is kept between calls;
 * errno carries the reasons from helpers to callers.
 */
#include "FileUtils.h"

#include "UniqueFd.h"
#include "stlutils.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace Vandrel::FileUtils {

namespace {

// How much a bounded read asks for at a time: small files are read in one call.
constexpr std::size_t kReadSlice = 64 * 1024;

// The step at which an atomic write failed; errno holds the reason.
enum class WriteStep { kNone, kCreate, kWrite };

// How many random names are tried while each one already exists (EEXIST); any other open error
// stops the loop at once.
constexpr int kTemporaryNameAttempts = 100;

// A hidden name beside `name` with a random suffix: ".<name>.XXXXXX".
std::string TemporaryName(const std::string& name)
{
    // Six draws from these 62 characters give 62^6 possible suffixes.
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // A new random_device is made per call; each character is a separate draw from it.
    std::random_device random;
    std::string temporary = "." + name + ".";
    for (int i = 0; i < 6; ++i)
        temporary += kLetters[random() % (sizeof kLetters - 1)];
    return temporary;
}

// The one body of both forms of the atomic write; on failure errno holds the reason of the failed step.
WriteStep WriteInFolder(int folderFd, const std::string& name, const std::string& content, unsigned mode)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < kTemporaryNameAttempts; ++attempt) {
        temporary = TemporaryName(name);
        // O_EXCL with O_NOFOLLOW refuses any existing entry at the temporary name, a link
        // included; the file starts owner-only and gets its final mode from fchmod, which the
        // umask does not reduce.
        fd = openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // kCreate covers both running out of names and any other open error; errno is from the last
    // openat.
    if (fd < 0)
        return WriteStep::kCreate;
    // Short-circuit: a failed fchmod skips the write and a failed write skips fsync, so errno
    // still holds the first failing step's reason.
    bool done =
        fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAll(fd, content.data(), content.size()) && fsync(fd) == 0;
    int reason = done ? 0 : errno;
    // A close error counts only when every earlier step succeeded, so it never overwrites an
    // earlier reason.
    if (close(fd) != 0 && done) {
        done = false;
        reason = errno;
    }
    // Renaming within the same folder replaces the target entry itself; a link at the target is
    // replaced, not followed.
    if (done && renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
        done = false;
        reason = errno;
    }
    if (!done) {
        // The temporary is removed on every failure; errno is restored afterwards because unlinkat
        // may change it.
        unlinkat(folderFd, temporary.c_str(), 0);
        errno = reason;
        return WriteStep::kWrite;
    }
    // The rename is in place; a folder that cannot be flushed only weakens what a crash keeps.
    fsync(folderFd);
    return WriteStep::kNone;
}

// One body for both forms of RemoveRegularFile: with `error` null the boost calls throw.
Removal RemoveRegularFileImpl(const boost::filesystem::path& path, Links links, boost::system::error_code* error)
{
    namespace fs = boost::filesystem;
    // symlink_status examines the entry itself, so a link is reported as a link and never
    // followed.
    const fs::file_status status = error ? fs::symlink_status(path, *error) : fs::symlink_status(path);
    if (status.type() == fs::file_not_found) {  // boost reports ENOENT in `error` as well
        if (error)
            error->clear();
        return Removal::kMissing;
    }
    // Any other error from examining the path ends here, before removal is tried.
    if (error && *error)
        return Removal::kFailed;
    // Example: a folder gives kLeftAlone; a link gives kLeftAlone with Links::kLeave and is
    // removed with Links::kRemove.
    if (!fs::is_regular_file(status) && !(links == Links::kRemove && fs::is_symlink(status)))
        return Removal::kLeftAlone;
    if (error)
        fs::remove(path, *error);
    else
        fs::remove(path);
    // With `error` null the remove call throws on failure, so reaching here means the entry was
    // removed.
    return error && *error ? Removal::kFailed : Removal::kRemoved;
}

// OpenRegularFileAt; `missing` tells that nothing at all is at the path (not even a link).
int OpenRegularFile(int folderFd, const std::string& name, FinalLink link, bool& missing, std::string& error)
{
    // With kRefuse, O_NOFOLLOW makes both opens fail with ELOOP on a link in the last component.
    const int noFollow = link == FinalLink::kRefuse ? O_NOFOLLOW : 0;
    // The type is learned from this handle alone; it is closed as soon as fstat has run.
    const int handle = openat(folderFd, name.c_str(), O_PATH | noFollow | O_CLOEXEC);
    if (handle < 0) {
        const int reason = errno;
        error = reason == ELOOP && link == FinalLink::kRefuse
                    ? std::string("the file is a symbolic link")
                    : "cannot open the file: " + std::string(std::strerror(reason));
        // A link that leads nowhere is something at the path, not a missing file.
        struct stat entry {};
        // Example: with kFollow, a link to a removed file gives ENOENT, but fstatat on the link
        // succeeds, so missing stays false and the caller reports kFailed.
        missing = reason == ENOENT &&
                  (link == FinalLink::kRefuse || fstatat(folderFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0);
        return -1;
    }
    struct stat checked {};
    // A failed fstat counts as not regular.
    const bool regular = fstat(handle, &checked) == 0 && S_ISREG(checked.st_mode);
    close(handle);
    if (!regular) {
        error = "not a regular file";
        return -1;
    }
    // O_NONBLOCK and O_NOCTTY cover an entry swapped for a FIFO or terminal after the check: the
    // open neither blocks nor attaches a controlling terminal.
    const int fd = openat(folderFd, name.c_str(), O_RDONLY | noFollow | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int reason = errno;  // kept for the caller, who may tell a missing permission apart
        error = "cannot open the file: " + std::string(std::strerror(reason));
        errno = reason;
        return -1;
    }
    struct stat opened {};
    // Device and inode must equal those seen through the O_PATH handle; otherwise the name now
    // leads to a different file.
    if (fstat(fd, &opened) != 0 || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino ||
        !S_ISREG(opened.st_mode)) {
        close(fd);
        error = "the file changed while it was opened";
        errno = ESTALE;
        return -1;
    }
    // Blocking mode is restored for the caller's reads once the file is known to be the regular
    // file checked.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int OpenRegularFileAt(int folderFd, const std::string& name, FinalLink link, std::string& error)
{
    // The missing flag is dropped here; only ReadRegularFileAt uses it.
    bool missing = false;
    return OpenRegularFile(folderFd, name, link, missing, error);
}

ReadResult ReadRegularFileAt(int folderFd, const std::string& name, std::size_t maxBytes, FinalLink link,
                             std::string& bytes, std::string& error)
{
    bool missing = false;
    const UniqueFd fd(OpenRegularFile(folderFd, name, link, missing, error));
    if (!fd.Valid())
        return missing ? ReadResult::kMissing : ReadResult::kFailed;
    return ReadOpenFile(fd.Get(), maxBytes, bytes, error);
}

ReadResult ReadOpenFile(int fd, std::size_t maxBytes, std::string& bytes, std::string& error)
{
    // One byte more than allowed tells a file that is too large without reading all of it.
    std::string read(maxBytes < kReadSlice ? maxBytes + 1 : kReadSlice, '\0');
    // Example with maxBytes 100: the buffer starts at 101 bytes, and a file of 101 or more fills
    // it, so the next pass returns kTooLarge. With maxBytes 200000 the buffer grows from 65536 in
    // steps of 65536 up to 200001.
    std::size_t total = 0;
    for (;;) {
        if (total == read.size()) {
            if (total > maxBytes)
                return ReadResult::kTooLarge;
            read.resize(std::min(maxBytes + 1, total + kReadSlice));
        }
        const ssize_t count = ::read(fd, &read[total], read.size() - total);
        // A read cut short by a signal is retried without counting anything.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = std::strerror(errno);
            return ReadResult::kFailed;
        }
        if (count == 0)
            break;
        total += static_cast<std::size_t>(count);
    }
    if (total > maxBytes)
        return ReadResult::kTooLarge;
    // Shrinks to the bytes read before moving, so `bytes` holds exactly the file's content.
    read.resize(total);
    bytes = std::move(read);
    return ReadResult::kRead;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        // write may take fewer bytes than asked; the next pass resumes at the first unwritten
        // byte.
        const ssize_t count = write(fd, data + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A zero count is treated as failure, so the loop cannot spin without progress.
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool IsRegularFile(const std::string& path)
{
    boost::system::error_code error;
    // The error_code overload keeps errors from throwing; a path that cannot be examined yields
    // false.
    return boost::filesystem::is_regular_file(path, error);
}

Removal RemoveRegularFile(const boost::filesystem::path& path, Links links)
{
    // A null error pointer selects the throwing boost calls.
    return RemoveRegularFileImpl(path, links, nullptr);
}

Removal RemoveRegularFile(const boost::filesystem::path& path, Links links, boost::system::error_code& error)
{
    return RemoveRegularFileImpl(path, links, &error);
}

std::uint64_t FileSize(const std::string& path)
{
    struct stat info {};
    // stat follows links; a failure or a non-regular type gives 0, so 0 alone does not tell these
    // from an empty file.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::vector<std::string> PathSegments(const std::string& path)
{
    std::vector<std::string> segments;
    stlutils::tokenize(path, segments, "/");
    return segments;
}

std::optional<std::string> HomeDirectory()
{
    const char* home = std::getenv("HOME");
    return home ? std::optional<std::string>(home) : std::nullopt;
}

std::string ExpandHome(const std::string& path)
{
    const std::optional<std::string> home = HomeDirectory();
    if (path.empty() || path.front() != '~' || !home)
        return path;
    return *home + path.substr(1);
}

std::string UserRuntimeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative or empty XDG_RUNTIME_DIR is ignored and the per-uid folder under /tmp is used.
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/vandrel";
    return "/tmp/vandrel-" + std::to_string(getuid());
}

std::string DirectoryOf(const std::string& path)
{
    // Examples: "/a/b" gives "/a", "a" gives ".", and "/" has no parent, which gives "/".
    if (path.empty())
        return ".";
    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    if (parent.empty())
        return path.front() == '/' ? "/" : ".";
    return parent.string();
}

bool WriteFileAtomically(const std::string& target, const std::string& content, unsigned mode, std::string& error)
{
    // The folder is opened for reading so that WriteInFolder can fsync it after the rename.
    const int folderFd = open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The name is everything after the last '/'; with no '/', rfind's npos plus one wraps to 0, so
    // a bare name is taken whole.
    const WriteStep failed = folderFd < 0
                                 ? WriteStep::kCreate
                                 : WriteInFolder(folderFd, target.substr(target.rfind('/') + 1), content, mode);
    // errno is saved before close can change it.
    const int savedErrno = errno;
    if (folderFd >= 0)
        close(folderFd);
    if (failed == WriteStep::kNone)
        return true;
    error = (failed == WriteStep::kCreate ? "cannot create a file beside " : "cannot write ") + target + ": " +
            std::strerror(savedErrno);
    return false;
}

bool WriteFileAtomicallyAt(int folderFd, const std::string& name, const std::string& content, unsigned mode,
                           std::string& error)
{
    if (WriteInFolder(folderFd, name, content, mode) == WriteStep::kNone)
        return true;
    // Unlike WriteFileAtomically, the reason carries no prefix, so create and write failures read
    // alike.
    error = std::strerror(errno);
    return false;
}

bool WriteStateFile(const std::string& path, const std::string& content, unsigned mode, std::string& error)
{
    const boost::filesystem::path folder = boost::filesystem::path(path).parent_path();
    boost::system::error_code ec;
    // create_directories reports no error when the folder already exists.
    boost::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    // ec from this call is left unread, so the write goes ahead whether or not the permissions
    // changed.
    boost::filesystem::permissions(folder, boost::filesystem::owner_all, ec);
    if (!WriteFileAtomically(path, content, mode, error)) {
        error = "cannot write " + path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace Vandrel::FileUtils
