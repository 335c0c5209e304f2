// One version order at every end: the same pairs of version texts ranked by the update engine (the
// status of an installed product against the latest release), the root helper (an offered release
// against the one it installed), the release statement and publish (what may be stated at all) and the
// resource server (which of two release folders is the latest).

#include "ReleaseFolder.h"
#include "ReleaseStatement.h"
#include "StatementCheck.h"
#include "TempDir.h"
#include "TestSigningKey.h"
#include "VersionOrder.h"
#include "resources/Installer.h"

#include <gtest/gtest.h>

using namespace Vandrel;
using Vandrel::TestSupport::TempDir;

namespace {

struct Pair {
    const char* a;
    const char* b;
    int order;           // a against b by rank: <0, 0 or >0
    const char* latest;  // the server's latest of the two release folders; "": neither is one
};

const Pair kPairs[] = {
    {"1.10", "1.9", 1, "1.10"},
    {"2.0", "2.0.0", 0, "2.0.0"},  // equal ranks: the folder names decide, in a fixed order
    {"1.2.0.1", "1.2", 1, "1.2.0.1"},
    {"0.9", "1.0", -1, "1.0"},
    {"1.02", "1.1", 1, "1.02"},
    {"65535.0", "65534.65535.65535.65535", 1, "65535.0"},
    {"10.0.0.1", "9.65535", 1, "10.0.0.1"},
    // Outside the stated domain: installed texts still read leniently, but nothing states them.
    {"1.2.3.4.6", "1.2.3.4.5", 0, ""},
    {"1.2.3.4.5", "1.2", 1, "1.2"},
    {"1.-1", "1.9", 1, "1.9"},
    {"70000.1", "1.0", -1, "1.0"},
    {"2.0-beta", "1.0", -1, "1.0"},
    // Inside the domain, but a single number ranks as 0.0, the lowest.
    {"3", "2.5", -1, "2.5"},
    {"0.0", "0.1", -1, "0.1"},
};

int Sign(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

// The status the engine gives a product installed at `installed` when `latest` is the latest release.
UpdateManager::UpdateStatus EngineStatus(const TempDir& dir, const std::string& installed, const std::string& latest)
{
    const UpdateManager::Installer installer(UpdateManager::ProductKey("APP", "soft"), "https://example.com/App.zip",
                                             dir.Path() / "Downloads/App.zip", "", UpdateManager::kUnknown, installed,
                                             latest);
    return installer.GetStatus();
}

}  // namespace

TEST(VersionOrderTest, EveryEndRanksThePairsAlike)
{
    TempDir dir;
    for (const Pair& pair : kPairs) {
        SCOPED_TRACE(std::string(pair.a) + " against " + pair.b);
        EXPECT_EQ(Sign(Signing::CompareVersions(pair.a, pair.b)), pair.order);

        // The engine: a newer latest release is an update, an equal or older one is none; a latest
        // release that ranks 0 is no release at all.
        const UpdateManager::UpdateStatus engine = EngineStatus(dir, pair.b, pair.a);
        if (Signing::VersionRank(pair.a) == 0)
            EXPECT_EQ(engine, UpdateManager::kUnknown);
        else
            EXPECT_EQ(engine, pair.order > 0 ? UpdateManager::kUpdateNeeded : UpdateManager::kUpToDate);

        // The statement: only a stated version can be written and read.
        Signing::ReleaseStatement statement = TestSupport::TestStatement("soft", "APP", pair.a, 1);
        TestSupport::SetInstaller(statement, "App.zip", "bytes");
        std::string bytes;
        std::string error;
        EXPECT_EQ(Signing::FormatReleaseStatement(statement, bytes, error), Signing::IsStatedVersion(pair.a)) << error;

        // The helper: release a offered with b installed; the same version again is installed already.
        Signing::StatementExpectation helper;
        helper.mType = "soft";
        helper.mProduct = "APP";
        helper.mPlatform = "mac";
        helper.mInstaller = "App.zip";
        helper.mInstalledVersion = pair.b;
        const Signing::StatementVerdict verdict = Signing::CheckStatement(statement, helper).mVerdict;
        if (Signing::StatedVersionRank(pair.a) == 0)
            EXPECT_EQ(verdict, Signing::StatementVerdict::kRefused);
        else
            EXPECT_EQ(verdict, pair.order > 0    ? Signing::StatementVerdict::kTake
                               : pair.order == 0 ? Signing::StatementVerdict::kInstalled
                                                 : Signing::StatementVerdict::kNotNewer);

        // The server: the latest of the two release folders; one that is no stated version is passed over.
        const TempDir root;
        for (const char* version : {pair.a, pair.b})
            root.WriteFile(std::string("soft/APP/") + version + "/App.zip", version);
        const auto latest = ResourceServer::ReleaseFolder(root.Path()).FindLatest("soft", "APP", "mac");
        EXPECT_EQ(latest ? latest->version : "", pair.latest);
    }
}

TEST(VersionOrderTest, StatedVersionsAreOneToFourNumbersUpTo65535)
{
    struct Row {
        const char* text;
        bool stated;
    } rows[] = {
        {"1", true},
        {"1.2", true},
        {"1.2.3.4", true},
        {"65535.65535.65535.65535", true},
        {"0.0", true},
        {"01.2", true},
        {"1.2.3.4.5", false},
        {"65536.0", false},
        {"", false},
        {".1", false},
        {"1.", false},
        {"1..2", false},
        {"+1.2", false},
        {"1.-1", false},
        {"1.2a", false},
        {"1. 2", false},
        {"v1.2", false},
        {"1.2\n", false},
        {"99999999999999999999.1", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Signing::IsStatedVersion(row.text), row.stated) << '"' << row.text << '"';
}
