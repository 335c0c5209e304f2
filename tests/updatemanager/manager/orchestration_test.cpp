// Downloads and installs driven by ticks, as the updater window drives them, against the loopback
// server with real downloads, the real install thread and real zip extraction.

#include "ManagerTestSupport.h"

#include "HelperOverrides.h"
#include "LogThreshold.h"
#include "StandInSupport.h"
#include "TempDir.h"
#include "TestContent.h"
#include "UpdateManagerMessages.h"
#include "resources/PartialDownload.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::EventRecorder;
using TestSupport::ReadFile;
using TestSupport::RecordedRequest;
using TestSupport::Reply;
using TestSupport::TempDir;
using TestSupport::TestContent;
namespace fs = boost::filesystem;

namespace {

// The two products that the tests add by hand. The type is written as "soft", the same type that
// ResourcePath uses by default.
const ProductKey kA("A1", "soft");
const ProductKey kB("B1", "soft");

class DownloadOrchestrationTest : public TestSupport::ManagerTest {
protected:
    // A manager that downloads one product at a time, with A1 and B1 in its table and a 2.0
    // release of each served.
    std::unique_ptr<Manager> SequentialManagerOfAAndB()
    {
        ServeRelease("A1", "2.0", "A1.zip", TestContent(40000, 'a'));
        ServeRelease("B1", "2.0", "B1.zip", TestContent(40000, 'b'));
        // In kSequential mode only one download runs at a time. Later launches wait in the
        // manager's download queue and start from a tick.
        auto manager = MakeManager(Manager::kSequential);
        manager->AddProduct(kA, "0.0", "");
        manager->AddProduct(kB, "0.0", "");
        return manager;
    }
};

using InstallCycleTest = TestSupport::ManagerTest;

// Counts every request for `path`, whatever its method, resumed range requests included. For
// example, a download fetched once and then forced again counts 2.
std::size_t RequestsFor(const TestSupport::TestHttpServer& server, const std::string& path)
{
    std::size_t count = 0;
    for (const RecordedRequest& request : server.Requests())
        count += request.path == path ? 1 : 0;
    return count;
}

}  // namespace

// A forced download of 300000 bytes, checked tick by tick until the file is verified.
TEST_F(DownloadOrchestrationTest, VerifiedDownloadReportsCompletionThenTheChangeOnTheSameTick)
{
    const std::string content = TestContent(300000, 'a');
    ServeRelease("A1", "2.0", "A1.zip", content);
    const auto manager = MakeManager();
    manager->AddProduct(kA, "0.0", "");
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kForce));
    EXPECT_EQ(StatusOf(*manager, "A1"), kDownloadInProgress);
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));

    EXPECT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
    // On the last tick, exactly two texts are recorded, in this order: the completed progress,
    // then the status change to "installer available".
    EXPECT_EQ(events.OnTick(events.tick),
              (std::vector<std::string>{std::to_string(events.tick) + " progress A1 100 completed",
                                        std::to_string(events.tick) + " changed A1 installer available"}));
    // Every progress event except the last carries a fraction between 0 and 1 with neither flag
    // set; the last event is the completed one checked above.
    for (std::size_t i = 0; i + 1 < events.progress.size(); ++i)
        EXPECT_TRUE(events.progress[i].mProgress >= 0.0 && events.progress[i].mProgress <= 1.0 &&
                    !events.progress[i].mCompleted && !events.progress[i].mInterrupted);
    EXPECT_EQ(ReadFile((Downloads() / "A1.zip").string()), content);
    // The file holds exactly the bytes served, and the ".confirm" file beside it marks the
    // download as verified.
    EXPECT_TRUE(fs::exists(Downloads() / "A1.zip.confirm"));

    // Without kForce a verified download is not fetched again; with it, it is deleted and fetched anew.
    EXPECT_FALSE(manager->LaunchDownload(kA, Manager::kNormal));
    // The refusal line names the product, its "soft/A1" key and the status that blocked the
    // download.
    EXPECT_TRUE(mLog.Contains(std::string(Messages::kAttemptDownload) + "A1 (soft/A1" + Messages::kButStatusIs +
                              "installer available"));
    // The forced relaunch deletes the verified file and fetches it again.
    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kForce));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));
    EXPECT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
    const std::vector<RecordedRequest> requests = mServer.Requests();
    // Two GETs of the file in all. Because the second has no Range header, it did not resume from
    // the old file.
    ASSERT_EQ(RequestsFor(mServer, "/files/A1.zip"), 2u);
    EXPECT_FALSE(requests.back().HasHeader("Range"));
}

