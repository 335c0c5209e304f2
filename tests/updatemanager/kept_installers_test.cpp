// The per-product cache of the last installed installer: the file leaves the download folder for the
// cache, the next one replaces it whole, a cache that is not what its record says is ignored, and the
// choice of a delta made from the cached installer.

#include "KeptInstallers.h"

#include "Digests.h"
#include "InstalledReleases.h"
#include "ReleaseSignature.h"
#include "ScopedSetting.h"
#include "TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace Vandrel::UpdateManager {
namespace {

namespace fs = boost::filesystem;
using TestSupport::ReadFile;
using TestSupport::ScopedSetting;
using TestSupport::TempDir;

// Each test gets its own temporary folder with the state folder under it; the SKU holds a slash,
// so the cache folder name has to escape it, as soft-APP%2F1 below shows.
class KeptInstallersTest : public ::testing::Test {
protected:
    // Puts `content` into the download folder as `name` and keeps it as the installer of `version`.
    void Keep(const std::string& version, const std::string& name, const std::string& content)
    {
        const fs::path file = mDir.WriteFile("Downloads/" + name, content);
        // The method starts at kCopy so that reading kRename afterwards proves KeepInstaller set
        // it.
        KeptBy how = KeptBy::kCopy;
        std::string error;
        ASSERT_TRUE(KeepInstaller(mProduct, file, Record(version, name, content), how, error)) << error;
        EXPECT_EQ(how, KeptBy::kRename);
        EXPECT_FALSE(fs::exists(file)) << "the download moved into the cache";
    }

    static KeptInstaller Record(const std::string& version, const std::string& name, const std::string& content)
    {
        // The size is given as 0, yet the kept record later reports 3 for "one", so the stored
        // size comes from the file itself; the statement digest is made from the version, so each
        // release's record differs.
        return KeptInstaller{version, name, 0, Digests::Sha256Hex(content), Digests::Sha256Hex("statement " + version)};
    }

    std::optional<KeptInstaller> Find(std::string& error) const
    {
        fs::path path;
        auto kept = FindKeptInstaller(mProduct, path, error);
        if (kept) {
            // The path handed back must be the installer named in the record, inside the product's
            // folder.
            EXPECT_EQ(path, KeptInstallerFolder(mProduct) / kept->mInstaller);
        }
        return kept;
    }

