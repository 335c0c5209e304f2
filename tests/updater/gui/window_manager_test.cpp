// The window driving a real update manager against a loopback resource server: restarts of a
// download that the server keeps breaking off, the end of the update after too many of them, a
// failed install, and a product the server does not know.

#include "GuiTestSupport.h"
#include "LogCapture.h"
#include "LogThreshold.h"
#include "Md5.h"
#include "ScopedEnv.h"
#include "ScopedSetting.h"
#include "StandInSupport.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "WindowFixture.h"
#include "resources/HttpResourceClient.h"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>

namespace Vandrel::Updater {
namespace {

using TestSupport::FindButton;
using TestSupport::FindProgressBar;
using TestSupport::Reply;
using TestSupport::RunMessageLoopUntil;

// A window on its own update manager; the pause after a restart is skipped.
class ManagerWindow : public TestWindow {
public:
    ManagerWindow(const std::string& sku, const std::string& server) : TestWindow(nullptr, sku, server) {}
};

class WindowManagerTest : public ::testing::Test {
protected:
    WindowManagerTest() : mInstaller(TestSupport::TestContent(512 * 1024)) {}

    // The server offers version 2.0 of "prod" with mInstaller as its zip installer, which it breaks
    // off `drops` times (48 KiB into each answer; with `samePlace`, 48 KiB into the file, so that a
    // resumed download gets no further) before it serves it whole.
    void Serve(int drops, bool samePlace = false)
    {
        const std::string resources =
            "{\"resources\": [{\"product_sku\": \"prod\", \"name\": \"Prod\", "
            "\"version\": \"2.0\", \"permalink\": \"" +
            mServer.Url("/files/prod.zip") + "\", \"resources_site_link\": \"http://example.invalid/\", \"size\": \"" +
            std::to_string(mInstaller.size()) + "\", \"checksum\": \"" + TestSupport::Md5(mInstaller) + "\"}]}";
        mServer.Route("/api/resources/soft/prod/mac/latest", Reply::Text(200, resources));
        mServer.Route("/api/resources/soft/nothing/mac/latest", Reply::Text(200, "{\"resources\": []}"));
        mServer.Route("/files/prod.zip", [this, drops, samePlace](const TestSupport::RecordedRequest& request) {
            Reply reply = Reply::ForRange(mInstaller, request);
            std::size_t from = 0;
            if (samePlace && request.HasHeader("Range"))
                from = std::stoul(request.Header("Range").substr(6));
            if (mDownloads++ < drops)
                reply.dropAfter = from < 48 * 1024 ? 48 * 1024 - from : 0;
            return reply;
        });
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(mServer.Port()); }

