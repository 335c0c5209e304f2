/*
 * Helpers for running the privileged helper program in a test. HelperProcess writes the
 * description to helper.conf in the given folder, starts the program with --config, sends its
 * output to helper.log, and counts as started only once its socket accepts a connection.
 * WaitForSocket probes by connecting every 10 ms for up to 20 seconds, and CreateSocketFolder
 * makes a folder with mode 0755. Stop ends the helper with SIGTERM and reaps it.
 */
#include "HelperProcess.h"

#include "TempDir.h"
#include "channel_socket_linux.h"

#include <boost/filesystem/operations.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace Vandrel::TestSupport {

bool WaitForSocket(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = Platform::ConnectLocalSocket(path);
        if (fd >= 0) {
            // The connection only probes that the socket is ready and is closed at once.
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
    // owner_all plus read and search for group and others gives mode 0755.
    boost::filesystem::permissions(path, boost::filesystem::owner_all | boost::filesystem::group_read |
                                             boost::filesystem::group_exe | boost::filesystem::others_read |
                                             boost::filesystem::others_exe);
}

HelperProcess::HelperProcess(const std::string& program, const Platform::ServiceDescription& description,
                             const std::string& folder)
    : mLogPath(folder + "/helper.log")
{
    const std::string config = folder + "/helper.conf";
    // The temporary stream is flushed and closed at the end of this statement, before the helper
    // is started and reads it.
    std::ofstream(config) << description.Format();
    Platform::ProcessOptions options;
    options.outputFile = mLogPath;
    // The socket wait runs only when the start succeeded; mStarted is false if the socket does not
    // accept within 20 seconds.
    mStarted = mProcess.Start({program, "--config", config}, options) && WaitForSocket(description.socketPath);
}

HelperProcess::~HelperProcess()
{
    Stop();
}

bool HelperProcess::Running()
{
    return mProcess.Running();
}

int HelperProcess::Stop()
{
    if (!mProcess.Result().started)
        return -1;
    mProcess.Signal(SIGTERM);
    const int status = mProcess.Wait().exitStatus;
    // Statuses of 128 or more, the range ChildProcess.h gives for an end by signal, come back as
    // -1.
    return status >= 128 ? -1 : status;
}

std::string HelperProcess::Log() const
{
    return ReadFile(mLogPath);
}

std::string PlistWithVersion(const std::string& version)
{
    // The version is placed into the XML as given, without escaping.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.Vandrel.InstallHelper</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

}  // namespace Vandrel::TestSupport
