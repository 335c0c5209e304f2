/*
 * Runs a helper program as a child process for tests and stops and reaps it afterwards. The
 * constructor writes a config file from the service description, sends the child's standard error
 * to a log file and its output to /dev/null, and spawns it. It counts the helper as started only
 * once its socket accepts a connection. Running polls without blocking, and Stop sends SIGTERM and
 * waits. Both clear the pid once the child is reaped, so later calls return the recorded exit
 * status instead of signalling a pid that may have been reused.
 */
#include "HelperProcess.h"

#include "ChannelSocket.h"
#include "TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace Vandrel::TestSupport {

bool WaitForSocket(const std::string& path)
{
    // Polls every 10 ms for up to 20 seconds. Each probe connection is closed at once, so the
    // helper sees a connection that carries no message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = Platform::ConnectLocalSocket(path);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void CreateSocketFolder(const std::string& path)
{
    boost::filesystem::create_directories(path);
    // Mode 0755: only the owner may create sockets inside the folder, while everyone else may list
    // and enter it.
    boost::filesystem::permissions(path, boost::filesystem::owner_all | boost::filesystem::group_read |
                                             boost::filesystem::group_exe | boost::filesystem::others_read |
                                             boost::filesystem::others_exe);
}

HelperProcess::HelperProcess(const std::string& program, const Platform::ServiceDescription& description,
                             const std::string& folder)
    : mLogPath(folder + "/helper.log")
{
    const std::string config = folder + "/helper.conf";
    std::ofstream(config) << description.Format();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, mLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {program, "--config", config};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // On failure the pid becomes -1, so mStarted is false and both Running and Stop treat the
    // helper as never started.
    if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    mStarted = mPid > 0 && WaitForSocket(description.socketPath);
}

HelperProcess::~HelperProcess()
{
    Stop();
}

bool HelperProcess::Running()
{
    if (mPid <= 0)
        return false;
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) != mPid)
        return true;
    // Reaped here: the pid is no longer ours to signal.
    mPid = -1;
    mExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

int HelperProcess::Stop()
{
    if (mPid <= 0)
        return mExitStatus;
    kill(mPid, SIGTERM);
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(mPid, &status, 0)) < 0 && errno == EINTR) {
    }
    mPid = -1;
    mExitStatus = reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return mExitStatus;
}

std::string HelperProcess::Log() const
{
    return ReadFile(mLogPath);
}

std::string PlistWithVersion(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.Vandrel.InstallHelper</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" + version + "</string>\n</dict>\n</plist>\n";
}

} // namespace Vandrel::TestSupport
