// Downloads one file with BackgroundDownloader (transfer plus size, MD5 and SHA-256 verification) and
// prints the seconds from the start to kCompleted ("seconds=") and the process's peak resident
// memory in KiB ("peak_kib="). The time leaves out the process's start and end (the logger's
// worker ends at its next 200 ms wake-up). Exits 1 unless the download ends kCompleted.
//   bench_download URL FILE EXPECTED_MD5 EXPECTED_SHA256
#include "logger/CLog.h"
#include "resources/Downloader.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <iostream>

int main(int argc, char* argv[])
{
    using Vandrel::UpdateManager::BackgroundDownloader;
    if (argc != 5) {
        std::cerr << "usage: bench_download URL FILE EXPECTED_MD5 EXPECTED_SHA256\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // as the updater does: a closed connection is an error, not the end
    BackgroundDownloader::Data data;
    data.url = argv[1];
    data.file = argv[2];
    data.checksum = argv[3];
    data.sha256 = argv[4];
    Vandrel::StandardErrorSink sink;  // shows the downloader's warnings and errors
    Vandrel::CSingleton<Vandrel::CLog>::getInstance().setSink(&sink);
    BackgroundDownloader downloader;
    const auto start = std::chrono::steady_clock::now();
    downloader.StartDownload(data);
    downloader.Wait();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (downloader.GetState() != BackgroundDownloader::kCompleted) {
        std::cerr << "download ended in state " << downloader.GetState() << '\n';
        Vandrel::CSingleton<Vandrel::CLog>::getInstance().setSink(nullptr);  // the sink ends with main
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "seconds=" << seconds.count() << "\npeak_kib=" << usage.ru_maxrss << std::endl;
    Vandrel::CSingleton<Vandrel::CLog>::getInstance().setSink(nullptr);
    return 0;
}
