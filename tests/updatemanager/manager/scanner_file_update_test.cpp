// The scanner definition file's self-update against the loopback resource server, with real
// definition files in a temporary folder and downloads into a temporary HOME.

#include "ManagerTestSupport.h"
#include "ScopedEnv.h"

#include "UpdateManagerMessages.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <set>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::ReadFile;
using TestSupport::RecordedRequest;
using TestSupport::Reply;
namespace fs = boost::filesystem;

namespace {

// Tests how the manager updates its own scanner definition file. Each case writes definition files
// into a temporary folder, serves a SCANDEF release from the loopback server, builds a manager on
// the main path and calls UpdateScannerFile. The checks read the main and backup files back and
// list the folder so that no leftover file goes unnoticed. They also count requests for the
// download URL and use Defines to learn which scanner SKU is loaded, which shows which definition
// is in use. kSelf is the key of the definition's own product, and most cases check that the
// update attempt does not leave it in the product table.
const ProductKey kSelf("SCANDEF", "soft");

// A definition file of `version` whose one product is `sku` (so a test can tell which file the
// scanner runs on).
std::string Definition(const std::string& version, const std::string& sku)
{
    // The raw strings are split so that version and sku fall between them. For example,
    // Definition("2.0", "NEWP") gives version 2.0, self sku SCANDEF and one scanner entry with sku
    // NEWP, named "Product NEWP", with no rules.
    return R"({"version": ")" + version + R"(", "self": {"sku": "SCANDEF"},
              "scanner": [{"sku": ")" +
           sku + R"(", "name": "Product )" + sku + R"(", "rules": []}]})";
}

class ScannerFileUpdateTest : public TestSupport::ManagerTest {
protected:
    std::string MainPath() const { return (mFolder.Path() / "scanner.json").string(); }
    std::string BackupPath() const { return MainPath() + "_backup"; }

