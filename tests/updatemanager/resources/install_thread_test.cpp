#include "FakeService.h"
#include "HelperOverrides.h"
#include "HelperProcess.h"
#include "LogCapture.h"
#include "LogThreshold.h"
#include "MessageChannel.h"
#include "ServiceManagement.h"
#include "TempDir.h"
#include "message_channel_linux.h"
#include "resources/HelperChannel.h"
#include "resources/InstallThread.h"
#include "resources/Installer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::FakeService;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Waits until `condition` holds; false when it still does not after a bound that only a fault reaches.
bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A gate the scripted helper holds its "run " reply behind, so a test decides when a job ends.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, kBound, [this] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

// Reads status and progress of the installers over and over, as the window's timer does, for as
// long as it exists.
class WindowLikeReader {
public:
    explicit WindowLikeReader(const std::deque<Installer>& installers)
        : mThread([this, &installers] {
              while (mReading.load())
                  for (const Installer& installer : installers)
                      EXPECT_EQ(installer.GetProgress(), -1.0) << ToString(installer.GetStatus());
          })
    {
    }
    ~WindowLikeReader()
    {
        mReading.store(false);
        mThread.join();
    }

private:
    std::atomic<bool> mReading{true};
    std::thread mThread;
};

class InstallThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        CSingleton<InstallThread>::releaseInstance();
        mHelperSide = std::make_unique<TestSupport::ScopedHelperSide>(mDir, "1.0.0");
    }

    void TearDown() override
    {
        mGate.Open();
        CSingleton<InstallThread>::releaseInstance();
        mHelper.reset();
        mHelperSide.reset();
    }

    // A helper that answers the version check at once and every "run " once the gate is open.
    void StartGatedHelper()
    {
        mHelper = std::make_unique<FakeService>(mDir.Str() + "/run/com.Vandrel.InstallHelper.sock",
                                                [this](const std::string& request) {
                                                    FakeService::Action action;
                                                    action.text = "1.0.0";
                                                    if (request.rfind("run ", 0) == 0) {
                                                        mGate.Pass();
                                                        action.text = "ok";
                                                    }
                                                    return action;
                                                });
    }

    bool HelperReceivedRun() const
    {
        for (const std::string& request : mHelper->Received())
            if (request.rfind("run ", 0) == 0)
                return true;
        return false;
    }

    // An installer whose job is the given status's: an install of a missing file ends "update needed";
    // an uninstall waits for the gate.
    Installer* MakeInstaller(const std::string& sku, UpdateStatus status)
    {
        mInstallers.emplace_back(ProductKey(sku, "soft"), "", mDir.Path() / (sku + ".pkg"),
                                 mDir.Path() / (sku + "-uninstall.sh"), kUnknown);
        mInstallers.back().SetStatus(status);
        return &mInstallers.back();
    }

    // Takes finished installers until `count` have come back (bounded).
    std::vector<Installer*> Collect(std::size_t count)
    {
        std::vector<Installer*> done;
        InstallThread& thread = CSingleton<InstallThread>::getInstance();
        WaitUntil([&] {
            while (thread.HasOutputCommand())
                done.push_back(thread.PopOutputCommand());
            return done.size() >= count;
        });
        return done;
    }

    TestSupport::TempDir mDir;
    std::unique_ptr<TestSupport::ScopedHelperSide> mHelperSide;
    Gate mGate;
    std::unique_ptr<FakeService> mHelper;
    std::deque<Installer> mInstallers;  // outlive the thread, which TearDown ends
};

}  // namespace

TEST_F(InstallThreadTest, InstallersComeBackInQueueOrderWithTheStatusTheirJobSet)
{
    struct Row {
        const char* sku;
        UpdateStatus queued;
        UpdateStatus expected;
    };
    const Row rows[] = {
        {"first", kInstallInProgress, kUpdateNeeded},  // the file is missing
        {"second", kInstallInProgress, kUpdateNeeded},
        {"available", kInstallerAvailable, kInstallerAvailable},  // no job for other statuses
        {"starting", kInstallerStart, kInstallerStart},
        {"failed", kError, kError},
    };
    InstallThread& thread = CSingleton<InstallThread>::getInstance();
    for (const Row& row : rows)
        MakeInstaller(row.sku, row.queued);
    std::vector<Installer*> done;
    {
        WindowLikeReader reader(mInstallers);
        for (Installer& installer : mInstallers)
            thread.ScheduleInstall(&installer);
        thread.ScheduleInstall(nullptr);
        done = Collect(std::size(rows));
    }
    ASSERT_EQ(done.size(), std::size(rows));
    for (std::size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i]->GetProductKey().mSku, rows[i].sku) << i;
        EXPECT_EQ(done[i]->GetStatus(), rows[i].expected) << rows[i].sku;
    }
    EXPECT_FALSE(thread.HasOutputCommand());
    EXPECT_EQ(thread.PopOutputCommand(), nullptr);
}

