#pragma once
// StagedSwap: replaces top-level entries of a folder (the target) with entries prepared in a staging
// folder beside them, so that a crash, a kill or a full disk leaves exactly the old entries or exactly
// the new ones once the next run has recovered, never a mix and never half-written files.
//
//   1. Begin locks the target (flock on the folder itself, so two installs into one folder wait for
//      each other), finishes a swap that was cut short there, removes staging leftovers, and creates a
//      fresh staging folder "<target>/.vandrel-staging.XXXXXX" (mode 0700): the same file system as
//      the target, so every later move is a rename.
//   2. The caller fills the staging folder (e.g. extracts an archive into it).
//   3. Commit flushes the file system once (syncfs: one flush for all the files instead of one per
//      file), writes the journal, and moves each staged top-level entry into the target: over an
//      existing entry by renameat2(RENAME_EXCHANGE), so the entry's name never disappears and the old
//      entry lands in the staging folder; a new name by renameat2(RENAME_NOREPLACE). An entry that the
//      previous release installed and the new one no longer holds is moved into the staging folder
//      as well. Then the optional final file (the installed-release record) is written, and the
//      staging folder, which now holds the old entries, is removed with the journal.
//
// CommitFiles is the same swap for a tree installed into folders that other software shares (a
// package's payload laid over "/": "usr/local/bin/tool"): the units are the staged files, each
// exchanged with the file of the same relative path in the target; a staged folder that exists in the
// target is merged (its other entries stay), and one that is missing moves in whole, with its files.
// After the moves the file system is flushed once more, so that the moved-aside files are removed
// only once every move is on disk.
//
// A zip release installed over its previous release is such a swap of files too: the caller passes
// the files the previous release installed (FileIdentity), and each of them that the new release does
// not hold and that is still the very file installed then (same inode, size and modification time) is
// moved out as well; files anyone else put into the folder, or changed in place, stay. The final file
// is then made from the identities of the new release's files.
//
// Journal "<target>/.vandrel-swap.journal", written atomically (FileUtils::WriteFileAtomicallyAt) once,
// before the first move, and never rewritten; text lines:
//   vandrel-staged-swap 1
//   staging .vandrel-staging.XXXXXX
//   root NAME                       optional: the staged tree is this folder of the staging folder
//   links never                     optional: no link on the way to an entry is followed
//   step 1                          the staged files are complete and flushed
//   place INODE PATH                a staged entry (its inode, which it keeps when it moves), by its
//                                   path relative to the staged tree and to the target
//   drop INODE NAME                 an entry of the previous release to move out of the target (a
//                                   path relative to the target in a swap of files)
//   final MODE HEXPATH HEXCONTENT   the file written as the last step (octal mode, hex bytes)
// Since the journal is written only once the staging folder is complete and flushed, a swap that was
// cut short is always finished, never undone. Each entry's state is read from the disk: a staged
// entry has moved when the target's entry has its inode, a dropped one when the target no longer holds
// its inode; the final file is written again whole. So redoing a step after a crash is harmless, and
// finishing needs no space for the journal: when finishing fails (an I/O error, a full disk) the
// journal and its staging folder stay, and the next Begin or Recover tries again.
//
// Links are never followed at the place of an entry: every operation works relative to descriptors of
// the target and staging folders with AT_SYMLINK_NOFOLLOW / O_NOFOLLOW, a link planted in the target
// is moved or removed as the link itself, and each part of an entry's path is a plain name (no '/',
// not "." or "..", no control character). A folder on the way to a nested entry may be a link in the
// target (a system's "/usr/local" often is) when root or the target folder's owner owns it; it must
// then lead to the same file system, which CommitFiles checks before anything moves. Entries of the
// target that are neither staged nor listed as the previous release's are left alone.
//
// Test hook: KillAfterStepSetting (by default the environment variable VANDREL_SWAP_KILL_AFTER_STEP)
// holding a number N makes the process kill itself (SIGKILL) right after step N (1: the journal is
// written; 1 + i: entry i has moved; entries + 2: the final file is written), so that tests stop a
// swap at exactly that point. Empty (the normal case) it does nothing.
//
// Any thread; one Swap object is used by one thread at a time.

#include "ProcessSetting.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::StagedSwap {

inline constexpr const char* kJournalName = ".vandrel-swap.journal";
inline constexpr const char* kStagingPrefix = ".vandrel-staging.";
inline constexpr const char* kKillAfterStepVariable = "VANDREL_SWAP_KILL_AFTER_STEP";

// The journal step after which the process kills itself (see above); empty: never. The default is the
// environment variable's value; a program run with a clean environment sets it from its own settings.
ProcessSetting<std::string>& KillAfterStepSetting();

// A file written atomically (FileUtils::WriteFileAtomically) as the swap's last step; its folder must
// exist.
struct FinalFile {
    std::string mPath;
    std::string mContent;
    unsigned mMode = 0600;
};

