#include "LocalProduct.h"
#include "TempDir.h"
#include "UpdateManager.h"
#include "UpdateStatus.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Vandrel::UpdateManager;

namespace {

std::uint64_t Parts(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
{
    return a << 48 | b << 32 | c << 16 | d;
}

}  // namespace

TEST(StringVersionToIntTest, ReadsUpToFourSixteenBitParts)
{
    struct Row {
        const char* text;
        std::uint64_t expected;
    } rows[] = {
        {"1.2", Parts(1, 2, 0, 0)},
        {"2.5.1", Parts(2, 5, 1, 0)},
        {"1.2.3.4.beta", Parts(1, 2, 3, 4)},
        {"1.10", Parts(1, 10, 0, 0)},
        {"65535.0", Parts(65535, 0, 0, 0)},
        {"+1.-1", Parts(1, 65535, 0, 0)},
        {"-0.1", Parts(0, 1, 0, 0)},
        {"1.-65535", Parts(1, 1, 0, 0)},
        {"0.0", 0},
        {"1", 0},
        {"", 0},
        {"1..2", 0},
        {"1.2.", 0},
        {"1.2a", 0},
        {"70000.1", 0},
        {"1. 2", 0},
        {"+.1", 0},
        {"1.+-2", 0},
        {"unknown", 0},
        {"not_installed", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(LocalProduct::StringVersionToInt(row.text), row.expected) << '"' << row.text << '"';
    EXPECT_GT(LocalProduct::StringVersionToInt("1.10"), LocalProduct::StringVersionToInt("1.9"));
}

TEST(ProductKeyTest, EqualityAndByteWiseOrdering)
{
    const ProductKey firmware("A", ProductType::kFirmware);
    const ProductKey soft("A", ProductType::kSoft);
    EXPECT_NE(firmware, soft);
    EXPECT_TRUE(firmware < soft);
    EXPECT_TRUE(soft > firmware);
    EXPECT_TRUE(firmware <= soft && soft >= firmware && firmware <= firmware && firmware >= firmware);
    EXPECT_EQ(ProductKey(std::make_pair(std::string("A"), std::string("soft"))), soft);

    // A longer SKU sorts after its prefix, whatever the types; bytes compare as unsigned.
    std::vector<ProductKey> keys{{"AB", "firmware"}, {"A", "soft"}, {"\xC3\xA9", "soft"}, {"A", "manual"}, {"B", "a"}};
    std::sort(keys.begin(), keys.end());
    const std::vector<ProductKey> expected{
        {"A", "manual"}, {"A", "soft"}, {"AB", "firmware"}, {"B", "a"}, {"\xC3\xA9", "soft"}};
    EXPECT_EQ(keys, expected);
}

TEST(UpdateStatusTest, TextsAndPredicates)
{
    EXPECT_EQ(ToString(kUnknown), "unknown");
    EXPECT_EQ(ToString(kWaitingForOtherDownloads), "waiting for other downloads");
    EXPECT_EQ(ToString(kOsNotSupported), "latest update doesn't support this OS");
    EXPECT_EQ(ToString(kError), "error");
    EXPECT_EQ(ToString(static_cast<UpdateStatus>(17)), "<error state unknown>");
    EXPECT_EQ(ToString(static_cast<UpdateStatus>(-1)), "<error state unknown>");

    for (int value = 0; value <= 16; ++value) {
        const auto status = static_cast<UpdateStatus>(value);
        EXPECT_EQ(StatusIsDownloading(status), value >= 4 && value <= 7) << value;
        EXPECT_EQ(StatusIsInstalling(status), value >= 9 && value <= 11) << value;
        EXPECT_EQ(StatusIsUninstalling(status), value >= 12 && value <= 14) << value;
        EXPECT_EQ(StatusIsWithInstallThread(status), value == 10 || value == 13) << value;
        EXPECT_EQ(StatusIsWithInstallJob(status), value == 9 || value == 10 || value == 12 || value == 13) << value;
    }
    EXPECT_EQ(UpdateManager::kNativePlatform, "mac");
}

TEST(LocalProductTest, Properties)
{
    LocalProduct product("123", ProductType::kSoft, "Name", "1.0", "/opt");
    EXPECT_TRUE(product.mGetResources);
    product.mProperties.put("a.b", "text");
    product.mProperties.put("flag", "true");
    product.mProperties.put("zero", "0");
    product.mProperties.put("word", "maybe");
    EXPECT_EQ(product.GetStringProperty("a.b"), "text");
    EXPECT_EQ(product.GetStringProperty("a.missing"), "");
    EXPECT_TRUE(product.GetBoolProperty("flag", false));
    EXPECT_FALSE(product.GetBoolProperty("zero", true));
    EXPECT_TRUE(product.GetBoolProperty("word", true));
    EXPECT_FALSE(product.GetBoolProperty("missing", false));
}

TEST(LocalProductTest, CheckUninstallerFindsFirstExistingCandidate)
{
    Vandrel::TestSupport::TempDir dir;
    const std::string existing = dir.WriteFile("uninstall.sh", "#!/bin/sh\n");
    const std::string absent = (dir.Path() / "absent").string();

    struct Row {
        std::vector<std::string> candidates;
        std::string version;
        std::string minVersion;
        bool has;
        std::size_t index;
    } rows[] = {
        {{}, "1.0", "", false, 0},
        {{absent, existing}, "1.0", "", true, 1},
        {{absent}, "1.0", "", false, 0},
        {{existing}, "2.0", "1.5", true, 0},
        {{existing}, "1.0", "1.5", false, 0},
        {{existing}, "not_installed", "1.0", false, 0},
        {{existing}, "not_installed", "", true, 0},
    };
    for (const Row& row : rows) {
        LocalProduct product("p", ProductType::kSoft, "P", row.version, "");
        product.mUninstallers = row.candidates;
        product.mUninstallerMinVersion = row.minVersion;
        product.mUninstallerIndex = 5;
        product.CheckUninstaller();
        EXPECT_EQ(product.mHasUninstaller, row.has) << row.version << " min " << row.minVersion;
        EXPECT_EQ(product.mUninstallerIndex, row.index) << row.version;
    }
}

TEST(LocalProductTest, UninstallerPath)
{
    LocalProduct product;
    EXPECT_EQ(product.GetUninstallerPath(), "");
    product.mUninstallers = {"/a", "/b"};
    product.mUninstallerIndex = 1;
    EXPECT_EQ(product.GetUninstallerPath(), "/b");
    product.mUninstallerIndex = 9;
    EXPECT_EQ(product.GetUninstallerPath(), "/a");
}
