// The manager with a trusted maker's key: a release is downloaded and installed only when the maker's
// signed statement in the answer verifies and names this product, type, platform and version, is
// unexpired, not replayed, newer than what is installed, and binds the bytes that arrive.

#include "Digests.h"
#include "InstalledReleases.h"
#include "ManagerTestSupport.h"
#include "Md5.h"
#include "ReleaseStatement.h"
#include "ScopedSetting.h"
#include "StandInSupport.h"
#include "TestSigningKey.h"

#include <boost/filesystem/operations.hpp>

#include <ctime>

namespace fs = boost::filesystem;
using namespace Vandrel;
using namespace Vandrel::TestSupport;
using namespace Vandrel::UpdateManager;

namespace {

// Tests the manager with a trusted maker's key. The fixture makes two signing keys under HOME,
// trusts only the maker's public key through a scoped setting, points the state folder under HOME,
// and builds a zip holding App/version.json as the installer bytes. GoodStatement gives a
// statement that matches the served release exactly. Serve routes the resource answer, signed by a
// chosen key or carrying no statement, together with the installer reply. Run takes a fresh
// manager through add, download and install and returns the status it stopped at. The tests then
// check the installed files, the recorded release and counter, and the logged reason for each
// refusal.
class StatementTest : public ManagerTest {
protected:
    StatementTest() : mMaker(mHome.Str(), "maker"), mOther(mHome.Str(), "other")
    {
        // The zip holds a directory entry and one file. Its bytes are both the served installer
        // and what the statement binds.
        SystemTools::StoredZipWriter zip;
        zip.AddDirectory("App/");
        zip.AddFile("App/version.json", R"({"version": "2.0"})");
        mContent = zip.Bytes();
    }

    // The statement the maker signs for the served release.
    Signing::ReleaseStatement GoodStatement() const
    {
        Signing::ReleaseStatement s;
        s.mType = "soft";
        s.mProductSku = "APP";
        s.mPlatform = "mac";
        s.mVersion = "2.0";
        // Ties the statement to the name App-2.0.zip and to mContent; the "another file" row sets
        // the same fields by hand.
        TestSupport::SetInstaller(s, "App-2.0.zip", mContent);
        s.mPublished = static_cast<std::int64_t>(std::time(nullptr)) - 60;
        // After a good install this is the counter expected in the state folder, and the replay
        // row stores 1001 so that this value counts as lower.
        s.mCounter = 1000;
        return s;
    }

    // Answers for APP with `statement` signed by `signer` (none: no statement members); the installer
    // URL serves `reply`.
    void Serve(const Signing::ReleaseStatement* statement, const TestSigningKey& signer, Reply reply)
    {
        mServer.Route("/files/App-2.0.zip", std::move(reply));
        // The element always describes mContent, whatever `reply` sends.
        const std::string element = ReleaseElement("APP", "2.0", mServer.Url("/files/App-2.0.zip"), mContent);
        // With no statement, the plain resource answer is served, which should lead to the
        // "carries no signed release statement" refusal.
        if (statement != nullptr)
            ServeSignedRelease(mServer, ResourcePath("APP"), element, signer.SignedStatement(*statement));
        else
            mServer.Route(ResourcePath("APP"), Reply::Text(200, R"({"resources": [)" + element + "]}"));
    }

