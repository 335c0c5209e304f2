/*
 * Runs the helper program as a separate process inside a temporary folder for each test, and
 * checks its behaviour through raw socket clients. The tests cover which peers it accepts, the
 * replies it gives to messages, broken framing, idle connections, its socket folder, its pid file
 * and a successor taking over. The fixture builds a ServiceDescription that puts the socket, pid
 * file, property list and script folder in that folder and trusts one test signing key. Several
 * tests hand the socket from one instance to another. They use the pid file and /proc/locks to
 * show that only one instance serves at a time and that installs never overlap.
 */
#include "FakeService.h"
#include "HelperProcess.h"
#include "HelperServer.h"
#include "RawClient.h"
#include "TempDir.h"
#include "TestSigningKey.h"
#include "channel_socket_linux.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::Platform;
namespace fs = boost::filesystem;
using TestSupport::RawClient;

namespace {

// Owns the temporary folder and a signing key whose files are written inside it.
class HelperProcessTest : public testing::Test {
protected:
    // Starts the helper so that only the uid `allowed` may connect and only scripts in the test
    // folder signed by mMaker may run. A failed start is reported with the helper's log, but the
    // process is still returned, so the test goes on and fails at its own checks.
    std::unique_ptr<TestSupport::HelperProcess> Start(uid_t allowed)
    {
        ServiceDescription description;
        description.socketPath = SocketPath();
        description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("3.1.4"));
        description.allowedUids = {allowed};
        description.pidFile = mDir.Str() + "/run/helper.pid";
        description.signingKeys = {mMaker.publicKeyHex};
        description.scriptFolders = {mDir.Str()};
        auto helper = std::make_unique<TestSupport::HelperProcess>(HELPER_PROGRAM, description, mDir.Str());
        EXPECT_TRUE(helper->Started()) << helper->Log();
        return helper;
    }

    // Shared by Start and by the tests that build their own description, so clients and helpers
    // meet at the same path.
    std::string SocketPath() const { return mDir.Str() + "/run/helper.sock"; }

    TestSupport::TempDir mDir;
    // Must follow mDir: members are built in declaration order, and this key writes its files into
    // mDir's folder.
    TestSupport::TestSigningKey mMaker{mDir.Str(), "maker"};
};

}  // namespace

TEST_F(HelperProcessTest, RefusesAPeerItsDescriptionDoesNotAllowAndGoesOn)
{
    // The only allowed uid is one above the test's own, so every connection from this process must
    // be refused.
    auto helper = Start(getuid() + 1);
    // Two attempts show that the first refusal does not stop the helper from accepting and
    // refusing the next connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RawClient client(SocketPath());
        EXPECT_EQ(client.Ask("GETVERSION"), "<closed>") << "attempt " << attempt;
    }
    EXPECT_TRUE(helper->Running());
    EXPECT_NE(helper->Log().find("Refused a connection from uid " + std::to_string(getuid())), std::string::npos)
        << helper->Log();
}

