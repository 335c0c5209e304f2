/*
 * Writes a download straight to its file, with no buffer in between. Open checks the path and
 * keeps the descriptor and a write position in the Buffer; each chunk the stream hands over goes
 * to xsputn, which writes it with pwrite at that position and advances it. seekoff moves only the
 * position, and Truncate empties the file and sends writes back to byte 0.
 */
#include "resources/DownloadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Vandrel::UpdateManager {

DownloadFile::DownloadFile() : std::ostream(&mBuffer)
{
}

DownloadFile::~DownloadFile()
{
    Close();
}

bool DownloadFile::Open(const boost::filesystem::path& file, std::int64_t offset, std::string& error)
{
    Close();
    // O_NONBLOCK: opening a FIFO for writing would wait for a reader (and a device may wait too);
    // such a file is refused at once instead. It changes nothing for a regular file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    struct stat info {};
    if (fd < 0) {
        const int cause = errno;
        if (cause == ELOOP)
            error = "the path is a symbolic link";
        else if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            error = "not a regular file";
        else
            error = std::strerror(cause);
        setstate(std::ios::failbit);
        return false;
    }
    // Checks the object actually opened, so a device or other non-regular file that the open
    // accepted is closed again.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        setstate(std::ios::failbit);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    mBuffer.fd = fd;
    mBuffer.position = offset;
    mBuffer.error = 0;
    clear();
    return true;
}

bool DownloadFile::Truncate()
{
    if (mBuffer.fd < 0 || ::ftruncate(mBuffer.fd, 0) != 0)
        return false;
    mBuffer.position = 0;
    clear();
    return true;
}

void DownloadFile::Close()
{
    if (mBuffer.fd >= 0)
        ::close(mBuffer.fd);
    mBuffer.fd = -1;
}

std::streamsize DownloadFile::Buffer::xsputn(const char* data, std::streamsize size)
{
    std::streamsize done = 0;
    while (done < size) {
        // pwrite writes at `position`, never at the descriptor's own offset, so seeks cost no
        // system call.
        const ssize_t count = ::pwrite(fd, data + done, static_cast<std::size_t>(size - done), position);
        if (count < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as EIO, so the loop cannot spin forever; the short count
        // returned makes the stream bad.
        if (count <= 0) {
            error = count < 0 ? errno : EIO;
            break;
        }
        done += count;
        position += count;
    }
    return done;
}

DownloadFile::Buffer::int_type DownloadFile::Buffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

DownloadFile::Buffer::pos_type DownloadFile::Buffer::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                             std::ios_base::openmode)
{
    if (fd < 0)
        return pos_type(off_type(-1));
    if (dir == std::ios_base::beg)
        position = offset;
    else if (dir == std::ios_base::cur)
        position += offset;
    else
        return pos_type(off_type(-1));
    return pos_type(position);
}

DownloadFile::Buffer::pos_type DownloadFile::Buffer::seekpos(pos_type target, std::ios_base::openmode mode)
{
    return seekoff(off_type(target), std::ios_base::beg, mode);
}

}  // namespace Vandrel::UpdateManager
