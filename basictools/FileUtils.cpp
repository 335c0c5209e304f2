#include "FileUtils.h"

#include "stlutils.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vandrel::FileUtils {

namespace {

// One body for both forms of RemoveRegularFile: with `error` null the boost calls throw.
Removal RemoveRegularFileImpl(const boost::filesystem::path& path, Links links, boost::system::error_code* error)
{
    namespace fs = boost::filesystem;
    const fs::file_status status = error ? fs::symlink_status(path, *error) : fs::symlink_status(path);
    if (status.type() == fs::file_not_found) {  // boost reports ENOENT in `error` as well
        if (error)
            error->clear();
        return Removal::kMissing;
    }
    if (error && *error)
        return Removal::kFailed;
    if (!fs::is_regular_file(status) && !(links == Links::kRemove && fs::is_symlink(status)))
        return Removal::kLeftAlone;
    if (error)
        fs::remove(path, *error);
    else
        fs::remove(path);
    return error && *error ? Removal::kFailed : Removal::kRemoved;
}

} // namespace

bool IsRegularFile(const std::string& path)
{
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(path, error);
}

Removal RemoveRegularFile(const boost::filesystem::path& path, Links links)
{
    return RemoveRegularFileImpl(path, links, nullptr);
}

Removal RemoveRegularFile(const boost::filesystem::path& path, Links links, boost::system::error_code& error)
{
    return RemoveRegularFileImpl(path, links, &error);
}

std::vector<std::string> PathSegments(const std::string& path)
{
    std::vector<std::string> segments;
    stlutils::tokenize(path, segments, "/");
    return segments;
}

std::string DirectoryOf(const std::string& path)
{
    if (path.empty())
        return ".";
    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    if (parent.empty())
        return path.front() == '/' ? "/" : ".";
    return parent.string();
}

bool WriteFileAtomically(const std::string& target, const std::string& content, unsigned mode, std::string& error)
{
    std::string temporary = target + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file beside " + target + ": " + std::strerror(errno);
        return false;
    }
    bool written = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    for (std::size_t done = 0; written && done < content.size();) {
        const ssize_t count = write(fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    written = written && fsync(fd) == 0;
    const int savedErrno = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target + ": " + std::strerror(written && closed ? errno : savedErrno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace Vandrel::FileUtils
