// The manager with a trusted maker's key decides channels and staged rollouts itself, from the signed
// statements in the answer, with a fixed clock and fixed buckets: a release under a rollout is taken
// only by buckets below the share reached, the others take the answer's "previous" release.

#include "InstalledReleases.h"
#include "ManagerTestSupport.h"
#include "ReleaseSelection.h"
#include "ReleaseStatement.h"
#include "ScopedSetting.h"
#include "StandInSupport.h"
#include "TestSigningKey.h"
#include "TextCodes.h"

#include <boost/filesystem/operations.hpp>

#include <functional>

namespace fs = boost::filesystem;
using namespace Vandrel;
using namespace Vandrel::TestSupport;
using namespace Vandrel::UpdateManager;

namespace {

// Every publication time and rollout window below is an offset from this value, which mClock
// installs as the manager's clock; rows that need another moment shadow it with their own
// ClockSetting.
constexpr std::int64_t kNow = 1800000000;  // 2027-01-15T08:00:00Z
constexpr std::int64_t kDay = 86400;

using Change = std::function<void(Signing::ReleaseStatement&)>;

// Signs release statements with one maker key, the only key in TrustedKeysSetting, and serves them
// as answers. Each query builds a fresh manager, so only what sits in the state folder under mHome
// carries over from one query to the next.
class RolloutTest : public ManagerTest {
protected:
    // The maker's key pair lives under the base fixture's home folder. mMaker is declared before
    // mKeys, so its public key already exists when mKeys is initialised.
    RolloutTest() : mMaker(mHome.Str(), "maker") {}

    // The zip holds App/version.json with the version, which is how the install test later tells
    // which release landed on disk.
    static std::string Content(const std::string& version)
    {
        SystemTools::StoredZipWriter zip;
        zip.AddDirectory("App/");
        zip.AddFile("App/version.json", R"({"version": ")" + version + R"("})");
        return zip.Bytes();
    }

    // The defaults are an APP release for mac, published 30 days before kNow, with no rollout or
    // channel fields set here.
    Signing::ReleaseStatement Statement(const std::string& version, const Change& change = {}) const
    {
        const std::string content = Content(version);
        Signing::ReleaseStatement s;
        s.mType = "soft";
        s.mProductSku = "APP";
        s.mPlatform = "mac";
        s.mVersion = version;
        TestSupport::SetInstaller(s, "App-" + version + ".zip", content);
        s.mPublished = kNow - 30 * kDay;
        // Calling Statement again with the same version gives the same counter, which the bucket
        // test uses to recompute the counter it expects to be stored.
        s.mCounter = LocalProduct::StringVersionToInt(version);  // grows with the version
        // `change` runs after every default, so it can override any field, the counter included.
        if (change)
            change(s);
        return s;
    }

