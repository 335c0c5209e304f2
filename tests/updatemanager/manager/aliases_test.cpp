// Product aliases: the "aliases" member of a definition file, and operations that reach a product
// through one of its aliases.

#include "ManagerTestSupport.h"

#include "UpdateManagerMessages.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <optional>

using namespace Vandrel;
using namespace Vandrel::UpdateManager;
using TestSupport::EventRecorder;
namespace fs = boost::filesystem;

namespace {

using AliasTest = TestSupport::ManagerTest;

// Shorthand for a key of the soft type, which every row uses unless it names another type.
ProductKey Soft(const std::string& sku)
{
    return ProductKey(sku, ProductType::kSoft);
}

// Builds the start of the line logged when an alias is refused. For example, CannotAdd("P2",
// "soft") gives kCannotAddAlias followed by "P2,soft", and each row appends the reason after it.
std::string CannotAdd(const std::string& sku, const std::string& type)
{
    return std::string(Messages::kCannotAddAlias) + sku + "," + type;
}

}  // namespace

// Each row writes one definition file, or none. It parses that file into a fresh manager that
// holds P1, P2 and 7 of the soft type and F1 of the firmware type. It then checks how keys
// resolve, what was logged, and that each destination's alias set points back to it.
TEST_F(AliasTest, AliasesSectionOfADefinitionFile)
{
    struct Row {
        const char* desc;
        std::optional<std::string> file;                          // none: no file at the path
        // A key that is no alias resolves to itself, so a pair such as {A, A} shows that no alias
        // was made for A.
        std::vector<std::pair<ProductKey, ProductKey>> resolves;  // key -> what GetAliasDest gives
        std::string logged;                                       // a piece of an expected log line
    };
    // The destination of the typed row. The first row also shows that types are kept apart: "A" of
    // the firmware type still resolves to itself while "A" of the soft type is an alias.
    const ProductKey firmware("F1", ProductType::kFirmware);
    const std::vector<Row> rows = {
        {"only alias and dest: soft to soft",
         R"({"aliases": [{"alias": "A", "dest": "P1"}]})",
         {{Soft("A"), Soft("P1")}, {ProductKey("A", ProductType::kFirmware), ProductKey("A", ProductType::kFirmware)}},
         ""},
        {"types given, numbers taken as text",
         R"({"aliases": [{"alias": 42, "alias_type": "firmware", "dest": "F1", "dest_type": "firmware"},
                         {"alias": "B", "dest": 7}]})",
         {{ProductKey("42", ProductType::kFirmware), firmware}, {Soft("B"), Soft("7")}, {Soft("42"), Soft("42")}},
         ""},
        {"entries of an object, in document order",
         R"({"aliases": {"x": {"alias": "A", "dest": "P1"},
                                                                    "y": {"alias": "A", "dest": "P2"}}})",
         {{Soft("A"), Soft("P2")}},
         ""},
        {"a second entry moves the alias",
         R"({"aliases": [{"alias": "A", "dest": "P1"}, {"alias": "A", "dest": "P2"}]})",
         {{Soft("A"), Soft("P2")}},
         ""},
        {"an alias that is a product is refused",
         R"({"aliases": [{"alias": "P2", "dest": "P1"}]})",
         {{Soft("P2"), Soft("P2")}},
         CannotAdd("P2", "soft") + Messages::kAliasIsProduct},
        {"an alias to a missing destination is refused",
         R"({"aliases": [{"alias": "A", "dest": "NONE", "dest_type": "manual"}]})",
         {{Soft("A"), Soft("A")}},
         CannotAdd("A", "soft") + Messages::kAliasDestination + "NONE,manual" + Messages::kAliasNoDestination},
        {"no alias of an alias",
         R"({"aliases": [{"alias": "A", "dest": "P1"}, {"alias": "B", "dest": "A"}]})",
         {{Soft("A"), Soft("P1")}, {Soft("B"), Soft("B")}},
         CannotAdd("B", "soft")},
        {"an entry without dest ends the walk",
         R"({"aliases": [{"alias": "A", "dest": "P1"}, {"alias": "B"}, {"alias": "C", "dest": "P1"}]})",
         {{Soft("A"), Soft("P1")}, {Soft("B"), Soft("B")}, {Soft("C"), Soft("C")}},
         Messages::kJsonException},
        {"an entry without alias ends the walk",
         R"({"aliases": [{"dest": "P1"}, {"alias": "C", "dest": "P1"}]})",
         {{Soft("C"), Soft("C")}},
         Messages::kJsonException},
        {"no aliases member", R"({"scanner": []})", {{Soft("A"), Soft("A")}}, ""},
        {"not JSON", R"({"aliases": [)", {{Soft("A"), Soft("A")}}, Messages::kJsonException},
        {"no file", std::nullopt, {{Soft("A"), Soft("A")}}, Messages::kNoAliasFile},
    };
    // Every row gets its own folder and manager, so aliases made by one row never carry over to
    // the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.desc);
        TestSupport::TempDir folder;
        const std::string path = (folder.Path() / "aliases.json").string();
        // With no text in the row, nothing is written and `path` names a missing file, which the
        // last row expects to log kNoAliasFile.
        if (row.file)
            folder.WriteFile("aliases.json", *row.file);
        const auto manager = MakeManager();
        manager->SetOnlineMode(false);
        // "7" is added so that the numeric destination 7 in the second row has a product to land
        // on.
        for (const char* sku : {"P1", "P2", "7"})
            manager->AddProduct(Soft(sku), "1.0", "");
        manager->AddProduct(firmware, "1.0", "");
        // Clearing here keeps only the lines that ParseAliases logs, so the checks below ignore
        // what adding the products logged.
        mLog.Clear();

        manager->ParseAliases(path);
        for (const auto& [key, expected] : row.resolves) {
            // Both calls are checked: one on the named key and one on a temporary copy, so each
            // argument form of GetAliasDest must give the same result.
            EXPECT_EQ(manager->GetAliasDest(key), expected) << key.mSku << "," << key.mType;
            EXPECT_EQ(manager->GetAliasDest(ProductKey(key)), expected) << key.mSku << "," << key.mType;
            // Only for a real alias: a lookup through the alias must return the destination's
            // product, whose own key is the destination.
            if (!(key == expected)) {
                EXPECT_EQ(manager->GetProduct(key).mDescription.mKey, expected);
            }
        }
        // A row that expects no line still requires that no alias was refused anywhere in the
        // walk.
        if (!row.logged.empty())
            EXPECT_TRUE(mLog.Contains(row.logged)) << row.logged;
        else
            EXPECT_FALSE(mLog.Contains(Messages::kCannotAddAlias));
        // The destination knows its aliases; an alias that moved is no longer one of its earlier destination.
        for (const char* sku : {"P1", "P2"}) {
            // The reverse link: in the "a second entry moves the alias" row, A must have left P1's
            // set, because it now resolves to P2.
            const std::set<ProductKey>& aliases = manager->GetProduct(Soft(sku)).mDescription.mAliases;
            for (const ProductKey& alias : aliases)
                EXPECT_EQ(manager->GetAliasDest(alias), Soft(sku)) << alias.mSku;
        }
    }
}

