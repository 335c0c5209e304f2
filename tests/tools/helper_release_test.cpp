/*
 * Runs the helper with a root key and no release key, and checks how it decides whether a signed
 * package may be installed. Each install is a "run" command sent through RawClient; it names a
 * stub installer, a package and a product. The install goes ahead only with three things. The
 * first is a keys document signed by the root key: beside the package, passed with the command, or
 * kept in the state folder. The second is a release statement signed by a key that document lists.
 * The third is a version and counter above the ones recorded for the product. The stub copies the
 * package to one file, so that file shows whether the installer ran, and the state folder's record
 * shows what was accepted.
 */
#include "HelperProcess.h"
#include "KeysDocument.h"
#include "RawClient.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include "TextCodes.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

using namespace Vandrel;
using TestSupport::RawClient;
namespace fs = boost::filesystem;

namespace {

// Seconds in a day, used to build expiry times from std::time.
constexpr std::int64_t kDay = 24 * 3600;

// A helper with a root key and no release key of its own: it trusts the release keys of the keys
// document it is given beside the packages. Its installer copies the package it gets to "<dir>/installed".
class HelperReleaseTest : public testing::Test {
protected:
    // Trusts only mRoot, so release keys count only through a keys document. The installer copies
    // its fifth argument into Installed(). In the command Install builds, the arguments are
    // -verboseR, -target, /, -pkg and then the package, so $5 is the package path.
    std::unique_ptr<TestSupport::HelperProcess> Start()
    {
        Platform::ServiceDescription description;
        description.socketPath = mDir.Str() + "/run/helper.sock";
        description.plistPath = mDir.WriteFile("Info.plist", TestSupport::PlistWithVersion("1.0"));
        description.allowedUids = {getuid()};
        description.rootKeys = {mRoot.publicKeyHex};
        description.stateFolder = StateFolder();
        description.installerPath =
            mDir.WriteFile("tools/installer", "#!/bin/sh\ncat \"$5\" > '" + Installed() + "'\n");
        chmod(description.installerPath.c_str(), 0755);
        // Kept for Install, which names this script in every command.
        mInstaller = description.installerPath;
        auto helper = std::make_unique<TestSupport::HelperProcess>(HELPER_PROGRAM, description, mDir.Str());
        EXPECT_TRUE(helper->Started()) << helper->Log();
        return helper;
    }

    // Writes the keys document `version` listing `keys` into `folder` (below the test's folder).
    void WriteKeys(const std::string& folder, std::uint64_t version, const std::vector<Signing::PublicKey>& keys)
    {
        Signing::KeysDocument document;
        // Every listed key expires together with the document, 30 days from now.
        document.mVersion = version;
        document.mExpires = std::time(nullptr) + 30 * kDay;
        for (const Signing::PublicKey& key : keys)
            document.mKeys.push_back({key, document.mExpires});
        fs::create_directories(mDir.Path() / folder);
        std::string error;
        // Signed with the root key, the only key the helper trusts by itself. The tests below copy
        // keys.txt.sig from beside keys.txt.
        EXPECT_TRUE(Signing::WriteSignedKeysDocument(mRoot.privateKeyPath, document,
                                                     mDir.Str() + "/" + folder + "/keys.txt", error))
            << error;
    }

    // The package "pkgs/<name>" holding `bytes`, with the statement `statement` signed by `key` beside it.
    std::string Released(const std::string& name, const std::string& bytes, const Signing::ReleaseStatement& statement,
                         const TestSupport::TestSigningKey* key = nullptr)
    {
        const std::string package = mDir.WriteFile("pkgs/" + name, bytes);
        (key ? *key : mRelease).SignStatement(package, statement);
        return package;
    }

    std::string Install(RawClient& client, const std::string& package, const std::string& options = "",
                        const std::string& product = "APP")
    {
        // Removes the stub's output first, so Installed() exists after the reply only if this
        // install ran the installer. `options` is appended directly after the product, so it must
        // begin with a blank.
        fs::remove(Installed());
        return client.Ask("run " + mInstaller + " -verboseR -target / -pkg \"" + package + "\" -product soft " +
                          product + options);
    }

