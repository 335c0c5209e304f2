#pragma once
// KeptInstallers: the installer of the release last installed, kept per product in the user's state
// folder (InstalledReleases.h), so that the next release can be rebuilt from it and a small delta
// instead of being downloaded whole.
//
// Folder: "<state folder>/installers/<type>-<escaped SKU>/" holding the installer under its own name
// and "kept.json":
//   {"version": "1.0.0", "installer": "App-1.0.0.zip", "size": "1234", "sha256": "<hex>",
//    "statement_sha256": "<hex>"}
// A new installer is put together in a folder of its own beside it (".new-<type>-<escaped SKU>") and
// exchanged with the previous cache in one rename once complete, so a reader finds the previous cache
// or the new one, never none; the previous one, now under the staging name, is then removed. Links are never followed: a cache whose folder, record or file is a link
// reads as none.
//
// Plain functions; thread-safe as far as the file system is (each call works on its own product's files).

#include "ProductKey.h"
#include "ReleaseStatement.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

struct KeptInstaller {
    std::string mVersion;          // the release's version as the answer gave it
    std::string mInstaller;        // the installer's plain file name
    std::uint64_t mSize = 0;       // its size in bytes
    std::string mSha256;           // its SHA-256 (hex), from the verified statement it was installed with
    std::string mStatementSha256;  // SHA-256 (hex) of that statement
};

extern const char* const kKeptRecordName;  // "kept.json"

// The cache folder of `product` under the state folder.
boost::filesystem::path KeptInstallerFolder(const ProductKey& product);

// How KeepInstaller put the file into the cache.
enum class KeptBy { kRename, kCopy };

// Makes `file` (a regular file, never a link) the kept installer of `product`, described by `record`
// (mInstaller names it in the cache; mSize is taken from the file): renamed into the cache when it is
// on the same file system, else copied and the original removed, so that it leaves its folder either
// way. The previous cache of the product is replaced only once the new one is complete; on failure it
// stays, `file` stays where it was, and the reason is in `error`.
bool KeepInstaller(const ProductKey& product, const boost::filesystem::path& file, KeptInstaller record, KeptBy& how,
                   std::string& error);

// Removes what a KeepInstaller of `product` cut short left beside the cache (its staging folder).
void SweepKeptInstallerLeftovers(const ProductKey& product);

// The kept installer of `product` and its path, when its record reads and the file is a regular file of
// the recorded size; none otherwise, with the reason in `error` (empty when there simply is none).
std::optional<KeptInstaller> FindKeptInstaller(const ProductKey& product, boost::filesystem::path& path,
                                               std::string& error);

// The delta that rebuilds a release from the kept installer, and that installer.
struct DeltaChoice {
    Signing::ReleaseDelta mDelta;
    boost::filesystem::path mReference;  // the kept installer
    KeptInstaller mKept;
};

// Of `candidates` (the deltas from one installer: the version's own one and perhaps an alternative of
// another kind), the one a user waits least for at `bytesPerSecond` (its bytes, then the rebuild time
// the maker measured), or none when the whole installer of `installerSize` bytes is quicker. Without a
// speed (0) or rebuild times: the version's own delta, the maker's choice.
const Signing::ReleaseDelta* PickDeltaKind(const std::vector<const Signing::ReleaseDelta*>& candidates,
                                           std::uint64_t installerSize, double bytesPerSecond);

// The delta (PickDeltaKind at `bytesPerSecond`, 0: not known) of `deltas` made from the installed
// version `installedVersion` and from the kept installer of `product` (same version, same SHA-256, file
// of the recorded size). None, with why in `reason`, when there is no kept installer, it is not the
// installed release, no delta is made from it, or the whole installer is quicker.
std::optional<DeltaChoice> ChooseDelta(const ProductKey& product, const std::string& installedVersion,
                                       const std::vector<Signing::ReleaseDelta>& deltas, std::string& reason,
                                       std::uint64_t installerSize = 0, double bytesPerSecond = 0);

}  // namespace Vandrel::UpdateManager
