#include "HelperServer.h"

#include "CommandFiles.h"
#include "FileUtils.h"
#include "HelperCommands.h"
#include "HelperVersion.h"
#include "IPCCommon.h"
#include "KeysDocument.h"
#include "Process.h"
#include "ReleaseStatement.h"
#include "StatementCheck.h"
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
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace Vandrel::InstallHelper {

namespace {

constexpr int kPollIntervalMs = 500;
constexpr int kSendTimeoutSeconds = 10;

// Runs an accepted command: clean environment, "/" as working folder, no standard input, output onto
// the helper's standard error (its log), `file` as its descriptor 3. Returns the exit status, or -1
// when it could not be started.
int RunProgram(const std::vector<std::string>& argv, int file)
{
    Platform::ProcessOptions options;
    options.passedDescriptor = file;
    options.cleanEnvironment = true;
    options.workingDirectory = "/";
    options.outputToStandardError = true;
    const Platform::ProcessResult result = Platform::RunProcess(argv, options);
    if (!result.started)
        Log(LogCategory::kHelper, error, "Cannot start ", argv.front(), ": ", result.error);
    return result.started ? result.exitStatus : -1;
}

constexpr int kListenBacklog = 128;
constexpr int kRefusalLinesPerSecond = 5;

// Writes this process's pid as `name` in the open folder `folderFd`, atomically: a link planted there
// is replaced, never followed, and readers never see a half-written file.
bool WritePidFile(int folderFd, const std::string& name, std::string& error)
{
    if (FileUtils::WriteFileAtomicallyAt(folderFd, name, std::to_string(getpid()) + "\n", 0644, error))
        return true;
    error = "cannot write the pid file " + name + ": " + error;
    return false;
}

// True when the pid file names this process; a newer instance that took over writes its own.
bool PidFileIsOurs(int folderFd, const std::string& name)
{
    const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[32] = {};
    const ssize_t count = read(fd, text, sizeof text - 1);
    close(fd);
    return count > 0 && std::string(text, static_cast<std::size_t>(count)) == std::to_string(getpid()) + "\n";
}

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Holds an exclusive lock (flock) on an open file for its lifetime; it is shared by every instance of
// the helper that opens the same file.
class ExclusiveLock {
public:
    explicit ExclusiveLock(int fd) : mFd(fd)
    {
        while (mFd >= 0 && flock(mFd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~ExclusiveLock()
    {
        if (mFd >= 0)
            flock(mFd, LOCK_UN);
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    int mFd;
};

// The lock of the socket folder's files: the start-up and shutdown of instances that share the folder
// (an instance and the newer one taking over) take turns, so neither changes the other's files halfway.
using FolderLock = ExclusiveLock;
// The lock held for the whole run of a command, across instances: installs never overlap.
using InstallLock = ExclusiveLock;

// The files of both locks, in the socket folder. Only this user can open them: a lock on anything that
// others can open (the folder itself) would let any user hold every instance up.
const char* const kFolderLockName = "folder.lock";
const char* const kInstallLockName = "install.lock";

// Opens (creating it) the lock file `name` in the folder `folderFd`: a regular file of this user that
// only this user can open. -1 with errno set.
int OpenLockFile(int folderFd, const char* name)
{
    const int fd = openat(folderFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
                    ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0))) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Log lines quote a peer's text with PrintableText (HelperCommands.h): it can neither forge lines of the
// log nor flood it.
std::string Printable(const std::string& text)
{
    return PrintableText(text);
}

}  // namespace

struct ConnectionRegistry {
    std::map<int, std::shared_ptr<std::mutex>> writeLocks;  // connection -> lock of its writes
    std::set<int> running;  // connections whose command runs: a shutdown lets them reply first
    bool stopping = false;  // set by the shutdown: no command starts any more
    int active = 0;
    std::condition_variable ended;
    std::map<std::uint64_t, std::thread> threads;  // every connection thread not yet joined
    std::vector<std::uint64_t> finished;           // threads whose work is done, to be joined
    std::uint64_t nextThread = 0;
};

HelperServer::HelperServer(Platform::ServiceDescription description)
    : mDescription(std::move(description)), mConnections(std::make_unique<ConnectionRegistry>())
{
    const auto parseKeys = [](std::vector<Signing::PublicKey> keys, const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            Signing::PublicKey key{};
            std::string error;
            if (Signing::ParsePublicKey(text, key, error))
                keys.push_back(key);
        }
        return keys;
    };
    mSigningKeys = parseKeys(Signing::BuiltInPublicKeys(), mDescription.signingKeys);
    mRootKeys = parseKeys(Signing::BuiltInRootKeys(), mDescription.rootKeys);
    if (pipe2(mStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        mStopPipe[0] = mStopPipe[1] = -1;
    if (pipe2(mSlotPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        mSlotPipe[0] = mSlotPipe[1] = -1;
}

HelperServer::~HelperServer()
{
    JoinConnections(false);
    if (mListenFd >= 0)
        close(mListenFd);
    if (mFolderFd >= 0)
        close(mFolderFd);
    for (const int lock : {mFolderLockFd, mInstallLockFd})
        if (lock >= 0)
            close(lock);
    for (const int fd : {mStopPipe[0], mStopPipe[1], mSlotPipe[0], mSlotPipe[1]})
        if (fd >= 0)
            close(fd);
}

bool HelperServer::OpenSocketFolder(const std::string& folder, std::string& error)
{
    const std::string parent = FileUtils::DirectoryOf(folder);
    const std::string leaf = BaseName(folder);
    // Every folder above is reached without following a link and must be root's or this user's,
    // closed to others; the socket folder itself is this user's alone. Nothing is looked up by path
    // afterwards: the pid file, the install lock and the socket are made relative to the checked folder.
    const int parentFd = OpenCheckedFolder(parent.empty() ? "/" : parent, FileRules{true, geteuid()}, error);
    if (parentFd >= 0) {
        const bool made = mkdirat(parentFd, leaf.c_str(), 0700) == 0;
        mFolderFd = openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(parentFd);
        if (made && mFolderFd >= 0)
            fchmod(mFolderFd, 0755);  // whatever the umask: users reach the socket through it
    }
    struct stat info;
    if (mFolderFd < 0 || fstat(mFolderFd, &info) != 0 || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the socket folder " + folder +
                " must be a folder (not a link) of this user that others cannot write to" +
                (error.empty() ? "" : " (" + error + ")");
        return false;
    }
    mFolderLockFd = OpenLockFile(mFolderFd, kFolderLockName);
    mInstallLockFd = OpenLockFile(mFolderFd, kInstallLockName);
    if (mFolderLockFd < 0 || mInstallLockFd < 0) {
        error = std::string("cannot open the locks in ") + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool HelperServer::Listen(std::string& error)
{
    const std::string folder = FileUtils::DirectoryOf(mDescription.socketPath);
    if (!OpenSocketFolder(folder, error))
        return false;
    if (!mDescription.pidFile.empty() && FileUtils::DirectoryOf(mDescription.pidFile) != folder) {
        error = "the pid file must be in the socket folder " + folder;
        return false;
    }
    mSocketName = BaseName(mDescription.socketPath);
    mPidName = mDescription.pidFile.empty() ? std::string() : BaseName(mDescription.pidFile);
    // An instance taking over from one that runs a command waits until that command has ended:
    // installs never overlap, and the running command's client gets its answer.
    const InstallLock waitForRunningCommand(mInstallLockFd);
    FolderLock lock(mFolderLockFd);
    // The pid file is in place before the socket can be reached: whoever finds the socket answering
    // and then takes over (writing its own pid file) is never overwritten by this start-up.
    if (!mPidName.empty() && !WritePidFile(mFolderFd, mPidName, error))
        return false;
    struct stat info;
    mListenFd = Platform::ListenLocalSocketAt(mFolderFd, mSocketName, kListenBacklog);
    if (mListenFd < 0 || fstatat(mFolderFd, mSocketName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "cannot listen on " + mDescription.socketPath + ": " + std::strerror(errno);
        if (!mPidName.empty() && PidFileIsOurs(mFolderFd, mPidName))
            unlinkat(mFolderFd, mPidName.c_str(), 0);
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
    return fstatat(mFolderFd, mSocketName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_ino == mSocketInode;
}

bool HelperServer::HasRoom()
{
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    return mConnections->active < kMaxConnections;
}

void HelperServer::Run()
{
    for (;;) {
        // With every slot taken, new connections wait in the socket's queue (the peer sees a helper
        // that is there but busy) until a connection ends and frees a slot.
        const bool room = HasRoom();
        pollfd fds[3] = {{mStopPipe[0], POLLIN, 0}, {mSlotPipe[0], POLLIN, 0}, {room ? mListenFd : -1, POLLIN, 0}};
        const int ready = poll(fds, 3, kPollIntervalMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[0].revents & POLLIN))
            break;
        if (fds[1].revents & POLLIN) {
            char bytes[64];
            while (read(mSlotPipe[0], bytes, sizeof bytes) > 0) {}
        }
        if (ready == 0) {
            if (!SocketStillOurs()) {
                Log(LogCategory::kHelper, notice, "The socket ", mDescription.socketPath,
                    " was removed or replaced; stopping");
                break;
            }
            continue;
        }
        // Everyone waiting is taken at once (while there is room), so a flood of connections cannot
        // starve the others.
        while ((fds[2].revents & POLLIN) && HasRoom()) {
            const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno == EINTR)
                continue;
            if (fd < 0)
                break;
            // A peer that stops reading cannot hold a reply's write (and so the shutdown) for long.
            const timeval sendBound{kSendTimeoutSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
            Admit(fd);
        }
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
        close(fd);
        LogRefusal(peer);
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

void HelperServer::LogRefusal(const Platform::PeerCredentials& peer)
{
    // At most a few lines a second, then one line that counts the rest.
    const auto now = std::chrono::steady_clock::now();
    if (now - mRefusalWindow >= std::chrono::seconds(1)) {
        if (mRefusalsUnlogged > 0)
            Log(LogCategory::kHelper, warning, "Refused ", mRefusalsUnlogged, " more connections");
        mRefusalWindow = now;
        mRefusalsLogged = 0;
        mRefusalsUnlogged = 0;
    }
    if (mRefusalsLogged < kRefusalLinesPerSecond) {
        ++mRefusalsLogged;
        Log(LogCategory::kHelper, warning, "Refused a connection from uid ", peer.uid, " (pid ", peer.pid, ")");
    } else {
        ++mRefusalsUnlogged;
    }
}

void HelperServer::JoinConnections(bool finishedOnly)
{
    std::vector<std::thread> joinable;
    {
        std::unique_lock<std::mutex> lock(mConnectionsMutex);
        if (!finishedOnly)
            mConnections->ended.wait(lock,
                                     [this] { return mConnections->finished.size() == mConnections->threads.size(); });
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
    // Admitted peers have known credentials: the user whose rights open the files it names.
    Platform::PeerCredentials peer;
    const bool known = Platform::GetPeerCredentials(fd, peer);
    const Requester requester{peer.uid, peer.gid, peer.groups};
    Platform::FrameAssembler assembler;
    Platform::Frame frame;
    while (known && ReadRequest(fd, assembler, frame) && Reply(fd, *writeLock, frame, requester)) {}
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    mConnections->writeLocks.erase(fd);
    close(fd);
    --mConnections->active;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(mSlotPipe[1], &byte, 1);
}

bool HelperServer::ReadRequest(int fd, Platform::FrameAssembler& assembler, Platform::Frame& frame)
{
    for (;;) {
        const Platform::ReadStatus status =
            Platform::ReadFrame(fd, assembler, frame, static_cast<int>(mDescription.idleTimeoutMs));
        if (status == Platform::ReadStatus::kTimedOut)
            Log(LogCategory::kHelper, notice, "Closed a connection that sent no complete message for ",
                mDescription.idleTimeoutMs, " ms");
        if (status == Platform::ReadStatus::kOversized || status == Platform::ReadStatus::kMalformed)
            Log(LogCategory::kHelper, warning, "Closed a connection that sent ",
                status == Platform::ReadStatus::kOversized ? "an oversized" : "a malformed", " frame");
        if (status != Platform::ReadStatus::kFrame)
            return false;
        if (frame.kind == Platform::FrameKind::kRequest)
            return true;
        Log(LogCategory::kHelper, notice, "Ignored a message that wants no reply");
    }
}

bool HelperServer::Reply(int fd, std::mutex& writeLock, const Platform::Frame& request, const Requester& requester)
{
    const std::string* text = request.message.GetData(IPC::kPropertyMessage);
    const bool command = text && text->compare(0, IPC::kRunCommandPrefix.size(), IPC::kRunCommandPrefix) == 0;
    bool stopping = false;
    if (command) {
        // A command starts only while the service is not stopping, and then runs to its reply.
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        stopping = mConnections->stopping;
        if (!stopping)
            mConnections->running.insert(fd);
    }
    Platform::Frame reply;
    reply.kind = Platform::FrameKind::kReply;
    reply.serial = request.serial;
    reply.message.SetData(IPC::kPropertyMessage, !text      ? IPC::kRefusedPrefix + "no message"
                                                 : stopping ? IPC::kRefusedPrefix + "the helper is stopping"
                                                            : Answer(*text, requester));
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(writeLock);
        written = Platform::WriteAllBytes(fd, Platform::FrameCodec::Encode(reply));
    }
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    mConnections->running.erase(fd);
    return written && !mConnections->stopping;
}

void HelperServer::Shutdown()
{
    Platform::Frame notice;
    notice.kind = Platform::FrameKind::kTerminationNotice;
    const std::string bytes = Platform::FrameCodec::Encode(notice);
    std::unique_lock<std::mutex> lock(mConnectionsMutex);
    mConnections->stopping = true;
    for (const auto& [fd, writeLock] : mConnections->writeLocks) {
        if (mConnections->running.count(fd) != 0)
            continue;  // it ends once its command has run and its client has the answer
        {
            std::lock_guard<std::mutex> writing(*writeLock);  // never in the middle of a reply
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        shutdown(fd, SHUT_RDWR);
    }
    {
        FolderLock folderLock(mFolderLockFd);
        if (SocketStillOurs())
            unlinkat(mFolderFd, mSocketName.c_str(), 0);
        if (!mPidName.empty() && PidFileIsOurs(mFolderFd, mPidName))
            unlinkat(mFolderFd, mPidName.c_str(), 0);
    }
    // Connections end once their reads fail; one that runs a command ends when the command does.
    lock.unlock();
    JoinConnections(false);
}

std::string HelperServer::Answer(const std::string& text, const Requester& requester)
{
    if (text == IPC::kGetVersionCommand)
        return IPC::ReadHelperBundleVersion(mDescription.plistPath);
    const std::string& prefix = IPC::kRunCommandPrefix;
    if (text.compare(0, prefix.size(), prefix) == 0)
        return RunCommand(text.substr(prefix.size()), requester);
    Log(LogCategory::kHelper, warning, "Refused an unknown message");
    return IPC::kRefusedPrefix + "unknown message";
}

std::string HelperServer::RunCommand(const std::string& commandLine, const Requester& requester)
{
    std::vector<std::string> argv;
    ReleaseNaming naming;
    std::string reason;
    const std::string shown = ShownCommand(commandLine);
    const CommandPrograms programs{mDescription.installerPath, mDescription.shellPath};
    const bool parsed = ParseRunCommand(commandLine, programs, argv, naming, reason);
    const bool package = parsed && argv.size() == 6;
    if (!parsed || (package && naming.type.empty())) {
        if (parsed)
            reason = "the install command names no product (-product TYPE SKU)";
        Log(LogCategory::kHelper, warning, "Refused the command ", shown, ": ", reason);
        return IPC::kRefusedPrefix + reason;
    }
    // The file the command runs is opened, checked and copied once; the program gets that copy. One
    // command at a time, from the copy on: at most one file is held in memory.
    std::lock_guard<std::mutex> running(mRunMutex);
    const InstallLock installing(mInstallLockFd);
    RootRecords records;
    Signing::ReleaseStatement statement;
    bool upToDate = false;
    const int file =
        package ? OpenReleasedPackage(argv.back(), naming, requester, records, statement, upToDate, reason)
                : OpenScript(argv.back(), requester, FileRules{true, mDescription.scriptOwner},
                             mDescription.scriptFolders, ReleaseTrust{mSigningKeys, mDescription.maxFileBytes}, reason);
    if (upToDate) {
        Log(LogCategory::kHelper, info, "Ran nothing for ", shown, ": version ", Printable(statement.mVersion), " of ",
            naming.type, " ", naming.sku, " is installed already");
        return IPC::kReplyUpToDate;
    }
    if (file < 0) {
        Log(LogCategory::kHelper, warning, "Refused the command ", shown, ": ", reason);
        return IPC::kRefusedPrefix + reason;
    }
    // The installer gets the package as "/dev/fd/3"; the shell reads the script from there too, with
    // the script's path as its $0, so a script that looks at its own name still sees it.
    if (package)
        argv.back() = kPassedFilePath;
    else
        argv = {argv.front(), "-c", std::string(". ") + kPassedFilePath, argv.back()};
    const int status = RunProgram(argv, file);
    close(file);
    Log(LogCategory::kHelper, info, "Ran ", shown, ": status ", status);
    if (status == 0 && package &&
        !records.RecordInstalled(naming.type, statement.mProductSku,
                                 InstalledRelease{statement.mVersion, statement.mCounter}, reason))
        Log(LogCategory::kHelper, error, "Cannot record version ", Printable(statement.mVersion), " of ", naming.type,
            " ", statement.mProductSku, ": ", reason);
    if (status == 0 && !package && !naming.type.empty() && !RecordUninstalled(records, naming, reason))
        Log(LogCategory::kHelper, error, "Cannot record the uninstall of ", naming.type, " ", naming.sku, ": ", reason);
    if (status == 0)
        return IPC::kReplyOk;
    if (status < 0)
        return IPC::kFailedPrefix + "cannot start " + argv[0];
    return IPC::kFailedPrefix + "exit status " + std::to_string(status);
}

int HelperServer::OpenReleasedPackage(const std::string& path, const ReleaseNaming& naming, const Requester& requester,
                                      RootRecords& records, Signing::ReleaseStatement& statement, bool& upToDate,
                                      std::string& error)
{
    upToDate = false;
    if (mRootKeys.empty() && mSigningKeys.empty()) {
        error = kNoKeyRefusal;
        return -1;
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    PackageFiles files;
    std::vector<Signing::PublicKey> keys;
    if (!records.Open(mDescription.stateFolder, error) || !OpenPackageFiles(path, requester, files, error) ||
        !TrustedReleaseKeys(files, naming, records, now, keys, error))
        return -1;
    const std::string statementName = files.name + Signing::kStatementSuffix;
    const std::optional<SignedBytes> signedStatement =
        !naming.statement.empty() ? SignedBytes{naming.statement, naming.statementSignature} : files.statement;
    if (!signedStatement) {
        error = "no valid statement " + statementName + ": none is beside the package or passed with the command";
        return -1;
    }
    if (!Signing::VerifyReleaseStatement(keys, signedStatement->bytes, signedStatement->signature, statement, error)) {
        error = "no valid statement " + statementName + ": " + error;
        return -1;
    }
    // One product has one record, named by its SKU, whether the command names it by SKU or product id.
    std::optional<InstalledRelease> installed;
    if (!records.Installed(naming.type, statement.mProductSku, installed, error))
        return -1;
    Signing::StatementExpectation expected;
    expected.mType = naming.type;
    expected.mProduct = naming.sku;
    expected.mPlatform = Signing::kNativePlatform;
    expected.mInstaller = files.name;
    expected.mNow = now;
    if (installed && installed->version.empty()) {
        // Uninstalled since: nothing is installed, and no statement older than the last one is taken.
        expected.mHighestCounter = installed->counter;
    } else if (installed) {
        expected.mInstalledVersion = installed->version;
        expected.mInstalledCounter = installed->counter;
    }
    const Signing::StatementCheck check = Signing::CheckStatement(statement, expected);
    if (check.mVerdict != Signing::StatementVerdict::kTake) {
        upToDate = check.mVerdict == Signing::StatementVerdict::kInstalled;
        error = check.mReason;
        return -1;
    }
    return CopyPackage(files, ReleaseTrust{keys, mDescription.maxFileBytes}, statement, error);
}

bool HelperServer::TrustedReleaseKeys(const PackageFiles& files, const ReleaseNaming& naming, RootRecords& records,
                                      std::int64_t now, std::vector<Signing::PublicKey>& keys, std::string& error)
{
    if (mRootKeys.empty()) {
        keys = mSigningKeys;
        if (keys.empty())
            error = kNoKeyRefusal;
        return !keys.empty();
    }
    // The highest version accepted so far: the stored document's, when it still verifies.
    const std::optional<SignedBytes> stored = records.KeysDocument();
    std::uint64_t highest = 0;
    Signing::KeysDocument document;
    std::string ignored;
    if (stored &&
        Signing::VerifySignature(mRootKeys, reinterpret_cast<const unsigned char*>(stored->bytes.data()),
                                 stored->bytes.size(), stored->signature) &&
        Signing::ParseKeysDocument(stored->bytes, document, ignored))
        highest = document.mVersion;
    const std::optional<SignedBytes> offered =
        !naming.keys.empty() ? SignedBytes{naming.keys, naming.keysSignature} : files.keys;
    if (offered) {
        if (!Signing::AcceptKeysDocument(mRootKeys, offered->bytes, offered->signature, now, highest, document,
                                         error)) {
            error = "the keys document offered is refused: " + error;
            return false;
        }
        if (document.mVersion > highest && !records.StoreKeysDocument(*offered, error)) {
            error = "cannot keep the keys document: " + error;
            return false;
        }
    } else if (!stored ||
               !Signing::AcceptKeysDocument(mRootKeys, stored->bytes, stored->signature, now, 0, document, error)) {
        error = "no valid keys document: " + (stored ? error : "none was passed and none is kept");
        return false;
    }
    keys = Signing::UnexpiredKeys(document, now);
    if (keys.empty())
        error = "the keys document lists no current release key";
    return !keys.empty();
}

bool HelperServer::RecordUninstalled(RootRecords& records, const ReleaseNaming& naming, std::string& error)
{
    // The version goes (reinstalling it runs its installer again); the counter stays, so no older
    // statement than the last one installed is accepted afterwards.
    std::optional<InstalledRelease> installed;
    if (!records.Open(mDescription.stateFolder, error) || !records.Installed(naming.type, naming.sku, installed, error))
        return false;
    return !installed ||
           records.RecordInstalled(naming.type, naming.sku, InstalledRelease{"", installed->counter}, error);
}

bool HelperServer::HasMakersKey() const
{
    return !mSigningKeys.empty() || !mRootKeys.empty();
}

}  // namespace Vandrel::InstallHelper