// The product is installed at 2.0, the same version as the release served, so its status is
// "up-to-date".
TEST_F(DownloadOrchestrationTest, UpToDateProductIsNotDownloadedWithoutForce)
{
    ServeRelease("A1", "2.0", "A1.zip", "content");
    const auto manager = MakeManager();
    manager->AddProduct(kA, "2.0", "");

    EXPECT_FALSE(manager->LaunchDownload(kA, Manager::kNormal));
    EXPECT_TRUE(
        mLog.Contains(std::string(Messages::kAttemptDownload) + "A1 (soft/A1" + Messages::kButStatusIs + "up-to-date"));
    // Each operation on a product the manager does not hold returns false.
    EXPECT_FALSE(manager->LaunchDownload(ProductKey("none", "soft"), Manager::kForce));
    EXPECT_FALSE(manager->StopDownload(ProductKey("none", "soft"), true));
    EXPECT_FALSE(manager->CancelDownload(ProductKey("none", "soft")));
    // The install is refused because no installer was ever downloaded.
    EXPECT_FALSE(manager->LaunchInstall(kA, true, "", ""));
    // No refusal above fetched the installer, not even once.
    EXPECT_EQ(RequestsFor(mServer, "/files/A1.zip"), 0u);
}

TEST_F(DownloadOrchestrationTest, InterruptedDownloadPausesOnStopAndResumes)
{
    const std::string content = TestContent(200000, 'i');
    std::atomic<int> calls{0};
    // Each request gets the slice its Range asks for. Only the first answer is cut off, after
    // 120000 of the 200000 bytes. The counter is atomic because the handler runs on the server's
    // thread.
    mServer.Route("/files/A1.zip", [&](const RecordedRequest& request) {
        Reply reply = Reply::ForRange(content, request);
        if (calls++ == 0)
            reply.dropAfter = 120000;
        return reply;
    });
    // The resource answer is built by hand because the file route above is a custom handler;
    // ServeRelease would serve the file itself.
    mServer.Route(ResourcePath("A1"),
                  Reply::Text(200, R"({"resources": [)" +
                                       ReleaseElement("A1", "2.0", mServer.Url("/files/A1.zip"), content) + "]}"));
    const auto manager = MakeManager();
    manager->AddProduct(kA, "0.0", "");
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kForce));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));
    // A transfer that breaks off ends as "interrupted", and its last progress event carries that
    // flag.
    ASSERT_EQ(StatusOf(*manager, "A1"), kDownloadInterrupted);
    ASSERT_FALSE(events.progress.empty());
    EXPECT_TRUE(events.progress.back().mInterrupted);
    EXPECT_FALSE(events.progress.back().mCompleted);

    // StopDownload with false turns the interrupted download into "paused". The later Range
    // request shows that the partial file was kept.
    ASSERT_TRUE(manager->StopDownload(kA, false));
    EXPECT_EQ(StatusOf(*manager, "A1"), kDownloadPaused);

    // A normal launch of the paused download continues it rather than starting over.
    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kNormal));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));
    EXPECT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
    // The last request for the file resumed it (the signature is asked for after it).
    const auto requests = mServer.Requests();
    // The search runs from the end, because the signature is requested after the file, so the last
    // request overall is not for the file.
    const auto lastForFile = std::find_if(requests.rbegin(), requests.rend(), [](const RecordedRequest& request) {
        return request.path == "/files/A1.zip";
    });
    ASSERT_NE(lastForFile, requests.rend());
    // A Range starting with "bytes=" shows a resume. The full content matching shows that the
    // resumed slice joined the kept part correctly.
    EXPECT_EQ(lastForFile->Header("Range").compare(0, 6, "bytes="), 0);
    EXPECT_EQ(ReadFile((Downloads() / "A1.zip").string()), content);
}