    // The answer element of `statement`'s release, its installer served; `tamper` changes the signed
    // bytes after signing.
    std::string Element(const Signing::ReleaseStatement& statement,
                        const std::function<std::string(std::string)>& tamper = {})
    {
        // The installer is served under /files/ plus the statement's installer name, the same path
        // the element's URL points to.
        const std::string content = Content(statement.mVersion);
        mServer.ServeFile("/files/" + statement.mInstaller, content);
        std::string bytes;
        std::string signature;
        std::string error;
        // The signature covers these formatted bytes. `tamper` runs only afterwards, so any
        // tampered row must fail verification.
        EXPECT_TRUE(Signing::FormatReleaseStatement(statement, bytes, error)) << error;
        EXPECT_TRUE(Signing::SignBytes(mMaker.privateKeyPath, bytes, signature, error)) << error;
        if (tamper)
            bytes = tamper(bytes);
        std::string element =
            ReleaseElement("APP", statement.mVersion, mServer.Url("/files/" + statement.mInstaller), content);
        // Drops the element's closing brace so the statement members can be appended inside the
        // same JSON object. The statement travels as base64 and the signature as hex.
        element.pop_back();
        return element + R"(, "statement": ")" + Signing::ToBase64(bytes) + R"(", "statement_signature": ")" +
               TextCodes::ToHex(signature) + R"("})";
    }

    // Answers `selector` with `element`, carrying `previous` as its "previous" member when given.
    void Answer(const std::string& selector, std::string element, const std::string& previous = "")
    {
        // Uses the same brace trick: the previous element, itself a whole JSON object, becomes the
        // value of "previous" inside `element`.
        if (!previous.empty()) {
            element.pop_back();
            element += R"(, "previous": )" + previous + "}";
        }
        // Each selector gets its own route returning a resources array with this single element.
        mServer.Route("/api/resources/soft/APP/mac/" + selector,
                      Reply::Text(200, R"({"resources": [)" + element + "]}"));
    }

    // What the manager makes of the answer for APP at `installed`: the latest version it settles on
    // ("" when the release was refused) and the status.
    std::pair<std::string, UpdateStatus> Offered(const std::string& installed)
    {
        // A new manager per call means no in-memory state from an earlier query leaks in; rows
        // that must start from nothing also wipe the state folder.
        const auto manager = MakeManager();
        manager->AddProduct(ProductKey("APP", "soft"), installed, "");
        const ProductModel& product = manager->GetProduct(ProductKey("APP", "soft"));
        return {product.mDescription.mLatestVersion, product.mInstaller.GetStatus()};
    }

    TestSigningKey mMaker;
    ScopedSetting<std::vector<Signing::PublicKey>> mKeys{Signing::TrustedKeysSetting(),
                                                         std::vector<Signing::PublicKey>{mMaker.publicKey}};
    ScopedSetting<std::string> mState{StateFolderSetting(), mHome.Str() + "/state"};
    ScopedSetting<std::string> mConfig{ConfigFolderSetting(), mHome.Str() + "/config"};
    // The fixed clock makes rollout shares reproducible; without it the share reached would depend
    // on when the test runs.
    ScopedSetting<std::int64_t> mClock{ClockSetting(), kNow};
};

TEST_F(RolloutTest, BucketsBelowTheShareTakeTheReleaseTheOthersThePrevious)
{
    // The rollout started one day ago and lasts two, so 50% is reached. Buckets 0 to 4999 take
    // 3.0, and bucket 5000 falls to the previous 2.0. Half a day later 75% is reached, so bucket
    // 7499 takes 3.0.
    const Change halfway = [](auto& s) {  // half of a two-day rollout has passed
        s.mRolloutStart = kNow - kDay;
        s.mRolloutSeconds = 2 * kDay;
    };
    // The schedule ended long ago, yet rollout_share caps the reach at 2500. Bucket 2499 takes 3.0
    // and 2500 does not, even a year later.
    const Change halted = [](auto& s) {  // halted at 25 %, long after its schedule would have ended
        s.mRolloutStart = kNow - 30 * kDay;
        s.mRolloutSeconds = 2 * kDay;
        s.mRolloutShare = 2500;
    };
    // The start is one second in the future, so even bucket 0 gets the previous release.
    const Change notStarted = [](auto& s) {
        s.mRolloutStart = kNow + 1;
        s.mRolloutSeconds = kDay;
    };
    // A share of 0 would reach no bucket, but critical overrides it, so bucket 9999 still takes
    // 3.0.
    const Change criticalHalted = [](auto& s) {
        s.mRolloutShare = 0;
        s.mCritical = true;
    };
    struct Row {
        const char* desc;
        Change rollout;
        std::int64_t now;
        std::uint32_t bucket;
        bool withPrevious;
        std::string installed;
        std::string latest;
        UpdateStatus status;
    };
    // If no previous is answered, a bucket above the share stays on its installed 1.0 and is up to
    // date rather than being offered anything.
    const Row rows[] = {
        {"no rollout", {}, kNow, 9999, true, "1.0", "3.0", kUpdateNeeded},
        {"below the share", halfway, kNow, 4999, true, "1.0", "3.0", kUpdateNeeded},
        {"at the share", halfway, kNow, 5000, true, "1.0", "2.0", kUpdateNeeded},
        {"the share grows", halfway, kNow + kDay / 2, 7499, true, "1.0", "3.0", kUpdateNeeded},
        {"above it, the previous already installed", halfway, kNow, 9999, true, "2.0", "2.0", kUpToDate},
        {"above it, no previous in the answer", halfway, kNow, 9999, false, "1.0", "1.0", kUpToDate},
        {"halted, below", halted, kNow, 2499, true, "1.0", "3.0", kUpdateNeeded},
        {"halted, above", halted, kNow, 2500, true, "1.0", "2.0", kUpdateNeeded},
        {"halted: the share stays", halted, kNow + 365 * kDay, 2500, true, "1.0", "2.0", kUpdateNeeded},
        {"not started", notStarted, kNow, 0, true, "1.0", "2.0", kUpdateNeeded},
        {"critical reaches every bucket", criticalHalted, kNow, 9999, true, "1.0", "3.0", kUpdateNeeded},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        // Wiping the state drops counters stored by earlier rows, which would otherwise refuse
        // later rows' statements.
        fs::remove_all(mHome.Path() / "state");
        ScopedSetting<std::int64_t> clock(ClockSetting(), row.now);
        ScopedSetting<std::uint32_t> bucket(RolloutBucketSetting(), row.bucket);
        Answer("latest", Element(Statement("3.0", row.rollout)), row.withPrevious ? Element(Statement("2.0")) : "");
        EXPECT_EQ(Offered(row.installed), std::make_pair(row.latest, row.status));
        // Only the statement of the release taken counts: the newer one's counter waits for its turn.
        std::string error;
        // After the wipe, 0 means no counter was stored. This is expected when the release settled
        // on is already installed, or when nothing but the installed version remains.
        const std::uint64_t counter = ReadStatementCounter(ProductKey("APP", "soft"), error);
        const std::uint64_t expected = row.latest == "3.0"                                  ? Statement("3.0").mCounter
                                       : row.latest == "2.0" && row.status == kUpdateNeeded ? Statement("2.0").mCounter
                                                                                            : 0;
        EXPECT_EQ(counter, expected);
    }
}