    TestSupport::TempDir mHome;
    TestSupport::ScopedHome mScopedHome{mHome.Str()};
    std::string mInstaller;  // not a zip archive unless a test makes it one
    std::atomic<int> mDownloads{0};
    TestSupport::TestHttpServer mServer;  // stopped before the members its routes use
};

TEST_F(WindowManagerTest, ACompletedInstallQuitsWithRelaunch)
{
    SystemTools::StoredZipWriter zip;
    zip.AddDirectory("Prod/");
    zip.AddFile("Prod/readme.txt", "version 2.0");
    mInstaller = zip.Bytes();
    Serve(0);
    ManagerWindow window("prod", Host());
    window.Init();

    ASSERT_TRUE(RunMessageLoopUntil([&] { return window.mQuitRequests > 0; })) << window.Panel().GetMessage();
    EXPECT_TRUE(window.ShouldRelaunch());
    EXPECT_TRUE(window.InstallLaunched());
    const std::string downloads = mHome.Str() + "/Downloads/";
    EXPECT_EQ(TestSupport::ReadFile(downloads + "Prod/readme.txt"), "version 2.0");
    // The installer and its confirm file are gone once installed.
    EXPECT_FALSE(boost::filesystem::exists(downloads + "prod.zip"));
    EXPECT_FALSE(boost::filesystem::exists(downloads + "prod.zip.confirm"));
}

TEST_F(WindowManagerTest, FiveBrokenDownloadsAreRestartedAndTheInstallRuns)
{
    Serve(5);
    ManagerWindow window("prod", Host());
    window.Init();

    // The download completes, the silent install is launched and its failure offers the choice.
    ASSERT_TRUE(RunMessageLoopUntil([&] { return window.Panel().GetMessage() == "Install failed."; }))
        << window.Panel().GetMessage() << ", downloads " << mDownloads;
    EXPECT_EQ(mDownloads, 6);
    EXPECT_EQ(window.mPauses, 5);
    EXPECT_TRUE(window.InstallLaunched());
    EXPECT_EQ(window.mQuitRequests, 0);
    EXPECT_FALSE(window.ShouldRelaunch());
    EXPECT_FALSE(FindProgressBar(window.Panel())->isVisible());
    EXPECT_TRUE(FindButton(window.Panel(), "Launch Installer")->isVisible());
    EXPECT_EQ(TestSupport::ReadFile(mHome.Str() + "/Downloads/prod.zip"), mInstaller);
}

// Breaks spread over the download each get further: they are not breaks in a row.
TEST_F(WindowManagerTest, BreaksThatEachGetFurtherNeverEndTheUpdate)
{
    Serve(8);
    ManagerWindow window("prod", Host());
    window.Init();

    ASSERT_TRUE(RunMessageLoopUntil([&] { return window.Panel().GetMessage() == "Install failed."; }))
        << window.Panel().GetMessage() << ", downloads " << mDownloads;
    EXPECT_EQ(mDownloads, 9);
    EXPECT_EQ(window.mPauses, 8);
    EXPECT_EQ(TestSupport::ReadFile(mHome.Str() + "/Downloads/prod.zip"), mInstaller);
}

TEST_F(WindowManagerTest, TheSixthBreakInARowEndsTheUpdate)
{
    Serve(6, true);
    ManagerWindow window("prod", Host());
    window.Init();

    ASSERT_TRUE(RunMessageLoopUntil([&] { return window.mQuitRequests > 0; })) << window.Panel().GetMessage();
    EXPECT_EQ(window.Panel().GetMessage(), "Update failed.");
    EXPECT_EQ(mDownloads, 6);
    EXPECT_EQ(window.mPauses, 5);
    EXPECT_FALSE(window.InstallLaunched());
    EXPECT_FALSE(window.ShouldRelaunch());
}

// After the failed install the manager asks the server about the product again; the server never
// answers. With hour-long limits only a stop ends that question: the window's thread goes on
// (the failure is shown), and closing the window stops the question and joins its worker.
TEST_F(WindowManagerTest, AServerThatNeverAnswersHoldsNeitherTheWindowNorItsEnd)
{
    UpdateManager::TransferLimits hourLong;
    hourLong.connectTimeout = hourLong.headTimeout = hourLong.lowSpeedTime = std::chrono::hours(1);
    TestSupport::ScopedSetting<UpdateManager::TransferLimits> limits(UpdateManager::TransferLimitsSetting(), hourLong);
    TestSupport::ScopedSetting<std::chrono::milliseconds> answer(UpdateManager::ResourceAnswerTimeoutSetting(),
                                                                 std::chrono::hours(1));
    const std::string resources = "/api/resources/soft/prod/mac/latest";
    const auto asked = [&] {
        std::size_t count = 0;
        for (const TestSupport::RecordedRequest& request : mServer.Requests())
            count += request.path == resources ? 1 : 0;
        return count;
    };
    TestSupport::ScopedLogThreshold requests("web", info);  // a stop is logged at info level
    Serve(0);
    TestSupport::LogCapture log;
    auto window = std::make_unique<ManagerWindow>("prod", Host());
    window->Init();
    // The first answer is taken in by the timer; only the questions after it go unanswered.
    ASSERT_TRUE(RunMessageLoopUntil([&] { return window->Panel().GetMessage() != "Checking for updates..."; }));
    mServer.Route(resources, Reply::RepeatedInterim("HTTP/1.1 200 OK\r\nContent-", std::chrono::hours(1)));

    ASSERT_TRUE(RunMessageLoopUntil([&] { return window->Panel().GetMessage() == "Install failed." && asked() == 2; }))
        << window->Panel().GetMessage();
    EXPECT_TRUE(FindButton(window->Panel(), "Launch Installer")->isVisible());

    const auto closing = std::chrono::steady_clock::now();
    window.reset();
    std::cout
        << "the window closed in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count()
        << " ms\n";
    EXPECT_TRUE(log.Contains("Request stopped: "));
}

// The run's report tells what the manager saw: the release offered, and the bytes this run received,
// those of broken transfers included.
TEST_F(WindowManagerTest, TheReportTellsTheReleaseAndTheBytesOfTheRun)
{
    SystemTools::StoredZipWriter zip;
    zip.AddDirectory("Prod/");
    zip.AddFile("Prod/readme.txt", "version 2.0");
    const std::string archive = zip.Bytes();
    const std::string notAnArchive = mInstaller;
    const struct {
        const char* name;
        const std::string& installer;
        int drops;
        const char* outcome;
        const char* reason;
        std::uint64_t bytes;
    } rows[] = {
        // 48 KiB, then five times the 32 KiB from the back-off point to the break.
        {"broken six times in the same place", notAnArchive, 6, UpdateManager::kOutcomeDownloadFailed,
         "download_broke_off", 48 * 1024 + 5 * 32 * 1024},
        {"not an archive", notAnArchive, 0, UpdateManager::kOutcomeInstallFailed, "install_error", notAnArchive.size()},
        {"installed", archive, 0, UpdateManager::kOutcomeInstalled, "", archive.size()},
    };
    for (const auto& row : rows) {
        boost::filesystem::remove_all(mHome.Path() / "Downloads");
        mInstaller = row.installer;
        mDownloads = 0;
        Serve(row.drops, true);
        auto window = std::make_unique<ManagerWindow>("prod", Host());
        const auto reports = window->mReports;
        window->Init();
        ASSERT_TRUE(RunMessageLoopUntil([&] {
            return window->mQuitRequests > 0 || window->Panel().GetMessage() == "Install failed.";
        })) << row.name;
        window.reset();
        ASSERT_EQ(reports->size(), 1u) << row.name;
        const UpdateManager::RunReport& report = reports->front();
        EXPECT_EQ(report.outcome, row.outcome) << row.name;
        EXPECT_EQ(report.reason, row.reason) << row.name;
        EXPECT_EQ(report.from, "0.0") << row.name;
        EXPECT_EQ(report.to, "2.0") << row.name;
        EXPECT_EQ(report.bytes, row.bytes) << row.name;
        EXPECT_FALSE(report.delta) << row.name;
    }
}

TEST_F(WindowManagerTest, AProductTheServerDoesNotKnowEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Serve(0);
    // The answer is taken in by the window's timer, which then ends the process.
    EXPECT_EXIT(
        {
            ManagerWindow window("nothing", Host());
            window.Init();
            RunMessageLoopUntil([] { return false; }, std::chrono::minutes(2));
        },
        ::testing::ExitedWithCode(1), "Nothing was installed: the server named no release of nothing");
}

}  // namespace
}  // namespace Vandrel::Updater