TEST_F(DownloadOrchestrationTest, ReleaseChangedDuringTheDownloadMovesTheInstallerOnCompletion)
{
    ServeRelease("A1", "2.0", "A1.zip", TestContent(50000, 'p'));
    const auto manager = MakeManager();
    manager->AddProduct(kA, "0.0", "");
    EventRecorder events(*manager);
    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kForce));

    // Release 3.0, under another file name, is served while the 2.0 download runs.
    ServeRelease("A1", "3.0", "A1-3.zip", TestContent(1000, 'q'));
    // The new answer is taken in, but the installer still points at A1.zip, the file being
    // downloaded.
    ASSERT_TRUE(manager->Update(kA));  // the running download keeps its URL and file
    EXPECT_EQ(manager->GetProduct(kA).mInstaller.GetFile(), Downloads() / "A1.zip");
    // Counted after Update, so any further request for the resource would have come from the
    // ticks.
    const std::size_t asked = RequestsFor(mServer, ResourcePath("A1"));

    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));

    // The new release is known already: the tick does not ask the server again.
    EXPECT_EQ(RequestsFor(mServer, ResourcePath("A1")), asked);
    // After completion, the installer points at the 3.0 file, and the status is "update needed",
    // because the file on disk is of 2.0.
    EXPECT_EQ(manager->GetProduct(kA).mInstaller.GetDownloadURL(), mServer.Url("/files/A1-3.zip"));
    EXPECT_EQ(StatusOf(*manager, "A1"), kUpdateNeeded);
    const std::string tick = std::to_string(events.tick);
    // The completed progress is still reported on the last tick, and the change to "update needed"
    // is the last change of that tick.
    EXPECT_EQ(events.Of("progress", events.tick), (std::vector<std::string>{tick + " progress A1 100 completed"}));
    EXPECT_EQ(events.Of("changed", events.tick).back(), tick + " changed A1 update needed");
}

TEST_F(DownloadOrchestrationTest, ConfirmFileThatCannotBeWrittenEndsInDownloadError)
{
    ServeRelease("A1", "2.0", "A1.zip", TestContent(20000, 'c'));
    // A folder holding a user's file stands at the confirm path, so the confirm file cannot be
    // written there.
    const std::string occupant = mHome.WriteFile("Downloads/A1.zip.confirm/keep", "user data");
    const auto manager = MakeManager();
    manager->AddProduct(kA, "0.0", "");
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kNormal));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));

    // The download ends in "download error", the failure is logged, and the folder's content is
    // left untouched.
    EXPECT_EQ(StatusOf(*manager, "A1"), kDownloadError);
    EXPECT_TRUE(mLog.Contains(Messages::kConfirmFailed));
    EXPECT_EQ(ReadFile(occupant), "user data");
    // Exactly two entries remain: A1.zip and the A1.zip.confirm folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(Downloads()), fs::directory_iterator()), 2);  // file + occupant
    // No completed progress was reported, because the download was never verified.
    EXPECT_TRUE(events.Of("progress A1 100").empty());
}

TEST_F(DownloadOrchestrationTest, SequentialDownloadsRunOneAfterTheOther)
{
    const auto manager = SequentialManagerOfAAndB();
    EventRecorder events(*manager);

    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kNormal));
    ASSERT_TRUE(manager->LaunchDownload(kB, Manager::kNormal));
    // B is queued a second time, so the queue holds three entries with A at its head.
    ASSERT_TRUE(manager->LaunchDownload(kB, Manager::kNormal));  // queued twice behind A
    EXPECT_EQ(StatusOf(*manager, "A1"), kDownloadInProgress);
    EXPECT_EQ(StatusOf(*manager, "B1"), kWaitingForOtherDownloads);
    EXPECT_EQ(manager->GetDownloadQueue().size(), 3u);

    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));
    EXPECT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
    // B started on the same tick that verified A. Its two entries remain in the queue.
    EXPECT_EQ(StatusOf(*manager, "B1"), kDownloadInProgress);  // started on the tick that verified A
    EXPECT_EQ(manager->GetDownloadQueue().size(), 2u);

    // B's second entry cannot start once B is verified: it leaves the queue instead of blocking it.
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "B1") != kDownloadInProgress; }));
    // B's second entry left the queue without starting a third download.
    EXPECT_EQ(StatusOf(*manager, "B1"), kInstallerAvailable);
    EXPECT_TRUE(manager->GetDownloadQueue().empty());
}

TEST_F(DownloadOrchestrationTest, CancelOfTheQueueHeadStartsTheNext)
{
    const auto manager = SequentialManagerOfAAndB();
    EventRecorder events(*manager);
    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kNormal));
    ASSERT_TRUE(manager->LaunchDownload(kB, Manager::kNormal));

    // Cancelling the running head deletes its file and starts B at once, without waiting for a
    // tick.
    ASSERT_TRUE(manager->CancelDownload(kA));

    EXPECT_EQ(StatusOf(*manager, "A1"), kUpdateNeeded);
    EXPECT_FALSE(fs::exists(Downloads() / "A1.zip"));
    EXPECT_EQ(StatusOf(*manager, "B1"), kDownloadInProgress);
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "B1") != kDownloadInProgress; }));
    EXPECT_EQ(StatusOf(*manager, "B1"), kInstallerAvailable);
}

