/*
 * Maps a whole regular file into memory for reading, or creates a file of a given size, reserves
 * its disk blocks and maps it shared for writing. SplicedMapping lays such a file and an unlinked
 * scratch file side by side over one reserved address range. Each opening method starts with
 * Close, so an object can be reused, and a failed open leaves it closed.
 */
#include "MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Vandrel::Delta {

MappedFile::~MappedFile()
{
    Close();
}

void MappedFile::Close()
{
    // Empty files are never mapped, because mmap refuses a zero length, so mData stays null for
    // them and nothing is unmapped.
    if (mData != nullptr && mSize > 0)
        ::munmap(mData, mSize);
    if (mFd >= 0)
        ::close(mFd);
    mData = nullptr;
    mSize = 0;
    mFd = -1;
}

bool MappedFile::OpenForReading(const std::string& path, std::string& error)
{
    Close();
    mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // fstat on the descriptor checks the very file that was opened, not whatever the path names
    // later; O_NOFOLLOW makes open fail on a final symbolic link.
    struct stat info {};
    if (mFd < 0 || ::fstat(mFd, &info) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        Close();
        return false;
    }
    mSize = static_cast<std::size_t>(info.st_size);
    if (mSize == 0)
        return true;
    void* data = ::mmap(nullptr, mSize, PROT_READ, MAP_PRIVATE, mFd, 0);
    if (data == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        mSize = 0;
        Close();
        return false;
    }
    mData = static_cast<unsigned char*>(data);
    ::madvise(mData, mSize, MADV_SEQUENTIAL);
    return true;
}

bool MappedFile::CreateForWriting(const std::string& path, std::uint64_t size, std::string& error)
{
    Close();
    // Whatever stands at the path is replaced: a link is removed, not followed.
    struct stat info {};
    // Anything else at the path, such as a directory, is left in place, and the exclusive open
    // below then fails.
    if (::lstat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
        ::unlink(path.c_str());
    // O_EXCL with O_CREAT fails if anything appeared at the path after the unlink, so the file
    // mapped is always one this call created.
    mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (mFd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    if (size == 0)
        return true;
    // posix_fallocate returns its error number instead of setting errno, hence strerror(reserved);
    // on failure the half-made file is removed so no truncated output remains.
    const int reserved = ::posix_fallocate(mFd, 0, static_cast<off_t>(size));
    if (reserved != 0) {
        error = "cannot reserve " + std::to_string(size) + " bytes for " + path + ": " + std::strerror(reserved);
        Close();
        ::unlink(path.c_str());
        return false;
    }
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
    if (data == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        Close();
        ::unlink(path.c_str());
        return false;
    }
    mData = static_cast<unsigned char*>(data);
    mSize = static_cast<std::size_t>(size);
    return true;
}

}  // namespace Vandrel::Delta

namespace Vandrel::Delta {

// One munmap over mMappedSize releases the reservation and every fixed mapping laid over it,
// including after a Map that failed partway and left mData set.
SplicedMapping::~SplicedMapping()
{
    if (mData != nullptr)
        ::munmap(mData, mMappedSize);
    if (mScratchFd >= 0)
        ::close(mScratchFd);
}

bool SplicedMapping::Map(const MappedFile& file, bool writable, std::size_t alignedSize, std::size_t scratchSize,
                         const std::string& scratchFolder, std::string& error)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 8192 stays 8192.
    const auto roundUp = [page](std::size_t n) { return (n + page - 1) / page * page; };
    // Refuses a second Map on one object, and sizes whose sum, once rounded up to a page, would
    // overflow.
    if (mData != nullptr || kSpliceAlignment % page != 0 || alignedSize % kSpliceAlignment != 0 ||
        alignedSize < file.Size() || scratchSize > SIZE_MAX - alignedSize - page) {
        error = "cannot lay out the rebuild's memory";
        return false;
    }
    const std::size_t fileBytes = roundUp(file.Size());
    mSize = alignedSize + scratchSize;
    // At least one page, since a zero-length mmap fails. With 4096-byte pages, a 5000-byte file,
    // alignedSize 65536 and scratchSize 1000: fileBytes 8192, mSize 66536, mMappedSize 69632,
    // scratchBytes 61440.
    mMappedSize = std::max(roundUp(mSize), page);
    // The scratch file covers everything after the file's last page, so the gap up to alignedSize
    // reads as zeros from the freshly reserved scratch file.
    const std::size_t scratchBytes = mMappedSize - fileBytes;

    // Reserve the whole stretch first, then lay the file and the scratch file over it in place.
    void* base = ::mmap(nullptr, mMappedSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        error = std::string("cannot reserve memory for the rebuild: ") + std::strerror(errno);
        return false;
    }
    mData = static_cast<unsigned char*>(base);
    if (fileBytes > 0) {
        const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        const int sharing = writable ? MAP_SHARED : MAP_PRIVATE;
        // MAP_FIXED replaces that part of the PROT_NONE reservation at the same address, which
        // keeps the file and the scratch area contiguous.
        if (::mmap(mData, fileBytes, protection, sharing | MAP_FIXED, file.Descriptor(), 0) == MAP_FAILED) {
            error = std::string("cannot map the file for the rebuild: ") + std::strerror(errno);
            return false;
        }
    }
    if (scratchBytes == 0)
        return true;
    std::string name = scratchFolder + "/.delta-scratch-XXXXXX";
    mScratchFd = ::mkstemp(name.data());
    if (mScratchFd < 0) {
        error = "cannot create a scratch file in " + scratchFolder + ": " + std::strerror(errno);
        return false;
    }
    ::unlink(name.c_str());
    const int reserved = ::posix_fallocate(mScratchFd, 0, static_cast<off_t>(scratchBytes));
    if (reserved != 0) {
        error = "cannot reserve " + std::to_string(scratchBytes) + " scratch bytes in " + scratchFolder + ": " +
                std::strerror(reserved);
        return false;
    }
    if (::mmap(mData + fileBytes, scratchBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mScratchFd, 0) ==
        MAP_FAILED) {
        error = std::string("cannot map the scratch file: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace Vandrel::Delta