TEST_F(HelperProcessTest, AnswersEachMessageByWhatItAsks)
{
    // Set before the start so the helper inherits it; the script's environment dump below must not
    // contain it.
    setenv("VANDREL_TEST_LEAK", "must-not-reach-commands", 1);
    auto helper = Start(getuid());
    // Removed once the helper has started, so the test process is left as it was.
    unsetenv("VANDREL_TEST_LEAK");
    const std::string environment = mDir.Str() + "/environment";
    const std::string second = mDir.Str() + "/second-command-ran";
    // The folder name holds a space, so the quoted path must reach sh as one argument. The script
    // writes its environment and then its working directory into one file.
    const std::string good =
        mDir.WriteFile("with space/good.sh", "env > '" + environment + "'; pwd >> '" + environment + "'\n");
    const std::string bad = mDir.WriteFile("bad.sh", "exit 3\n");
    // Both scripts are signed, so the failing one actually runs and its exit status 3 comes back
    // in the reply.
    mMaker.Sign(good);
    mMaker.Sign(bad);

    struct Row {
        const char* desc;
        std::string message;
        std::string reply;  // expected reply, or its beginning when it ends with ": "
    };
    // All rows share one connection in this order, so every refusal must leave the connection
    // usable for the next message. The second-command, substitution and unknown-form rows each try
    // to create `second`.
    const Row rows[] = {
        {"version of its property list", "GETVERSION", "3.1.4"},
        {"script that succeeds", "run sh \"" + good + "\"", "ok"},
        {"script that fails", "run sh \"" + bad + "\"", "failed: exit status 3"},
        {"second command after the script", "run sh \"" + good + "\"; touch " + second, "refused: "},
        {"command substitution", "run sh \"" + mDir.Str() + "/$(touch " + second + ")\"", "refused: "},
        {"unknown command form", "run /bin/touch " + second, "refused: unknown command form"},
        {"line break meant to forge a log line", "run sh /tmp/u.sh\n[LOG] forged", "refused: "},
        {"unknown message", "HELLO", "refused: unknown message"},
    };
    RawClient client(SocketPath());
    for (const Row& row : rows) {
        const std::string reply = client.Ask(row.message);
        // A reply ending in ": " is only a prefix: "refused: " accepts any reason after it. "ok"
        // is only 2 characters long, so it fails the size test and is compared whole.
        if (row.reply.size() > 2 && row.reply.compare(row.reply.size() - 2, 2, ": ") == 0)
            EXPECT_EQ(reply.compare(0, row.reply.size(), row.reply), 0) << row.desc << ": " << reply;
        else
            EXPECT_EQ(reply, row.reply) << row.desc;
    }
    // None of the refused messages ran its touch command.
    EXPECT_FALSE(fs::exists(second));
    // The line break in the forged row must not produce a log line of its own.
    EXPECT_EQ(helper->Log().find("\n[LOG] forged"), std::string::npos) << helper->Log();
    const std::string seen = TestSupport::ReadFile(environment);
    // The script sees a fixed system PATH rather than the test's, and pwd printed "/" on its own
    // line, so it ran in the root folder.
    EXPECT_NE(seen.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("VANDREL_TEST_LEAK"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\n/\n"), std::string::npos) << "working directory: " << seen;

    // Built by hand because Ask always sends a message. A request with id 99 and no fields still
    // gets a reply frame, not a closed connection.
    Frame withoutMessage{FrameKind::kRequest, 99, {}};
    client.Write(FrameCodec::Encode(withoutMessage));
    Frame reply;
    ASSERT_EQ(client.Read(reply), ReadStatus::kFrame);
    EXPECT_EQ(*reply.message.GetData("message"), "refused: no message");
}

TEST_F(HelperProcessTest, ClosesAConnectionThatBreaksTheFramingAndKeepsServing)
{
    struct Row {
        const char* desc;
        std::string bytes;
        const char* logged;
    };
    const Row rows[] = {
        {"frame above the size limit", "\x7f\xff\xff\xff", "oversized"},
        {"payload that breaks the grammar", std::string("\0\0\0\5\1\2\3\4\5", 9), "malformed"},
    };
    auto helper = Start(getuid());
    for (const Row& row : rows) {
        // Each row uses a fresh connection. After the helper closes it, a new client must still
        // get the version, so only the bad connection was dropped.
        RawClient breaker(SocketPath());
        ASSERT_TRUE(breaker.Write(row.bytes)) << row.desc;
        Frame frame;
        EXPECT_EQ(breaker.Read(frame), ReadStatus::kClosed) << row.desc;
        EXPECT_NE(helper->Log().find(row.logged), std::string::npos) << row.desc;
        RawClient next(SocketPath());
        EXPECT_EQ(next.Ask("GETVERSION"), "3.1.4") << row.desc;
    }
    EXPECT_TRUE(helper->Running());
}

TEST_F(HelperProcessTest, StopTellsConnectedPeersAndCleansUp)
{
    auto helper = Start(getuid());
    RawClient client(SocketPath());
    ASSERT_EQ(client.Ask("GETVERSION"), "3.1.4");
    EXPECT_TRUE(fs::exists(mDir.Str() + "/run/helper.pid"));
    // Stop returns 0. The client still connected must then read a termination notice, and both the
    // socket and the pid file must be gone.
    EXPECT_EQ(helper->Stop(), 0);
    Frame notice;
    ASSERT_EQ(client.Read(notice), ReadStatus::kFrame);
    EXPECT_EQ(notice.kind, FrameKind::kTerminationNotice);
    EXPECT_FALSE(fs::exists(SocketPath()));
    EXPECT_FALSE(fs::exists(mDir.Str() + "/run/helper.pid"));
}

TEST_F(HelperProcessTest, ItsPidFileIsInPlaceOnceTheSocketAnswersAndAPlantedLinkIsNotFollowed)
{
    // The run folder is created first, in the form the helper accepts, so that a link can be
    // planted at the pid file's path before the start.
    TestSupport::CreateSocketFolder(mDir.Str() + "/run");
    const std::string victim = mDir.WriteFile("victim", "keep\n");
    // The pid file's path is a link to a file outside run. The helper must replace the link rather
    // than write through it, which the unchanged victim shows.
    fs::create_symlink(victim, mDir.Str() + "/run/helper.pid");
    auto helper = Start(getuid());
    // Start() returns as soon as the socket answers: a successor could take over from here on.
    const std::string pidFile = mDir.Str() + "/run/helper.pid";
    EXPECT_FALSE(fs::is_symlink(pidFile));
    // The pid file holds the helper's pid and a newline as soon as Start returns.
    EXPECT_EQ(TestSupport::ReadFile(pidFile), std::to_string(helper->Pid()) + "\n");
    EXPECT_EQ(TestSupport::ReadFile(victim), "keep\n");
}

TEST_F(HelperProcessTest, StopsWhenAnotherInstanceTakesItsSocket)
{
    auto helper = Start(getuid());
    // A newer instance writes its pid file and binds the same path; the old one notices that the
    // socket is no longer its own and leaves both to the newer one.
    const std::string pidFile = mDir.WriteFile("run/helper.pid", "424242\n");
    // Binds the same socket path and answers every message with "successor".
    TestSupport::FakeService successor(SocketPath(), [](const std::string&) {
        return TestSupport::FakeService::Action{TestSupport::FakeService::Action::kReply, "successor"};
    });
    // Polls every 10 ms for up to 20 s until the old helper has exited.
    for (int i = 0; i < 2000 && helper->Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(helper->Running());
    RawClient client(SocketPath());
    EXPECT_EQ(client.Ask("GETVERSION"), "successor");
    // The leaving helper must neither delete nor rewrite the newer instance's pid file.
    EXPECT_EQ(TestSupport::ReadFile(pidFile), "424242\n");
}

TEST_F(HelperProcessTest, RefusesToListenInAFolderThatIsNotSafelyItsOwn)
{
    struct Row {
        const char* desc;
        const char* socketFolder;  // below the test's folder
        std::function<void(const fs::path& dir)> prepare;
    };
    // Each row builds a socket folder that must be rejected: writable by everyone, a link in place
    // of the folder, or a link to a folder above it.
    const Row rows[] = {
        {"folder others can write", "run",
         [](const fs::path& dir) {
             fs::create_directories(dir / "run");
             fs::permissions(dir / "run", fs::perms::all_all);
         }},
        {"symbolic link to a folder", "run",
         [](const fs::path& dir) {
             TestSupport::CreateSocketFolder((dir / "elsewhere").string());
             fs::create_symlink(dir / "elsewhere", dir / "run");
         }},
        {"symbolic link to a folder above", "up/run",
         [](const fs::path& dir) {
             TestSupport::CreateSocketFolder((dir / "elsewhere/run").string());
             fs::create_symlink(dir / "elsewhere", dir / "up");
         }},
    };
    for (const Row& row : rows) {
        // Clears whatever the previous row made, so every row starts from the same folder.
        for (const char* name : {"run", "up", "elsewhere"})
            fs::remove_all(mDir.Path() / name);
        row.prepare(mDir.Path());
        const fs::path socketPath = mDir.Path() / row.socketFolder / "helper.sock";
        ServiceDescription description;
        description.socketPath = socketPath.string();
        description.plistPath = mDir.Str() + "/Info.plist";
        description.allowedUids = {getuid()};
        // The server runs in this process rather than as a separate program, so the error text
        // from Listen can be read directly.
        InstallHelper::HelperServer server(description);
        std::string error;
        EXPECT_FALSE(server.Listen(error)) << row.desc;
        EXPECT_NE(error.find("others cannot write"), std::string::npos) << row.desc << ": " << error;
        // symlink_status also counts a dangling link. Nothing may be created at the socket path,
        // nor through a link into elsewhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath))) << row.desc;
        EXPECT_FALSE(fs::exists(mDir.Path() / "elsewhere/helper.sock")) << row.desc;
        EXPECT_FALSE(fs::exists(mDir.Path() / "elsewhere/run/helper.sock")) << row.desc;
    }
}

TEST_F(HelperProcessTest, ClosesAConnectionThatSendsNoCompleteMessageInTime)
{
    const std::string request = FrameCodec::Encode(TestSupport::MessageFrame(FrameKind::kRequest, "GETVERSION", 1));
    // Two idle cases: a connection that sends nothing, and one that sends the first half of a
    // valid GETVERSION frame and then stops.
    const std::string rows[] = {std::string(), request.substr(0, request.size() / 2)};
    ServiceDescription description;
    description.socketPath = SocketPath();
    description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("3.1.4"));
    description.allowedUids = {getuid()};
    // A 200 ms limit keeps the test short. Each idle client's read must end when the helper closes
    // the connection.
    description.idleTimeoutMs = 200;
    TestSupport::HelperProcess helper(HELPER_PROGRAM, description, mDir.Str());
    ASSERT_TRUE(helper.Started()) << helper.Log();
    for (const std::string& sent : rows) {
        RawClient idle(SocketPath());
        // The empty row writes nothing at all.
        ASSERT_TRUE(sent.empty() || idle.Write(sent));
        Frame frame;
        EXPECT_EQ(idle.Read(frame), ReadStatus::kClosed) << sent.size() << " bytes sent";
    }
    EXPECT_NE(helper.Log().find("sent no complete message"), std::string::npos) << helper.Log();
    // After both idle connections are closed, a fresh client still gets an answer.
    RawClient client(SocketPath());
    EXPECT_EQ(client.Ask("GETVERSION"), "3.1.4");
}

namespace {

// Polls `condition` every 10 ms for at most 20 s (a fault fails the test instead of hanging it).
bool WaitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the 2000th sleep, so a condition that became true during that sleep is
    // not missed.
    return condition();
}

// True when the process `pid` waits for a file lock (a "->" line of /proc/locks names its waiters).
bool WaitsForALock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, mode;
        pid_t owner = 0;
        // A waiter's line carries "->" after the lock number, for example "1: -> FLOCK ADVISORY
        // WRITE <pid> …", so its sixth word is the waiting pid. Lines for held locks fail the
        // arrow test.
        if (words >> number >> arrow >> kind >> advisory >> mode >> owner && arrow == "->" && owner == pid)
            return true;
    }
    return false;
}

}  // namespace

