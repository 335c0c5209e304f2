// A staged swap of files laid over shared folders (Swap::CommitFiles): what it merges, replaces and
// moves in whole, what it refuses before anything moves, and a journal cut short at each step.

#include "FileTree.h"
#include "StagedSwap.h"
#include "TempDir.h"
#include "TextCodes.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

using namespace Vandrel;
using TestSupport::ReadFile;
using TestSupport::ReadTree;
using TestSupport::TempDir;
using TestSupport::Tree;
namespace fs = boost::filesystem;

namespace {

class StagedFilesTest : public testing::Test {
protected:
    StagedFilesTest()
    {
        mDir.WriteFile("root/usr/local/bin/tool", "tool 1");
        mDir.WriteFile("root/usr/local/bin/other", "another product's");
        mDir.WriteFile("root/usr/local/share/product/data", "data 1");
    }

    fs::path Root() const { return mDir.Path() / "root"; }

    // Stages `files` (relative path -> content) under "payload" and commits them; the result.
    bool Install(const Tree& files, std::string& error)
    {
        StagedSwap::Swap swap;
        std::string recovered;
        if (!swap.Begin(Root().string(), recovered, error))
            return false;
        for (const auto& [name, content] : files) {
            const fs::path path = fs::path(swap.StagingPath()) / "payload" / name;
            fs::create_directories(path.parent_path());
            std::ofstream(path.string()) << content;
        }
        return swap.CommitFiles("payload", error);
    }

    TempDir mDir;
};

const Tree kRelease2{
    {"usr/local/bin/tool", "tool 2"},
    {"usr/local/share/product/data", "data 2"},
    {"usr/local/lib/product/plugin.so", "plugin 2"},
};

}  // namespace

TEST_F(StagedFilesTest, FilesReplaceTheirOldSelvesFoldersMergeAndMissingFoldersMoveInWhole)
{
    // A link in place of a file is replaced as the link; a trusted link on the way is followed.
    mDir.WriteFile("elsewhere/tool", "what the link leads to");
    fs::remove(Root() / "usr/local/bin/tool");
    fs::create_symlink(mDir.Path() / "elsewhere/tool", Root() / "usr/local/bin/tool");
    fs::rename(Root() / "usr/local/share", mDir.Path() / "root/real-share");
    fs::create_symlink("../../real-share", Root() / "usr/local/share");

    std::string error;
    ASSERT_TRUE(Install(kRelease2, error)) << error;
    EXPECT_EQ(ReadTree(Root()), (Tree{
                                    {"real-share/", ""},
                                    {"real-share/product/", ""},
                                    {"real-share/product/data", "data 2"},
                                    {"usr/", ""},
                                    {"usr/local/", ""},
                                    {"usr/local/bin/", ""},
                                    {"usr/local/bin/other", "another product's"},
                                    {"usr/local/bin/tool", "tool 2"},
                                    {"usr/local/lib/", ""},
                                    {"usr/local/lib/product/", ""},
                                    {"usr/local/lib/product/plugin.so", "plugin 2"},
                                    {"usr/local/share", "-> ../../real-share"},
                                }));
    EXPECT_EQ(ReadFile((mDir.Path() / "elsewhere/tool").string()), "what the link leads to");
}

// Each case is refused before anything moves: the target is as it was and the staging folder gone.
TEST_F(StagedFilesTest, WhatAMoveCouldNotDoIsRefusedBeforeAnythingMoves)
{
    struct Row {
        const char* desc;
        std::function<void()> arrange;
        Tree files;
        const char* reason;
    };
    const Row rows[] = {
        {"a file over a folder",
         [] {},
         {{"usr/local/bin/tool", "2"}, {"usr/local/share/product", "a file"}},
         "cannot replace the folder usr/local/share/product with a file"},
        {"a folder over a file", [] {}, {{"usr/local/bin/tool/inner", "2"}}, "usr/local/bin/tool is not a folder"},
        {"a name of the swap's own",
         [] {},
         {{".vandrel-swap.journal", "x"}},
         "the staged entry .vandrel-swap.journal cannot be installed"},
        {"a link of another user on the way",
         [this] {
             fs::rename(Root() / "usr/local/share", mDir.Path() / "share");
             fs::create_symlink(mDir.Path() / "share", Root() / "usr/local/share");
             ASSERT_EQ(lchown((Root() / "usr/local/share").c_str(), 4242, 4242), 0);
         },
         {{"usr/local/bin/tool", "2"}, {"usr/local/share/product/data", "2"}},
         "usr/local/share is a symbolic link of another user"},
    };
    for (const Row& row : rows) {
        if (std::string(row.desc).find("another user") != std::string::npos && geteuid() != 0)
            continue;  // only root gives a link away
        fs::remove_all(Root());
        fs::remove_all(mDir.Path() / "share");
        mDir.WriteFile("root/usr/local/bin/tool", "tool 1");
        mDir.WriteFile("root/usr/local/share/product/data", "data 1");
        row.arrange();
        const Tree before = ReadTree(Root());
        std::string error;
        EXPECT_FALSE(Install(row.files, error)) << row.desc;
        EXPECT_EQ(error, row.reason) << row.desc;
        EXPECT_EQ(ReadTree(Root()), before) << row.desc;
    }
}

