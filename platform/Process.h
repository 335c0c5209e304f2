#pragma once
// Process: starts a program from an argument vector, never through a shell, and collects its exit
// status and, when asked, its output. RunProcess does it all in one blocking call; ChildProcess keeps a
// started program under the caller's control (check it, signal it, wait for it).
//
// In the child: standard input is /dev/null; standard output and error go, in order of precedence, into
// ProcessResult::output (captureOutput), into `outputFile` (standard error into `errorFile` when that is
// set too), onto the caller's standard error
// (outputToStandardError), or to the caller's own standard output and error. No descriptor other than
// 0-2 is inherited (and 3 when `passedDescriptor` is set), every signal has its default action and none is blocked.
//
// argv[0] is a path; without '/' it is looked up in the PATH the child will get (the clean PATH with
// cleanEnvironment, a PATH given in `environment`, else the caller's).
//
// Thread-safe: any thread may start and wait for its own processes. Output is collected while waiting,
// so a program that leaves a background process holding its output keeps the wait going until that
// process closes it too.

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vandrel::Platform {

struct ProcessOptions {
    bool captureOutput = false;            // collect standard output and error into ProcessResult::output
    bool cleanEnvironment = false;         // only PATH=/usr/sbin:/usr/bin:/sbin:/bin and LANG=C, plus `environment`
    std::vector<std::string> environment;  // "NAME=value" entries replace same-named ones; a bare "NAME" removes it
    std::string workingDirectory;          // empty: the caller's
    std::string outputFile;                // standard output and error written to this file (created or truncated)
    std::string errorFile;                 // with outputFile: standard error written here instead
    bool outputToStandardError = false;    // standard output and error onto the caller's standard error
    int passedDescriptor = -1;             // when >= 0: handed to the program as its descriptor 3
};

struct ProcessResult {
    bool started = false;  // false: the program could not be started (reason in `error`)
    int exitStatus = -1;   // exit code, or 128 + signal number when it was killed
    std::string output;    // when captureOutput
    std::string error;
};

// Runs argv[0] with argv and waits for it to end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A started program owned by this object. Destroying a process that still runs kills it (SIGKILL) and
// reaps it, so no child outlives its owner unnoticed. Not copyable; one thread at a time.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program; false (reason in Result().error) when it cannot start. Only once per object.
    bool Start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    pid_t Pid() const { return mPid; }
    // True while the program has not ended; an ended one is reaped and its status kept.
    bool Running();
    // Sends `signal` to a running program; false when it is no longer running.
    bool Signal(int signal);
    // Waits for the end (collecting the output when captured) and returns the result. Further calls
    // return the same result.
    const ProcessResult& Wait();
    const ProcessResult& Result() const { return mResult; }
    // Leaves a started program running on its own: this object neither kills nor reaps it afterwards,
    // and the program's captured output is no longer read.
    void Detach();

private:
    void Reaped(int status);

    pid_t mPid = -1;
    int mOutputFd = -1;
    ProcessResult mResult;
};

}  // namespace Vandrel::Platform