// Refusals return false rather than throwing, and an accepted alias adds no entry to the product
// table.
TEST_F(AliasTest, AddProductAliasKeepsTheProductsAndRefusesWithFalse)
{
    const auto manager = MakeManager();
    manager->SetOnlineMode(false);
    manager->AddProduct(Soft("P1"), "1.0", "");
    // Refused because the alias names an existing product; the next call is refused because its
    // destination does not exist.
    EXPECT_FALSE(manager->AddProductAlias(Soft("P1"), Soft("P1")));
    EXPECT_FALSE(manager->AddProductAlias(Soft("A"), Soft("none")));
    ASSERT_TRUE(manager->AddProductAlias(Soft("A"), Soft("P1")));
    EXPECT_EQ(manager->GetProducts().size(), 1u);
    EXPECT_EQ(manager->GetProduct(Soft("P1")).mDescription.mAliases, std::set<ProductKey>{Soft("A")});
    // An optional lookup through the alias finds the product, and an unknown key gives an empty
    // result; GetProduct throws std::out_of_range for that unknown key instead.
    EXPECT_TRUE(manager->GetProductOptional(Soft("A")));
    EXPECT_FALSE(manager->GetProductOptional(Soft("B")));
    EXPECT_THROW(manager->GetProduct(Soft("B")), std::out_of_range);
}

