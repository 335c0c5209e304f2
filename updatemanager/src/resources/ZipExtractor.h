#pragma once
// ExtractZipArchive: extracts a zip archive into a folder with Poco's Decompress, keeping the folder
// structure, and never writes outside that folder.
//
// Before anything is written, every entry is checked, both as the local file headers name it (what
// Decompress extracts) and as the central directory describes it; the whole archive is refused when
// an entry's name is empty, absolute, contains a ".." segment, a backslash or a control character,
// when an entry is a symbolic link or another special file, when the two lists of names disagree, or
// when an existing path on the way to an entry inside the target is a symbolic link or not a folder.
// During extraction any error Decompress reports for an entry fails the whole extraction (the entry
// is not kept). Unix permission bits recorded in the archive are applied, without set-id bits.
//
// Used by the installer's zip job and by the stand-in system tools; any thread.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Vandrel::UpdateManager {

// True when every entry was extracted; false with the reason in `error` otherwise.
bool ExtractZipArchive(const boost::filesystem::path& archive, const boost::filesystem::path& target,
                       std::string& error);

// The sum of the uncompressed sizes of the archive's entries (from its central directory) and their
// number, so that the space an extraction needs is known before anything is written. False with the
// reason in `error` when the archive cannot be read.
bool ReadZipContentSize(const boost::filesystem::path& archive, std::uint64_t& bytes, std::uint64_t& entries,
                        std::string& error);

}  // namespace Vandrel::UpdateManager
