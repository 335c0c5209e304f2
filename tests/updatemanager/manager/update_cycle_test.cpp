// The update manager's table and update cycle against the loopback resource server.

#include "LogThreshold.h"
#include "ManagerTestSupport.h"
#include "ScopedEnv.h"
#include "ScopedSetting.h"
#include "resources/HttpResourceClient.h"

#include "UpdateManagerMessages.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::EventRecorder;
using TestSupport::ReadFile;
using TestSupport::Reply;
namespace fs = boost::filesystem;

namespace {

using ManagerTableTest = TestSupport::ManagerTest;
using UpdateCycleTest = TestSupport::ManagerTest;
using DownloadDirectoryTest = TestSupport::ManagerTest;

}  // namespace

TEST_F(ManagerTableTest, StartsEmptyWithTheDownloadsFolderOfHome)
{
    const auto manager = MakeManager();
    EXPECT_TRUE(manager->GetProducts().empty());
    EXPECT_EQ(manager->GetDownloadDirectory(), mHome.Str() + "/Downloads/");
    EXPECT_THROW(manager->GetProduct("A", ProductType::kSoft), std::out_of_range);
    EXPECT_FALSE(manager->GetProductOptional(ProductKey("A", ProductType::kSoft)));
    EXPECT_EQ(UpdateManager::UpdateManager::kHelperIdentifier, "com.Vandrel.InstallHelper");
    EXPECT_EQ(UpdateManager::UpdateManager::kHelperName, "InstallHelper");
    EXPECT_EQ(UpdateManager::UpdateManager::kProdServer.compare(0, 8, "https://"), 0);

    manager->SetOnlineMode(false);
    for (const char* sku : {"123", "abc", "45x"})
        manager->AddProduct(ProductKey(sku, ProductType::kSoft), "0.0", "");
    EXPECT_EQ(manager->GetAllProductIds(), (std::set<int>{45, 123}));
    EXPECT_TRUE(manager->GetProductOptional(ProductKey("abc", ProductType::kSoft)));
}

TEST_F(ManagerTableTest, InstallerFileNamesStayInsideTheDownloadFolder)
{
    const auto manager = MakeManager();
    const fs::path folder = manager->GetDownloadDirectory();
    struct Row {
        const char* url;
        fs::path expected;
    } rows[] = {
        {"http://h/path/file.dmg", folder / "file.dmg"},
        {"file.dmg", folder / "file.dmg"},
        {"http://h/get.zip?token=a", folder / "get.zip?token=a"},
        {"http://h/dl?file=sub/x.zip", folder / "x.zip"},
        {"http://h/.hidden.zip", folder / ".hidden.zip"},
        {"http://h/dir/", {}},
        {"http://h/dir/.", {}},
        {"http://h/dir/..", {}},
        {"..", {}},
        {"http://h/..evil.zip", {}},
        {"http://h/dl?file=..", folder / "dl?file=.."},
        {"http://h/a%2F..", folder / "a%2F.."},
        {"", {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(manager->GetOutputFileFromUrl(row.url), row.expected) << row.url;
}

TEST_F(UpdateCycleTest, ProductTheServerKnowsNeedsAnUpdate)
{
    ServeRelease("A1", "2.0", "A1.zip", "content");
    const auto manager = MakeManager();
    EventRecorder events(*manager);

    manager->AddProduct(ProductKey("A1", ProductType::kSoft), "0.0", "");

    const ProductModel& product = manager->GetProduct("A1", ProductType::kSoft);
    EXPECT_EQ(product.mInstaller.GetStatus(), kUpdateNeeded);
    EXPECT_EQ(product.mDescription.mName, "A1");
    EXPECT_EQ(product.mDescription.mVersion, "0.0");
    EXPECT_EQ(product.mDescription.mLatestVersion, "2.0");
    EXPECT_EQ(product.mInstaller.GetFile(), Downloads() / "A1.zip");
    EXPECT_EQ(events.texts, (std::vector<std::string>{"0 changed A1 update needed", "0 list"}));

    // A second add replaces the local description and keeps one entry, without a new first-set-up event.
    manager->AddProduct(ProductKey("A1", ProductType::kSoft), "2.0", "/opt/a1");
    EXPECT_EQ(manager->GetProducts().size(), 1u);
    EXPECT_EQ(StatusOf(*manager, "A1"), kUpToDate);
    EXPECT_EQ(manager->GetProduct("A1", ProductType::kSoft).mDescription.mInstallDirectory, "/opt/a1");
    EXPECT_EQ(events.Of("changed").size(), 1u);
    EXPECT_EQ(events.Of("list").size(), 2u);
}

TEST_F(UpdateCycleTest, BackgroundUpdateTakesItsAnswerInOnATick)
{
    const ProductKey key("A1", ProductType::kSoft);
    ServeRelease("A1", "2.0", "A1.zip", "content");
    const auto manager = MakeManager();
    manager->AddProduct(key, "2.0", "");
    ASSERT_EQ(StatusOf(*manager, "A1"), kUpToDate);
    EventRecorder events(*manager);

    ServeRelease("A1", "3.0", "A1-3.zip", "newer");
    ASSERT_TRUE(manager->UpdateInBackground(key));
    EXPECT_TRUE(manager->IsAskingServer());
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return !manager->IsAskingServer(); }));

    EXPECT_EQ(StatusOf(*manager, "A1"), kUpdateNeeded);
    EXPECT_EQ(manager->GetProduct(key).mInstaller.GetFile(), Downloads() / "A1-3.zip");
    // The version goes with the file: an install of it records 3.0 as installed.
    EXPECT_EQ(manager->GetProduct(key).mInstaller.GetLatestVersion(), "3.0");
    const std::string tick = std::to_string(events.tick);
    EXPECT_EQ(events.Of("changed"), (std::vector<std::string>{tick + " changed A1 update needed"}));
    EXPECT_FALSE(manager->UpdateInBackground(ProductKey("NOPE", ProductType::kSoft)));
    EXPECT_FALSE(manager->IsAskingServer());
}