// A cancel removes the installer and its confirm file only when they are regular files (a link:
// the link itself). Anything else at either path is reported for what it is and left alone.
TEST_F(DownloadOrchestrationTest, CancelRemovesOnlyRegularFilesAndLinks)
{
    // The link target lives outside the download folder. If any removal followed the link, this
    // user data would change.
    TempDir outside;
    const std::string target = outside.WriteFile("target", "user data");
    struct Row {
        const char* kind;  // what stands at the path: "fifo", "folder", "link" (to a file outside), "file"
        bool removed;
        const char* logged;  // the end of the error line; "" for none
    } rows[] = {
        {"fifo", false, " is not a regular file (a FIFO); it is left as it is"},
        {"folder", false, " is not a regular file (a folder); it is left as it is"},
        {"link", true, ""},
        {"file", true, ""},
    };
    ServeRelease("A1", "2.0", "A1.zip", TestContent(1000, 'f'));
    const auto manager = MakeManager();
    manager->AddProduct(kA, "0.0", "");
    // Every kind is tried at both the installer path and the confirm path. The folder is recreated
    // each time, so only one object stands there.
    for (const char* name : {"A1.zip", "A1.zip.confirm"}) {
        for (const Row& row : rows) {
            const std::string desc = std::string(row.kind) + " at " + name;
            fs::remove_all(Downloads());
            fs::create_directories(Downloads());
            const fs::path path = Downloads() / name;
            const std::string kind = row.kind;
            // A named pipe with owner-only permissions.
            if (kind == "fifo")
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << desc;
            else if (kind == "folder")
                fs::create_directory(path);
            else if (kind == "link")
                fs::create_symlink(target, path);
            else
                mHome.WriteFile("Downloads/" + std::string(name), "partial");
            mLog.Clear();

            // The cancel returns true only when the object at the path was removed.
            EXPECT_EQ(manager->CancelDownload(kA), row.removed) << desc;

            // symlink_status looks at the link itself rather than its target. When the removal
            // succeeds, nothing is left at the path.
            EXPECT_EQ(!fs::exists(fs::symlink_status(path)), row.removed) << desc;
            if (!row.removed) {
                // What was refused still stands with the same type, and exactly one error line
                // names its path and its kind.
                EXPECT_EQ(fs::symlink_status(path).type(), kind == "fifo" ? fs::fifo_file : fs::directory_file) << desc;
                EXPECT_EQ(mLog.Count("Could not delete the download of " + manager->GetProduct(kA).mDescription.mName +
                                     ": " + path.string() + row.logged),
                          1u)
                    << desc;
            } else {
                EXPECT_EQ(StatusOf(*manager, "A1"), kUpdateNeeded) << desc;
            }
            // For a folder, only the line above is logged, with no system error text such as "Is a
            // directory".
            EXPECT_FALSE(mLog.Contains("Is a directory")) << desc;
            // In every case the link's target keeps its content, so no removal went through the
            // link.
            EXPECT_EQ(ReadFile(target), "user data") << desc;
        }
    }
}

TEST_F(DownloadOrchestrationTest, DownloadFolderIsKeptWhileADownloadRuns)
{
    ServeRelease("A1", "2.0", "A1.zip", TestContent(1000, 'd'));
    const auto manager = MakeManager();
    manager->AddProduct(kA, "0.0", "");
    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kNormal));
    std::string directory = (mHome.Path() / "elsewhere").string();

    // The change is refused while a download runs.
    EXPECT_FALSE(manager->SetDownloadDirectory(directory));

    // The argument is not rewritten.
    EXPECT_EQ(directory, (mHome.Path() / "elsewhere").string());
    // The directory in use is unchanged, still the HOME Downloads folder with its trailing slash.
    EXPECT_EQ(manager->GetDownloadDirectory(), mHome.Str() + "/Downloads/");
    // The refused directory is not created.
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(DownloadOrchestrationTest, OperationsOnAnUnknownProductAreRefusedAndLogged)
{
    const auto manager = MakeManager();
    const ProductKey unknown("NOPE", "soft");
    struct Row {
        std::function<bool()> operation;
        // Install and uninstall log a warning, while download and stop log an error. The count of
        // one shows that each refusal logs a single line.
        const char* logged;  // level column and message
    } rows[] = {
        {[&] { return manager->LaunchInstall(unknown, true, "", ""); },
         "| warning | Could not find product info for NOPE while launching install"},
        {[&] { return manager->LaunchUninstall(unknown, true); },
         "| warning | Could not find product info for NOPE while launching uninstall"},
        {[&] { return manager->LaunchDownload(unknown, Manager::kNormal); },
         "| error  | Could not find product info for NOPE while launching download"},
        {[&] { return manager->StopDownload(unknown, true); },
         "| error  | Could not find product info for NOPE while stopping download"},
    };
    for (const Row& row : rows) {
        mLog.Clear();
        EXPECT_FALSE(row.operation()) << row.logged;
        EXPECT_EQ(mLog.Count(row.logged), 1u) << row.logged;
    }
}

