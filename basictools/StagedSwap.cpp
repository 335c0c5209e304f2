#include "StagedSwap.h"

#include "FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace Vandrel::StagedSwap {

struct Item {
    bool mDrop = false;  // moved out of the target instead of into it
    ino_t mInode = 0;
    std::string mName;  // a path relative to the target (and to the staged tree); drops are plain names
};

struct Journal {
    std::string mStaging;
    std::string mRoot;         // the staged tree's folder in the staging folder; empty: the staging folder
    bool mFollowLinks = true;  // whether trusted links on the way to a nested entry are followed
    int mStep = 0;
    std::vector<Item> mItems;
    std::optional<FinalFile> mFinal;
};

namespace {

const char* const kJournalHeader = "vandrel-staged-swap 1";
constexpr unsigned kJournalMode = 0600;
constexpr unsigned kStagingMode = 0700;
constexpr int kStagingNameAttempts = 100;

std::string ErrnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string Hex(const std::string& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return hex;
}

bool Unhex(const std::string& hex, std::string& bytes)
{
    if (hex.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        bytes += static_cast<char>(value);
    }
    return true;
}

// `path` split at its last '/': the folder (empty for a plain name) and the name.
std::pair<std::string, std::string> SplitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

std::string JournalText(const Journal& journal)
{
    std::string text = std::string(kJournalHeader) + "\nstaging " + journal.mStaging + "\n";
    if (!journal.mRoot.empty())
        text += "root " + journal.mRoot + "\n";
    if (!journal.mFollowLinks)
        text += "links never\n";
    text += "step " + std::to_string(journal.mStep) + "\n";
    for (const Item& item : journal.mItems)
        text += std::string(item.mDrop ? "drop " : "place ") + std::to_string(item.mInode) + " " + item.mName + "\n";
    if (journal.mFinal) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", journal.mFinal->mMode);
        text += std::string("final ") + mode + " " + Hex(journal.mFinal->mPath) + " " + Hex(journal.mFinal->mContent) +
                "\n";
    }
    return text;
}

bool ParseJournal(const std::string& text, Journal& journal)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kJournalHeader)
        return false;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            return false;
        const std::string key = line.substr(0, space);
        const std::string rest = line.substr(space + 1);
        if (key == "staging") {
            // Its own staging folder's name: the prefix and a plain rest, one name a folder can have. A
            // NUL byte would end the name early at the system calls and lead them to another staging
            // folder; a name too long for any folder would keep a journal that no start can finish.
            if (rest.rfind(kStagingPrefix, 0) != 0 || rest.size() == std::strlen(kStagingPrefix) ||
                rest.size() > NAME_MAX || !IsPlainName(rest.substr(std::strlen(kStagingPrefix))))
                return false;
            journal.mStaging = rest;
        } else if (key == "root") {
            if (!IsPlainName(rest))
                return false;
            journal.mRoot = rest;
        } else if (key == "links") {
            if (rest != "never")
                return false;
            journal.mFollowLinks = false;
        } else if (key == "step") {
            journal.mStep = std::atoi(rest.c_str());
        } else if (key == "place" || key == "drop") {
            const std::size_t nameStart = rest.find(' ');
            if (nameStart == std::string::npos)
                return false;
            Item item;
            item.mDrop = key == "drop";
            item.mInode = static_cast<ino_t>(std::strtoull(rest.substr(0, nameStart).c_str(), nullptr, 10));
            item.mName = rest.substr(nameStart + 1);
            // Drops of a swap of whole entries are top-level names; a swap of files drops files.
            if (item.mDrop && journal.mRoot.empty() ? !IsPlainName(item.mName) : !IsRelativePath(item.mName))
                return false;
            journal.mItems.push_back(item);
        } else if (key == "final") {
            std::istringstream words(rest);
            std::string mode, hexPath, content;
            if (!(words >> mode >> hexPath))
                return false;
            words >> content;  // empty content has no word
            FinalFile file;
            file.mMode = static_cast<unsigned>(std::strtoul(mode.c_str(), nullptr, 8)) & 0777;
            // An absolute path; a NUL byte would cut it short at the system calls.
            if (!Unhex(hexPath, file.mPath) || !Unhex(content, file.mContent) || file.mPath.empty() ||
                file.mPath.front() != '/' || file.mPath.find('\0') != std::string::npos)
                return false;
            journal.mFinal = file;
        } else {
            return false;
        }
    }
    return !journal.mStaging.empty();
}

