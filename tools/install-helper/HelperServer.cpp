#include "HelperServer.h"

#include "FileUtils.h"
#include "HelperCommands.h"
#include "HelperVersion.h"
#include "IPCCommon.h"
#include "Process.h"
#include "channel_socket_linux.h"
#include "logger/LogCategories.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

namespace Vandrel::InstallHelper {

namespace {

constexpr int kPollIntervalMs = 500;
constexpr int kSendTimeoutSeconds = 10;

// Runs an accepted command: clean environment, "/" as working folder, no standard input, output onto
// the helper's standard error (its log). Returns the exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv)
{
    Platform::ProcessOptions options;
    options.cleanEnvironment = true;
    options.workingDirectory = "/";
    options.outputToStandardError = true;
    const Platform::ProcessResult result = Platform::RunProcess(argv, options);
    if (!result.started)
        Log(LogCategory::kHelper, error, "Cannot start ", argv.front(), ": ", result.error);
    return result.started ? result.exitStatus : -1;
}

// Writes this process's pid to `path` through a fresh file created exclusively beside it and renamed
// into place: a link planted at `path` is replaced, never followed, and readers never see a
// half-written file.
bool WritePidFile(const std::string& path, std::string& error)
{
    return FileUtils::WriteFileAtomically(path, std::to_string(getpid()) + "\n", 0644, error);
}

// Holds an exclusive lock on the socket folder: the start-up and shutdown of instances that share it
// (an instance and the newer one taking over) take turns, so neither changes the other's files halfway.
class FolderLock {
public:
    explicit FolderLock(int folderFd) : mFd(folderFd)
    {
        while (mFd >= 0 && flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock()
    {
        if (mFd >= 0)
            flock(mFd, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int mFd;
};

// `text` with every control byte written as \xNN, so a refused line cannot forge lines of the log.
std::string Printable(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
        else
            out += c;
    }
    return out;
}

// True when the pid file names this process; a newer instance that took over writes its own.
bool PidFileIsOurs(const std::string& path)
{
    std::ifstream in(path);
    pid_t pid = 0;
    return static_cast<bool>(in >> pid) && pid == getpid();
}

} // namespace

struct ConnectionRegistry {
    std::map<int, std::shared_ptr<std::mutex>> writeLocks;  // connection -> lock of its writes
    int active = 0;
    std::condition_variable ended;
    std::map<std::uint64_t, std::thread> threads;  // every connection thread not yet joined
    std::vector<std::uint64_t> finished;           // threads whose work is done, to be joined
    std::uint64_t nextThread = 0;
};

HelperServer::HelperServer(Platform::ServiceDescription description)
    : mDescription(std::move(description)), mConnections(std::make_unique<ConnectionRegistry>())
{
    if (pipe2(mStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        mStopPipe[0] = mStopPipe[1] = -1;
}

HelperServer::~HelperServer()
{
    JoinConnections(false);
    if (mListenFd >= 0)
        close(mListenFd);
    if (mFolderFd >= 0)
        close(mFolderFd);
    for (const int fd : mStopPipe)
        if (fd >= 0)
            close(fd);
}

bool HelperServer::Listen(std::string& error)
{
    const std::string folder = FileUtils::DirectoryOf(mDescription.socketPath);
    mkdir(folder.c_str(), 0755);
    // O_NOFOLLOW: a symbolic link in place of the folder could be pointed elsewhere once checked.
    mFolderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (mFolderFd < 0 || fstat(mFolderFd, &info) != 0 || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the socket folder " + folder + " must be a folder (not a link) of this user that others cannot write to";
        return false;
    }
    FolderLock lock(mFolderFd);
    // The pid file is in place before the socket can be reached: whoever finds the socket answering
    // and then takes over (writing its own pid file) is never overwritten by this start-up.
    if (!mDescription.pidFile.empty() && !WritePidFile(mDescription.pidFile, error))
        return false;
    mListenFd = Platform::ListenLocalSocket(mDescription.socketPath, 16);
    if (mListenFd < 0 || chmod(mDescription.socketPath.c_str(), 0666) != 0 ||
        lstat(mDescription.socketPath.c_str(), &info) != 0) {
        error = "cannot listen on " + mDescription.socketPath + ": " + std::strerror(errno);
        if (!mDescription.pidFile.empty() && PidFileIsOurs(mDescription.pidFile))
            unlink(mDescription.pidFile.c_str());
        return false;
    }
    mSocketInode = info.st_ino;
    return true;
}

void HelperServer::RequestStop()
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(mStopPipe[1], &byte, 1);
}

bool HelperServer::SocketStillOurs() const
{
    struct stat info;
    return lstat(mDescription.socketPath.c_str(), &info) == 0 && info.st_ino == mSocketInode;
}

void HelperServer::Run()
{
    for (;;) {
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, kPollIntervalMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & POLLIN))
            break;
        if (ready == 0) {
            if (!SocketStillOurs()) {
                Log(LogCategory::kHelper, notice, "The socket ", mDescription.socketPath, " was removed or replaced; stopping");
                break;
            }
            continue;
        }
        const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A peer that stops reading cannot hold a reply's write (and so the shutdown) for long.
        const timeval sendBound{kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
        Admit(fd);
    }
    Shutdown();
}

void HelperServer::Admit(int fd)
{
    Platform::PeerCredentials peer;
    const bool known = Platform::GetPeerCredentials(fd, peer);
    const bool allowed = known && std::find(mDescription.allowedUids.begin(), mDescription.allowedUids.end(),
                                            peer.uid) != mDescription.allowedUids.end();
    if (!allowed) {
        Log(LogCategory::kHelper, warning, "Refused a connection from uid ", peer.uid, " (pid ", peer.pid, ")");
        close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        if (mConnections->active >= kMaxConnections) {
            Log(LogCategory::kHelper, warning, "Refused a connection from pid ", peer.pid, ": too many connections");
            close(fd);
            return;
        }
        mConnections->writeLocks.emplace(fd, std::make_shared<std::mutex>());
        ++mConnections->active;
    }
    JoinConnections(true);
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    const std::uint64_t id = mConnections->nextThread++;
    mConnections->threads.emplace(id, std::thread([this, fd, id] {
        Serve(fd);
        std::lock_guard<std::mutex> done(mConnectionsMutex);
        mConnections->finished.push_back(id);
        mConnections->ended.notify_all();
    }));
}

void HelperServer::JoinConnections(bool finishedOnly)
{
    std::vector<std::thread> joinable;
    {
        std::unique_lock<std::mutex> lock(mConnectionsMutex);
        if (!finishedOnly)
            mConnections->ended.wait(lock, [this] { return mConnections->finished.size() == mConnections->threads.size(); });
        for (const std::uint64_t id : mConnections->finished) {
            joinable.push_back(std::move(mConnections->threads.at(id)));
            mConnections->threads.erase(id);
        }
        mConnections->finished.clear();
    }
    for (std::thread& thread : joinable)
        thread.join();
}

void HelperServer::Serve(int fd)
{
    std::shared_ptr<std::mutex> writeLock;
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        writeLock = mConnections->writeLocks.at(fd);
    }
    Platform::FrameAssembler assembler;
    Platform::Frame frame;
    for (;;) {
        const Platform::ReadStatus status = Platform::ReadFrame(fd, assembler, frame);
        if (status == Platform::ReadStatus::kOversized || status == Platform::ReadStatus::kMalformed)
            Log(LogCategory::kHelper, warning, "Closed a connection that sent ",
                status == Platform::ReadStatus::kOversized ? "an oversized" : "a malformed", " frame");
        if (status != Platform::ReadStatus::kFrame)
            break;
        if (frame.kind != Platform::FrameKind::kRequest) {
            Log(LogCategory::kHelper, notice, "Ignored a message that wants no reply");
            continue;
        }
        const std::string* text = frame.message.GetData(IPC::kPropertyMessage);
        Platform::Frame reply;
        reply.kind = Platform::FrameKind::kReply;
        reply.serial = frame.serial;
        reply.message.SetData(IPC::kPropertyMessage, text ? Answer(*text) : IPC::kRefusedPrefix + "no message");
        std::lock_guard<std::mutex> lock(*writeLock);
        if (!Platform::WriteAllBytes(fd, Platform::FrameCodec::Encode(reply)))
            break;
    }
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    mConnections->writeLocks.erase(fd);
    close(fd);
    --mConnections->active;
}

void HelperServer::Shutdown()
{
    Platform::Frame notice;
    notice.kind = Platform::FrameKind::kTerminationNotice;
    const std::string bytes = Platform::FrameCodec::Encode(notice);
    std::unique_lock<std::mutex> lock(mConnectionsMutex);
    for (const auto& [fd, writeLock] : mConnections->writeLocks) {
        {
            std::lock_guard<std::mutex> writing(*writeLock);  // never in the middle of a reply
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        shutdown(fd, SHUT_RDWR);
    }
    {
        FolderLock folderLock(mFolderFd);
        if (SocketStillOurs())
            unlink(mDescription.socketPath.c_str());
        if (!mDescription.pidFile.empty() && PidFileIsOurs(mDescription.pidFile))
            unlink(mDescription.pidFile.c_str());
    }
    // Connections end once their reads fail; one that runs a command ends when the command does.
    lock.unlock();
    JoinConnections(false);
}

std::string HelperServer::Answer(const std::string& text)
{
    if (text == IPC::kGetVersionCommand)
        return IPC::ReadHelperBundleVersion(mDescription.plistPath);
    const std::string& prefix = IPC::kRunCommandPrefix;
    if (text.compare(0, prefix.size(), prefix) == 0)
        return RunCommand(text.substr(prefix.size()));
    Log(LogCategory::kHelper, warning, "Refused an unknown message");
    return IPC::kRefusedPrefix + "unknown message";
}

std::string HelperServer::RunCommand(const std::string& commandLine)
{
    std::vector<std::string> argv;
    std::string reason;
    if (!ParseRunCommand(commandLine, CommandPrograms{mDescription.installerPath, mDescription.shellPath}, argv,
                         reason)) {
        Log(LogCategory::kHelper, warning, "Refused the command ", Printable(commandLine), ": ", reason);
        return IPC::kRefusedPrefix + reason;
    }
    std::lock_guard<std::mutex> lock(mRunMutex);
    const int status = RunProgram(argv);
    Log(LogCategory::kHelper, info, "Ran ", commandLine, ": status ", status);
    if (status == 0)
        return IPC::kReplyOk;
    if (status < 0)
        return IPC::kFailedPrefix + "cannot start " + argv[0];
    return IPC::kFailedPrefix + "exit status " + std::to_string(status);
}

} // namespace Vandrel::InstallHelper