// The aliases of the definition file in use are read by the update cycle, after its products;
// downloads, installs and the one-product cycle then reach the product through its alias.
TEST_F(AliasTest, OperationsThroughAnAliasReachTheDestination)
{
    TestSupport::TempDir folder;
    // One product P1 that the scanner knows by name, and the alias OLD that points to it.
    const std::string definition = folder.WriteFile("scanner.json", R"({
        "version": "1.0",
        "scanner": [{"sku": "P1", "name": "Product One", "rules": []}],
        "aliases": [{"alias": "OLD", "dest": "P1"}]
    })");
    ServeRelease("P1", "2.0", "P1.zip", std::string(50000, 'p'));
    const auto manager = MakeManager(Manager::kParallel, definition);
    // The full update cycle reads the products of the definition file and then its aliases, so OLD
    // resolves only after this call.
    manager->Update();
    // The recorder is attached after the cycle, so only events from the operations below are
    // recorded.
    EventRecorder events(*manager);
    const ProductKey alias = Soft("OLD");

    ASSERT_EQ(manager->GetAliasDest(alias), Soft("P1"));
    EXPECT_EQ(manager->GetProduct(alias).mDescription.mName, "Product One");
    // The product table is keyed by real products only, so the alias never appears in it.
    EXPECT_EQ(manager->GetProducts().count(alias), 0u);
    // The install is refused because no installer has been downloaded yet.
    EXPECT_FALSE(manager->LaunchInstall(alias, true, "", ""));

    ASSERT_TRUE(manager->LaunchDownload(alias, Manager::kNormal));
    EXPECT_EQ(StatusOf(*manager, "P1"), kDownloadInProgress);
    // Each tick runs ProcessState and then ProcessCompletedInstallers, until the download through
    // the alias leaves "in progress".
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "P1") != kDownloadInProgress; }));
    ASSERT_EQ(StatusOf(*manager, "P1"), kInstallerAvailable);
    EXPECT_FALSE(manager->IsDownloading(alias));

    // The cancel through the alias deletes P1's file and returns P1 to "update needed".
    ASSERT_TRUE(manager->CancelDownload(alias));
    EXPECT_FALSE(fs::exists(Downloads() / "P1.zip"));
    EXPECT_EQ(StatusOf(*manager, "P1"), kUpdateNeeded);
    // The overload that takes the SKU and type as text also resolves the alias.
    ASSERT_TRUE(manager->LaunchDownload(alias.mSku, alias.mType, Manager::kNormal));
    ASSERT_TRUE(TickUntil(*manager, events, [&] { return StatusOf(*manager, "P1") != kDownloadInProgress; }));

    // The one-product cycle through the alias succeeds and keeps the verified installer; an
    // unknown key returns false.
    EXPECT_TRUE(manager->Update(alias));
    EXPECT_EQ(StatusOf(*manager, "P1"), kInstallerAvailable);
    EXPECT_FALSE(manager->Update(Soft("unknown")));
    // Now that an installer is verified, an install through the alias is accepted. The table still
    // holds exactly one product afterwards.
    EXPECT_TRUE(manager->LaunchInstall(alias, true, "", ""));
    EXPECT_EQ(StatusOf(*manager, "P1"), kInstallerStart);
    EXPECT_EQ(manager->GetProducts().size(), 1u);
}