TEST_F(DownloadOrchestrationTest, UninstallNeedsAnUninstallerAndNoDownloadOrInstall)
{
    ServeRelease("A1", "2.0", "A1.zip", TestContent(1000, 'u'));
    ServeRelease("B1", "2.0", "B1.zip", TestContent(1000, 'v'));
    const auto manager = MakeManager();
    // A product with an uninstaller script, checked before it is added. B is added by key only, so
    // it has no uninstaller.
    LocalProduct withUninstaller("A1", "soft", "A1", "1.0", "");
    withUninstaller.mUninstallers = {mHome.WriteFile("uninstall.sh", "exit 0\n")};
    withUninstaller.CheckUninstaller();
    manager->AddProduct(withUninstaller);
    manager->AddProduct(kB, "1.0", "");

    // Refused for B because it has no uninstaller.
    EXPECT_FALSE(manager->LaunchUninstall(kB, true));
    EXPECT_TRUE(mLog.Contains(std::string("B1 (B1") + Messages::kUninstallNotAvailable));
    ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kNormal));
    // Refused for A while its download runs, and logged as busy.
    EXPECT_FALSE(manager->LaunchUninstall(kA, true));
    EXPECT_TRUE(mLog.Contains(std::string("A1 (A1") + Messages::kUninstallBusy));

    // Once the download is cancelled, the uninstall is accepted and the status becomes
    // "uninstaller start".
    ASSERT_TRUE(manager->CancelDownload(kA));
    EXPECT_TRUE(manager->LaunchUninstall(kA, true));
    EXPECT_EQ(StatusOf(*manager, "A1"), kUninstallerStart);
}

