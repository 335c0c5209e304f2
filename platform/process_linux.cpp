/*
 * Starts external programs with posix_spawn and follows them until they end. Start builds the
 * child's environment, resolves argv[0] against that environment's PATH, sets up the standard
 * descriptors, working folder and signal state through PrepareSpawn, and spawns. The parent keeps
 * the pid and, when output is captured, the read end of a pipe. Running, Signal and Wait all reap
 * through Reaped, which clears the pid and records the exit status, so a pid is never waited for
 * twice. Wait drains captured output before reaping, the destructor kills and reaps a child still
 * running, and RunProcess is Start followed by Wait.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace Vandrel::Platform {

namespace {

// The whole environment of a child started with cleanEnvironment, before the `environment` entries
// are applied.
const char* const kCleanPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kCleanLang = "LANG=C";

// An entry with no '=' is its own name, which is how a bare name in `extra` matches and removes a
// variable.
std::string NameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// The child's environment: the caller's (or the clean one) with `extra` replacing same-named entries;
// an extra entry without '=' only removes its name.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options)
{
    std::vector<std::string> base;
    if (options.cleanEnvironment) {
        base = {kCleanPath, kCleanLang};
    } else {
        for (char** entry = environ; entry && *entry; ++entry)
            base.emplace_back(*entry);
    }
    std::vector<std::string> result;
    // Example: base {"PATH=/a", "HOME=/h"} with environment {"PATH=/b", "HOME"} keeps neither base
    // entry and then appends only "PATH=/b", so the child gets no HOME.
    for (const std::string& entry : base) {
        bool replaced = false;
        for (const std::string& extra : options.environment)
            replaced = replaced || NameOf(extra) == NameOf(entry);
        if (!replaced)
            result.push_back(entry);
    }
    // Replacements come after the kept base entries, in the order given.
    for (const std::string& extra : options.environment)
        if (extra.find('=') != std::string::npos)
            result.push_back(extra);
    return result;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat info {};
    // stat follows links, so a link to an executable regular file counts; access checks against
    // the real user and group ids.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// argv[0] as a path: unchanged when it holds a '/', else the first executable of that name in the
// child's PATH; empty when there is none.
std::string ResolveProgram(const std::string& program, const std::vector<std::string>& environment)
{
    if (program.find('/') != std::string::npos)
        return program;
    // When several PATH entries exist, the last one wins; with none, the search string stays
    // empty.
    std::string path;
    for (const std::string& entry : environment)
        if (entry.rfind("PATH=", 0) == 0)
            path = entry.substr(5);
    std::size_t begin = 0;
    // The <= lets an empty last segment be tried, and an empty folder means the current one:
    // "/usr/bin:" tries "/usr/bin/prog" and then "./prog", and an empty PATH tries only "./prog".
    // std::min turns npos into the string's end.
    while (begin <= path.size()) {
        const std::size_t end = std::min(path.find(':', begin), path.size());
        const std::string folder = path.substr(begin, end - begin);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (IsExecutableFile(candidate))
            return candidate;
        begin = end + 1;
    }
    return {};
}

// The pointers point into `strings`, which must stay alive and unresized until the spawn; the
// trailing null ends the argv or envp array.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Owns a posix_spawn file-action list and attribute set for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Fills `setup` for `options`; `outputWrite` is the write end of the capture pipe or -1.
int PrepareSpawn(SpawnSetup& setup, const ProcessOptions& options, int outputWrite)
{
    // Each later step runs only while `failure` is still 0, so the first error code is the one
    // returned and the remaining actions are skipped.
    int failure = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputWrite >= 0) {
        // dup2 in the child clears the close-on-exec flag the pipe was created with, so the
        // program keeps its stdout and stderr.
        failure = failure ? failure : posix_spawn_file_actions_adddup2(&setup.actions, outputWrite, STDOUT_FILENO);
        failure = failure ? failure : posix_spawn_file_actions_adddup2(&setup.actions, outputWrite, STDERR_FILENO);
    } else if (!options.outputFile.empty()) {
        // O_NOFOLLOW refuses a symbolic link as the file's last component; O_TRUNC drops any
        // earlier content.
        failure = failure ? failure
                          : posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.outputFile.c_str(),
                                                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        // Without an error file, stderr is joined to the file just opened for stdout.
        if (options.errorFile.empty())
            failure =
                failure ? failure : posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
        else
            failure = failure
                          ? failure
                          : posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, options.errorFile.c_str(),
                                                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    } else if (options.outputToStandardError) {
        // stdout goes to the same place as the parent's stderr.
        failure = failure ? failure : posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
    }
    // File actions run in the order added, so the output and error files above are opened relative
    // to the parent's working folder, not this one. addchdir_np and addclosefrom_np are glibc
    // extensions.
    if (!options.workingDirectory.empty())
        failure =
            failure ? failure : posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
    // Descriptors 0 to 2 are kept; a passed descriptor becomes 3 in the child and closing then
    // starts at 4, so no other descriptor of the parent reaches the child.
    int firstClosed = STDERR_FILENO + 1;
    if (options.passedDescriptor >= 0) {
        failure =
            failure ? failure : posix_spawn_file_actions_adddup2(&setup.actions, options.passedDescriptor, firstClosed);
        ++firstClosed;
    }
    failure = failure ? failure : posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstClosed);

    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal gets its default action and none is blocked, so signals the parent ignores or
    // masks are not inherited.
    failure = failure ? failure : posix_spawnattr_setsigdefault(&setup.attributes, &all);
    failure = failure ? failure : posix_spawnattr_setsigmask(&setup.attributes, &none);
    failure =
        failure ? failure : posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return failure;
}

}  // namespace

// Killing and then reaping a child still running leaves no zombie; Wait also drains and closes the
// pipe.
ChildProcess::~ChildProcess()
{
    if (Running()) {
        kill(mPid, SIGKILL);
        Wait();
    }
    if (mOutputFd >= 0)
        close(mOutputFd);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    // One object starts at most one child: `started` stays true after the child is reaped or
    // detached.
    if (mPid > 0 || mResult.started) {
        mResult.error = "the process was already started";
        return false;
    }
    if (argv.empty() || argv[0].empty()) {
        mResult.error = "no program to run";
        return false;
    }
    std::vector<std::string> environment = ChildEnvironment(options);
    // Resolved against the child's environment, so a PATH given in options.environment is the one
    // searched.
    const std::string program = ResolveProgram(argv[0], environment);
    if (program.empty()) {
        mResult.error = argv[0] + ": not found in PATH";
        return false;
    }
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of any other program this process starts; the child gets its
    // write end only through dup2.
    if (options.captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) {
        mResult.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    SpawnSetup setup;
    int failure = PrepareSpawn(setup, options, pipeFds[1]);
    // Pointers needs writable strings, so argv is copied.
    std::vector<std::string> arguments = argv;
    std::vector<char*> argumentPointers = Pointers(arguments);
    std::vector<char*> environmentPointers = Pointers(environment);
    pid_t pid = -1;
    if (failure == 0)
        failure = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argumentPointers.data(),
                              environmentPointers.data());
    // The parent's write end must be closed, or reading the pipe would never reach end-of-file
    // after the child exits.
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    if (failure != 0) {
        if (pipeFds[0] >= 0)
            close(pipeFds[0]);
        // The posix_spawn calls return an error number rather than setting errno, hence
        // strerror(failure).
        mResult.error = program + ": " + std::strerror(failure);
        return false;
    }
    mPid = pid;
    mOutputFd = pipeFds[0];
    mResult.started = true;
    return true;
}

// A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9) gives
// 137.
void ChildProcess::Reaped(int status)
{
    mPid = -1;
    if (WIFEXITED(status))
        mResult.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        mResult.exitStatus = 128 + WTERMSIG(status);
}

// Forgets the child without killing or reaping it, so the destructor leaves it running; captured
// output not yet read is lost.
void ChildProcess::Detach()
{
    mPid = -1;
    if (mOutputFd >= 0)
        close(mOutputFd);
    mOutputFd = -1;
}

bool ChildProcess::Running()
{
    if (mPid <= 0)
        return false;
    int status = 0;
    pid_t reaped = -1;
    // Retried only on EINTR; a result of 0 means the child has not ended.
    while ((reaped = waitpid(mPid, &status, WNOHANG)) < 0 && errno == EINTR) {}
    if (reaped == 0)
        return true;
    // An error other than EINTR also forgets the pid, so later calls stop asking about it.
    if (reaped == mPid)
        Reaped(status);
    else
        mPid = -1;
    return false;
}

bool ChildProcess::Signal(int signal)
{
    // Calling Running first reaps a child that has ended, so no signal is sent to a pid that was
    // already reaped.
    return Running() && kill(mPid, signal) == 0;
}

const ProcessResult& ChildProcess::Wait()
{
    // Output is read to end-of-file before waiting, so a child blocked on a full pipe can still
    // finish; a read error other than EINTR ends reading with what was gathered.
    if (mOutputFd >= 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t count = read(mOutputFd, buffer, sizeof buffer);
            if (count > 0)
                mResult.output.append(buffer, static_cast<std::size_t>(count));
            else if (count == 0 || errno != EINTR)
                break;
        }
        close(mOutputFd);
        mOutputFd = -1;
    }
    // Blocks until the child ends, retrying on EINTR.
    if (mPid > 0) {
        int status = 0;
        pid_t reaped = -1;
        while ((reaped = waitpid(mPid, &status, 0)) < 0 && errno == EINTR) {}
        if (reaped == mPid)
            Reaped(status);
        else
            mPid = -1;
    }
    return mResult;
}

// After a failed start, the result has `started` false and the reason in `error`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    ChildProcess process;
    if (!process.Start(argv, options))
        return process.Result();
    return process.Wait();
}

}  // namespace Vandrel::Platform