    std::string Installed() const { return mDir.Str() + "/installed"; }
    std::string StateFolder() const { return mDir.Str() + "/state"; }

    TestSupport::TempDir mDir;
    TestSupport::TestSigningKey mRoot{mDir.Str(), "root"};
    TestSupport::TestSigningKey mRelease{mDir.Str(), "release"};
    TestSupport::TestSigningKey mRevoked{mDir.Str(), "revoked"};
    std::string mInstaller;
};

}  // namespace

TEST_F(HelperReleaseTest, OnlyAStatedNewerReleaseOfTheNamedProductInstallsAndIsRecorded)
{
    using TestSupport::TestStatement;
    // The keys document beside the packages (version 2) lists only mRelease.
    WriteKeys("pkgs", 2, {mRelease.publicKey});
    auto helper = Start();
    RawClient client(mDir.Str() + "/run/helper.sock");
    // The first install sets the record to version 2.0 with counter 10.
    ASSERT_EQ(Install(client, Released("App-2.0.pkg", "version two", TestStatement("soft", "APP", "2.0", 10))), "ok");
    EXPECT_EQ(TestSupport::ReadFile(StateFolder() + "/soft+APP.installed"), "version=2.0\ncounter=10\n");
    struct stat info {};
    ASSERT_EQ(stat(StateFolder().c_str(), &info), 0);
    // The state folder is open to its owner only.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    struct Row {
        const char* desc;
        std::function<std::string()> prepare;  // returns the package path
        std::string reply;                     // expected reply, or its beginning when it ends with a blank
        std::string product = "APP";           // as the command names it
    };
    // Each row must be refused, or answered "up to date", without running the installer and
    // without changing the 2.0/10 record. Counter 11 is above 10, so each row's single fault
    // decides the outcome.
    const Row rows[] = {
        {"a signed package of another product",
         [&] { return Released("Other-3.0.pkg", "other product", TestStatement("soft", "OTHER", "3.0", 11)); },
         "refused: the statement is for the product OTHER, not APP"},
        {"a signed package of the product's other type",
         [&] { return Released("Fw-3.0.pkg", "firmware", TestStatement("firmware", "APP", "3.0", 11)); },
         "refused: the statement is for the type firmware, not soft"},
        {"an older version",
         [&] { return Released("App-1.5.pkg", "version one and a half", TestStatement("soft", "APP", "1.5", 11)); },
         "refused: the version 1.5 is not newer than the installed 2.0"},
        {"a newer version with a counter that did not grow",
         [&] { return Released("App-3.0-old.pkg", "replayed", TestStatement("soft", "APP", "3.0", 10)); },
         "refused: the statement's counter 10 is not above 10, the counter of the installed version of soft APP"},
        {"an older version named by its product id: the same product, with the same record",
         [&] {
             Signing::ReleaseStatement statement = TestStatement("soft", "APP", "1.5", 11);
             // The statement names product id 77 rather than APP, and the command names 77 too.
             // The record for APP still applies, so 1.5 is still older than 2.0.
             statement.mProductId = "77";
             return Released("App-1.5-id.pkg", "version one and a half", statement);
         },
         "refused: the version 1.5 is not newer than the installed 2.0", "77"},
        {"a statement for another platform",
         [&] {
             Signing::ReleaseStatement statement = TestStatement("soft", "APP", "3.0", 11);
             statement.mPlatform = "win";
             return Released("App-3.0-win.pkg", "version three", statement);
         },
         "refused: the statement is for the platform win, not mac"},
        {"a statement for another file",
         [&] {
             Signing::ReleaseStatement statement = TestStatement("soft", "APP", "3.0", 11);
             statement.mInstaller = "Elsewhere.pkg";
             return Released("App-3.0-renamed.pkg", "version three", statement);
         },
         "refused: the statement is for the installer Elsewhere.pkg, not for App-3.0-renamed.pkg"},
        {"an expired statement",
         [&] {
             Signing::ReleaseStatement statement = TestStatement("soft", "APP", "3.0", 11);
             statement.mExpires = std::time(nullptr) - kDay;
             return Released("App-3.0-expired.pkg", "version three", statement);
         },
         "refused: the statement expired on "},
        {"bytes that differ from the statement's SHA-256",
         [&] {
             const std::string package =
                 Released("App-3.0-changed.pkg", "version three", TestStatement("soft", "APP", "3.0", 11));
             // Rewritten after signing with the same 13 bytes in a different case, so only the
             // hash differs.
             mDir.WriteFile("pkgs/App-3.0-changed.pkg", "version THREE");
             return package;
         },
         "refused: the package's SHA-256 differs from its statement's"},
        {"more bytes than the signed size",
         [&] {
             const std::string package =
                 Released("App-3.0-longer.pkg", "version three", TestStatement("soft", "APP", "3.0", 11));
             // 22 bytes against the signed 13.
             mDir.WriteFile("pkgs/App-3.0-longer.pkg", "version three and more");
             return package;
         },
         "refused: the package is larger than its signed size of 13 bytes"},
        {"fewer bytes than the signed size",
         [&] {
             const std::string package =
                 Released("App-3.0-shorter.pkg", "version three", TestStatement("soft", "APP", "3.0", 11));
             // 7 bytes against the signed 13.
             mDir.WriteFile("pkgs/App-3.0-shorter.pkg", "version");
             return package;
         },
         "refused: the package is shorter than its signed size of 13 bytes"},
        {"a statement by a key the keys document does not list (revoked)",
         [&] {
             return Released("App-3.0-revoked.pkg", "version three", TestStatement("soft", "APP", "3.0", 11),
                             &mRevoked);
         },
         "refused: no valid statement App-3.0-revoked.pkg.statement: "},
        {"no statement", [&] { return mDir.WriteFile("pkgs/App-3.0-bare.pkg", "version three"); },
         "refused: no valid statement App-3.0-bare.pkg.statement: none is beside the package or passed with the "
         "command"},
        {"a statement that is a link to a good one",
         [&] {
             const std::string good =
                 Released("App-3.0-target.pkg", "version three", TestStatement("soft", "APP", "3.0", 11));
             mDir.WriteFile("pkgs/App-3.0-linked.pkg", "version three");
             // The statement is a link to a valid one and its signature is a copy. The helper must
             // not read through the link.
             fs::create_symlink(good + ".statement", mDir.Path() / "pkgs/App-3.0-linked.pkg.statement");
             fs::copy_file(good + ".statement.sig", mDir.Path() / "pkgs/App-3.0-linked.pkg.statement.sig");
             return mDir.Str() + "/pkgs/App-3.0-linked.pkg";
         },
         "refused: cannot read App-3.0-linked.pkg.statement: "},
        {"the installed version again (another user installed it)",
         [&] { return Released("App-2.0-again.pkg", "version two", TestStatement("soft", "APP", "2.0", 10)); },
         "up to date"},
    };
    for (const Row& row : rows) {
        const std::string reply = Install(client, row.prepare(), "", row.product);
        // A trailing blank marks a prefix. For example, "refused: the statement expired on " is
        // followed by a date the test does not fix.
        if (row.reply.back() == ' ')
            EXPECT_EQ(reply.compare(0, row.reply.size(), row.reply), 0) << row.desc << ": " << reply;
        else
            EXPECT_EQ(reply, row.reply) << row.desc;
        EXPECT_FALSE(fs::exists(Installed())) << row.desc << ": the installer ran";
        // Every refusal leaves the record as the first install left it.
        EXPECT_EQ(TestSupport::ReadFile(StateFolder() + "/soft+APP.installed"), "version=2.0\ncounter=10\n")
            << row.desc;
    }
    // Refusals also reach the helper's log.
    EXPECT_NE(helper->Log().find("is not newer than the installed 2.0"), std::string::npos) << helper->Log();

    // A valid 3.0 with counter 11, after all the refusals: the installer runs and the record moves
    // to 3.0/11.
    EXPECT_EQ(Install(client, Released("App-3.0.pkg", "version three", TestStatement("soft", "APP", "3.0", 11))), "ok");
    EXPECT_EQ(TestSupport::ReadFile(Installed()), "version three");
    EXPECT_EQ(TestSupport::ReadFile(StateFolder() + "/soft+APP.installed"), "version=3.0\ncounter=11\n");
}

