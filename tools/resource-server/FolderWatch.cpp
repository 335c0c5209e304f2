/*
 * Keeps an inotify watch on each folder from the root down to depth 3 and turns the queued events
 * into a yes-or-no answer about change. The constructor watches the whole tree through WatchTree,
 * which adds a watch and then recurses into subfolders. Changed drains the nonblocking descriptor,
 * forgets watches the kernel dropped, and watches folders that appeared, or the whole tree again
 * after a queue overflow. Once any watch fails, mComplete turns false and every later call answers
 * true; Warn reports only the first problem. Outside Linux nothing is watched and Changed always
 * answers true.
 */
#include "FolderWatch.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace fs = boost::filesystem;

namespace Vandrel::ResourceServer {

namespace {

// The root is depth 0; TYPE 1, PRODUCT 2, VERSION 3. Files sit in the version folders, whose
// watches report them.
constexpr int kDeepest = 3;

}  // namespace

#ifdef __linux__

namespace {

// IN_DELETE_SELF and IN_MOVE_SELF report a watched folder itself going away. IN_ATTRIB catches
// changed times and permissions as well as contents.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FolderWatch::FolderWatch(const fs::path& root, std::function<void(const std::string&)> warn)
    : mRoot(root), mWarn(std::move(warn))
{
    // Nonblocking, so that Changed can read until EAGAIN without waiting.
    mFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (mFd < 0) {
        Warn(std::string("inotify: ") + std::strerror(errno));
        return;
    }
    WatchTree(mRoot, 0);
}

FolderWatch::~FolderWatch()
{
    if (mFd >= 0)
        close(mFd);
}

void FolderWatch::WatchTree(const fs::path& folder, int depth)
{
    // The watch goes on before the folder is listed: what is created after the listing is reported.
    const int watch = inotify_add_watch(mFd, folder.c_str(), kEvents | IN_ONLYDIR);
    if (watch < 0) {
        // A folder removed, or replaced by a file, between the listing and the watch is no loss.
        // Any other failure, such as reaching the watch limit, leaves the tree partly watched.
        if (errno != ENOENT && errno != ENOTDIR) {
            mComplete = false;
            Warn(folder.string() + ": " + std::strerror(errno));
        }
        return;
    }
    // Watching the same folder again returns the same watch number, so its map entry is
    // overwritten, not duplicated.
    mWatches[watch] = {folder, depth};
    // Version folders are watched but not listed, since their own watch reports the files in them.
    if (depth == kDeepest)
        return;
    boost::system::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        boost::system::error_code statError;
        // is_directory follows links, so a link to a folder is watched as a folder. A stat error
        // counts as not a folder.
        if (fs::is_directory(entry->path(), statError))
            WatchTree(entry->path(), depth + 1);
    }
}

bool FolderWatch::Changed()
{
    if (mFd < 0 || !mComplete)
        return true;
    bool changed = false;
    bool overflow = false;
    std::vector<std::pair<fs::path, int>> appeared;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        // Each read returns whole events. The loop goes on until EAGAIN says the queue is empty.
        const ssize_t count = read(mFd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // An unexpected read error answers true and leaves the watches as they are, so the next
        // call reads again.
        if (count < 0 && errno != EAGAIN)
            return true;
        if (count <= 0)
            break;
        changed = true;
        for (const char* at = buffer; at < buffer + count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Each record is the fixed header followed by `len` bytes of padded name; this steps
            // to the next record.
            at += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
            } else if (event->mask & IN_IGNORED) {
                // IN_IGNORED follows the removal of a watched folder or its watch. Erasing the
                // entry keeps a reused watch number from mapping to an old path.
                mWatches.erase(event->wd);
            } else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
                const auto watched = mWatches.find(event->wd);
                // Only folders above version depth can hold folders that need a watch. The new
                // path gets its parent's depth plus one: a PRODUCT folder created in a TYPE folder
                // (depth 1) is watched at depth 2.
                if (watched != mWatches.end() && watched->second.second < kDeepest)
                    appeared.emplace_back(watched->second.first / event->name, watched->second.second + 1);
            }
        }
    }
    // New folders (and links to folders) are watched before the change is reported: an answer built
    // after this call sees what they hold, and whatever is written into them later is reported.
    if (overflow)
        WatchTree(mRoot, 0);
    // An appeared name may be a file or already gone; the is_directory check sorts these out.
    for (const auto& [folder, depth] : appeared) {
        boost::system::error_code statError;
        if (fs::is_directory(folder, statError))
            WatchTree(folder, depth);
    }
    // A watch that failed during this very call also makes the answer true.
    return changed || !mComplete;
}

#else

FolderWatch::FolderWatch(const fs::path& root, std::function<void(const std::string&)> warn)
    : mRoot(root), mWarn(std::move(warn))
{
    Warn("no folder notifications on this system");
}

FolderWatch::~FolderWatch() = default;

void FolderWatch::WatchTree(const fs::path&, int)
{
}

bool FolderWatch::Changed()
{
    return true;
}

#endif

void FolderWatch::Warn(const std::string& text)
{
    if (mWarned || !mWarn)
        return;
    mWarned = true;
    mWarn("cannot watch " + mRoot.string() + " for changes (" + text + "); every answer is built afresh");
}

}  // namespace Vandrel::ResourceServer
