#pragma once
// TrailingChecksum: computes the MD5 of a file on a thread of its own while another thread is
// still writing the file front to back, so that verifying a download costs little more than the
// download itself. It hashes what is on disk, like Check::ComputeChecksum, only earlier.
//
// The writer promises, through Advance(n), that bytes [0, n) are written and will not change;
// the hashing thread reads (pread) only below that mark. A read that finds fewer bytes than the
// mark waits for the next call and tries again; only once Finish has named the final size does a
// short file fail. Restart() is for a file that is written
// again from byte 0. Finish(size) waits for [0, size) and returns the digest. The object is owned
// and driven by one writer thread; the destructor cancels and joins the hashing thread.
// Asked for, it computes the SHA-256 of the same bytes on a second thread of its own, so that the two
// digests together take no longer than the slower one.

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Digests.h"

namespace Vandrel::UpdateManager::Check {

class TrailingChecksum {
public:
    // Starts hashing `file` from byte 0; bytes [0, readyUpTo) may be read at once. With `withSha256`,
    // also its SHA-256.
    TrailingChecksum(const boost::filesystem::path& file, std::int64_t readyUpTo, bool withSha256 = false);
    ~TrailingChecksum();
    TrailingChecksum(const TrailingChecksum&) = delete;
    TrailingChecksum& operator=(const TrailingChecksum&) = delete;

    // Bytes [0, readyUpTo) are written and final.
    void Advance(std::int64_t readyUpTo);
    // The file is about to be written again from byte 0: forget what was hashed.
    void Restart();
    // Waits until [0, size) is hashed; the MD5 in lower-case hex, or "" when the file could not be
    // read that far.
    std::string Finish(std::int64_t size);
    // After Finish: the SHA-256 of [0, size) in lower-case hex; "" when not asked for or the file could
    // not be read that far.
    const std::string& Sha256() const { return mSha256Result; }

private:
    struct Sha256Only {};
    TrailingChecksum(const boost::filesystem::path& file, std::int64_t readyUpTo, Sha256Only);
    void UpdateEngine(const void* data, std::size_t size);
    std::string DigestAndReset();

    enum class Read { kDone, kShort, kError };
    void Run();
    // Whether the hashing thread of `generation` has something to do: stop (cancel), start over (a
    // restart), try again after a short read (`shortAt`: the change count it saw) once anything
    // changed, or else hash further or finish. mMutex held.
    bool HasWork(unsigned generation, const std::optional<std::uint64_t>& shortAt) const;
    // Hands `result` to Finish ("" for a file that could not be read) and wakes it. mMutex held.
    void Publish(const std::string& result);
    // Hashes [hashed, limit) unless a restart or cancel comes first (kDone); kShort when the file
    // ends below `limit`, kError on a read error.
    Read HashUpTo(std::int64_t limit, unsigned generation);

    int mFd = -1;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::int64_t mLimit = 0;     // guarded by mMutex
    bool mFinal = false;         // guarded by mMutex
    std::uint64_t mChanges = 0;  // guarded by mMutex; counts Advance, Restart and Finish calls
    bool mDone = false;          // guarded by mMutex
    std::string mResult;         // guarded by mMutex
    std::atomic<bool> mCancel{false};
    std::atomic<unsigned> mGeneration{0};
    // Hashing state, touched only by the hashing thread.
    Digests::Md5 mEngine;
    std::int64_t mHashed = 0;
    std::thread mThread;
    // The SHA-256 of the same bytes on a thread of its own (a TrailingChecksum that hashes SHA-256 in
    // place of MD5), driven alongside this one; null when not asked for.
    std::unique_ptr<TrailingChecksum> mSha256Partner;
    bool mComputesSha256 = false;  // this object hashes SHA-256 instead of MD5 (a partner)
    Digests::Sha256 mSha256Engine;
    std::string mSha256Result;
};

}  // namespace Vandrel::UpdateManager::Check
