#include "HelperProcess.h"
#include "RawClient.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace Vandrel;
using TestSupport::RawClient;
namespace fs = boost::filesystem;

namespace {

// A helper whose package installer copies the package it is given to "<dir>/installed", after running
// `beforeRead` (a shell line that may meddle with the package path).
class HelperTrustTest : public testing::Test {
protected:
    std::unique_ptr<TestSupport::HelperProcess> Start(const std::vector<std::string>& keys, const std::string& beforeRead = "")
    {
        Platform::ServiceDescription description;
        description.socketPath = SocketPath();
        description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("1.0"));
        description.allowedUids = {getuid()};
        description.signingKeys = keys;
        description.scriptOwner = getuid();  // root when the test runs as root
        description.installerPath = mDir.WriteFile("tools/installer", "#!/bin/sh\n" + beforeRead + "\necho \"$5\" > '" +
                                                   mDir.Str() + "/package-path'\ncat \"$5\" > '" + Installed() + "'\n");
        chmod(description.installerPath.c_str(), 0755);
        auto helper = std::make_unique<TestSupport::HelperProcess>(HELPER_PROGRAM, description, mDir.Str());
        EXPECT_TRUE(helper->Started()) << helper->Log();
        return helper;
    }

    std::string Install(RawClient& client, const std::string& package)
    {
        fs::remove(Installed());
        return client.Ask("run " + mDir.Str() + "/tools/installer -verboseR -target / -pkg \"" + package + "\"");
    }

    std::string SocketPath() const { return mDir.Str() + "/run/helper.sock"; }
    std::string Installed() const { return mDir.Str() + "/installed"; }

    TestSupport::TempDir mDir;
};

} // namespace

TEST_F(HelperTrustTest, WithAKeyOnlyPackagesWhoseSignatureVerifiesRun)
{
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const TestSupport::TestSigningKey stranger(mDir.Str(), "stranger");
    struct Row {
        const char* desc;
        std::function<std::string()> prepare;  // returns the package path
        const char* reply;                      // expected reply, or its beginning when it ends with ": "
    };
    const Row rows[] = {
        {"signed by the maker",
         [&] {
             const std::string package = mDir.WriteFile("pkgs/good.pkg", "good package");
             maker.Sign(package);
             return package;
         },
         "ok"},
        {"no signature", [&] { return mDir.WriteFile("pkgs/unsigned.pkg", "unsigned"); }, "refused: "},
        {"signed by another key",
         [&] {
             const std::string package = mDir.WriteFile("pkgs/stranger.pkg", "stranger");
             stranger.Sign(package);
             return package;
         },
         "refused: "},
        {"changed after signing",
         [&] {
             const std::string package = mDir.WriteFile("pkgs/changed.pkg", "original");
             maker.Sign(package);
             mDir.WriteFile("pkgs/changed.pkg", "replaced");
             return package;
         },
         "refused: "},
        {"signature that is not one",
         [&] {
             const std::string package = mDir.WriteFile("pkgs/short.pkg", "short");
             mDir.WriteFile("pkgs/short.pkg.sig", "0123");
             return package;
         },
         "refused: "},
        {"link to a signed package",
         [&] {
             const std::string target = mDir.WriteFile("pkgs/target.pkg", "target");
             maker.Sign(target);
             fs::create_symlink(target, mDir.Path() / "pkgs/link.pkg");
             fs::copy_file(target + ".sig", mDir.Path() / "pkgs/link.pkg.sig");
             return mDir.Str() + "/pkgs/link.pkg";
         },
         "refused: "},
    };
    auto helper = Start({maker.publicKeyHex});
    RawClient client(SocketPath());
    for (const Row& row : rows) {
        const std::string package = row.prepare();
        const std::string reply = Install(client, package);
        const std::string expected = row.reply;
        if (expected == "ok") {
            EXPECT_EQ(reply, "ok") << row.desc;
            EXPECT_EQ(TestSupport::ReadFile(Installed()), TestSupport::ReadFile(package)) << row.desc;
        } else {
            EXPECT_EQ(reply.compare(0, expected.size(), expected), 0) << row.desc << ": " << reply;
            EXPECT_FALSE(fs::exists(Installed())) << row.desc;
        }
    }
    EXPECT_EQ(helper->Log().find("No signing key"), std::string::npos) << helper->Log();
}

