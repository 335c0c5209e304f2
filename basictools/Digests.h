#pragma once
// Digests: MD5 and SHA-256 (OpenSSL's implementations) of bytes, of a stream fed piece by piece, and
// of a whole file. The downloader verifies installers by both, the maker's tools describe installers by
// both, and deltas and signatures name files by SHA-256; every one of them hashes here.
//
// A whole file is read once by the calling thread while each digest asked for runs on a thread of its
// own, so hashing a file takes about as long as its slower digest alone, the reads included. Plain
// functions and value classes; the functions are thread-safe, an Md5 or Sha256 object is used by one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vandrel::Digests {

// An incremental digest. FinalHex returns the digest of everything fed since the object was made or
// last finished, as lowercase hex, and starts over.
class Digest {
public:
    enum class Kind { kMd5, kSha256 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void Update(const void* data, std::size_t size);
    std::string FinalHex();
    void Reset();

private:
    struct Context;
    std::unique_ptr<Context> mContext;
};

class Md5 : public Digest {
public:
    Md5() : Digest(Kind::kMd5) {}
};

class Sha256 : public Digest {
public:
    Sha256() : Digest(Kind::kSha256) {}
};

// The digest of `bytes` as lowercase hex.
std::string Md5Hex(const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);

// Which digests DigestFile computes (an or of these).
enum Which : unsigned { kMd5 = 1, kSha256 = 2 };

// What DigestFile found: the number of bytes read and the digests asked for ("" for the others).
struct FileDigests {
    std::uint64_t size = 0;
    std::string md5;
    std::string sha256;
};

// Reads the open file `fd` from its current offset to its end once and computes the digests in
// `which`. False with the reason in `error` when a read fails.
bool DigestFile(int fd, unsigned which, FileDigests& digests, std::string& error);

// DigestFile of the regular file at `path` (a link to one is followed; a device, FIFO or socket is
// refused without being opened). False with the reason in `error`.
bool DigestFile(const std::string& path, unsigned which, FileDigests& digests, std::string& error);

// The MD5 or SHA-256 (lowercase hex) of the regular file at `path`, as DigestFile reads it. False with
// the reason in `error`.
bool Md5OfFile(const std::string& path, std::string& hex, std::string& error);
bool Sha256OfFile(const std::string& path, std::string& hex, std::string& error);

}  // namespace Vandrel::Digests