std::string KillAfterStepFromEnvironment()
{
    const char* wanted = std::getenv(kKillAfterStepVariable);
    return wanted != nullptr ? wanted : "";
}

// The test hook (see the header): dies right after journal step `step` when asked to.
void KillPoint(int step)
{
    if (KillAfterStepSetting().Get() == std::to_string(step))
        std::raise(SIGKILL);
}

bool WriteJournal(int targetFd, Journal& journal, int step, std::string& error)
{
    journal.mStep = step;
    if (!FileUtils::WriteFileAtomicallyAt(targetFd, kJournalName, JournalText(journal), kJournalMode, error)) {
        error = "cannot write the install journal: " + error;
        return false;
    }
    KillPoint(step);
    return true;
}

std::optional<struct stat> StatAt(int folderFd, const std::string& name)
{
    struct stat info;
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return info;
}

// An open descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor()
    {
        if (mFd >= 0)
            close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

// Opens the folder `path` (relative; empty: `folderFd` itself) below `folderFd`, one part at a time.
// A part that is a link is followed only when `trustedOwner` is given and root or it owns the link.
// -1 with errno set when it cannot be opened (ELOOP for a link that is not followed).
int OpenFolderAt(int folderFd, const std::string& path, std::optional<uid_t> trustedOwner)
{
    int fd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (fd >= 0 && start < path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? path.size() : slash + 1;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            const auto info = StatAt(fd, part);
            if (info && S_ISLNK(info->st_mode) && trustedOwner && (info->st_uid == 0 || info->st_uid == *trustedOwner))
                next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            else if (info && S_ISLNK(info->st_mode))
                errno = ELOOP;
            else
                errno = ENOTDIR;
        }
        const int reason = errno;
        close(fd);
        errno = reason;
        fd = next;
    }
    return fd;
}

// Whose links on the way to a nested entry are followed: the target folder's owner's (and root's), or
// none when the swap follows no link.
std::optional<uid_t> TrustedOwner(const Journal& journal, const struct stat& targetInfo)
{
    return journal.mFollowLinks ? std::optional<uid_t>(targetInfo.st_uid) : std::nullopt;
}

// Where a dropped entry goes in the staging folder: a swap of whole entries keeps its name (the
// staging folder holds no entry of that name); a swap of files gives each dropped file a name of its
// own beside the staged tree.
std::string DropName(const Journal& journal, std::size_t index, const std::string& name)
{
    return journal.mRoot.empty() ? name : ".drop." + std::to_string(index);
}

// Performs item `index`'s move unless the disk shows it done already. Nested entries are found
// through their folders: in the target following links that `trustedOwner` or root owns, in the
// staged tree (`root` in the staging folder) never.
bool MoveItem(int targetFd, int stagingFd, const Journal& journal, std::size_t index, std::optional<uid_t> trustedOwner,
              std::string& error)
{
    const Item& item = journal.mItems[index];
    const auto [folder, name] = SplitPath(item.mName);
    const Descriptor targetFolder(OpenFolderAt(targetFd, folder, trustedOwner));
    if (targetFolder.Get() < 0) {
        if (item.mDrop && (errno == ENOENT || errno == ENOTDIR))
            return true;  // its folder went: so did the file
        error = ErrnoText("cannot open the folder of " + item.mName);
        return false;
    }
    const int targetAt = targetFolder.Get();
    const auto inTarget = StatAt(targetAt, name);
    if (item.mDrop) {
        if (!inTarget || inTarget->st_ino != item.mInode)
            return true;
        const std::string aside = DropName(journal, index, name);
        if (renameat2(targetAt, name.c_str(), stagingFd, aside.c_str(), RENAME_NOREPLACE) != 0) {
            error = ErrnoText("cannot move " + item.mName + " out of the way");
            return false;
        }
        return true;
    }
    if (inTarget && inTarget->st_ino == item.mInode)
        return true;
    const Descriptor stagedFolder(OpenFolderAt(stagingFd, JoinPath(journal.mRoot, folder), std::nullopt));
    if (stagedFolder.Get() < 0) {
        error = ErrnoText("cannot open the staged folder of " + item.mName);
        return false;
    }
    const int stagedAt = stagedFolder.Get();
    const char* const base = name.c_str();
    const auto staged = StatAt(stagedAt, name);
    if (!staged || staged->st_ino != item.mInode) {
        error = "the staged entry " + item.mName + " is missing";
        return false;
    }
    int result = -1;
    if (!inTarget) {
        result = renameat2(stagedAt, base, targetAt, base, RENAME_NOREPLACE);
        if (result != 0 && errno != EEXIST) {
            error = ErrnoText("cannot move " + item.mName + " into place");
            return false;
        }
    }
    if (result != 0 && renameat2(stagedAt, base, targetAt, base, RENAME_EXCHANGE) != 0) {
        error = ErrnoText("cannot exchange " + item.mName);
        return false;
    }
    return true;
}

