#pragma once
// A window driven by a scripted engine: FakeEngine holds the product's state that the test sets
// and records the calls the window makes; TestWindow records quit requests and the run's reports
// (which it never sends) and skips the pause after a restarted download. WindowTest builds both with HOME in a temporary folder and reports
// statuses to the window as the manager would.

#include "ScopedEnv.h"
#include "TempDir.h"
#include "UpdaterWindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Vandrel::Updater {

class FakeEngine : public UpdateEngine {
public:
    EventSource<UpdateManager::ProductChangedEvent>& ProductChangedSource() override { return mSource; }
    void AddProduct(const ProductKey& key, const std::string& version, const std::string& installDirectory) override
    {
        Record("AddProduct " + key.mSku + "/" + key.mType + " " + version + " '" + installDirectory + "'");
        mPresent = true;
    }
    ProductState GetProductState(const ProductKey& key) override;
    bool LaunchDownload(const ProductKey&, LaunchDownloadFlag flags) override
    {
        using Manager = UpdateManager::UpdateManager;
        std::string call = "LaunchDownload";
        if (flags == Manager::kNormal)
            call += " normal";
        if ((flags & Manager::kForce) != 0)
            call += " force";
        if ((flags & Manager::kKeepRelease) != 0)
            call += " keep-release";
        Record(call);
        return mLaunchDownloadResult;
    }
    bool LaunchInstall(const ProductKey&, bool silent, const std::string& installerCmdArg,
                       const std::string& installDirectory) override
    {
        Record(std::string("LaunchInstall ") + (silent ? "silent" : "manual") + " '" + installerCmdArg + "' '" +
               installDirectory + "'");
        return mLaunchInstallResult;
    }
    bool CancelDownload(const ProductKey&) override
    {
        Record("CancelDownload");
        return true;
    }
    bool Update(const ProductKey&) override
    {
        Record("Update");
        return true;
    }
    // The timer's calls go to their own list: it runs whenever a test runs the message loop.
    void ProcessState() override { mTickCalls.push_back("ProcessState"); }
    void ProcessCompletedInstallers() override { mTickCalls.push_back("ProcessCompletedInstallers"); }
    RunFacts GetRunFacts(const ProductKey& key) override
    {
        GetProductState(key);  // absent: out_of_range
        return mFacts;
    }

    void Record(const std::string& call) { mCalls.push_back(call); }
    int Count(const std::string& call) const;

    EventSource<UpdateManager::ProductChangedEvent> mSource;
    ProductState mState{UpdateManager::kUpdateNeeded, 0.0, -1.0};
    bool mPresent = false;  // the product is in the table (after AddProduct)
    bool mLaunchDownloadResult = true;
    bool mLaunchInstallResult = true;
    RunFacts mFacts = [] {
        RunFacts facts;
        facts.mServerAnswered = true;
        facts.mOfferedVersion = "2.0";
        return facts;
    }();
    std::vector<std::string> mCalls;
    std::vector<std::string> mTickCalls;
};

class TestWindow : public UpdaterWindow {
public:
    // Without an engine the window drives its own update manager on `server`.
    explicit TestWindow(std::unique_ptr<FakeEngine> engine, const std::string& sku = "sku-1",
                        const std::string& server = "")
        : UpdaterWindow(sku, server, std::move(engine))
    {
        mSendReport = [reports = mReports](const UpdateManager::RunReport& report) { reports->push_back(report); };
    }

    using UpdaterWindow::timerCallback;
    FakeEngine& Engine() { return dynamic_cast<FakeEngine&>(*mEngine); }
    UpdaterPanel& Panel() { return mPanel; }
    bool ShouldQuit() const { return mShouldQuit; }
    bool InstallLaunched() const { return mInstallLaunched; }
    int RetryCount() const { return mRetryCount; }

    void SendReportsTo(std::function<void(const UpdateManager::RunReport&)> send) { mSendReport = std::move(send); }
    void closeButtonPressed() override { ++mQuitRequests; }
    void PauseAfterRetry() override { ++mPauses; }

    int mQuitRequests = 0;
    int mPauses = 0;
    // The reports the run sent; they outlive the window, whose end sends them.
    std::shared_ptr<std::vector<UpdateManager::RunReport>> mReports =
        std::make_shared<std::vector<UpdateManager::RunReport>>();
};

// Collects what is written to std::cout while it lives.
class CaptureStdout {
public:
    CaptureStdout() : mPrevious(std::cout.rdbuf(mText.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(mPrevious); }
    std::string Text() const { return mText.str(); }

private:
    std::ostringstream mText;
    std::streambuf* mPrevious;
};

class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // The window after a successful Init.
    TestWindow& Started();
    // Sets the product's state and fires a product event, as the manager does on a change.
    void Report(UpdateManager::UpdateStatus status, double downloadProgress = 0.0, double installProgress = -1.0);

    TestSupport::TempDir mHome;
    TestSupport::ScopedHome mScopedHome{mHome.Str()};
    std::unique_ptr<TestWindow> mWindow;
};

}  // namespace Vandrel::Updater