    // Adds APP at `installed`, then downloads and installs what the manager accepts: the status it
    // stopped at, or kInstallComplete / kError by how the install went.
    UpdateStatus Run(const std::string& installed)
    {
        const auto manager = MakeManager();
        manager->AddProduct(ProductKey("APP", "soft"), installed, "");
        EventRecorder events(*manager);
        // A rejected statement or an up-to-date product stops here, before any download.
        if (StatusOf(*manager, "APP") != kUpdateNeeded)
            return StatusOf(*manager, "APP");
        EXPECT_TRUE(manager->LaunchDownload("APP", "soft", Manager::kNormal));
        EXPECT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "APP") != kDownloadInProgress; }));
        // Anything other than an available installer, such as a failed checksum, ends the run with
        // that status.
        if (StatusOf(*manager, "APP") != kInstallerAvailable)
            return StatusOf(*manager, "APP");
        // Installs under HOME/Apps, which the tests check for existence afterwards.
        EXPECT_TRUE(manager->LaunchInstall("APP", "soft", true, "", (mHome.Path() / "Apps").string()));
        EXPECT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));
        // The status is examined again after the install (by a scanner this product has none of): an
        // install job that ran counts as complete, the files it put in place tell what it did.
        return events.finished.empty() ? kError : kInstallComplete;
    }

    TestSigningKey mMaker;
    TestSigningKey mOther;
    std::string mContent;
    // mKeys is declared after mMaker, and members are initialized in declaration order, so
    // mMaker's public key exists when the setting is made.
    ScopedSetting<std::vector<Signing::PublicKey>> mKeys{Signing::TrustedKeysSetting(),
                                                         std::vector<Signing::PublicKey>{mMaker.publicKey}};
    ScopedSetting<std::string> mState{StateFolderSetting(), mHome.Str() + "/state"};
};

TEST_F(StatementTest, SignedReleaseIsInstalledAndRecorded)
{
    const Signing::ReleaseStatement statement = GoodStatement();
    Serve(&statement, mMaker, Reply::Text(200, mContent).Header("Content-Disposition", "attachment; filename=x.pkg"));
    EXPECT_EQ(Run("0.0"), kInstallComplete);
    EXPECT_EQ(ReadFile((mHome.Path() / "Apps/App/version.json").string()), R"({"version": "2.0"})");
    std::string error;
    const auto record = ReadInstalledRelease(ProductKey("APP", "soft"), error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->mVersion, "2.0");
    std::string bytes;
    ASSERT_TRUE(Signing::FormatReleaseStatement(statement, bytes, error));
    // The record keeps the SHA-256 of the statement's formatted bytes, as produced by
    // FormatReleaseStatement.
    EXPECT_EQ(record->mStatementSha256, Digests::Sha256Hex(bytes));
    EXPECT_EQ(ReadStatementCounter(ProductKey("APP", "soft"), error), 1000u);
    // The same statement again is no replay; the installed version now makes it no update.
    EXPECT_EQ(Run("2.0"), kUpToDate);
    EXPECT_TRUE(mLog.Contains("is not newer than the installed 2.0"));
}

