// Feeds arbitrary bytes to the scanner as its definition file, then scans every product.
// Neither Load nor Scan may throw or crash, whatever the file says.

#include "FuzzFile.h"
#include "scanner/Scanner.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Rule paths under "<user>" then point into the private folder, never the real home.
    setenv("HOME", Vandrel::Fuzz::WorkFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const std::string path = Vandrel::Fuzz::WriteInput("scanner.json", data, size);
    Vandrel::UpdateManager::Scanner scanner("", "mac");
    scanner.Load(path);
    for (const Vandrel::UpdateManager::LocalProduct& product : scanner.Scan())
        scanner.Scan(product.mKey);
    return 0;
}