// Removes the folders that dropping files of a swap of files left empty, from the deepest up, unless
// the new release holds them (its staged tree still has them as folders until the swap ends). A
// folder that still holds anything, the user's files included, stays.
void PruneEmptiedFolders(int targetFd, int stagingFd, const Journal& journal, std::optional<uid_t> trustedOwner)
{
    if (journal.mRoot.empty())
        return;
    std::set<std::string, std::greater<>> folders;  // deeper paths sort after their parents: reversed
    for (const Item& item : journal.mItems)
        for (std::string folder = SplitPath(item.mName).first; item.mDrop && !folder.empty();
             folder = SplitPath(folder).first)
            folders.insert(folder);
    for (const std::string& folder : folders) {
        const auto staged = StatAt(stagingFd, journal.mRoot + "/" + folder);
        if (staged && S_ISDIR(staged->st_mode))
            continue;
        const auto [parent, name] = SplitPath(folder);
        const Descriptor parentFd(OpenFolderAt(targetFd, parent, trustedOwner));
        if (parentFd.Get() >= 0)
            unlinkat(parentFd.Get(), name.c_str(), AT_REMOVEDIR);  // fails, as it should, when not empty
    }
}

// Runs the swap from its journal and removes the staging folder and the journal. The journal is
// written once, before the first move, and never again: each entry's state is read from the disk
// (see MoveItem) and the final file is written again whole, so finishing a swap needs no space for a
// journal and a failure at any point leaves the journal and the staging folder for the next try.
// The kill hook still counts steps: 1 + i after entry i has moved, entries + 2 after the final file.
bool RunSwap(int targetFd, int stagingFd, Journal& journal, std::string& error)
{
    const int items = static_cast<int>(journal.mItems.size());
    struct stat targetInfo;
    if (fstat(targetFd, &targetInfo) != 0) {
        error = ErrnoText("cannot read the install folder");
        return false;
    }
    for (int i = 0; i < items; ++i) {
        if (!MoveItem(targetFd, stagingFd, journal, static_cast<std::size_t>(i), TrustedOwner(journal, targetInfo),
                      error))
            return false;
        KillPoint(i + 2);
    }
    PruneEmptiedFolders(targetFd, stagingFd, journal, TrustedOwner(journal, targetInfo));
    // The moves reach the disk before anything that counts on them: the record of the new release,
    // and the removal of the old entries (moved aside into the staging folder).
    if (syncfs(targetFd) != 0) {
        error = ErrnoText("cannot flush the moved entries");
        return false;
    }
    if (journal.mFinal) {
        const FinalFile& file = *journal.mFinal;
        std::string reason;
        if (!FileUtils::WriteFileAtomically(file.mPath, file.mContent, file.mMode, reason)) {
            error = reason;
            return false;
        }
    }
    KillPoint(items + 2);
    // The old entries now sit in the staging folder; the journal goes last so that a crash during
    // the removal still finds what to remove.
    if (!RemoveTreeAt(targetFd, journal.mStaging)) {
        error = ErrnoText("cannot remove " + journal.mStaging);
        return false;
    }
    if (unlinkat(targetFd, kJournalName, 0) != 0 && errno != ENOENT) {
        error = ErrnoText("cannot remove the install journal");
        return false;
    }
    fsync(targetFd);
    return true;
}

// Whether every staged entry of `journal` stands in the target (by its inode).
bool AllPlaced(int targetFd, const Journal& journal, std::optional<uid_t> trustedOwner)
{
    for (const Item& item : journal.mItems) {
        if (item.mDrop)
            continue;
        const auto [folder, name] = SplitPath(item.mName);
        const Descriptor targetFolder(OpenFolderAt(targetFd, folder, trustedOwner));
        const auto inTarget = targetFolder.Get() < 0 ? std::nullopt : StatAt(targetFolder.Get(), name);
        if (!inTarget || inTarget->st_ino != item.mInode)
            return false;
    }
    return true;
}

// What ReadJournal found.
enum class JournalRead { kRead, kFailed, kInvalid };