TEST_F(HelperTrustTest, WithoutAKeyPackagesRunUncheckedAfterAWarning)
{
    auto helper = Start({});
    const std::string package = mDir.WriteFile("pkgs/any.pkg", "any package");
    RawClient client(SocketPath());
    EXPECT_EQ(Install(client, package), "ok");
    EXPECT_EQ(TestSupport::ReadFile(Installed()), "any package");
    EXPECT_NE(helper->Log().find("No signing key is configured"), std::string::npos) << helper->Log();
}

TEST_F(HelperTrustTest, TheInstallerReadsTheVerifiedBytesWhateverHappensToThePathAfterwards)
{
    // The installer itself swaps the file behind the path (a new file renamed over it, then the
    // same file rewritten) before it reads its package: it must still get the bytes that verified.
    const TestSupport::TestSigningKey maker(mDir.Str(), "maker");
    const std::string package = mDir.WriteFile("pkgs/swapped.pkg", "signed bytes");
    maker.Sign(package);
    const std::string evil = mDir.WriteFile("pkgs/evil", "evil bytes");
    auto helper = Start({maker.publicKeyHex}, "mv '" + evil + "' '" + package + "'; printf worse >> '" + package + "'");
    RawClient client(SocketPath());
    EXPECT_EQ(Install(client, package), "ok");
    EXPECT_EQ(TestSupport::ReadFile(Installed()), "signed bytes");
    EXPECT_EQ(TestSupport::ReadFile(mDir.Str() + "/package-path"), "/dev/fd/3\n");
}

TEST_F(HelperTrustTest, ScriptsRunOnlyWhenTheyAndTheirFoldersBelongToTheTrustedOwner)
{
    const std::string marker = mDir.Str() + "/ran";
    const std::string body = "touch '" + marker + "'\n";
    struct Row {
        const char* desc;
        bool needsRoot;
        std::function<std::string()> prepare;  // returns the script path
        bool runs;
    };
    const Row rows[] = {
        {"owned, in owned folders", false, [&] { return mDir.WriteFile("safe/uninstall.sh", body); }, true},
        {"writable by its group", false,
         [&] {
             const std::string script = mDir.WriteFile("group/uninstall.sh", body);
             chmod(script.c_str(), 0664);
             return script;
         },
         false},
        {"in a folder anyone can write to", false,
         [&] {
             const std::string script = mDir.WriteFile("open/uninstall.sh", body);
             chmod((mDir.Str() + "/open").c_str(), 0777);
             return script;
         },
         false},
        {"a symbolic link to a trusted script", false,
         [&] {
             const std::string target = mDir.WriteFile("linked/target.sh", body);
             fs::create_symlink(target, mDir.Path() / "linked/uninstall.sh");
             return mDir.Str() + "/linked/uninstall.sh";
         },
         false},
        {"behind a linked folder", false,
         [&] {
             mDir.WriteFile("real/uninstall.sh", body);
             fs::create_directory_symlink(mDir.Path() / "real", mDir.Path() / "alias");
             return mDir.Str() + "/alias/uninstall.sh";
         },
         false},
        {"owned by another user", true,
         [&] {
             const std::string script = mDir.WriteFile("user/uninstall.sh", body);
             EXPECT_EQ(chown(script.c_str(), 65534, 65534), 0);
             return script;
         },
         false},
        {"in a folder of another user", true,
         [&] {
             const std::string script = mDir.WriteFile("userdir/uninstall.sh", body);
             EXPECT_EQ(chown((mDir.Str() + "/userdir").c_str(), 65534, 65534), 0);
             return script;
         },
         false},
    };
    chmod(mDir.Str().c_str(), 0755);
    auto helper = Start({});
    RawClient client(SocketPath());
    for (const Row& row : rows) {
        if (row.needsRoot && geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << row.desc << ": needs root\n";
            continue;
        }
        fs::remove(marker);
        const std::string reply = client.Ask("run sh \"" + row.prepare() + "\"");
        if (row.runs) {
            EXPECT_EQ(reply, "ok") << row.desc;
            EXPECT_TRUE(fs::exists(marker)) << row.desc;
        } else {
            EXPECT_EQ(reply.compare(0, 9, "refused: "), 0) << row.desc << ": " << reply;
            EXPECT_FALSE(fs::exists(marker)) << row.desc;
        }
    }
}
