// Release keys from the server's keys document: the manager fetches and verifies it with the root key
// before it asks for releases, and installs only what a listed (or directly trusted) key signed.

#include "ManagerTestSupport.h"

#include "InstalledReleases.h"
#include "KeysDocument.h"
#include "ReleaseStatement.h"
#include "ScopedSetting.h"
#include "StandInSupport.h"
#include "TestSigningKey.h"
#include "resources/KeysDocumentClient.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <ctime>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::ReadFile;
using TestSupport::Reply;
using TestSupport::ScopedSetting;
using TestSupport::TestSigningKey;
namespace fs = boost::filesystem;

namespace {

const ProductKey kZippy("ZIPPY", "soft");

class ReleaseKeysTest : public TestSupport::ManagerTest {
protected:
    // Serves a keys document of `version` listing `keys` (each valid for a year), signed by `root`.
    void PublishKeys(std::uint64_t version, const std::vector<Signing::ListedKey>& keys, const TestSigningKey& root)
    {
        Signing::KeysDocument document;
        document.mVersion = version;
        document.mExpires = Now() + kYear;
        document.mKeys = keys;
        const std::string path = mKeys.Str() + "/keys.txt";
        std::string error;
        ASSERT_TRUE(Signing::WriteSignedKeysDocument(root.privateKeyPath, document, path, error)) << error;
        mServer.ServeFile("/keys.txt", ReadFile(path));
        mServer.ServeFile("/keys.txt.sig", ReadFile(path + ".sig"));
    }

    // Serves release 2.0 of ZIPPY with its statement in the answer, and the zip's detached signature,
    // both made by `signer`. Each statement carries a higher counter than the one before.
    void PublishRelease(const TestSigningKey& signer)
    {
        SystemTools::StoredZipWriter zip;
        zip.AddDirectory("Zippy/");
        zip.AddFile("Zippy/version.json", R"({"version": "2.0"})");
        const std::string file = mKeys.WriteFile("Zippy.zip", zip.Bytes());
        signer.Sign(file);
        mServer.ServeFile("/files/Zippy.zip", zip.Bytes());
        mServer.ServeFile("/files/Zippy.zip.sig", ReadFile(file + ".sig"));

        Signing::ReleaseStatement statement;
        statement.mType = "soft";
        statement.mProductSku = "ZIPPY";
        statement.mPlatform = "mac";
        statement.mVersion = "2.0";
        TestSupport::SetInstaller(statement, "Zippy.zip", zip.Bytes());
        statement.mPublished = Now() - 60;
        statement.mCounter = ++mCounter;
        ServeSignedRelease(mServer, ResourcePath("ZIPPY"),
                           ReleaseElement("ZIPPY", "2.0", mServer.Url("/files/Zippy.zip"), zip.Bytes()),
                           signer.SignedStatement(statement));
    }

    // Downloads and installs ZIPPY with a fresh manager; true when its files arrived.
    bool Installs()
    {
        fs::remove_all(mHome.Path() / "Apps");
        fs::remove_all(Downloads());
        const auto manager = MakeManager();
        manager->AddProduct(kZippy, "0.0", "");
        TestSupport::EventRecorder events(*manager);
        if (StatusOf(*manager, "ZIPPY") != kUpdateNeeded)
            return false;
        EXPECT_TRUE(manager->LaunchDownload(kZippy, Manager::kForce));
        EXPECT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "ZIPPY") != kDownloadInProgress; }));
        EXPECT_EQ(StatusOf(*manager, "ZIPPY"), kInstallerAvailable);
        EXPECT_TRUE(manager->LaunchInstall("ZIPPY", "soft", true, "", (mHome.Path() / "Apps").string()));
        EXPECT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));
        return fs::exists(mHome.Path() / "Apps/Zippy/version.json");
    }

    std::size_t ReleaseRequests() const
    {
        std::size_t count = 0;
        for (const TestSupport::RecordedRequest& request : mServer.Requests())
            count += request.path == ResourcePath("ZIPPY") ? 1 : 0;
        return count;
    }

    static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
    static constexpr std::int64_t kYear = 365 * 86400;

    TestSupport::TempDir mKeys;
    TestSupport::TempDir mState;
    std::uint64_t mCounter = 0;
    const TestSigningKey mRoot{mKeys.Str(), "root"};
    const TestSigningKey mFirst{mKeys.Str(), "first"};
    const TestSigningKey mSecond{mKeys.Str(), "second"};
    const TestSigningKey mDirect{mKeys.Str(), "direct"};
    ScopedSetting<std::string> mStateFolder{StateFolderSetting(), mState.Str()};
    ScopedSetting<std::vector<Signing::PublicKey>> mRootKeys{Signing::RootKeysSetting(), {mRoot.publicKey}};
    ScopedSetting<std::vector<Signing::PublicKey>> mDirectKeys{Signing::DirectKeysSetting(), {mDirect.publicKey}};
    ScopedSetting<std::vector<Signing::PublicKey>> mTrusted{Signing::TrustedKeysSetting(), {}};
};