// The window's thread drives the manager: a server that never answers must not hold a tick, and
// the manager's end must stop the question and join its worker. The limits are an hour long, so
// only the stop can end the request; a manager that waited for it would hang the test.
TEST_F(UpdateCycleTest, BackgroundUpdateNeverHoldsTheTicksAndEndsWithTheManager)
{
    TransferLimits hourLong;
    hourLong.connectTimeout = hourLong.headTimeout = hourLong.lowSpeedTime = std::chrono::hours(1);
    TestSupport::ScopedSetting<TransferLimits> limits(TransferLimitsSetting(), hourLong);
    TestSupport::ScopedSetting<std::chrono::milliseconds> answer(ResourceAnswerTimeoutSetting(), std::chrono::hours(1));
    TestSupport::ScopedLogThreshold requests("web", info);  // a stop is logged at info level
    const ProductKey key("A1", ProductType::kSoft);
    ServeRelease("A1", "2.0", "A1.zip", "content");
    auto manager = MakeManager();
    manager->AddProduct(key, "0.0", "");
    mServer.Route(ResourcePath("A1"), Reply::RepeatedInterim("HTTP/1.1 200 OK\r\nContent-", std::chrono::hours(1)));
    const std::size_t before = mServer.RequestCount();

    ASSERT_TRUE(manager->UpdateInBackground(key));
    const auto asked = std::chrono::steady_clock::now();
    {
        EventRecorder events(*manager);
        while (mServer.RequestCount() == before)
            Tick(*manager, events);
        for (int i = 0; i < 5; ++i)
            Tick(*manager, events);
    }
    EXPECT_TRUE(manager->IsAskingServer());
    EXPECT_EQ(StatusOf(*manager, "A1"), kUpdateNeeded);

    const auto ending = std::chrono::steady_clock::now();
    manager.reset();
    const auto ended = std::chrono::steady_clock::now();
    std::cout << "question asked after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(ending - asked).count()
              << " ms of ticks; the manager ended in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(ended - ending).count() << " ms\n";
    EXPECT_TRUE(mLog.Contains("Request stopped: "));
    EXPECT_FALSE(mLog.Contains(Messages::kCouldNotConnect));
}