// What an updater started again finds of an earlier run's download (each manager below is a new
// start): a verified download of the release is used without a transfer, a partial one recorded for
// it is resumed, and one of another release is deleted and fetched anew.
TEST_F(DownloadOrchestrationTest, KeepReleaseUsesOrResumesOnlyTheDownloadOfTheRelease)
{
    // kForce alone would delete and fetch the file again, as an earlier test shows. kKeepRelease
    // makes a download of the same release be used or resumed instead.
    const auto flags = Manager::kForce | Manager::kKeepRelease;
    const std::string content = TestContent(200000, 'k');
    // fetch_sub returns the value before the decrement. With drops set to 1, exactly one answer
    // breaks off; the counter then goes below zero and later answers complete.
    std::atomic<int> drops{0};
    // The release of A1 is `bytes`, under the same name; the next `drops` answers break off.
    const auto serve = [&](const std::string& bytes) {
        // The handler copies `bytes`, so the route keeps serving its content after `serve`
        // returns.
        mServer.Route("/files/A1.zip", [bytes, &drops](const RecordedRequest& request) {
            Reply reply = Reply::ForRange(bytes, request);
            if (drops.fetch_sub(1) > 0)
                reply.dropAfter = 120000;
            return reply;
        });
        mServer.Route(ResourcePath("A1"),
                      Reply::Text(200, R"({"resources": [)" +
                                           ReleaseElement("A1", "2.0", mServer.Url("/files/A1.zip"), bytes) + "]}"));
    };
    // The newest request for the file. The result of find_if is dereferenced, so this is only
    // called after such a request exists.
    const auto lastRequestForFile = [&] {
        const auto requests = mServer.Requests();
        return *std::find_if(requests.rbegin(), requests.rend(),
                             [](const RecordedRequest& request) { return request.path == "/files/A1.zip"; });
    };
    // Each call attaches its own recorder and returns whether the download left "in progress"
    // within the tick limit.
    const auto downloadToTheEnd = [&](Manager& manager) {
        EventRecorder events(manager);
        return TickUntil(manager, events, [&] { return StatusOf(manager, "A1") != kDownloadInProgress; });
    };
    serve(content);

    // A first run breaks off; the next start resumes the partial file of the same release.
    drops = 1;
    {
        // Each manager lives in its own block and is destroyed at its end, so the next one is a
        // fresh start.
        const auto manager = MakeManager();
        manager->AddProduct(kA, "0.0", "");
        ASSERT_TRUE(manager->LaunchDownload(kA, flags));
        ASSERT_TRUE(downloadToTheEnd(*manager));
        ASSERT_EQ(StatusOf(*manager, "A1"), kDownloadInterrupted);
        // The interrupted run left a partial-download record beside the file, which the next start
        // resumes from.
        ASSERT_TRUE(ReadPartialRecord(Downloads() / "A1.zip"));
    }
    {
        const auto manager = MakeManager();
        manager->AddProduct(kA, "0.0", "");
        ASSERT_TRUE(manager->LaunchDownload(kA, flags));
        ASSERT_TRUE(downloadToTheEnd(*manager));
        EXPECT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
        // The next start resumed with a Range request. After completion, the file is whole and its
        // record is removed.
        EXPECT_EQ(lastRequestForFile().Header("Range").compare(0, 6, "bytes="), 0);
        EXPECT_EQ(ReadFile((Downloads() / "A1.zip").string()), content);
        EXPECT_FALSE(fs::exists(PartialRecordPath(Downloads() / "A1.zip")));
    }

    // The verified download is used as it is, and reported.
    {
        const std::size_t before = RequestsFor(mServer, "/files/A1.zip");
        const auto manager = MakeManager();
        manager->AddProduct(kA, "0.0", "");
        EventRecorder events(*manager);
        ASSERT_TRUE(manager->LaunchDownload(kA, flags));
        // The verified download is taken without any tick or transfer, so its single change is
        // recorded on tick 0.
        EXPECT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
        EXPECT_EQ(events.Of("changed"), std::vector<std::string>{"0 changed A1 installer available"});
        EXPECT_EQ(RequestsFor(mServer, "/files/A1.zip"), before);
    }

    // The release is replaced under the same name: the verified download of the old one is deleted,
    // and so is a partial download of the old one at the next start.
    const std::string reissued = TestContent(200000, 'r');
    // The same name and size as before, but different bytes.
    serve(reissued);
    // Two passes: the first meets the verified old download left by the block above, the second a
    // partial old download made just before.
    for (const bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "partial" : "verified");
        // Serving the old content and breaking its first answer leaves a partial record of the old
        // release; the reissue is then served again.
        if (partial) {
            serve(content);
            drops = 1;
            const auto manager = MakeManager();
            manager->AddProduct(kA, "0.0", "");
            ASSERT_TRUE(manager->LaunchDownload(kA, flags));
            ASSERT_TRUE(downloadToTheEnd(*manager));
            ASSERT_EQ(StatusOf(*manager, "A1"), kDownloadInterrupted);
            serve(reissued);
        }
        const auto manager = MakeManager();
        manager->AddProduct(kA, "0.0", "");
        ASSERT_TRUE(manager->LaunchDownload(kA, flags));
        ASSERT_TRUE(downloadToTheEnd(*manager));
        EXPECT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
        // Fetched whole, without a Range request, and the file holds the reissued bytes.
        EXPECT_FALSE(lastRequestForFile().HasHeader("Range"));
        EXPECT_EQ(ReadFile((Downloads() / "A1.zip").string()), reissued);
        // Restores the old release, so the next pass starts from it.
        serve(content);
    }
}

// A cancel (and the window's clean-up after an install) removes every file of the download, the
// signature and the partial-download record included; a link at the signature's name is left alone.
TEST_F(DownloadOrchestrationTest, CancelRemovesTheFilesBesideTheDownload)
{
    ServeRelease("A1", "2.0", "A1.zip", TestContent(50000, 'c'));
    const auto manager = MakeManager();
    manager->AddProduct(kA, "0.0", "");
    EventRecorder events(*manager);
    const fs::path file = Downloads() / "A1.zip";
    // Two passes: one with a plain signature file, one with a link at the signature's name.
    for (const bool link : {false, true}) {
        ASSERT_TRUE(manager->LaunchDownload(kA, Manager::kForce));
        ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "A1") != kDownloadInProgress; }));
        ASSERT_EQ(StatusOf(*manager, "A1"), kInstallerAvailable);
        // A signature left beside it (none is fetched where nothing checks it).
        mHome.WriteFile("Downloads/A1.zip.sig", std::string(64, 's'));
        mHome.WriteFile("Downloads/A1.zip.partial", "{}");
        const std::string target = mHome.WriteFile("target", "kept");
        if (link) {
            // The signature file is replaced by a link to `target`.
            fs::remove(file.string() + ".sig");
            fs::create_symlink(target, file.string() + ".sig");
        }

        ASSERT_TRUE(manager->CancelDownload(kA));
        // The installer, its confirm file and its partial record are all gone.
        for (const char* suffix : {"", ".confirm", ".partial"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + suffix))) << suffix;
        // A plain signature file is removed; a link at that name is left in place, and its target
        // keeps its content.
        EXPECT_EQ(fs::is_symlink(file.string() + ".sig"), link);
        EXPECT_EQ(fs::exists(fs::symlink_status(file.string() + ".sig")), link);
        EXPECT_EQ(ReadFile(target), "kept");
        // Clears the link before the next pass downloads again.
        fs::remove(file.string() + ".sig");
    }
}

