#pragma once
// InstalledReleases: the per-user record of what the updater installed, one small JSON file per
// product in the user's state folder. The window's start asks it for the installed version (instead of
// knowing nothing), so a release that is not newer is neither downloaded nor installed, whatever a
// server answers; a staged install writes it as the last step of its swap, listing the top-level
// entries the release put into its target folder and each file it installed with that file's identity
// (inode, size, modification time), so that the next release removes exactly the files it no longer
// ships that are still as this release left them.
//
// File: "<state folder>/installed/<type>-<escaped SKU>.json" holding
//   {"version": "2.0.0", "statement_sha256": "<hex or empty>", "location": "/abs/target",
//    "entries": ["SampleHost", "README.txt"],
//    "files": [{"path": "SampleHost/bin/tool", "inode": 1234, "size": 5678, "modified": 1700000000000000000}]}
// "files" is missing in records written before files were listed: such a release removes nothing.
// written atomically (readers see the old record or the new one). A record that does not parse, or
// whose fields have the wrong types, reads as none, with the reason logged by the caller; so does one
// whose entry is not a plain name (StagedSwap::IsPlainName) or whose file path is not a relative path
// of plain names.
//
// Plain value type and functions; thread-safe (each call works on its own files).

#include "ProcessSetting.h"
#include "ProductKey.h"
#include "StagedSwap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

struct InstalledRelease {
    std::string mVersion;               // the release's version as the answer gave it
    std::string mStatementSha256;       // SHA-256 (hex) of the signed statement installed; empty: none
    std::string mLocation;              // absolute folder (or file) the release was installed into; may be empty
    std::vector<std::string> mEntries;  // top-level names in mLocation that this release installed
    std::vector<StagedSwap::FileIdentity> mFiles;  // the files it installed there, relative to mLocation

    friend bool operator==(const InstalledRelease& a, const InstalledRelease& b)
    {
        return a.mVersion == b.mVersion && a.mStatementSha256 == b.mStatementSha256 && a.mLocation == b.mLocation &&
               a.mEntries == b.mEntries && a.mFiles == b.mFiles;
    }
};

// The user's state folder: "$XDG_STATE_HOME/vandrel" when that variable holds an absolute path, else
// "~/.local/state/vandrel" (HOME as it is). Tests set it.
ProcessSetting<std::string>& StateFolderSetting();

// `text` as one file name: bytes other than letters, digits, '.', '_' and '-' become "%XX".
std::string EscapedFileName(const std::string& text);

// The record file of `product` under `stateFolder`. SKU bytes other than letters, digits, '.', '_'
// and '-' are written as "%XX", so any SKU names exactly one file inside the folder.
std::string InstalledReleasePath(const std::string& stateFolder, const ProductKey& product);

// The record of `product`, or none when there is none or it cannot be read (the reason in `error`,
// empty when there simply is no record).
std::optional<InstalledRelease> ReadInstalledRelease(const ProductKey& product, std::string& error);

// Writes the record of `product` atomically, creating the folders (0700) as needed. False with the
// reason in `error`.
bool WriteInstalledRelease(const ProductKey& product, const InstalledRelease& release, std::string& error);

// The text WriteInstalledRelease writes for `release`, for a writer that puts the file in place itself
// (a staged install writes it as the last step of its swap).
std::string InstalledReleaseJson(const InstalledRelease& release);

// Creates the record folder under the state folder (mode 0700) when it is missing. False with the
// reason in `error`.
bool CreateInstalledReleaseFolder(std::string& error);

// Removes the record of `product` (none there is success). False with the reason in `error`.
bool RemoveInstalledRelease(const ProductKey& product, std::string& error);

// The highest release-statement counter seen for `product`, kept in "<state folder>/statement-counters/
// <type>-<escaped SKU>" (decimal digits and a line feed), so that an older signed statement is not
// taken again. 0 when none was recorded; 0 with the reason in `error` when the file cannot be read.
std::uint64_t ReadStatementCounter(const ProductKey& product, std::string& error);
// Records `counter` for `product` atomically (folders 0700). False with the reason in `error`.
bool WriteStatementCounter(const ProductKey& product, std::uint64_t counter, std::string& error);

// A folder that an install of some product went into (a record's location) or was swapping into when
// it was cut short (a note, see NoteInstallTarget), so that a start can finish what was cut short there.
struct InstallLocation {
    std::string mFolder;  // absolute; empty for a note that names none
    std::string mNote;    // the note's file; empty for a record's location
};

// The locations of all readable records under the state folder, then the folders of all notes.
std::vector<InstallLocation> RecordedInstallLocations();

// Notes in "<state folder>/installing/<type>-<escaped SKU>" that an install of `product` is about to
// swap into `target`: until its record names that folder, this is how a start after a kill finds the
// swap. False with the reason in `error`.
bool NoteInstallTarget(const ProductKey& product, const std::string& target, std::string& error);
// The note file of `product`.
std::string InstallTargetNote(const ProductKey& product);
// Removes the note file `note` (none there is fine).
void RemoveInstallTargetNote(const std::string& note);

// Whether what the record describes is still on disk: its location exists and, when entries are
// listed, at least one of them does. A record without a location counts as present. A product its
// user deleted is then installed again instead of being taken for up to date.
bool IsOnDisk(const InstalledRelease& release);

}  // namespace Vandrel::UpdateManager
