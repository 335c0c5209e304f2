#include "resources/InstallThread.h"

#include "logger/LogCategories.h"
#include "resources/Installer.h"

#include <chrono>
#include <exception>

namespace Vandrel::UpdateManager {

namespace {
constexpr auto kIdleSleep = std::chrono::milliseconds(500);
}

InstallThread::InstallThread() : mThread(&InstallThread::Run, this)
{
}

InstallThread::~InstallThread()
{
    // No log line here: at process exit the logger may already be gone.
    RequestExit();
    Join();
}

void InstallThread::Run()
{
    Log(LogCategory::kInstall, info, "Start install thread");
    while (!mExit.load()) {
        Installer* installer = nullptr;
        while (!mExit.load() && mInput.pop(installer)) {
            if (installer == nullptr)
                continue;
            RunJob(*installer);
            mOutput.push(installer);  // false when the output queue is full: dropped
        }
        if (mExit.load())
            break;
        std::unique_lock<std::mutex> lock(mIdleMutex);
        mIdleWake.wait_for(lock, kIdleSleep, [this] { return mExit.load(); });
    }
}

void InstallThread::RunJob(Installer& installer)
{
    // An exception that leaves the thread would end the process: the job fails instead.
    try {
        installer.Run();
        return;
    } catch (const std::exception& e) {
        Log(LogCategory::kInstall, error, "The job of ", installer.GetProductKey().mSku, " failed: ", e.what());
    } catch (...) {
        Log(LogCategory::kInstall, error, "The job of ", installer.GetProductKey().mSku, " failed: unknown exception");
    }
    installer.SetStatus(kError);
}

void InstallThread::ScheduleInstall(Installer* installer)
{
    if (installer != nullptr)
        mInput.push(installer);  // false when 32 are waiting: dropped
}

bool InstallThread::HasOutputCommand()
{
    return mOutput.read_available() > 0;
}

Installer* InstallThread::PopOutputCommand()
{
    Installer* installer = nullptr;
    return mOutput.pop(installer) ? installer : nullptr;
}

void InstallThread::ExitAndJoin()
{
    RequestExit();
    Log(LogCategory::kInstall, info, "The install thread ends after its current job");
    Join();
}

void InstallThread::RequestExit()
{
    {
        // Under the idle lock, so that the worker cannot miss the wake-up between its test of the
        // flag and its wait.
        std::lock_guard<std::mutex> lock(mIdleMutex);
        mExit.store(true);
    }
    mIdleWake.notify_all();
}

void InstallThread::Join()
{
    std::lock_guard<std::mutex> lock(mJoinMutex);
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
        mThread.join();
}

}  // namespace Vandrel::UpdateManager
