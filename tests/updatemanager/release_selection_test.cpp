// The user's channel setting and the installation's rollout bucket, read from their files.

#include "InstalledReleases.h"
#include "LogCapture.h"
#include "ReleaseSelection.h"
#include "ScopedSetting.h"
#include "StatementCheck.h"
#include "TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace Vandrel;
using namespace Vandrel::TestSupport;
using namespace Vandrel::UpdateManager;

TEST(ReleaseSelectionTest, TheSettingsFileNamesTheChannelAndABadFileMeansStable)
{
    TempDir dir;
    ScopedSetting<std::string> config(ConfigFolderSetting(), dir.Str() + "/config");
    LogCapture log;
    struct Row {
        const char* desc;
        std::optional<std::string> text;  // none: no file
        std::string channel;
        bool logged;
    };
    const Row rows[] = {
        {"no file", std::nullopt, "", false},
        {"a channel", "channel=beta\n", "beta", false},
        {"comments, CR LF and other keys", "# mine\r\nwindow=small\r\nchannel=nightly-2\r\n", "nightly-2", false},
        {"stable named", "channel=stable\n", "", false},
        {"no channel line", "window=small\n", "", false},
        {"capitals", "channel=Beta\n", "", true},
        {"a space in the value", "channel= beta\n", "", true},
        {"the stable selector", "channel=latest\n", "", true},
        {"a path", "channel=../beta\n", "", true},
        {"repeated", "channel=beta\nchannel=beta\n", "", true},
        {"a line without '='", "beta\n", "", true},
        {"too large", "channel=beta\n" + std::string(5000, '#') + "\n", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        fs::remove_all(dir.Path() / "config");
        log.Clear();
        if (row.text)
            dir.WriteFile("config/updater.conf", *row.text);
        EXPECT_EQ(ReadFollowedChannel(), row.channel);
        EXPECT_EQ(log.Contains("Ignored the settings file"), row.logged);
    }
    // Something other than a regular file is never opened.
    fs::remove_all(dir.Path() / "config");
    fs::create_directories(dir.Path() / "config/updater.conf");
    EXPECT_EQ(ReadFollowedChannel(), "");
    fs::remove_all(dir.Path() / "config");
    fs::create_directories(dir.Path() / "config");
    ASSERT_EQ(::mkfifo((dir.Path() / "config/updater.conf").c_str(), 0600), 0);
    EXPECT_EQ(ReadFollowedChannel(), "");

    EXPECT_EQ(ChannelSelector(""), "latest");
    EXPECT_EQ(ChannelSelector("beta"), "beta");
    EXPECT_TRUE(Signing::TakesChannel("", ""));
    EXPECT_FALSE(Signing::TakesChannel("", "beta"));
    EXPECT_TRUE(Signing::TakesChannel("beta", ""));
    EXPECT_TRUE(Signing::TakesChannel("beta", "beta"));
    EXPECT_FALSE(Signing::TakesChannel("beta", "nightly"));
}

TEST(ReleaseSelectionTest, TheBucketIsDrawnOnceAndABadFileIsDrawnAgain)
{
    TempDir dir;
    ScopedSetting<std::string> state(StateFolderSetting(), dir.Str() + "/state");
    const std::string path = dir.Str() + "/state/rollout-bucket";

    // The first read draws and keeps it; later reads give the same.
    const std::uint32_t drawn = ReadOrDrawRolloutBucket();
    EXPECT_LT(drawn, 10000u);
    EXPECT_EQ(ReadFile(path), std::to_string(drawn) + "\n");
    EXPECT_EQ(ReadOrDrawRolloutBucket(), drawn);
    EXPECT_EQ(fs::status(path).permissions() & fs::all_all, fs::owner_read | fs::owner_write);
    EXPECT_EQ(RolloutBucketSetting().Get(), drawn);

    dir.WriteFile("state/rollout-bucket", "0\n");
    EXPECT_EQ(ReadOrDrawRolloutBucket(), 0u);
    dir.WriteFile("state/rollout-bucket", "9999\n");
    EXPECT_EQ(ReadOrDrawRolloutBucket(), 9999u);
    for (const std::string bad : {"", "10000\n", "007\n", "12", "-1\n", "abc\n", "12\n\n", " 12\n"}) {
        SCOPED_TRACE(bad);
        dir.WriteFile("state/rollout-bucket", bad);
        const std::uint32_t again = ReadOrDrawRolloutBucket();
        EXPECT_LT(again, 10000u);
        EXPECT_EQ(ReadFile(path), std::to_string(again) + "\n");
    }
    // A link is not followed: the file is drawn again in its place and the link's target stays.
    fs::remove(path);
    dir.WriteFile("elsewhere", "17\n");
    fs::create_symlink(dir.Path() / "elsewhere", path);
    EXPECT_LT(ReadOrDrawRolloutBucket(), 10000u);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadFile(dir.Str() + "/elsewhere"), "17\n");
}