TEST_F(HelperProcessTest, AnInstanceTakingOverWaitsForTheRunningInstallAndInstallsNeverOverlap)
{
    // The installer notes its start and end in a journal and holds the install until released.
    const std::string journal = mDir.Str() + "/journal";
    // The installer polls for this file every 50 ms, at most 600 times (about 30 s), and writes
    // "end" afterwards.
    const std::string release = mDir.Str() + "/release";
    ServiceDescription description;
    description.socketPath = SocketPath();
    description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("3.1.4"));
    description.allowedUids = {getuid()};
    description.pidFile = mDir.Str() + "/run/helper.pid";
    description.signingKeys = {mMaker.publicKeyHex};
    description.installerPath =
        mDir.WriteFile("tools/installer", "#!/bin/sh\necho start >> '" + journal + "'\ni=0; while [ ! -e '" + release +
                                              "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho end >> '" +
                                              journal + "'\n");
    chmod(description.installerPath.c_str(), 0755);
    // The folder where the helper records installed releases.
    description.stateFolder = mDir.Str() + "/state";
    // Two releases of one product, so that the second install is not answered "up to date".
    const auto commandFor = [&](const std::string& version) {
        // Each version gets its own package and signed statement. 1.0 gets counter 1 and every
        // other version gets 2, so 2.0 is both newer and above the recorded counter.
        const std::string package = mDir.WriteFile("pkgs/" + version + "/product.pkg", "package " + version);
        mMaker.SignStatement(package,
                             TestSupport::TestStatement("soft", "TEST-SKU", version, version == "1.0" ? 1 : 2));
        return "run " + description.installerPath + " -verboseR -target / -pkg \"" + package +
               "\" -product soft TEST-SKU";
    };
    const std::string command = commandFor("1.0");

    fs::create_directories(mDir.Path() / "first");
    fs::create_directories(mDir.Path() / "second");
    // Each instance runs in its own folder, so the two keep their files apart.
    TestSupport::HelperProcess first(HELPER_PROGRAM, description, mDir.Str() + "/first");
    ASSERT_TRUE(first.Started()) << first.Log();
    // Asked on another thread, because the reply only comes once the installer is released.
    auto firstReply = std::async(std::launch::async, [&] { return RawClient(SocketPath()).Ask(command); });
    // Waits until the installer has started and is holding the install.
    ASSERT_TRUE(WaitUntil([&] { return TestSupport::ReadFile(journal) == "start\n"; }));

    // A second instance for the same socket (a reinstalled helper) starts while the install runs.
    TestSupport::HelperProcess second(HELPER_PROGRAM, description, mDir.Str() + "/second");
    const std::string secondPid = std::to_string(second.Pid()) + "\n";
    // The second instance has started taking over once it either waits for a lock held during the
    // install or has already written its pid.
    ASSERT_TRUE(WaitUntil(
        [&] { return WaitsForALock(second.Pid()) || TestSupport::ReadFile(description.pidFile) == secondPid; }));
    if (TestSupport::ReadFile(description.pidFile) == secondPid)  // it took over at once: let the first notice
        firstReply.wait_for(std::chrono::seconds(20));
    // Lets the installer write "end" and finish.
    mDir.WriteFile("release", "");
    EXPECT_EQ(firstReply.get(), "ok") << "the running install's client gets its answer";

    // Then the second instance takes over, and the first one leaves.
    ASSERT_TRUE(WaitUntil([&] { return TestSupport::ReadFile(description.pidFile) == secondPid; }));
    EXPECT_TRUE(WaitUntil([&] { return !first.Running(); }));
    RawClient client(SocketPath());
    EXPECT_EQ(client.Ask(commandFor("2.0")), "ok");
    // The two starts and ends never interleave: the second install began only after the first had
    // ended.
    EXPECT_EQ(TestSupport::ReadFile(journal), "start\nend\nstart\nend\n");
}

