// The manager with a trusted maker's key and a release whose statement lists deltas: after an install
// the installer is kept; the next release is rebuilt from it and the delta alone, and installs exactly
// like a downloaded one; any delta that cannot be used falls back to the whole installer in the same
// run, saying why.

#include "Delta.h"
#include "Digests.h"
#include "InstalledReleases.h"
#include "KeptInstallers.h"
#include "LogThreshold.h"
#include "ManagerTestSupport.h"
#include "ReleaseStatement.h"
#include "ScopedSetting.h"
#include "StandInSupport.h"
#include "TestContent.h"
#include "TestSigningKey.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>

namespace fs = boost::filesystem;
using namespace Vandrel;
using namespace Vandrel::TestSupport;
using namespace Vandrel::UpdateManager;

namespace {

const ProductKey kApp("APP", "soft");

// A release of APP: its version and a payload of which each release changes a little.
std::string MakeZip(const std::string& version, const std::string& payload)
{
    SystemTools::StoredZipWriter zip;
    zip.AddDirectory("App/");
    zip.AddFile("App/version.txt", version);
    zip.AddFile("App/payload.bin", payload);
    return zip.Bytes();
}

class DeltaUpdateTest : public ManagerTest {
protected:
    DeltaUpdateTest() : mMaker(mHome.Str(), "maker")
    {
        std::string payload = TestContent(300000, 4);
        mOld = MakeZip("1.0", payload);
        payload.replace(1000, 100, TestContent(100, 5));
        mNew = MakeZip("2.0", payload);
    }

    // A delta from `from` to `to`, as its bytes.
    std::string MakeDelta(const std::string& from, const std::string& to) const
    {
        const std::string reference = mHome.WriteFile("work/reference", from);
        const std::string target = mHome.WriteFile("work/target", to);
        std::string error;
        EXPECT_TRUE(Delta::MakeDelta(reference, target, (mHome.Path() / "work/delta").string(), {}, error)) << error;
        return ReadFile((mHome.Path() / "work/delta").string());
    }

    // The statement line of a delta file of `bytes` named `name`, made from `from` at `fromVersion`.
    static Signing::ReleaseDelta DeltaLine(const std::string& fromVersion, const std::string& from,
                                           const std::string& bytes, const std::string& name)
    {
        return Signing::ReleaseDelta{fromVersion, Digests::Sha256Hex(from), bytes.size(), Digests::Sha256Hex(bytes),
                                     name};
    }

    // Answers for APP with release `version` (installer `content` at /files/App-<version>.zip), signed
    // by the maker with `deltas` listed; `files` are served beside the installer (name -> bytes).
    void Serve(const std::string& version, const std::string& content,
               const std::vector<Signing::ReleaseDelta>& deltas = {},
               const std::map<std::string, std::string>& files = {})
    {
        const std::string name = "App-" + version + ".zip";
        Signing::ReleaseStatement s;
        s.mType = "soft";
        s.mProductSku = "APP";
        s.mPlatform = "mac";
        s.mVersion = version;
        TestSupport::SetInstaller(s, name, content);
        s.mPublished = static_cast<std::int64_t>(std::time(nullptr)) - 60;
        s.mCounter = ++mCounter;
        s.mDeltas = deltas;
        mServer.ServeFile("/files/" + name, content);
        for (const auto& [file, bytes] : files)
            mServer.ServeFile("/files/" + file, bytes);
        ServeSignedRelease(mServer, ResourcePath("APP"),
                           ReleaseElement("APP", version, mServer.Url("/files/" + name), content),
                           mMaker.SignedStatement(s));
    }

    // Adds APP at `installed`, downloads and installs what the manager offers; true when an install
    // job ran.
    bool Run(const std::string& installed)
    {
        const auto manager = MakeManager();
        manager->AddProduct(kApp, installed, "");
        EventRecorder events(*manager);
        EXPECT_EQ(StatusOf(*manager, "APP"), kUpdateNeeded);
        EXPECT_TRUE(manager->LaunchDownload("APP", "soft", Manager::kNormal));
        EXPECT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "APP") != kDownloadInProgress; }));
        mProgress.clear();
        for (const auto& event : events.progress)
            if (!event.mCompleted)
                mProgress.push_back(event.mProgress);
        if (StatusOf(*manager, "APP") != kInstallerAvailable)
            return false;
        EXPECT_TRUE(manager->LaunchInstall("APP", "soft", true, "", Apps().string()));
        EXPECT_TRUE(TickUntil(*manager, events, [&] { return !events.finished.empty(); }));
        // No scanner knows APP, so the status after the install does not tell; the files put in place do.
        return !events.finished.empty();
    }

    // GETs of `path` so far.
    std::size_t Fetches(const std::string& path) const
    {
        const auto requests = mServer.Requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
            return request.method == "GET" && request.path == path;
        }));
    }

    fs::path Apps() const { return mHome.Path() / "Apps"; }
    std::string Installed(const std::string& name) const { return ReadFile((Apps() / "App" / name).string()); }

    // 1.0 installed from `content` and kept, as an earlier update leaves it.
    void Have(const std::string& content)
    {
        std::string error;
        ASSERT_TRUE(WriteInstalledRelease(kApp, InstalledRelease{"1.0", "", Apps().string(), {"App"}}, error)) << error;
        const std::string file = mHome.WriteFile("work/App-1.0.zip", content);
        KeptBy how;
        ASSERT_TRUE(
            KeepInstaller(kApp, file, KeptInstaller{"1.0", "App-1.0.zip", 0, Digests::Sha256Hex(mOld), ""}, how, error))
            << error;
    }

    TestSigningKey mMaker;
    std::string mOld;
    std::string mNew;
    std::uint64_t mCounter = 0;
    std::vector<double> mProgress;  // the download's progress events of the last Run, before the completed one
    ScopedSetting<std::vector<Signing::PublicKey>> mKeys{Signing::TrustedKeysSetting(),
                                                         std::vector<Signing::PublicKey>{mMaker.publicKey}};
    ScopedSetting<std::string> mState{StateFolderSetting(), mHome.Str() + "/state"};
    // Why no delta is chosen is an information line.
    ScopedLogThreshold mThreshold{"update_manager", info};
};

