// The run's report: how each way of ending a run is reported, that it goes once at the end and only
// when the server was reached, and what it tells of the release and the transfer.

#include "GuiTestSupport.h"
#include "ReleaseSelection.h"
#include "ScopedSetting.h"
#include "WindowFixture.h"

#include <functional>
#include <iostream>

namespace Vandrel::Updater {
namespace {

using namespace UpdateManager;

TEST_F(WindowTest, EachEndOfARunIsReportedOnceWithItsOutcomeAndReason)
{
    // The rollout bucket is pinned so that each report's bucket can be checked as 4711.
    TestSupport::ScopedSetting<std::uint32_t> bucket(RolloutBucketSetting(), 4711);
    // The install fails and the user asks for the installer, whose download is needed again.
    const auto failedThenDownloadedAgain = [this](TestWindow& window) {
        Report(kInstallerAvailable, 1.0);
        Report(kError);
        window.Engine().mLaunchInstallResult = false;
        window.Engine().mState.mStatus = kUpdateNeeded;
        window.LaunchManualInstall();
    };
    // before changes the engine ahead of Init; a null outcome means the run must send no report at
    // all.
    const struct {
        const char* name;
        std::function<void(FakeEngine&)> before;  // the engine before Init
        std::function<void(TestWindow&)> run;
        const char* outcome;  // null: nothing is reported
        const char* reason;
    } rows[] = {
        {"installed",
         {},
         [this](TestWindow&) {
             Report(kInstallerAvailable, 1.0);
             Report(kInstallComplete);
         },
         kOutcomeInstalled,
         ""},
        {"up to date", [](FakeEngine& engine) { engine.mState.mStatus = kUpToDate; }, [](TestWindow&) {},
         kOutcomeUpToDate, ""},
        {"download error",
         {},
         [this](TestWindow&) { Report(kDownloadError); },
         kOutcomeDownloadFailed,
         "download_error"},
        {"six breaks in a row",
         {},
         [this](TestWindow&) {
             // Six interruptions in a row end the run as a failed download with
             // download_broke_off.
             for (int i = 0; i < 6; ++i)
                 Report(kDownloadInterrupted, 0.5);
         },
         kOutcomeDownloadFailed,
         "download_broke_off"},
        {"install failed, then quit",
         {},
         [this](TestWindow& window) {
             Report(kInstallerAvailable, 1.0);
             Report(kError);
             window.closeButtonPressed();
         },
         kOutcomeInstallFailed,
         "install_error"},
        {"install failed, then its download again fails",
         {},
         [&](TestWindow& window) {
             failedThenDownloadedAgain(window);
             Report(kDownloadError);
         },
         kOutcomeDownloadFailed,
         "download_error"},
        // The earlier failure no longer ends the run.
        {"install failed, then closed while its download runs again",
         {},
         [&](TestWindow& window) {
             failedThenDownloadedAgain(window);
             Report(kDownloadInProgress, 0.5);
             window.userTriedToCloseWindow();
         },
         kOutcomeCancelled,
         "closed_during_download"},
        {"closed while downloading",
         {},
         [](TestWindow& window) { window.userTriedToCloseWindow(); },
         kOutcomeCancelled,
         "closed_during_download"},
        {"closed during the install",
         {},
         [this](TestWindow& window) {
             Report(kInstallerAvailable, 1.0);
             Report(kInstallInProgress, 1.0, 0.5);
             window.userTriedToCloseWindow();
         },
         kOutcomeCancelled,
         "closed_during_install"},
        {"the server was never reached", [](FakeEngine& engine) { engine.mFacts.mServerAnswered = false; },
         [this](TestWindow&) { Report(kDownloadError); }, nullptr, ""},
    };
    for (const auto& row : rows) {
        mWindow = std::make_unique<TestWindow>(std::make_unique<FakeEngine>());
        FakeEngine& engine = mWindow->Engine();
        // These facts reach every report unchanged: 123456 bytes and a delta update.
        engine.mFacts.mBytesReceived = 123456;
        engine.mFacts.mByDelta = true;
        if (row.before)
            row.before(engine);
        // The report list is taken before Init and read after the window is destroyed.
        const auto reports = mWindow->mReports;
        TestWindow& window = Started();
        row.run(window);
        // A tick after the run's steps must still send nothing; the report appears only when the
        // window is destroyed.
        window.timerCallback();
        EXPECT_TRUE(reports->empty()) << row.name << ": nothing is sent before the run's end";
        mWindow.reset();
        // The row whose server was never reached must stay silent even though the window has been
        // destroyed.
        if (row.outcome == nullptr) {
            EXPECT_TRUE(reports->empty()) << row.name;
            continue;
        }
        ASSERT_EQ(reports->size(), 1u) << row.name;
        const RunReport& report = reports->front();
        EXPECT_EQ(report.outcome, row.outcome) << row.name;
        EXPECT_EQ(report.reason, row.reason) << row.name;
        // Apart from outcome and reason, each field comes from the fake engine and the settings:
        // the channel is "stable" and the versions go from 0.0 to 2.0.
        EXPECT_EQ(report.type, "soft");
        EXPECT_EQ(report.sku, "sku-1");
        EXPECT_EQ(report.channel, "stable");
        EXPECT_EQ(report.from, "0.0");
        EXPECT_EQ(report.to, "2.0");
        EXPECT_TRUE(report.delta);
        EXPECT_EQ(report.bytes, 123456u);
        EXPECT_EQ(report.bucket, 4711u);
        EXPECT_GE(report.seconds, 0.0);
        EXPECT_EQ(report.os, OsWord());
    }
}

// A run that cannot start reports before it ends the process: a release the engine refused is named
// with the engine's code, and a server that named none is refused without one.
TEST_F(WindowTest, ARunThatCannotStartReportsBeforeItEnds)
{
    // The threadsafe style runs each death test in a freshly started copy of the test binary, so
    // the window's threads are not inherited by the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A refusal names the engine's code and the version 2.1 that was refused; without a refusal
    // the release is 2.0. kUpdateNeeded with a download that fails to start reports
    // download_not_started instead of a refusal.
    const struct {
        UpdateStatus status;
        const char* refusal;
        bool downloadStarts;
        const char* report;
    } rows[] = {
        {kUnknown, "statement_refused", true,
         R"("outcome":"refused","channel":"beta","from":"0.0","to":"2.1","reason":"statement_refused")"},
        {kError, "", true, R"("outcome":"refused","channel":"beta","from":"0.0","to":"2.0","reason":"no_release")"},
        {kOsNotSupported, "", true,
         R"("outcome":"refused","channel":"beta","from":"0.0","to":"2.0","reason":"os_not_supported")"},
        {kUpdateNeeded, "", false,
         R"("outcome":"download_failed","channel":"beta","from":"0.0","to":"2.0","reason":"download_not_started")"},
    };
    for (const auto& row : rows) {
        // In each child the report is written to stderr as JSON and Init must end the process with
        // code 1; the pattern matches the expected JSON fragment anywhere in that output.
        EXPECT_EXIT(
            {
                auto engine = std::make_unique<FakeEngine>();
                engine->mState.mStatus = row.status;
                engine->mLaunchDownloadResult = row.downloadStarts;
                engine->mFacts.mChannel = "beta";
                engine->mFacts.mRefusal = row.refusal;
                engine->mFacts.mRefusedVersion = *row.refusal ? "2.1" : "";
                TestWindow window(std::move(engine));
                window.SendReportsTo([](const RunReport& report) { std::cerr << RunReportJson(report) << "\n"; });
                window.Init();
            },
            ::testing::ExitedWithCode(1), std::string(".*") + row.report + ".*")
            << row.report;
    }
}

}  // namespace
}  // namespace Vandrel::Updater
