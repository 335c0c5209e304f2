// Reads arbitrary bytes as the kept-installer cache's "kept.json" beside a small installer. Aborts when
// a cache that reads names an installer that is not one plain file name inside the cache folder, or
// whose recorded size is not the file's.

#include "FuzzFile.h"
#include "InstalledReleases.h"
#include "KeptInstallers.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    using namespace Vandrel::UpdateManager;
    namespace fs = boost::filesystem;
    const ProductKey product("A1", ProductType::kSoft);
    static const fs::path folder = [&product] {
        StateFolderSetting().Set(Vandrel::Fuzz::WorkFolder());
        const fs::path cache = KeptInstallerFolder(product);
        fs::create_directories(cache);
        const std::uint8_t installer[] = {'1', '2', '3'};
        Vandrel::Fuzz::WriteInput(fs::relative(cache / "App.zip", Vandrel::Fuzz::WorkFolder()).string(), installer,
                                  sizeof installer);
        return cache;
    }();
    Vandrel::Fuzz::WriteInput(fs::relative(folder / kKeptRecordName, Vandrel::Fuzz::WorkFolder()).string(), data, size);
    fs::path path;
    std::string error;
    const auto kept = FindKeptInstaller(product, path, error);
    if (!kept)
        return 0;
    boost::system::error_code ec;
    if (path.parent_path() != folder || path.filename().string() != kept->mInstaller ||
        fs::is_symlink(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != kept->mSize)
        std::abort();
    return 0;
}