// One server over time: the maker rotates from the first release key to the second, revoking the
// first; a key given directly stays trusted throughout; an old keys document cannot come back.
TEST_F(ReleaseKeysTest, RotatedKeyInstallsAndRevokedOneDoesNot)
{
    const std::int64_t later = Now() + kYear;
    const struct Row {
        const char* desc;
        std::uint64_t version;
        std::vector<Signing::ListedKey> listed;
        const TestSigningKey& signer;
        bool installs;
    } rows[] = {
        {"the first key listed", 1, {{mFirst.publicKey, later}}, mFirst, true},
        {"another key", 1, {{mFirst.publicKey, later}}, mSecond, false},
        {"rotated: the second key", 2, {{mFirst.publicKey, later}, {mSecond.publicKey, later}}, mSecond, true},
        {"revoked: the first key left out", 3, {{mSecond.publicKey, later}}, mFirst, false},
        {"expired: the second key", 4, {{mSecond.publicKey, Now() - 1}}, mSecond, false},
        {"the direct key, listed or not", 4, {{mSecond.publicKey, Now() - 1}}, mDirect, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        PublishKeys(row.version, row.listed, mRoot);
        PublishRelease(row.signer);
        EXPECT_EQ(Installs(), row.installs);
        EXPECT_EQ(mLog.Contains("Refused the release 2.0 of ZIPPY (soft)"), !row.installs);
        mLog.Clear();
    }
    EXPECT_EQ(ReadFile(KeysVersionPath(mState.Str(), Host())), "4\n");

    // Version 3 again, which still lists the second key: refused before any release is asked for.
    const std::size_t asked = ReleaseRequests();
    PublishKeys(3, {{mSecond.publicKey, later}}, mRoot);
    PublishRelease(mSecond);
    EXPECT_FALSE(Installs());
    EXPECT_EQ(ReleaseRequests(), asked);
    EXPECT_TRUE(mLog.Contains("No valid keys document from " + Host() +
                              " (the keys document's version 3 is older than version 4, seen before); nothing is "
                              "installed"));
    // The trusted keys fall back to the direct ones only.
    EXPECT_EQ(Signing::TrustedKeysSetting().Get(), std::vector<Signing::PublicKey>{mDirect.publicKey});
}

// Without a valid keys document nothing is asked for and nothing installs, even with no key trusted.
TEST_F(ReleaseKeysTest, NoValidKeysDocumentMeansNoReleases)
{
    ScopedSetting<std::vector<Signing::PublicKey>> noDirect(Signing::DirectKeysSetting(), {});
    const TestSigningKey otherRoot(mKeys.Str(), "other-root");
    const std::int64_t later = Now() + kYear;
    PublishRelease(mFirst);
    const struct Row {
        const char* desc;
        std::function<void()> publish;
        const char* reason;
    } rows[] = {
        {"none served", [&] { mServer.Route("/keys.txt", Reply::Text(404, "")); }, "answered with status 404"},
        {"signed by another root",
         [&] {
             PublishKeys(1, {{mFirst.publicKey, later}}, otherRoot);
         },
         "does not verify with the root key"},
        {"an oversized signature",
         [&] {
             PublishKeys(1, {{mFirst.publicKey, later}}, mRoot);
             mServer.ServeFile("/keys.txt.sig", std::string(100000, 's'));
         },
         "is larger than 64 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        row.publish();
        const auto manager = MakeManager();
        manager->AddProduct(kZippy, "0.0", "");
        EXPECT_NE(StatusOf(*manager, "ZIPPY"), kUpdateNeeded);
        EXPECT_EQ(ReleaseRequests(), 0u);
        EXPECT_TRUE(mLog.Contains(row.reason)) << row.reason;
        EXPECT_TRUE(mLog.Contains("; nothing is installed"));
        EXPECT_TRUE(Signing::SignaturesRequired());
        mLog.Clear();
    }
}

}  // namespace
