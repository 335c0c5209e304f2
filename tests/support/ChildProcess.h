#pragma once
// ChildProcess: runs a program of the build for a test, with its standard output and error in
// files, so that a test can read what it printed and wait for it to end.
//
// The program gets the test's environment with `environment` entries laid over it ("NAME=value"
// sets, a bare "NAME" removes). A process still running when the object goes is sent SIGTERM and,
// if it does not end soon, SIGKILL; it is always reaped. Used from the test's own thread only.
// Starting and reaping are left to Platform::ChildProcess; this class adds the output files and the
// waits with a time limit that tests need.

#include "Process.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Vandrel::TestSupport {

class ChildProcess {
public:
    // Output goes to <folder>/<name>.out and <folder>/<name>.err.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::string& folder, const std::string& name);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return mProcess.Result().started; }
    // The first line of standard output, once it is complete; none when the process ends without
    // one or `limit` passes.
    std::optional<std::string> FirstLine(std::chrono::seconds limit);
    // The exit status (128 + signal number when a signal ended it); none while it still runs
    // after `limit`.
    std::optional<int> Wait(std::chrono::seconds limit);
    // Sends SIGTERM (then SIGKILL when it does not end within a few seconds) and returns the status.
    int Stop();

    std::string Output() const;
    std::string Errors() const;

private:
    Platform::ChildProcess mProcess;
    std::optional<int> mStatus;
    std::string mOutPath;
    std::string mErrPath;
};

}  // namespace Vandrel::TestSupport