TEST_F(InstallThreadTest, StartInstallQueuesOnTheSingletonThread)
{
    Installer* installer = MakeInstaller("product", kInstallInProgress);
    installer->StartInstall();
    const std::vector<Installer*> done = Collect(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], installer);
    EXPECT_EQ(installer->GetStatus(), kUpdateNeeded);
}

TEST_F(InstallThreadTest, ExitAndJoinEndsAfterTheCurrentJobAndLeavesTheWaitingOnes)
{
    TestSupport::LogCapture log;
    TestSupport::ScopedLogThreshold threshold("install", info);
    StartGatedHelper();
    InstallThread& thread = CSingleton<InstallThread>::getInstance();
    Installer* running = MakeInstaller("running", kUninstallInProgress);
    Installer* waiting1 = MakeInstaller("waiting1", kInstallInProgress);
    Installer* waiting2 = MakeInstaller("waiting2", kInstallInProgress);
    thread.ScheduleInstall(running);
    thread.ScheduleInstall(waiting1);
    thread.ScheduleInstall(waiting2);
    ASSERT_TRUE(WaitUntil([this] { return HelperReceivedRun(); }));

    {
        WindowLikeReader reader(mInstallers);
        std::thread stopper([] { Installer::ExitInstall(); });
        EXPECT_TRUE(WaitUntil([&] { return log.Contains("The install thread ends after its current job"); }));
        mGate.Open();
        stopper.join();
    }

    EXPECT_EQ(running->GetStatus(), kUninstallComplete);
    EXPECT_EQ(waiting1->GetStatus(), kInstallInProgress);
    EXPECT_EQ(waiting2->GetStatus(), kInstallInProgress);
    EXPECT_EQ(thread.PopOutputCommand(), running);
    EXPECT_EQ(thread.PopOutputCommand(), nullptr);
}

TEST_F(InstallThreadTest, AThirtyThirdWaitingInstallerIsDropped)
{
    StartGatedHelper();
    InstallThread& thread = CSingleton<InstallThread>::getInstance();
    thread.ScheduleInstall(MakeInstaller("running", kUninstallInProgress));
    ASSERT_TRUE(WaitUntil([this] { return HelperReceivedRun(); }));

    std::vector<Installer*> waiting;
    for (std::size_t i = 0; i < InstallThread::kQueueCapacity; ++i) {
        waiting.push_back(MakeInstaller("waiting" + std::to_string(i), kInstallInProgress));
        thread.ScheduleInstall(waiting.back());
    }
    Installer* dropped = MakeInstaller("dropped", kInstallInProgress);
    thread.ScheduleInstall(dropped);
    mGate.Open();

    // Once a later installer has run, a queued "dropped" would have run before it.
    ASSERT_TRUE(WaitUntil([&] { return waiting.back()->GetStatus() == kUpdateNeeded; }));
    Installer* later = MakeInstaller("later", kInstallInProgress);
    thread.ScheduleInstall(later);
    ASSERT_TRUE(WaitUntil([&] { return later->GetStatus() == kUpdateNeeded; }));
    EXPECT_EQ(dropped->GetStatus(), kInstallInProgress);
    for (Installer* installer : waiting)
        EXPECT_EQ(installer->GetStatus(), kUpdateNeeded) << installer->GetProductKey().mSku;
}

// A job that throws anything ends in "error" with a log line; the thread goes on with the next job.
TEST_F(InstallThreadTest, AJobThatThrowsEndsInErrorAndTheThreadGoesOn)
{
    class Throwing : public Installer {
    public:
        Throwing(const ProductKey& key, bool standard) : Installer(key, "", "", "", kUnknown), mStandard(standard) {}
        void Run() override
        {
            if (mStandard)
                throw std::runtime_error("the job broke");
            throw 42;
        }

    private:
        bool mStandard;
    };
    TestSupport::LogCapture log;
    Throwing standard(ProductKey("standard", "soft"), true);
    Throwing other(ProductKey("other", "soft"), false);
    standard.SetStatus(kInstallInProgress);
    other.SetStatus(kUninstallInProgress);
    Installer* next = MakeInstaller("next", kInstallInProgress);
    InstallThread& thread = CSingleton<InstallThread>::getInstance();
    thread.ScheduleInstall(&standard);
    thread.ScheduleInstall(&other);
    thread.ScheduleInstall(next);
    const std::vector<Installer*> done = Collect(3);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(standard.GetStatus(), kError);
    EXPECT_EQ(other.GetStatus(), kError);
    EXPECT_EQ(next->GetStatus(), kUpdateNeeded);
    EXPECT_TRUE(log.Contains("The job of standard failed: the job broke"));
    EXPECT_TRUE(log.Contains("The job of other failed: unknown exception"));
}
