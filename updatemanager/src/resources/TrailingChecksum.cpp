/*
 * Hashes a file on a worker thread while another thread is still writing it, trailing the writer.
 * Advance raises the count of bytes known to be written, and Restart drops the progress so hashing
 * starts again at offset 0. Finish names the final size and blocks until the worker publishes the
 * hex digest, or an empty string when the file could not be opened or read to exactly that size.
 * The shared state is guarded by mMutex and signalled on mChanged, and the file is read with the
 * lock released. With withSha256, a second instance gets each call first and computes SHA-256
 * alongside on its own thread.
 */
#include "resources/TrailingChecksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace Vandrel::UpdateManager::Check {

namespace {
constexpr std::size_t kReadSize = 256 * 1024;
}

// O_NOFOLLOW refuses a file whose last path component is a symbolic link. A failed open leaves mFd
// negative, which the worker turns into an empty result.
TrailingChecksum::TrailingChecksum(const boost::filesystem::path& file, std::int64_t readyUpTo, bool withSha256)
    : mFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), mLimit(readyUpTo)
{
    if (withSha256)
        mSha256Partner.reset(new TrailingChecksum(file, readyUpTo, Sha256Only{}));
    // The thread starts last, once every member it reads is set.
    mThread = std::thread([this] { Run(); });
}

TrailingChecksum::TrailingChecksum(const boost::filesystem::path& file, std::int64_t readyUpTo, Sha256Only)
    : mFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), mLimit(readyUpTo), mComputesSha256(true)
{
    mThread = std::thread([this] { Run(); });
}

void TrailingChecksum::UpdateEngine(const void* data, std::size_t size)
{
    if (mComputesSha256)
        mSha256Engine.Update(data, size);
    else
        mEngine.Update(data, size);
}

std::string TrailingChecksum::DigestAndReset()
{
    if (mComputesSha256)
        return mSha256Engine.FinalHex();
    return mEngine.FinalHex();
}

TrailingChecksum::~TrailingChecksum()
{
    {
        // Setting the flag under the lock keeps the worker from missing the notify between testing
        // its predicate and going to sleep.
        std::lock_guard<std::mutex> lock(mMutex);
        mCancel.store(true);
    }
    mChanged.notify_all();
    mThread.join();
    if (mFd >= 0)
        ::close(mFd);
}

void TrailingChecksum::Advance(std::int64_t readyUpTo)
{
    if (mSha256Partner)
        mSha256Partner->Advance(readyUpTo);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mChanges;
        // The limit is never lowered, so a smaller count that arrives late cannot undo progress.
        // The change count wakes a worker parked after a short read.
        mLimit = std::max(mLimit, readyUpTo);
    }
    mChanged.notify_all();
}

void TrailingChecksum::Restart()
{
    if (mSha256Partner)
        mSha256Partner->Restart();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLimit = 0;
        ++mChanges;
        ++mGeneration;
    }
    mChanged.notify_all();
}

std::string TrailingChecksum::Finish(std::int64_t size)
{
    // The partner is finished first, and its digest is kept. This call then blocks until its own
    // worker publishes.
    if (mSha256Partner)
        mSha256Result = mSha256Partner->Finish(size);
    std::unique_lock<std::mutex> lock(mMutex);
    // Unlike Advance, this may lower the limit; a file already hashed past `size` then gives an
    // empty result.
    mLimit = size;
    mFinal = true;
    ++mChanges;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mDone; });
    return mResult;
}

void TrailingChecksum::Run()
{
    unsigned generation = mGeneration.load();
    // After a short read: the count of changes it saw; the next try waits for another change.
    std::optional<std::uint64_t> shortAt;
    for (;;) {
        std::int64_t limit = 0;
        bool final = false;
        std::uint64_t changes = 0;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // The limit, the final flag and the change count are copied under the lock, so the
            // file is read without holding it.
            mChanged.wait(lock, [&] { return HasWork(generation, shortAt); });
            shortAt.reset();
            if (mCancel.load())
                return;
            if (mGeneration.load() != generation) {
                generation = mGeneration.load();
                DigestAndReset();
                mHashed = 0;
                continue;
            }
            limit = mLimit;
            final = mFinal;
            changes = mChanges;
            if (mFinal && mHashed >= limit) {
                const bool complete = mFd >= 0 && mHashed == limit;
                Publish(complete ? DigestAndReset() : "");
                return;
            }
        }
        const Read read = HashUpTo(limit, generation);
        // Example: 1,000,000 bytes are announced but 900,000 are on disk. pread returns 0, shortAt
        // records the change count (say 7), and the worker sleeps until that count differs.
        if (read == Read::kShort && !final) {
            // The writer's bytes may not have reached the file yet: try again after its next call.
            shortAt = changes;
            continue;
        }
        // A read error, or a short read after Finish, gives an empty result unless a Restart made
        // the read stale. A read cut short by a cancel loops back and returns at the cancel check.
        if (read != Read::kDone && mGeneration.load() == generation) {
            std::lock_guard<std::mutex> lock(mMutex);
            Publish("");
            return;
        }
    }
}

bool TrailingChecksum::HasWork(unsigned generation, const std::optional<std::uint64_t>& shortAt) const
{
    if (mCancel.load() || mGeneration.load() != generation)
        return true;
    if (shortAt)
        return mChanges != *shortAt;
    return mLimit > mHashed || mFinal;
}

void TrailingChecksum::Publish(const std::string& result)
{
    mResult = result;
    mDone = true;
    mChanged.notify_all();
}

TrailingChecksum::Read TrailingChecksum::HashUpTo(std::int64_t limit, unsigned generation)
{
    if (mFd < 0)
        return Read::kError;
    std::vector<char> buffer(kReadSize);
    while (mHashed < limit) {
        // Checked before each read, so a Restart or the destructor takes effect within one read of
        // at most 256 KiB.
        if (mCancel.load() || mGeneration.load() != generation)
            return Read::kDone;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - mHashed, kReadSize));
        // pread reads at mHashed without using the descriptor's file offset. A result of 0 before
        // the limit means the bytes are not in the file yet.
        const ssize_t count = ::pread(mFd, buffer.data(), want, mHashed);
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0)
            return Read::kShort;
        if (count < 0)
            return Read::kError;
        UpdateEngine(buffer.data(), static_cast<std::size_t>(count));
        mHashed += count;
    }
    return Read::kDone;
}

}  // namespace Vandrel::UpdateManager::Check
