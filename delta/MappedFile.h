#pragma once
// MappedFile: a whole regular file mapped into memory, read-only or (for an output of a known size)
// read-write with its blocks reserved first. Unmapped and closed by the destructor.
// One object per file; not copyable.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vandrel::Delta {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the regular file at `path` (never through a final link) for reading. False with the reason
    // in `error`.
    bool OpenForReading(const std::string& path, std::string& error);
    // Creates `path` (replacing a regular file there; a link at the path is removed, never followed),
    // reserves `size` bytes on disk (a full disk fails here rather than when a page is written) and
    // maps it for writing. False with the reason in `error`.
    bool CreateForWriting(const std::string& path, std::uint64_t size, std::string& error);

    const unsigned char* Data() const { return mData; }
    unsigned char* MutableData() { return mData; }
    std::size_t Size() const { return mSize; }
    int Descriptor() const { return mFd; }

private:
    void Close();

    int mFd = -1;
    unsigned char* mData = nullptr;
    std::size_t mSize = 0;
};

// SplicedMapping: one stretch of memory that shows an open file's bytes and, right after them from
// `alignedSize` on, a scratch area of `scratchSize` bytes, so that a decoder can see both as one
// buffer without the file being copied. The bytes between the file's end and `alignedSize` read as
// zeros; the scratch area starts as zeros. The scratch area is a temporary file in `scratchFolder`,
// unlinked at once (its pages are file pages the system may write out, not the process's memory),
// gone when the object goes. The file part is writable (and written through to the file) when the
// file was opened for writing. `alignedSize` must be a multiple of kSpliceAlignment and at least
// the file's size. One object per splice; not copyable.
class SplicedMapping {
public:
    // Every page size this runs on divides it, so the layout does not depend on the machine.
    static constexpr std::size_t kSpliceAlignment = 1 << 16;

    SplicedMapping() = default;
    ~SplicedMapping();
    SplicedMapping(const SplicedMapping&) = delete;
    SplicedMapping& operator=(const SplicedMapping&) = delete;

    bool Map(const MappedFile& file, bool writable, std::size_t alignedSize, std::size_t scratchSize,
             const std::string& scratchFolder, std::string& error);

    unsigned char* Data() { return mData; }
    std::size_t Size() const { return mSize; }

private:
    int mScratchFd = -1;
    unsigned char* mData = nullptr;
    std::size_t mSize = 0;
    std::size_t mMappedSize = 0;
};

}  // namespace Vandrel::Delta
