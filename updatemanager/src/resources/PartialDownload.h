#pragma once
// PartialDownload: the record that binds a partial download to the release it was cut from, kept
// beside the partial file as "<file>.partial". It names the release (permalink, size and checksum
// that the resource server announced) and the validator the file server gave for the bytes (its
// ETag, else its Last-Modified), so that a later start resumes only a partial file of the same
// release, and asks the server with If-Range to send the rest only while the resource is unchanged.
//
// The record is written atomically (a reader sees the old one or the new one) and removed with the
// partial file; only a regular file is ever read or removed, never through a link. Plain functions;
// any thread.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace Vandrel::UpdateManager {

struct PartialRecord {
    std::string permalink;
    std::int64_t size = 0;  // announced by the resource server; 0 when unknown
    std::string checksum;   // announced MD5, lower-case hex; empty when unknown
    std::string validator;  // the file server's ETag or Last-Modified; empty when it gave none

    // Whether the record names this release (the validator is not compared).
    bool SameRelease(const std::string& otherPermalink, std::int64_t otherSize, const std::string& otherChecksum) const
    {
        return permalink == otherPermalink && size == otherSize && checksum == otherChecksum;
    }
};

extern const char* const kPartialRecordExtension;  // ".partial"

// "<file>.partial".
boost::filesystem::path PartialRecordPath(const boost::filesystem::path& file);

// The record beside `file`; none when there is none, or it is not a regular file holding the
// members of a record.
std::optional<PartialRecord> ReadPartialRecord(const boost::filesystem::path& file);

// Replaces the record beside `file`; false with the reason in `error`.
bool WritePartialRecord(const boost::filesystem::path& file, const PartialRecord& record, std::string& error);

// Removes the record beside `file` when it is a regular file; a missing record is no failure.
// False (with the reason in `error`) when it could not be removed.
bool RemovePartialRecord(const boost::filesystem::path& file, std::string& error);

}  // namespace Vandrel::UpdateManager
