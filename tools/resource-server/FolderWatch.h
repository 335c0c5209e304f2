#pragma once
// FolderWatch: tells whether anything below a release folder may have changed since it was last asked.
//
// On Linux an inotify descriptor watches the root and every folder below it down to the version
// folders (TYPE/PRODUCT/VERSION; links to folders are followed): an entry created, removed, renamed,
// written or touched in any of them is noticed. Changed() reads the descriptor without blocking. The
// kernel queues an event before the call that changed the folder returns, so a change made before
// Changed() is called is always reported by it: no delay, no polling. A folder that appears is
// watched at once (and reported as a change after its watch is in place, so nothing written into it
// meanwhile is missed); a lost event queue is reported as a change and every folder watched again.
//
// What it cannot see: changes on file systems that do not report them (network file systems), and
// files reached through a link into a folder that is not watched. Where no watch can be kept
// (no inotify, the watch limit reached), Changed() always answers true.
//
// Not thread-safe: its owner serialises the calls (AnswerCache holds its lock around them).

#include <boost/filesystem/path.hpp>

#include <functional>
#include <map>
#include <string>

namespace Vandrel::ResourceServer {

class FolderWatch {
public:
    // `warn` receives one line when the folder cannot be watched (may be empty).
    explicit FolderWatch(const boost::filesystem::path& root, std::function<void(const std::string&)> warn = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // True when something below the root may have changed since the last call (or since construction
    // for the first call), and always when the folder is not watched.
    bool Changed();

    // Whether every folder down to the version folders is watched.
    bool Watching() const { return mFd >= 0 && mComplete; }

private:
    void WatchTree(const boost::filesystem::path& folder, int depth);
    void Warn(const std::string& text);

    boost::filesystem::path mRoot;
    std::function<void(const std::string&)> mWarn;
    int mFd = -1;
    bool mComplete = true;  // false once a folder could not be watched
    bool mWarned = false;
    std::map<int, std::pair<boost::filesystem::path, int>> mWatches;  // watch -> folder and its depth
};

}  // namespace Vandrel::ResourceServer
