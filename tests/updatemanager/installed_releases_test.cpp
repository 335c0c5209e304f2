// The per-user record of installed releases: a round trip, files that must read as "no record", SKUs
// that must not leave the folder, and the on-disk check.

#include "InstalledReleases.h"
#include "ScopedSetting.h"
#include "TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace Vandrel::UpdateManager {
namespace {

using TestSupport::ScopedSetting;
using TestSupport::TempDir;

TEST(InstalledReleases, WritesAndReadsBackARecord)
{
    TempDir state;
    // The setting points the state folder at the temporary directory until the end of the test, so
    // the calls that take only a product resolve their record there, in the same file that
    // InstalledReleasePath names below.
    ScopedSetting folder(StateFolderSetting(), state.Str());
    const ProductKey product("DEMO-SAMPLE", ProductType::kSoft);
    std::string error;
    // Before anything is written, the read gives no record and leaves the error empty: a missing
    // file is not a fault, unlike the broken files in the test further down.
    EXPECT_FALSE(ReadInstalledRelease(product, error));
    EXPECT_EQ(error, "");

    // The quote inside two names and the 19-digit number check that writing escapes and reading
    // restores every field exactly, which the comparison of the whole record then proves.
    const InstalledRelease release{"2.0.0",
                                   "ab12",
                                   "/home/u/Downloads/Sample Host",
                                   {"SampleHost", "read\"me"},
                                   {{"SampleHost/bin/tool", 1234, 56, 1700000000123456789}, {"read\"me", 7, 0, -1}}};
    ASSERT_TRUE(WriteInstalledRelease(product, release, error)) << error;
    const auto read = ReadInstalledRelease(product, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, release);
    // A record written before files were listed reads with none.
    std::ofstream(InstalledReleasePath(state.Str(), product), std::ios::trunc)
        << R"({"version": "1.0", "statement_sha256": "", "location": "/x", "entries": ["App"]})";
    // The record written by hand has no files key; it still reads, with its entries and an empty
    // file list.
    ASSERT_TRUE(ReadInstalledRelease(product, error)) << error;
    EXPECT_EQ(ReadInstalledRelease(product, error)->mEntries, std::vector<std::string>{"App"});
    EXPECT_TRUE(ReadInstalledRelease(product, error)->mFiles.empty());
    // Another type of the same SKU is another product.
    EXPECT_FALSE(ReadInstalledRelease(ProductKey("DEMO-SAMPLE", ProductType::kFirmware), error));

    // After removal the read gives nothing again, and a second removal still reports success.
    ASSERT_TRUE(RemoveInstalledRelease(product, error)) << error;
    EXPECT_FALSE(ReadInstalledRelease(product, error));
    EXPECT_TRUE(RemoveInstalledRelease(product, error)) << "removing no record is no error";
}

TEST(InstalledReleases, EverySkuNamesOneFileInsideTheFolder)
{
    // Each SKU here could climb out of the folder, add a level or collide once escaped; the path
    // must start with the type prefix inside installed/ and hold no further slash after that
    // folder.
    for (const std::string sku : {"../../etc/passwd", "a/b", "..", "%41", "A B\n"}) {
        const std::string path = InstalledReleasePath("/state", ProductKey(sku, ProductType::kSoft));
        EXPECT_EQ(path.rfind("/state/installed/soft-", 0), 0u) << path;
        EXPECT_EQ(path.find('/', std::string("/state/installed/").size()), std::string::npos) << path;
    }
    // A SKU that already looks escaped must not name the same file as the SKU it would decode to,
    // so the mapping stays one-to-one.
    EXPECT_NE(InstalledReleasePath("/s", ProductKey("%41", "soft")),
              InstalledReleasePath("/s", ProductKey("A", "soft")));
}

TEST(InstalledReleases, ABrokenRecordReadsAsNoneWithAReason)
{
    TempDir state;
    ScopedSetting folder(StateFolderSetting(), state.Str());
    const ProductKey product("A1", ProductType::kSoft);
    const std::string path = InstalledReleasePath(state.Str(), product);
    // Nothing has written a record yet, so the folder must be made before the broken texts are
    // written straight into the file.
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    for (const std::string text : {
             "",
             "{",
             "[]",
             R"({"version": "", "statement_sha256": "", "location": ""})",
             R"({"version": {"a": 1}, "statement_sha256": "", "location": ""})",
             R"({"version": "1.0", "location": ""})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "entries": ["../up"]})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "entries": [["a"]]})",
             // A control byte (NUL included) would make the name mean another one.
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "entries": ["..\u0000"]})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "entries": ["a\u0001"]})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "files": [{"path": "a/../b",)"
             R"( "inode": 1, "size": 1, "modified": 1}]})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "files": [{"path": "a\u0000",)"
             R"( "inode": 1, "size": 1, "modified": 1}]})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "files": [{"path": "a", "inode": -1,)"
             R"( "size": 1, "modified": 1}]})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "files": [{"path": "a", "inode": 1}]})",
             R"({"version": "1.0", "statement_sha256": "", "location": "/x", "files": [{"path": "a", "inode": 1,)"
             R"( "size": 1, "modified": 99999999999999999999}]})",
         }) {
        std::ofstream(path, std::ios::trunc) << text;
        std::string error;
        // Each text must read as no record, just as a missing file does, but unlike a missing file
        // it must leave a reason.
        EXPECT_FALSE(ReadInstalledRelease(product, error)) << text;
        EXPECT_NE(error, "") << text;
    }
}

TEST(InstalledReleases, ARecordIsOnDiskWhileItsLocationAndAnEntryAre)
{
    TempDir target;
    InstalledRelease release{"1.0", "", target.Str(), {"app", "lib"}};
    // Neither app nor lib exists under the location yet.
    EXPECT_FALSE(IsOnDisk(release)) << "no entry left";
    target.WriteFile("lib/x.so", "x");
    EXPECT_TRUE(IsOnDisk(release));
    release.mEntries.clear();
    // With no entries listed, an existing location is enough.
    EXPECT_TRUE(IsOnDisk(release));
    release.mLocation = (target.Path() / "gone").string();
    // A location that does not exist fails even with no entries.
    EXPECT_FALSE(IsOnDisk(release));
    release.mLocation.clear();
    EXPECT_TRUE(IsOnDisk(release)) << "a record without a location cannot be checked";
}

}  // namespace
}  // namespace Vandrel::UpdateManager
