#include "TrailingChecksum.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Vandrel::UpdateManager::Check {

namespace {
constexpr std::size_t kReadSize = 256 * 1024;
}

TrailingChecksum::TrailingChecksum(const boost::filesystem::path& file, std::int64_t readyUpTo)
    : mFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), mLimit(readyUpTo), mEngine(new Poco::MD5Engine)
{
    mThread = std::thread([this] { Run(); });
}

TrailingChecksum::~TrailingChecksum()
{
    {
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
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (readyUpTo <= mLimit)
            return;
        mLimit = readyUpTo;
    }
    mChanged.notify_all();
}

void TrailingChecksum::Restart()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLimit = 0;
        ++mGeneration;
    }
    mChanged.notify_all();
}

std::string TrailingChecksum::Finish(std::int64_t size)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mLimit = size;
    mFinal = true;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mDone; });
    return mResult;
}

void TrailingChecksum::Run()
{
    unsigned generation = mGeneration.load();
    for (;;) {
        std::int64_t limit = 0;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [&] {
                return mCancel.load() || mGeneration.load() != generation || mLimit > mHashed || mFinal;
            });
            if (mCancel.load())
                return;
            if (mGeneration.load() != generation) {
                generation = mGeneration.load();
                mEngine->reset();
                mHashed = 0;
                continue;
            }
            limit = mLimit;
            if (mFinal && mHashed >= limit) {
                const bool complete = mFd >= 0 && mHashed == limit;
                mResult = complete ? Poco::DigestEngine::digestToHex(mEngine->digest()) : "";
                mDone = true;
                mChanged.notify_all();
                return;
            }
        }
        if (!HashUpTo(limit, generation) && mGeneration.load() == generation) {
            std::lock_guard<std::mutex> lock(mMutex);
            mResult.clear();
            mDone = true;
            mChanged.notify_all();
            return;
        }
    }
}

bool TrailingChecksum::HashUpTo(std::int64_t limit, unsigned generation)
{
    if (mFd < 0)
        return false;
    std::vector<char> buffer(kReadSize);
    while (mHashed < limit) {
        if (mCancel.load() || mGeneration.load() != generation)
            return true;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - mHashed, kReadSize));
        const ssize_t count = ::pread(mFd, buffer.data(), want, mHashed);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        mEngine->update(buffer.data(), static_cast<unsigned>(count));
        mHashed += count;
    }
    return true;
}

} // namespace Vandrel::UpdateManager::Check
