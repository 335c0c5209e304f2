/*
 * Keeps built answers in one map under one mutex and drops the whole map at once, either when the
 * folder watch reports a change or when the current generation reaches the max age. Get looks a
 * key up under the lock, runs `build` outside it, then takes the lock again. It keeps the new
 * answer only if no drop happened meanwhile, which it tells by the generation number, and if the
 * watch still reports no change. Kept does the same lookup but never builds.
 */
#include "AnswerCache.h"

namespace Vandrel::ResourceServer {

AnswerCache::AnswerCache(const boost::filesystem::path& root, const ProcessSetting<std::chrono::milliseconds>& maxAge,
                         std::function<void(const std::string&)> warn)
    : mMaxAge(maxAge), mWatch(root, std::move(warn)), mGenerationStart(std::chrono::steady_clock::now())
{
}

std::shared_ptr<const Answer> AnswerCache::Get(const std::string& key, const std::function<Answer()>& build)
{
    // The generation seen before building tells whether the map was dropped while `build` ran.
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        DropStale();
        const auto kept = mAnswers.find(key);
        if (kept != mAnswers.end())
            return kept->second;
        generation = mGeneration;
        ++mBuildCount;
    }
    // No lock is held here, so two threads missing the same key both build it, and both builds are
    // counted.
    auto answer = std::make_shared<const Answer>(build());
    std::lock_guard<std::mutex> lock(mMutex);
    // A drop during the build means the answer may reflect the old folder, so it goes to this
    // caller but is not kept.
    if (generation != mGeneration)
        return answer;
    // Kept only when no change was noticed while it was built; a later request builds it again.
    if (mWatch.Changed()) {
        mAnswers.clear();
        ++mGeneration;
        mGenerationStart = std::chrono::steady_clock::now();
        return answer;
    }
    // A full map is cleared whole rather than evicting single entries.
    if (mAnswers.size() >= kMaxEntries)
        mAnswers.clear();
    mAnswers.emplace(key, answer);
    return answer;
}

std::shared_ptr<const Answer> AnswerCache::Kept(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mMutex);
    DropStale();
    const auto kept = mAnswers.find(key);
    return kept == mAnswers.end() ? nullptr : kept->second;
}

void AnswerCache::DropStale()
{
    const auto now = std::chrono::steady_clock::now();
    // The age is measured from the last drop, not from when each answer was stored, so an answer
    // stored late in a generation is dropped soon after.
    if (mWatch.Changed() || now - mGenerationStart >= mMaxAge.Get()) {
        mAnswers.clear();
        ++mGeneration;
        mGenerationStart = now;
    }
}

std::uint64_t AnswerCache::BuildCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuildCount;
}

}  // namespace Vandrel::ResourceServer
