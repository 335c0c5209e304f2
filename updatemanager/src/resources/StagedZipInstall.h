#pragma once
// InstallZipStaged: installs the top-level entries of a zip archive into a folder through a
// StagedSwap (basictools/StagedSwap.h), so that the folder holds exactly the previous release or
// exactly the new one, whatever stops the install.
//
// Before anything is written, the archive's uncompressed size (each entry rounded up to a block,
// since the old entries stay until the swap) is compared with the free space of the folder's file
// system; a release that does not fit is refused. The archive is then extracted into the staging
// folder with ExtractZipArchive (which refuses links, special files and names leading elsewhere), and
// the swap moves its entries into place, moves out the entries of `previousEntries` that the new
// release no longer holds, and writes the file `makeFinalFile` builds from the new entries as its
// last step. An extraction that fails (also for want of space) removes its staging folder and leaves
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

using FinalFileMaker = std::function<std::optional<StagedSwap::FinalFile>(const std::vector<std::string>& entries)>;

// True when the new release is in place. False with the reason in `error`; `recovered` says what was
// finished of an earlier install that had been cut short (empty: nothing), also on failure.
bool InstallZipStaged(const boost::filesystem::path& archive, const boost::filesystem::path& target,
                      const std::vector<std::string>& previousEntries, const FinalFileMaker& makeFinalFile,
                      std::string& recovered, std::string& error);

// The space an extraction of `bytes` in `entries` entries takes: each entry rounded up to `block`.
std::uint64_t SpaceNeeded(std::uint64_t bytes, std::uint64_t entries, std::uint64_t block);

}  // namespace Vandrel::UpdateManager
