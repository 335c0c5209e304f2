// The logger's file: lines handed to a sink by the worker, URL user parts removed, the problems that
// explain a failure, and the rotating private file itself.
#include "TempDir.h"
#include "logger/CLog.h"
#include "logger/LogFile.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Vandrel;
namespace fs = boost::filesystem;

namespace {

// Keeps each line with the thread that wrote it; a test waits for a line to arrive.
class RecordingSink : public ILogSink {
public:
    void write(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
        mThreads.push_back(std::this_thread::get_id());
        mChanged.notify_all();
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mLines.size() >= count; });
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    std::vector<std::thread::id> mThreads;
};

mode_t Mode(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

}  // namespace

TEST(LogWorkerSinkTest, TheWorkerWritesTheLinesInOrderAndTheLastOnesAtTheEnd)
{
    RecordingSink sink;
    {
        CLog log;
        log.setWorkerSink(&sink);
        log.setDefaultThreshold(notice);
        log.buildLog("web", notice, "first");
        log.buildLog("web", info, "below the threshold");
        log.buildLog("other", warning, "second");
        ASSERT_TRUE(sink.WaitFor(2));
        for (const std::thread::id& thread : sink.Threads())
            EXPECT_NE(thread, std::this_thread::get_id()) << "written by the worker, not the logging thread";

        // Once the worker has stopped, a line is written at once.
        log.StopWorkingThread();
        log.buildLog("web", error, "after the stop");
        ASSERT_EQ(sink.Lines().size(), 3u);
        EXPECT_EQ(sink.Threads()[2], std::this_thread::get_id());
    }
    const std::vector<std::string> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("| web             | notice | first\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("| other           | warning | second\n"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("| error  | after the stop\n"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "#### Log engine destruction.\n");
}

TEST(LogWorkerSinkTest, UrlUserPartsNeverReachTheLog)
{
    const struct {
        const char* text;
        const char* logged;
    } rows[] = {
        {"GET https://user:secret@host:8443/path?q=1", "GET https://host:8443/path?q=1"},
        {"http://token@host", "http://host"},
        {"'ftp://a@b@host/x' and http://u:p@h2", "'ftp://host/x' and http://h2"},
        {"mail me at someone@example.com", "mail me at someone@example.com"},
        {"https://host/path@not-user", "https://host/path@not-user"},
        {"https://host?x=a@b", "https://host?x=a@b"},
        {"broken :// @ text", "broken :// @ text"},
        {"ends in https://user@", "ends in https://"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(RemoveUrlUserInfo(row.text), row.logged) << row.text;

    RecordingSink sink;
    CLog log;
    log.setWorkerSink(&sink);
    log.buildLog("web", error, "Cannot reach https://me:hunter2@example.com/x");
    log.flushWorkerSink();
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_EQ(sink.Lines()[0].find("hunter2"), std::string::npos) << sink.Lines()[0];
    EXPECT_EQ(log.problemSince(0), "Cannot reach https://example.com/x");
}

TEST(LogProblemTest, TheFirstErrorAfterAMarkExplainsAFailureWhateverTheThresholds)
{
    CLog log;
    log.setThreshold("quiet", assertion);  // nothing of "quiet" is written
    log.buildLog("quiet", error, "too early");
    const std::uint64_t mark = log.problemMark();
    EXPECT_EQ(log.problemSince(mark), std::nullopt);

    log.buildLog("quiet", warning, "only a warning");
    EXPECT_EQ(log.problemSince(mark), std::nullopt);
    log.buildLog("quiet", error, "  the cause; nothing is installed\n[LOG] ## detail");
    log.buildLog("other", except, "what followed");
    EXPECT_EQ(log.problemSince(mark), "the cause; nothing is installed");
    EXPECT_EQ(log.problemSince(log.problemMark() - 1), "what followed");

    // Only the last ones are kept: after many, the oldest kept stands in.
    for (std::size_t i = 0; i < CLog::kKeptProblems + 5; ++i)
        log.buildLog("quiet", error, "problem ", i);
    EXPECT_EQ(log.problemSince(mark), "problem 5");
}

TEST(LogProblemTest, LevelNames)
{
    EXPECT_EQ(LevelNamed("debug"), debug);
    EXPECT_EQ(LevelNamed("notice"), notice);
    EXPECT_EQ(LevelNamed("assert"), assertion);
    EXPECT_EQ(LevelNamed("Notice"), std::nullopt);
    EXPECT_EQ(LevelNamed(""), std::nullopt);
}

TEST(RotatingLogFileTest, RotatesAtItsSizeAndKeepsAFewFiles)
{
    TestSupport::TempDir dir;
    const fs::path folder = dir.Path() / "state/vandrel/logs";
    std::string error;
    auto file = RotatingLogFile::Open(folder.string(), "updater.log", {100, 2}, error);
    ASSERT_TRUE(file) << error;
    // 30-byte lines: three to a file; ten lines make four files, of which the newest three stay.
    for (int i = 0; i < 10; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(29, '.');
        file->write(line + "\n");
    }
    const auto read = [&](const std::string& name) { return TestSupport::ReadFile((folder / name).string()); };
    EXPECT_EQ(read("updater.log").substr(0, 7), "line 9 ");
    EXPECT_EQ(read("updater.log").size(), 30u);
    EXPECT_EQ(read("updater.log.1").substr(0, 7), "line 6 ");
    EXPECT_EQ(read("updater.log.1").size(), 90u);
    EXPECT_EQ(read("updater.log.2").substr(0, 7), "line 3 ");
    EXPECT_FALSE(fs::exists(folder / "updater.log.3"));

    // A line longer than the limit goes alone into a file of its own.
    file->write(std::string(150, 'x') + "\n");
    EXPECT_EQ(read("updater.log").size(), 151u);
    EXPECT_EQ(read("updater.log.1").substr(0, 7), "line 9 ");

    // Private: the folders it created and the files.
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(folder.parent_path()), 0700u);
    EXPECT_EQ(Mode(folder / "updater.log"), 0600u);
    EXPECT_EQ(Mode(folder / "updater.log.1"), 0600u);
}

TEST(RotatingLogFileTest, ALinkOrAStrangeFileIsNeverWrittenThrough)
{
    TestSupport::TempDir dir;
    const std::string target = dir.WriteFile("target", "untouched");
    fs::create_directories(dir.Path() / "real");
    std::string error;

    // A link at the file's name, a link as the folder, a FIFO, a second name of another file.
    fs::create_directories(dir.Path() / "a");
    fs::create_symlink(target, dir.Path() / "a/updater.log");
    EXPECT_FALSE(RotatingLogFile::Open((dir.Path() / "a").string(), "updater.log", {}, error));
    fs::create_directory_symlink(dir.Path() / "real", dir.Path() / "b");
    EXPECT_FALSE(RotatingLogFile::Open((dir.Path() / "b").string(), "updater.log", {}, error));
    fs::create_directories(dir.Path() / "c");
    ASSERT_EQ(::mkfifo((dir.Path() / "c/updater.log").c_str(), 0600), 0);
    EXPECT_FALSE(RotatingLogFile::Open((dir.Path() / "c").string(), "updater.log", {}, error));
    fs::create_directories(dir.Path() / "d");
    fs::create_hard_link(target, dir.Path() / "d/updater.log");
    EXPECT_FALSE(RotatingLogFile::Open((dir.Path() / "d").string(), "updater.log", {}, error));
    EXPECT_FALSE(RotatingLogFile::Open("relative/folder", "updater.log", {}, error));
    EXPECT_EQ(TestSupport::ReadFile(target), "untouched");
    EXPECT_TRUE(fs::is_empty(dir.Path() / "real"));

    // A folder and a file of the user that others could read are narrowed.
    fs::create_directories(dir.Path() / "open");
    fs::permissions(dir.Path() / "open", fs::perms(0755));
    dir.WriteFile("open/updater.log", "earlier\n");
    fs::permissions(dir.Path() / "open/updater.log", fs::perms(0644));
    auto file = RotatingLogFile::Open((dir.Path() / "open").string(), "updater.log", {}, error);
    ASSERT_TRUE(file) << error;
    file->write("later\n");
    EXPECT_EQ(Mode(dir.Path() / "open"), 0700u);
    EXPECT_EQ(Mode(dir.Path() / "open/updater.log"), 0600u);
    EXPECT_EQ(TestSupport::ReadFile((dir.Path() / "open/updater.log").string()), "earlier\nlater\n");
}