TEST_F(StatementTest, EachRefusalSaysWhyAndInstallsNothing)
{
    // Copies the good statement and applies one change, so each row differs from it in a single
    // field.
    const auto with = [this](const std::function<void(Signing::ReleaseStatement&)>& change) {
        Signing::ReleaseStatement s = GoodStatement();
        change(s);
        return s;
    };
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string otherContent = mContent;
    // Flipping the lowest bit of the last byte keeps the size the same but changes the content.
    otherContent.back() ^= 1;
    struct Row {
        const char* desc;
        Signing::ReleaseStatement statement;
        const TestSigningKey* signer;
        std::string installed;
        Reply reply;
        std::uint64_t counterSeen;
        const char* reason;
    };
    const Reply good = Reply::Text(200, mContent);
    // The body is mContent plus 1 << 20 = 1,048,576 bytes of 'x', ended only by closing the
    // connection; the reason checked is just the installer's name in the log.
    Reply endless;
    endless.body = mContent + std::string(1 << 20, 'x');
    endless.framing = Reply::Framing::kCloseDelimited;
    const Row rows[] = {
        {"another SKU", with([](auto& s) { s.mProductSku = "OTHER"; }), &mMaker, "0.0", good, 0,
         "is for the product OTHER"},
        {"another type", with([](auto& s) { s.mType = "firmware"; }), &mMaker, "0.0", good, 0, "for the type firmware"},
        {"another platform", with([](auto& s) { s.mPlatform = "win"; }), &mMaker, "0.0", good, 0,
         "for the platform win"},
        {"another version", with([](auto& s) { s.mVersion = "1.9"; }), &mMaker, "0.0", good, 0, "for the version 1.9"},
        {"expired", with([&](auto& s) { s.mExpires = now - 10; }), &mMaker, "0.0", good, 0, "expired on"},
        {"counter below the one seen", GoodStatement(), &mMaker, "0.0", good, 1001, "is lower than 1001"},
        {"older than installed", GoodStatement(), &mMaker, "3.0", good, 0, "not newer than the installed 3.0"},
        {"same as installed", GoodStatement(), &mMaker, "2.0", good, 0, "not newer than the installed 2.0"},
        {"another maker's signature", GoodStatement(), &mOther, "0.0", good, 0, "signature does not verify"},
        {"not an installer", with([](auto& s) { s.mInstaller = "App-2.0.sh"; }), &mMaker, "0.0", good, 0,
         "not a zip archive, disk image or package"},
        {"a statement for another file", with([&](auto& s) {
             s.mInstaller = "Other.zip";
             s.mSha256 = Digests::Sha256Hex(otherContent);
             s.mMd5 = Md5(otherContent);
         }),
         &mMaker, "0.0", Reply::Text(200, mContent), 0, "Bad checksum"},
        {"an endless body", GoodStatement(), &mMaker, "0.0", endless, 0, "App-2.0.zip"},
        {"bytes of the signed size and MD5 but another SHA-256",
         with([](auto& s) { s.mSha256 = std::string(64, '0'); }), &mMaker, "0.0", good, 0, "Bad SHA-256"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        // The downloads, the state folder and the log are cleared before each row, so a file,
        // counter or message left by one row cannot decide the next.
        fs::remove_all(Downloads());
        fs::remove_all(mHome.Path() / "state");
        mLog.Clear();
        std::string error;
        // A counterSeen of 0 writes no counter; 1001 stores a counter above the statement's 1000.
        if (row.counterSeen > 0) {
            ASSERT_TRUE(WriteStatementCounter(ProductKey("APP", "soft"), row.counterSeen, error)) << error;
        }
        Serve(&row.statement, *row.signer, row.reply);
        const UpdateStatus status = Run(row.installed);
        EXPECT_NE(status, kInstallComplete);
        EXPECT_FALSE(fs::exists(mHome.Path() / "Apps"));
        // No release record is written on any refusal.
        EXPECT_FALSE(ReadInstalledRelease(ProductKey("APP", "soft"), error));
        EXPECT_TRUE(mLog.Contains(row.reason)) << "status " << ToString(status);
    }
    // No statement at all.
    mLog.Clear();
    // The same served bytes without any statement.
    Serve(nullptr, mMaker, good);
    EXPECT_NE(Run("0.0"), kInstallComplete);
    EXPECT_TRUE(mLog.Contains("carries no signed release statement"));
}

TEST_F(StatementTest, TheSignedFileIsCheckedAgainRightBeforeTheInstall)
{
    const Signing::ReleaseStatement statement = GoodStatement();
    Serve(&statement, mMaker, Reply::Text(200, mContent));
    const auto manager = MakeManager();
    manager->AddProduct(ProductKey("APP", "soft"), "0.0", "");
    EventRecorder events(*manager);
    ASSERT_TRUE(manager->LaunchDownload("APP", "soft", Manager::kNormal));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "APP") != kDownloadInProgress; }));
    ASSERT_EQ(StatusOf(*manager, "APP"), kInstallerAvailable);
    // The file changes after its verification, with its confirm file rewritten to match.
    const fs::path file = Downloads() / "App-2.0.zip";
    std::string changed = mContent;
    changed.back() ^= 1;
    mHome.WriteFile("Downloads/App-2.0.zip", changed);
    // The confirm file gets the changed file's size, MD5 and extension, so only the SHA-256 from
    // the signed statement can catch the change.
    mHome.WriteFile("Downloads/App-2.0.zip.confirm", R"({"size": ")" + std::to_string(changed.size()) +
                                                         R"(", "checksum": ")" + Md5(changed) +
                                                         R"(", "extension": ".zip"})");
    ASSERT_TRUE(manager->LaunchInstall("APP", "soft", true, "", (mHome.Path() / "Apps").string()));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));
    EXPECT_NE(StatusOf(*manager, "APP"), kInstallComplete);
    EXPECT_FALSE(fs::exists(mHome.Path() / "Apps"));
    // The file that fails the check is removed, not left in Downloads.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(mLog.Contains("does not have the SHA-256 of the maker's signed statement"));
}

}  // namespace
