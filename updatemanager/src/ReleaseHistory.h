#pragma once
// ReleaseHistory: what this installation has seen of a product's releases, kept across runs so that a
// mirror re-serving what the maker once signed cannot take a decision of the maker's back.
//
//   - The floor: the highest version this installation ever had installed (from the installed-release
//     record, or the version its host said was installed). Moving or deleting the product, or editing
//     its record, does not lower it: no release below it is taken again.
//   - Per version, the highest counter of any valid statement seen for it, taken or not. The maker
//     re-signs a statement with a higher counter when it halts a rollout; once the halted statement
//     was seen, the earlier one of the same version (whose rollout kept growing) is refused.
//
// File: "<state folder>/release-history/<type>-<escaped SKU>", "key=value" lines written atomically
// (mode 0600, folders 0700):
//   floor=2.0.0
//   seen=2.0.0.0 1800000123
// "seen" once per version (written with four numbers), at most kMaxSeenVersions of them (the highest
// versions are kept). A file that cannot be read or holds anything else reads as no history, with
// the reason for the log.
//
// Plain value type and functions; thread-safe (each call works on its own files).

#include "ProcessSetting.h"
#include "ProductKey.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Vandrel::UpdateManager {

constexpr std::size_t kMaxSeenVersions = 64;

struct ReleaseHistory {
    std::string mFloor;                            // a version text; empty: none
    std::map<std::uint64_t, std::uint64_t> mSeen;  // version rank -> highest counter seen

    // Raises the floor to `version` when that ranks higher. True when it changed.
    bool RaiseFloor(const std::string& version);
    // Records `counter` for `version` when it is higher than the one seen. True when it changed.
    bool See(const std::string& version, std::uint64_t counter);
    // The highest counter seen for `version`; 0 when none.
    std::uint64_t SeenCounter(const std::string& version) const;
};

// The version that the host product says is installed (the updater's --installed-version), for a
// product that was installed another way and has no installed-release record: the updater adds the
// product with it, so that it becomes the floor. Empty: none.
ProcessSetting<std::string>& HostInstalledVersionSetting();

// The history of `product`; an empty one when there is none, or when it cannot be read (the reason
// then in `error`).
ReleaseHistory ReadReleaseHistory(const ProductKey& product, std::string& error);

// Writes the history of `product` atomically. False with the reason in `error`.
bool WriteReleaseHistory(const ProductKey& product, const ReleaseHistory& history, std::string& error);

}  // namespace Vandrel::UpdateManager