    // The names in the product's cache folder and beside it.
    std::vector<std::string> CacheEntries() const
    {
        std::vector<std::string> names;
        // Listing from the parent folder also shows anything left beside the product's folder;
        // sorting makes the comparison independent of directory order.
        const fs::path base = KeptInstallerFolder(mProduct).parent_path();
        for (fs::recursive_directory_iterator it(base), end; it != end; ++it)
            names.push_back(fs::relative(it->path(), base).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir mDir;
    ScopedSetting<std::string> mState{StateFolderSetting(), mDir.Str() + "/state"};
    const ProductKey mProduct{"APP/1", "soft"};
};

TEST_F(KeptInstallersTest, InstallerIsKeptAndReplacedByTheNextOne)
{
    Keep("1.0", "App-1.0.zip", "one");
    std::string error;
    auto kept = Find(error);
    ASSERT_TRUE(kept) << error;
    EXPECT_EQ(kept->mVersion, "1.0");
    EXPECT_EQ(kept->mInstaller, "App-1.0.zip");
    EXPECT_EQ(kept->mSize, 3u);
    EXPECT_EQ(kept->mSha256, Digests::Sha256Hex("one"));
    EXPECT_EQ(kept->mStatementSha256, Digests::Sha256Hex("statement 1.0"));
    EXPECT_EQ(ReadFile((KeptInstallerFolder(mProduct) / "App-1.0.zip").string()), "one");

    // The next release's installer replaces the whole cache of the product, even under the same name.
    Keep("2.0", "App-2.0.zip", "two!");
    // The third installer reuses the second one's name with other content, so only a whole
    // replacement yields "three" and a record of 3.0.
    Keep("3.0", "App-2.0.zip", "three");
    kept = Find(error);
    ASSERT_TRUE(kept) << error;
    EXPECT_EQ(kept->mVersion, "3.0");
    EXPECT_EQ(ReadFile((KeptInstallerFolder(mProduct) / "App-2.0.zip").string()), "three");
    // Only the product folder, its one installer and its record remain; the 1.0 installer is gone.
    EXPECT_EQ(CacheEntries(),
              (std::vector<std::string>{"soft-APP%2F1", "soft-APP%2F1/App-2.0.zip", "soft-APP%2F1/kept.json"}));
}

TEST_F(KeptInstallersTest, FailureToKeepLeavesTheDownloadAndThePreviousCache)
{
    Keep("1.0", "App-1.0.zip", "one");
    const fs::path file = mDir.WriteFile("Downloads/App-2.0.zip", "two");
    KeptBy how = KeptBy::kRename;
    std::string error;
    // A name that cannot be a file of the cache, and a download that is a link.
    EXPECT_FALSE(KeepInstaller(mProduct, file, Record("2.0", "../App-2.0.zip", "two"), how, error));
    fs::create_symlink(file, mDir.Path() / "Downloads/link.zip");
    EXPECT_FALSE(
        KeepInstaller(mProduct, mDir.Path() / "Downloads/link.zip", Record("2.0", "App-2.0.zip", "two"), how, error));
    // The error read here comes from the link, the second refused call.
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // Both failures leave the download and the link where they were, and the 1.0 cache stays
    // readable.
    EXPECT_EQ(ReadFile(file.string()), "two");
    EXPECT_TRUE(fs::is_symlink(mDir.Path() / "Downloads/link.zip"));
    const auto kept = Find(error);
    ASSERT_TRUE(kept) << error;
    EXPECT_EQ(kept->mVersion, "1.0");
}

// Across file systems the download is copied (and leaves its folder all the same).
TEST_F(KeptInstallersTest, DownloadOnAnotherFileSystemIsCopied)
{
    struct stat shm {};
    struct stat tmp {};
    // The test needs /dev/shm on a different device from the temporary folder, told by st_dev;
    // otherwise a rename would simply succeed.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(mDir.Str().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path file = fs::path("/dev/shm") / fs::unique_path("kept-%%%%%%%%.zip");
    {
        std::ofstream(file.string()) << "copied";
    }
    KeptBy how = KeptBy::kRename;
    std::string error;
    ASSERT_TRUE(KeepInstaller(mProduct, file, Record("1.0", "App-1.0.zip", "copied"), how, error)) << error;
    // A rename cannot cross file systems, so the installer is copied, and the source is still
    // removed afterwards, as with a rename.
    EXPECT_EQ(how, KeptBy::kCopy);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(Find(error)) << error;
    EXPECT_EQ(ReadFile((KeptInstallerFolder(mProduct) / "App-1.0.zip").string()), "copied");
}

TEST_F(KeptInstallersTest, CacheThatIsNotWhatItsRecordSaysIsIgnored)
{
    const fs::path folder = KeptInstallerFolder(mProduct);
    // Each case spoils a freshly kept 1.0 cache in one way; the loop below resets and rebuilds the
    // cache before every case.
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"a link in place of the file",
         [&] {
             // The file moves out and a link to it takes its place, so its bytes still match and
             // only the link itself should make the cache refused.
             fs::rename(folder / "App-1.0.zip", mDir.Path() / "elsewhere.zip");
             fs::create_symlink(mDir.Path() / "elsewhere.zip", folder / "App-1.0.zip");
         }},
        {"a file of another size", [&] { mDir.WriteFile("state/installers/soft-APP%2F1/App-1.0.zip", "one more"); }},
        {"no file", [&] { fs::remove(folder / "App-1.0.zip"); }},
        {"a record naming a file outside",
         [&] {
             // This record is otherwise right: the size and digest match "one", so only the name
             // that leaves the folder should make it refused.
             mDir.WriteFile("state/installers/soft-APP%2F1/kept.json",
                            R"({"version": "1.0", "installer": "../x.zip", "size": "3", "sha256": ")" +
                                Digests::Sha256Hex("one") + R"(", "statement_sha256": ""})");
         }},
        {"a record without a SHA-256",
         [&] {
             mDir.WriteFile("state/installers/soft-APP%2F1/kept.json",
                            R"({"version": "1.0", "installer": "App-1.0.zip", "size": "3", "sha256": "", )"
                            R"("statement_sha256": ""})");
         }},
        {"a record that does not parse", [&] { mDir.WriteFile("state/installers/soft-APP%2F1/kept.json", "{"); }},
        {"a link in place of the folder",
         [&] {
             fs::rename(folder, mDir.Path() / "cache");
             fs::create_symlink(mDir.Path() / "cache", folder);
         }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        // The last case moves the real folder to cache, so both must be removed before keeping
        // again.
        fs::remove_all(mDir.Path() / "state");
        fs::remove_all(mDir.Path() / "cache");
        Keep("1.0", "App-1.0.zip", "one");
        spoil();
        std::string error;
        EXPECT_FALSE(Find(error));
        // A spoiled cache gives no installer but does give a reason, rather than a silent miss.
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(KeptInstallersTest, DeltaIsChosenOnlyFromTheKeptInstalledRelease)
{
    // Builds a delta listed as made from version `from`, whose from-digest is that of
    // `fromContent`; only a delta from 1.0 with the digest of "one" matches the kept installer.
    const auto delta = [](const std::string& from, const std::string& fromContent) {
        return Signing::ReleaseDelta{from, Digests::Sha256Hex(fromContent), 10, Digests::Sha256Hex("delta"),
                                     "App-" + from + "-2.0.delta"};
    };
    const std::vector<Signing::ReleaseDelta> good{delta("0.9", "older"), delta("1.0", "one")};
    struct Case {
        const char* name;
        bool kept;
        std::string installed;
        std::vector<Signing::ReleaseDelta> deltas;
        const char* chosen;  // the delta's file, or the start of the reason
    };
    const std::vector<Case> cases{
        {"the delta from the kept installed release", true, "1.0", good, "App-1.0-2.0.delta"},
        {"nothing kept", false, "1.0", good, "no installer was kept"},
        {"another version installed than kept", true, "1.1", good, "the kept installer is of 1.0, while 1.1"},
        {"no installed-release record", true, "", good, "the kept installer is of 1.0, while no version"},
        {"deltas from other versions only", true, "1.0", {delta("0.9", "one")}, "no delta is made from"},
        {"a delta from other bytes of the version", true, "1.0", {delta("1.0", "not one")}, "no delta is made from"},
        {"no deltas", true, "1.0", {}, "the statement lists no delta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mDir.Path() / "state");
        if (c.kept)
            Keep("1.0", "App-1.0.zip", "one");
        std::string reason;
        // A choice needs a kept installer, an installed version equal to the kept one's, and a
        // delta whose from-version and digest both match the kept file; otherwise the reason tells
        // which of these failed.
        const auto choice = ChooseDelta(mProduct, c.installed, c.deltas, reason);
        if (choice) {
            EXPECT_EQ(choice->mDelta.mFile, c.chosen);
            // The reference is the kept installer file, and its record comes back with the choice.
            EXPECT_EQ(choice->mReference, KeptInstallerFolder(mProduct) / "App-1.0.zip");
            EXPECT_EQ(choice->mKept.mSha256, Digests::Sha256Hex("one"));
        } else {
            // rfind from 0 is a prefix test: the reason must start with the expected text.
            EXPECT_EQ(reason.rfind(c.chosen, 0), 0u) << reason;
        }
    }
}

// The kind of delta by the updater's own download speed: the delta's bytes at that speed, then the
// rebuild time the maker measured, against each other and the whole installer.
TEST(DeltaKindPick, WeighsTheMeasuredSpeed)
{
    const auto delta = [](std::uint64_t size, std::optional<std::uint64_t> rebuildMs, bool alternative) {
        Signing::ReleaseDelta d{"1.0", std::string(64, 'a'), size, std::string(64, 'b'),
                                alternative ? "alternative.vdelta" : "own.vdelta"};
        d.mAlternative = alternative;
        d.mRebuildMilliseconds = rebuildMs;
        return d;
    };
    // The byte kind (7.2 MB, 0.35 s) listed as the version's own, the zip kind (0.86 MB, 3 s) beside it.
    const Signing::ReleaseDelta bytes = delta(7200000, 350, false);
    const Signing::ReleaseDelta zip = delta(860000, 3000, true);
    const Signing::ReleaseDelta alone = delta(7200000, std::nullopt, false);
    // For the whole installer: at 1e9 bytes/s it takes 0.111 s, less than the byte kind's 0.0072 +
    // 0.35 s, so no delta is picked.
    constexpr std::uint64_t kInstaller = 111000000;
    struct Case {
        const char* name;
        std::vector<const Signing::ReleaseDelta*> candidates;
        double speed;
        const char* picked;  // nullptr: the whole installer
    };
    // At speed s the byte kind costs 7.2e6/s + 0.35 s and the zip kind 0.86e6/s + 3 s; they meet
    // where 6.34e6/s = 2.65, about 2.39e6 bytes/s, so 2.5e6 gives 3.23 s against 3.34 s and 2.3e6
    // gives 3.48 s against 3.37 s.
    const Case cases[] = {
        {"no speed known: the maker's choice", {&bytes, &zip}, 0, "own.vdelta"},
        {"a fast link: the byte kind", {&bytes, &zip}, 20e6, "own.vdelta"},
        {"a slow link: the zip kind", {&bytes, &zip}, 1e6, "alternative.vdelta"},
        {"just above the crossing (2.4 MB/s)", {&bytes, &zip}, 2.5e6, "own.vdelta"},
        {"just below it", {&bytes, &zip}, 2.3e6, "alternative.vdelta"},
        {"a link so fast the whole installer is quicker", {&bytes, &zip}, 1e9, nullptr},
        {"one delta without rebuild times, at any speed", {&alone}, 1e9, "own.vdelta"},
        {"an alternative alone is never taken", {&zip}, 1e6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A speed of 0 leaves the maker's choice, the non-alternative delta; a delta without
        // rebuild times is taken whatever the speed.
        const Signing::ReleaseDelta* picked = PickDeltaKind(c.candidates, kInstaller, c.speed);
        if (c.picked == nullptr)
            EXPECT_EQ(picked, nullptr);
        else
            EXPECT_TRUE(picked != nullptr && picked->mFile == c.picked);
    }
}

}  // namespace
}  // namespace Vandrel::UpdateManager
