/*
 * Tests MessageChannel connections against a FakeService that listens on a socket in a temporary
 * folder. The fixture points the channel settings at that folder for each test's lifetime. A
 * Recorder collects what the event and reply handlers receive, with the error and the thread for
 * each, so tests can wait for a number of deliveries and check their order. The cases cover
 * replies, a missing service, unsolicited messages, broken services and reconnection, Cancel,
 * destruction with a request pending, and checking which user serves a privileged socket.
 */
#include "FakeService.h"
#include "MessageChannel.h"
#include "ScopedEnv.h"
#include "ScopedSetting.h"
#include "TempDir.h"
#include "channel_socket_linux.h"
#include "message_channel_linux.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::Platform;
using TestSupport::FakeService;

namespace {

// Records what a connection's handlers receive, in the order they ran, and on which thread.
class Recorder {
public:
    // One delivery. text is the event's "message" data value, or empty when the event carries
    // none.
    struct Entry {
        std::string source;  // "event" or "reply"
        ChannelError error;
        std::string text;
        std::thread::id thread;
    };

    MessageChannel::Handler Handler(const std::string& source)
    {
        // Runs on whichever thread delivers the event, so the lock guards mEntries against the
        // test thread reading it in WaitFor.
        return [this, source](const ChannelEvent& event) {
            const std::string* text = event.message.GetData("message");
            std::lock_guard<std::mutex> lock(mMutex);
            mEntries.push_back({source, event.error, text ? *text : "", std::this_thread::get_id()});
            mChanged.notify_all();
        };
    }

    // Waits (bounded, so a fault fails instead of hanging) for `count` entries.
    std::vector<Entry> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Also returns on timeout with fewer entries, so callers assert the size before indexing
        // into the result.
        mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mEntries.size() >= count; });
        return mEntries;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Entry> mEntries;
};

ChannelMessage Request(const std::string& text)
{
    ChannelMessage message;
    message.SetString("source", "test");
    message.SetData("message", text);
    return message;
}

class ChannelTest : public testing::Test {
protected:
    // Uses the temporary folder for both privileged and user sockets and the current uid as the
    // privileged server's uid. Destroying the scoped setting with the fixture restores the earlier
    // settings.
    void SetUp() override { mChannel.emplace(ChannelSetting(), ChannelSettings{mDir.Str(), mDir.Str(), getuid()}); }

    std::unique_ptr<MessageChannel> Connect(const std::string& name, bool privileged = false)
    {
        // The event handler is set before Resume, and every event from this connection is recorded
        // under "event".
        auto connection = MessageChannel::Create(name, privileged);
        connection->SetEventHandler(mRecorder.Handler("event"));
        connection->Resume();
        return connection;
    }

    std::string SocketPath(const std::string& name) { return mDir.Str() + "/" + name + ".sock"; }

    static FakeService::Action Echo(const std::string& request)
    {
        // A request whose text is t gets the reply "re:" followed by t, so "one" gives "re:one".
        return {FakeService::Action::kReply, "re:" + request};
    }

    TestSupport::TempDir mDir;
    std::optional<TestSupport::ScopedSetting<ChannelSettings>> mChannel;
    Recorder mRecorder;
};

}  // namespace

TEST_F(ChannelTest, ReplyReachesItsHandlerOnTheDispatchThread)
{
    FakeService service(SocketPath("svc"), Echo);
    auto connection = Connect("svc");
    connection->SendWithReply(Request("one"), mRecorder.Handler("reply"));
    connection->SendWithReply(Request("two"), mRecorder.Handler("reply"));
    const auto entries = mRecorder.WaitFor(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "re:one");
    EXPECT_EQ(entries[1].text, "re:two");
    EXPECT_EQ(entries[0].error, ChannelError::kNone);
    // Handlers run on a thread other than the test's, and both requests share one connection to
    // the service.
    EXPECT_NE(entries[0].thread, std::this_thread::get_id());
    EXPECT_EQ(service.ConnectionCount(), 1);
}