// A regular file as an install put it into the target: its path relative to the target, and what tells
// it apart from a file put at that path later (another inode) or changed in place (size, time).
struct FileIdentity {
    std::string mPath;
    std::uint64_t mInode = 0;
    std::uint64_t mSize = 0;
    std::int64_t mModified = 0;  // modification time in nanoseconds since the epoch

    friend bool operator==(const FileIdentity& a, const FileIdentity& b)
    {
        return a.mPath == b.mPath && a.mInode == b.mInode && a.mSize == b.mSize && a.mModified == b.mModified;
    }
};

// The identity of the file `path` whose status is `info`.
FileIdentity IdentityOf(const std::string& path, const struct stat& info);

// Builds the final file of a swap of files from the identities of the files the new release installs.
using FinalFileFor = std::function<std::optional<FinalFile>(const std::vector<FileIdentity>& installed)>;

struct Journal;  // a swap's journal (StagedSwap.cpp)

// Whether Recover may wait for a swap that another process runs in the same folder.
enum class Wait { kYes, kNo };

// Finishes a swap cut short in `target` and removes staging leftovers. With Wait::kNo a folder that
// another process is installing into is left to it. True when nothing was left to do or it was done;
// `done` then says what was done (empty: nothing). False with the reason in `error`: a swap that could
// not be finished keeps its journal and staging folder for the next try (only a journal that is none,
// or whose staged files are gone, is removed), and until then no new swap begins in `target`.
bool Recover(const std::string& target, Wait wait, std::string& done, std::string& error);

class Swap {
public:
    Swap() = default;
    ~Swap();  // removes a staging folder that was not committed and releases the lock
    Swap(const Swap&) = delete;
    Swap& operator=(const Swap&) = delete;

    // Locks the existing folder `target`, recovers (see Recover; what was done goes to `recovered`),
    // and creates the staging folder. False with the reason in `error`.
    bool Begin(const std::string& target, std::string& recovered, std::string& error);

    // The staging folder's path, to be filled by the caller.
    const std::string& StagingPath() const { return mStagingPath; }

    // The top-level names in the staging folder, sorted.
    bool StagedEntries(std::vector<std::string>& names, std::string& error) const;

    // Moves the staged entries into the target and the entries of `previousEntries` that are not
    // staged out of it, writes `finalFile`, and removes the staging folder (see above). False with the
    // reason in `error`: before the journal is written nothing in the target has changed (the staging
    // folder is removed); after it, what is left is finished by the next Begin or Recover.
    bool Commit(const std::vector<std::string>& previousEntries, const std::optional<FinalFile>& finalFile,
                std::string& error);

    // Moves each file of the staged tree "<staging folder>/<stagedRoot>" into the same relative place
    // in the target, merging folders that exist there (see CommitFiles above), and removes the staging
    // folder with the files moved aside. Refused before anything moves (false, the staging folder
    // removed) when a staged file would replace a folder, a staged folder meets something that is no
    // folder, a link on the way is not trusted, or a place is on another file system. After the
    // journal a failure is finished by the next Begin or Recover, as with Commit.
    bool CommitFiles(const std::string& stagedRoot, std::string& error);

    // CommitFiles that also moves out the files of `previousFiles` that the staged tree does not hold
    // and that are still the files that release installed (see above), and writes the file
    // `makeFinalFile` builds from the staged files' identities (none: no final file) as its last step.
    // With Links::kNever no link in the target is followed: one in place of a staged folder is replaced
    // by that folder whole (and removed with the old files), one on the way to a previous file keeps
    // that file.
    enum class Links { kFollowTrusted, kNever };
    bool CommitFiles(const std::string& stagedRoot, Links links, const std::vector<FileIdentity>& previousFiles,
                     const FinalFileFor& makeFinalFile, std::string& error);

    // Removes the staging folder (as the destructor does) and releases the lock.
    void Abandon();

private:
    // Flushes the staged files, writes the first journal step and runs the swap (Commit's common part).
    bool JournalAndRun(Journal& journal, std::string& error);

    int mTargetFd = -1;
    int mStagingFd = -1;
    std::string mTarget;
    std::string mStagingName;
    std::string mStagingPath;
};

// A name that can only mean an entry directly inside a folder, and none of the swap's own files: not
// empty, no longer than a folder entry's name can be (NAME_MAX bytes), no '/', not "." or "..", no
// control byte (NUL included).
bool IsPlainName(const std::string& name);

// Plain names (IsPlainName) joined by single '/'.
bool IsRelativePath(const std::string& path);

// Removes `name` in the folder `folderFd` with everything below it, never following a link (a link
// is removed as itself). The removals run on several threads at once (removing a file can wait for
// the device; those waits overlap), holding a bounded number of descriptors whatever the tree's size.
// Missing is success. False with errno set otherwise; what can be removed still is.
bool RemoveTreeAt(int folderFd, const std::string& name);

}  // namespace Vandrel::StagedSwap
