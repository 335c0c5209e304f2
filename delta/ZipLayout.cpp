/*
 * Lists a zip archive's entries and where each one's compressed bytes lie, reading only the
 * archive's bytes. FindEnd scans back from the end for the end record; ReadZipLayout takes the
 * directory's place and entry count from it, walks the central headers in order and checks each
 * against its local header. Offsets are tested by subtraction against bounds already checked, so
 * no sum wraps or reads past the buffer.
 */
#include "ZipLayout.h"

#include <algorithm>

namespace Vandrel::Delta {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;
constexpr std::size_t kMaxComment = 0xFFFF;

// Zip fields are little-endian: bytes 0x34 0x12 read as 0x1234.
std::uint16_t Get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The end record: the last one whose comment reaches exactly to the end of the archive.
bool FindEnd(const unsigned char* data, std::size_t size, std::size_t& end)
{
    if (size < kEndBytes)
        return false;
    // An end record is kEndBytes long with a comment of at most kMaxComment bytes, so it starts no
    // lower than this; the min keeps the bound at 0 for a short archive.
    const std::size_t lowest = size - kEndBytes - std::min(size - kEndBytes, kMaxComment);
    // Counts down from size - kEndBytes to lowest inclusive; in a 100-byte archive with no
    // comment, the record at 78 matches because 78 + 22 + 0 = 100.
    for (std::size_t at = size - kEndBytes + 1; at-- > lowest;) {
        if (Get32(data + at) == kEndSignature && at + kEndBytes + Get16(data + at + 20) == size) {
            end = at;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ReadZipLayout(const unsigned char* data, std::size_t size, std::vector<ZipEntry>& entries)
{
    entries.clear();
    std::size_t end = 0;
    if (!FindEnd(data, size, end))
        return false;
    const unsigned char* record = data + end;
    const std::uint16_t count = Get16(record + 10);
    const std::uint32_t directorySize = Get32(record + 12);
    const std::uint32_t directoryOffset = Get32(record + 16);
    // Refuses multi-disk archives (both disk numbers must be 0 and both counts equal), zip64
    // markers, and a directory that does not end at or before the end record.
    if (Get16(record + 4) != 0 || Get16(record + 6) != 0 || Get16(record + 8) != count || count == 0xFFFF ||
        directoryOffset == 0xFFFFFFFF || directorySize > end || directoryOffset > end - directorySize)
        return false;

    std::size_t at = directoryOffset;
    const std::size_t directoryEnd = std::size_t{directoryOffset} + directorySize;
    entries.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        // at never passes directoryEnd, because each step advances only over bytes already checked
        // to be there.
        if (directoryEnd - at < kCentralBytes || Get32(data + at) != kCentralSignature)
            return false;
        const unsigned char* central = data + at;
        const std::size_t nameBytes = Get16(central + 28);
        const std::size_t variableBytes = nameBytes + Get16(central + 30) + Get16(central + 32);
        if (directoryEnd - at - kCentralBytes < variableBytes)
            return false;
        ZipEntry entry;
        entry.mMethod = Get16(central + 10);
        entry.mCrc = Get32(central + 16);
        entry.mCompressedSize = Get32(central + 20);
        entry.mSize = Get32(central + 24);
        const std::uint32_t localOffset = Get32(central + 42);
        // 0xFFFFFFFF marks a value kept in a zip64 extra field, which this reader does not read.
        if (entry.mCompressedSize == 0xFFFFFFFF || entry.mSize == 0xFFFFFFFF || localOffset == 0xFFFFFFFF)
            return false;
        entry.mName.assign(reinterpret_cast<const char*>(central + kCentralBytes), nameBytes);
        // Bit 0 of the general-purpose flags marks an encrypted entry.
        if (Get16(central + 8) & 1)
            entry.mMethod = 0xFFFF;  // encrypted: its bytes are never inflated

        // Entries come before the directory; the local header's own name and extra lengths count.
        if (localOffset > directoryOffset || directoryOffset - localOffset < kLocalBytes ||
            Get32(data + localOffset) != kLocalSignature)
            return false;
        const std::size_t localVariable = std::size_t{Get16(data + localOffset + 26)} + Get16(data + localOffset + 28);
        const std::size_t dataOffset = std::size_t{localOffset} + kLocalBytes + localVariable;
        if (dataOffset > directoryOffset || directoryOffset - dataOffset < entry.mCompressedSize)
            return false;
        entry.mDataOffset = dataOffset;
        entries.push_back(std::move(entry));
        at += kCentralBytes + variableBytes;
    }
    return true;
}

}  // namespace Vandrel::Delta
