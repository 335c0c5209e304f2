#pragma once
// AnswerCache: the bytes of the server's answers to "what is the latest release", kept until the
// release folder changes, so that a repeated question costs a lookup instead of reading the folder.
//
// An answer is keyed by everything it is made from besides the folder (the type, the ids, the
// platform and the base URL of its links). Every Get first asks the FolderWatch whether anything
// below the root changed; when it did, every answer is dropped. A change made before a request
// began is therefore never answered from the cache. For changes that the watch cannot see (network
// file systems, a link into a folder it does not watch) all answers are also dropped once they are
// `maxAge` old: no answer outlives a change by more than that.
// An answer built while the folder changed is not kept. At most kMaxEntries answers are kept (many
// host names or id lists clear the cache rather than grow it).
//
// Thread-safe: connection threads call Get at once; building runs outside the lock, so a slow
// answer (a large installer hashed for the first time) holds up no other.

#include "Answers.h"
#include "FolderWatch.h"
#include "ProcessSetting.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Vandrel::ResourceServer {

class AnswerCache {
public:
    static constexpr std::size_t kMaxEntries = 4096;

    // `maxAge` is read on every Get, so a change of the setting applies at once.
    AnswerCache(const boost::filesystem::path& root, const ProcessSetting<std::chrono::milliseconds>& maxAge,
                std::function<void(const std::string&)> warn = {});

    // The answer for `key`: the kept one while the folder is unchanged, else what `build` returns
    // (kept for the next request when the folder did not change meanwhile).
    std::shared_ptr<const Answer> Get(const std::string& key, const std::function<Answer()>& build);
    // The kept answer for `key` while the folder is unchanged; null when none is kept (nothing is built).
    std::shared_ptr<const Answer> Kept(const std::string& key);

    // How many answers were built (each miss builds once).
    std::uint64_t BuildCount() const;

private:
    // Drops every kept answer when the folder changed or they grew too old. Called under mMutex.
    void DropStale();

    mutable std::mutex mMutex;
    const ProcessSetting<std::chrono::milliseconds>& mMaxAge;
    FolderWatch mWatch;
    std::uint64_t mGeneration = 0;  // raised whenever the kept answers are dropped
    std::chrono::steady_clock::time_point mGenerationStart;
    std::unordered_map<std::string, std::shared_ptr<const Answer>> mAnswers;
    std::uint64_t mBuildCount = 0;
};

}  // namespace Vandrel::ResourceServer