TEST_F(UpdateCycleTest, ServerAnswersThatNameNoProductOfTheTableChangeNothing)
{
    mServer.Route(ResourcePath("NOPE"),
                  Reply::Text(200, R"({"resources": [)" + ReleaseElement("OTHER", "2.0", "http://h/o.zip", "x") +
                                       R"(, {"version": "3.0"}]})"));
    const auto manager = MakeManager();

    manager->AddProduct(ProductKey("NOPE", ProductType::kSoft), "0.0", "");

    EXPECT_EQ(StatusOf(*manager, "NOPE"), kUnknown);
    EXPECT_EQ(mLog.Count(std::string(Messages::kUnknownSkuOrId) + "\n[LOG] ## sku = OTHER\n[LOG] ## product_id = "),
              1u);
}

TEST_F(UpdateCycleTest, OfflineMakesNoRequest)
{
    ServeRelease("A1", "2.0", "A1.zip", "content");
    const auto manager = MakeManager();
    manager->SetOnlineMode(false);

    manager->AddProduct(ProductKey("A1", ProductType::kSoft), "0.0", "");

    EXPECT_EQ(StatusOf(*manager, "A1"), kUnknown);
    EXPECT_EQ(mServer.RequestCount(), 0u);
}

TEST_F(UpdateCycleTest, OneRequestPerTypeWithHeadersAndFailuresPerType)
{
    // The firmware answer is no JSON: its product stays unknown, the soft one is still asked.
    mServer.Route(ResourcePath("F1", "firmware"), Reply::Text(200, "not json"));
    mServer.Route("/api/resources/soft/S1;S2/mac/latest",
                  Reply::Text(200, R"({"resources": [)" + ReleaseElement("S2", "1.5", "http://h/s2.zip", "x") + ", " +
                                       R"({"product_sku": "S1", "version": "1.0"}]})"));
    const auto manager = MakeManager();
    manager->AddHeader("X-Api-Key", "secret");

    manager->ProcessProductInfo({LocalProduct("S1", "soft", "S1", "0.0", ""),
                                 LocalProduct("F1", "firmware", "F1", "0.0", ""),
                                 LocalProduct("S2", "soft", "S2", "0.0", "")});
    manager->Update();  // no scanner definition: only the status pass over the table

    ASSERT_EQ(mServer.RequestCount(), 2u);
    EXPECT_EQ(mServer.Requests()[0].path, ResourcePath("F1", "firmware"));
    EXPECT_EQ(mServer.Requests()[1].Header("X-Api-Key"), "secret");
    EXPECT_EQ(mLog.Count(std::string(Messages::kCouldNotGetInfo) + "F1" + Messages::kInvalidResponse), 1u);
    EXPECT_EQ(mLog.Count(std::string(Messages::kCouldNotGetInfo) + "S1" + Messages::kInvalidDescription), 1u);
    EXPECT_EQ(StatusOf(*manager, "F1", "firmware"), kUnknown);
    EXPECT_EQ(StatusOf(*manager, "S1"), kUnknown);
    EXPECT_EQ(StatusOf(*manager, "S2"), kUpdateNeeded);
}

TEST_F(UpdateCycleTest, ConnectionFailureStopsTheOtherTypes)
{
    const auto manager = MakeManager();
    manager->SetHost("127.0.0.1:" + std::to_string(mServer.Port()));
    mServer.Stop();  // nothing listens on the port any more

    manager->ProcessProductInfo({LocalProduct("F1", "firmware", "F1", "0.0", ""),
                                 LocalProduct("M1", "manual", "M1", "0.0", ""),
                                 LocalProduct("S1", "soft", "S1", "0.0", "")});

    EXPECT_EQ(mLog.Count(Messages::kCouldNotConnect), 1u);
}

TEST_F(UpdateCycleTest, ServerTextThatIsNoUrlLeavesTheProductUnknown)
{
    const auto manager = MakeManager();
    manager->SetHost("127.0.0.1:99999");

    EXPECT_NO_THROW(manager->AddProduct(ProductKey("A1", ProductType::kSoft), "0.0", ""));

    EXPECT_EQ(StatusOf(*manager, "A1"), kUnknown);
    EXPECT_TRUE(mLog.Contains(Messages::kRequestFailed));
}

