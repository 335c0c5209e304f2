#include "resources/StagedZipInstall.h"

#include "resources/ZipExtractor.h"

#include <boost/filesystem/operations.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

namespace Vandrel::UpdateManager {

namespace {

// The folder of the staging folder that the archive is extracted into.
const char* const kStagedTreeName = "release";

// The free space of the file system holding `folder`, for an unprivileged writer, and its block size.
bool FreeSpace(const fs::path& folder, std::uint64_t& free, std::uint64_t& block, std::string& error)
{
    struct statvfs info;
    if (statvfs(folder.c_str(), &info) != 0) {
        error = "cannot read the free space of " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    block = info.f_bsize > 0 ? info.f_bsize : 4096;
    return true;
}

}  // namespace

std::uint64_t SpaceNeeded(std::uint64_t bytes, std::uint64_t entries, std::uint64_t block)
{
    // Every entry may take one more block than its bytes fill (a folder takes one).
    return bytes + entries * block;
}

bool InstallZipStaged(const fs::path& archive, const fs::path& target,
                      const std::vector<StagedSwap::FileIdentity>& previousFiles, const FinalFileMaker& makeFinalFile,
                      std::string& recovered, std::string& error)
{
    recovered.clear();
    // An earlier install cut short is finished first: its staging folder takes space too.
    std::string reason;
    if (!StagedSwap::Recover(target.string(), StagedSwap::Wait::kYes, recovered, reason)) {
        error = "cannot finish an earlier install in " + target.string() + ": " + reason;
        return false;
    }
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t free = 0;
    std::uint64_t block = 0;
    if (!ReadZipContentSize(archive, bytes, entries, error) || !FreeSpace(target, free, block, error))
        return false;
    const std::uint64_t needed = SpaceNeeded(bytes, entries, block);
    if (needed > free) {
        error = "not enough free space in " + target.string() + ": the release needs " + std::to_string(needed) +
                " bytes, " + std::to_string(free) + " are free";
        return false;
    }

    StagedSwap::Swap swap;
    std::string alsoRecovered;
    if (!swap.Begin(target.string(), alsoRecovered, error))
        return false;
    if (recovered.empty())
        recovered = alsoRecovered;
    const fs::path tree = fs::path(swap.StagingPath()) / kStagedTreeName;
    boost::system::error_code ec;
    if (!fs::create_directory(tree, ec) || !ExtractZipArchive(archive, tree, error)) {
        if (ec)
            error = "cannot create " + tree.string() + ": " + ec.message();
        swap.Abandon();
        return false;
    }
    std::vector<std::string> topLevel;
    for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
        topLevel.push_back(it->path().filename().string());
    std::sort(topLevel.begin(), topLevel.end());
    StagedSwap::FinalFileFor finalFile;
    if (makeFinalFile)
        finalFile = [&](const std::vector<StagedSwap::FileIdentity>& files) { return makeFinalFile(topLevel, files); };
    // The folder is the user's: a link in it is the user's too, replaced like a file, never followed.
    return swap.CommitFiles(kStagedTreeName, StagedSwap::Swap::Links::kNever, previousFiles, finalFile, error);
}

}  // namespace Vandrel::UpdateManager