TEST_F(ChannelTest, MissingServiceMakesTheConnectionInvalidForGood)
{
    auto connection = Connect("absent");
    connection->SendWithReply(Request("hello"), mRecorder.Handler("reply"));
    auto entries = mRecorder.WaitFor(2);
    ASSERT_EQ(entries.size(), 2u);
    // The event handler hears it before the request fails, so a woken caller sees the connection gone.
    EXPECT_EQ(entries[0].source, "event");
    EXPECT_EQ(entries[0].error, ChannelError::kConnectionInvalid);
    EXPECT_EQ(entries[1].source, "reply");
    EXPECT_EQ(entries[1].error, ChannelError::kConnectionInvalid);

    // A service that appears later changes nothing. The connection stays invalid and never
    // connects, so the service sees no connection.
    FakeService lateService(SocketPath("absent"), Echo);
    connection->SendWithReply(Request("again"), mRecorder.Handler("reply"));
    entries = mRecorder.WaitFor(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].error, ChannelError::kConnectionInvalid);
    EXPECT_EQ(lateService.ConnectionCount(), 0);
}

TEST_F(ChannelTest, InvalidServiceNamesNeverReachTheFileSystem)
{
    // Names with a slash, a leading dot or no characters are refused, and no socket path is built
    // for them.
    for (const char* name : {"../escape", "a/b", "", ".hidden"}) {
        EXPECT_FALSE(IsValidServiceName(name)) << name;
        EXPECT_EQ(ServiceSocketPath(name, false), "") << name;
    }
    EXPECT_TRUE(IsValidServiceName("com.Vandrel.InstallHelper"));
}

TEST(ChannelSettingTest, UserFolderIsTheRuntimeFolderAgainOnceAScopeEnds)
{
    const struct Row {
        const char* desc;
        std::optional<std::string> runtime;
        std::string userFolder;
    } rows[] = {
        {"runtime folder set", std::string("/run/user/4242"), "/run/user/4242/vandrel"},
        {"runtime folder unset", std::nullopt, "/tmp/vandrel-" + std::to_string(getuid())},
    };
    for (const Row& row : rows) {
        // Each row sets or unsets XDG_RUNTIME_DIR for its iteration. When it is unset, the user
        // folder falls back to /tmp/vandrel- followed by the uid.
        const TestSupport::ScopedEnv runtime("XDG_RUNTIME_DIR", row.runtime);
        {
            TestSupport::ScopedSetting scope(ChannelSetting(), ChannelSettings{"/priv", "/user", getuid()});
            EXPECT_EQ(ServiceSocketPath("svc", false), "/user/svc.sock") << row.desc;
            EXPECT_EQ(ServiceSocketPath("svc", true), "/priv/svc.sock") << row.desc;
        }
        // Once the scope ends the defaults return. The user path follows the environment, while
        // the privileged path stays /run/vandrel.
        EXPECT_EQ(ServiceSocketPath("svc", false), row.userFolder + "/svc.sock") << row.desc;
        EXPECT_EQ(ServiceSocketPath("svc", true), "/run/vandrel/svc.sock") << row.desc;
    }
}

TEST_F(ChannelTest, UnsolicitedMessagesAndTerminationNoticeReachTheEventHandler)
{
    FakeService service(SocketPath("svc"), Echo);
    auto connection = Connect("svc");
    connection->SendWithReply(Request("hello"), mRecorder.Handler("reply"));
    // Waits for the reply first, so the connection exists before the service sends to all its
    // connections.
    mRecorder.WaitFor(1);
    service.SendToAll(TestSupport::MessageFrame(FrameKind::kMessage, "news"));
    // A termination notice reaches the event handler as the error kTerminationImminent, not as
    // message text.
    service.SendToAll(Frame{FrameKind::kTerminationNotice, 0, {}});
    const auto entries = mRecorder.WaitFor(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].source, "event");
    EXPECT_EQ(entries[1].text, "news");
    EXPECT_EQ(entries[2].error, ChannelError::kTerminationImminent);
}

