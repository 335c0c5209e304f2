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
    // Flushes a written mapping to disk. False with the reason in `error`.
    bool Sync(std::string& error);

    const unsigned char* Data() const { return mData; }
    unsigned char* MutableData() { return mData; }
    std::size_t Size() const { return mSize; }

private:
    void Close();

    int mFd = -1;
    unsigned char* mData = nullptr;
    std::size_t mSize = 0;
};

}  // namespace Vandrel::Delta