TEST_F(UpdateCycleTest, FilesFoundAtFirstExaminationGiveTheirStatus)
{
    const std::string content(1000, 'x');
    ServeRelease("A1", "2.0", "A1.zip", content);
    const std::string partial = mHome.WriteFile("Downloads/A1.zip", content.substr(0, 300));
    const auto manager = MakeManager();

    manager->AddProduct(ProductKey("A1", ProductType::kSoft), "0.0", "");

    const Installer& installer = manager->GetProduct("A1", ProductType::kSoft).mInstaller;
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), 300);
    EXPECT_EQ(fs::file_size(partial), 300u);
}

TEST_F(UpdateCycleTest, ReleaseWhoseUrlNamesNoFileIsNeverDownloaded)
{
    for (const char* permalink : {"/files/", "/files/.", "/files/..", "/files/..x"}) {
        SCOPED_TRACE(permalink);
        mServer.Route(
            ResourcePath("A1"),
            Reply::Text(200, R"({"resources": [)" + ReleaseElement("A1", "2.0", mServer.Url(permalink), "c") + "]}"));
        TestSupport::TempDir home;
        TestSupport::ScopedHome scopedHome(home.Str());
        const std::string kept = home.WriteFile("Downloads/keep.txt", "user data");
        const std::string besides = home.WriteFile("Downloads/.confirm", "user data");
        const auto manager = MakeManager();
        manager->AddProduct(ProductKey("A1", ProductType::kSoft), "0.0", "");
        const std::size_t requests = mServer.RequestCount();

        EXPECT_FALSE(manager->LaunchDownload("A1", ProductType::kSoft, Manager::kForce));
        EXPECT_FALSE(manager->LaunchDownload("A1", ProductType::kSoft, Manager::kNormal));

        EXPECT_EQ(mServer.RequestCount(), requests);
        EXPECT_EQ(ReadFile(kept), "user data");
        EXPECT_EQ(ReadFile(besides), "user data");
        EXPECT_TRUE(fs::is_directory(home.Path() / "Downloads"));
        EXPECT_TRUE(mLog.Contains(Messages::kNoInstallerFileName));
    }
}

TEST_F(DownloadDirectoryTest, SwitchesOnlyToAFolderThatHoldsFiles)
{
    fs::create_directories(Downloads());
    const std::string fallback = mHome.Str() + "/Downloads/";
    const std::string existing = (mHome.Path() / "existing").string();
    const std::string userFile = mHome.WriteFile("existing/test.txt", "the user's own notes");
    const std::string missing = (mHome.Path() / "missing").string();
    const std::string twoLevels = (mHome.Path() / "no" / "such").string();
    const std::string aFile = mHome.WriteFile("plain-file", "x");
    struct Row {
        std::string directory;
        bool result;
        std::string used;
    } rows[] = {
        {existing, true, existing}, {missing + "/", true, missing + "/"},
        {"", false, fallback},      {twoLevels, false, fallback},
        {aFile, false, fallback},
    };
    for (const Row& row : rows) {
        const auto manager = MakeManager();
        std::string directory = row.directory;
        EXPECT_EQ(manager->SetDownloadDirectory(directory), row.result) << row.directory;
        EXPECT_EQ(directory, row.used) << row.directory;
        EXPECT_EQ(manager->GetDownloadDirectory(), row.used) << row.directory;
    }
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_FALSE(fs::exists(twoLevels));
    EXPECT_EQ(ReadFile(userFile), "the user's own notes");
    EXPECT_EQ(std::distance(fs::directory_iterator(existing), fs::directory_iterator()), 1);
}

TEST_F(DownloadDirectoryTest, NewFolderMovesEveryInstallerFile)
{
    ServeRelease("A1", "2.0", "A1.zip", "content");
    const auto manager = MakeManager();
    manager->AddProduct(ProductKey("A1", ProductType::kSoft), "0.0", "");
    std::string directory = (mHome.Path() / "elsewhere").string();

    ASSERT_TRUE(manager->SetDownloadDirectory(directory));
    EXPECT_TRUE(manager->SetDownloadDirectory(directory));  // the same folder: true at once

    EXPECT_EQ(manager->GetProduct("A1", ProductType::kSoft).mInstaller.GetFile(), fs::path(directory) / "A1.zip");
}
