#pragma once
// ChecksumCache: the size and MD5 checksum of installer files, computed once per version of a file.
//
// An entry is keyed by the file's path and remembers the size and modification time it was computed
// for; a file replaced or touched since is hashed again. A file that changes while it is hashed
// gives no result, so an answer never pairs a size with the checksum of other bytes.
//
// Thread-safe: requests on several connection threads may ask at once. Hashing runs outside the
// lock, so one large file does not hold up answers about others.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Vandrel::ResourceServer {

struct FileFacts {
    std::int64_t size = 0;
    std::string checksum;  // MD5, 32 lower-case hex digits
};

class ChecksumCache {
public:
    // None when the file cannot be read or changes while it is hashed.
    std::optional<FileFacts> Get(const boost::filesystem::path& file);

    // How many times a file was hashed (each miss hashes once).
    unsigned HashCount() const;

private:
    struct Stamp {
        std::int64_t size = -1;
        std::int64_t mtimeNs = 0;
        bool operator==(const Stamp& other) const { return size == other.size && mtimeNs == other.mtimeNs; }
    };
    struct Entry {
        Stamp stamp;
        std::string checksum;
    };
    static std::optional<Stamp> StampOf(const boost::filesystem::path& file);

    mutable std::mutex mMutex;
    std::map<std::string, Entry> mEntries;
    unsigned mHashCount = 0;
};

}  // namespace Vandrel::ResourceServer
