/*
 * Runs a program for a test through Platform::ChildProcess, with its standard output and error
 * sent to files that Output and Errors read again on each call. FirstLine and Wait poll every 20
 * ms against a steady-clock deadline. Wait keeps the exit status in mStatus once the process has
 * ended, so later calls, Stop and the destructor reuse it instead of asking the process again.
 * Stop sends SIGTERM and, if the process still runs after 10 seconds, SIGKILL followed by a
 * blocking wait.
 */
#include "ChildProcess.h"

#include "TempDir.h"

#include <signal.h>

#include <thread>

namespace Vandrel::TestSupport {

// The file paths are set in the initializer list because the options passed to Start refer to
// them.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::string& folder, const std::string& name)
    : mOutPath(folder + "/" + name + ".out"), mErrPath(folder + "/" + name + ".err")
{
    Platform::ProcessOptions options;
    options.environment = environment;
    options.outputFile = mOutPath;
    options.errorFile = mErrPath;
    // Start's result is not kept; Started reads it back from mProcess.Result().
    mProcess.Start(argv, options);
}

ChildProcess::~ChildProcess()
{
    Stop();
}

std::optional<std::string> ChildProcess::FirstLine(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string out = Output();
        // Only a complete line counts: output without a newline yet keeps the loop waiting.
        if (const auto end = out.find('\n'); end != std::string::npos)
            return out.substr(0, end);
        // Gives up once the process has ended or the deadline has passed; Wait(0) returns at once.
        if (!Started() || Wait(std::chrono::seconds(0)) || std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::seconds limit)
{
    // A cached status is returned as is; a process that never started has none, so nullopt comes
    // back.
    if (mStatus || !Started())
        return mStatus;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!mProcess.Running()) {
            mStatus = mProcess.Result().exitStatus;
            return mStatus;
        }
        // With a zero limit Running is still checked once before giving up.
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ChildProcess::Stop()
{
    if (!Started())
        return -1;
    // A process that has already ended is not signalled.
    if (!Wait(std::chrono::seconds(0))) {
        mProcess.Signal(SIGTERM);
        if (!Wait(std::chrono::seconds(10))) {
            mProcess.Signal(SIGKILL);
            // After SIGKILL the process is waited for without a limit, so it is always reaped.
            mStatus = mProcess.Wait().exitStatus;
        }
    }
    // -1 when no status was obtained.
    return mStatus.value_or(-1);
}

std::string ChildProcess::Output() const
{
    return ReadFile(mOutPath);
}

std::string ChildProcess::Errors() const
{
    return ReadFile(mErrPath);
}

}  // namespace Vandrel::TestSupport