TEST_F(ChannelTest, BrokenServiceInterruptsTheRequestAndTheNextSendConnectsAgain)
{
    struct Row {
        const char* desc;
        FakeService::Action action;
    };
    // Four 0xFF bytes as a length prefix, far above the size limit. The malformed frame announces
    // 3 bytes, which are too few to decode.
    const std::string oversized = "\xff\xff\xff\xff";
    const std::string malformed = std::string("\0\0\0\3abc", 7);
    const Row rows[] = {
        {"service closes the connection", {FakeService::Action::kClose, ""}},
        {"frame above the size limit", {FakeService::Action::kRawBytes, oversized}},
        {"malformed frame", {FakeService::Action::kRawBytes, malformed}},
    };
    for (const Row& row : rows) {
        Recorder recorder;
        // Only the request "break" triggers the row's fault. Any other request is echoed, so the
        // reconnection afterwards can be checked.
        FakeService service(SocketPath("svc"), [&](const std::string& request) {
            return request == "break" ? row.action : Echo(request);
        });
        auto connection = MessageChannel::Create("svc", false);
        connection->SetEventHandler(recorder.Handler("event"));
        connection->Resume();
        connection->SendWithReply(Request("break"), recorder.Handler("reply"));
        auto entries = recorder.WaitFor(2);
        ASSERT_EQ(entries.size(), 2u) << row.desc;
        // These faults report kConnectionInterrupted, not kConnectionInvalid, and leave the
        // connection usable: the next send opens a second connection and gets its reply.
        EXPECT_EQ(entries[0].error, ChannelError::kConnectionInterrupted) << row.desc;
        EXPECT_EQ(entries[1].source, "reply") << row.desc;
        EXPECT_EQ(entries[1].error, ChannelError::kConnectionInterrupted) << row.desc;

        connection->SendWithReply(Request("after"), recorder.Handler("reply"));
        entries = recorder.WaitFor(3);
        ASSERT_EQ(entries.size(), 3u) << row.desc;
        EXPECT_EQ(entries[2].text, "re:after") << row.desc;
        EXPECT_EQ(service.ConnectionCount(), 2) << row.desc;
    }
}

TEST_F(ChannelTest, CancelFailsTheRequestInFlightAndLaterSends)
{
    FakeService service(SocketPath("svc"), [](const std::string&) {
        return FakeService::Action{FakeService::Action::kNoReply, ""};
    });
    auto connection = Connect("svc");
    connection->SendWithReply(Request("never answered"), mRecorder.Handler("reply"));
    // Waits until the service has a connection, so Cancel acts on a request that has already been
    // sent.
    ASSERT_TRUE(service.WaitForConnections(1));
    connection->Cancel();
    connection->SendWithReply(Request("after cancel"), mRecorder.Handler("reply"));
    // Three entries, all kConnectionInvalid: the event, the pending reply and the reply to the
    // send made after Cancel.
    const auto entries = mRecorder.WaitFor(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].source, "event");
    for (const auto& entry : entries)
        EXPECT_EQ(entry.error, ChannelError::kConnectionInvalid) << entry.source;
}

TEST_F(ChannelTest, DestroyingAConnectionDeliversTheFinalEventsBeforeItReturns)
{
    FakeService service(SocketPath("svc"), [](const std::string&) {
        return FakeService::Action{FakeService::Action::kNoReply, ""};
    });
    auto connection = Connect("svc");
    connection->SendWithReply(Request("pending"), mRecorder.Handler("reply"));
    ASSERT_TRUE(service.WaitForConnections(1));
    connection.reset();
    // WaitFor(0) returns at once, so both entries must already be recorded by the time reset
    // returns.
    const auto entries = mRecorder.WaitFor(0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].source, "reply");
    EXPECT_EQ(entries[1].error, ChannelError::kConnectionInvalid);
}

TEST_F(ChannelTest, PrivilegedServiceMustBeServedByTheExpectedUser)
{
    FakeService service(SocketPath("priv"), Echo);
    ChannelSettings settings = ChannelSetting().Get();
    // A uid other than the one serving the socket makes the connection fail before any request is
    // sent, so the service receives nothing.
    settings.privilegedServerUid = getuid() + 1;
    ChannelSetting().Set(settings);
    auto impostor = Connect("priv", true);
    impostor->SendWithReply(Request("hello"), mRecorder.Handler("reply"));
    auto entries = mRecorder.WaitFor(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].error, ChannelError::kConnectionInvalid);
    EXPECT_TRUE(service.Received().empty());

    settings.privilegedServerUid = getuid();
    ChannelSetting().Set(settings);
    Recorder recorder;
    // A fresh recorder and connection with the matching uid. No event handler is set here, so only
    // the reply is recorded.
    auto genuine = MessageChannel::Create("priv", true);
    genuine->Resume();
    genuine->SendWithReply(Request("hello"), recorder.Handler("reply"));
    entries = recorder.WaitFor(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "re:hello");
}