// A child process commits with the kill hook at step N; whatever it left, the next Begin finishes it:
// exactly the new files, and nothing of the swap's own.
TEST_F(StagedFilesTest, ASwapKilledAfterEachJournalStepIsFinishedByTheNextRun)
{
    const Tree before = ReadTree(Root());
    const int steps = static_cast<int>(kRelease2.size()) + 2;
    for (int step = 1; step <= steps; ++step) {
        fs::remove_all(Root());
        for (const auto& [name, content] : before)
            if (name.back() != '/')
                mDir.WriteFile("root/" + name, content);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StagedSwap::KillAfterStepSetting().Set(std::to_string(step));
            std::string error;
            Install(kRelease2, error);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
        // Each file is exactly its old or its new self.
        for (const auto& [name, content] : kRelease2) {
            const std::string now = ReadFile((Root() / name).string());
            EXPECT_TRUE(now == content ||
                        (before.count(name) != 0 ? now == before.at(name) : !fs::exists(Root() / name)))
                << "step " << step << ", " << name;
        }
        std::string done;
        std::string error;
        ASSERT_TRUE(StagedSwap::Recover(Root().string(), StagedSwap::Wait::kYes, done, error)) << error;
        Tree expected = before;
        expected["usr/local/lib/"] = "";
        expected["usr/local/lib/product/"] = "";
        for (const auto& [name, content] : kRelease2)
            expected[name] = content;
        EXPECT_EQ(ReadTree(Root()), expected) << "step " << step << ": " << done;
    }
}

// A swap cut short, then a recovery that cannot finish it (the final file cannot be written: its
// folder is gone, or the disk is full): the journal and the staged files stay, no new swap begins, and
// once the cause is gone the next recovery ends with exactly the new files and the final file.
TEST_F(StagedFilesTest, ARecoveryThatFailsKeepsTheJournalAndALaterOneFinishes)
{
    struct Row {
        const char* desc;
        std::function<bool()> arrange;  // false: the row cannot run here
        std::function<void()> breakIt;
        std::function<void()> mend;
    };
    const fs::path recordFolder = Root() / "state";
    const fs::path filler = Root() / "filler";
    const Row rows[] = {
        {"the final file's folder is gone", [] { return true; }, [&] { fs::remove_all(recordFolder); },
         [&] { fs::create_directories(recordFolder); }},
        {"the disk is full",
         [&] { return geteuid() == 0 && mount("tmpfs", Root().c_str(), "tmpfs", 0, "size=256k") == 0; },
         [&] {
             std::ofstream out(filler.string(), std::ios::binary);
             const std::string block(4096, 'x');
             while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {}
         },
         [&] { fs::remove(filler); }},
    };
    for (const Row& row : rows) {
        fs::remove_all(Root());
        fs::create_directories(Root());
        if (!row.arrange())
            continue;  // a small file system of its own needs root
        struct Unmount {
            const fs::path root;
            bool mounted;
            ~Unmount()
            {
                if (mounted)
                    umount2(root.c_str(), MNT_DETACH);
            }
        } unmount{Root(), std::string(row.desc) == "the disk is full"};
        mDir.WriteFile("root/usr/local/bin/tool", "tool 1");
        mDir.WriteFile("root/usr/local/share/product/data", "data 1");
        fs::create_directories(recordFolder);
        const Tree before = ReadTree(Root());
        const StagedSwap::FinalFile record{(recordFolder / "record").string(), "release 2", 0600};
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StagedSwap::KillAfterStepSetting().Set("2");
            StagedSwap::Swap swap;
            std::string error;
            if (!swap.Begin(Root().string(), error, error))
                _exit(1);
            for (const auto& [name, content] : kRelease2) {
                const fs::path path = fs::path(swap.StagingPath()) / "payload" / name;
                fs::create_directories(path.parent_path());
                std::ofstream(path.string()) << content;
            }
            swap.CommitFiles(
                "payload", StagedSwap::Swap::Links::kFollowTrusted, {},
                [&](const auto&) { return std::optional(record); }, error);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << row.desc;
        row.breakIt();
        std::string done;
        std::string error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(StagedSwap::Recover(Root().string(), StagedSwap::Wait::kYes, done, error)) << row.desc;
            EXPECT_TRUE(fs::exists(Root() / StagedSwap::kJournalName)) << row.desc << ": " << error;
            StagedSwap::Swap another;
            std::string recovered;
            EXPECT_FALSE(another.Begin(Root().string(), recovered, error)) << row.desc;
        }
        row.mend();
        ASSERT_TRUE(StagedSwap::Recover(Root().string(), StagedSwap::Wait::kYes, done, error)) << row.desc << error;
        Tree expected = before;
        expected["usr/local/lib/"] = "";
        expected["usr/local/lib/product/"] = "";
        for (const auto& [name, content] : kRelease2)
            expected[name] = content;
        expected["state/record"] = "release 2";
        EXPECT_EQ(ReadTree(Root()), expected) << row.desc;
    }
}

