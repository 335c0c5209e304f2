/*
 * Tests IPCClient against two kinds of server on the same socket path: a real helper process
 * started from HELPER_PROGRAM, and a FakeService whose replies each test scripts. The fixture
 * makes a temporary folder with a "run" socket folder and points the channel setting at it for the
 * current user. A test then starts a server, builds clients for kService and checks the returned
 * IPCErrorCode values, the reply strings and what the server received. Covered cases include
 * version and command requests, timeouts, refused connection floods, only one awaited reply at a
 * time, broken replies, unsolicited messages and termination notices.
 */
#include "ChildProcess.h"
#include "FakeService.h"
#include "HelperProcess.h"
#include "IPCClient.h"
#include "MessageChannel.h"
#include "ScopedSetting.h"
#include "TempDir.h"
#include "TestSigningKey.h"
#include "channel_message_linux.h"
#include "message_channel_linux.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::IPC;
using TestSupport::FakeService;

namespace {

// The service the clients name; SocketPath gives the socket file that both the helper and
// FakeService listen on for it.
const char* const kService = "InstallHelper";

class IPCClientTest : public testing::Test {
protected:
    // The socket folder is made before the channel setting is emplaced, so the setting never names
    // a folder that does not exist yet.
    void SetUp() override
    {
        TestSupport::CreateSocketFolder(mDir.Str() + "/run");
        mChannel.emplace(Platform::ChannelSetting(), Platform::ChannelSettings{mDir.Str() + "/run", "", getuid()});
    }

    std::string SocketPath() const { return mDir.Str() + "/run/com.Vandrel.InstallHelper.sock"; }

    // The helper answers on SocketPath and reports version 2.5.1 from the plist. It accepts only
    // the current uid and, for scripts, keys from mMaker and the temp folder. EXPECT rather than
    // ASSERT lets a helper that failed to start still be returned, with its log printed.
    std::unique_ptr<TestSupport::HelperProcess> StartHelper()
    {
        Platform::ServiceDescription description;
        description.socketPath = SocketPath();
        description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("2.5.1"));
        description.allowedUids = {getuid()};
        description.signingKeys = {mMaker.publicKeyHex};
        description.scriptFolders = {mDir.Str()};
        auto helper = std::make_unique<TestSupport::HelperProcess>(HELPER_PROGRAM, description, mDir.Str());
        EXPECT_TRUE(helper->Started()) << helper->Log();
        return helper;
    }

    // Default server handler: "first" is answered with "re:first".
    static FakeService::Action Echo(const std::string& request)
    {
        return {FakeService::Action::kReply, "re:" + request};
    }

    TestSupport::TempDir mDir;
    // Declared after mDir because it uses mDir.Str(), and members are built in declaration order.
    TestSupport::TestSigningKey mMaker{mDir.Str(), "maker"};
    std::optional<TestSupport::ScopedSetting<Platform::ChannelSettings>> mChannel;
};

}  // namespace