// The journal of `targetFd`, when there is one (kRead with none: no journal). kFailed when it could not
// be read (an I/O error: it may still be read later), kInvalid when it is not a journal at all.
JournalRead ReadJournal(int targetFd, std::optional<Journal>& journal, std::string& error)
{
    std::string reason;
    const int fd = FileUtils::OpenRegularFileAt(targetFd, kJournalName, FileUtils::FinalLink::kRefuse, reason);
    if (fd < 0) {
        if (!StatAt(targetFd, kJournalName))
            return JournalRead::kRead;
        error = "cannot read the install journal: " + reason;
        return JournalRead::kFailed;
    }
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    const int readError = errno;
    close(fd);
    if (n < 0) {
        error = "cannot read the install journal: " + std::string(std::strerror(readError));
        return JournalRead::kFailed;
    }
    Journal parsed;
    if (!ParseJournal(text, parsed)) {
        error = "the install journal cannot be read";
        return JournalRead::kInvalid;
    }
    journal = parsed;
    return JournalRead::kRead;
}

// The names in the open folder `fd` (without "." and ".."); false with errno set when it cannot be read.
bool ListFolder(int fd, std::vector<std::string>& names)
{
    const int copy = dup(fd);
    DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
    if (dir == nullptr) {
        if (copy >= 0)
            close(copy);
        return false;
    }
    rewinddir(dir);
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int reason = errno;
    closedir(dir);
    errno = reason;
    return reason == 0;
}

// Removes trees from several threads at once. Removing a file whose blocks are on the disk can wait
// for the device: on a file system mounted with online discard, each unlink waits for its blocks to
// be discarded, milliseconds a file, so a release of thousands of files took seconds one by one. The
// waits overlap when the removals are issued side by side (3,200 files: 6.7 s one by one, 0.45 s
// from eight threads).
//
// The tree is walked on the calling thread, never following a link; its removals are collected
// (each with a descriptor of its folder, shared by the removals of that folder) and run in batches:
// every file of a batch first, in parallel, then its folders, deepest first. The walk visits a
// folder's whole content before the folder itself, so a folder is removed only in the batch of its
// last entry or a later one. A batch runs on a thread of its own while the walk collects the next
// one, and is complete before the next starts; a batch is closed whenever it is large or holds many
// folder descriptors, so a wide tree never runs out of descriptors.
class TreeRemover {
public:
    TreeRemover() = default;
    TreeRemover(const TreeRemover&) = delete;
    TreeRemover& operator=(const TreeRemover&) = delete;
    ~TreeRemover() { Wait(); }

