// Reads arbitrary bytes as a zip archive's layout. Aborts when an entry it returns has compressed
// data that does not lie inside the archive.

#include "ZipLayout.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<Vandrel::Delta::ZipEntry> entries;
    if (!Vandrel::Delta::ReadZipLayout(data, size, entries))
        return 0;
    for (const Vandrel::Delta::ZipEntry& entry : entries)
        if (entry.mDataOffset > size || entry.mCompressedSize > size - entry.mDataOffset)
            std::abort();
    return 0;
}