TEST_F(DeltaUpdateTest, NextReleaseIsRebuiltFromTheKeptInstallerAndTheDeltaAlone)
{
    Serve("1.0", mOld);
    ASSERT_TRUE(Run("0.0")) << "the first release is downloaded whole";
    fs::path kept;
    std::string error;
    const auto first = FindKeptInstaller(kApp, kept, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->mVersion, "1.0");
    EXPECT_EQ(first->mSha256, Digests::Sha256Hex(mOld));
    EXPECT_EQ(ReadFile(kept.string()), mOld);
    // The download moved into the cache: nothing of it is left in the download folder.
    EXPECT_TRUE(fs::is_empty(Downloads())) << fs::directory_iterator(Downloads())->path();

    const std::string delta = MakeDelta(mOld, mNew);
    ASSERT_LT(delta.size(), mNew.size() / 10);
    Serve("2.0", mNew,
          {DeltaLine("0.9", "older", "x", "App-0.9-2.0.delta"), DeltaLine("1.0", mOld, delta, "App-1.0-2.0.delta")},
          {{"App-1.0-2.0.delta", delta}});
    ASSERT_TRUE(Run("1.0"));
    EXPECT_EQ(Installed("version.txt"), "2.0");
    EXPECT_EQ(Installed("payload.bin").size(), 300000u);
    EXPECT_EQ(Fetches("/files/App-1.0-2.0.delta"), 1u);
    EXPECT_EQ(Fetches("/files/App-2.0.zip"), 0u) << "the whole installer is never asked for";
    EXPECT_TRUE(mLog.Contains("rebuilt from the kept installer of 1.0 and the delta App-1.0-2.0.delta"));
    // The progress never went back, and covered the delta and the rebuild.
    EXPECT_TRUE(std::is_sorted(mProgress.begin(), mProgress.end()));
    // The rebuilt installer is kept in place of the first, and the delta is gone.
    const auto second = FindKeptInstaller(kApp, kept, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->mVersion, "2.0");
    EXPECT_EQ(ReadFile(kept.string()), mNew);
    EXPECT_TRUE(fs::is_empty(Downloads()));
}

TEST_F(DeltaUpdateTest, DeltaThatCannotBeUsedFallsBackToTheWholeInstaller)
{
    const std::string delta = MakeDelta(mOld, mNew);
    std::string corrupt = delta;
    corrupt[corrupt.size() / 2] ^= 0x40;
    const std::string otherTarget = MakeDelta(mOld, MakeZip("2.0", "other bytes"));
    std::string changedOld = mOld;
    changedOld[changedOld.size() / 2] ^= 0x40;
    const std::string name = "App-1.0-2.0.delta";
    struct Case {
        const char* name;
        std::string kept;  // the kept installer of 1.0; empty: none
        Signing::ReleaseDelta listed;
        std::string served;  // empty: the server has no delta file
        const char* why;
    };
    const std::vector<Case> cases{
        {"corrupted delta", mOld, DeltaLine("1.0", mOld, delta, name), corrupt,
         "could not be downloaded or does not match"},
        {"delta missing on the server", mOld, DeltaLine("1.0", mOld, delta, name), "", "could not be downloaded"},
        {"no kept installer", "", DeltaLine("1.0", mOld, delta, name), delta, "no installer was kept"},
        {"delta from another version", mOld, DeltaLine("0.9", mOld, delta, name), delta, "no delta is made from"},
        {"delta that rebuilds other bytes", mOld, DeltaLine("1.0", mOld, otherTarget, name), otherTarget,
         "the rebuilt installer does not match the release"},
        {"kept installer changed on disk", changedOld, DeltaLine("1.0", mOld, delta, name), delta,
         "the rebuild failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mHome.Path() / "state");
        fs::remove_all(Apps());
        mServer.Route("/files/" + name, Reply::Text(404, "Not found\n"));
        mLog.Clear();
        if (!c.kept.empty())
            Have(c.kept);
        const std::size_t before = Fetches("/files/App-2.0.zip");
        Serve("2.0", mNew, {c.listed},
              c.served.empty() ? std::map<std::string, std::string>{}
                               : std::map<std::string, std::string>{{name, c.served}});
        EXPECT_TRUE(Run("1.0"));
        EXPECT_EQ(Installed("version.txt"), "2.0");
        EXPECT_EQ(Fetches("/files/App-2.0.zip"), before + 1) << "the whole installer, once";
        EXPECT_TRUE(mLog.Contains(c.why));
        // Neither the delta nor a failed rebuild is left behind; the installer moved into the cache.
        EXPECT_TRUE(fs::is_empty(Downloads())) << fs::directory_iterator(Downloads())->path();
    }
}

}  // namespace