TEST_F(RolloutTest, ThePreviousReleaseIsDownloadedAndInstalledByItsOwnStatement)
{
    // Bucket 9000 is above the 10% share, so the manager must settle on 2.0 through its own signed
    // statement.
    ScopedSetting<std::uint32_t> bucket(RolloutBucketSetting(), 9000);
    Answer("latest", Element(Statement("3.0", [](auto& s) { s.mRolloutShare = 1000; })), Element(Statement("2.0")));
    const auto manager = MakeManager();
    manager->AddProduct(ProductKey("APP", "soft"), "1.0", "");
    EventRecorder events(*manager);
    ASSERT_EQ(StatusOf(*manager, "APP"), kUpdateNeeded);
    ASSERT_TRUE(manager->LaunchDownload("APP", "soft", Manager::kNormal));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "APP") != kDownloadInProgress; }));
    ASSERT_EQ(StatusOf(*manager, "APP"), kInstallerAvailable);
    ASSERT_TRUE(manager->LaunchInstall("APP", "soft", true, "", (mHome.Path() / "Apps").string()));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));
    EXPECT_EQ(ReadFile((mHome.Path() / "Apps/App/version.json").string()), R"({"version": "2.0"})");
    // 3.0's installer is served but must never be fetched.
    EXPECT_FALSE(fs::exists(Downloads() / "App-3.0.zip"));
    std::string error;
    const auto record = ReadInstalledRelease(ProductKey("APP", "soft"), error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->mVersion, "2.0");
}

