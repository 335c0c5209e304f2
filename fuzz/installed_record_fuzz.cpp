// Reads arbitrary bytes as a product's installed-release record. Aborts when a record that reads holds
// an entry that is not one plain name or a file path that is not a relative path of plain names (no
// control byte, NUL included; no "." or ".."), or does not read back the same after it is written.

#include "FuzzFile.h"
#include "InstalledReleases.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    using namespace Vandrel::UpdateManager;
    static const bool ready = [] {
        StateFolderSetting().Set(Vandrel::Fuzz::WorkFolder());
        boost::filesystem::create_directories(Vandrel::Fuzz::WorkFolder() + "/installed");
        return true;
    }();
    (void)ready;
    const ProductKey product("A1", ProductType::kSoft);
    Vandrel::Fuzz::WriteInput("installed/soft-A1.json", data, size);
    std::string error;
    const auto record = ReadInstalledRelease(product, error);
    if (!record)
        return 0;
    for (const std::string& entry : record->mEntries)
        if (!Vandrel::StagedSwap::IsPlainName(entry))
            std::abort();
    for (const auto& file : record->mFiles)
        if (!Vandrel::StagedSwap::IsRelativePath(file.mPath))
            std::abort();
    if (!WriteInstalledRelease(product, *record, error))
        std::abort();
    const auto again = ReadInstalledRelease(product, error);
    if (!again || !(*again == *record))
        std::abort();
    return 0;
}
