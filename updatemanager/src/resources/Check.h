#pragma once
// Measuring and hashing a downloaded file. Never throws: a missing file or a file-system error
// gives size 0 or an empty checksum, so a verification fails on the comparison instead.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace Vandrel::UpdateManager::Check {

// Size of the file in bytes; 0 when it does not exist or cannot be measured.
std::int64_t ComputeSize(const boost::filesystem::path& file);

// MD5 of the file's bytes (Digests::DigestFile), 32 lower-case hex digits; "" when it does not exist,
// is not a regular file (never waited on) or cannot be read.
std::string ComputeChecksum(const boost::filesystem::path& file);

}  // namespace Vandrel::UpdateManager::Check