TEST_F(IPCClientTest, HelperAnswersVersionAndRunsACommand)
{
    auto helper = StartHelper();
    const std::string marker = mDir.Str() + "/ran";
    const std::string script = mDir.WriteFile("script.sh", "touch '" + marker + "'\n");
    // Without this signature the helper would not be given a key it accepts for the script.
    mMaker.Sign(script);
    IPCClient client("updater", kService, 0, true, true);
    std::string reply;
    EXPECT_EQ(client.SyncSendWithReply("GETVERSION", reply, true), IPCErrorCode::ok);
    EXPECT_EQ(reply, "2.5.1");
    EXPECT_EQ(client.SyncSendWithReply("run sh \"" + script + "\"", reply, true), IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");
    EXPECT_TRUE(boost::filesystem::exists(marker));
}

// The client's timeout argument is 30, and the script waits for the release file for at most 300
// rounds of 0.1 s.
TEST_F(IPCClientTest, ReplySlowerThanTheTimeoutGivesConnectionFailedAndCancels)
{
    auto helper = StartHelper();
    // The script holds its reply back until the test releases it (bounded, so nothing lingers).
    const std::string release = mDir.Str() + "/release";
    const std::string script = mDir.WriteFile(
        "slow.sh", "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
    mMaker.Sign(script);
    IPCClient client("updater", kService, 30, true, true);
    std::string reply = "untouched";
    const IPCErrorCode result = client.SyncSendWithReply("run sh \"" + script + "\"", reply, true);
    // Written only after the call has returned, so the script ends and the helper is not left
    // holding it.
    mDir.WriteFile("release", "");
    EXPECT_EQ(result.GetCode(), kConnectionFailed) << result.GetErrorMessage();
    // A failed call must leave the caller's reply string as it was.
    EXPECT_EQ(reply, "untouched");
    // The timed-out connection was cancelled: the client connects anew.
    EXPECT_TRUE(client.ReconnectIfNeeded().second);
}

// No server is started, so nothing listens for "NoSuchHelper"; the exact message is checked as
// well as the code.
TEST_F(IPCClientTest, MissingServiceGivesConnectionFailedOnTheReply)
{
    IPCClient client("updater", "NoSuchHelper", 0, true, true);
    std::string reply;
    const IPCErrorCode result = client.SyncSendWithReply("GETVERSION", reply, true);
    EXPECT_EQ(result.GetCode(), kConnectionFailed);
    EXPECT_EQ(result.GetErrorMessage(), "Connection to server process failed. connection invalid");
}

// Another user, whom the helper refuses, floods its socket with connections that close at once:
// the allowed user's version checks still get through, each on a fresh connection.
TEST_F(IPCClientTest, AFloodOfRefusedConnectionsDoesNotKeepTheAllowedUserOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the flood runs as another user, which only root can start";
    // A uid other than the test's own, so the helper's allowed list refuses it.
    const uid_t other = 65534;                      // nobody
    // Without traverse rights on the temp folder the flooders could not reach the socket at all.
    ASSERT_EQ(chmod(mDir.Str().c_str(), 0755), 0);  // the other user must reach the socket
    auto helper = StartHelper();
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> flooders;
    for (int i = 0; i < 2; ++i) {
        flooders.push_back(std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{SOCKET_FLOODER, std::to_string(other), SocketPath()}, std::vector<std::string>{},
            mDir.Str(), "flooder" + std::to_string(i)));
        // Waits up to 60 s for each flooder to report "flooding", so the flood is under way before
        // any check.
        ASSERT_EQ(flooders.back()->FirstLine(std::chrono::seconds(60)), "flooding") << flooders.back()->Errors();
    }
    const std::string refused = "Refused a connection from uid " + std::to_string(other);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the helper log until a refusal shows up, proving the flood reaches the helper before
    // the allowed user is tested.
    while (helper->Log().find(refused) == std::string::npos && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(helper->Log().find(refused), std::string::npos) << helper->Log();

    // Each check builds a new client and so opens its own connection while the flood goes on.
    for (int check = 0; check < 20; ++check) {
        IPCClient client("updater", kService, 0, true, true);
        std::string reply;
        EXPECT_EQ(client.SyncSendWithReply("GETVERSION", reply, true), IPCErrorCode::ok) << "check " << check;
        EXPECT_EQ(reply, "2.5.1") << "check " << check;
    }
    for (const auto& flooder : flooders)
        flooder->Stop();
    // The helper must still be running after the flood has been stopped.
    EXPECT_TRUE(helper->Running());
}

// Only "first" and "fourth" reach the service; the refused sends are never delivered.
TEST_F(IPCClientTest, OnlyOneReplyMayBeAwaited)
{
    FakeService service(SocketPath(), Echo);
    IPCClient client("updater", kService, 0, true, true);
    std::string reply;
    // A reply asked for before anything was sent gives kNoMessageSent.
    EXPECT_EQ(client.ReceiveReply(reply).GetCode(), kNoMessageSent);
    ASSERT_EQ(client.AsyncSendWithReply("first", true), IPCErrorCode::ok);
    // While "first" still awaits its reply, both another awaited send and a plain send are turned
    // away.
    EXPECT_EQ(client.AsyncSendWithReply("second", true).GetCode(), kOperationInProgress);
    EXPECT_EQ(client.Send("third", true).GetCode(), kOperationInProgress);
    EXPECT_EQ(client.ReceiveReply(reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "re:first");
    // After the one reply has been taken, nothing is pending any more.
    EXPECT_EQ(client.ReceiveReply(reply).GetCode(), kNoMessageSent);
    EXPECT_EQ(client.SyncSendWithReply("fourth", reply, true), IPCErrorCode::ok);
    // One connection delivers in order, so nothing refused can have slipped in between.
    EXPECT_EQ(service.Received(), (std::vector<std::string>{"first", "fourth"}));
}

// With false as its last argument the client starts unconnected, and sends with false as their
// flag fail instead of connecting.
TEST_F(IPCClientTest, NeverConnectedClientSendsNothingUntilAskedToReconnect)
{
    FakeService service(SocketPath(), Echo);
    IPCClient client("updater", kService, 0, true, false);
    std::string reply;
    EXPECT_EQ(client.Send("dropped", false).GetCode(), kConnectionFailed);
    EXPECT_EQ(client.AsyncSendWithReply("dropped too", false).GetCode(), kConnectionFailed);
    EXPECT_EQ(client.ReceiveReply(reply).GetCode(), kNoMessageSent);
    // The true flag lets the send connect, and "plain" is the first message the service sees.
    EXPECT_EQ(client.Send("plain", true), IPCErrorCode::ok);
    client.SetClientName("renamed");
    EXPECT_EQ(client.SyncSendWithReply("asked", reply, true), IPCErrorCode::ok);
    EXPECT_EQ(service.Received(), (std::vector<std::string>{"plain", "asked"}));
    // The rename did not cost a second connection.
    EXPECT_EQ(service.ConnectionCount(), 1);
}

TEST_F(IPCClientTest, ReplyShapesAndBrokenRepliesMapToResults)
{
    struct Row {
        const char* desc;
        FakeService::Action action;
        IPCErrorCodeEnum code;
        std::string reply;
    };
    // The explicit length 6 keeps the embedded zero bytes, which a plain literal would cut off at
    // the first one.
    const Row rows[] = {
        {"reply with message", {FakeService::Action::kReply, "text"}, kNoError, "text"},
        {"reply without message", {FakeService::Action::kReplyWithoutMessage, ""}, kNoError, ""},
        {"service closes", {FakeService::Action::kClose, ""}, kConnectionFailed, ""},
        {"malformed frame", {FakeService::Action::kRawBytes, std::string("\0\0\0\2zz", 6)}, kConnectionFailed, ""},
        {"oversized frame", {FakeService::Action::kRawBytes, "\x7f\xff\xff\xff"}, kConnectionFailed, ""},
    };
    for (const Row& row : rows) {
        // Each row gets a fresh service: "probe" gets the row's action and anything else is
        // echoed.
        FakeService service(
            SocketPath(), [&](const std::string& request) { return request == "probe" ? row.action : Echo(request); });
        IPCClient client("updater", kService, 0, true, true);
        std::string reply = "stale";
        EXPECT_EQ(client.SyncSendWithReply("probe", reply, true).GetCode(), row.code) << row.desc;
        EXPECT_EQ(reply, row.reply) << row.desc;
        // Whatever "probe" broke, the same client must get its next request through.
        EXPECT_EQ(client.SyncSendWithReply("after", reply, true), IPCErrorCode::ok) << row.desc;
        EXPECT_EQ(reply, "re:after") << row.desc;
    }
}

TEST_F(IPCClientTest, UnsolicitedMessagesReachTheCallback)
{
    FakeService service(SocketPath(), Echo);
    std::promise<std::string> received;
    // This constructor also takes a callback for messages the client did not ask for; the promise
    // can take only one value.
    IPCClient client(
        "updater", kService, [&](const std::string& text) { received.set_value(text); }, 0, true, true);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply("hello", reply, true), IPCErrorCode::ok);
    // If this frame reached the callback, the promise would hold something other than "news" and
    // the check would fail.
    Platform::Frame withoutText;  // a dictionary without "message" data is not passed on
    service.SendToAll(withoutText);
    service.SendToAll(TestSupport::MessageFrame(Platform::FrameKind::kMessage, "news"));
    auto future = received.get_future();
    // Bounded at 20 s so a callback that never fires fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), "news");
}

TEST_F(IPCClientTest, TerminationNoticeCancelsTheConnection)
{
    FakeService service(SocketPath(), Echo);
    IPCClient client("updater", kService, 0, true, true);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply("hello", reply, true), IPCErrorCode::ok);
    service.SendToAll(Platform::Frame{Platform::FrameKind::kTerminationNotice, 0, {}});
    bool reconnected = false;
    // Polls for up to 2000 rounds of 10 ms (20 s) until the client notices that the notice
    // cancelled its connection and connects anew.
    for (int i = 0; i < 2000 && !reconnected; ++i) {
        reconnected = client.ReconnectIfNeeded().second;
        if (!reconnected)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reconnected);
    EXPECT_EQ(client.SyncSendWithReply("again", reply, true), IPCErrorCode::ok);
    // One connection before the notice and one after it.
    EXPECT_EQ(service.ConnectionCount(), 2);
}