    // Counts only exact path matches, so a test can show that a file was downloaded exactly once,
    // or never.
    std::size_t RequestsFor(const std::string& path) const
    {
        std::size_t count = 0;
        for (const RecordedRequest& request : mServer.Requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

    // Whether the manager's scanner defines `sku` (asked offline, so the server is left alone).
    static bool Defines(Manager& manager, const std::string& sku)
    {
        // The manager stays offline after this call, so a test that goes on to update must call
        // SetOnlineMode(true) again first.
        manager.SetOnlineMode(false);
        return manager.Update(ProductKey(sku, ProductType::kSoft));
    }

    // The names in the definition folder: no staging file may stay behind.
    std::set<std::string> FolderEntries() const
    {
        std::set<std::string> names;
        // The iterator lists direct children only, so a folder at the backup's name counts as one
        // entry and its contents are not listed.
        for (const fs::directory_entry& entry : fs::directory_iterator(mFolder.Path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    TestSupport::TempDir mFolder;
};

}  // namespace

TEST_F(ScannerFileUpdateTest, NewerDefinitionIsSwappedInAndThePreviousOneKeptAsBackup)
{
    const std::string previous = Definition("1.0", "OLDP");
    const std::string next = Definition("2.0", "NEWP");
    mFolder.WriteFile("scanner.json", previous);
    // A stale backup is present before the update, so the test shows it is overwritten by the
    // previous main file rather than kept.
    mFolder.WriteFile("scanner.json_backup", "an older backup");
    ServeRelease("SCANDEF", "2.0", "defs.json", next);
    const auto manager = MakeManager(Manager::kSequential, MainPath());

    ASSERT_TRUE(manager->UpdateScannerFile());
    EXPECT_EQ(ReadFile(MainPath()), next);
    EXPECT_EQ(ReadFile(BackupPath()), previous);
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{"scanner.json", "scanner.json_backup"}));
    EXPECT_EQ(manager->GetScannerFilePath(), MainPath());
    // After a successful swap, both the download and its .confirm file are gone from the Downloads
    // folder under HOME.
    EXPECT_FALSE(fs::exists(Downloads() / "defs.json"));
    EXPECT_FALSE(fs::exists(Downloads() / "defs.json.confirm"));
    EXPECT_FALSE(manager->GetProductOptional(kSelf));
    EXPECT_TRUE(Defines(*manager, "NEWP"));
    EXPECT_FALSE(Defines(*manager, "OLDP"));

    // The next start runs on the new file, which is now the latest.
    manager->SetOnlineMode(true);
    // The manager now runs on version 2.0 and the server offers 2.0, so the call returns false,
    // and the request count stays at 1 because there is no second download.
    EXPECT_FALSE(manager->UpdateScannerFile());
    EXPECT_EQ(RequestsFor("/files/defs.json"), 1u);
}

TEST_F(ScannerFileUpdateTest, NothingIsDownloadedWithoutANewerDefinition)
{
    struct Row {
        const char* desc;
        std::string definition;
        std::string latest;  // the version the server offers
        bool online;
    };
    // Each row must end before any download: equal version, a local version above the server's,
    // offline mode, no self key, or no version.
    const Row rows[] = {
        {"already the latest", Definition("2.0", "OLDP"), "2.0", true},
        {"newer than the server's", Definition("3.0", "OLDP"), "2.0", true},
        {"offline", Definition("1.0", "OLDP"), "2.0", false},
        {"no own key", R"({"version": "1.0", "scanner": [{"sku": "OLDP", "name": "P", "rules": []}]})", "2.0", true},
        {"no own version", R"({"self": {"sku": "SCANDEF"}, "scanner": []})", "2.0", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        // Every row rewrites scanner.json, routes the release again and makes a fresh manager, so
        // no row depends on an earlier one.
        mFolder.WriteFile("scanner.json", row.definition);
        ServeRelease("SCANDEF", row.latest, "defs.json", Definition(row.latest, "NEWP"));
        const auto manager = MakeManager(Manager::kParallel, MainPath());
        manager->SetOnlineMode(row.online);

        EXPECT_FALSE(manager->UpdateScannerFile());
        EXPECT_FALSE(manager->GetProductOptional(kSelf));
        // A refused update adds no product at all, not even kSelf.
        EXPECT_TRUE(manager->GetProducts().empty());
        EXPECT_EQ(ReadFile(MainPath()), row.definition);
        EXPECT_FALSE(fs::exists(BackupPath()));
        EXPECT_EQ(RequestsFor("/files/defs.json"), 0u);
    }
}

TEST_F(ScannerFileUpdateTest, ProductAlreadyInTheTableStays)
{
    mFolder.WriteFile("scanner.json", Definition("2.0", "OLDP"));
    ServeRelease("SCANDEF", "2.0", "defs.json", Definition("2.0", "NEWP"));
    const auto manager = MakeManager(Manager::kParallel, MainPath());
    // The definition's own key is already in the table at version 0.0 before the update check.
    manager->AddProduct(kSelf, "0.0", "");

    EXPECT_FALSE(manager->UpdateScannerFile());
    ASSERT_TRUE(manager->GetProductOptional(kSelf));
    // The entry stays, but it now carries 2.0, the loaded definition's version, instead of the 0.0
    // it was added with.
    EXPECT_EQ(manager->GetProduct(kSelf).mDescription.mVersion, "2.0");
}

TEST_F(ScannerFileUpdateTest, DefinitionThatCannotBeUsedIsNotSwappedIn)
{
    struct Row {
        const char* desc;
        Reply file;          // the server's answer for the download
        bool downloadStays;  // a verified download is left where it is
    };
    // Truncated JSON that does not parse.
    const std::string broken = R"({"version": "2.0", "self": )";
    const std::string good = Definition("2.0", "NEWP");
    const Row rows[] = {
        {"verified but not JSON", Reply::Text(200, broken), true},
        {"download fails", Reply::Text(404, "gone"), false},
        {"download does not match its checksum", Reply::Text(200, Definition("2.0", "BADP")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        // Each row gets its own HOME, so a download left by one row cannot be seen by the next.
        TestSupport::TempDir home;
        TestSupport::ScopedHome scopedHome(home.Str());
        const std::string previous = Definition("1.0", "OLDP");
        mFolder.WriteFile("scanner.json", previous);
        // ReleaseElement is given `offered`, the bytes its checksum describes. In the not-JSON row
        // the element describes `broken`, which is what the server sends, so the download
        // verifies. In the other rows the element describes `good`, so a 404 fails and the BADP
        // bytes do not match.
        const std::string offered = row.downloadStays ? broken : good;
        mServer.Route(
            ResourcePath("SCANDEF"),
            Reply::Text(200, R"({"resources": [)" +
                                 ReleaseElement("SCANDEF", "2.0", mServer.Url("/files/defs.json"), offered) + "]}"));
        mServer.Route("/files/defs.json", row.file);
        const auto manager = MakeManager(Manager::kParallel, MainPath());

        EXPECT_FALSE(manager->UpdateScannerFile());
        EXPECT_EQ(ReadFile(MainPath()), previous);
        EXPECT_FALSE(fs::exists(BackupPath()));
        EXPECT_EQ(manager->GetScannerFilePath(), MainPath());
        EXPECT_FALSE(manager->GetProductOptional(kSelf));
        // Only the verified download is checked to remain; the other rows make no claim about the
        // Downloads folder.
        if (row.downloadStays) {
            EXPECT_TRUE(fs::exists(home.Path() / "Downloads" / "defs.json"));
        }
        EXPECT_TRUE(Defines(*manager, "OLDP"));
        EXPECT_FALSE(Defines(*manager, "NEWP"));
    }
}

TEST_F(ScannerFileUpdateTest, ManagerOnABackupWritesTheNewDefinitionToTheMainPath)
{
    const std::string previous = Definition("1.0", "OLDP");
    const std::string next = Definition("2.0", "NEWP");
    // The main file does not parse, so the manager falls back to the backup, as the next assertion
    // requires.
    mFolder.WriteFile("scanner.json", "{ half-written");
    mFolder.WriteFile("scanner.json_backup", previous);
    ServeRelease("SCANDEF", "2.0", "defs.json", next);
    const auto manager = MakeManager(Manager::kParallel, MainPath());
    ASSERT_EQ(manager->GetScannerFilePath(), BackupPath());
    ASSERT_TRUE(Defines(*manager, "OLDP"));
    // Defines left the manager offline.
    manager->SetOnlineMode(true);

    ASSERT_TRUE(manager->UpdateScannerFile());
    EXPECT_EQ(ReadFile(MainPath()), next);
    // The backup keeps its content, which is the same as the previous definition.
    EXPECT_EQ(ReadFile(BackupPath()), previous);
    EXPECT_EQ(manager->GetScannerFilePath(), MainPath());
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{"scanner.json", "scanner.json_backup"}));
    EXPECT_TRUE(Defines(*manager, "NEWP"));
}

// The backup cannot take the previous file (a folder holds its name): the scanner runs on the new
// definition, which is loaded already, and the file in use stays whole at its place.
TEST_F(ScannerFileUpdateTest, FailedSwapLeavesTheFileInUseWhole)
{
    const std::string previous = Definition("1.0", "OLDP");
    mFolder.WriteFile("scanner.json", previous);
    // Writing a file inside scanner.json_backup makes that name a directory, so the previous main
    // file cannot be moved to it.
    mFolder.WriteFile("scanner.json_backup/keep", "user data");
    ServeRelease("SCANDEF", "2.0", "defs.json", Definition("2.0", "NEWP"));
    const auto manager = MakeManager(Manager::kParallel, MainPath());

    // The call still reports success and the new definition is loaded; the failed replacement
    // shows only in the log.
    EXPECT_TRUE(manager->UpdateScannerFile());
    EXPECT_TRUE(mLog.Contains(Messages::kCannotReplaceScannerFile));
    EXPECT_EQ(ReadFile(MainPath()), previous);
    EXPECT_EQ(ReadFile(BackupPath() + "/keep"), "user data");
    EXPECT_EQ(FolderEntries(), (std::set<std::string>{"scanner.json", "scanner.json_backup"}));
    EXPECT_EQ(manager->GetScannerFilePath(), MainPath());
    EXPECT_FALSE(manager->GetProductOptional(kSelf));
    EXPECT_TRUE(Defines(*manager, "NEWP"));
}
