#pragma once
// HelperProcess: runs the install-helper program in the foreground for a test, with its service
// description and log (standard error) in a folder of the test, and stops it (SIGTERM) when destroyed.

#include "Process.h"
#include "service_description_linux.h"

#include <string>

namespace Vandrel::TestSupport {

class HelperProcess {
public:
    // Writes `description` to <folder>/helper.conf, starts the program and waits (bounded) until its
    // socket accepts connections. Started() tells whether it came up.
    HelperProcess(const std::string& program, const Platform::ServiceDescription& description,
                  const std::string& folder);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool Started() const { return mStarted; }
    pid_t Pid() const { return mProcess.Pid(); }
    // True while the process has not exited (an exited one is reaped).
    bool Running();
    // Sends SIGTERM to a running process and waits for the exit; returns the exit status (-1 when it
    // did not exit normally, or never started).
    int Stop();
    std::string Log() const;

private:
    Platform::ChildProcess mProcess;
    bool mStarted = false;
    std::string mLogPath;
};

// The text of a property list whose "CFBundleVersion" is `version`.
std::string PlistWithVersion(const std::string& version);

// Waits (bounded) until a socket at `path` accepts connections.
bool WaitForSocket(const std::string& path);

// Creates `path` as a folder that only its owner can write to, whatever the umask: the helper
// refuses to listen anywhere else.
void CreateSocketFolder(const std::string& path);

}  // namespace Vandrel::TestSupport
