#include "MessageChannel.h"
#include "ScopedSetting.h"
#include "ServiceManagement.h"
#include "TempDir.h"
#include "message_channel_linux.h"
#include "service_description_linux.h"
#include "service_management_linux.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <optional>
#include <unistd.h>

using namespace Vandrel;
using namespace Vandrel::Platform;

namespace {

class ServiceManagementTest : public testing::Test {
protected:
    void SetUp() override
    {
        mChannel.emplace(ChannelSetting(), ChannelSettings{mDir.Str() + "/run", "", getuid()});
        ServiceInstallSettings settings;
        settings.sourceDirectory = mDir.Str() + "/shipped";
        settings.installDirectory = mDir.Str() + "/installed";
        settings.unitDirectory = mDir.Str() + "/units";
        settings.startMode = ServiceInstallSettings::StartMode::kDirect;
        mInstall.emplace(ServiceInstallSetting(), settings);
    }

    TestSupport::TempDir mDir;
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
        EXPECT_LE(asked, 1) << row.desc;
    }
}

TEST_F(ServiceManagementTest, BlessWithoutTheRightInstallsNothing)
{
    TestSupport::ScopedSetting prompt(AuthorizationPromptSetting(),
                                      [](const std::string&) { return AuthorizationStatus::kDenied; });
    auto authorization = Authorization::Create();
    authorization->CopyRights(kBlessHelperRight, kAuthorizationFlagInteractionAllowed);
    std::string error;
    EXPECT_FALSE(JobBless("com.Vandrel.InstallHelper", *authorization, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(boost::filesystem::exists(mDir.Path() / "installed"));
}

TEST_F(ServiceManagementTest, BlessFailsWhenTheHelperIsNotShipped)
{
    TestSupport::ScopedSetting prompt(AuthorizationPromptSetting(),
                                      [](const std::string&) { return AuthorizationStatus::kSuccess; });
    auto authorization = Authorization::Create();
    ASSERT_EQ(authorization->CopyRights(kBlessHelperRight, kAuthorizationFlagInteractionAllowed),
              AuthorizationStatus::kSuccess);
    mDir.WriteFile("shipped/InstallHelper-Info.plist", "<plist/>");  // the program itself is missing
    std::string error;
    EXPECT_FALSE(JobBless("com.Vandrel.InstallHelper", *authorization, error));
    EXPECT_NE(error.find("not shipped"), std::string::npos) << error;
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
    ASSERT_TRUE(ServiceDescription::Parse("# comment\n\n" + description.Format(), parsed, error)) << error;
    EXPECT_EQ(parsed.Format(), description.Format());

    struct Row {
        const char* desc;
        std::string text;
    };
    const std::string required = "socket=/s\nplist=/p\n";
    const Row rows[] = {
        {"unknown key", required + "color=blue\n"},
        {"relative program path", required + "shell=sh\n"},
        {"uid that is not a number", required + "allow-uid=-1\n"},
        {"uid beyond range", required + "allow-uid=99999999999\n"},
        {"line without '='", required + "socket\n"},
        {"socket missing", "plist=/p\n"},
    };
    for (const Row& row : rows)
        EXPECT_FALSE(ServiceDescription::Parse(row.text, parsed, error)) << row.desc;
}