// An uninstaller that fails leaves the product examined again, not "uninstall in progress" for good.
TEST_F(DownloadOrchestrationTest, FailedUninstallIsExaminedAgain)
{
    // No helper answers and the administrator prompt is denied: the uninstaller cannot run.
    const TestSupport::ScopedHelperSide helperSide(mHome, "1.0.0");
    ServeRelease("A1", "2.0", "A1.zip", TestContent(1000, 'u'));
    const auto manager = MakeManager();
    LocalProduct withUninstaller("A1", "soft", "A1", "1.0", "");
    withUninstaller.mUninstallers = {mHome.WriteFile("uninstall.sh", "exit 0\n")};
    withUninstaller.CheckUninstaller();
    manager->AddProduct(withUninstaller);
    EventRecorder events(*manager);

    // The uninstall is asked for; it runs on a tick.
    ASSERT_TRUE(manager->LaunchUninstall(kA, true));
    // A status pass before the next tick (here with the server's answer) leaves the uninstall asked for.
    ASSERT_TRUE(manager->Update(kA));
    EXPECT_EQ(StatusOf(*manager, "A1"), kUninstallerStart);
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));
    // The finished event reports a failure flagged as an uninstall. The product returns to "update
    // needed" and can be downloaded again.
    EXPECT_FALSE(events.finished[0].mSuccess);
    EXPECT_TRUE(events.finished[0].mUninstall);
    EXPECT_EQ(StatusOf(*manager, "A1"), kUpdateNeeded);
    EXPECT_TRUE(manager->LaunchDownload(kA, Manager::kNormal));
}

// A zip release installed end to end. The product the scanner finds again in the new version ends
// in success; one added by hand stays at "0.0" and ends in failure.
TEST_F(InstallCycleTest, ZipReleaseIsDownloadedInstalledAndReexamined)
{
    // A stored zip whose only file carries version 2.0.
    SystemTools::StoredZipWriter zip;
    zip.AddDirectory("Zippy/");
    zip.AddFile("Zippy/version.json", R"({"version": "2.0"})");
    ServeRelease("ZIPPY", "2.0", "Zippy.zip", zip.Bytes());
    // The scanner's rule reads the version from the Apps folder that the install below uses, so
    // after the install the scanner finds 2.0.
    const std::string scanner =
        mHome.WriteFile("scanner.json", R"({"version": "1.0", "scanner": [{"sku": "ZIPPY", "name": "Zippy",
                             "rules": [{"json": "<user>Apps/Zippy/version.json"}]}]})");
    // With the scanner, the product is found again after the install. Without it, the product was
    // added by hand at 0.0.
    struct Row {
        std::string scannerFile;
        bool success;
    } rows[] = {{scanner, true}, {"", false}};
    // Install results are logged at notice level, so the threshold lets those lines reach the
    // capture.
    TestSupport::ScopedLogThreshold notices("update_manager", notice);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scannerFile);
        // Each row starts with no installed files and no downloads.
        fs::remove_all(mHome.Path() / "Apps");
        fs::remove_all(Downloads());
        const auto manager = MakeManager(Manager::kParallel, row.scannerFile);
        // Without a scanner, the product is added by hand. With one, Init runs the scan, which
        // finds nothing installed yet, so the status is "update needed" either way.
        if (row.scannerFile.empty())
            manager->AddProduct(ProductKey("ZIPPY", "soft"), "0.0", "");
        else
            manager->Init();
        EventRecorder events(*manager);
        ASSERT_EQ(StatusOf(*manager, "ZIPPY"), kUpdateNeeded);

        ASSERT_TRUE(manager->LaunchDownload("ZIPPY", "soft", Manager::kForce));
        ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "ZIPPY") != kDownloadInProgress; }));
        ASSERT_EQ(StatusOf(*manager, "ZIPPY"), kInstallerAvailable);
        // The install goes into HOME/Apps and is only asked for here; it runs on a later tick.
        ASSERT_TRUE(manager->LaunchInstall("ZIPPY", "soft", true, "", (mHome.Path() / "Apps").string()));
        EXPECT_EQ(StatusOf(*manager, "ZIPPY"), kInstallerStart);
        ASSERT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));

        const std::vector<std::string> changes = events.Of("changed");
        // The index of the first change whose text ends with `suffix`, or the count of changes
        // when none does. The last check therefore requires that "install complete" was found.
        const auto position = [&](const std::string& suffix) {
            return std::find_if(changes.begin(), changes.end(),
                                [&](const std::string& text) {
                                    return text.size() >= suffix.size() &&
                                           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
                                }) -
                   changes.begin();
        };
        EXPECT_LT(position("installer available"), position("install in progress"));
        EXPECT_LT(position("install in progress"), position("install complete"));
        EXPECT_LT(position("install complete"), static_cast<long>(changes.size()));
        EXPECT_EQ(ReadFile((mHome.Path() / "Apps/Zippy/version.json").string()), R"({"version": "2.0"})");
        ASSERT_EQ(events.finished.size(), 1u);
        EXPECT_EQ(events.finished[0].mSuccess, row.success);
        EXPECT_FALSE(events.finished[0].mUninstall);
        // After a success the product is "up-to-date". After a failure it falls back to "installer
        // available".
        EXPECT_EQ(StatusOf(*manager, "ZIPPY"), row.success ? kUpToDate : kInstallerAvailable);
        // The log line names the install of "soft/ZIPPY" and its result.
        EXPECT_TRUE(mLog.Contains(std::string(Messages::kInstallOf) + "soft/ZIPPY' " +
                                  (row.success ? Messages::kSucceeded : Messages::kFailedOrCancelled)));
    }
}

