/*
 * Tests the service-management layer against a fresh temporary folder: the authorization prompt,
 * blessing the install helper, the service description text format, and the install-folder checks.
 * The fixture points the channel settings and the service install settings at subfolders of that
 * folder, so no test touches anything outside it. Each test scripts the administrator prompt with
 * a lambda held in a ScopedSetting, so the answer is fixed by the test. The table-driven tests
 * loop over rows and tag every failure with the row's desc.
 */
#include "MessageChannel.h"
#include "ScopedSetting.h"
#include "ServiceManagement.h"
#include "TempDir.h"
#include "message_channel_linux.h"
#include "service_description_linux.h"
#include "service_management_linux.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>

using namespace Vandrel;
using namespace Vandrel::Platform;
namespace fs = boost::filesystem;

namespace {

// Members are destroyed in reverse order, so both setting overrides are undone before mDir goes
// away.
class ServiceManagementTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Channel sockets live under the test folder's "run", owned by the current user.
        mChannel.emplace(ChannelSetting(), ChannelSettings{mDir.Str() + "/run", "", getuid()});
        ServiceInstallSettings settings;
        settings.sourceDirectory = mDir.Str() + "/shipped";
        settings.installDirectory = mDir.Str() + "/installed";
        settings.unitDirectory = mDir.Str() + "/units";
        settings.startMode = ServiceInstallSettings::StartMode::kDirect;
        // The override is put in place only after every field is filled, so it covers the whole
        // settings value.
        mInstall.emplace(ServiceInstallSetting(), settings);
    }

    TestSupport::TempDir mDir;
    // The overrides are optional because their values need mDir's path, which is known only once
    // mDir exists, so they are built in SetUp.
    std::optional<TestSupport::ScopedSetting<ChannelSettings>> mChannel;
    std::optional<TestSupport::ScopedSetting<ServiceInstallSettings>> mInstall;
};

}  // namespace

TEST_F(ServiceManagementTest, PromptAnswerDecidesTheRight)
{
    struct Row {
        const char* desc;
        AuthorizationStatus answer;
        const char* right;
        AuthorizationStatus expected;
    };
    const Row rows[] = {
        {"granted", AuthorizationStatus::kSuccess, kBlessHelperRight, AuthorizationStatus::kSuccess},
        {"refused", AuthorizationStatus::kDenied, kBlessHelperRight, AuthorizationStatus::kDenied},
        {"dismissed", AuthorizationStatus::kCanceled, kBlessHelperRight, AuthorizationStatus::kCanceled},
        {"another right is never granted", AuthorizationStatus::kSuccess, "system.privilege.admin",
         AuthorizationStatus::kDenied},
    };
    for (const Row& row : rows) {
        int asked = 0;
        // Built inside the loop, so each row gets its own prompt, and the previous one comes back
        // when the iteration ends.
        TestSupport::ScopedSetting prompt(AuthorizationPromptSetting(), [&](const std::string&) {
            ++asked;
            return row.answer;
        });
        auto authorization = Authorization::Create();
        ASSERT_TRUE(authorization) << row.desc;
        EXPECT_FALSE(authorization->HasRight(row.right)) << row.desc;
        EXPECT_EQ(authorization->CopyRights(row.right, kAuthorizationFlagInteractionAllowed), row.expected) << row.desc;
        EXPECT_EQ(authorization->HasRight(row.right), row.expected == AuthorizationStatus::kSuccess) << row.desc;
        EXPECT_FALSE(authorization->ThroughPrompt()) << row.desc;
        // At most one, not exactly one, so a right that is refused without asking also passes.
        EXPECT_LE(asked, 1) << row.desc;
    }
}

TEST_F(ServiceManagementTest, BlessWithoutTheRightInstallsNothing)
{
    TestSupport::ScopedSetting prompt(AuthorizationPromptSetting(),
                                      [](const std::string&) { return AuthorizationStatus::kDenied; });
    auto authorization = Authorization::Create();
    // The result is ignored on purpose: the denied right is what JobBless must notice.
    authorization->CopyRights(kBlessHelperRight, kAuthorizationFlagInteractionAllowed);
    std::string error;
    EXPECT_FALSE(JobBless("com.Vandrel.InstallHelper", *authorization, error));
    EXPECT_FALSE(error.empty());
    // The fixture's installDirectory is mDir/installed, so its absence shows that nothing was even
    // created.
    EXPECT_FALSE(boost::filesystem::exists(mDir.Path() / "installed"));
}

TEST_F(ServiceManagementTest, BlessFailsWhenTheHelperIsNotShipped)
{
    TestSupport::ScopedSetting prompt(AuthorizationPromptSetting(),
                                      [](const std::string&) { return AuthorizationStatus::kSuccess; });
    auto authorization = Authorization::Create();
    ASSERT_EQ(authorization->CopyRights(kBlessHelperRight, kAuthorizationFlagInteractionAllowed),
              AuthorizationStatus::kSuccess);
    // Only the property list is placed, so the lookup of the program itself fails and the error
    // must say "not shipped".
    mDir.WriteFile("shipped/InstallHelper-Info.plist", "<plist/>");  // the program itself is missing
    std::string error;
    EXPECT_FALSE(JobBless("com.Vandrel.InstallHelper", *authorization, error));
    EXPECT_NE(error.find("not shipped"), std::string::npos) << error;
    // A label that climbs out of the shipped folder with "../" is refused too; its error text is
    // not checked.
    EXPECT_FALSE(JobBless("../com.Vandrel.InstallHelper", *authorization, error));
}

