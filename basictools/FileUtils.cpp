#include "FileUtils.h"

#include <boost/filesystem/path.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vandrel::FileUtils {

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
