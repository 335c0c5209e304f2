#include "FakeService.h"
#include "HelperOverrides.h"
#include "HelperProcess.h"
#include "IPCClient.h"
#include "IPCCommon.h"
#include "MessageChannel.h"
#include "ScopedSetting.h"
#include "ServiceManagement.h"
#include "SystemTools.h"
#include "TempDir.h"
#include "TestSigningKey.h"
#include "UpdateManager.h"
#include "channel_message_linux.h"
#include "channel_socket_linux.h"
#include "message_channel_linux.h"
#include "resources/HelperChannel.h"
#include "resources/Installer.h"
#include "service_management_linux.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::FakeService;
namespace fs = boost::filesystem;

namespace {

// The version of the property list shipped with the helper program.
const char* const kShippedVersion = "1.0.0";

class InstallerHelperTest : public testing::Test {
protected:
    void SetUp() override
    {
        mChannel.emplace(Platform::ChannelSetting(), Platform::ChannelSettings{mDir.Str() + "/run", "", getuid()});
        TestSupport::CreateSocketFolder(mDir.Str() + "/run");

        Platform::ServiceInstallSettings install;
        install.sourceDirectory = HELPER_PROGRAM_DIR;
        install.installDirectory = mDir.Str() + "/installed";
        install.startMode = Platform::ServiceInstallSettings::StartMode::kDirect;
        install.signingKeys = {mMaker.publicKeyHex};
        install.scriptFolders = {mDir.Str()};
        install.stateFolder = mDir.Str() + "/helper-state";
        mInstall.emplace(Platform::ServiceInstallSetting(), install);

        HelperChannelSettings channel;
        channel.resourceDirectory = mDir.Str() + "/resources";
        channel.commandTimeoutMs = 60000;  // a fault fails the test instead of hanging it
        mHelperChannel.emplace(HelperChannelSetting(), channel);
        SetResourceVersion(kShippedVersion);

        mPrompt.emplace(Platform::AuthorizationPromptSetting(), [this](const std::string&) {
            ++mPrompts;
            return mAnswer.load();
        });
    }

    void TearDown() override { StopInstalledHelper(); }

    void SetResourceVersion(const std::string& version)
    {
        mDir.WriteFile("resources/InstallHelper-Info.plist", TestSupport::PlistWithVersion(version));
    }

    // A generous wait for "GETVERSION", for tests whose point is not the timeout.
    void UnhurriedVersionCheck()
    {
        HelperChannelSettings settings = HelperChannelSetting().Get();
        settings.versionTimeoutMs = 20000;
        HelperChannelSetting().Set(settings);
    }

    std::string SocketPath() const { return mDir.Str() + "/run/com.Vandrel.InstallHelper.sock"; }

    std::unique_ptr<TestSupport::HelperProcess> StartHelper(const std::string& plistText,
                                                            unsigned idleTimeoutMs = 10000)
    {
        Platform::ServiceDescription description;
        description.socketPath = SocketPath();
        description.plistPath = mDir.WriteFile("helper-Info.plist", plistText);
        description.allowedUids = {getuid()};
        description.idleTimeoutMs = idleTimeoutMs;
        auto helper = std::make_unique<TestSupport::HelperProcess>(HELPER_PROGRAM, description, mDir.Str());
        EXPECT_TRUE(helper->Started()) << helper->Log();
        return helper;
    }