TEST_F(ServiceManagementTest, DescriptionRoundTripsAndRejectsBadLines)
{
    ServiceDescription description;
    description.socketPath = "/run/vandrel/x.sock";
    description.plistPath = "/opt/x/Info.plist";
    description.allowedUids = {1000, 0};
    description.pidFile = "/run/vandrel/x.pid";
    ServiceDescription parsed;
    std::string error;
    // The comment and blank line in front must be skipped, and formatting the parsed value must
    // give back the same text.
    ASSERT_TRUE(ServiceDescription::Parse("# comment\n\n" + description.Format(), parsed, error)) << error;
    EXPECT_EQ(parsed.Format(), description.Format());

    struct Row {
        const char* desc;
        std::string text;
    };
    // Both socket and plist are needed; each row adds one bad line to this otherwise valid text,
    // except the last, which leaves out socket.
    const std::string required = "socket=/s\nplist=/p\n";
    const Row rows[] = {
        {"unknown key", required + "color=blue\n"},
        {"relative program path", required + "shell=sh\n"},
        {"uid that is not a number", required + "allow-uid=-1\n"},
        {"uid beyond range", required + "allow-uid=99999999999\n"},
        {"line without '='", required + "socket\n"},
        {"socket missing", "plist=/p\n"},
    };
    // parsed and error are reused across rows; only the return value is checked.
    for (const Row& row : rows)
        EXPECT_FALSE(ServiceDescription::Parse(row.text, parsed, error)) << row.desc;
}

TEST_F(ServiceManagementTest, InstallsOnlyIntoFoldersThatNoOtherUserCanChange)
{
    // What is installed runs as root: a folder on the way that others can write to, or that belongs to
    // another user, would let them replace it.
    mDir.WriteFile("shipped/com.Vandrel.InstallHelper", "#!/bin/sh\nexit 1\n");
    mDir.WriteFile("shipped/InstallHelper-Info.plist", "<plist/>");
    struct Row {
        const char* desc;
        const char* installFolder;  // below the test's folder
        // Builds the row's bad layout below the test folder, after earlier rows' folders are
        // removed.
        std::function<void(const fs::path& dir)> prepare;
        // chown to another uid only works as root.
        bool needsRoot;
    };
    const Row rows[] = {
        {"the install folder open to others", "installed",
         [](const fs::path& dir) {
             fs::create_directories(dir / "installed");
             // all_all is mode 0777, so any user may write to the install folder.
             fs::permissions(dir / "installed", fs::perms::all_all);
         },
         false},
        {"the install folder open to others with the sticky bit", "installed",
         [](const fs::path& dir) {
             fs::create_directories(dir / "installed");
             // The sticky bit (1777) still lets others create files there, so this must be refused
             // as well.
             fs::permissions(dir / "installed", fs::perms::all_all | fs::perms::sticky_bit);
         },
         false},
        {"a folder above writable by its group", "above/installed",
         [](const fs::path& dir) {
             fs::create_directories(dir / "above");
             // Mode 0770 on the parent: the install folder's own parent is writable by the group.
             fs::permissions(dir / "above", fs::perms::owner_all | fs::perms::group_all);
         },
         false},
        {"a link to a closed folder", "installed",
         [](const fs::path& dir) {
             fs::create_directories(dir / "elsewhere");
             // The install folder is a link to a folder with default permissions; the link itself
             // must be refused, not followed.
             fs::create_directory_symlink(dir / "elsewhere", dir / "installed");
         },
         false},
        {"a folder above of another user", "above/installed",
         [](const fs::path& dir) {
             fs::create_directories(dir / "above");
             EXPECT_EQ(chown((dir / "above").c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Row& row : rows) {
        // A root-only row prints a skip line and goes on, so the other rows still run for an
        // ordinary user.
        if (row.needsRoot && geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << row.desc << ": needs root\n";
            continue;
        }
        // Clears whatever an earlier row built, so each row starts from an empty test folder.
        for (const char* name : {"installed", "above", "elsewhere"})
            fs::remove_all(mDir.Path() / name);
        row.prepare(mDir.Path());
        // Starts from the fixture's settings and changes only the install folder.
        ServiceInstallSettings settings = ServiceInstallSetting().Get();
        settings.installDirectory = (mDir.Path() / row.installFolder).string();
        std::string error;
        EXPECT_FALSE(InstallService("com.Vandrel.InstallHelper", settings, getuid(), error)) << row.desc;
        EXPECT_NE(error.find("cannot install into"), std::string::npos) << row.desc << ": " << error;
        // The program must not appear in any of the folders, including the link's target
        // "elsewhere".
        for (const char* folder : {"installed", "above/installed", "elsewhere"})
            EXPECT_FALSE(fs::exists(mDir.Path() / folder / "com.Vandrel.InstallHelper")) << row.desc << ": " << folder;
    }
}
