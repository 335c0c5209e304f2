// Installs one zip archive into a folder with InstallZipStaged and prints the seconds it took as
// "seconds=S": from the call until it returns, that is until the new release is in place and on disk
// (staging folder, extraction, one flush, the journal, the moves and their flush), the final record
// written, and the files the install replaced or dropped removed. With PREVIOUS, that archive is
// installed first (untimed, then flushed) and the timed install is an upgrade over it: every file is
// merged into the folder one by one and the previous release's files are removed.
//   bench_extract ARCHIVE TARGET_FOLDER [PREVIOUS]
#include "resources/StagedZipInstall.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: bench_extract ARCHIVE TARGET_FOLDER [PREVIOUS]\n";
        return 2;
    }
    std::string recovered;
    std::string error;
    std::vector<Vandrel::StagedSwap::FileIdentity> previous;
    const auto keepFiles = [&previous](const std::vector<std::string>&,
                                       const std::vector<Vandrel::StagedSwap::FileIdentity>& files) {
        previous = files;
        return std::optional<Vandrel::StagedSwap::FinalFile>();
    };
    if (argc == 4 && !Vandrel::UpdateManager::InstallZipStaged(argv[3], argv[2], {}, keepFiles, recovered, error)) {
        std::cerr << "install of the previous release failed: " << error << '\n';
        return 1;
    }
    ::sync();  // the previous release's files reach the disk before the timing starts
    const auto start = std::chrono::steady_clock::now();
    if (!Vandrel::UpdateManager::InstallZipStaged(argv[1], argv[2], previous, keepFiles, recovered, error)) {
        std::cerr << "install failed: " << error << '\n';
        return 1;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << "seconds=" << seconds.count() << '\n';
    return 0;
}