    // Removes `name` in `folderFd` with everything below it (see RemoveTreeAt).
    bool Remove(int folderFd, const std::string& name)
    {
        const auto info = StatAt(folderFd, name);
        if (!info)
            return errno == ENOENT;
        if (!S_ISDIR(info->st_mode))
            return unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
        const auto parent = std::make_shared<const Descriptor>(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
        const auto top = std::make_shared<const Descriptor>(
            openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (parent->Get() < 0 || top->Get() < 0) {
            if (errno != ENOENT)
                Fail(errno);
        } else {
            Walk(top, 1);
            Add({parent, name, true, 0});
        }
        StartBatch();
        Wait();
        errno = mError;
        return mError == 0;
    }

private:
    static constexpr std::size_t kThreads = 8;
    static constexpr std::size_t kBatch = 4096;       // removals collected before a batch runs
    static constexpr std::size_t kBatchFolders = 24;  // folder descriptors a batch holds at most

    struct Removal {
        std::shared_ptr<const Descriptor> mFolder;
        std::string mName;
        bool mIsFolder = false;
        std::size_t mDepth = 0;  // of the entry below the removed tree's top (the top: 0)
    };

    void Fail(int reason)
    {
        const std::lock_guard<std::mutex> lock(mFailure);
        if (mError == 0)
            mError = reason;
    }

    void Walk(const std::shared_ptr<const Descriptor>& folder, std::size_t depth)
    {
        const int copy = fcntl(folder->Get(), F_DUPFD_CLOEXEC, 0);
        DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
        if (dir == nullptr) {
            Fail(errno);
            if (copy >= 0)
                close(copy);
            return;
        }
        std::vector<std::pair<std::string, bool>> entries;  // name, whether a folder
        errno = 0;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {  // the file system does not say: ask
                const auto info = StatAt(folder->Get(), name);
                if (!info && errno != ENOENT)
                    Fail(errno);
                if (!info)
                    continue;
                isFolder = S_ISDIR(info->st_mode);
            }
            entries.emplace_back(name, isFolder);
            errno = 0;
        }
        if (errno != 0)
            Fail(errno);
        closedir(dir);
        for (const auto& [name, isFolder] : entries) {
            if (isFolder) {
                const auto inner = std::make_shared<const Descriptor>(
                    openat(folder->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (inner->Get() < 0) {
                    if (errno != ENOENT)
                        Fail(errno);
                    continue;
                }
                Walk(inner, depth + 1);
            }
            Add({folder, name, isFolder, depth});
        }
    }

    void Add(Removal removal)
    {
        mBatchFolders.insert(removal.mFolder.get());
        mPending.push_back(std::move(removal));
        if (mPending.size() >= kBatch || mBatchFolders.size() >= kBatchFolders)
            StartBatch();
    }

    // Runs `work` for each index below `count`, on up to kThreads threads.
    static void ForEach(std::size_t count, const std::function<void(std::size_t)>& work)
    {
        std::atomic<std::size_t> next{0};
        const auto worker = [&] {
            for (std::size_t i = next++; i < count; i = next++)
                work(i);
        };
        std::vector<std::thread> helpers;
        try {
            for (std::size_t i = 1; i < std::min(kThreads, count); ++i)
                helpers.emplace_back(worker);
        } catch (const std::system_error&) {
            // Fewer threads then; every removal still runs.
        }
        worker();
        for (std::thread& helper : helpers)
            helper.join();
    }

    // Waits for the running batch, then runs the collected one, on a thread of its own when it can.
    void StartBatch()
    {
        Wait();
        auto batch = std::make_shared<std::vector<Removal>>(std::move(mPending));
        mPending.clear();
        mBatchFolders.clear();
        try {
            mRunning = std::thread([this, batch] { RunBatch(*batch); });
        } catch (const std::system_error&) {
            RunBatch(*batch);
        }
    }

    void Wait()
    {
        if (mRunning.joinable())
            mRunning.join();
    }

    void RunBatch(const std::vector<Removal>& batch)
    {
        std::vector<const Removal*> files;
        std::vector<const Removal*> folders;
        for (const Removal& removal : batch)
            (removal.mIsFolder ? folders : files).push_back(&removal);
        std::stable_sort(folders.begin(), folders.end(),
                         [](const Removal* a, const Removal* b) { return a->mDepth > b->mDepth; });
        const auto removeAll = [this](const std::vector<const Removal*>& removals, std::size_t from, std::size_t to) {
            ForEach(to - from, [&](std::size_t i) {
                const Removal& removal = *removals[from + i];
                if (unlinkat(removal.mFolder->Get(), removal.mName.c_str(), removal.mIsFolder ? AT_REMOVEDIR : 0) !=
                        0 &&
                    errno != ENOENT)
                    Fail(errno);
            });
        };
        removeAll(files, 0, files.size());
        // Folders of one depth side by side; a deeper one is gone before its parent's turn.
        for (std::size_t from = 0, to = 0; from < folders.size(); from = to) {
            for (to = from; to < folders.size() && folders[to]->mDepth == folders[from]->mDepth; ++to) {}
            removeAll(folders, from, to);
        }
    }

    std::vector<Removal> mPending;
    std::set<const Descriptor*> mBatchFolders;
    std::thread mRunning;
    std::mutex mFailure;
    int mError = 0;  // the first failure's errno; guarded by mFailure while a batch runs
};

// Recovery with the target locked: finishes a journaled swap, removes staging folders and the
// atomic writer's temporary journal files left by a killed run. A journal that could not be finished
// (an I/O error, a full disk) stays with its staging folder, so that a later start finishes it; only
// a journal whose staged files are gone, or that is not one, is given up.
bool RecoverLocked(int targetFd, std::string& done, std::string& error)
{
    done.clear();
    std::optional<Journal> journal;
    const JournalRead read = ReadJournal(targetFd, journal, error);
    bool ok = read == JournalRead::kRead;
    bool keepJournal = read == JournalRead::kFailed;
    if (ok && journal) {
        const int stagingFd =
            openat(targetFd, journal->mStaging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat targetInfo;
        if (stagingFd < 0 && errno == ENOENT && fstat(targetFd, &targetInfo) == 0 &&
            AllPlaced(targetFd, *journal, TrustedOwner(*journal, targetInfo))) {
            // Cut short after the staging folder was removed: only the journal was left to go.
            done = "finished an install that was cut short";
        } else if (stagingFd < 0) {
            error = ErrnoText("cannot open " + journal->mStaging);
            ok = false;
            keepJournal = errno != ENOENT;
        } else {
            ok = RunSwap(targetFd, stagingFd, *journal, error);
            keepJournal = !ok;
            if (ok)
                done = "finished an install that was cut short";
        }
        if (stagingFd >= 0)
            close(stagingFd);
    }
    if (!ok && !keepJournal)
        unlinkat(targetFd, kJournalName, 0);  // a journal that can never be carried out is not tried again
    std::vector<std::string> names;
    if (!ListFolder(targetFd, names)) {
        if (ok)
            error = ErrnoText("cannot list the install folder");
        return false;
    }
    const std::string temporaryJournal = "." + std::string(kJournalName) + ".";
    int removed = 0;
    for (const std::string& name : names) {
        if (name == kJournalName && ok) {
            unlinkat(targetFd, name.c_str(), 0);
        } else if (name.rfind(kStagingPrefix, 0) == 0) {
            if (keepJournal && (!journal || name == journal->mStaging))
                continue;  // the swap still to be finished
            if (!RemoveTreeAt(targetFd, name) && ok) {
                error = ErrnoText("cannot remove " + name);
                ok = false;
            }
            ++removed;
        } else if (name.rfind(temporaryJournal, 0) == 0) {
            unlinkat(targetFd, name.c_str(), 0);
        }
    }
    if (removed > 0 && done.empty() && ok)
        done = "removed " + std::to_string(removed) + " staging folder(s) of an install that was cut short";
    return ok;
}

int OpenTarget(const std::string& target, std::string& error)
{
    const int fd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        error = ErrnoText("cannot open " + target);
    return fd;
}

}  // namespace

bool IsPlainName(const std::string& name)
{
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    if (name.rfind(kStagingPrefix, 0) == 0 || name == kJournalName)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool IsRelativePath(const std::string& path)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!IsPlainName(part))
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool RemoveTreeAt(int folderFd, const std::string& name)
{
    return TreeRemover().Remove(folderFd, name);
}

bool Recover(const std::string& target, Wait wait, std::string& done, std::string& error)
{
    done.clear();
    const int fd = OpenTarget(target, error);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | (wait == Wait::kNo ? LOCK_NB : 0)) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        if (!busy)
            error = ErrnoText("cannot lock " + target);
        close(fd);
        return busy;  // another process installs there and recovers itself
    }
    const bool ok = RecoverLocked(fd, done, error);
    close(fd);  // releases the lock
    return ok;
}

Swap::~Swap()
{
    Abandon();
}

void Swap::Abandon()
{
    if (mStagingFd >= 0) {
        close(mStagingFd);
        mStagingFd = -1;
    }
    if (mTargetFd >= 0) {
        if (!mStagingName.empty())
            RemoveTreeAt(mTargetFd, mStagingName);
        close(mTargetFd);
        mTargetFd = -1;
    }
    mStagingName.clear();
    mStagingPath.clear();
}

bool Swap::Begin(const std::string& target, std::string& recovered, std::string& error)
{
    Abandon();
    mTarget = target;
    mTargetFd = OpenTarget(target, error);
    if (mTargetFd < 0)
        return false;
    if (flock(mTargetFd, LOCK_EX) != 0) {
        error = ErrnoText("cannot lock " + target);
        Abandon();
        return false;
    }
    if (!RecoverLocked(mTargetFd, recovered, error)) {
        error = "cannot finish an earlier install in " + target + ": " + error;
        Abandon();
        return false;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
        std::string name = kStagingPrefix;
        for (int i = 0; i < 6; ++i)
            name += kLetters[random() % (sizeof kLetters - 1)];
        if (mkdirat(mTargetFd, name.c_str(), kStagingMode) == 0) {
            mStagingName = name;
            break;
        }
        if (errno != EEXIST)
            break;
    }
    if (mStagingName.empty()) {
        error = ErrnoText("cannot create a staging folder in " + target);
        Abandon();
        return false;
    }
    mStagingFd = openat(mTargetFd, mStagingName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mStagingFd < 0) {
        error = ErrnoText("cannot open the staging folder in " + target);
        Abandon();
        return false;
    }
    mStagingPath = target + (target.empty() || target.back() != '/' ? "/" : "") + mStagingName;
    return true;
}

bool Swap::StagedEntries(std::vector<std::string>& names, std::string& error) const
{
    names.clear();
    if (mStagingFd < 0 || !ListFolder(mStagingFd, names)) {
        error = ErrnoText("cannot list the staging folder");
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

bool Swap::Commit(const std::vector<std::string>& previousEntries, const std::optional<FinalFile>& finalFile,
                  std::string& error)
{
    std::vector<std::string> staged;
    if (!StagedEntries(staged, error)) {
        Abandon();
        return false;
    }
    Journal journal;
    journal.mFinal = finalFile;
    const std::set<std::string> stagedSet(staged.begin(), staged.end());
    for (const std::string& name : staged) {
        const auto info = StatAt(mStagingFd, name);
        if (!IsPlainName(name) || !info) {
            error = "the staged entry " + name + " cannot be installed";
            Abandon();
            return false;
        }
        journal.mItems.push_back({false, info->st_ino, name});
    }
    for (const std::string& name : previousEntries) {
        if (!IsPlainName(name) || stagedSet.count(name) != 0)
            continue;
        if (const auto info = StatAt(mTargetFd, name))
            journal.mItems.push_back({true, info->st_ino, name});
    }
    return JournalAndRun(journal, error);
}

namespace {

// What CommitFiles moves for the staged folder `path` (relative to the staged tree; its descriptor
// `stagedFd`) into the target folder `targetFd`: each file, and each folder the target lacks, whole;
// folders the target has are entered. Checks what a move could not do before anything moves.
bool PlanFileUnits(int stagedFd, int targetFd, const std::string& path, dev_t device, std::optional<uid_t> trustedOwner,
                   std::vector<Item>& items, std::string& error)
{
    std::vector<std::string> names;
    if (!ListFolder(stagedFd, names)) {
        error = ErrnoText("cannot list the staged folder " + (path.empty() ? std::string(".") : path));
        return false;
    }
    std::sort(names.begin(), names.end());
    struct stat folderInfo;
    if (!names.empty() && (fstat(targetFd, &folderInfo) != 0 || folderInfo.st_dev != device)) {
        error = "cannot install into " + (path.empty() ? std::string("the target") : path) +
                ": it is on another file system than the staged files";
        return false;
    }
    for (const std::string& name : names) {
        const std::string entry = JoinPath(path, name);
        const auto staged = StatAt(stagedFd, name);
        if (!IsPlainName(name) || !staged || (!S_ISDIR(staged->st_mode) && !S_ISREG(staged->st_mode))) {
            error = "the staged entry " + entry + " cannot be installed";
            return false;
        }
        const auto existing = StatAt(targetFd, name);
        // Without trusted links a link in place of a staged folder is replaced by the folder whole.
        const bool replacedLink = !trustedOwner && existing && S_ISLNK(existing->st_mode);
        if (S_ISREG(staged->st_mode) || !existing || replacedLink) {
            if (existing && S_ISDIR(existing->st_mode)) {
                error = "cannot replace the folder " + entry + " with a file";
                return false;
            }
            items.push_back({false, staged->st_ino, entry});
            continue;
        }
        const Descriptor targetFolder(OpenFolderAt(targetFd, name, trustedOwner));
        if (targetFolder.Get() < 0) {
            error = errno == ELOOP ? entry + " is a symbolic link of another user" : entry + " is not a folder";
            return false;
        }
        const Descriptor stagedFolder(openat(stagedFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (stagedFolder.Get() < 0) {
            error = ErrnoText("cannot open the staged folder " + entry);
            return false;
        }
        if (!PlanFileUnits(stagedFolder.Get(), targetFolder.Get(), entry, device, trustedOwner, items, error))
            return false;
    }
    return true;
}

// The regular files of the staged folder `fd` (its path `path` relative to the staged tree), each with
// what it keeps when it moves into the target: inode, size and modification time.
bool ListStagedFiles(int fd, const std::string& path, std::vector<FileIdentity>& files, std::string& error)
{
    std::vector<std::string> names;
    if (!ListFolder(fd, names)) {
        error = ErrnoText("cannot list the staged folder " + (path.empty() ? std::string(".") : path));
        return false;
    }
    for (const std::string& name : names) {
        const std::string entry = JoinPath(path, name);
        const auto info = StatAt(fd, name);
        if (info && S_ISREG(info->st_mode)) {
            files.push_back(IdentityOf(entry, *info));
        } else if (info && S_ISDIR(info->st_mode)) {
            const Descriptor folder(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folder.Get() < 0) {
                error = ErrnoText("cannot open the staged folder " + entry);
                return false;
            }
            if (!ListStagedFiles(folder.Get(), entry, files, error))
                return false;
        }
    }
    return true;
}

}  // namespace

FileIdentity IdentityOf(const std::string& path, const struct stat& info)
{
    return {path, static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

bool Swap::CommitFiles(const std::string& stagedRoot, std::string& error)
{
    return CommitFiles(stagedRoot, Links::kFollowTrusted, {}, {}, error);
}

bool Swap::CommitFiles(const std::string& stagedRoot, Links links, const std::vector<FileIdentity>& previousFiles,
                       const FinalFileFor& makeFinalFile, std::string& error)
{
    struct stat stagingInfo;
    struct stat targetInfo;
    if (mStagingFd < 0 || fstat(mStagingFd, &stagingInfo) != 0 || fstat(mTargetFd, &targetInfo) != 0) {
        error = ErrnoText("cannot read the staging folder");
        Abandon();
        return false;
    }
    Journal journal;
    journal.mRoot = stagedRoot;
    journal.mFollowLinks = links == Links::kFollowTrusted;
    const std::optional<uid_t> trustedOwner = TrustedOwner(journal, targetInfo);
    const Descriptor tree(IsPlainName(stagedRoot)
                              ? openat(mStagingFd, stagedRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : -1);
    if (tree.Get() < 0) {
        error = "the staged tree " + stagedRoot + " is missing";
        Abandon();
        return false;
    }
    if (!PlanFileUnits(tree.Get(), mTargetFd, "", stagingInfo.st_dev, trustedOwner, journal.mItems, error)) {
        Abandon();
        return false;
    }
    std::vector<FileIdentity> installed;
    if ((makeFinalFile || !previousFiles.empty()) && !ListStagedFiles(tree.Get(), "", installed, error)) {
        Abandon();
        return false;
    }
    // A file of the previous release goes only when the new one does not hold it and it is still the
    // very file that release installed: same inode, size and modification time. A file the user put
    // there or changed in place, or another product's file of the same name, stays.
    std::set<std::string> staged;
    for (const FileIdentity& file : installed)
        staged.insert(file.mPath);
    for (const FileIdentity& file : previousFiles) {
        if (!IsRelativePath(file.mPath) || staged.count(file.mPath) != 0)
            continue;
        const auto [folder, name] = SplitPath(file.mPath);
        const Descriptor targetFolder(OpenFolderAt(mTargetFd, folder, trustedOwner));
        struct stat folderInfo;
        if (targetFolder.Get() < 0 || fstat(targetFolder.Get(), &folderInfo) != 0 ||
            folderInfo.st_dev != stagingInfo.st_dev)
            continue;
        const auto info = StatAt(targetFolder.Get(), name);
        if (!info || !S_ISREG(info->st_mode))
            continue;
        const FileIdentity now = IdentityOf(file.mPath, *info);
        if (now.mInode == file.mInode && now.mSize == file.mSize && now.mModified == file.mModified)
            journal.mItems.push_back({true, info->st_ino, file.mPath});
    }
    if (makeFinalFile)
        journal.mFinal = makeFinalFile(installed);
    return JournalAndRun(journal, error);
}

bool Swap::JournalAndRun(Journal& journal, std::string& error)
{
    // One flush of the whole file system instead of one per file: the staged files' data and the
    // folders are on disk before the journal says that they are complete.
    if (syncfs(mStagingFd) != 0) {
        error = ErrnoText("cannot flush the staged files");
        Abandon();
        return false;
    }
    journal.mStaging = mStagingName;
    if (!WriteJournal(mTargetFd, journal, 1, error)) {
        unlinkat(mTargetFd, kJournalName, 0);
        Abandon();
        return false;
    }
    // From here on the swap is finished, now or by the next recovery; the staging folder stays when
    // it fails half way.
    const bool done = RunSwap(mTargetFd, mStagingFd, journal, error);
    if (done)
        mStagingName.clear();
    close(mStagingFd);
    mStagingFd = -1;
    if (!done) {
        mStagingName.clear();
        error = "the install into " + mTarget + " stopped half way (" + error + "); it is finished at the next start";
    }
    Abandon();
    return done;
}

ProcessSetting<std::string>& KillAfterStepSetting()
{
    static ProcessSetting<std::string> setting(kComputedDefault, KillAfterStepFromEnvironment);
    return setting;
}

}  // namespace Vandrel::StagedSwap
