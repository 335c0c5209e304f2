#pragma once
// InstalledReleases: the per-user record of what the updater installed, one small JSON file per
// product in the user's state folder. The window's start asks it for the installed version (instead of
// knowing nothing), so a release that is not newer is neither downloaded nor installed, whatever a
// server answers; a staged install writes it as the last step of its swap, listing the top-level
// entries the release put into its target folder, so that the next release can remove the entries it
// no longer ships.
//
// File: "<state folder>/installed/<type>-<escaped SKU>.json" holding
//   {"version": "2.0.0", "statement_sha256": "<hex or empty>", "location": "/abs/target",
//    "entries": ["SampleHost", "README.txt"]}
// written atomically (readers see the old record or the new one). A record that does not parse, or
// whose fields have the wrong types, reads as none, with the reason logged by the caller.
//
// Plain value type and functions; thread-safe (each call works on its own files).

#include "ProcessSetting.h"
#include "ProductKey.h"

#include <optional>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

struct InstalledRelease {
    std::string mVersion;               // the release's version as the answer gave it
    std::string mStatementSha256;       // SHA-256 (hex) of the signed statement installed; empty: none
    std::string mLocation;              // absolute folder (or file) the release was installed into; may be empty
    std::vector<std::string> mEntries;  // top-level names in mLocation that this release installed

    friend bool operator==(const InstalledRelease& a, const InstalledRelease& b)
    {
        return a.mVersion == b.mVersion && a.mStatementSha256 == b.mStatementSha256 && a.mLocation == b.mLocation &&
               a.mEntries == b.mEntries;
    }
};

// The user's state folder: "$XDG_STATE_HOME/vandrel" when that variable holds an absolute path, else
// "~/.local/state/vandrel" (HOME as it is). Tests set it.
ProcessSetting<std::string>& StateFolderSetting();

// The record file of `product` under `stateFolder`. SKU bytes other than letters, digits, '.', '_'
// and '-' are written as "%XX", so any SKU names exactly one file inside the folder.
std::string InstalledReleasePath(const std::string& stateFolder, const ProductKey& product);

// The record of `product`, or none when there is none or it cannot be read (the reason in `error`,
// empty when there simply is no record).
std::optional<InstalledRelease> ReadInstalledRelease(const ProductKey& product, std::string& error);

// Writes the record of `product` atomically, creating the folders (0700) as needed. False with the
// reason in `error`.
bool WriteInstalledRelease(const ProductKey& product, const InstalledRelease& release, std::string& error);

// Removes the record of `product` (none there is success). False with the reason in `error`.
bool RemoveInstalledRelease(const ProductKey& product, std::string& error);

// Whether what the record describes is still on disk: its location exists and, when entries are
// listed, at least one of them does. A record without a location counts as present. A product its
// user deleted is then installed again instead of being taken for up to date.
bool IsOnDisk(const InstalledRelease& release);

}  // namespace Vandrel::UpdateManager