// An install asked for runs on the next tick. Whatever examines the product before that tick (the
// server's answer taken in, the product added again, a download or a cancel asked for) leaves the
// install asked for and its verified file in place: an install that fell back to "installer available"
// would never run, and nothing would report its end.
TEST_F(InstallCycleTest, InstallAskedForRunsWhateverExaminesTheProductBeforeTheNextTick)
{
    const ProductKey key("ZIPPY", "soft");
    SystemTools::StoredZipWriter zip;
    zip.AddDirectory("Zippy/");
    zip.AddFile("Zippy/version.json", R"({"version": "2.0"})");
    ServeRelease("ZIPPY", "2.0", "Zippy.zip", zip.Bytes());
    // Each action runs between LaunchInstall and the next tick. A download and a cancel are
    // refused, because the install is waiting.
    struct Meanwhile {
        const char* name;
        std::function<void(Manager&)> act;
    } const cases[] = {
        {"status pass with the answer", [&](Manager& manager) { EXPECT_TRUE(manager.Update(key)); }},
        {"added again", [&](Manager& manager) { manager.AddProduct(key, "0.0", ""); }},
        {"download", [&](Manager& manager) { EXPECT_FALSE(manager.LaunchDownload(key, Manager::kNormal)); }},
        {"forced download of the release",
         [&](Manager& manager) { EXPECT_FALSE(manager.LaunchDownload(key, Manager::kForce | Manager::kKeepRelease)); }},
        {"cancel", [&](Manager& manager) { EXPECT_FALSE(manager.CancelDownload(key)); }},
    };
    const fs::path apps = mHome.Path() / "Apps";
    for (const Meanwhile& meanwhile : cases) {
        SCOPED_TRACE(meanwhile.name);
        fs::remove_all(apps);
        fs::remove_all(Downloads());
        const auto manager = MakeManager();
        manager->AddProduct(key, "0.0", "");
        EventRecorder events(*manager);
        ASSERT_TRUE(manager->LaunchDownload(key, Manager::kForce));
        ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "ZIPPY") != kDownloadInProgress; }));
        ASSERT_EQ(StatusOf(*manager, "ZIPPY"), kInstallerAvailable);

        // The install is asked for with HOME/Apps as its destination; it runs on the next tick.
        ASSERT_TRUE(manager->LaunchInstall(key, true, "", apps.string()));
        meanwhile.act(*manager);
        EXPECT_EQ(StatusOf(*manager, "ZIPPY"), kInstallerStart);
        // The status is still "installer start", and the verified file's confirm file is still in
        // place.
        EXPECT_TRUE(fs::exists(Downloads() / "Zippy.zip.confirm"));

        ASSERT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));
        EXPECT_EQ(ReadFile((apps / "Zippy/version.json").string()), R"({"version": "2.0"})");
        const std::vector<std::string> changes = events.Of("changed");
        // The install ran and its end was reported as a change to "install complete".
        EXPECT_NE(std::find_if(changes.begin(), changes.end(),
                               [](const std::string& text) {
                                   return text.find("changed ZIPPY install complete") != std::string::npos;
                               }),
                  changes.end());
    }
}
