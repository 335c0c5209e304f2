#pragma once
// Measuring and hashing a downloaded file. Never throws: a missing file or a file-system error
// gives size 0 or an empty checksum, so a verification fails on the comparison instead.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vandrel::UpdateManager::Check {

// Read size of ComputeChecksum: large reads keep the system calls per MiB low.
constexpr std::size_t kMD5BufferSize = 256 * 1024;

// An MD5 digest fed piece by piece (OpenSSL's implementation). One thread at a time.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void Update(const void* data, std::size_t size);
    // The digest of everything fed since the last reset, in lower-case hex; starts over.
    std::string HexDigestAndReset();
    void Reset();

private:
    struct Context;
    std::unique_ptr<Context> mContext;
};

// Size of the file in bytes; 0 when it does not exist or cannot be measured.
std::int64_t ComputeSize(const boost::filesystem::path& file);

// MD5 of the file's bytes, 32 lower-case hex digits; "" when it does not exist, is not a regular
// file (never waited on) or cannot be read.
std::string ComputeChecksum(const boost::filesystem::path& file);

}  // namespace Vandrel::UpdateManager::Check