TEST_F(HelperProcessTest, AnotherUserLockingWhatItCanOpenInTheSocketFolderHoldsNoInstanceUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to lock as another user";
    const uid_t other = 65534;  // nobody
    // Lets the other user reach the run folder below, so it can open and lock whatever it is
    // permitted to.
    ASSERT_EQ(chmod(mDir.Str().c_str(), 0755), 0);
    auto first = Start(getuid());
    // The other user takes an exclusive lock on the folder and on every file there it can open.
    std::vector<std::string> paths = {mDir.Str() + "/run"};
    // Collects every entry in run, such as the socket and the pid file, for locking.
    for (fs::directory_iterator it(mDir.Path() / "run"), end; it != end; ++it)
        paths.push_back(it->path().string());
    // `held` carries the number of locks taken from the child to the parent. `release` keeps the
    // child, and its locks, alive until the parent closes its write end.
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t locker = fork();
    if (locker == 0) {
        // Only system calls from here on: the test process may have other threads.
        close(held[0]);
        close(release[1]);
        // Drops supplementary groups, then the gid, then the uid: once setuid has run, the process
        // can no longer change the other two.
        if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0)
            _exit(1);
        char locked = 0;
        for (const std::string& path : paths) {
            // O_NONBLOCK keeps the open of a special file from blocking. Entries that cannot be
            // opened or locked are skipped and not counted.
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                ++locked;
        }
        if (write(held[1], &locked, 1) != 1)
            _exit(1);
        char byte = 0;
        // Blocks until the parent closes release[1]. read then returns 0, and the exit drops every
        // lock.
        while (read(release[0], &byte, 1) > 0) {}
        _exit(0);
    }
    // Each side closes the pipe ends it does not use, so the child's read sees end of file once
    // the parent closes release[1].
    close(held[1]);
    close(release[0]);
    char locked = 0;
    ASSERT_EQ(read(held[0], &locked, 1), 1);
    close(held[0]);
    EXPECT_GE(locked, 1) << "the folder itself is open to everyone";

    // A newer instance takes over, the first one leaves, and the newer one stops when asked.
    fs::create_directories(mDir.Path() / "second");
    ServiceDescription description;
    description.socketPath = SocketPath();
    description.plistPath = mDir.Str() + "/Info.plist";
    description.allowedUids = {getuid()};
    description.pidFile = mDir.Str() + "/run/helper.pid";
    // Started while the other user still holds its locks.
    TestSupport::HelperProcess second(HELPER_PROGRAM, description, mDir.Str() + "/second");
    const std::string secondPid = std::to_string(second.Pid()) + "\n";
    EXPECT_TRUE(WaitUntil([&] { return TestSupport::ReadFile(description.pidFile) == secondPid; })) << second.Log();
    EXPECT_TRUE(WaitUntil([&] { return !first->Running(); })) << first->Log();
    EXPECT_EQ(RawClient(SocketPath()).Ask("GETVERSION"), "3.1.4");
    // The locker is released only now, so the handover above happened while the locks were held.
    close(release[1]);
    EXPECT_EQ(second.Stop(), 0);
    int status = 0;
    // Reaps the locker. Status 0 means the identity change and the write of the lock count both
    // succeeded.
    EXPECT_EQ(waitpid(locker, &status, 0), locker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
