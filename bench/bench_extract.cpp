// Installs one zip archive into a folder with InstallZipStaged (staging, extraction, one flush, the
// swap) and prints the seconds it took as "seconds=S".
//   bench_extract ARCHIVE TARGET_FOLDER
#include "resources/StagedZipInstall.h"

#include <chrono>
#include <iostream>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::cerr << "usage: bench_extract ARCHIVE TARGET_FOLDER\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    std::string recovered;
    std::string error;
    if (!Vandrel::UpdateManager::InstallZipStaged(argv[1], argv[2], {}, {}, recovered, error)) {
        std::cerr << "install failed: " << error << '\n';
        return 1;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << "seconds=" << seconds.count() << '\n';
    return 0;
}
