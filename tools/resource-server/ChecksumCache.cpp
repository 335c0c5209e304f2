/*
 * Caches each file's size and MD5 under its path together with the size and modification time it
 * was computed for. Get stats the file, returns the cached checksum on a matching stamp, and
 * otherwise hashes without the lock. It stats again afterwards and stores the result only if the
 * stamp did not move.
 */
#include "ChecksumCache.h"

#include "Digests.h"

#include <sys/stat.h>

namespace Vandrel::ResourceServer {

std::optional<ChecksumCache::Stamp> ChecksumCache::StampOf(const boost::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Seconds and nanoseconds are folded into one nanosecond count, so a change within the same
    // second still differs.
    return Stamp{static_cast<std::int64_t>(info.st_size),
                 static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

std::optional<FileFacts> ChecksumCache::Get(const boost::filesystem::path& file)
{
    const auto before = StampOf(file);
    if (!before)
        return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mEntries.find(file.string());
        // A hit needs both size and modification time to match the cached stamp.
        if (it != mEntries.end() && it->second.stamp == *before)
            return FileFacts{before->size, it->second.checksum};
        // Counted before hashing, so failed or discarded hashes count too.
        ++mHashCount;
    }
    std::string checksum;
    std::string reason;
    Digests::Md5OfFile(file.string(), checksum, reason);
    const auto after = StampOf(file);
    // A stamp that changed during hashing means the digest may mix versions, so nothing is
    // returned or stored.
    if (checksum.empty() || !after || !(*after == *before))
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mMutex);
    // Stored with the stamp taken before hashing, which the check above proved equal to the one
    // after.
    mEntries[file.string()] = Entry{*before, checksum};
    return FileFacts{before->size, checksum};
}

unsigned ChecksumCache::HashCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHashCount;
}

}  // namespace Vandrel::ResourceServer
