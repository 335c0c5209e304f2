#include "FileUtils.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "UniqueFd.h"
#include "stlutils.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

using namespace Vandrel;
using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace fs = boost::filesystem;

TEST(FileUtilsTest, DirectoryOf)
{
    struct Row {
        const char* path;
        const char* folder;
    } rows[] = {
        {"/run/vandrel/helper.sock", "/run/vandrel"},
        {"/helper.sock", "/"},
        {"helper.sock", "."},
        {"a/b", "a"},
        {"", "."},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FileUtils::DirectoryOf(row.path), row.folder) << row.path;
}

TEST(FileUtilsTest, PathSegments)
{
    // The install helper walks absolute paths folder by folder and the zip reader checks entry names:
    // both refuse ".." themselves, so it must come through, and no empty name may reach openat.
    struct Row {
        const char* path;
        std::vector<std::string> segments;
    } rows[] = {
        {"/usr/local/bin/tool", {"usr", "local", "bin", "tool"}},
        {"//a///b/", {"a", "b"}},
        {"a/b", {"a", "b"}},
        {"/a/./b/../c", {"a", ".", "b", "..", "c"}},
        {"..", {".."}},
        {"/", {}},
        {"", {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FileUtils::PathSegments(row.path), row.segments) << '"' << row.path << '"';
}

TEST(FileUtilsTest, AtomicWriteReplacesTheFileAndNeverFollowsALink)
{
    TempDir dir;
    const std::string target = dir.WriteFile("file", "old");
    const std::string victim = dir.WriteFile("victim", "keep");
    std::string error;
    ASSERT_TRUE(FileUtils::WriteFileAtomically(target, "new", 0640, error)) << error;
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::owner_read | fs::owner_write | fs::group_read);

    const std::string link = dir.Str() + "/link";
    fs::create_symlink(victim, link);
    ASSERT_TRUE(FileUtils::WriteFileAtomically(link, "planted?", 0644, error)) << error;
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(link), "planted?");

    EXPECT_FALSE(FileUtils::WriteFileAtomically(dir.Str() + "/missing/file", "x", 0644, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3) << "nothing left behind";
}

TEST(FileUtilsTest, AtomicWriteInAnOpenFolder)
{
    TempDir dir;
    const std::string victim = dir.WriteFile("victim", "keep");
    fs::create_symlink(victim, dir.Path() / "pid");
    fs::create_directories(dir.Path() / "busy" / "inside");
    const int folderFd = open(dir.Str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    struct Row {
        const char* name;
        const char* content;
        bool ok;
        const char* reason;  // the system's text alone, without any path
    } rows[] = {
        {"pid", "4242\n", true, ""},                               // the planted link is replaced
        {"pid", "4343\n", true, ""},                               // and the file replaced again
        {"fresh", "", true, ""},                                   // an empty file is written too
        {"busy", "x", false, "Is a directory"},                    // a folder is never replaced
        {"missing/pid", "x", false, "No such file or directory"},  // a name is one entry of the folder
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_EQ(FileUtils::WriteFileAtomicallyAt(folderFd, row.name, row.content, 0600, error), row.ok) << row.name;
        EXPECT_EQ(error, row.reason) << row.name;
        if (row.ok) {
            EXPECT_EQ(ReadFile(dir.Str() + "/" + row.name), row.content) << row.name;
            EXPECT_EQ(fs::symlink_status(dir.Path() / row.name).permissions(), fs::owner_read | fs::owner_write);
        }
    }
    close(folderFd);
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_TRUE(fs::exists(dir.Path() / "busy" / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 4)
        << "victim, pid, fresh and busy; no temporary file is left behind";
}

TEST(FileUtilsTest, RemoveRegularFileNeverFollowsALinkAndLeavesAnythingElse)
{
    using FileUtils::Links;
    using FileUtils::Removal;
    struct Row {
        const char* desc;
        const char* kind;  // what is planted at the path
        Links links;
        Removal outcome;
        bool gone;
    } rows[] = {
        {"regular file", "file", Links::kLeave, Removal::kRemoved, true},
        {"link to a file, links left", "link", Links::kLeave, Removal::kLeftAlone, false},
        {"link to a file, links removed", "link", Links::kRemove, Removal::kRemoved, true},
        {"dangling link, links removed", "dangling", Links::kRemove, Removal::kRemoved, true},
        {"folder", "folder", Links::kRemove, Removal::kLeftAlone, false},
        {"FIFO", "fifo", Links::kRemove, Removal::kLeftAlone, false},
        {"nothing", "none", Links::kLeave, Removal::kMissing, true},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const std::string target = dir.WriteFile("target", "keep");
        const fs::path path = dir.Path() / "entry";
        const std::string kind = row.kind;
        if (kind == "file")
            dir.WriteFile("entry", "x");
        else if (kind == "link")
            fs::create_symlink(target, path);
        else if (kind == "dangling")
            fs::create_symlink(dir.Path() / "missing", path);
        else if (kind == "folder")
            fs::create_directory(path);
        else if (kind == "fifo" && mkfifo(path.c_str(), 0600) != 0)
            FAIL() << row.desc << ": no FIFO";
        boost::system::error_code error;
        EXPECT_EQ(FileUtils::RemoveRegularFile(path, row.links, error), row.outcome) << row.desc;
        EXPECT_FALSE(error) << row.desc;
        EXPECT_EQ(!fs::exists(fs::symlink_status(path)), row.gone) << row.desc;
        EXPECT_EQ(ReadFile(target), "keep") << row.desc;
    }

    // A path below a file holds nothing; a path the system cannot examine fails, and only the first
    // form throws.
    TempDir dir;
    dir.WriteFile("file", "x");
    boost::system::error_code error;
    EXPECT_EQ(FileUtils::RemoveRegularFile(dir.Path() / "file" / "entry", Links::kLeave, error), Removal::kMissing);
    EXPECT_FALSE(error);
    const fs::path tooLong = std::string(5000, 'a');
    EXPECT_EQ(FileUtils::RemoveRegularFile(tooLong, Links::kLeave, error), Removal::kFailed);
    EXPECT_TRUE(error);
    EXPECT_THROW(FileUtils::RemoveRegularFile(tooLong, Links::kLeave), fs::filesystem_error);
}

TEST(FileUtilsTest, HomeAndRuntimeFolders)
{
    // A set HOME is used as it is, even empty; only an unset one leaves "~" in place.
    struct HomeRow {
        const char* home;  // null: unset
        const char* path;
        const char* expanded;
    } homeRows[] = {
        {"/Users/a", "~/Downloads", "/Users/a/Downloads"},
        {"/Users/a", "~", "/Users/a"},
        {"/Users/a", "/abs/~", "/abs/~"},
        {"/Users/a", "", ""},
        {"", "~/Downloads", "/Downloads"},
        {nullptr, "~/Downloads", "~/Downloads"},
    };
    for (const HomeRow& row : homeRows) {
        const ScopedEnv home("HOME", row.home ? std::optional<std::string>(row.home) : std::nullopt);
        EXPECT_EQ(FileUtils::HomeDirectory(), row.home ? std::optional<std::string>(row.home) : std::nullopt);
        EXPECT_EQ(FileUtils::ExpandHome(row.path), row.expanded)
            << row.path << " with HOME " << (row.home ? row.home : "unset");
    }

    const std::string fallback = "/tmp/vandrel-" + std::to_string(getuid());
    struct RuntimeRow {
        const char* value;  // null: unset
        std::string folder;
    } runtimeRows[] = {
        {"/run/user/1000", "/run/user/1000/vandrel"},
        {"run/user/1000", fallback},  // only an absolute folder counts
        {"", fallback},
        {nullptr, fallback},
    };
    for (const RuntimeRow& row : runtimeRows) {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", row.value ? std::optional<std::string>(row.value) : std::nullopt);
        EXPECT_EQ(FileUtils::UserRuntimeFolder(), row.folder) << (row.value ? row.value : "unset");
    }
}

TEST(FileUtilsTest, BoundedReadTakesOnlySmallRegularFiles)
{
    TempDir dir;
    dir.WriteFile("four", "1234");
    dir.WriteFile("empty", "");
    fs::create_directory(dir.Path() / "folder");
    fs::create_symlink("four", dir.Path() / "link");
    fs::create_symlink("nowhere", dir.Path() / "dangling");
    ASSERT_EQ(mkfifo((dir.Str() + "/fifo").c_str(), 0600), 0);
    const UniqueFd folder(open(dir.Str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.Valid());
    using Result = FileUtils::ReadResult;
    using Link = FileUtils::FinalLink;
    struct Row {
        const char* name;
        std::size_t max;
        Link link;
        Result result;
        std::string bytes;
    } rows[] = {
        {"four", 4, Link::kRefuse, Result::kRead, "1234"},    {"four", 3, Link::kRefuse, Result::kTooLarge, ""},
        {"empty", 0, Link::kRefuse, Result::kRead, ""},       {"missing", 10, Link::kRefuse, Result::kMissing, ""},
        {"link", 10, Link::kFollow, Result::kRead, "1234"},   {"link", 10, Link::kRefuse, Result::kFailed, ""},
        {"dangling", 10, Link::kFollow, Result::kFailed, ""},  // something is there: not a missing file
        {"dangling", 10, Link::kRefuse, Result::kFailed, ""}, {"folder", 10, Link::kRefuse, Result::kFailed, ""},
        {"fifo", 10, Link::kRefuse, Result::kFailed, ""},  // refused at once, never waited on
    };
    for (const Row& row : rows) {
        std::string bytes = "unchanged";
        std::string error;
        EXPECT_EQ(FileUtils::ReadRegularFileAt(folder.Get(), row.name, row.max, row.link, bytes, error), row.result)
            << row.name << " " << row.max;
        EXPECT_EQ(bytes, row.result == Result::kRead ? row.bytes : "unchanged") << row.name;
        // What kept a file from being read is said; a file that is merely too large needs no reason.
        EXPECT_EQ(error.empty(), row.result == Result::kRead || row.result == Result::kTooLarge) << row.name;
    }

    // A file larger than one read, by path from the working folder, at and just over its limit.
    const std::string large(200 * 1024 + 7, 'x');
    const std::string path = dir.WriteFile("large", large);
    std::string bytes;
    std::string error;
    EXPECT_EQ(FileUtils::ReadRegularFileAt(AT_FDCWD, path, large.size(), Link::kRefuse, bytes, error), Result::kRead);
    EXPECT_EQ(bytes, large);
    EXPECT_EQ(FileUtils::ReadRegularFileAt(AT_FDCWD, path, large.size() - 1, Link::kRefuse, bytes, error),
              Result::kTooLarge);
}

TEST(FileUtilsTest, StateFileGetsAPrivateFolder)
{
    TempDir dir;
    const std::string path = dir.Str() + "/state/records/one";
    std::string error;
    ASSERT_TRUE(FileUtils::WriteStateFile(path, "1\n", 0600, error)) << error;
    ASSERT_TRUE(FileUtils::WriteStateFile(path, "2\n", 0600, error)) << error;
    EXPECT_EQ(ReadFile(path), "2\n");
    EXPECT_EQ(fs::status(dir.Path() / "state/records").permissions(), fs::owner_all);
    EXPECT_EQ(fs::status(path).permissions(), fs::owner_read | fs::owner_write);

    // A file where the folder should be: nothing is written, and the message names the folder.
    dir.WriteFile("blocked", "");
    EXPECT_FALSE(FileUtils::WriteStateFile(dir.Str() + "/blocked/one", "1\n", 0600, error));
    EXPECT_EQ(error.rfind("cannot create " + dir.Str() + "/blocked: ", 0), 0u) << error;
}

TEST(UniqueFdTest, ClosesOnceWhateverItsOwnerDoes)
{
    const auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int first = fds[0];
    const int second = fds[1];
    {
        UniqueFd a(first);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.Valid());
        EXPECT_EQ(b.Get(), first);
        UniqueFd c(second);
        c = std::move(b);  // `second` is closed, `first` changes hands
        EXPECT_FALSE(isOpen(second));
        EXPECT_TRUE(isOpen(first));
        EXPECT_EQ(c.Get(), first);
    }
    EXPECT_FALSE(isOpen(first));

    ASSERT_EQ(pipe(fds), 0);
    UniqueFd kept(fds[0]);
    const int released = kept.Release();
    EXPECT_FALSE(kept.Valid());
    EXPECT_TRUE(isOpen(released));
    UniqueFd closing(fds[1]);
    EXPECT_TRUE(closing.Close());
    EXPECT_FALSE(closing.Valid());
    EXPECT_FALSE(isOpen(fds[1]));
    close(released);
}
