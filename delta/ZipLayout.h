#pragma once
// ZipLayout: where the entries of a zip archive sit in its bytes, read from the central directory
// and checked against each entry's local header. Used by the zip-aware delta to find the compressed
// bytes of each entry; it never extracts files.
//
// Plain functions over a byte range; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vandrel::Delta {

constexpr std::uint16_t kZipStored = 0;
constexpr std::uint16_t kZipDeflated = 8;

struct ZipEntry {
    std::string mName;
    std::uint16_t mMethod = 0;          // kZipStored, kZipDeflated or another method (left alone)
    std::uint32_t mCrc = 0;             // CRC-32 of the uncompressed data
    std::uint64_t mCompressedSize = 0;  // bytes at mDataOffset
    std::uint64_t mSize = 0;            // uncompressed bytes
    std::uint64_t mDataOffset = 0;      // first byte of the entry's data, after its local header
};

// The entries of the zip archive in `data`, in central directory order. False when the bytes are not
// a well-formed zip this reader understands: no end record at the very end, a directory or an entry
// (local header or data) outside the archive, or zip64 sizes. An encrypted entry is listed with its
// method but never compared by content.
bool ReadZipLayout(const unsigned char* data, std::size_t size, std::vector<ZipEntry>& entries);

}  // namespace Vandrel::Delta
