#include "ChildProcess.h"

#include "TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace Vandrel::TestSupport {

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& over : overrides)
            replaced = replaced || nameOf(over) == nameOf(text);
        if (!replaced)
            merged.push_back(text);
    }
    for (const std::string& over : overrides) {
        if (over.find('=') != std::string::npos)
            merged.push_back(over);
    }
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::string& folder, const std::string& name)
    : mOutPath(folder + "/" + name + ".out"), mErrPath(folder + "/" + name + ".err")
{
    std::vector<std::string> arguments = argv;
    std::vector<std::string> env = MergedEnvironment(environment);
    std::vector<char*> argPointers = Pointers(arguments);
    std::vector<char*> envPointers = Pointers(env);
    const int out = ::open(mOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(mErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0 && err >= 0 && in >= 0 && !arguments.empty()) {
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argPointers[0], argPointers.data(), envPointers.data());
            ::_exit(127);
        }
    }
    for (int fd : {out, err, in}) {
        if (fd >= 0)
            ::close(fd);
    }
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
        if (const auto end = out.find('\n'); end != std::string::npos)
            return out.substr(0, end);
        if (!Started() || Wait(std::chrono::seconds(0)) || std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::seconds limit)
{
    if (mStatus || !Started())
        return mStatus;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(mPid, &status, WNOHANG);
        if (done == mPid || (done < 0 && errno != EINTR)) {
            mStatus = done < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return mStatus;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ChildProcess::Stop()
{
    if (!Started())
        return -1;
    if (!Wait(std::chrono::seconds(0))) {
        ::kill(mPid, SIGTERM);
        if (!Wait(std::chrono::seconds(10))) {
            ::kill(mPid, SIGKILL);
            Wait(std::chrono::seconds(60));
        }
    }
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

} // namespace Vandrel::TestSupport
