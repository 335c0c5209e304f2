#include "Check.h"

#include <boost/filesystem/operations.hpp>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager::Check {

std::int64_t ComputeSize(const fs::path& file)
{
    boost::system::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::string ComputeChecksum(const fs::path& file)
{
    boost::system::error_code error;
    if (!fs::exists(file, error) || error)
        return {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Poco::MD5Engine md5;
    char buffer[kMD5BufferSize];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (count < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return {};
        }
        md5.update(buffer, static_cast<unsigned>(count));
    }
    ::close(fd);
    return Poco::DigestEngine::digestToHex(md5.digest());
}

} // namespace Vandrel::UpdateManager::Check