// Each row changes signed bytes or pairs a statement with the wrong release. The whole answer is
// then refused, even when only the previous element is bad.
TEST_F(RolloutTest, ARolloutOrPreviousReleaseNotSignedAsAnsweredIsRefused)
{
    ScopedSetting<std::uint32_t> bucket(RolloutBucketSetting(), 9000);
    const Signing::ReleaseStatement halted = Statement("3.0", [](auto& s) { s.mRolloutShare = 0; });
    // Relies on the formatted statement containing the literal text rollout_share=0; if it does
    // not, find returns npos and replace throws.
    const auto widened = [](std::string bytes) {
        return bytes.replace(bytes.find("rollout_share=0"), 15, "rollout_share=10000");
    };
    struct Row {
        const char* desc;
        std::string element;
        std::string previous;
        std::string latest;
        const char* reason;
    };
    const Row rows[] = {
        {"a share changed without a new signature", Element(halted, widened), Element(Statement("2.0")), "",
         "signature does not verify"},
        {"a rollout added without a new signature",
         Element(Statement("3.0"),
                 [](std::string bytes) { return bytes.replace(bytes.find("sha256="), 0, "rollout_share=10000\n"); }),
         Element(Statement("2.0")), "", "signature does not verify"},
        {"a previous release whose statement names another version", Element(halted),
         [&] {
             std::string previous = Element(Statement("2.5"));
             // The visible "version" member is rewritten to 2.0 (16 characters each way), while
             // the signed statement still names 2.5.
             return previous.replace(previous.find(R"("version": "2.5")"), 16, R"("version": "2.0")");
         }(),
         "", "for the version 2.5"},
        {"a previous release with a statement of the other product", Element(halted),
         Element(Statement("2.0", [](auto& s) { s.mProductSku = "OTHER"; })), "", "for the product OTHER"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        mLog.Clear();
        fs::remove_all(mHome.Path() / "state");
        Answer("latest", row.element, row.previous);
        // Refusal leaves no latest version and an unknown status, not the installed 1.0.
        EXPECT_EQ(Offered("1.0"), std::make_pair(row.latest, kUnknown));
        EXPECT_TRUE(mLog.Contains(row.reason));
    }
}

// The beta user is asked about through the beta selector and still accepts stable releases. The
// stable user rejects beta statements, and so does a settings file whose channel is spelled BETA,
// which falls back to latest.
TEST_F(RolloutTest, AStableUserNeverTakesABetaABetaUserTakesBetaAndStable)
{
    const auto beta = [](auto& s) { s.mChannel = "beta"; };
    struct Row {
        const char* desc;
        const char* settings;  // the settings file; null: none
        const char* selector;  // what the manager asks for
        Change channel;
        std::string latest;
    };
    const Row rows[] = {
        {"stable user, stable release", nullptr, "latest", {}, "3.0"},
        {"stable user, a beta answered", nullptr, "latest", beta, ""},
        {"stable user by a bad settings file, a beta answered", "channel=BETA\n", "latest", beta, ""},
        {"beta user, beta release", "channel=beta\n", "beta", beta, "3.0"},
        {"beta user, a newer stable release", "channel=beta\n", "beta", {}, "3.0"},
        {"beta user, another channel's release", "channel=beta\n", "beta", [](auto& s) { s.mChannel = "nightly"; }, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        mLog.Clear();
        fs::remove_all(mHome.Path() / "state");
        fs::remove_all(mHome.Path() / "config");
        // The file goes under the config folder that mConfig points the manager to; rows without
        // one exercise the default channel.
        if (row.settings)
            mHome.WriteFile("config/updater.conf", row.settings);
        // Both selectors answer the same, so that only the statement's channel decides.
        const std::string element = Element(Statement("3.0", row.channel));
        Answer("latest", element);
        Answer("beta", element);
        // Requests made before this point are skipped; the manager's first request afterwards must
        // be the resources query for the row's selector.
        const std::size_t asked = mServer.Requests().size();
        EXPECT_EQ(Offered("1.0").first, row.latest);
        const auto requests = mServer.Requests();
        ASSERT_GT(requests.size(), asked);
        EXPECT_EQ(requests[asked].path, std::string("/api/resources/soft/APP/mac/") + row.selector);
        // The log line appears exactly when the statement's channel caused the refusal.
        EXPECT_EQ(mLog.Contains("which this installation does not follow"), row.latest.empty());
    }
}

}  // namespace

// A hostile mirror re-serves what the maker once signed, no key needed. Each row: what the
// installation saw or had before (`before`, run first), then what the mirror serves; the release the
// manager settles on ("" when refused) and a piece of the refusal.
TEST_F(RolloutTest, WhatTheMakerSignedOnceCannotBeServedAgainToTakeADecisionBack)
{
    // 2.0's rollout as it grew, and as the maker halted it at 0 % (re-signed with a higher counter).
    const Change growing = [](auto& s) {
        // Started ten days ago with a five-day schedule, so the rollout is complete. Its counter
        // of 2000 sits below the halted re-signing's 2001.
        s.mRolloutStart = kNow - 10 * kDay;
        s.mRolloutSeconds = 5 * kDay;
        s.mCounter = 2000;
    };
    const Change halted = [&](auto& s) {
        growing(s);
        s.mRolloutShare = 0;
        s.mCounter = 2001;
    };
    // One signing run gave every release the same counter.
    const Change sameCounter = [](auto& s) { s.mCounter = 5000; };
    // The statement's expiry is one second before the fixed clock.
    const Change expired = [](auto& s) { s.mExpires = kNow - 1; };
    struct Row {
        const char* desc;
        std::function<void()> before;  // what happened before the mirror's answer
        std::function<void()> serve;   // the mirror's answer
        std::string installed;         // the version the product is added with
        std::string latest;
        UpdateStatus status;
        const char* reason;  // null: none expected
    };
    // Writes the installed-release record as though the version had been installed at a folder
    // that no longer holds it.
    const auto record = [&](const std::string& version) {
        InstalledRelease installed;
        installed.mVersion = version;
        installed.mLocation = (mHome.Path() / "moved-away").string();
        std::string error;
        ASSERT_TRUE(WriteInstalledRelease(ProductKey("APP", "soft"), installed, error)) << error;
    };
    const Row rows[] = {
        {"the halted statement seen, then the earlier one served again",
         [&] {
             Answer("latest", Element(Statement("2.0", halted)), Element(Statement("1.0")));
             // Bucket 9000 is above the 0% share, so the previous 1.0 is taken, and it is already
             // installed.
             EXPECT_EQ(Offered("1.0"), std::make_pair(std::string("1.0"), kUpToDate));
         },
         [&] { Answer("latest", Element(Statement("2.0", growing))); }, "1.0", "", kUnknown,
         "seen before for the version 2.0"},
        {"the earlier statement served when nothing was seen before: taken",
         {},
         [&] { Answer("latest", Element(Statement("2.0", growing))); },
         "1.0",
         "2.0",
         kUpdateNeeded,
         nullptr},
        {"an older release after one signing run, the newer one moved away",
         [&] {
             record("3.0");
             Answer("latest", Element(Statement("3.0", sameCounter)));
             // Both statements carry counter 5000, so only the installed-release record of 3.0 can
             // refuse the later 1.0.
             EXPECT_EQ(Offered("0.0").first, "3.0");
         },
         [&] { Answer("latest", Element(Statement("1.0", sameCounter))); }, "0.0", "", kUnknown,
         "is older than 3.0, installed here before"},
        {"the installed release again after it was moved away: taken", [&] { record("3.0"); },
         [&] { Answer("latest", Element(Statement("3.0"))); }, "0.0", "3.0", kUpdateNeeded, nullptr},
        {"an older release where the host says which version it has",
         {},
         [&] { Answer("latest", Element(Statement("1.0"))); },
         "2.0",
         "1.0",
         kUpToDate,
         "not newer"},
        {"the installed release's statement expired: a frozen answer",
         {},
         [&] { Answer("latest", Element(Statement("2.0", expired))); },
         "2.0",
         "",
         kUnknown,
         "expired on"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        // Only what `before` writes forms the history a row's mirror answer is judged against.
        fs::remove_all(mHome.Path() / "state");
        // Bucket 9000 keeps every rollout row above a halted share.
        ScopedSetting<std::uint32_t> bucket(RolloutBucketSetting(), 9000);
        if (row.before)
            row.before();
        // The log is cleared after `before`, so the expected reason must come from the mirror's
        // answer alone.
        mLog.Clear();
        row.serve();
        EXPECT_EQ(Offered(row.installed), std::make_pair(row.latest, row.status));
        if (row.reason)
            EXPECT_TRUE(mLog.Contains(row.reason));
    }
}