    // A helper started by an install runs detached; its pid file says which process it is, and the
    // process must run the installed program (a stale file may name a pid now used by another). It
    // removes its socket and pid file as it stops, so the test folder is left alone once the file is gone.
    void StopInstalledHelper()
    {
        const std::string path = SocketPath() + ".pid";
        std::ifstream pidFile(path);
        pid_t pid = 0;
        if (!(pidFile >> pid) || pid <= 1)
            return;
        boost::system::error_code error;
        const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        const fs::path installed = mDir.Path() / "installed" / "com.Vandrel.InstallHelper";
        if (error || !fs::equivalent(program, installed, error) || kill(pid, SIGTERM) != 0)
            return;
        for (int i = 0; i < 2000 && fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Takes every connection the helper serves at once (8), each answered once (so the helper has surely
    // taken it) and then kept open; their descriptors are added to `held`.
    void HoldEveryConnection(std::vector<int>& held)
    {
        for (int i = 0; i < 8; ++i) {
            const int fd = Platform::ConnectLocalSocket(SocketPath());
            ASSERT_GE(fd, 0);
            held.push_back(fd);
            Platform::Frame request;
            request.kind = Platform::FrameKind::kRequest;
            request.serial = 1;
            request.message.SetData("message", "GETVERSION");
            ASSERT_TRUE(Platform::WriteAllBytes(fd, Platform::FrameCodec::Encode(request)));
            Platform::FrameAssembler assembler;
            Platform::Frame reply;
            ASSERT_EQ(Platform::ReadFrame(fd, assembler, reply, 20000), Platform::ReadStatus::kFrame)
                << "connection " << i;
        }
    }

    TestSupport::TempDir mDir;
    TestSupport::TestSigningKey mMaker{mDir.Str(), "maker"};  // the key the installed helper trusts
    std::atomic<int> mPrompts{0};
    std::atomic<Platform::AuthorizationStatus> mAnswer{Platform::AuthorizationStatus::kDenied};
    std::optional<TestSupport::ScopedSetting<Platform::ChannelSettings>> mChannel;
    std::optional<TestSupport::ScopedSetting<Platform::ServiceInstallSettings>> mInstall;
    std::optional<TestSupport::ScopedSetting<HelperChannelSettings>> mHelperChannel;
    std::optional<TestSupport::ScopedSetting<Platform::AuthorizationPrompt>> mPrompt;
};

}  // namespace

TEST_F(InstallerHelperTest, NeedToInstallHelperComparesTheHelperVersionWithTheShippedOne)
{
    struct Row {
        const char* desc;
        std::string helperPlist;
        bool resourcePresent;
        bool expected;
    };
    const Row rows[] = {
        {"same version", TestSupport::PlistWithVersion(kShippedVersion), true, false},
        {"other version", TestSupport::PlistWithVersion("1.0.1"), true, true},
        {"same version written with leading zeros", TestSupport::PlistWithVersion("1.00.000"), true, false},
        {"helper states no version", "<plist><dict></dict></plist>", true, true},
        {"updater lacks its copy of the property list", TestSupport::PlistWithVersion(kShippedVersion), false, true},
    };
    UnhurriedVersionCheck();
    for (const Row& row : rows) {
        if (!row.resourcePresent)
            fs::remove(mDir.Path() / "resources" / "InstallHelper-Info.plist");
        auto helper = StartHelper(row.helperPlist);
        EXPECT_EQ(Installer::NeedToInstallHelper(), row.expected) << row.desc;
    }
    EXPECT_EQ(mPrompts, 0);
}

TEST_F(InstallerHelperTest, NoHelperAnsweringMeansInstall)
{
    EXPECT_TRUE(Installer::NeedToInstallHelper());
    EXPECT_EQ(mPrompts, 0);
}

TEST_F(InstallerHelperTest, VersionReplySlowerThanTheTimeoutIsRetriedFiveTimesThenWaitedForNotReinstalled)
{
    // The answer is held back until the service stops, so no attempt can get it in time. A service
    // that takes the question is there, though busy: it is waited for, and never installed again.
    FakeService service(SocketPath(), [](const std::string&) {
        return FakeService::Action{FakeService::Action::kReply, kShippedVersion, std::chrono::minutes(10)};
    });
    // Each attempt waits long enough for its question to reach the socket even on a loaded machine
    // (the product's 30 ms may pass before a starved test service has taken the connection).
    HelperChannelSettings settings = HelperChannelSetting().Get();
    settings.versionTimeoutMs = 250;
    settings.busyTimeoutMs = 300;
    HelperChannelSetting().Set(settings);
    EXPECT_FALSE(Installer::NeedToInstallHelper());
    // Every timed-out attempt cancelled its connection, so each try came on a connection of its own:
    // five short ones, then the patient one.
    EXPECT_TRUE(service.WaitForConnections(6));
    EXPECT_EQ(service.ConnectionCount(), 6);
}

TEST_F(InstallerHelperTest, ExecuteWithPriviledgesSucceedsOnlyOnOkOrUpToDate)
{
    struct Row {
        const char* desc;
        FakeService::Action runAnswer;
        bool expected;
    };
    const Row rows[] = {
        {"ok", {FakeService::Action::kReply, "ok"}, true},
        {"up to date (another user installed this version)", {FakeService::Action::kReply, "up to date"}, true},
        {"failure text", {FakeService::Action::kReply, "failed: exit status 1"}, false},
        {"ok with more", {FakeService::Action::kReply, "ok "}, false},
        {"reply without message", {FakeService::Action::kReplyWithoutMessage, ""}, false},
    };
    UnhurriedVersionCheck();
    for (const Row& row : rows) {
        FakeService service(SocketPath(), [&](const std::string& request) {
            return request == "GETVERSION" ? FakeService::Action{FakeService::Action::kReply, kShippedVersion}
                                           : row.runAnswer;
        });
        EXPECT_EQ(Installer::ExecuteWithPriviledges("sh \"/opt/x/uninstall.sh\""), row.expected) << row.desc;
        const auto received = service.Received();
        EXPECT_EQ(std::count(received.begin(), received.end(), "run sh \"/opt/x/uninstall.sh\""), 1) << row.desc;
    }
    EXPECT_EQ(mPrompts, 0);
}

TEST_F(InstallerHelperTest, ACommandWhoseDeliveryIsUncertainIsNeverSentAgain)
{
    // The helper goes away while it runs the command (a restart): it may have run it, so the
    // updater gives up instead of sending it to the next helper.
    UnhurriedVersionCheck();
    FakeService service(SocketPath(), [](const std::string& request) {
        return request == "GETVERSION" ? FakeService::Action{FakeService::Action::kReply, kShippedVersion}
                                       : FakeService::Action{FakeService::Action::kClose, ""};
    });
    EXPECT_FALSE(Installer::ExecuteWithPriviledges("sh \"/opt/x/uninstall.sh\""));
    const auto received = service.Received();
    EXPECT_EQ(std::count(received.begin(), received.end(), "run sh \"/opt/x/uninstall.sh\""), 1);
}

TEST_F(InstallerHelperTest, RefusedAuthorisationFailsWithoutInstalling)
{
    mAnswer = Platform::AuthorizationStatus::kDenied;
    EXPECT_FALSE(Installer::InstallHelper());
    EXPECT_FALSE(Installer::ExecuteWithPriviledges("sh \"/opt/x/uninstall.sh\""));
    EXPECT_EQ(mPrompts, 2);
    EXPECT_FALSE(fs::exists(mDir.Path() / "installed"));
}

TEST_F(InstallerHelperTest, MissingHelperIsInstalledThenRunsTheCommand)
{
    mAnswer = Platform::AuthorizationStatus::kSuccess;
    // The installed helper runs the package installer of the system tools, and no other.
    Platform::SystemTools tools = Platform::SystemToolsSetting().Get();
    // It gets the package as an open file: what it read is copied beside the package's path.
    // The package travels with its release statement beside it, as the download folder holds it.
    const std::string package = mDir.WriteFile("product.pkg", "package bytes");
    mMaker.SignStatement(package, TestSupport::TestStatement("soft", "APP", "2.0", 1));
    tools.packageInstaller =
        mDir.WriteFile("tools/installer", "#!/bin/sh\ncat \"$5\" >> '" + package + ".installed'\n");
    fs::permissions(tools.packageInstaller, fs::owner_all);
    TestSupport::ScopedSetting scopedTools(Platform::SystemToolsSetting(), tools);
    const std::string marker = mDir.Str() + "/uninstalled";
    const std::string script = mDir.WriteFile("my product/uninstall.sh", "touch '" + marker + "'\n");
    mMaker.Sign(script);
    EXPECT_TRUE(Installer::ExecuteWithPriviledges("sh \"" + script + "\""));
    EXPECT_EQ(mPrompts, 1);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(mDir.Path() / "installed" / "com.Vandrel.InstallHelper"));
    const std::string description = TestSupport::ReadFile(mDir.Str() + "/installed/com.Vandrel.InstallHelper.conf");
    EXPECT_NE(description.find("allow-uid=" + std::to_string(getuid()) + "\n"), std::string::npos) << description;
    EXPECT_NE(description.find("installer=" + tools.packageInstaller + "\n"), std::string::npos) << description;
    EXPECT_NE(description.find("script-folder=" + mDir.Str() + "\n"), std::string::npos) << description;
    UnhurriedVersionCheck();
    EXPECT_TRUE(Installer::OpenInstaller(package, true, ProductKey("APP", "soft")));
    EXPECT_EQ(TestSupport::ReadFile(package + ".installed"), "package bytes");
    EXPECT_FALSE(Installer::OpenInstaller(package, true, ProductKey("OTHER", "soft"))) << "not this product's";
    EXPECT_TRUE(Installer::OpenInstaller(package, true, ProductKey("APP", "soft"))) << "up to date is done";
    EXPECT_EQ(TestSupport::ReadFile(package + ".installed"), "package bytes") << "the installer ran once";
    EXPECT_FALSE(Installer::ExecuteWithPriviledges("/usr/sbin/installer -verboseR -target / -pkg \"" + package + "\""))
        << "another installer is refused";
    EXPECT_FALSE(Installer::NeedToInstallHelper());  // the installed helper is the shipped version
}

TEST_F(InstallerHelperTest, HelperWithEveryConnectionTakenIsBusyNotMissing)
{
    // Another process of the user holds every connection the helper serves at once, each one answered
    // once (so the helper has surely taken it) and then kept open.
    auto helper = StartHelper(TestSupport::PlistWithVersion(kShippedVersion), 60000);
    std::vector<int> held;
    ASSERT_NO_FATAL_FAILURE(HoldEveryConnection(held));
    HelperChannelSettings settings = HelperChannelSetting().Get();
    settings.busyTimeoutMs = 1000;  // the version check keeps its own short wait
    HelperChannelSetting().Set(settings);
    mAnswer = Platform::AuthorizationStatus::kSuccess;
    EXPECT_FALSE(Installer::NeedToInstallHelper()) << "a busy helper is no reason to install it again";
    EXPECT_EQ(mPrompts, 0);
    // Once a connection ends, the check goes through.
    close(held.back());
    held.pop_back();
    settings.busyTimeoutMs = 20000;
    HelperChannelSetting().Set(settings);
    EXPECT_FALSE(Installer::NeedToInstallHelper());
    for (const int fd : held)
        close(fd);
    EXPECT_TRUE(helper->Running());
}

TEST_F(InstallerHelperTest, AFullQueueOfWaitingConnectionsIsBusyNotMissing)
{
    // Every connection the helper serves is taken, and its queue of waiting connections is full: a
    // connect fails at once (EAGAIN) until the short version check gives up. The helper is there.
    auto helper = StartHelper(TestSupport::PlistWithVersion(kShippedVersion), 60000);
    std::vector<int> held;
    ASSERT_NO_FATAL_FAILURE(HoldEveryConnection(held));
    int queued = 0;
    for (; queued < 10000; ++queued) {
        const int fd = Platform::ConnectLocalSocket(SocketPath());
        if (fd < 0)
            break;
        held.push_back(fd);
    }
    ASSERT_EQ(errno, EAGAIN) << "after " << queued << " waiting connections";

    IPC::IPCClient probe("updater", UpdateManager::UpdateManager::kHelperName, 30, true, true);
    std::string version;
    const IPC::IPCErrorCode result = probe.SyncSendWithReply(IPC::kGetVersionCommand, version, true);
    EXPECT_EQ(result.GetCode(), IPC::kConnectionFailed);
    EXPECT_EQ(result.GetDetails(), IPC::kServiceBusy);

    HelperChannelSettings settings = HelperChannelSetting().Get();
    settings.busyTimeoutMs = 300;
    HelperChannelSetting().Set(settings);
    mAnswer = Platform::AuthorizationStatus::kSuccess;
    EXPECT_FALSE(Installer::NeedToInstallHelper()) << "a busy helper is no reason to install it again";
    EXPECT_EQ(mPrompts, 0);
    for (const int fd : held)
        close(fd);
    EXPECT_TRUE(helper->Running());
}
