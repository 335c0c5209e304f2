#pragma once
// InstallZipStaged: installs the files of a zip archive into a folder through a StagedSwap of files
// (basictools/StagedSwap.h, Swap::CommitFiles), so that each file is exactly its previous release's or
// the new one's whatever stops the install, and the next start finishes with exactly the new release.
// Folders are merged, never replaced whole: whatever else the folder holds (the user's own files,
// another product's) stays.
//
// Before anything is written, the archive's uncompressed size (each entry rounded up to a block,
// since the old entries stay until the swap) is compared with the free space of the folder's file
// system; a release that does not fit is refused. The archive is then extracted into the staging
// folder with ExtractZipArchive (which refuses links, special files and names leading elsewhere), and
// the swap moves its files into place, moves out the files of `previousFiles` that the new release no
// longer holds and that are still the files the previous release installed, and writes the file
// `makeFinalFile` builds from the new release's top-level names and files as its last step. An extraction that fails (also for want of space) removes its staging folder and leaves
// the folder as it was; the reason names the system's cause ("No space left on device").
//
// Used by the installer's zip job and the stand-in package installer; any thread.

#include "StagedSwap.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

using FinalFileMaker = std::function<std::optional<StagedSwap::FinalFile>(
    const std::vector<std::string>& entries, const std::vector<StagedSwap::FileIdentity>& files)>;

// True when the new release is in place. False with the reason in `error`; `recovered` says what was
// finished of an earlier install that had been cut short (empty: nothing), also on failure.
bool InstallZipStaged(const boost::filesystem::path& archive, const boost::filesystem::path& target,
                      const std::vector<StagedSwap::FileIdentity>& previousFiles, const FinalFileMaker& makeFinalFile,
                      std::string& recovered, std::string& error);

// The space an extraction of `bytes` in `entries` entries takes: each entry rounded up to `block`.
std::uint64_t SpaceNeeded(std::uint64_t bytes, std::uint64_t entries, std::uint64_t block);

}  // namespace Vandrel::UpdateManager