// A tree of thousands of files in hundreds of folders is removed whole, by a process allowed few open
// descriptors, and a link inside it goes as the link: what it leads to stays.
TEST_F(StagedFilesTest, RemovingAWideTreeFollowsNoLinkAndNeedsFewDescriptors)
{
    const fs::path tree = mDir.Path() / "tree";
    for (int folder = 0; folder < 300; ++folder) {
        const fs::path path = tree / ("a" + std::to_string(folder % 3)) / ("b" + std::to_string(folder));
        fs::create_directories(path / "c");
        for (int file = 0; file < 15; ++file)
            std::ofstream((path / ("f" + std::to_string(file))).string()) << file;
    }
    mDir.WriteFile("outside/kept", "kept");
    fs::create_directory_symlink(mDir.Path() / "outside", tree / "a0/b0/c/to-folder");
    fs::create_symlink(mDir.Path() / "outside/kept", tree / "a1/to-file");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit few{100, 100};
        const int parent = open(mDir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool removed = setrlimit(RLIMIT_NOFILE, &few) == 0 && StagedSwap::RemoveTreeAt(parent, "tree");
        _exit(removed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadTree(mDir.Path() / "outside"), (Tree{{"kept", "kept"}}));
}

// A journal is read whole before anything moves. One whose staging folder's name or final file's path
// holds a NUL byte would reach the system calls cut short at it (another staging folder, another
// file), and a staging folder's name longer than any name can be would keep a journal that no start
// can ever finish: such a journal is no journal, and nothing in the target moves or is written.
TEST_F(StagedFilesTest, AJournalNamingWhatCannotBeIsRefusedWhole)
{
    const std::string record = (Root() / "record").string();
    struct Row {
        const char* desc;
        std::string staging;
        std::string finalPath;
    };
    const Row rows[] = {
        {"staging folder", std::string(".vandrel-staging.AbCdEf\0x", 25), record},
        {"final file", ".vandrel-staging.AbCdEf", record + std::string("\0x", 2)},
        {"staging folder too long", ".vandrel-staging.AbCdEf" + std::string(300, 'f'), record},
    };
    for (const Row& row : rows) {
        fs::remove_all(Root());
        mDir.WriteFile("root/usr/local/bin/tool", "tool 1");
        const Tree before = ReadTree(Root());
        mDir.WriteFile("root/.vandrel-staging.AbCdEf/payload/usr/local/bin/tool", "tool 2");
        struct stat staged;
        ASSERT_EQ(lstat((Root() / ".vandrel-staging.AbCdEf/payload/usr/local/bin/tool").c_str(), &staged), 0);
        mDir.WriteFile("root/" + std::string(StagedSwap::kJournalName),
                       "vandrel-staged-swap 1\nstaging " + row.staging + "\nroot payload\nstep 1\nplace " +
                           std::to_string(staged.st_ino) + " usr/local/bin/tool\nfinal 600 " + TextCodes::ToHex(row.finalPath) +
                           " " + TextCodes::ToHex("release 2") + "\n");
        std::string done;
        std::string error;
        EXPECT_FALSE(StagedSwap::Recover(Root().string(), StagedSwap::Wait::kYes, done, error)) << row.desc;
        EXPECT_EQ(error, "the install journal cannot be read") << row.desc;
        EXPECT_EQ(ReadTree(Root()), before) << row.desc << ": " << done;
    }
}