TEST_F(HelperReleaseTest, TheKeysDocumentVersionOnlyGrowsAndTheStatementMayComeWithTheCommand)
{
    using TestSupport::TestStatement;
    auto helper = Start();
    RawClient client(mDir.Str() + "/run/helper.sock");
    const std::string package = Released("App-1.0.pkg", "version one", TestStatement("soft", "APP", "1.0", 1));
    // No keys document is beside the package, and none has been kept yet.
    EXPECT_EQ(Install(client, package), "refused: no valid keys document: none was passed and none is kept");

    // Version 3 lists the release key and is kept; version 2 (which still lists the revoked key) is then
    // refused, beside a package or with the command.
    WriteKeys("v3", 3, {mRelease.publicKey});
    WriteKeys("v2", 2, {mRelease.publicKey, mRevoked.publicKey});
    // Only version 3 goes beside the packages. Accepting it stores a copy in the state folder, as
    // the next check shows.
    fs::copy_file(mDir.Path() / "v3/keys.txt", mDir.Path() / "pkgs/keys.txt");
    fs::copy_file(mDir.Path() / "v3/keys.txt.sig", mDir.Path() / "pkgs/keys.txt.sig");
    EXPECT_EQ(Install(client, package), "ok");
    EXPECT_EQ(TestSupport::ReadFile(StateFolder() + "/keys.txt"), TestSupport::ReadFile(mDir.Str() + "/v3/keys.txt"));
    // The version 2 document passed with the command: its text in base64, then its signature in
    // hex, after " -keys ".
    const std::string oldKeys = " -keys " + Signing::ToBase64(TestSupport::ReadFile(mDir.Str() + "/v2/keys.txt")) +
                                " " + TextCodes::ToHex(TestSupport::ReadFile(mDir.Str() + "/v2/keys.txt.sig"));
    const std::string revoked =
        Released("App-2.0.pkg", "version two", TestStatement("soft", "APP", "2.0", 2), &mRevoked);
    const std::string refusal = Install(client, revoked, oldKeys);
    // 45 is the length of the expected prefix; any reason may follow it.
    EXPECT_EQ(refusal.compare(0, 45, "refused: the keys document offered is refused"), 0) << refusal;
    EXPECT_FALSE(fs::exists(Installed()));
    // The log names the command with the signed bytes' length in place of their text.
    const std::string keysLength = std::to_string(oldKeys.find(' ', 7) - 7);
    EXPECT_NE(helper->Log().find(" -keys (" + keysLength + " bytes) (128 bytes): the keys document offered"),
              std::string::npos)
        << helper->Log();

    // Without a keys document beside the package, the kept one is used; the statement may come with the
    // command instead of beside the package.
    fs::remove(mDir.Path() / "pkgs/keys.txt");
    // No keys document is beside this package, so the kept version 3 applies.
    const std::string bare = mDir.WriteFile("bare/App-2.0.pkg", "version two");
    mRelease.SignStatement(bare, TestStatement("soft", "APP", "2.0", 2));
    // The statement is passed with the command as base64 text and a hex signature. The file beside
    // the package is then removed, so only the passed statement is available.
    const std::string statement = " -statement " + Signing::ToBase64(TestSupport::ReadFile(bare + ".statement")) + " " +
                                  TextCodes::ToHex(TestSupport::ReadFile(bare + ".statement.sig"));
    fs::remove(bare + ".statement");
    // Accepted: mRelease, which the kept version 3 lists, signed the statement, and 2.0 with
    // counter 2 is above the recorded 1.0 with counter 1.
    EXPECT_EQ(Install(client, bare, statement), "ok");
    EXPECT_EQ(TestSupport::ReadFile(Installed()), "version two");
}
